/*
 * The system-specific questions, asked directly on Linux: a process's name
 * and children, whether an interface's link-local address is usable, and
 * what the wait tells.
 */

#include <sys/socket.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "platform.h"
#include "sandbox.h"

namespace {

/*
 * Command names as the kernel keeps them, cut to 15 characters: the
 * parentheses and spaces of /proc/PID/stat's name field must not be taken
 * for its end.
 */
struct Name {
	const char *name;
	std::string file, comm;
};

void
PrintTo(const Name &n, std::ostream *os)
{
	*os << n.name;
}

class ProcessName : public testing::TestWithParam<Name> { };

TEST_P(ProcessName, IsReadAsTheKernelKeepsIt)
{
	in_sandbox({}, [] {
		const Name n = GetParam();
		pid_t pid = start_bystander(n.file);
		char name[64] = "";
		EXPECT_EQ(process_name(pid, name, sizeof(name)), 1);
		EXPECT_EQ(std::string(name), n.comm);

		ASSERT_EQ(kill(pid, SIGKILL), 0);
		ASSERT_TRUE(eventually([&] { return !alive(pid); }));
		EXPECT_EQ(process_name(pid, name, sizeof(name)), 0)
		    << "a zombie has ended";
		ASSERT_EQ(describe(wait_exit(pid)), "signal 9");
		EXPECT_EQ(process_name(pid, name, sizeof(name)), 0);
	});
}

INSTANTIATE_TEST_SUITE_P(Platform, ProcessName,
    testing::Values(Name { "Plain", "dhclient", "dhclient" },
	Name { "ClosingParenthesis", "dhclient) x", "dhclient) x" },
	Name { "EndingInAParenthesis", "dhclient)", "dhclient)" },
	Name { "LooksLikeAStatLine", "a) Z 1 (b", "a) Z 1 (b" },
	Name { "Spaces", "dh client", "dh client" },
	Name { "LongerThanTheKernelKeeps", "dhclient-script-long",
	    "dhclient-script" }),
    ByName());

TEST(Platform, ChildProcessesAreTheLiveOnesOfThatParent)
{
	in_sandbox({}, [] {
		std::vector<pid_t> started;
		for (int i = 0; i < 3; i++)
			started.push_back(start_bystander());
		ASSERT_EQ(kill(started[1], SIGKILL), 0);
		ASSERT_TRUE(eventually([&] { return !alive(started[1]); }));

		pid_t children[8];
		int n = child_processes(getpid(), children, 8);
		std::vector<pid_t> listed(children, children + std::max(n, 0));
		std::sort(listed.begin(), listed.end());
		EXPECT_EQ(
		    listed, (std::vector<pid_t> { started[0], started[2] }));
		EXPECT_EQ(child_processes(getpid(), children, 1), 1)
		    << "no more than there is room for";
		EXPECT_EQ(child_processes(started[0], children, 8), 0);
	});
}

/* What one wait told, as "kind:tag" in order; time_up as "time". */
std::vector<std::string>
told(int timeout_ms)
{
	const char *kinds[] = { "ended", "channel", "file", "stop", "time" };
	struct event events[16];
	std::vector<std::string> seen;
	int n = await_events(events, 16, timeout_ms);

	for (int i = 0; i < n; i++)
		seen.push_back(std::string(kinds[events[i].kind]) +
		    (events[i].kind == EVENT_TIME_UP ||
				events[i].kind == EVENT_STOP_SIGNAL
			    ? ""
			    : ":" + std::to_string(events[i].tag)));
	return seen;
}

/* How many descriptors this process holds. */
size_t
open_fds()
{
	size_t n = 0;
	DIR *dir = opendir("/proc/self/fd");
	while (dir != nullptr && readdir(dir) != nullptr)
		n++;
	if (dir != nullptr)
		closedir(dir);
	return n;
}

/*
 * A watched process's end is told once, by its tag, and it takes no signal
 * after: its number may be another's by then.  Nothing else wakes the wait.
 * An unwatched process, live or ended, holds nothing of the watcher's.
 */
TEST(Events, AWatchedProcessEndIsToldOnceByItsTag)
{
	in_sandbox({}, [] {
		pid_t one = start_bystander(), two = start_bystander();
		const size_t held = open_fds();
		ASSERT_EQ(watch_process(one, 7), 0);
		ASSERT_EQ(watch_process(two, 9), 0);
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });
		EXPECT_EQ(signal_process(9, SIGKILL), 0);
		EXPECT_EQ(told(5000), std::vector<std::string> { "ended:9" });
		EXPECT_EQ(signal_process(7, 0), 0);
		EXPECT_EQ(signal_process(9, SIGTERM), -1);
		ASSERT_EQ(waitpid(two, nullptr, 0), two);
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });
		unwatch_process(9);
		unwatch_process(7);
		EXPECT_EQ(signal_process(7, 0), -1) << "unwatched";
		EXPECT_EQ(open_fds(), held);
		errno = 0;
		EXPECT_EQ(watch_process(two, 9), -1);
		EXPECT_EQ(errno, ESRCH);
		kill(one, SIGKILL);
	});
}

/*
 * A timed wait with nothing to tell lasts as long as asked, under a second
 * too: neither cut short nor woken again and again.
 */
TEST(Events, ATimedWaitLastsAsLongAsAsked)
{
	in_sandbox({}, [] {
		for (int ms : { 10, 250 }) {
			long start = now_ms();
			EXPECT_EQ(
			    told(ms), std::vector<std::string> { "time" });
			long took = now_ms() - start;
			EXPECT_GE(took, ms);
			EXPECT_LT(took, ms + 1000)
			    << "asked for " << ms << " ms";
		}
	});
}

/*
 * A client's file: its creation, each write and its removal are told by
 * its tag, at once; another file in its directory is not, nor is a
 * channel that has nothing to say, until it says something or hangs up.
 */
TEST(Events, FilesAndChannelsAreToldWhenTheyChange)
{
	in_sandbox({}, [] {
		const std::string dir = "/run/dhclient/";
		int link[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, link), 0);
		ASSERT_EQ(watch_file((dir + "a.pid").c_str(), 0), 0);
		ASSERT_EQ(watch_file((dir + "b.pid").c_str(), 1), 0);
		ASSERT_EQ(watch_channel(link[0], 1), 0);
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });

		write_file(dir + "other.pid", "1\n");
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });
		write_file(dir + "b.pid", "123\n");
		EXPECT_EQ(told(5000), std::vector<std::string> { "file:1" });
		int fd = open((dir + "b.pid").c_str(), O_WRONLY);
		ASSERT_NE(fd, -1);
		ASSERT_EQ(pwrite(fd, "4", 1, 0), 1);
		EXPECT_EQ(told(5000), std::vector<std::string> { "file:1" });
		close(fd);
		told(0);
		ASSERT_EQ(
		    rename((dir + "b.pid").c_str(), (dir + "a.pid").c_str()),
		    0);
		EXPECT_EQ(told(5000),
		    (std::vector<std::string> { "file:0", "file:1" }));
		ASSERT_EQ(unlink((dir + "a.pid").c_str()), 0);
		EXPECT_EQ(told(5000), std::vector<std::string> { "file:0" });

		ASSERT_EQ(write(link[1], "x", 1), 1);
		EXPECT_EQ(told(5000), std::vector<std::string> { "channel:1" });
		EXPECT_EQ(told(0), std::vector<std::string> { "channel:1" })
		    << "told until it is read";
		char byte;
		ASSERT_EQ(read(link[0], &byte, 1), 1);
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });
		close(link[1]);
		EXPECT_EQ(told(5000), std::vector<std::string> { "channel:1" });
		unwatch_channel(1);
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });
		close(link[0]);
		forget_watches();
	});
}

/*
 * A stop signal is held back outside the wait and told by it once, whether
 * it came before the wait or during it, and so is a later one.
 */
TEST(Events, AStopSignalIsToldOnceWhenItCame)
{
	in_sandbox({}, [] {
		const int stops[] = { SIGTERM, SIGHUP };
		ASSERT_EQ(catch_stop_signals(stops, 2), 0);
		EXPECT_FALSE(stop_signal_came());
		ASSERT_EQ(kill(getpid(), SIGHUP), 0);
		EXPECT_TRUE(stop_signal_came()) << "held back, and known";
		EXPECT_EQ(told(5000), std::vector<std::string> { "stop" });
		EXPECT_EQ(told(50), std::vector<std::string> { "time" });
		EXPECT_TRUE(stop_signal_came());

		pid_t self = getpid();
		pid_t sender = fork();
		if (sender == 0) {
			kill(self, SIGTERM);
			_exit(0);
		}
		EXPECT_EQ(told(5000), std::vector<std::string> { "stop" })
		    << "a second one is told too";
		waitpid(sender, nullptr, 0);
	});
}

/*
 * em0's link-local address as duplicate address detection leaves it: none
 * yet, still tentative (DAD runs long), failed (peer0 holds the same
 * address), usable; none, though a global address is there, or though
 * another interface whose name begins like em0's has a usable one; none
 * ever: no em0, or IPv6 off on it; or no way to tell: its IPv6 settings
 * unreadable.
 */
struct LinkLocal {
	const char *name;
	std::string setup;
	std::string awaited; /* shell condition, before asking */
	enum link_local ready;
};

void
PrintTo(const LinkLocal &l, std::ostream *os)
{
	*os << l.name;
}

class LinkLocalReady : public testing::TestWithParam<LinkLocal> { };

TEST_P(LinkLocalReady, TellsWhetherADhcpv6ClientCanBindToIt)
{
	if (access("/proc/sys/net/ipv6", F_OK) != 0)
		GTEST_SKIP() << "no IPv6 here";
	in_sandbox({}, [] {
		const LinkLocal l = GetParam();
		ASSERT_TRUE(
		    shell("ip link del em0 && ip link add em0 type veth peer "
			  "name peer0 && "
			  "echo 1 >/proc/sys/net/ipv6/conf/em0/accept_dad && " +
			l.setup));
		if (!l.awaited.empty()) {
			ASSERT_TRUE(eventually(
			    [&] { return shell(l.awaited); }, 10000));
		}
		EXPECT_EQ(link_local_ready("em0"), l.ready);
	});
}

/* What `ip -6 addr show dev IF` shows, for an awaited condition. */
std::string
shows(const std::string &ifname, const std::string &pattern)
{
	return "ip -6 addr show dev " + ifname + " | grep -q '" + pattern + "'";
}

INSTANTIATE_TEST_SUITE_P(Platform, LinkLocalReady,
    testing::Values(LinkLocal { "NoneWithoutCarrier", "ip link set em0 up", "",
			LINK_LOCAL_NOT_YET },
	LinkLocal { "Tentative",
	    "echo 50 >/proc/sys/net/ipv6/conf/em0/dad_transmits && "
	    "ip link set peer0 up && ip link set em0 up",
	    shows("em0", "fe80.*tentative"), LINK_LOCAL_NOT_YET },
	LinkLocal { "Duplicated",
	    "echo 1 >/proc/sys/net/ipv6/conf/em0/addr_gen_mode && "
	    "ip addr add fe80::1/64 dev peer0 nodad && ip link set peer0 up && "
	    "ip link set em0 up && ip addr add fe80::1/64 dev em0",
	    shows("em0", "dadfailed"), LINK_LOCAL_NOT_YET },
	LinkLocal { "Usable", "ip link set peer0 up && ip link set em0 up",
	    shows("em0", "fe80.*scope link $"), LINK_LOCAL_USABLE },
	LinkLocal { "OnlyAGlobalAddress",
	    "echo 1 >/proc/sys/net/ipv6/conf/em0/addr_gen_mode && "
	    "ip link set peer0 up && ip link set em0 up && "
	    "ip addr add 2001:db8::5/64 dev em0 nodad",
	    shows("em0", "2001:db8::5.*scope global"), LINK_LOCAL_NOT_YET },
	LinkLocal { "OnlyAnotherInterfaceNamedLikeIt",
	    "ip link add em01 type veth peer name peer01 && "
	    "ip link set peer01 up && ip link set em01 up && "
	    "ip link set em0 up",
	    shows("em01", "fe80.*scope link $"), LINK_LOCAL_NOT_YET },
	LinkLocal { "NoSuchInterface", "ip link del em0", "", LINK_LOCAL_OFF },
	LinkLocal { "IPv6Off",
	    "echo 1 >/proc/sys/net/ipv6/conf/em0/disable_ipv6 && "
	    "ip link set peer0 up && ip link set em0 up",
	    "", LINK_LOCAL_OFF },
	LinkLocal { "IPv6SettingsUnreadable",
	    "ip link set peer0 up && ip link set em0 up && "
	    "mount -t tmpfs none /proc/sys/net/ipv6/conf",
	    "", LINK_LOCAL_UNKNOWN }),
    ByName());

} // namespace
