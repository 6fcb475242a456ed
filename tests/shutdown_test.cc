/*
 * The stop through the daemon's PID file: both clients are reached, and
 * nothing else, whatever their files hold or lack.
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

/* How a client's PID file may look; %d stands for its PID. */
struct Text {
	const char *name;
	std::string format;
};

void
PrintTo(const Text &text, std::ostream *os)
{
	*os << text.name;
}

class ClientPidfileText : public testing::TestWithParam<Text> { };

TEST_P(ClientPidfileText, SigtermStopsBothClientsAndRemovesThePidfile)
{
	in_sandbox({}, [] {
		const std::string format = GetParam().format;
		bool own = format == "%d\n"; /* as the clients write it */
		Started s = start_em0(own);
		ASSERT_GT(s.v6.pid, 0);
		std::string v4_text, v6_text;
		if (!own) {
			char buf[64];
			snprintf(buf, sizeof(buf), format.c_str(), s.v4.pid);
			write_file(pidfile("em0", "4"), buf);
			snprintf(buf, sizeof(buf), format.c_str(), s.v6.pid);
			write_file(pidfile("em0", "6"), buf);
		}
		v4_text = read_file(pidfile("em0", "4")).value_or("");
		v6_text = read_file(pidfile("em0", "6")).value_or("");

		ASSERT_TRUE(send_sigterm(s.daemon));
		EXPECT_EQ(describe(wait_exit(s.daemon)), "exit 0");
		EXPECT_EQ(first_term_sender(s.v4.pid), s.daemon);
		EXPECT_EQ(first_term_sender(s.v6.pid), s.daemon);
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_EQ(read_file(pidfile("em0", "4")), v4_text);
		EXPECT_EQ(read_file(pidfile("em0", "6")), v6_text);
		EXPECT_EQ(program_stderr(), "");
	});
}

INSTANTIATE_TEST_SUITE_P(Shutdown, ClientPidfileText,
    testing::Values(Text { "AsTheClientsWriteIt", "%d\n" },
	Text { "WithoutNewline", "%d" }, Text { "AfterBlanks", "   %d\n" },
	Text { "AfterANewlineAndATab", "\n\t%d 12\n" },
	Text { "WithAPlusSign", "+%d" }),
    ByName());

/*
 * What this run's IPv4 client's PID file holds at the stop instead of its
 * PID, or what is there instead of a regular file (a link to the daemon's
 * own file, which it holds locked, among them); B stands for the PID of
 * a bystander, a live process named dhclient that leads a process group of
 * its own.
 */
struct Unusable {
	const char *name;
	std::string text;
};

void
PrintTo(const Unusable &u, std::ostream *os)
{
	*os << u.name;
}

class UnusableIPv4Pidfile : public testing::TestWithParam<Unusable> { };

TEST_P(UnusableIPv4Pidfile, TheStopStillReachesBothClientsAndNothingElse)
{
	in_sandbox({}, [] {
		const std::string text = GetParam().text;
		pid_t bystander = start_bystander();
		Started s = start_em0();
		ASSERT_GT(s.v6.pid, 0);
		const std::string v4 = pidfile("em0", "4");
		ASSERT_EQ(unlink(v4.c_str()), 0);
		if (text == "fifo") {
			ASSERT_EQ(mkfifo(v4.c_str(), 0644), 0);
		} else if (text == "directory") {
			ASSERT_EQ(mkdir(v4.c_str(), 0755), 0);
		} else if (text == "link") {
			ASSERT_EQ(
			    symlink(pidfile("em0").c_str(), v4.c_str()), 0);
		} else if (text == "device") {
			write_file(v4, "");
			ASSERT_EQ(mount("/dev/null", v4.c_str(), nullptr,
				      MS_BIND, nullptr),
			    0);
		} else if (text != "missing") {
			std::string filled = text;
			size_t b = filled.find('B');
			if (b != std::string::npos)
				filled.replace(b, 1, std::to_string(bystander));
			if (filled.rfind("wrap ", 0) == 0)
				filled =
				    std::to_string((1LL << 32) + bystander);
			write_file(v4, filled);
		}

		ASSERT_TRUE(send_sigterm(s.daemon));
		EXPECT_EQ(describe(wait_exit(s.daemon, ends_within)), "exit 0");
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_EQ(first_term_sender(s.v4.pid), s.daemon);
		EXPECT_EQ(first_term_sender(s.v6.pid), s.daemon);
		EXPECT_EQ(first_term_sender(bystander), 1);
	});
}

INSTANTIATE_TEST_SUITE_P(Shutdown, UnusableIPv4Pidfile,
    testing::Values(Unusable { "Missing", "missing" }, Unusable { "Empty", "" },
	Unusable { "Newline", "\n" }, Unusable { "Word", "dhclient\n" },
	Unusable { "Zero", "0\n" }, Unusable { "MinusOne", "-1\n" },
	Unusable { "BystandersGroup", "-B\n" },
	Unusable { "WrapsToBystander", "wrap B" }, Unusable { "Fifo", "fifo" },
	Unusable { "Directory", "directory" }, Unusable { "Device", "device" },
	Unusable { "LinkToTheDaemonsOwnLockedFile", "link" }),
    ByName());

/*
 * What happens to the clients before the stop.  SlowToRecord: they record
 * their PIDs only seconds after they start.  The others go into the
 * background at once, as the ISC client does with -nw, so that only the
 * PIDs they recorded lead to them; once the daemon has read those, their
 * files are removed, or garbled, or made to name a live process of another
 * name, or the IPv4 client dies and then its file is garbled.
 */
class DisturbedStop : public testing::TestWithParam<std::string> { };

TEST_P(DisturbedStop, ReachesEveryClientPromptlyAndNothingElse)
{
	in_sandbox({}, [] {
		const std::string what = GetParam();
		pid_t bystander = start_bystander();
		pid_t other = start_bystander("sleep");
		if (what == "SlowToRecord")
			setenv("FAKE_DHCLIENT_DELAY_MS", "3000", 1);
		else
			setenv("FAKE_DHCLIENT_BACKGROUND", "1", 1);
		ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
		pid_t daemon = pid_in(pidfile("em0"));
		ASSERT_GT(daemon, 1);
		pid_t v4 = 0, v6 = 0;
		ASSERT_TRUE(eventually([&] {
			for (const Client &client : started_clients())
				(client.argv[0] == "/sbin/dhclient" ? v4 : v6) =
				    client.pid;
			return v4 != 0 && v6 != 0 &&
			    (what == "SlowToRecord" ||
				(pid_in(pidfile("em0", "4")) == v4 &&
				    pid_in(pidfile("em0", "6")) == v6));
		}));
		std::vector<pid_t> running { v4, v6 };
		if (what != "SlowToRecord") {
			/* Their first processes have ended: it has read both.
			 */
			ASSERT_TRUE(eventually(
			    [&] { return watches(daemon, running); }));
			if (what == "FileGarbledAfterTheIPv4ClientDied") {
				ASSERT_EQ(kill(v4, SIGKILL), 0);
				ASSERT_TRUE(
				    eventually([&] { return !alive(v4); }));
				running = { v6 };
			}
			for (const char *tag : { "4", "6" }) {
				if (what == "FileRemovedWhileItRuns")
					ASSERT_EQ(
					    unlink(pidfile("em0", tag).c_str()),
					    0);
				else if (what == "FileNamesAnotherProgram")
					write_file(pidfile("em0", tag),
					    std::to_string(other) + "\n");
				else if (tag == std::string("4") ||
				    what == "FileGarbledWhileItRuns")
					write_file(
					    pidfile("em0", tag), "garbage\n");
			}
		}

		ASSERT_TRUE(send_sigterm(daemon));
		EXPECT_EQ(describe(wait_exit(daemon, ends_within)), "exit 0");
		EXPECT_FALSE(exists(pidfile("em0")));
		for (pid_t client : running)
			EXPECT_TRUE(stopped_by(client, daemon));
		EXPECT_TRUE(all_ended({ bystander, other }));
		EXPECT_EQ(first_term_sender(bystander), 1);
		EXPECT_EQ(first_term_sender(other), 1);
	});
}

INSTANTIATE_TEST_SUITE_P(Shutdown, DisturbedStop,
    testing::Values("SlowToRecord", "FileRemovedWhileItRuns",
	"FileGarbledWhileItRuns", "FileNamesAnotherProgram",
	"FileGarbledAfterTheIPv4ClientDied"),
    [](const testing::TestParamInfo<std::string> &info) { return info.param; });

/*
 * A client that never records its PID: it cannot be executed, or it ends at
 * once, as the base client does when it refuses its command line.
 */
struct NeverRecords {
	const char *name;
	bool v4; /* which client */
	bool missing; /* not there to execute, or else it ends at once */
};

void
PrintTo(const NeverRecords &n, std::ostream *os)
{
	*os << n.name;
}

class AClientThatNeverRecords : public testing::TestWithParam<NeverRecords> { };

TEST_P(AClientThatNeverRecords, LeavesNoDaemonStandingForIt)
{
	const NeverRecords never = GetParam();
	SandboxSetup setup;
	if (never.missing)
		(never.v4 ? setup.v4_client : setup.v6_client) = nullptr;
	in_sandbox(setup, [&] {
		if (!never.missing)
			setenv("FAKE_DHCLIENT_FAIL", never.v4 ? "4" : "6", 1);
		/* Held at first, as it may end before its file can be read. */
		pid_t starter;
		pid_t daemon = start_held(Hold::Recorded, &starter);
		ASSERT_GT(daemon, 1);
		release_held(daemon);
		ASSERT_EQ(describe(wait_exit(starter)), "exit 0");
		const char *other_path =
		    never.v4 ? "/usr/local/sbin/dhclient" : "/sbin/dhclient";
		auto other = [&] {
			for (const Client &client : started_clients())
				if (client.argv[0] == other_path)
					return client.pid;
			return 0;
		};

		if (never.v4) {
			/*
			 * The daemon follows it out at once, and may stop
			 * the IPv6 client before it has even recorded itself.
			 */
			EXPECT_EQ(
			    describe(wait_exit(daemon, ends_within)), "exit 0");
		} else {
			ASSERT_TRUE(eventually([&] { return other() != 0; }));
			ASSERT_TRUE(send_sigterm(daemon));
			EXPECT_EQ(
			    describe(wait_exit(daemon, ends_within)), "exit 0");
		}
		if (other() != 0) {
			EXPECT_TRUE(stopped_by(other(), daemon));
		}
		EXPECT_FALSE(exists(pidfile("em0")));
		EXPECT_TRUE(all_ended());
	});
}

INSTANTIATE_TEST_SUITE_P(Shutdown, AClientThatNeverRecords,
    testing::Values(NeverRecords { "IPv4Missing", true, true },
	NeverRecords { "IPv4EndsAtOnce", true, false },
	NeverRecords { "IPv6Missing", false, true },
	NeverRecords { "IPv6EndsAtOnce", false, false }),
    ByName());

TEST(Shutdown, WithoutProcfsTheClientsAreSignalledUnchecked)
{
#ifdef BISTACK_SANITIZED
	GTEST_SKIP() << "the sanitizers' run-time itself needs /proc";
#endif
	in_sandbox({}, [] {
		Started s = start_em0();
		ASSERT_GT(s.v6.pid, 0);
		/* An empty /proc: no process's name can be told. */
		ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0);

		ASSERT_TRUE(send_sigterm(s.daemon));
		EXPECT_EQ(describe(wait_exit(s.daemon)), "exit 0");
		EXPECT_EQ(first_term_sender(s.v4.pid), s.daemon);
		EXPECT_EQ(first_term_sender(s.v6.pid), s.daemon);
	});
}

TEST(Shutdown, AnEarlierRunsFilesNamingALiveDhclientAreNeverUsed)
{
	in_sandbox({}, [] {
		pid_t bystander = start_bystander();
		write_client_pidfile("4", bystander);
		write_client_pidfile("6", bystander);
		setenv("FAKE_DHCLIENT_DELAY_MS", "300", 1);

		ASSERT_EQ(describe(run_program({ "em0" })), "exit 0");
		pid_t daemon = pid_in(pidfile("em0"));
		ASSERT_TRUE(send_sigterm(daemon));
		EXPECT_EQ(describe(wait_exit(daemon, ends_within)), "exit 0");
		for (const Client &client : started_clients())
			EXPECT_TRUE(stopped_by(client.pid, daemon));
		EXPECT_TRUE(all_ended({ bystander }));
		EXPECT_EQ(first_term_sender(bystander), 1);
	});
}

} // namespace
