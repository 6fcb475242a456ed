#ifndef BISTACK_START_H
#define BISTACK_START_H

#include "daemon.h"

/*
 * The start as the starting process has it: it makes the daemon, which
 * starts the clients and serves (loop.cc), and waits for its report.
 * Never returns: it ends with 0 once the daemon is ready, or else with 1,
 * what the daemon started having been stopped.
 */
[[noreturn]] void run_supervisor(const struct start_args *args);

#endif
