/*
 * The daemon's one loop.  It waits in one place for what the system tells
 * (a process's end, a channel, a file, a stop signal, a deadline), tells
 * each client's machine what has happened, and does what the machine's
 * new state and its own mode ask.  The mode is written by set_mode() and
 * end() alone, and decided in decide() but where a stop signal cuts in.
 */

#include <sys/types.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "detach.h"
#include "launch.h"
#include "loop.h"
#include "pidfile.h"
#include "platform.h"
#include "procs.h"
#include "proof.h"
#include "stop.h"

/* As many events as one wait tells; what is left is told by the next. */
enum { most_events = 32 };

static void decide(struct daemon *d);
static void set_mode(struct daemon *d, enum daemon_mode mode);
static void end(struct daemon *d, int status);
static void stop_asked(struct daemon *d);
static int start_clients(struct daemon *d);
static void begin_stop(struct daemon *d);
static void take_events(struct daemon *d, const struct event events[], int n);
static void feed(struct daemon *d, struct client *c, enum client_news news);
static int act(struct daemon *d, struct client *c, enum client_state was);
static void tell_partner(struct daemon *d);
static bool partner_running(const struct daemon *d, const struct client *c);
static void hear_from(struct daemon *d, struct client *c);
static void look_at_file(struct daemon *d, struct client *c);
static void take_end(struct daemon *d, int tag);
static int take_children(struct daemon *d, struct client *otherwise);
static bool keep(
    struct daemon *d, struct client *c, pid_t pid, enum proc_kind kind);
static int launch_again(struct daemon *d, struct client *c);
static int open_channel(struct client *c);
static void close_channel(struct client *c);
static void ready_client(struct client *c);
static long wait_ms(const struct daemon *d);
static void sooner(long *timeout, long ms);

int
run_daemon(struct daemon *d)
{
	struct event events[most_events];
	long now = clock_ms();

	if ((d->own_fd = take_pidfile(d->args->own_pidfile)) == -1)
		return 1;
	for (int id = 0; id < 2; id++) {
		struct client *c = &d->clients[id];
		c->id = id;
		c->pidfile = d->args->pidfiles[id];
		c->argv = d->args->argv[id];
		c->link = -1;
		enter(&c->life, CLIENT_ENDED, now);
		ready_client(c);
	}
	d->mode = MODE_TAKING_BACK;
	d->bound_ms = now + stop_wait_ms;
	take_back(d);
	for (struct client &c : d->clients)
		if (c.procs.n > 0)
			feed(d, &c, NEWS_JOINED);

	for (;;) {
		decide(d);
		if (d->mode == MODE_ENDED)
			break;
		int n = await_events(events, most_events, (int)wait_ms(d));
		d->children_looked = false;
		take_events(d, events, n);
		/* Its children, once their ends are taken; not in a stop. */
		while (d->mode != MODE_STOPPING &&
		    waitpid(-1, nullptr, WNOHANG) > 0)
			;
	}
	remove_pidfile(d->args->own_pidfile, d->own_fd);
	return d->status;
}

/*
 * What follows from where the daemon is, decided after every wait, until
 * it holds.  A stop signal, come at any moment, stops the start, which
 * then fails, or the service.
 */
static void
decide(struct daemon *d)
{
	enum daemon_mode was;

	do {
		long now = clock_ms();
		was = d->mode;
		switch (d->mode) {
		case MODE_TAKING_BACK:
			signal_clients(d, now);
			if (stop_signal_came())
				stop_asked(d);
			else if (clients_gone(d))
				set_mode(d, MODE_STARTING);
			else if (now >= d->bound_ms)
				end(d, 1);
			break;
		case MODE_STARTING:
			if (stop_signal_came())
				stop_asked(d);
			else if (!d->clients[1].holds_callers)
				set_mode(d, MODE_SERVING);
			break;
		case MODE_SERVING:
			if (stop_signal_came() ||
			    d->clients[0].life.state == CLIENT_ENDED)
				set_mode(d, MODE_STOPPING);
			break;
		case MODE_STOPPING:
			signal_clients(d, now);
			/* One more look for what a client forked unseen. */
			if (clients_gone(d) &&
			    (d->children_looked ||
				take_children(d, &d->clients[0]) == 0))
				end(d, d->start_failed || d->lost ? 1 : 0);
			else if (now >= d->bound_ms)
				end(d, 1);
			break;
		case MODE_ENDED:
			break;
		}
	} while (d->mode != was);
}

/* Enter mode, and do what entering it asks. */
static void
set_mode(struct daemon *d, enum daemon_mode mode)
{
	d->mode = mode;
	switch (mode) {
	case MODE_STARTING:
		/* A start that fails stops what it started. */
		if (start_clients(d) == -1) {
			d->start_failed = true;
			d->mode = MODE_STOPPING;
			begin_stop(d);
		}
		break;
	case MODE_SERVING:
		report_ready(d->report_fd);
		d->report_fd = -1;
		tell_partner(d);
		break;
	case MODE_STOPPING:
		begin_stop(d);
		break;
	default:
		break;
	}
}

static void
end(struct daemon *d, int status)
{
	d->status = status;
	d->mode = MODE_ENDED;
}

/* A stop signal has come: a start then fails, and stops what it started. */
static void
stop_asked(struct daemon *d)
{
	switch (d->mode) {
	case MODE_TAKING_BACK:
	case MODE_STARTING:
		d->start_failed = true;
		set_mode(d, MODE_STOPPING);
		break;
	case MODE_SERVING:
		set_mode(d, MODE_STOPPING);
		break;
	default:
		break;
	}
}

/*
 * The first start, in the caller's session and with the caller's
 * descriptors but none of the daemon's; then the daemon leaves both, and
 * watches what it started.  The IPv6 client's process, which may wait for
 * its address, is told to let go of what the caller gave, and the report
 * waits for it to say it has, or to become the client.  Returns 0, or -1
 * when the start failed: what was started is watched all the same.
 */
static int
start_clients(struct daemon *d)
{
	struct client *v4 = &d->clients[0], *v6 = &d->clients[1];
	int links[2] = { -1, -1 };
	pid_t pids[2] = { -1, -1 };
	bool failed = false;

	forget_watches();
	for (struct client &c : d->clients) {
		ready_client(&c);
		if ((links[c.id] = open_channel(&c)) == -1)
			failed = true;
	}
	for (int id = 0; id < 2 && !failed; id++) {
		struct client *c = &d->clients[id];
		int ours[5] = { d->own_fd, d->report_fd, v4->link, v6->link,
			links[1 - id] };
		pids[id] = launch(c->argv, id == 1 ? d->args->ifname : nullptr,
		    links[id], ours, 5, &d->caller_ignored, true);
		failed = pids[id] == -1;
		if (!failed) {
			c->root = pids[id];
			c->holds_callers = id == 1;
			feed(d, c, NEWS_LAUNCHED);
		}
	}
	for (int &link : links)
		if (link != -1)
			close(link);

	int fds[4] = { d->own_fd, d->report_fd, v4->link, v6->link };
	failed |= detach(fds, 4) == -1 || write_pidfile(fds[0], getpid()) == -1;
	d->own_fd = fds[0];
	d->report_fd = fds[1];
	v4->link = fds[2];
	v6->link = fds[3];

	/* What was started is watched, whatever failed. */
	for (struct client &c : d->clients) {
		if (pids[c.id] > 0 && !keep(d, &c, pids[c.id], PROC_STARTED)) {
			kill(pids[c.id], SIGTERM);
			failed = true;
		}
		if (c.link != -1 && watch_channel(c.link, c.id) == -1)
			failed = true;
	}
	d->files_told =
	    watch_file(v4->pidfile, 0) == 0 && watch_file(v6->pidfile, 1) == 0;
	if (failed)
		return -1;
	/* SIGPIPE is ignored by now: a process gone is no matter. */
	if (v6->life.state == CLIENT_LAUNCHING) {
		char byte = CHANNEL_LET_GO;
		if (write(v6->link, &byte, 1) != 1)
			v6->holds_callers = false;
	}
	return 0;
}

/*
 * The stop begins, bound by stop_wait_ms: a client still launching is told
 * to give up, one paused is not started, what they forked is looked for.
 */
static void
begin_stop(struct daemon *d)
{
	d->bound_ms = clock_ms() + stop_wait_ms;
	for (struct client &c : d->clients) {
		if (c.life.state == CLIENT_LAUNCHING && c.link != -1)
			shutdown(c.link, SHUT_WR);
		c.own_ended_ms = -1;
		feed(d, &c, NEWS_STOP);
	}
	take_children(d, &d->clients[0]);
}

/*
 * Take what the system told, and tell the clients: a stop signal first,
 * as it stops what would follow, a restart among them; the channels and
 * files before the ends, so that the end of a process a file names is
 * known as its record's; then a running client with no process left is
 * told so, and each client whose deadline has passed.  Where the system
 * will not tell of the files, they are looked at each time.
 */
static void
take_events(struct daemon *d, const struct event events[], int n)
{
	long now;

	if (stop_signal_came())
		stop_asked(d);
	for (int i = 0; i < n; i++)
		if (events[i].kind == EVENT_CHANNEL) {
			hear_from(d, &d->clients[events[i].tag]);
			/* Its file is looked at from its exec on. */
			look_at_file(d, &d->clients[events[i].tag]);
		} else if (events[i].kind == EVENT_FILE) {
			look_at_file(d, &d->clients[events[i].tag]);
		}
	if (!d->files_told)
		for (struct client &c : d->clients)
			look_at_file(d, &c);
	for (int i = 0; i < n; i++)
		if (events[i].kind == EVENT_PROCESS_ENDED)
			take_end(d, events[i].tag);
	for (struct client &c : d->clients)
		if (c.life.state == CLIENT_RUNNING && c.procs.n == 0)
			feed(d, &c, NEWS_ALL_ENDED);
	now = clock_ms();
	for (struct client &c : d->clients)
		if (c.life.deadline_ms >= 0 && now >= c.life.deadline_ms)
			feed(d, &c, NEWS_DEADLINE);
	tell_partner(d);
}

/*
 * Tell client c news, and do what its new state asks; a start that fails
 * is told as news in its turn.
 */
static void
feed(struct daemon *d, struct client *c, enum client_news news)
{
	for (;;) {
		struct client_event e = { news, partner_running(d, c) };
		enum client_state was = c->life.state;

		client_step(&c->life, &e, clock_ms());
		if (act(d, c, was) == 0)
			return;
		news = NEWS_NEVER_EXECS;
	}
}

/*
 * What the daemon does as a client moves: one that has left launching has
 * no more use for its channel; one paused or deferred that is launching is
 * started again.  Returns -1 when that start failed.
 */
static int
act(struct daemon *d, struct client *c, enum client_state was)
{
	if (was == CLIENT_LAUNCHING && c->life.state != CLIENT_LAUNCHING)
		close_channel(c);
	if ((was == CLIENT_PAUSED || was == CLIENT_DEFERRED) &&
	    c->life.state == CLIENT_LAUNCHING)
		return launch_again(d, c);
	return 0;
}

/* The IPv6 client is told when the IPv4 client has come to run. */
static void
tell_partner(struct daemon *d)
{
	bool runs = partner_running(d, &d->clients[1]);

	if (runs && !d->partner_told)
		feed(d, &d->clients[1], NEWS_PARTNER_RUNS);
	d->partner_told = runs;
}

static bool
partner_running(const struct daemon *d, const struct client *c)
{
	return c->id == 1 && d->mode == MODE_SERVING &&
	    d->clients[0].life.state == CLIENT_RUNNING;
}

/*
 * Whether the client's process has become the client: the channel ends at
 * its exec (or its death), and the process says with a byte that it never
 * will, or that it has let go of what the caller gave.
 */
static void
hear_from(struct daemon *d, struct client *c)
{
	char byte;
	ssize_t n;

	if (c->life.state != CLIENT_LAUNCHING || c->link == -1)
		return;
	n = recv(c->link, &byte, 1, MSG_DONTWAIT);
	if (n == -1 && (errno == EAGAIN || errno == EINTR))
		return;
	if (n == 1 && byte == CHANNEL_LET_GO) {
		c->holds_callers = false;
		return;
	}
	/* One that never will ends by itself: a stop sends it nothing. */
	int i = n == 1 ? find_pid(&c->procs, c->root) : -1;
	if (i != -1)
		c->procs.at[i].signalled = true;
	feed(d, c, n == 1 ? NEWS_NEVER_EXECS : NEWS_EXECED);
}

/*
 * Look at a client's file.  What it names once it has changed is its
 * record when it is one of the client's processes, or when it is provably
 * this client, though not started by the daemon (started by hand); then
 * it is watched, and proven again, so that the proof is that of the
 * watched.  A client still launching has written nothing yet.
 */
static void
look_at_file(struct daemon *d, struct client *c)
{
	const struct client *other = &d->clients[1 - c->id];
	struct pidfile_state now;
	bool changed;

	if (c->life.state == CLIENT_LAUNCHING)
		return;
	read_pidfile(c->pidfile, &now);
	changed = !same_pidfile(&now, &c->seen);
	c->seen = now;
	if (!changed || now.pid <= 0 || find_pid(&other->procs, now.pid) != -1)
		return;
	if (find_pid(&c->procs, now.pid) != -1) {
		c->record = now.pid;
		c->named = true;
		return;
	}
	if (!proven_client(now.pid, c->pidfile, d->args->ifname, d->own_fd) ||
	    !keep(d, c, now.pid, PROC_RECORDED))
		return;
	if (!proven_client(now.pid, c->pidfile, d->args->ifname, d->own_fd)) {
		drop_proc(&c->procs, c->procs.n - 1);
		return;
	}
	c->record = now.pid;
	c->named = true;
	feed(d, c, NEWS_JOINED);
}

/*
 * A process of a client's has ended: it is forgotten, what it leaves to
 * the daemon is taken, and a client with nothing left is told so.
 */
static void
take_end(struct daemon *d, int tag)
{
	for (struct client &c : d->clients) {
		int i = find_tag(&c.procs, tag);
		if (i == -1)
			continue;
		if (c.procs.at[i].pid == c.record)
			c.record = 0;
		drop_proc(&c.procs, i);
		take_children(d, &c);
		if (c.procs.n == 0)
			feed(d, &c, NEWS_ALL_ENDED);
		return;
	}
}

/*
 * The daemon's children it does not know yet, given to it as their parents
 * ended, are what its clients forked: each is kept as its client's (see
 * owner_of; otherwise's where nothing else tells).  Returns how many.
 */
static int
take_children(struct daemon *d, struct client *otherwise)
{
	int n, kept = 0;
	pid_t *children =
	    new_children(&d->clients[0].procs, &d->clients[1].procs, &n);

	d->children_looked = true;
	for (int i = 0; i < n; i++) {
		struct client *c = owner_of(d, children[i], otherwise);
		if (c != nullptr && keep(d, c, children[i], PROC_FORKED)) {
			kept++;
			feed(d, c, NEWS_JOINED);
		}
	}
	free(children);
	return kept;
}

/*
 * Keep pid as a process of c's.  Returns whether it is kept: one that has
 * ended already is not, and one that cannot be watched is lost, which the
 * stop's status will say.
 */
static bool
keep(struct daemon *d, struct client *c, pid_t pid, enum proc_kind kind)
{
	if (add_proc(&c->procs, pid, kind) == 0)
		return true;
	d->lost |= errno != ESRCH;
	return false;
}

/*
 * The IPv6 client's pause is over: it is started again as the first time,
 * from a fresh channel and its file as it is now, as a child of the daemon
 * holding nothing of the daemon's.  Returns -1 if it cannot be; a process
 * that cannot be heard from is not left running.
 */
static int
launch_again(struct daemon *d, struct client *c)
{
	int link;
	pid_t pid;

	ready_client(c);
	if ((link = open_channel(c)) == -1)
		return -1;
	pid = launch(c->argv, d->args->ifname, link, nullptr, 0,
	    &d->caller_ignored, false);
	close(link);
	if (pid == -1) {
		close_channel(c);
		return -1;
	}
	c->root = pid;
	if (!keep(d, c, pid, PROC_STARTED)) {
		kill(pid, SIGTERM);
		close_channel(c);
		return -1;
	}
	if (watch_channel(c->link, c->id) == -1) {
		signal_process(c->procs.at[c->procs.n - 1].tag, SIGTERM);
		close_channel(c);
		return -1;
	}
	return 0;
}

/* A fresh channel to the client's process: returns the process's end. */
static int
open_channel(struct client *c)
{
	int pair[2];

	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1)
		return -1;
	c->link = pair[0];
	return pair[1];
}

static void
close_channel(struct client *c)
{
	if (c->link != -1) {
		unwatch_channel(c->id);
		close(c->link);
	}
	c->link = -1;
	c->holds_callers = false;
}

/*
 * A client about to be started: its file as it is now (what it holds is
 * not this client's), and nothing of it known.
 */
static void
ready_client(struct client *c)
{
	read_pidfile(c->pidfile, &c->before);
	c->seen = c->before;
	c->record = 0;
	c->named = false;
	c->own_ended_ms = -1;
}

/*
 * How long to wait for the system to tell something: until the first
 * client's deadline, and in a take-back or a stop until its bound, and no
 * longer than its next look at a file held locked.  -1 for no limit.
 */
static long
wait_ms(const struct daemon *d)
{
	long now = clock_ms(), timeout = -1;

	for (const struct client &c : d->clients)
		if (c.life.deadline_ms >= 0)
			sooner(&timeout,
			    c.life.deadline_ms > now ? c.life.deadline_ms - now
						     : 0);
	if (d->mode == MODE_TAKING_BACK || d->mode == MODE_STOPPING) {
		long looks = stop_looks_in(d, now);
		sooner(&timeout, d->bound_ms > now ? d->bound_ms - now : 0);
		if (looks >= 0)
			sooner(&timeout, looks);
	}
	return timeout;
}

/* Make timeout (-1: none) no longer than ms. */
static void
sooner(long *timeout, long ms)
{
	if (*timeout < 0 || *timeout > ms)
		*timeout = ms;
}
