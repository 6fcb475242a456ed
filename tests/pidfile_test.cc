/*
 * Reading a client's PID file: "%d" as scanf reads it, but only usable PIDs,
 * and only from a regular file.
 */

#include <sys/stat.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "named.h"
#include "pidfile.h"

namespace {

struct Case {
	const char *name;
	std::string text;
	pid_t pid;
};

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class ReadPid : public testing::TestWithParam<Case> { };

TEST_P(ReadPid, TakesTheLeadingNumberOrNothing)
{
	const Case &c = GetParam();
	EXPECT_EQ(parse_pid(c.text.data(), c.text.size()), c.pid)
	    << "reading \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadPid,
    testing::Values(
	/* What clients write, and what "%d" also accepts. */
	Case { "WithNewline", "1234\n", 1234 }, Case { "Bare", "1234", 1234 },
	Case { "AfterWhiteSpace", "  \t\n77", 77 },
	Case { "WithAPlusSign", "+5\n", 5 },
	Case { "BeforeAWord", "12abc", 12 },
	Case { "BeforeAnotherNumber", "8 9", 8 },
	Case { "Largest", "2147483647", INT_MAX },
	/* No usable PID: nothing, no digits, or 0, negative, too large. */
	Case { "Empty", "", -1 }, Case { "Newline", "\n", -1 },
	Case { "Word", "abc", -1 }, Case { "LonePlus", "+", -1 },
	Case { "MinusThenBlank", "- 5", -1 }, Case { "Zero", "0", -1 },
	Case { "MinusZero", "-0", -1 }, Case { "MinusOne", "-1", -1 },
	Case { "Smallest", "-2147483648", -1 },
	Case { "OnePastTheLargest", "2147483648", -1 },
	/* glibc's "%d" wraps this one to 1. */
	Case { "WrapsToOne", "4294967297", -1 },
	Case { "ThirtyTwoDigits", "99999999999999999999999999999999", -1 },
	Case { "AfterANul",
	    std::string("\0"
			"12",
		3),
	    -1 }),
    ByName());

/*
 * The whole file as the daemon sees it: only regular files are read, never
 * waiting on a FIFO, and only their first bytes.
 */
struct FileCase {
	const char *name;
	std::string text; /* "fifo" and "dir" make those instead */
	int exists;
	pid_t pid;
};

void
PrintTo(const FileCase &c, std::ostream *os)
{
	*os << c.name;
}

class ReadPidfile : public testing::TestWithParam<FileCase> { };

TEST_P(ReadPidfile, ReadsOnlyTheStartOfARegularFile)
{
	const FileCase &c = GetParam();
	char dir[] = "/tmp/pidfile_test.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/f.pid";
	if (c.text == "fifo") {
		ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	} else if (c.text == "dir") {
		ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
	} else if (c.exists) {
		FILE *fp = fopen(path.c_str(), "w");
		ASSERT_NE(fp, nullptr);
		fwrite(c.text.data(), 1, c.text.size(), fp);
		fclose(fp);
	}

	/* A read that blocks fails the test, rather than hang it. */
	struct pidfile_state state;
	alarm(10);
	read_pidfile(path.c_str(), &state);
	alarm(0);
	EXPECT_EQ(state.exists, c.exists);
	EXPECT_EQ(state.pid, c.pid);

	remove(path.c_str());
	rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadPidfile,
    testing::Values(FileCase { "Missing", "", 0, -1 },
	FileCase { "Empty", "", 1, 0 },
	FileCase { "AsWritten", "1234\n", 1, 1234 },
	FileCase { "LongTail", "1234\n" + std::string(200, 'x'), 1, 1234 },
	FileCase { "NumberPastTheBound", std::string(70, ' ') + "1234", 1, -1 },
	FileCase { "NumberUpToTheBound", std::string(60, ' ') + "1234", 1, -1 },
	FileCase { "DigitsPastTheBound", std::string(80, '7'), 1, -1 },
	FileCase { "FIFO", "fifo", 1, -1 },
	FileCase { "Directory", "dir", 1, -1 }),
    ByName());

/*
 * Two looks at a client's file: the same file, not written in between,
 * only when nothing at all differs.  A file system that keeps its time
 * stamps to the second shows a rewrite within that second, with a PID of
 * the same length, by the PID alone.
 */
struct Change {
	const char *name;
	void (*change)(struct pidfile_state *);
	bool same;
};

void
PrintTo(const Change &c, std::ostream *os)
{
	*os << c.name;
}

class SamePidfile : public testing::TestWithParam<Change> { };

TEST_P(SamePidfile, OnlyWhenNothingDiffers)
{
	struct pidfile_state a = {};
	a.exists = 1;
	a.dev = 8;
	a.ino = 1000;
	a.size = 5;
	a.mtime = { 1700000000, 0 };
	a.ctime = { 1700000000, 0 };
	a.pid = 1234;
	struct pidfile_state b = a;
	GetParam().change(&b);
	EXPECT_EQ(same_pidfile(&a, &b) != 0, GetParam().same);
	EXPECT_EQ(same_pidfile(&b, &a) != 0, GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Looks, SamePidfile,
    testing::Values(Change { "Unchanged", [](struct pidfile_state *) {}, true },
	Change { "AnotherPidOfTheSameLength",
	    [](struct pidfile_state *s) { s->pid = 4321; }, false },
	Change {
	    "Gone", [](struct pidfile_state *s) { s->exists = 0; }, false },
	Change { "AnotherDevice", [](struct pidfile_state *s) { s->dev = 9; },
	    false },
	Change { "AnotherFile", [](struct pidfile_state *s) { s->ino = 1001; },
	    false },
	Change { "AnotherSize", [](struct pidfile_state *s) { s->size = 6; },
	    false },
	Change { "WrittenANanosecondLater",
	    [](struct pidfile_state *s) { s->mtime.tv_nsec = 1; }, false },
	Change { "WrittenASecondLater",
	    [](struct pidfile_state *s) { s->mtime.tv_sec++; }, false },
	Change { "ChangedANanosecondLater",
	    [](struct pidfile_state *s) { s->ctime.tv_nsec = 1; }, false },
	Change { "ChangedASecondLater",
	    [](struct pidfile_state *s) { s->ctime.tv_sec++; }, false }),
    ByName());

} // namespace
