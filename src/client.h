#ifndef BISTACK_CLIENT_H
#define BISTACK_CLIENT_H

/*
 * A client's life, one state machine per client.  The daemon tells it
 * what has happened (client_step) and it says where the client goes;
 * enter() alone writes its fields, and sets the state's deadline and the
 * pause.  What the daemon does about a state (start a process, end the
 * daemon) is the daemon's; what the client is, and when, is here.
 */

/*
 * The IPv6 client is started again after a pause: first_pause_ms after an
 * end, twice the last pause after a client that ended within ran_long_ms
 * of its start, most_pause_ms at the most.
 */
enum : long {
	first_pause_ms = 1000,
	most_pause_ms = 60000,
	ran_long_ms = 60000,
};

/*
 * The states.  CLIENT_ENDED: nothing of it runs, and nothing is awaited of
 * it; it is the state before a start, and after an end that nothing
 * follows.  CLIENT_LAUNCHING: its process is started and has not become
 * the client yet (the IPv6 client's may be waiting for its link-local
 * address).  CLIENT_RUNNING: a process of it is alive.  CLIENT_PAUSED: the
 * IPv6 client, ended while the IPv4 client runs, waits for its pause to
 * pass.  CLIENT_DEFERRED: its pause has passed while the IPv4 client did
 * not run; it is started again once that runs.
 */
enum client_state {
	CLIENT_ENDED,
	CLIENT_LAUNCHING,
	CLIENT_RUNNING,
	CLIENT_PAUSED,
	CLIENT_DEFERRED,
};

/* What the daemon tells a client. */
enum client_news {
	NEWS_LAUNCHED, /* its process was started, the first time */
	NEWS_EXECED, /* its channel ended: the process became the client */
	NEWS_NEVER_EXECS, /* its process said it never will, or none was made */
	NEWS_JOINED, /* a live process of it is known: a record, or a fork */
	NEWS_ALL_ENDED, /* the last of its processes has ended */
	NEWS_DEADLINE, /* its state's deadline has passed */
	NEWS_STOP, /* the daemon stops its clients */
	NEWS_PARTNER_RUNS, /* the IPv4 client has come to run, as the daemon
			      serves (told the IPv6 client) */
};

struct client_event {
	enum client_news news;
	/*
	 * The daemon serves, this is the IPv6 client, and the IPv4 client
	 * runs: an end is followed by a pause, and a pause by a new start.
	 */
	bool partner_running;
};

/* A client's life, as its machine keeps it: written by enter() alone. */
struct life {
	enum client_state state;
	long since_ms; /* when it entered its state */
	long deadline_ms; /* when its state's time is up; -1 for never */
	long started_ms; /* when its run began: its launch, then its exec */
	long pause_ms; /* the last pause before it was started again */
};

/* Tell a client's machine what has happened at time now, and move it on. */
void client_step(struct life *l, const struct client_event *e, long now);

/* Move a client's machine to state at time now. */
void enter(struct life *l, enum client_state state, long now);

#endif
