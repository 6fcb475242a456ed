#ifndef BISTACK_FAKE_PLATFORM_H
#define BISTACK_FAKE_PLATFORM_H

/*
 * A stand-in for the system under the daemon's loop: processes that are
 * entries in a table, a clock that is the test's, and a wait that returns
 * what a script says happened.  What the daemon does to the system
 * (starts, signals, its report, what it tells a waiting process) goes to
 * a log instead.  No process is started, and no signal is sent.
 *
 * The script is one line per wait, of words, each a happening:
 *   exec:P     process P execs (its channel ends); it is a dhclient then
 *   never:P    P says it never will
 *   letgo:P    P says it has let go of what the caller gave
 *   end:P      P ends; its children are given to the daemon
 *   fork:P     P forks a dhclient with its own arguments (named next)
 *   rec4:P     the IPv4 client's file is written with P's PID (rec6 too)
 *   lock4      the IPv4 client's file is held locked (unlock4 lets go)
 *   stop       a stop signal comes
 *   failstart  the next start fails to fork
 *   +N         N ms pass
 *   late       nothing happens until the wait's timeout ("wait N")
 * Processes are named P1, P2, ... in the order they are made; an earlier
 * run's client, there before the daemon, is E.
 */

#include <string>
#include <vector>

namespace fake {

struct Run {
	/* Before the start: E, an earlier run's IPv4 client, in its file. */
	bool earlier = false;
	/* The system tells nothing of the files. */
	bool no_file_events = false;
	/* How many starts fail to fork from the first on. */
	int failed_starts = 0;
	/*
	 * Before the start, the IPv4 client's file names the number that
	 * P1 will have: an earlier run's, handed out again.
	 */
	bool stale4 = false;
	std::vector<std::string> script;
};

/*
 * Run the daemon's loop through the script, in dir (the run directory),
 * and return the log, its entries joined by "; ", ending with its exit
 * status and whether its file is "gone" or "left".  A loop that waits
 * past the script's end, or forever, ends the run with "stuck".
 */
std::string run(const Run &r, const std::string &dir);

} // namespace fake

#endif
