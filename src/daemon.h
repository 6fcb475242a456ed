#ifndef BISTACK_DAEMON_H
#define BISTACK_DAEMON_H

/*
 * What the entry hands over, and the daemon's state: its mode, its two
 * clients and what it holds.  The loop (loop.cc) alone changes the mode.
 */

#include <sys/types.h>
#include <signal.h>

#include "client.h"
#include "pidfile.h"
#include "procs.h"

/* The interface, the run paths and the clients' command lines. */
struct start_args {
	const char *ifname;
	const char *own_pidfile;
	const char *pidfiles[2]; /* IPv4, then IPv6 */
	const char *const *argv[2]; /* each its path first */
};

/*
 * How long a stop waits for the clients to end, and for their files to be
 * let go (the base client's helper holds its file locked a moment after
 * the client has ended), at the most.  Nothing tells when a lock is let
 * go: a file held so is looked at every lock_look_ms.
 */
enum : long {
	stop_wait_ms = 5000,
	lock_look_ms = 10,
};

/*
 * The base client's helper, a process it forked, holds its file locked and
 * removes it as it ends, a moment after the client: in a stop, a process a
 * client forked and never named in its file is left helper_grace_ms to end
 * by itself while the file is held locked, once the client's own processes
 * have ended.
 */
enum : long { helper_grace_ms = 1000 };

/* What the daemon is about. */
enum daemon_mode {
	MODE_TAKING_BACK, /* what an earlier run left is stopped */
	MODE_STARTING, /* the clients are started; until its report */
	MODE_SERVING, /* the clients run; the IPv6 client is started again */
	MODE_STOPPING, /* the clients are stopped */
	MODE_ENDED, /* its file is removed, and it exits */
};

/* A client as the daemon keeps it. */
struct client {
	int id; /* 0 for the IPv4 client, 1 for the IPv6 client */
	const char *pidfile;
	const char *const *argv;
	struct life life; /* its machine */
	struct procs procs; /* its processes */
	/* Its file before this run's client was started, and at the last
	 * look. */
	struct pidfile_state before, seen;
	pid_t record; /* the process of its that its file names; 0 */
	/*
	 * Its file has named a process of it since it was made ready: the
	 * base client's helper may then hold it locked after its end.
	 */
	bool named;
	pid_t root; /* the process last started for it */
	/*
	 * The daemon's end of the channel to its process while it launches:
	 * it ends at the exec; -1 for none.
	 */
	int link;
	bool holds_callers; /* that process holds what the caller gave */
	long own_ended_ms; /* in a stop, when its own processes had ended; -1 */
};

struct daemon {
	const struct start_args *args;
	enum daemon_mode mode;
	int status; /* its exit status, once ended */
	bool start_failed; /* a stop now ends a start that failed */
	bool lost; /* a process of a client's could not be watched */
	bool files_told; /* the system tells of the clients' files */
	bool partner_told; /* the IPv6 client knows the IPv4 client runs */
	bool children_looked; /* its children were listed since its wait */
	long bound_ms; /* when the take-back's or the stop's time is up */
	int own_fd; /* own_pidfile, taken and locked */
	int report_fd; /* to the starting process, until the report */
	sigset_t caller_ignored; /* the signals the caller left ignored */
	struct client clients[2]; /* IPv4, then IPv6 */
};

#endif
