#ifndef BISTACK_STOP_H
#define BISTACK_STOP_H

#include "daemon.h"

/*
 * The stop, and the take-back, which stops what an earlier run left: what
 * is signalled, and when it is done.  The loop tells the clients that the
 * stop begins, and keeps its bound.
 */

/*
 * SIGTERM, once, to each process of the clients that the stop may end
 * now, the IPv4 client's first: those started for them, those their files
 * name, and those they forked, unless their file is held locked by a
 * helper that has yet to end by itself.  A client still launching gives
 * up instead, when the loop shuts its channel.
 */
void signal_clients(struct daemon *d, long now);

/*
 * Whether both clients have ended, with nothing of them left, and
 * neither's file, once it has named a process of it, is held locked.
 */
bool clients_gone(const struct daemon *d);

/*
 * How long the stop may wait before it looks again at what no event
 * tells, a file held locked; -1 for as long as it likes.
 */
long stop_looks_in(const struct daemon *d, long now);

#endif
