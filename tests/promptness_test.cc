/*
 * How soon each way out of a client's life is taken.  A stop, or the end
 * of the IPv4 client, takes a millisecond or two once every process of the
 * clients has ended, whatever their files say; a helper that holds a
 * file locked is waited for as long as the manual page says.
 */

#include <sys/file.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

/*
 * How long the daemon for em0 took to end after act, on the programs'
 * clock, to its last step (see gives_up_its_file), and its status; each
 * waited for up to limit_ms of that clock.
 */
long
time_to_end(pid_t daemon, const std::function<void()> &act, std::string *status,
    long limit_ms = 10000)
{
	long start = program_ms();
	act();
	gives_up_its_file("em0", slowed(limit_ms));
	long ms = program_ms() - start;
	*status = describe(wait_exit(daemon, slowed(limit_ms)));
	return ms;
}

/* The range a way out must be taken in. */
testing::AssertionResult
taken_within(long ms, long window_ms)
{
	if (ms >= window_ms && ms < window_ms + prompt_ms)
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	    << "took " << ms << " ms, not " << window_ms << " ms and less than "
	    << prompt_ms << " ms more";
}

/*
 * What the clients are doing when the stop comes, once each has recorded
 * its PID: running as started, in the background, without an IPv6 client
 * (it could not be executed); or before they have recorded anything.
 */
struct StopCase {
	const char *name;
	const char *env;
	bool v6_missing;
	bool early; /* before they record */
};

void
PrintTo(const StopCase &c, std::ostream *os)
{
	*os << c.name;
}

class PromptStop : public testing::TestWithParam<StopCase> { };

TEST_P(PromptStop, EndsAsSoonAsTheClientsHaveEnded)
{
	const StopCase c = GetParam();
	SandboxSetup setup;
	if (c.v6_missing)
		setup.v6_client = nullptr;
	in_sandbox(setup, [&] {
		without_leak_check();
		slow_clock(timed_slower);
		if (c.env != nullptr)
			putenv(const_cast<char *>(c.env));
		ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
		pid_t daemon = pid_in(pidfile("em0"));
		ASSERT_GT(daemon, 1);
		/*
		 * Recorded, and the daemon watches what the files name alone:
		 * the processes started have gone into the background.
		 */
		ASSERT_TRUE(eventually([&] {
			size_t clients = started_clients().size();
			pid_t v4 = pid_in(pidfile("em0", "4"));
			pid_t v6 = pid_in(pidfile("em0", "6"));
			std::vector<pid_t> records { v4 };
			if (!c.v6_missing)
				records = { std::min(v4, v6),
					std::max(v4, v6) };
			return c.early ? clients == 2
				       : v4 > 0 &&
				(c.v6_missing ? program_stderr().size() > 0
					      : v6 > 0 && clients == 2) &&
				watched_by(daemon) == records;
		}));

		std::string status;
		long ms = time_to_end(
		    daemon, [&] { send_sigterm(daemon); }, &status);
		EXPECT_EQ(status, "exit 0");
		EXPECT_TRUE(taken_within(ms, 0));
		EXPECT_TRUE(all_ended());
	});
}

INSTANTIATE_TEST_SUITE_P(Promptness, PromptStop,
    testing::Values(StopCase { "ClientsAsStarted", nullptr, false, false },
	StopCase { "ClientsInTheBackground", "FAKE_DHCLIENT_BACKGROUND=1",
	    false, false },
	StopCase { "WithoutAnIPv6Client", nullptr, true, false },
	StopCase { "ClientsStoppedBeforeTheyRecord",
	    "FAKE_DHCLIENT_DELAY_MS=5000", false, true }),
    ByName());

/*
 * How the IPv4 client ends on its own, once it has recorded its PID and run
 * a moment: killed; killed with its file removed, as the base client's
 * helper does; holding its file locked through a helper that lets go soon
 * after; or killed with that helper, its file left behind.  The daemon
 * follows it out once nothing of it is left, the IPv6 client with it.
 */
struct Follow {
	const char *name;
	const char *lock;
	bool remove_file, kill_helper;
	long window_ms;
};

void
PrintTo(const Follow &f, std::ostream *os)
{
	*os << f.name;
}

class PromptFollow : public testing::TestWithParam<Follow> { };

TEST_P(PromptFollow, TheDaemonEndsAsSoonAsTheIPv4ClientHasEnded)
{
	in_sandbox({}, [] {
		const Follow f = GetParam();
		without_leak_check();
		slow_clock(timed_slower);
		if (f.lock != nullptr)
			setenv("FAKE_DHCLIENT_LOCK", f.lock, 1);
		/*
		 * In the background, so that the daemon is seen to have read
		 * their files: it follows the processes they recorded.
		 */
		setenv("FAKE_DHCLIENT_BACKGROUND", "1", 1);
		Started s = start_following_records("em0");
		pid_t daemon = s.daemon, v4 = s.v4.pid, v6 = s.v6.pid;
		ASSERT_GT(daemon, 1);

		std::string status;
		long ms = time_to_end(
		    daemon,
		    [&] {
			    if (f.remove_file)
				    unlink(pidfile("em0", "4").c_str());
			    if (f.kill_helper)
				    for (pid_t pid : processes())
					    if (stat_fields(pid).size() > 1 &&
						atoi(stat_fields(pid)[1]
							 .c_str()) == v4)
						    kill(pid, SIGKILL);
			    kill(v4, SIGKILL);
		    },
		    &status);
		EXPECT_EQ(status, "exit 0");
		EXPECT_TRUE(taken_within(ms, f.window_ms));
		EXPECT_EQ(first_term_sender(v6), daemon);
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_TRUE(all_ended());
	});
}

INSTANTIATE_TEST_SUITE_P(Promptness, PromptFollow,
    testing::Values(
	Follow { "KilledMayRecordAgain", nullptr, false, false, 0L },
	Follow { "KilledWithItsFile", nullptr, true, false, 0 },
	Follow { "HelperLetsGoOfItsLock", "20", false, false, 20 },
	Follow { "KilledWithItsLockHolder", "60000", false, true, 0 }),
    ByName());

bool
locked(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	bool held = fd != -1 && flock(fd, LOCK_SH | LOCK_NB) == -1;
	if (fd != -1)
		close(fd);
	return held;
}

/*
 * The IPv4 client's process is killed, but the helper it forked lingers,
 * its file held locked, deaf to SIGTERM: the client is that helper until
 * it ends.  Left alone, the daemon follows it out once it has let go, and
 * stops the IPv6 client: 0, the file free for the next start.  Stopped
 * meanwhile, the daemon gives the helper its SIGTERM and waits for it
 * within the stop's bound; still held then, the daemon ends with 1.
 */
struct Lingering {
	const char *name;
	const char *helper_ms;
	bool stop; /* the daemon is stopped as the helper lingers */
	const char *status;
};

void
PrintTo(const Lingering &l, std::ostream *os)
{
	*os << l.name;
}

class LockHeldLong : public testing::TestWithParam<Lingering> { };

TEST_P(LockHeldLong, IsTheClientUntilItEnds)
{
	in_sandbox({}, [] {
		const Lingering l = GetParam();
		/* Late by a loaded machine's delay. */
		const long late_ms = 3000;
		without_leak_check();
		setenv("FAKE_DHCLIENT_LOCK", l.helper_ms, 1);
		Started s = start_serving("em0");
		ASSERT_GT(s.v6.pid, 0);

		long start = now_ms();
		ASSERT_EQ(kill(s.v4.pid, SIGKILL), 0);
		/* The helper, given to it, instead of the killed process. */
		ASSERT_TRUE(eventually([&] {
			std::vector<pid_t> w = watched_by(s.daemon);
			return w.size() == 2 &&
			    std::count(w.begin(), w.end(), s.v4.pid) == 0 &&
			    std::count(w.begin(), w.end(), s.v6.pid) == 1;
		}));
		EXPECT_TRUE(term_senders(s.v6.pid).empty());
		if (l.stop) {
			ASSERT_TRUE(send_sigterm(s.daemon));
		}
		EXPECT_TRUE(gives_up_its_file("em0",
		    (int)((l.stop ? stop_wait_ms : atol(l.helper_ms)) +
			late_ms)));
		long ended = now_ms() - start;
		if (!l.stop) {
			EXPECT_GE(ended, atol(l.helper_ms) - 100);
		}
		EXPECT_EQ(locked(pidfile("em0", "4")), l.stop);
		EXPECT_EQ(describe(wait_exit(s.daemon)), l.status);
		EXPECT_EQ(
		    term_senders(s.v6.pid), std::vector<pid_t> { s.daemon });
	});
}

INSTANTIATE_TEST_SUITE_P(Promptness, LockHeldLong,
    testing::Values(Lingering { "LetGoOfAlone", "2000", false, "exit 0" },
	Lingering { "HeldPastTheStopsBound", "15000", true, "exit 1" }),
    ByName());

} // namespace
