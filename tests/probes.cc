/*
 * What the tests ask of the system: processes and their descriptors as
 * /proc shows them, files, the clock, and waits for a condition.
 */

#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

// Sleeps 2 ms, the pause between the checks in eventually, so a condition is retried about 500
// times a second rather than in a busy loop.
void
pause_briefly()
{
	struct timespec ts = { 0, 2 * 1000 * 1000 };
	nanosleep(&ts, nullptr);
}

} // namespace

// Gives the PID that descriptor fd of process pid refers to when it is a process descriptor, or 0
// when the link can't be read, names anything else, or its fdinfo has no Pid line.
pid_t
watched_by_fd(pid_t pid, int fd)
{
	std::string proc = "/proc/" + std::to_string(pid);
	char target[64] = "";
	// readlink adds no terminator, but target starts zeroed and at most 63 bytes are read, so
	// strcmp always finds one.
	if (readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target,
		sizeof(target) - 1) <= 0 ||
	    strcmp(target, "anon_inode:[pidfd]") != 0)
		return 0;
	std::string info =
	    read_file(proc + "/fdinfo/" + std::to_string(fd)).value_or("");
	size_t at = info.find("\nPid:\t");
	// The 6 skips "\nPid:\t"; atoi stops at the newline after the number.
	return at == std::string::npos ? 0 : atoi(info.c_str() + at + 6);
}

// Collects the PIDs behind each of pid's process descriptors, sorted so a caller can compare the
// list with ==; descriptors that give 0 are left out, and duplicates are kept.
std::vector<pid_t>
watched_by(pid_t pid)
{
	std::vector<pid_t> pids;
	for (const std::string &fd :
	    list_dir("/proc/" + std::to_string(pid) + "/fd")) {
		pid_t watched = watched_by_fd(pid, atoi(fd.c_str()));
		if (watched != 0)
			pids.push_back(watched);
	}
	std::sort(pids.begin(), pids.end());
	return pids;
}

// Lists each descriptor's link target in numeric order: list_dir sorts as text, where "10" comes
// before "2". Socket and pipe targets lose their inode numbers and process descriptors become
// "pidfd", so a list can be compared with a fixed one such as daemon_fds; an unreadable link gives
// "".
std::vector<std::string>
fd_targets(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	std::vector<std::string> names = list_dir(dir), targets;
	std::sort(names.begin(), names.end(),
	    [](const std::string &a, const std::string &b) {
		    return atoi(a.c_str()) < atoi(b.c_str());
	    });
	for (const std::string &name : names) {
		char target[PATH_MAX] = "";
		ssize_t n = readlink(
		    (dir + "/" + name).c_str(), target, sizeof(target) - 1);
		std::string t(target, n > 0 ? (size_t)n : 0);
		for (const char *kind : { "socket", "pipe" })
			if (t.rfind(std::string(kind) + ":", 0) == 0)
				t = kind;
		if (t == "anon_inode:[pidfd]")
			t = "pidfd";
		targets.push_back(t);
	}
	return targets;
}

std::vector<std::string>
fd_targets_at_rest(pid_t pid)
{
	std::string proc = "/proc/" + std::to_string(pid);
	// Tells "" while pid runs or its files can't be read; otherwise the system call number and the
	// voluntary switch count, e.g. "7 voluntary_ctxt_switches:\t12". Any change between the two
	// reads means pid woke while its descriptors were listed.
	auto waiting = [&] {
		std::string call = read_file(proc + "/syscall").value_or("");
		std::string status = read_file(proc + "/status").value_or("");
		size_t at = status.find("voluntary_ctxt_switches:");
		if (call.empty() || call.rfind("running", 0) == 0 ||
		    at == std::string::npos)
			return std::string();
		return call.substr(0, call.find(' ')) + " " +
		    status.substr(at, status.find('\n', at) - at);
	};
	// If pid is never found at rest, a failure is recorded and the last list read is still
	// returned.
	std::vector<std::string> targets;
	EXPECT_TRUE(eventually([&] {
		std::string before = waiting();
		targets = fd_targets(pid);
		return !before.empty() && waiting() == before;
	})) << pid
	    << " was never found at rest";
	return targets;
}

// Retries until no descriptor of the daemon is a socket, so a list taken while a client's channel
// is still open is not returned.
std::vector<std::string>
daemon_fds_at_rest(pid_t daemon)
{
	std::vector<std::string> targets;
	EXPECT_TRUE(eventually([&] {
		targets = fd_targets_at_rest(daemon);
		return std::count(targets.begin(), targets.end(), "socket") ==
		    0;
	})) << testing::PrintToString(targets);
	return targets;
}

testing::AssertionResult
all_ended(const std::vector<pid_t> &kept, int ms)
{
	std::vector<pid_t> left;
	if (eventually(
		[&] {
			// Reaps every ended child of the test first, so the test's own zombies are not counted
			// as left running.
			while (waitpid(-1, nullptr, WNOHANG) > 0)
				;
			left.clear();
			for (pid_t pid : processes())
				if (std::find(kept.begin(), kept.end(), pid) ==
				    kept.end())
					left.push_back(pid);
			return left.empty();
		},
		ms))
		return testing::AssertionSuccess();
	testing::AssertionResult still = testing::AssertionFailure();
	still << "left running:";
	for (pid_t pid : left) {
		// stat_fields begins after the name, so fields[1] is the parent; "?" when the process
		// vanished meanwhile.
		std::vector<std::string> fields = stat_fields(pid);
		std::string comm =
		    read_file("/proc/" + std::to_string(pid) + "/cmdline")
			.value_or("");
		std::replace(comm.begin(), comm.end(), '\0', ' ');
		still << " " << pid << " (" << comm << "; parent "
		      << (fields.size() > 1 ? fields[1] : "?") << ")";
	}
	return still;
}

// Monotonic milliseconds, for durations that a change of the wall clock must not bend.
long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// True only when system returns 0: the shell started and the command exited 0.
bool
shell(const std::string &command)
{
	return system(command.c_str()) == 0;
}

// Checks cond at once, then about every 2 ms, until it holds or ms have passed, so cond runs at
// least once even when ms is 0. Seconds and nanoseconds are summed separately, so a borrow is
// handled: from 1.999 s to 2.001 s gives 1000 − 998 = 2 ms.
bool
eventually(const std::function<bool()> &cond, int ms)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		if (cond())
			return true;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000 +
			(now.tv_nsec - start.tv_nsec) / 1000000 >=
		    ms)
			return false;
		pause_briefly();
	}
}

// Returns the raw wait status, -1 if pid is still running after ms, or -2 if waitpid fails, as it
// does for a PID that is not the test's child or was already reaped; describe renders each.
int
wait_exit(pid_t pid, int ms)
{
	int status = -1;
	eventually(
	    [&] {
		    pid_t got;
		    // An interrupted waitpid is retried at once; status is set by waitpid only when got is
		    // positive.
		    while ((got = waitpid(pid, &status, WNOHANG)) == -1 &&
			errno == EINTR)
			    ;
		    if (got == 0)
			    status = -1;
		    else if (got == -1)
			    status = -2;
		    return got != 0;
	    },
	    ms);
	return status;
}

std::string
describe(int status)
{
	if (status == -1)
		return "still running";
	if (status == -2)
		return "not a child of the test";
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	// No WUNTRACED is passed to waitpid, so a status that is not an exit is a death by signal.
	return "signal " + std::to_string(WTERMSIG(status));
}

// Reads the whole file as bytes, NULs included; nullopt only when it can't be opened.
std::optional<std::string>
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream data;
	data << in.rdbuf();
	return data.str();
}

// 0 when the file is missing or does not begin with a number.
pid_t
pid_in(const std::string &path)
{
	return atoi(read_file(path).value_or("0").c_str());
}

bool
exists(const std::string &path)
{
	struct stat st;
	// lstat, so a dangling symbolic link still counts as present.
	return lstat(path.c_str(), &st) == 0;
}

void
write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
	out.close();
	// A failed write is recorded as a test failure but does not stop the test.
	EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// Names sorted as text, without "." and ".."; empty when the directory can't be opened.
std::vector<std::string>
list_dir(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return names;
	while (struct dirent *entry = readdir(dir))
		if (strcmp(entry->d_name, ".") != 0 &&
		    strcmp(entry->d_name, "..") != 0)
			names.push_back(entry->d_name);
	closedir(dir);
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<pid_t>
processes()
{
	std::vector<pid_t> pids;
	DIR *dir = opendir("/proc");
	while (struct dirent *entry = readdir(dir)) {
		// Entries such as "self" read as 0 and are dropped with PID 1.
		pid_t pid = atoi(entry->d_name);
		if (pid > 1)
			pids.push_back(pid);
	}
	closedir(dir);
	std::sort(pids.begin(), pids.end());
	return pids;
}

std::vector<std::string>
stat_fields(pid_t pid)
{
	std::vector<std::string> fields;
	std::string stat =
	    read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
	// Fields are split after the last ')', so a name holding parentheses or spaces can't shift
	// them: "12 (a) b) S 1" gives {"S", "1"}.
	size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return fields;
	std::istringstream in(stat.substr(close + 1));
	for (std::string field; in >> field;)
		fields.push_back(field);
	return fields;
}

std::string
status_field(pid_t pid, const std::string &field)
{
	std::string status =
	    read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
	size_t at = status.find("\n" + field + ":\t");
	if (at == std::string::npos)
		return "";
	// The 3 skips the newline, the colon and the tab around the field name.
	at += field.size() + 3;
	return status.substr(at, status.find('\n', at) - at);
}

bool
alive(pid_t pid)
{
	std::vector<std::string> fields = stat_fields(pid);
	// False for a zombie and for a PID /proc no longer shows.
	return !fields.empty() && fields[0] != "Z";
}

std::string
pidfile(const std::string &ifname, const std::string &tag)
{
	// pidfile("em0", "a") gives "/var/run/dhclient/dhclient.em0.a.pid"; an empty tag drops the
	// middle part.
	return "/var/run/dhclient/dhclient." + ifname +
	    (tag.empty() ? "" : "." + tag) + ".pid";
}

unsigned long long
signal_mask(pid_t pid, const std::string &field)
{
	std::string mask = status_field(pid, field);
	// A mask such as SigBlk, read as hex; all 64 bits set when the field can't be read.
	return mask.empty() ? ~0ULL : strtoull(mask.c_str(), nullptr, 16);
}

bool
gives_up_its_file(const std::string &ifname, int ms)
{
	return eventually([&] { return !exists(pidfile(ifname)); }, ms);
}

Started
start_em0(bool clients_write_pidfiles)
{
	// setenv stays for the rest of this process, so later starts see it too unless it is unset.
	if (!clients_write_pidfiles)
		setenv("FAKE_DHCLIENT_NO_PIDFILE", "1", 1);
	return start_serving("em0");
}

/*
 * All the daemon holds: /dev/null for its standard descriptors, its locked
 * PID file, a process descriptor of each client's process, and what tells
 * it of their files (the clients' channels end at their execs).
 */
std::vector<std::string>
daemon_fds(const std::string &ifname)
{
	std::string own = pidfile(ifname);
	// The link target begins at "/run/", so the PID file is matched from there; the order is that
	// of the descriptors' numbers.
	return { "/dev/null", "/dev/null", "/dev/null",
		own.substr(own.find("/run/")), "pidfd", "pidfd",
		"anon_inode:inotify" };
}

/* Whether the daemon watches exactly these processes. */
bool
watches(pid_t daemon, std::vector<pid_t> pids)
{
	std::sort(pids.begin(), pids.end());
	return watched_by(daemon) == pids;
}

/* Name pid in a client's PID file, as the clients themselves write it. */
void
write_client_pidfile(const char *tag, pid_t pid)
{
	write_file(pidfile("em0", tag), std::to_string(pid) + "\n");
}

/*
 * Whether pid, a stand-in client, was ended by the daemon: it recorded the
 * daemon's SIGTERM and no other, or, signalled before it could catch
 * SIGTERM, it died of it (inside the sandbox, only the daemon signals it).
 */
testing::AssertionResult
stopped_by(pid_t pid, pid_t daemon)
{
	// 15 is SIGTERM.
	std::string status = describe(wait_exit(pid, ends_within));
	if (status == "signal 15" ||
	    (status == "exit 0" &&
		term_senders(pid) == std::vector<pid_t> { daemon }))
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	    << "client " << pid << ": " << status << ", "
	    << term_senders(pid).size() << " SIGTERMs recorded";
}

/* The PID of a process that has ended, and been reaped. */
pid_t
ended_process()
{
	// The child exits at once and is reaped, so the PID names no running process.
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	EXPECT_EQ(describe(wait_exit(pid)), "exit 0");
	return pid;
}
