/*
 * The benchmark's tools: its clock, its statistics, starting commands, and
 * what /proc tells of a process.
 */

#include <sys/wait.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tools.h"

// Gives the benchmark a monotonic millisecond clock, percentile summaries, a bounded snprintf,
// process launching and timing, and readers of /proc/PID/status and /proc/PID/stat. spawn
// underlies both time_command, which waits for and times a quiet command, and spawn_idle, which
// waits for a visible program to settle; die ends the whole run whenever a command fails or a
// program does not settle.
double
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

[[noreturn]] void
die(const std::string &why)
{
	fprintf(stderr, "bench: %s\n", why.c_str());
	exit(1);
}

Stats
stats(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	// Picks from the sorted copy at floor(q * (n - 1)): with 11 samples the median is v[5], p10
	// v[1] and p90 v[9].
	auto at = [&](double q) { return v[(size_t)(q * (v.size() - 1))]; };
	return { at(0.5), at(0.1), at(0.9), v.back() };
}

std::string
fmt(const char *format, double a, double b, double c)
{
	// Output longer than 127 characters is cut short.
	char buf[128];
	snprintf(buf, sizeof(buf), format, a, b, c);
	return buf;
}

std::string
read_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

pid_t
spawn(const std::vector<std::string> &args, bool quiet)
{
	std::vector<char *> argv;
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		if (quiet) {
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
		}
		execv(argv[0], argv.data());
		// _exit, not exit, so a failed exec does not flush the parent's copied stdio buffers; 127
		// makes time_command die.
		_exit(127);
	}
	return pid;
}

double
time_command(const std::vector<std::string> &args)
{
	double start = now_ms();
	int status;
	// Waits for the command alone; any daemon it left behind keeps running.
	waitpid(spawn(args, true), &status, 0);
	double taken = now_ms() - start;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		die(args[0] + " failed");
	return taken;
}

long
wakeups_of(pid_t pid)
{
	std::string text =
	    read_text("/proc/" + std::to_string(pid) + "/status");
	size_t at = text.find("\nvoluntary_ctxt_switches:");
	return at == std::string::npos ? -1 : atol(text.c_str() + at + 26);
}

long
status_kb(pid_t pid, const char *field)
{
	std::string text =
	    read_text("/proc/" + std::to_string(pid) + "/status");
	size_t at = text.find(field);
	return at == std::string::npos
	    ? -1
	    : atol(text.c_str() + at + strlen(field));
}

long
cpu_ticks(pid_t pid)
{
	std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
	// The name in parentheses may hold spaces or ')', so parsing starts after the last ')', at the
	// third field, the state.
	std::istringstream in(stat.substr(stat.rfind(')') + 2));
	std::string field;
	long utime = 0, stime = 0;
	for (int i = 3; in >> field; i++) {
		if (i == 14)
			utime = atol(field.c_str());
		if (i == 15)
			stime = atol(field.c_str());
	}
	return utime + stime;
}

pid_t
spawn_idle(const std::vector<std::string> &args)
{
	pid_t pid = spawn(args, false);
	std::string stat = "/proc/" + std::to_string(pid) + "/stat";
	double deadline = now_ms() + 5000;
	for (;;) {
		std::string text = read_text(stat);
		size_t close = text.rfind(") ");
		// The forked child keeps the benchmark's name until its exec, so state S alone does not
		// prove it has become the program.
		if (text.find("(bistack_bench)") == std::string::npos &&
		    close != std::string::npos && text[close + 2] == 'S')
			return pid;
		if (now_ms() > deadline)
			die(args[0] + " did not settle");
		usleep(100);
	}
}
