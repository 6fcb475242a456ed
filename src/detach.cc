/*
 * The daemon's side of the start's handshake: it leaves the caller's
 * session and descriptors, and reports that it is ready.
 */

#include <sys/types.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include "detach.h"
#include "signals.h"

/*
 * Copies are made above the range the descriptors kept will take first,
 * so that none of them is lost where it already sits in it.
 */
int
detach(int fds[], int n)
{
	int copies[4], null, i;

	if (setsid() == -1 || ignore_other_signals() == -1 || n > 4 ||
	    (null = open("/dev/null", O_RDWR | O_CLOEXEC)) == -1)
		return -1;
	for (i = 0; i < n; i++)
		if (fds[i] != -1 &&
		    (copies[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3 + n)) == -1)
			return -1;
	for (i = 0; i < 3; i++)
		if (dup2(null, i) == -1)
			return -1;
	for (i = 0; i < n; i++) {
		if (fds[i] == -1)
			continue;
		if (dup2(copies[i], 3 + i) == -1 ||
		    fcntl(3 + i, F_SETFD, FD_CLOEXEC) == -1)
			return -1;
		fds[i] = 3 + i;
	}
	closefrom(3 + n);
	return 0;
}

/* Without MSG_NOSIGNAL, a starting process gone would end the daemon. */
void
report_ready(int fd)
{
	char byte = 0;

	send(fd, &byte, 1, MSG_NOSIGNAL);
	close(fd);
}
