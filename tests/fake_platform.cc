/*
 * The stand-in system under the daemon's loop: platform.h, the start of a
 * client's process (launch.h) and the daemon's leaving of its caller
 * (detach.h), as a table of processes, the test's clock and a scripted
 * wait (see fake_platform.h).
 */

#include <sys/types.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon.h"
#include "detach.h"
#include "fake_platform.h"
#include "launch.h"
#include "loop.h"
#include "platform.h"

namespace {

/* Beyond any pid_max: a kill(2) that slips through reaches nothing. */
const pid_t first_pid = 5000000;

// A process in the fake table, keyed by its pid in World::procs. Its label names it in the script
// and the log. Its parent is what child_processes matches, and it is handed to this process when
// that parent ends. Its link is the fake's own copy of the daemon's channel end.
struct Proc {
	std::string label;
	pid_t parent;
	std::string name;
	std::vector<std::string> args;
	bool alive = true;
	int tag = -1; /* its watch's; -1 for none */
	int link = -1; /* its end of its channel */
	bool told_to_give_up = false; /* the daemon shut its end */
};

// Thrown when the script runs dry, a late wait has no timeout, or a word or label is unknown;
// fake::run catches it and still returns the log so far.
struct Stuck { };

// Everything lives here, reached through `world` only while fake::run is running. The clock `now`
// moves only on "+N" and "late", and `step` takes one script line per await_events call.
struct World {
	long now = 0;
	std::map<pid_t, Proc> procs;
	pid_t next = first_pid;
	int made = 0; /* processes named P1, P2, ... */
	std::vector<std::string> log;
	std::vector<std::string> script;
	size_t step = 0;
	bool stop_came = false;
	// When false, watch_file fails, so the daemon gets no file events.
	bool files_told = true;
	// The count of next launches that fail with -1, one used up per call.
	int fail_starts = 0;
	int lock4 = -1;
	std::map<int, int> channels; /* tag: descriptor */
	std::string dir;
} * world;

// For example, tag '4' gives DIR/dhclient.em0.4.pid.
std::string
file_of(char tag)
{
	return world->dir + "/dhclient.em0." + tag + ".pid";
}

Proc *
labelled(const std::string &label)
{
	// The first process with that label wins; an unknown label records a test failure and ends the
	// run through Stuck.
	for (auto &entry : world->procs)
		if (entry.second.label == label)
			return &entry.second;
	ADD_FAILURE_AT(__FILE__, __LINE__) << "no process " << label;
	throw Stuck();
}

/* The process pid, if it is there and has not ended; else nullptr. */
Proc *
live(pid_t pid)
{
	auto p = world->procs.find(pid);
	return p == world->procs.end() || !p->second.alive ? nullptr
							   : &p->second;
}

pid_t
pid_of(const Proc *p)
{
	// A reverse lookup by address, which works because std::map nodes keep their addresses as
	// entries are added; 0 if p is not in the table.
	for (auto &entry : world->procs)
		if (&entry.second == p)
			return entry.first;
	return 0;
}

pid_t
make(const std::string &label, pid_t parent, const std::string &name,
    const std::vector<std::string> &args)
{
	// Pids count up from first_pid. An empty label takes the next P number, so the first
	// unlabelled process is P1, then P2.
	pid_t pid = world->next++;
	Proc &p = world->procs[pid];
	p.label = label.empty() ? "P" + std::to_string(++world->made) : label;
	p.parent = parent;
	p.name = name;
	p.args = args;
	return pid;
}

void
write_file(const std::string &path, const std::string &text)
{
	// If the file cannot be opened, nothing is written and nothing is reported.
	FILE *f = fopen(path.c_str(), "w");
	if (f != nullptr) {
		fputs(text.c_str(), f);
		fclose(f);
	}
}

/* What the daemon said on each channel since the last wait. */
void
hear_the_daemon()
{
	// Drains every channel without blocking, stopping on recv's -1. A 0 means the daemon shut its
	// end, logged once as "giveup LABEL", after which that channel is not read again.
	// CHANNEL_LET_GO is logged as "letgo"; other bytes are dropped.
	for (auto &entry : world->procs) {
		Proc &p = entry.second;
		char byte;
		ssize_t n;
		while (p.link != -1 && !p.told_to_give_up &&
		    (n = recv(p.link, &byte, 1, MSG_DONTWAIT)) >= 0) {
			if (n == 0) {
				world->log.push_back("giveup " + p.label);
				p.told_to_give_up = true;
			} else if (byte == CHANNEL_LET_GO) {
				world->log.push_back("letgo " + p.label);
			}
		}
	}
}

/* The channel of process p says byte, or ends (0). */
void
say(Proc *p, char byte, std::vector<struct event> *told)
{
	// A process without a channel says nothing and raises no event. Byte 0 closes the fake's end,
	// so the daemon reads end of channel.
	if (p->link == -1)
		return;
	if (byte != 0) {
		send(p->link, &byte, 1, MSG_NOSIGNAL);
	} else {
		close(p->link);
		p->link = -1;
	}
	// One EVENT_CHANNEL is raised for every watched channel, not only this one, so the daemon must
	// find out which channel spoke.
	for (auto &channel : world->channels)
		told->push_back({ EVENT_CHANNEL, channel.first });
}

void
happen(const std::string &word, long timeout, std::vector<struct event> *told)
{
	// A word is WHAT or WHAT:LABEL, for example "end:P1" or "+500".
	size_t colon = word.find(':');
	std::string what = word.substr(0, colon);
	std::string label =
	    colon == std::string::npos ? "" : word.substr(colon + 1);
	if (what == "exec") {
		Proc *p = labelled(label);
		// The process now shows as dhclient, and its channel ends as it would when the exec closes
		// its close-on-exec copy.
		p->name = "dhclient";
		say(p, 0, told);
	} else if (what == "never") {
		say(labelled(label), CHANNEL_NEVER, told);
	} else if (what == "letgo") {
		say(labelled(label), CHANNEL_LET_GO, told);
	} else if (what == "end") {
		Proc *p = labelled(label);
		pid_t pid = pid_of(p);
		p->alive = false;
		if (p->link != -1)
			say(p, 0, told);
		if (p->tag != -1)
			told->push_back({ EVENT_PROCESS_ENDED, p->tag });
		// Orphans are handed to this process, the daemon's own, as a reaper would receive them.
		for (auto &entry : world->procs)
			if (entry.second.parent == pid)
				entry.second.parent = getpid();
	} else if (what == "fork") {
		Proc *p = labelled(label);
		// The copy keeps the forker's name and arguments and takes the next P label.
		make("", pid_of(p), p->name, p->args);
	} else if (what == "rec4" || what == "rec6") {
		write_file(file_of(what[3]),
		    std::to_string(pid_of(labelled(label))) + "\n");
		// Event tag 0 is the IPv4 file and 1 the IPv6 file.
		told->push_back({ EVENT_FILE, what[3] == '4' ? 0 : 1 });
	} else if (what == "lock4") {
		// The test holds the lock on the IPv4 file until "unlock4" or the end of the run.
		world->lock4 = open(file_of('4').c_str(), O_RDONLY | O_CLOEXEC);
		flock(world->lock4, LOCK_EX);
	} else if (what == "unlock4") {
		close(world->lock4);
		world->lock4 = -1;
	} else if (what == "stop") {
		world->stop_came = true;
		told->push_back({ EVENT_STOP_SIGNAL, 0 });
	} else if (what == "failstart") {
		world->fail_starts++;
	} else if (what[0] == '+') {
		// The clock moves on with no event; if nothing else happens, the wait returns
		// EVENT_TIME_UP.
		world->now += atol(what.c_str() + 1);
	} else if (what == "late") {
		// The wait ends by timing out after exactly the time asked, which is logged. A negative
		// timeout, waiting for ever, cannot time out, so the run is stuck.
		world->log.push_back("wait " + std::to_string(timeout));
		if (timeout < 0)
			throw Stuck();
		world->now += timeout;
	} else {
		ADD_FAILURE() << "no such happening: " << word;
		throw Stuck();
	}
}

} // namespace

/* The system's side. */

int
next_option(int argc, char *const argv[], const char *options)
{
	return getopt(argc, argv, options);
}

int
last_signal(void)
{
	return 64;
}

int
any_sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
	return sigaction(sig, act, old);
}

long
clock_ms(void)
{
	return world->now;
}

int
become_reaper(void)
{
	// Succeeds without doing anything; the "end" happening does the reparenting.
	return 0;
}

int
process_name(pid_t pid, char *name, size_t size)
{
	const Proc *p = live(pid);
	if (p == nullptr)
		return 0;
	snprintf(name, size, "%s", p->name.c_str());
	return 1;
}

ssize_t
process_arguments(pid_t pid, char *args, size_t size)
{
	const Proc *p = live(pid);
	if (p == nullptr)
		return 0;
	// Arguments are NUL-terminated and cut to size: {"a","bc"} gives "a\0bc\0", 5 bytes, and a
	// size of 3 gives "a\0b".
	std::string all;
	for (const std::string &arg : p->args)
		all += arg + '\0';
	size_t n = all.size() < size ? all.size() : size;
	memcpy(args, all.data(), n);
	return (ssize_t)n;
}

int
process_directory(pid_t pid, char *dir, size_t size)
{
	if (live(pid) == nullptr)
		return 0;
	snprintf(dir, size, "/");
	return 1;
}

pid_t
process_subtree(pid_t)
{
	return 0;
}

int
child_processes(pid_t parent, pid_t children[], int max)
{
	int n = 0;
	// Only live children count, at most max of them, in pid order.
	for (auto &entry : world->procs)
		if (entry.second.alive && entry.second.parent == parent &&
		    n < max)
			children[n++] = entry.first;
	return n;
}

enum link_local
link_local_ready(const char *)
{
	return LINK_LOCAL_USABLE;
}

int
catch_stop_signals(const int[], int)
{
	// Stop signals come only from the script's "stop" word.
	return 0;
}

int
stop_signal_came(void)
{
	return world->stop_came;
}

int
watch_process(pid_t pid, int tag)
{
	Proc *p = live(pid);
	if (p == nullptr) {
		errno = ESRCH;
		return -1;
	}
	p->tag = tag;
	return 0;
}

void
unwatch_process(int tag)
{
	for (auto &entry : world->procs)
		if (entry.second.tag == tag)
			entry.second.tag = -1;
}

int
signal_process(int tag, int sig)
{
	// A signal is only logged, as "term LABEL" or "signal LABEL"; the process lives on until the
	// script says "end". A watched process that has ended gives -1.
	for (auto &entry : world->procs)
		if (entry.second.tag == tag) {
			if (!entry.second.alive)
				return -1;
			world->log.push_back(
			    (sig == SIGTERM ? "term " : "signal ") +
			    entry.second.label);
			return 0;
		}
	ADD_FAILURE() << "signal to an unwatched tag " << tag;
	return -1;
}

int
watch_channel(int fd, int tag)
{
	world->channels[tag] = fd;
	return 0;
}

void
unwatch_channel(int tag)
{
	world->channels.erase(tag);
}

int
watch_file(const char *, int)
{
	return world->files_told ? 0 : -1;
}

int
await_events(struct event events[], int max, int timeout_ms)
{
	std::vector<struct event> told;

	// Hearing comes first, so what the daemon sent before this wait is logged ahead of this line's
	// happenings; events beyond max are dropped.
	hear_the_daemon();
	if (world->step == world->script.size()) {
		world->log.push_back("stuck");
		throw Stuck();
	}
	std::istringstream words(world->script[world->step++]);
	for (std::string word; words >> word;)
		happen(word, timeout_ms, &told);
	if (told.empty())
		told.push_back({ EVENT_TIME_UP, 0 });
	int n = 0;
	for (const struct event &e : told)
		if (n < max)
			events[n++] = e;
	return n;
}

void
forget_watches(void)
{
	world->channels.clear();
	for (auto &entry : world->procs)
		entry.second.tag = -1;
}

/* The start of a client's process, and the daemon's leaving. */

pid_t
launch(const char *const argv[], const char *await_ifname, int link,
    const int[], int, const sigset_t *, bool)
{
	bool v6 = await_ifname != nullptr;
	// Queued failures are used first. Otherwise the new process is this process's child, named
	// bistack-lease until its "exec", and holds a close-on-exec copy of the channel at a
	// descriptor of 3 or more.
	if (world->fail_starts > 0) {
		world->fail_starts--;
		world->log.push_back(
		    std::string("start") + (v6 ? "6" : "4") + " failed");
		return -1;
	}
	std::vector<std::string> args;
	for (int i = 0; argv[i] != nullptr; i++)
		args.push_back(argv[i]);
	pid_t pid = make("", getpid(), "bistack-lease", args);
	Proc &p = world->procs[pid];
	p.link = fcntl(link, F_DUPFD_CLOEXEC, 3);
	world->log.push_back(
	    std::string("start") + (v6 ? "6 " : "4 ") + p.label);
	return pid;
}

int
detach(int[], int)
{
	return 0;
}

void
report_ready(int)
{
	world->log.push_back("report");
}

std::string
fake::run(const Run &r, const std::string &dir)
{
	// The world lives on this stack, so `world` is cleared before returning.
	World w;
	world = &w;
	w.dir = dir;
	w.script = r.script;
	w.files_told = !r.no_file_events;
	w.fail_starts = r.failed_starts;
	std::string own = dir + "/dhclient.em0.pid", v4 = file_of('4'),
		    v6 = file_of('6');
	const char *const argv4[] = { "/sbin/dhclient", "-p", v4.c_str(), "em0",
		nullptr };
	const char *const argv6[] = { "/usr/local/sbin/dhclient", "-6", "-pf",
		v6.c_str(), "em0", nullptr };
	struct start_args args = { "em0", own.c_str(),
		{ v4.c_str(), v6.c_str() }, { argv4, argv6 } };
	if (r.stale4)
		write_file(v4, std::to_string(first_pid) + "\n");
	// An earlier client, E, parented to 1 and named in the IPv4 file before the daemon starts.
	if (r.earlier) {
		pid_t e = make(
		    "E", 1, "dhclient", { "/sbin/dhclient", "-p", v4, "em0" });
		write_file(v4, std::to_string(e) + "\n");
	}

	struct daemon d = {};
	d.args = &args;
	d.report_fd = -1;
	sigemptyset(&d.caller_ignored);
	// On Stuck the log ends without its exit and left/gone entries.
	try {
		int status = run_daemon(&d);
		hear_the_daemon();
		w.log.push_back("exit " + std::to_string(status));
		w.log.push_back(
		    access(own.c_str(), F_OK) == 0 ? "left" : "gone");
	} catch (const Stuck &) {
		if (d.own_fd > 0)
			close(d.own_fd);
	}
	// Channels and process arrays are freed however the run ended.
	for (struct client &c : d.clients) {
		if (c.link != -1)
			close(c.link);
		free(c.procs.at);
	}
	for (auto &entry : w.procs)
		if (entry.second.link != -1)
			close(entry.second.link);
	if (w.lock4 != -1)
		close(w.lock4);
	unlink(own.c_str());
	unlink(v4.c_str());
	unlink(v6.c_str());
	world = nullptr;

	// For example, "start4 P1; start6 P2; report".
	std::string all;
	for (const std::string &entry : w.log)
		all += (all.empty() ? "" : "; ") + entry;
	return all;
}
