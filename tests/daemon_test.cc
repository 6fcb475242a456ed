/*
 * The daemon's own life: its readiness as the command returns, its PID
 * file, one daemon an interface, and the signals it takes or survives.
 */

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

TEST(Daemon, IsReadyWhenTheCommandReturns)
{
	in_sandbox({}, [] {
		RunOptions opts;
		opts.cwd = "/usr/share";
		opts.umask = 027;
		opts.tty = true;
		pid_t starter = start_program({ "em0" }, opts);
		ASSERT_EQ(describe(wait_exit(starter)), "exit 0");

		/* Read at once: no polling, the file must be there. */
		std::optional<std::string> text = read_file(pidfile("em0"));
		ASSERT_TRUE(text.has_value());
		ASSERT_FALSE(text->empty());
		EXPECT_EQ(
		    text->find_first_not_of("0123456789"), std::string::npos)
		    << "\"" << *text << "\"";
		pid_t daemon = atoi(text->c_str());
		EXPECT_NE(daemon, starter);
		ASSERT_TRUE(alive(daemon));

		/* stat: state ppid pgrp session tty_nr ... */
		std::vector<std::string> fields = stat_fields(daemon);
		ASSERT_GT(fields.size(), 4u);
		EXPECT_EQ(fields[3], std::to_string(daemon))
		    << "session leader";
		EXPECT_EQ(fields[4], "0") << "no controlling terminal";
		/* The starter had one: its clients still hold it. */
		ASSERT_TRUE(
		    eventually([] { return started_clients().size() == 2; }));
		EXPECT_NE(stat_fields(started_clients()[0].pid).at(4), "0");

		char cwd[256] = "";
		std::string link = "/proc/" + std::to_string(daemon) + "/cwd";
		EXPECT_GT(readlink(link.c_str(), cwd, sizeof(cwd) - 1), 0);
		EXPECT_STREQ(cwd, "/usr/share");
		std::string status =
		    read_file("/proc/" + std::to_string(daemon) + "/status")
			.value_or("");
		EXPECT_NE(status.find("Umask:\t0027\n"), std::string::npos);
		struct stat st;
		ASSERT_EQ(stat(pidfile("em0").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0640u);

		EXPECT_EQ(daemon_fds_at_rest(daemon), daemon_fds("em0"));
		EXPECT_EQ(program_stderr(), "");
	});
}

/*
 * Where the daemon's PID file cannot be made or written: no directory, a
 * read-only one, or a full disk.
 */
class UnusableRunDirectory : public testing::TestWithParam<std::string> { };

TEST_P(UnusableRunDirectory, FailsTheCommandWithNothingStarted)
{
	const std::string why = GetParam();
	SandboxSetup setup;
	setup.run_dir = why != "Missing";
	in_sandbox(setup, [&] {
		if (why == "ReadOnly") {
			ASSERT_EQ(mount("tmpfs", "/var/run/dhclient", "tmpfs",
				      MS_RDONLY, nullptr),
			    0);
		} else if (why == "Full") {
			/* Full, yet a new file can be made. */
			ASSERT_EQ(mount("tmpfs", "/var/run/dhclient", "tmpfs",
				      0, "size=4k"),
			    0);
			write_file(
			    "/var/run/dhclient/filler", std::string(4096, 'x'));
		}
		EXPECT_EQ(describe(run_program({ "em0" })), "exit 1");
		EXPECT_EQ(program_stderr(), "");
		EXPECT_FALSE(exists(pidfile("em0")));
		/* Every process it made has ended and is reaped by now. */
		EXPECT_EQ(wait_exit(-1, 0), -2) << "a child was left";
		EXPECT_EQ(processes(), std::vector<pid_t> {});
		EXPECT_TRUE(started_clients().empty());
	});
}

INSTANTIATE_TEST_SUITE_P(Daemon, UnusableRunDirectory,
    testing::Values("Missing", "ReadOnly", "Full"),
    [](const testing::TestParamInfo<std::string> &info) { return info.param; });

TEST(OneDaemon, ASecondStartIsRefusedAndTheFirstStaysInCharge)
{
	in_sandbox({}, [] {
		Started first = start_em0();
		ASSERT_GT(first.v6.pid, 0);
		const std::optional<std::string> own =
		    read_file(pidfile("em0"));

		EXPECT_EQ(describe(run_program({ "em0" })), "exit 1");
		EXPECT_EQ(program_stderr(), "");
		EXPECT_EQ(started_clients().size(), 2u) << "no client started";
		EXPECT_EQ(read_file(pidfile("em0")), own);
		EXPECT_EQ(wait_exit(-1, 0), -1) << "only the first run is left";

		ASSERT_TRUE(send_sigterm(first.daemon));
		EXPECT_EQ(describe(wait_exit(first.daemon)), "exit 0");
		EXPECT_EQ(first_term_sender(first.v4.pid), first.daemon);
		EXPECT_EQ(first_term_sender(first.v6.pid), first.daemon);
		EXPECT_FALSE(exists(pidfile("em0")));
	});
}

/*
 * Rounds of a start and an immediate stop: how many, how long the clients
 * take to record their PIDs, whether they go into the background at once
 * (then only their records lead to them), and whether the run directory
 * keeps time stamps to the second, so that a round's client can rewrite
 * its file within the same second as the round before.
 */
struct Rounds {
	const char *name;
	int rounds;
	int delay_ms;
	bool background;
	bool coarse;
};

void
PrintTo(const Rounds &r, std::ostream *os)
{
	*os << r.name;
}

class EarlyStop : public testing::TestWithParam<Rounds> { };

/*
 * Each round after the first finds the previous round's client PID files
 * still there, naming clients that have ended: those must not be taken for
 * this round's, nor this round's records for those.
 */
TEST_P(EarlyStop, SigtermAtOnceAfterTheCommandLeavesNothingRunning)
{
	const Rounds r = GetParam();
	if (r.coarse && getuid() != 0)
		GTEST_SKIP() << "a loop-mounted file system needs root";
	in_sandbox({}, [&] {
		if (r.coarse) {
			ASSERT_EQ(coarse_run_directory(), "");
		}
		setenv("FAKE_DHCLIENT_DELAY_MS",
		    std::to_string(r.delay_ms).c_str(), 1);
		if (r.background)
			setenv("FAKE_DHCLIENT_BACKGROUND", "1", 1);
		for (int round = 0; round < r.rounds; round++) {
			SCOPED_TRACE("round " + std::to_string(round));
			ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
			pid_t daemon = pid_in(pidfile("em0"));
			ASSERT_GT(daemon, 1);
			ASSERT_TRUE(send_sigterm(daemon));
			ASSERT_EQ(
			    describe(wait_exit(daemon, ends_within)), "exit 0");
			ASSERT_FALSE(exists(pidfile("em0")));
			ASSERT_TRUE(all_ended()) << "a client was left running";
		}
	});
}

INSTANTIATE_TEST_SUITE_P(Daemon, EarlyStop,
    testing::Values(Rounds { "QuickClients", 40, 0, false, false },
	Rounds { "SlowClients", 4, 300, false, false },
	Rounds {
	    "BackgroundClientsWithTimeStampsToTheSecond", 20, 0, true, true }),
    ByName());

/*
 * Clients that go into the background at once and record themselves late:
 * the processes they forked, given to the daemon as their parents ended,
 * are theirs, whatever their files say meanwhile.  The daemon serves on,
 * and its stop ends them.
 */
TEST(Daemon, ClientsThatRecordLateAreServed)
{
	in_sandbox({}, [] {
		setenv("FAKE_DHCLIENT_BACKGROUND", "1", 1);
		setenv("FAKE_DHCLIENT_DELAY_MS", "3000", 1);
		ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
		pid_t daemon = pid_in(pidfile("em0"));
		ASSERT_GT(daemon, 1);
		ASSERT_TRUE(eventually([] {
			return pid_in(pidfile("em0", "4")) > 0 &&
			    pid_in(pidfile("em0", "6")) > 0;
		}));
		pid_t v4 = pid_in(pidfile("em0", "4"));
		pid_t v6 = pid_in(pidfile("em0", "6"));
		EXPECT_TRUE(alive(daemon));
		ASSERT_TRUE(send_sigterm(daemon));
		EXPECT_EQ(describe(wait_exit(daemon, ends_within)), "exit 0");
		EXPECT_TRUE(all_ended());
		for (pid_t client : { v4, v6 })
			EXPECT_EQ(term_senders(client),
			    std::vector<pid_t> { daemon });
	});
}

/*
 * The daemon held by the test as soon as its PID can be read from its
 * file, while the starter still waits: a SIGTERM then (rc's stop, as its
 * start runs) stops the start, which fails, with nothing left.
 */
TEST(Daemon, SigtermWhileItRecordsItsPidIsNotLost)
{
	in_sandbox({}, [] {
		pid_t starter;
		pid_t daemon = start_held(Hold::Recorded, &starter);
		ASSERT_GT(daemon, 1);
		EXPECT_EQ(pid_in(pidfile("em0")), daemon);
		ASSERT_TRUE(send_sigterm(daemon));
		release_held(daemon);
		EXPECT_EQ(describe(wait_exit(starter)), "exit 1");
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_TRUE(all_ended()) << "a client was left running";
		for (const Client &client : started_clients())
			EXPECT_EQ(term_senders(client.pid),
			    std::vector<pid_t> { daemon });
	});
}

/*
 * Held as it enters its wait, just after it found no stop asked for.  The
 * stop signals are held back until then, so that none is caught after
 * that look and before the wait: one that comes is caught as the wait
 * begins, not lost.  They are all it catches or holds back.
 */
TEST(Daemon, SigtermAsItEntersItsWaitIsNotLost)
{
	in_sandbox({}, [] {
		pid_t starter;
		pid_t daemon = start_held(Hold::Waiting, &starter);
		ASSERT_GT(daemon, 1);
		EXPECT_EQ(pid_in(pidfile("em0")), daemon);
		/* The starter has ended, and the daemon is the test's child. */
		ASSERT_TRUE(eventually([&] {
			std::vector<std::string> fields = stat_fields(daemon);
			return fields.size() > 1 && fields[1] == "1";
		}));
		/*
		 * Held back and caught: the stop signals alone.  Ignored:
		 * every other but those kept at their default actions (its
		 * own faults, job control, SIGCHLD, which would otherwise let
		 * the system reap its clients before it has seen their ends).
		 */
		auto mask = [&](const char *field) {
			return signal_mask(daemon, field);
		};
		unsigned long long stop = 0, kept = 0;
		for (int sig : { SIGTERM, SIGHUP, SIGINT, SIGQUIT })
			stop |= 1ULL << (sig - 1);
		for (int sig : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
			 SIGTRAP, SIGSYS, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN,
			 SIGTTOU, SIGKILL, SIGSTOP })
			kept |= 1ULL << (sig - 1);
		unsigned long long all =
		    SIGRTMAX == 64 ? ~0ULL : (1ULL << SIGRTMAX) - 1;
		EXPECT_EQ(mask("SigBlk"), stop);
		/* A sanitizer's run-time catches faults of its own. */
		EXPECT_EQ(mask("SigCgt") & ~kept, stop);
		EXPECT_EQ(mask("SigIgn"), all & ~stop & ~kept);
		ASSERT_TRUE(send_sigterm(daemon));
		release_held(daemon);
		EXPECT_EQ(describe(wait_exit(daemon)), "exit 0");
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_TRUE(all_ended());
	});
}

/* The stop signals besides SIGTERM stop the daemon as SIGTERM does. */
class StopSignal : public testing::TestWithParam<int> { };

TEST_P(StopSignal, StopsTheDaemonAsSigtermDoes)
{
	in_sandbox({}, [] {
		Started s = start_em0();
		ASSERT_GT(s.v6.pid, 0);

		ASSERT_EQ(kill(s.daemon, GetParam()), 0);
		EXPECT_EQ(describe(wait_exit(s.daemon)), "exit 0");
		EXPECT_TRUE(stopped_by(s.v4.pid, s.daemon));
		EXPECT_TRUE(stopped_by(s.v6.pid, s.daemon));
		EXPECT_FALSE(exists(pidfile("em0")));
	});
}

INSTANTIATE_TEST_SUITE_P(Daemon, StopSignal,
    testing::Values(SIGHUP, SIGINT, SIGQUIT),
    [](const testing::TestParamInfo<int> &info) {
	    return std::string(sigabbrev_np(info.param));
    });

/*
 * Every signal that a process can catch and that ends it by default, as
 * this system has them: each is tried on a child of the test's.  Those that
 * report a process's own fault are left out.
 */
std::vector<int>
signals_that_end_a_process()
{
	const std::vector<int> faults { SIGSEGV, SIGBUS, SIGILL, SIGFPE,
		SIGABRT, SIGTRAP, SIGSYS };
	std::vector<int> ending;
	for (int sig = 1; sig <= SIGRTMAX; sig++) {
		struct sigaction dfl, old;
		memset(&dfl, 0, sizeof(dfl));
		dfl.sa_handler = SIG_DFL;
		if (std::count(faults.begin(), faults.end(), sig) != 0 ||
		    sigaction(sig, &dfl, &old) == -1)
			continue;
		sigaction(sig, &old, nullptr);
		pid_t child = fork();
		if (child == 0) {
			struct rlimit none = { 0, 0 };
			sigset_t all;
			setrlimit(RLIMIT_CORE, &none);
			sigfillset(&all);
			sigprocmask(SIG_UNBLOCK, &all, nullptr);
			sigaction(sig, &dfl, nullptr);
			raise(sig);
			_exit(0);
		}
		int status;
		if (waitpid(child, &status, WUNTRACED) != child)
			continue;
		if (WIFSTOPPED(status)) {
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
		} else if (WIFSIGNALED(status)) {
			ending.push_back(sig);
		}
	}
	return ending;
}

/*
 * Any other such signal would end the daemon without a stop, and leave
 * both clients running with nothing standing for them: each is ignored.
 */
TEST(Daemon, SurvivesEverySignalThatWouldEndItButTheStopSignals)
{
	in_sandbox({}, [] {
		std::vector<int> others;
		for (int sig : signals_that_end_a_process())
			if (sig != SIGTERM && sig != SIGHUP && sig != SIGINT &&
			    sig != SIGQUIT)
				others.push_back(sig);
		/*
		 * glibc keeps 32 and 33 for its threads and will not set
		 * them, but they end a process all the same.
		 */
		for (int sig : { 32, 33 })
			if (std::count(others.begin(), others.end(), sig) == 0)
				others.push_back(sig);
		/* SIGUSR1 to the last real-time signal, and more. */
		ASSERT_GE(others.size(), 40u);
		Started s = start_em0();
		ASSERT_GT(s.v6.pid, 0);

		for (int sig : others)
			ASSERT_EQ(kill(s.daemon, sig), 0);
		/* None stops it, either. */
		EXPECT_EQ(describe(wait_exit(s.daemon, 200)), "still running");
		EXPECT_TRUE(terms_received().empty());
		/* One that was not ignored would show here as its signal. */
		ASSERT_TRUE(send_sigterm(s.daemon));
		EXPECT_EQ(describe(wait_exit(s.daemon)), "exit 0");
		EXPECT_TRUE(stopped_by(s.v4.pid, s.daemon));
		EXPECT_TRUE(stopped_by(s.v6.pid, s.daemon));
	});
}

} // namespace
