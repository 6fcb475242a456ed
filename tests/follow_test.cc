/*
 * The IPv4 client's own end, or its going into the background: the
 * daemon follows it out, or serves on.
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

/*
 * How the IPv4 client ended on its own: killed, or gone with its PID file,
 * as the base client's helper removes it.  The clients are in the
 * background, as real ones soon are: the process that ends was given to
 * the daemon as its parent ended.
 */
class IPv4ClientEnds : public testing::TestWithParam<std::string> { };

TEST_P(IPv4ClientEnds, TheDaemonStopsTheIPv6ClientAndEnds)
{
	in_sandbox({}, [] {
		const std::string how = GetParam();
		setenv("FAKE_DHCLIENT_BACKGROUND", "1", 1);
		Started s = start_em0();
		ASSERT_TRUE(eventually([&] {
			std::vector<std::string> fields = stat_fields(s.v4.pid);
			return fields.size() > 1 &&
			    fields[1] == std::to_string(s.daemon);
		}));
		ASSERT_GT(s.v6.pid, 0);
		ASSERT_EQ(kill(s.v4.pid, SIGKILL), 0);
		if (how == "FileRemoved") {
			ASSERT_EQ(unlink(pidfile("em0", "4").c_str()), 0);
		}

		EXPECT_EQ(describe(wait_exit(s.daemon)), "exit 0");
		EXPECT_TRUE(stopped_by(s.v6.pid, s.daemon));
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_EQ(program_stderr(), "");

		/* The system may start the interface's client again. */
		Started again = start_em0();
		EXPECT_GT(again.v6.pid, 0);
		EXPECT_NE(again.daemon, s.daemon);
	});
}

INSTANTIATE_TEST_SUITE_P(OnItsOwn, IPv4ClientEnds,
    testing::Values("Killed", "FileRemoved"),
    [](const testing::TestParamInfo<std::string> &info) { return info.param; });

/*
 * An IPv4 client that records its PID only seconds after it starts, with
 * no file there before, or with an earlier run's naming an ended process.
 */
class SlowIPv4Record : public testing::TestWithParam<std::string> { };

TEST_P(SlowIPv4Record, IsNotTakenForAClientThatEnded)
{
	in_sandbox({}, [] {
		if (GetParam() == "EarlierRunsFileNamingAnEndedProcess")
			write_client_pidfile("4", ended_process());
		setenv("FAKE_DHCLIENT_DELAY_MS", "3500", 1);
		ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
		pid_t daemon = pid_in(pidfile("em0"));
		ASSERT_GT(daemon, 1);
		ASSERT_TRUE(
		    eventually([] { return started_clients().size() == 2; }));
		std::vector<Client> clients = started_clients();

		ASSERT_TRUE(eventually(
		    [&] {
			    return pid_in(pidfile("em0", "4")) ==
				clients[0].pid;
		    },
		    8000));
		EXPECT_EQ(describe(wait_exit(daemon, 0)), "still running");
		ASSERT_TRUE(send_sigterm(daemon));
		EXPECT_EQ(describe(wait_exit(daemon, ends_within)), "exit 0");
		for (const Client &client : clients)
			EXPECT_TRUE(stopped_by(client.pid, daemon));
	});
}

INSTANTIATE_TEST_SUITE_P(OnItsOwn, SlowIPv4Record,
    testing::Values("NoEarlierFile", "EarlierRunsFileNamingAnEndedProcess"),
    [](const testing::TestParamInfo<std::string> &info) { return info.param; });

/*
 * An IPv4 client that goes into the background twice, and records its new
 * PID some time after its old process has ended each time: while it holds
 * its PID file locked, as the base client does, or else soon enough.
 */
struct Refork {
	const char *name;
	const char *lock; /* how long its helper outlives it; nullptr: none */
	const char *record_ms;
};

void
PrintTo(const Refork &r, std::ostream *os)
{
	*os << r.name;
}

class IPv4ClientForks : public testing::TestWithParam<Refork> { };

TEST_P(IPv4ClientForks, AndRecordsItsNewPidAndIsStillServed)
{
	in_sandbox({}, [] {
		const Refork r = GetParam();
		setenv("FAKE_DHCLIENT_REFORK", "2", 1);
		setenv("FAKE_DHCLIENT_REFORK_GAP_MS", "300", 1);
		setenv("FAKE_DHCLIENT_REFORK_MS", r.record_ms, 1);
		if (r.lock != nullptr)
			setenv("FAKE_DHCLIENT_LOCK", r.lock, 1);
		Started s = start_em0();
		ASSERT_GT(s.v6.pid, 0);
		pid_t last = 0;
		ASSERT_TRUE(
		    eventually([&] { return (last = reforked_client()) != 0; },
			slowed(4000)));
		EXPECT_EQ(pid_in(pidfile("em0", "4")), last);
		/* With the helper that holds its file locked, a process of it.
		 */
		EXPECT_TRUE(eventually([&] {
			std::vector<pid_t> w = watched_by(s.daemon);
			return w.size() == (r.lock != nullptr ? 3u : 2u) &&
			    std::count(w.begin(), w.end(), last) == 1 &&
			    std::count(w.begin(), w.end(), s.v6.pid) == 1;
		}));
		EXPECT_EQ(describe(wait_exit(s.daemon, 0)), "still running");

		ASSERT_TRUE(send_sigterm(s.daemon));
		EXPECT_EQ(describe(wait_exit(s.daemon)), "exit 0");
		EXPECT_EQ(first_term_sender(last), s.daemon);
		EXPECT_EQ(first_term_sender(s.v6.pid), s.daemon);
	});
}

INSTANTIATE_TEST_SUITE_P(OnItsOwn, IPv4ClientForks,
    testing::Values(Refork { "HoldingItsFileLocked", "20", "300" },
	Refork { "WithoutALockWithin150ms", nullptr, "150" }),
    ByName());

} // namespace
