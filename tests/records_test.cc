/*
 * Records that cannot be written or seen: the clients the daemon started
 * are their processes, whatever becomes of their files.
 */

#include <sys/mount.h>
#include <sys/stat.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

/*
 * What keeps the clients' records from being written or seen: a directory
 * or a FIFO where the IPv6 client's file goes (it blocks in its open), a
 * full run directory, or the run directory renamed, or removed and made
 * anew, before they record.  Each client goes into the background at once
 * or a while after its start, and records itself later.  There is always
 * exactly one IPv6 client, past its pauses, the IPv4 client is served,
 * and the stop ends them (the one blocked in its open only once let go,
 * and the stop says so).
 */
struct Unseen {
	const char *name;
	const char *what;
	bool later; /* into the background a while after its start */
	const char *status;
};

void
PrintTo(const Unseen &u, std::ostream *os)
{
	*os << u.name;
}

class RecordsUnseen : public testing::TestWithParam<Unseen> { };

TEST_P(RecordsUnseen, ChangeNothingAboutTheClientsStarted)
{
	const Unseen u = GetParam();
	in_sandbox({}, [&] {
		without_leak_check();
		const std::string dir = "/var/run/dhclient",
				  v6 = pidfile("em0", "6");
		const std::string what = u.what;
		if (what == "directory") {
			ASSERT_EQ(mkdir(v6.c_str(), 0755), 0);
		} else if (what == "fifo") {
			ASSERT_EQ(mkfifo(v6.c_str(), 0644), 0);
		} else if (what == "full") {
			ASSERT_EQ(mount("full", dir.c_str(), "tmpfs", 0,
				      "size=4k,mode=0755"),
			    0);
		}
		setenv("FAKE_DHCLIENT_BACKGROUND", "1", 1);
		setenv("FAKE_DHCLIENT_DELAY_MS", "600", 1);
		if (u.later)
			setenv("FAKE_DHCLIENT_BACKGROUND_AFTER_MS", "300", 1);
		ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
		pid_t daemon = pid_in(pidfile("em0"));
		ASSERT_GT(daemon, 1);
		if (what == "renamed") {
			ASSERT_TRUE(shell(
			    "mv " + dir + " " + dir + ".old && mkdir " + dir));
		} else if (what == "remade") {
			ASSERT_TRUE(shell("rm -r " + dir + " && mkdir " + dir));
		}

		auto clients = [](bool v6) {
			std::vector<pid_t> pids;
			for (const Client &c : started_clients())
				if ((c.argv.size() > 1 && c.argv[1] == "-6") ==
				    v6)
					pids.push_back(c.pid);
			return pids;
		};
		ASSERT_TRUE(eventually([&] {
			return clients(false).size() == 1 &&
			    clients(true).size() == 1;
		}));
		/* Past the first pauses, had an IPv6 client been taken for
		 * ended. */
		nap(3 * first_pause_ms);
		EXPECT_EQ(clients(true).size(), 1u)
		    << "the IPv6 client multiplied";
		EXPECT_EQ(clients(false).size(), 1u);
		EXPECT_TRUE(alive(daemon));
		for (pid_t pid : clients(false))
			EXPECT_TRUE(alive(pid)) << "the IPv4 client was ended";
		for (pid_t pid : clients(true))
			EXPECT_TRUE(alive(pid)) << "the IPv6 client was ended";

		ASSERT_TRUE(send_sigterm(daemon));
		EXPECT_EQ(
		    describe(wait_exit(daemon, 2 * stop_wait_ms)), u.status);
		if (what == "fifo") {
			/* Let go of the open that blocks it. */
			int fd = open(v6.c_str(), O_RDONLY | O_NONBLOCK);
			EXPECT_NE(fd, -1);
			EXPECT_TRUE(all_ended());
			close(fd);
		}
		EXPECT_TRUE(all_ended()) << "a client was left running";
	});
}

INSTANTIATE_TEST_SUITE_P(Records, RecordsUnseen,
    testing::Values(Unseen { "ADirectory", "directory", false, "exit 0" },
	Unseen { "ADirectoryLater", "directory", true, "exit 0" },
	Unseen { "AFifo", "fifo", false, "exit 1" },
	Unseen { "AFifoLater", "fifo", true, "exit 1" },
	Unseen { "AFullDirectory", "full", false, "exit 0" },
	Unseen { "AFullDirectoryLater", "full", true, "exit 0" },
	Unseen { "TheDirectoryRenamed", "renamed", false, "exit 0" },
	Unseen { "TheDirectoryRenamedLater", "renamed", true, "exit 0" },
	Unseen { "TheDirectoryRemadeAnew", "remade", false, "exit 0" },
	Unseen { "TheDirectoryRemadeAnewLater", "remade", true, "exit 0" }),
    ByName());

} // namespace
