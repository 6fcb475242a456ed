#ifndef BISTACK_PLATFORM_H
#define BISTACK_PLATFORM_H

#include <stddef.h>
#include <signal.h>
#include <sys/types.h>

/*
 * The questions the supervisor must ask in each system's own way, its
 * clock, and the wait in which the system tells it what has happened.
 * Each system's answers are in a file of its own: platform_linux.cc, and
 * for the BSDs platform_bsd.cc with platform_freebsd.cc or
 * platform_dragonfly.cc.  Nothing else knows which system it runs on.
 */

/*
 * getopt(3) with options that end at the first operand, as POSIX has it:
 * glibc would otherwise look for options among the operands.
 */
int next_option(int argc, char *const argv[], const char *options);

/* The highest signal number the system has. */
int last_signal(void);

/*
 * sigaction(2) for every number up to last_signal(): glibc refuses the two
 * it keeps for its threads (32 and 33), which end a process by default all
 * the same.  For those it only sets and tells SIG_DFL or SIG_IGN.
 */
int any_sigaction(int sig, const struct sigaction *act, struct sigaction *old);

/* A monotonic clock, in milliseconds. */
long clock_ms(void);

/*
 * Make this process the one to which its descendants are given when their
 * parent ends, as init is otherwise.  Returns 0 or -1.
 */
int become_reaper(void);

/*
 * Whether process pid is there, and its command name as the kernel keeps it
 * (the executed file's name).  Returns 1 with the name in name; 0 when no
 * such process exists or it has ended and awaits its parent (a zombie); -1
 * when that cannot be told, for want of a way to ask.
 */
int process_name(pid_t pid, char *name, size_t size);

/*
 * The arguments of process pid as the system shows them, each ended by a
 * NUL: those it was started with, or the title it has set since
 * (setproctitle).  At most size bytes are stored in args.  Returns how
 * many, 0 when there is no such process, or -1 when they cannot be told.
 */
ssize_t process_arguments(pid_t pid, char *args, size_t size);

/*
 * The working directory of process pid, into dir (size bytes).  Returns 1,
 * 0 when there is no such process, or -1 when it cannot be told.
 */
int process_directory(pid_t pid, char *dir, size_t size);

/*
 * The child of this process (a reaper) in whose subtree process pid was
 * forked, which it stays after its parent has ended: 0 where the system
 * does not keep that (Linux, DragonFly) or pid is no descendant.
 */
pid_t process_subtree(pid_t pid);

/*
 * The processes that parent has forked, or been given, and that have not
 * ended, up to max of them, in children.  Returns how many it listed, or
 * -1 when that cannot be told.
 */
int child_processes(pid_t parent, pid_t children[], int max);

/*
 * Whether a DHCPv6 client can bind to the IPv6 link-local address of
 * interface ifname: LINK_LOCAL_USABLE when it has one that is neither
 * tentative nor duplicated; LINK_LOCAL_NOT_YET when it has none yet, or
 * none usable; LINK_LOCAL_UNKNOWN when that cannot be asked; LINK_LOCAL_OFF
 * when it never will: no such interface, or IPv6 off on it.
 */
enum link_local {
	LINK_LOCAL_OFF = -2,
	LINK_LOCAL_UNKNOWN = -1,
	LINK_LOCAL_NOT_YET = 0,
	LINK_LOCAL_USABLE = 1
};
enum link_local link_local_ready(const char *ifname);

/*
 * What the wait tells, each with the tag its source was given.  Sources
 * are told apart by kind, so a process, a channel and a file may share a
 * tag.
 */
enum event_kind {
	EVENT_PROCESS_ENDED, /* a watched process has ended */
	EVENT_CHANNEL, /* a watched descriptor can be read, or has hung up */
	EVENT_FILE, /* a watched file was created, written, moved or removed */
	EVENT_STOP_SIGNAL, /* one of the stop signals has come */
	EVENT_TIME_UP /* the timeout passed, and nothing else happened */
};

struct event {
	enum event_kind kind;
	int tag;
};

/* At most this many channels, and files, are watched at once. */
enum { most_channels = 4, most_files = 2 };

/*
 * The stop signals, caught from now on: the wait tells when one has come
 * since it last told, whenever it came.  They are held back outside the wait,
 * so none is acted on between a look and the wait; the wait takes them, in the
 * same call.  Returns 0, or -1 if the signals cannot be set so.
 */
int catch_stop_signals(const int signals[], int n);
/* Whether a stop signal has come since they were caught, told or not. */
int stop_signal_came(void);

/*
 * Watch process pid, by the system's own handle on it (Linux: a process
 * descriptor; the BSDs: a kqueue's EVFILT_PROC), so that its end is told the
 * moment it happens, and a signal sent through the watch never reaches a
 * process that was given its number afterwards.  As many processes are
 * watched as memory and descriptors allow.  Returns 0, or -1 with nothing
 * watched: with errno ESRCH when there is no such process (any more), or
 * another when it cannot be watched.
 */
int watch_process(pid_t pid, int tag);
void unwatch_process(int tag);
/* Send sig to the process watched as tag.  Returns 0, or -1 if it has ended. */
int signal_process(int tag, int sig);

/* Watch descriptor fd, until unwatched: the wait tells while it is ready. */
int watch_channel(int fd, int tag);
void unwatch_channel(int tag);

/*
 * Watch the file at path, and the directory it is in: the wait tells when
 * it is created, written, moved or removed (at times when it was not, too:
 * it is to be looked at then).  A directory removed or moved away and made
 * anew is watched anew, and its files are told as changed.  Returns 0, or
 * -1 when the system will not tell.
 */
int watch_file(const char *path, int tag);

/*
 * Wait until something watched happens, or for timeout_ms (-1: no limit),
 * and store what did in events, at most max of them; what there was no room
 * for is told by the next wait.  Returns how many; an EVENT_TIME_UP when
 * nothing else happened.
 */
int await_events(struct event events[], int max, int timeout_ms);

/*
 * Stop watching anything: the descriptors the watches hold are closed (a
 * process that keeps only some of its descriptors calls it first).  Stop
 * signals stay caught.
 */
void forget_watches(void);

#endif
