#ifndef BISTACK_SIGNALS_H
#define BISTACK_SIGNALS_H

#include <signal.h>

/*
 * Every signal disposition the program sets: the caller's, as the start
 * takes them; the daemon's; and the clients', as they start.
 */

/* The signals that stop the daemon as SIGTERM does. */
extern const int stop_signals[];
extern const int stop_signal_count;

/*
 * Take the caller's signal state for the start: no signal blocked, and
 * SIGTERM and SIGCHLD at their default actions, so that both clients end
 * on SIGTERM whatever their caller ignored, and no client is reaped by the
 * system before the daemon has seen its end.  The signals the caller left
 * ignored otherwise go to ignored.  Returns 0 or -1.
 */
int take_caller_signals(sigset_t *ignored);

/*
 * The daemon's own: every signal but the stop signals is ignored, since
 * most would end it without a stop, but those kept at their default
 * actions: the ones that report a fault of its own, those that stop or
 * continue it, SIGCHLD, and those none can catch.  Returns 0 or -1.
 */
int ignore_other_signals(void);

/*
 * A client's, as it is started: the signals in ignored ignored, every
 * other at its default action (none of the daemon's handlers), and none
 * blocked.  With waiting, SIGHUP is ignored too, until as_caller_left_hup()
 * (the caller's terminal may hang up while the IPv6 client's process
 * waits for its address).  Returns 0 or -1.
 */
int as_caller_left(const sigset_t *ignored, bool waiting);
/* SIGHUP as the caller left it.  Returns 0 or -1. */
int as_caller_left_hup(const sigset_t *ignored);

#endif
