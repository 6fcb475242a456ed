/*
 * The daemon's loop, on the stand-in system: each row is what happens at
 * each of its waits, and what the daemon then does, to the last step.  No
 * process is started, no signal sent, and the clock is the row's.
 *
 * The IPv4 client is started first (P1), the IPv6 client next (P2).  The
 * IPv6 client's first process is told to let go of what the caller gave,
 * and the start is reported once it has, or has become the client.
 */

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "named.h"

namespace {

struct Row {
	const char *name;
	fake::Run run;
	std::string log;
};

void
PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

class Loop : public testing::TestWithParam<Row> { };

TEST_P(Loop, DoesWhatItsModeAndItsClientsAsk)
{
	char dir[] = "/tmp/loop_test.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	EXPECT_EQ(fake::run(GetParam().run, dir), GetParam().log);
	rmdir(dir);
}

/* Both clients started, run and recorded; the start reported. */
const char *const serving = "exec:P1 exec:P2";
const std::string started = "start4 P1; start6 P2; letgo P2; report; ";

fake::Run
script(std::vector<std::string> waits, bool earlier = false)
{
	fake::Run r;
	r.earlier = earlier;
	r.script = waits;
	return r;
}

fake::Run
failing_first(std::vector<std::string> waits)
{
	fake::Run r = script(waits);
	r.failed_starts = 1;
	return r;
}

/* The system tells nothing of the files. */
fake::Run
unseen(std::vector<std::string> waits)
{
	fake::Run r = script(waits);
	r.no_file_events = true;
	return r;
}

/* The IPv4 client's file names P1's number from before the start. */
fake::Run
stale(std::vector<std::string> waits)
{
	fake::Run r = script(waits);
	r.stale4 = true;
	return r;
}

/* The IPv4 client's process forks twenty times and ends; then a stop. */
fake::Run
twenty_forks()
{
	std::string forks, ends = "end:P2";
	for (int i = 0; i < 20; i++) {
		forks += " fork:P1";
		ends += " end:P" + std::to_string(3 + i);
	}
	return script({ serving, forks, "end:P1", "stop", ends });
}

/* "term Pfirst; ... term Plast; " */
std::string
terms(int first, int last)
{
	std::string all;
	for (int i = first; i <= last; i++)
		all += "term P" + std::to_string(i) + "; ";
	return all;
}

INSTANTIATE_TEST_SUITE_P(Daemon, Loop,
    testing::Values(
	/* The main path, and the ways out of it. */
	Row { "StopEndsBoth",
	    script({ serving, "rec4:P1 rec6:P2", "stop", "end:P1 end:P2" }),
	    started + "term P1; term P2; exit 0; gone" },
	Row { "IPv4ClientsEndIsFollowed",
	    script({ serving, "end:P1", "end:P2" }),
	    started + "term P2; exit 0; gone" },
	Row { "StopBoundedAtFiveSeconds", script({ serving, "stop", "late" }),
	    started + "term P1; term P2; wait 5000; exit 1; gone" },
	Row { "StopWaitsOnlyForWhatIsLeft",
	    script({ serving, "stop", "end:P2 +4000", "late" }),
	    started + "term P1; term P2; wait 1000; exit 1; gone" },
	Row { "StopSignalsOnce",
	    script({ serving, "stop", "stop +10", "end:P1 end:P2" }),
	    started + "term P1; term P2; exit 0; gone" },

	/* The start: the report waits for the IPv6 client to let go. */
	Row { "ReportWaitsForTheLetGo",
	    script({ "exec:P1", "letgo:P2", "stop", "never:P2 end:P2 end:P1" }),
	    started + "term P1; giveup P2; exit 0; gone" },
	Row { "StopDuringTheStartFailsIt",
	    script({ "exec:P1 stop", "never:P2", "end:P2 end:P1" }),
	    "start4 P1; start6 P2; letgo P2; term P1; giveup P2; exit 1; "
	    "gone" },
	Row { "AFailedForkFailsTheStart", failing_first({}),
	    "start4 failed; exit 1; gone" },

	/* The take-back of an earlier run's client. */
	Row { "TakeBackThenStart",
	    script({ "end:E", serving, "stop", "end:P1 end:P2" }, true),
	    "term E; start4 P1; start6 P2; letgo P2; report; term P1; term P2; "
	    "exit 0; gone" },
	Row { "StopDuringTheTakeBackStartsNothing",
	    script({ "stop", "end:E" }, true), "term E; exit 1; gone" },
	Row { "TakeBackBoundedAtFiveSeconds", script({ "late" }, true),
	    "term E; wait 5000; exit 1; gone" },

	/* The IPv6 client's restarts. */
	Row { "IPv6RestartedAfterItsPause",
	    script({ serving, "end:P2", "late", "exec:P3", "stop",
		"end:P1 end:P3" }),
	    started + "wait 1000; start6 P3; term P1; term P3; exit 0; gone" },
	Row { "PausesGrowWhileItEndsAtOnce",
	    script({ serving, "end:P2", "late", "exec:P3 end:P3", "late",
		"exec:P4 end:P4", "late", "exec:P5", "stop", "end:P1 end:P5" }),
	    started +
		"wait 1000; start6 P3; wait 2000; start6 P4; wait 4000; start6 "
		"P5; term P1; term P5; exit 0; gone" },
	Row { "StopDuringThePauseStartsNothing",
	    script({ serving, "end:P2", "+500 stop", "end:P1" }),
	    started + "term P1; exit 0; gone" },
	Row { "StopTakenWithThePausesEndStartsNothing",
	    script({ serving, "end:P2", "+1000 stop", "end:P1" }),
	    started + "term P1; exit 0; gone" },
	Row { "ARestartThatCannotForkIsTriedAgain",
	    script({ serving, "end:P2", "failstart late", "failstart late",
		"late", "exec:P3", "stop", "end:P1 end:P3" }),
	    started +
		"wait 1000; start6 failed; wait 2000; start6 failed; wait "
		"4000; start6 P3; term P1; term P3; exit 0; gone" },
	Row { "ARestartThatNeverExecsIsTriedAgain",
	    script({ serving, "end:P2", "late", "never:P3 end:P3", "late",
		"stop", "end:P1 end:P4" }),
	    started +
		"wait 1000; start6 P3; wait 2000; start6 P4; term P1; giveup "
		"P4; exit 0; gone" },

	/* A client is its process tree. */
	Row { "AForkGivenToTheDaemonIsTheClient",
	    script({ serving, "fork:P1", "end:P1", "stop", "end:P2 end:P3" }),
	    started + "term P3; term P2; exit 0; gone" },
	Row { "TheClientEndsWithItsLastProcess",
	    script({ serving, "fork:P1", "end:P1", "rec4:P3", "end:P3",
		"end:P2" }),
	    started + "term P2; exit 0; gone" },
	Row { "AClientInTheBackgroundThatNeverRecordsIsOne",
	    script({ serving, "fork:P2", "end:P2", "stop", "end:P1 end:P3" }),
	    started + "term P1; term P3; exit 0; gone" },
	Row { "WithoutFileEventsAForkIsTheClientAsWell",
	    unseen({ serving, "fork:P1", "end:P1", "rec4:P3", "stop",
		"end:P2 end:P3" }),
	    started + "term P3; term P2; exit 0; gone" },
	Row { "AFileNamingAnotherProcessChangesNothing",
	    script({ serving, "rec4:P2", "stop", "end:P1 end:P2" }),
	    started + "term P1; term P2; exit 0; gone" },

	Row { "WhatAClientForkedIsStoppedOnceItsOwnHaveEnded",
	    script({ serving, "fork:P1", "fork:P3", "end:P3", "stop",
		"end:P1 end:P2", "end:P4" }),
	    started + "term P1; term P2; term P4; exit 0; gone" },
	Row { "WhatAClientForkedWaitsQuietlyForItsOwnToEnd",
	    script({ serving, "fork:P1", "fork:P3", "end:P3", "stop", "late" }),
	    started + "term P1; term P2; wait 5000; exit 1; gone" },
	Row { "AForkMadeDuringTheStopIsStoppedToo",
	    script({ serving, "stop", "fork:P1", "end:P1 end:P2", "late" }),
	    started + "term P1; term P2; term P3; wait 5000; exit 1; gone" },
	Row { "ForksHoweverManyAreAllReached", twenty_forks(),
	    started + terms(3, 22) + "term P2; exit 0; gone" },

	/* A lock on the IPv4 client's file, once it has named it. */
	Row { "TheStopWaitsForTheLock",
	    script({ serving, "rec4:P1 lock4", "stop", "end:P1 end:P2", "late",
		"unlock4 late" }),
	    started + "term P1; term P2; wait 10; wait 10; exit 0; gone" },
	Row { "ALockOnAFileNeverNamedIsNotWaitedFor",
	    script({ serving, "lock4", "stop", "end:P1 end:P2" }),
	    started + "term P1; term P2; exit 0; gone" },
	Row { "AnEarlierFileNamingTheNewProcessIsNoRecord",
	    stale({ serving, "lock4", "stop", "end:P1 end:P2" }),
	    started + "term P1; term P2; exit 0; gone" },
	Row { "AHelperHoldingTheLockIsGivenASecond",
	    script({ serving, "rec4:P1 lock4", "fork:P1", "fork:P3", "end:P3",
		"stop", "end:P1 end:P2", "+985 late", "late",
		"end:P4 unlock4" }),
	    started +
		"term P1; term P2; wait 10; wait 5; term P4; exit 0; gone" }),
    ByName());

} // namespace
