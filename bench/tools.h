#ifndef BISTACK_BENCH_TOOLS_H
#define BISTACK_BENCH_TOOLS_H

#include <sys/types.h>

#include <string>
#include <vector>

/* A monotonic clock, in milliseconds. */
double now_ms();
/* Say why, and exit 1. */
[[noreturn]] void die(const std::string &why);

struct Stats {
	double median, p10, p90, max;
};

/* The median, the 10th and 90th percentiles and the highest of v. */
Stats stats(std::vector<double> v);
/* snprintf(3) of up to three figures. */
std::string fmt(const char *format, double a, double b = 0, double c = 0);
/* A file's whole text; "" if it cannot be read. */
std::string read_text(const std::string &path);

/* Start a command, its output thrown away if quiet. */
pid_t spawn(const std::vector<std::string> &args, bool quiet);
/* Run a command to its end (not its daemons'): milliseconds taken. */
double time_command(const std::vector<std::string> &args);
/* Start an idle program; return once it has exec'd and gone to sleep. */
pid_t spawn_idle(const std::vector<std::string> &args);

/* What /proc tells of a process: its voluntary context switches. */
long wakeups_of(pid_t pid);
/* A field of its status, in kB. */
long status_kb(pid_t pid, const char *field);
/* Its CPU time, user and system, in clock ticks. */
long cpu_ticks(pid_t pid);

#endif
