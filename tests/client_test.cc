/*
 * A client's life as its machine has it, told news and a clock by hand:
 * no process, no file, no namespace.  Every state, everything that may
 * reach it, where it goes and the deadline it then has.
 */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "named.h"

namespace {

struct Move {
	const char *name;
	client_state from;
	client_news news;
	bool partner_running;
	long at_ms; /* after it entered its state */
	client_state to;
	long deadline_in_ms; /* from the news; -1: none */
};

/* A machine entered into state at time 0, as the daemon leaves it. */
struct life
life_in(client_state state)
{
	struct life l = {};
	enter(&l, state, 0);
	return l;
}

class Transition : public testing::TestWithParam<Move> { };

TEST_P(Transition, GoesWhereItsStateSays)
{
	const Move m = GetParam();
	struct life l = life_in(m.from);
	struct client_event e = { m.news, m.partner_running };

	client_step(&l, &e, m.at_ms);
	EXPECT_EQ(l.state, m.to);
	EXPECT_EQ(l.deadline_ms,
	    m.deadline_in_ms < 0 ? -1 : m.at_ms + m.deadline_in_ms);
	EXPECT_EQ(l.since_ms, m.to != m.from ? m.at_ms : 0);
}

const long first = first_pause_ms;

INSTANTIATE_TEST_SUITE_P(Client, Transition,
    testing::Values(
	/* Before a start, and after an end that nothing follows. */
	Move { "EndedIsStarted", CLIENT_ENDED, NEWS_LAUNCHED, false, 0,
	    CLIENT_LAUNCHING, -1 },
	Move { "EndedTakesALaterProcess", CLIENT_ENDED, NEWS_JOINED, false, 10,
	    CLIENT_RUNNING, -1 },
	Move { "EndedIPv6PausesOnceIPv4Runs", CLIENT_ENDED, NEWS_PARTNER_RUNS,
	    true, 10, CLIENT_PAUSED, first },
	Move { "EndedNotPausedOnceTheDaemonStops", CLIENT_ENDED,
	    NEWS_PARTNER_RUNS, false, 10, CLIENT_ENDED, -1 },
	Move { "EndedStaysAtTheStop", CLIENT_ENDED, NEWS_STOP, false, 10,
	    CLIENT_ENDED, -1 },
	Move { "EndedStaysAtAnEnd", CLIENT_ENDED, NEWS_ALL_ENDED, true, 10,
	    CLIENT_ENDED, -1 },
	/* Started, not yet the client. */
	Move { "LaunchingRunsAtItsExec", CLIENT_LAUNCHING, NEWS_EXECED, false,
	    5, CLIENT_RUNNING, -1 },
	Move { "LaunchingNeverExecs", CLIENT_LAUNCHING, NEWS_NEVER_EXECS, false,
	    5, CLIENT_ENDED, -1 },
	Move { "LaunchingNeverExecsIPv6Pauses", CLIENT_LAUNCHING,
	    NEWS_NEVER_EXECS, true, 5, CLIENT_PAUSED, first },
	Move { "LaunchingEndsBeforeItsChannelSays", CLIENT_LAUNCHING,
	    NEWS_ALL_ENDED, false, 5, CLIENT_ENDED, -1 },
	Move { "LaunchingEndsIPv6Pauses", CLIENT_LAUNCHING, NEWS_ALL_ENDED,
	    true, 5, CLIENT_PAUSED, first },
	Move { "LaunchingWaitsOutTheStop", CLIENT_LAUNCHING, NEWS_STOP, false,
	    5, CLIENT_LAUNCHING, -1 },
	/* Running, until nothing of it does. */
	Move { "RunningAllEnded", CLIENT_RUNNING, NEWS_ALL_ENDED, false, 9,
	    CLIENT_ENDED, -1 },
	Move { "RunningAllEndedIPv6Pauses", CLIENT_RUNNING, NEWS_ALL_ENDED,
	    true, 9, CLIENT_PAUSED, first },
	Move { "RunningTakesAnotherProcess", CLIENT_RUNNING, NEWS_JOINED, false,
	    9, CLIENT_RUNNING, -1 },
	Move { "RunningIsSignalledNotMoved", CLIENT_RUNNING, NEWS_STOP, false,
	    9, CLIENT_RUNNING, -1 },
	Move { "RunningHasNoDeadline", CLIENT_RUNNING, NEWS_DEADLINE, true, 9,
	    CLIENT_RUNNING, -1 },
	/* Paused, and deferred: when the IPv6 client starts again. */
	Move { "PausedOverWhileIPv4Runs", CLIENT_PAUSED, NEWS_DEADLINE, true,
	    first, CLIENT_LAUNCHING, -1 },
	Move { "PausedOverWhileIPv4DoesNotRun", CLIENT_PAUSED, NEWS_DEADLINE,
	    false, first, CLIENT_DEFERRED, -1 },
	Move { "PausedStopped", CLIENT_PAUSED, NEWS_STOP, false, 500,
	    CLIENT_ENDED, -1 },
	Move { "PausedTakesALateProcess", CLIENT_PAUSED, NEWS_JOINED, true, 500,
	    CLIENT_RUNNING, -1 },
	Move { "PausedUntilItsTime", CLIENT_PAUSED, NEWS_PARTNER_RUNS, true,
	    500, CLIENT_PAUSED, first - 500 },
	Move { "DeferredIPv4RunsAgain", CLIENT_DEFERRED, NEWS_PARTNER_RUNS,
	    true, 2000, CLIENT_LAUNCHING, -1 },
	Move { "DeferredWhileTheDaemonStops", CLIENT_DEFERRED,
	    NEWS_PARTNER_RUNS, false, 2000, CLIENT_DEFERRED, -1 },
	Move { "DeferredStopped", CLIENT_DEFERRED, NEWS_STOP, false, 2000,
	    CLIENT_ENDED, -1 },
	Move { "DeferredTakesALateProcess", CLIENT_DEFERRED, NEWS_JOINED, false,
	    2000, CLIENT_RUNNING, -1 },
	Move { "DeferredNotByItsOwnClock", CLIENT_DEFERRED, NEWS_DEADLINE, true,
	    2000, CLIENT_DEFERRED, -1 }),
    ByName());

/*
 * A stop signal that comes as the pause ends is told first: the client is
 * not started again, nor paused again by the news the stopping daemon
 * still sends.
 */
TEST(Client, AStopBeforeTheDuePauseEndsItForGood)
{
	struct life l = life_in(CLIENT_PAUSED);
	struct client_event stop = { NEWS_STOP, false };
	struct client_event due = { NEWS_DEADLINE, false };
	struct client_event runs = { NEWS_PARTNER_RUNS, false };

	client_step(&l, &stop, first_pause_ms);
	client_step(&l, &due, first_pause_ms);
	client_step(&l, &runs, first_pause_ms);
	EXPECT_EQ(l.state, CLIENT_ENDED);
	EXPECT_EQ(l.deadline_ms, -1);
}

/*
 * The IPv6 client's run, ended and started again over and over: run is how
 * long each ran from its exec, launch how long it waited for its address
 * first.  The pause doubles up to its cap while runs are short, and is the
 * first again after a run of a minute, counted from the exec.  One that
 * never execs is paused as one that ran for no time.
 */
struct Life {
	long launch_ms, run_ms, pause_ms;
	bool execs = true;
};

TEST(Client, ThePauseScheduleOverAWholeLife)
{
	const std::vector<Life> runs = {
		{ 0, 10, 1000 },
		{ 0, 10, 2000 },
		{ 0, 10, 4000 },
		{ 0, 10, 8000 },
		{ 0, 10, 16000 },
		{ 0, 10, 32000 },
		{ 0, 10, most_pause_ms },
		{ 0, 10, most_pause_ms },
		{ 0, ran_long_ms, first_pause_ms },
		{ 0, 10, 2000 },
		/* A long wait for its address is not a run. */
		{ ran_long_ms + 1000, 10, 4000 },
		{ 0, 0, 8000, false },
		{ 0, ran_long_ms - 1, 16000 },
		{ 0, ran_long_ms, first_pause_ms },
	};
	struct life l = life_in(CLIENT_ENDED);
	long now = 0;
	auto tell = [&](client_news news) {
		struct client_event e = { news, true };
		client_step(&l, &e, now);
	};

	tell(NEWS_LAUNCHED);
	for (size_t i = 0; i < runs.size(); i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		ASSERT_EQ(l.state, CLIENT_LAUNCHING);
		now += runs[i].launch_ms;
		if (runs[i].execs) {
			tell(NEWS_EXECED);
			ASSERT_EQ(l.state, CLIENT_RUNNING);
			now += runs[i].run_ms;
			tell(NEWS_ALL_ENDED);
		} else {
			tell(NEWS_NEVER_EXECS);
		}
		ASSERT_EQ(l.state, CLIENT_PAUSED);
		EXPECT_EQ(l.pause_ms, runs[i].pause_ms);
		EXPECT_EQ(l.deadline_ms, now + runs[i].pause_ms);
		now = l.deadline_ms;
		tell(NEWS_DEADLINE);
	}
}

} // namespace
