#ifndef BISTACK_LOOP_H
#define BISTACK_LOOP_H

#include "daemon.h"

/*
 * The daemon's life, from the moment it is forked, in one loop: it takes
 * the interface's PID file, takes back what an earlier run left, starts
 * both clients and reports to the starting process through d->report_fd,
 * serves until a stop signal comes or the IPv4 client has ended, and then
 * stops both clients and removes its file.  d holds the start's arguments
 * and the signals the caller left ignored.  Returns its exit status: 0
 * after a stop that ended both clients; 1 when a client could not be
 * ended within the stop's bound, or the start failed (the starting process
 * then has no report).
 */
int run_daemon(struct daemon *d);

#endif
