/*
 * How a client's process is started, by the daemon: the first time in the
 * caller's session, with what the caller handed over, and whenever the
 * IPv6 client is started again with nothing of the daemon's.
 */

#include <sys/types.h>
#include <sys/socket.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "launch.h"
#include "platform.h"
#include "signals.h"

static const char spawn_failure[] = "Failed to spawn %s\n";

/*
 * How long the IPv6 client waits for its link-local address: long enough
 * for duplicate address detection (a second or two) on a slow link.  It is
 * looked at every link_local_check_ms: FreeBSD tells no one when the
 * detection ends.
 */
static const int link_local_checks = 120;
static const int link_local_check_ms = 250;

[[noreturn]] static void never(int link, int status);
static void hold_only(int *link, bool null_standard);
static void await_link_local(const char *ifname, int *link);

pid_t
launch(const char *const argv[], const char *await_ifname, int link,
    const int ours[], int n, const sigset_t *ignored, bool hand_on)
{
	pid_t pid = fork();

	if (pid != 0)
		return pid;
	if (hand_on)
		for (int i = 0; i < n; i++)
			if (ours[i] != -1 && ours[i] != link)
				close(ours[i]);
	if (!hand_on)
		hold_only(&link, false);
	/*
	 * The caller's terminal may hang up while this process waits (ssh
	 * host service dhclient restart em0): it is in the caller's process
	 * group, but the client it starts keeps what it inherited.  A hangup
	 * that came since the fork, held blocked, is dropped as it is ignored.
	 */
	if (as_caller_left(ignored, await_ifname != nullptr) == -1)
		never(link, 1);
	if (await_ifname != nullptr) {
		await_link_local(await_ifname, &link);
		if (as_caller_left_hup(ignored) == -1)
			never(link, 1);
	}
	/* execv only takes the vector as non-const for C's sake. */
	execv(argv[0], const_cast<char *const *>(argv));
	fprintf(stderr, spawn_failure, argv[0]);
	never(link, 1);
}

/*
 * The process never becomes the client: it says so, and ends, with status
 * 1 where it failed.
 */
static void
never(int link, int status)
{
	char byte = CHANNEL_NEVER;

	send(link, &byte, 1, MSG_NOSIGNAL);
	_exit(status);
}

/*
 * Hold nothing but the channel, which moves to descriptor 3, and, with
 * null_standard, /dev/null in place of standard input, output and error
 * (the daemon's own children have them so already).  A descriptor kept by
 * mistake could be the daemon's locked PID file: a failure ends it.
 */
static void
hold_only(int *link, bool null_standard)
{
	if (null_standard) {
		int null;
		if ((null = open("/dev/null", O_RDWR | O_CLOEXEC)) == -1)
			never(*link, 1);
		for (int fd = 0; fd < 3; fd++)
			if (dup2(null, fd) == -1)
				never(*link, 1);
		if (null > 2)
			close(null);
	}
	if (*link != 3) {
		if (dup2(*link, 3) != 3)
			never(*link, 1);
		*link = 3;
	}
	if (fcntl(*link, F_SETFD, FD_CLOEXEC) == -1)
		never(*link, 1);
	closefrom(*link + 1);
}

/*
 * A DHCPv6 client binds to the interface's link-local address, which the
 * kernel refuses while duplicate address detection runs on it, as it does
 * in the first seconds after the interface comes up at boot: a client
 * started then ends at once.  So the IPv6 client's process waits until the
 * address is usable, up to a bound, and then starts the client; it starts
 * it at once where that cannot be asked.  Where the address never will be
 * (IPv6 is off on the interface, or it is gone), it starts none, which
 * would only fail and log each time that it did: it ends, and the daemon
 * tries again after its pause.  Told to let go of what the caller gave
 * (the command returns), it does, and says so; it gives up, with a byte to
 * say so, when the daemon shuts the channel: it is stopping, or gone.
 */
static void
await_link_local(const char *ifname, int *link)
{
	struct pollfd told = { *link, POLLIN, 0 };
	char byte;

	for (int checks = 0; checks < link_local_checks; checks++) {
		enum link_local address = link_local_ready(ifname);
		if (address == LINK_LOCAL_OFF)
			never(*link, 0);
		if (address != LINK_LOCAL_NOT_YET)
			return;
		int ready = poll(&told, 1, link_local_check_ms);
		if (ready == 0 || (ready == -1 && errno == EINTR))
			continue;
		if (recv(*link, &byte, 1, MSG_DONTWAIT) == 1 &&
		    byte == CHANNEL_LET_GO) {
			hold_only(link, true);
			told.fd = *link;
			send(*link, &byte, 1, MSG_NOSIGNAL);
			continue;
		}
		/* Told to give up: no failure of its own. */
		never(*link, 0);
	}
}
