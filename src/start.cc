/*
 * The starting process: it forks the daemon, relays a stop signal to it,
 * and returns the start's status once the daemon has reported, or ended
 * without a report; then it ends what that daemon left behind.
 */

#include <sys/types.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "loop.h"
#include "pidfile.h"
#include "platform.h"
#include "procs.h"
#include "proof.h"
#include "signals.h"
#include "start.h"

/*
 * A daemon's descendants are given to the starting process as their
 * parents end, which nothing tells: it looks every children_look_ms.
 */
static const int children_look_ms = 10;

static int relay(const struct start_args *args, int report, pid_t daemon,
    const pid_t inherited[], int n_inherited);
static void end_what_it_left(
    const struct start_args *args, const pid_t inherited[], int n_inherited);
static bool left_by_daemon(const struct start_args *args, pid_t pid);
static bool listed(const pid_t list[], int n, pid_t pid);

void
run_supervisor(const struct start_args *args)
{
	static struct daemon d;
	pid_t daemon, *inherited;
	int report[2], n_inherited;

	/*
	 * The daemon is made first, and starts the clients itself: whatever
	 * becomes of the starting process (the caller's Ctrl-C, a SIGKILL),
	 * no client is left that no daemon stands for.  A stop signal to it
	 * before the report stops the start.  Both are reapers, so that each
	 * knows what the processes below it leave.
	 */
	d.args = args;
	d.own_fd = d.report_fd = -1;
	if (take_caller_signals(&d.caller_ignored) == -1 ||
	    catch_stop_signals(stop_signals, stop_signal_count) == -1 ||
	    become_reaper() == -1 ||
	    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) == -1)
		exit(1);
	/* Those it has now are its caller's, handed on across its exec. */
	inherited = live_children(&n_inherited);
	switch (daemon = fork()) {
	case -1:
		exit(1);
	case 0:
		close(report[0]);
		d.report_fd = report[1];
		exit(become_reaper() == -1 ? 1 : run_daemon(&d));
	default:
		close(report[1]);
		_exit(relay(args, report[0], daemon, inherited, n_inherited));
	}
}

/*
 * Wait for the daemon's report, then the end of its channel: by then the
 * daemon holds nothing of the caller's.  Returns the start's status: 0
 * with the report; 1 without it, or after a stop signal that came before
 * it.  Such a signal is passed on to the daemon (its child: its number
 * cannot have been handed out again), which then stops what it started;
 * it is waited for.  A daemon that ends without its report has left what
 * it started to this process, which ends it, and removes the PID file if
 * no other daemon holds it.
 */
static int
relay(const struct start_args *args, int report, pid_t daemon,
    const pid_t inherited[], int n_inherited)
{
	struct event events[4];
	bool reported = false, passed_on = false;
	char byte;

	/* Where the system will not tell, the channel is looked at. */
	bool told = watch_channel(report, 0) == 0;
	for (;;) {
		await_events(events, 4, told ? -1 : children_look_ms);
		/*
		 * Asked before the report is read: a signal caught in the
		 * wait, or one held back as the report woke it, came first.
		 */
		if (!reported && !passed_on && stop_signal_came())
			passed_on = kill(daemon, SIGTERM) == 0;
		ssize_t n = recv(report, &byte, 1, MSG_DONTWAIT);
		if (n == 0 || (n == -1 && errno != EINTR && errno != EAGAIN))
			break;
		reported |= n == 1;
	}
	unwatch_channel(0);
	if (reported && !passed_on)
		return 0;
	waitpid(daemon, nullptr, 0);
	if (!reported) {
		end_what_it_left(args, inherited, n_inherited);
		int fd = take_pidfile(args->own_pidfile);
		if (fd != -1)
			remove_pidfile(args->own_pidfile, fd);
	}
	return 1;
}

/*
 * SIGTERM once to each child of this process that the daemon left (see
 * left_by_daemon), until none is left, stop_wait_ms at the most.  What
 * the caller handed over, the children this process had from its start,
 * and whatever else is not provably the daemon's, is never touched: it is
 * neither signalled nor waited for.
 */
static void
end_what_it_left(
    const struct start_args *args, const pid_t inherited[], int n_inherited)
{
	struct event events[4];
	pid_t *signalled = nullptr;
	int k = 0, room = 0;
	long asked = clock_ms();

	for (;;) {
		int n, left = 0;
		pid_t *children = live_children(&n);
		for (int i = 0; i < n; i++) {
			pid_t pid = children[i];
			if (listed(inherited, n_inherited, pid) ||
			    !left_by_daemon(args, pid))
				continue;
			left++;
			if (listed(signalled, k, pid))
				continue;
			if (k == room) {
				room = room == 0 ? 8 : 2 * room;
				pid_t *more = static_cast<pid_t *>(realloc(
				    signalled, (size_t)room * sizeof(*more)));
				if (more == nullptr)
					break;
				signalled = more;
			}
			if (signalled != nullptr && kill(pid, SIGTERM) == 0)
				signalled[k++] = pid;
		}
		free(children);
		for (int i = 0; i < k; i++)
			waitpid(signalled[i], nullptr, WNOHANG);
		if (left == 0 || clock_ms() - asked >= stop_wait_ms)
			break;
		await_events(events, 4, children_look_ms);
	}
	free(signalled);
}

/*
 * Whether a child of this process is one the daemon left: a process of
 * its clients (provably, see proven_client), or a fork of the daemon not
 * yet a client (this program, with this process's arguments).
 */
static bool
left_by_daemon(const struct start_args *args, pid_t pid)
{
	char name[64], own_name[64], own_args[1024], args_of[1024];
	ssize_t n;

	for (const char *pidfile : args->pidfiles)
		if (proven_client(pid, pidfile, args->ifname, -1))
			return true;
	n = process_arguments(getpid(), own_args, sizeof(own_args));
	return process_name(pid, name, sizeof(name)) == 1 &&
	    process_name(getpid(), own_name, sizeof(own_name)) == 1 &&
	    strcmp(name, own_name) == 0 && n > 0 &&
	    process_arguments(pid, args_of, sizeof(args_of)) == n &&
	    memcmp(own_args, args_of, (size_t)n) == 0;
}

static bool
listed(const pid_t list[], int n, pid_t pid)
{
	for (int i = 0; i < n; i++)
		if (list[i] == pid)
			return true;
	return false;
}
