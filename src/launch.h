#ifndef BISTACK_LAUNCH_H
#define BISTACK_LAUNCH_H

#include <signal.h>
#include <sys/types.h>

/*
 * What a client's process and the daemon say on the channel between them,
 * besides its end, which is the process's exec (or its end).  The process
 * says CHANNEL_NEVER when it never execs (it cannot, its wait gave up, or
 * IPv6 is off on the interface), and CHANNEL_LET_GO once it holds nothing
 * of the caller's.  The daemon says CHANNEL_LET_GO to a waiting process as
 * the command is about to return, and shuts its end when the process is to
 * give up.
 */
enum { CHANNEL_NEVER = 'n', CHANNEL_LET_GO = 'l' };

/*
 * Start the program argv (its path first) as a child of this process, and
 * return the child's PID, or -1 if no child can be made.  With
 * await_ifname, the child first waits for that interface's link-local
 * address.  The child's end of its channel is link.
 *
 * The child has the signals in ignored ignored, every other at its default
 * action, and none blocked.  With hand_on it keeps this process's
 * descriptors but the n in ours; without, it holds nothing but /dev/null as
 * standard input, output and error, and its channel.
 */
pid_t launch(const char *const argv[], const char *await_ifname, int link,
    const int ours[], int n, const sigset_t *ignored, bool hand_on);

#endif
