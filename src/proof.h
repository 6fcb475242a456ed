#ifndef BISTACK_PROOF_H
#define BISTACK_PROOF_H

#include <sys/types.h>

#include "daemon.h"

/*
 * Which processes are this interface's clients: by what the system shows
 * of them, never by a number alone.
 */

/*
 * Whether process pid is provably the client whose file is pidfile, for
 * interface ifname, when the daemon did not start it: a live dhclient
 * whose arguments name that file, however spelled; or, as the base
 * client rewrites its title to "dhclient: IF" (its helper's to "dhclient:
 * IF [priv]"), one whose title names this interface while the file is
 * held locked, by another than the daemon whose own file is own_fd.
 */
bool proven_client(
    pid_t pid, const char *pidfile, const char *ifname, int own_fd);

/*
 * The client a process given to the daemon is of, or nullptr for one not
 * named as the clients are (a script's, say): the one in whose subtree it
 * was forked, where the system tells; else the one whose file its
 * arguments or title name; else otherwise.
 */
struct client *owner_of(struct daemon *d, pid_t pid, struct client *otherwise);

/*
 * Take what the clients' files name, before a start, where it is provably
 * this interface's client left running by an earlier run that did not
 * stop it: each becomes a process of its client, to be stopped.  Returns
 * how many; a client that has some is told so by the caller.
 */
int take_back(struct daemon *d);

#endif
