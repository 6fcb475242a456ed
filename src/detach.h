#ifndef BISTACK_DETACH_H
#define BISTACK_DETACH_H

/*
 * The daemon's own part of the start, once it has started its clients in
 * the caller's session: it leaves that session and what the caller gave,
 * and it tells the starting process that it is ready.
 */

/*
 * A session of its own, the signals it ignores from now on (see
 * ignore_other_signals), and nothing of the caller's held: standard input,
 * output and error on /dev/null, and of all other descriptors only
 * fds[0..n-1] (at most 4; -1 for none), which become 3, 4, ... in that
 * order.  Nothing is watched yet: the watches' descriptors would go too.
 * Returns 0 or -1.
 */
int detach(int fds[], int n);

/*
 * Tell the starting process, through fd, that the daemon is ready, and
 * let go of fd.  The starting process may be gone already.
 */
void report_ready(int fd);

#endif
