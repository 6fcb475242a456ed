#ifndef BISTACK_PROCS_H
#define BISTACK_PROCS_H

#include <sys/types.h>

/*
 * The processes of a client, each watched from the moment it is known and
 * forgotten the moment the system tells that it has ended: in a machine's
 * uptime its number is handed out again.  The table grows as needed.
 */

enum proc_kind {
	PROC_STARTED, /* started for the client by the daemon */
	PROC_FORKED, /* forked by one of its processes, given to the daemon
			as its parent ended */
	PROC_RECORDED, /* named in its file and proven, not the daemon's
			  (a client started by hand, or left by an earlier
			  run) */
};

struct proc {
	pid_t pid;
	int tag; /* its watch's */
	enum proc_kind kind;
	bool signalled; /* it has had the stop's SIGTERM, or ends by itself */
};

struct procs {
	struct proc *at;
	int n, room;
};

/*
 * Watch pid and keep it as a process of kind.  Returns 0, or -1 with
 * nothing kept: with errno ESRCH when it has ended already, or another
 * when it cannot be watched.
 */
int add_proc(struct procs *p, pid_t pid, enum proc_kind kind);
/* Stop watching process i, and forget it. */
void drop_proc(struct procs *p, int i);
/* Where the process watched as tag, or pid, is kept; -1 where it is not. */
int find_tag(const struct procs *p, int tag);
int find_pid(const struct procs *p, pid_t pid);

/*
 * This process's live children, in an array to free, their number in *n;
 * nullptr with *n 0 for none, or when they cannot be told (*n -1).
 */
pid_t *live_children(int *n);
/*
 * Those that neither a nor b holds: its clients' processes given to it as
 * their parents ended, among them.
 */
pid_t *new_children(const struct procs *a, const struct procs *b, int *n);

#endif
