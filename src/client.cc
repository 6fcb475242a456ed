/*
 * A client's life: one function per state, which takes what the state may
 * be told and says where the client goes.  Whatever else it is told, it
 * stays.
 */

#include "client.h"

typedef enum client_state state_fn(const struct client_event *e);

/* Where an end leads: a pause, while the IPv4 client runs, or the end. */
static enum client_state
after_end(const struct client_event *e)
{
	return e->partner_running ? CLIENT_PAUSED : CLIENT_ENDED;
}

/* A process of its, made later, is its own still (a record, a fork). */
static enum client_state
from_ended(const struct client_event *e)
{
	switch (e->news) {
	case NEWS_LAUNCHED:
		return CLIENT_LAUNCHING;
	case NEWS_JOINED:
		return CLIENT_RUNNING;
	case NEWS_PARTNER_RUNS:
		return after_end(e);
	default:
		return CLIENT_ENDED;
	}
}

/*
 * Started: the process becomes the client at its exec, or never does, or
 * ends first.  A stop lets it give up: that is told next.
 */
static enum client_state
from_launching(const struct client_event *e)
{
	switch (e->news) {
	case NEWS_EXECED:
		return CLIENT_RUNNING;
	case NEWS_NEVER_EXECS:
	case NEWS_ALL_ENDED:
		return after_end(e);
	default:
		return CLIENT_LAUNCHING;
	}
}

/* It runs until nothing of it does: whatever its file says. */
static enum client_state
from_running(const struct client_event *e)
{
	return e->news == NEWS_ALL_ENDED ? after_end(e) : CLIENT_RUNNING;
}

/*
 * The pause passed: started again only while the IPv4 client runs.  A
 * process of its made meanwhile (one it forked was slow to record) is its
 * own still: it runs, and nothing is started beside it.
 */
static enum client_state
from_paused(const struct client_event *e)
{
	switch (e->news) {
	case NEWS_JOINED:
		return CLIENT_RUNNING;
	case NEWS_DEADLINE:
		return e->partner_running ? CLIENT_LAUNCHING : CLIENT_DEFERRED;
	case NEWS_STOP:
		return CLIENT_ENDED;
	default:
		return CLIENT_PAUSED;
	}
}

static enum client_state
from_deferred(const struct client_event *e)
{
	switch (e->news) {
	case NEWS_JOINED:
		return CLIENT_RUNNING;
	case NEWS_PARTNER_RUNS:
		return e->partner_running ? CLIENT_LAUNCHING : CLIENT_DEFERRED;
	case NEWS_STOP:
		return CLIENT_ENDED;
	default:
		return CLIENT_DEFERRED;
	}
}

static state_fn *const states[] = {
	/* [CLIENT_ENDED] = */ from_ended,
	/* [CLIENT_LAUNCHING] = */ from_launching,
	/* [CLIENT_RUNNING] = */ from_running,
	/* [CLIENT_PAUSED] = */ from_paused,
	/* [CLIENT_DEFERRED] = */ from_deferred,
};

void
client_step(struct life *l, const struct client_event *e, long now)
{
	enum client_state to = states[l->state](e);

	if (to != l->state)
		enter(l, to, now);
}

/*
 * A pause is first_pause_ms after a client that ran ran_long_ms (or the
 * first time), or else twice the last one.  A client's run is counted
 * from its launch, and from its exec once it runs.
 */
void
enter(struct life *l, enum client_state state, long now)
{
	switch (state) {
	case CLIENT_LAUNCHING:
		l->started_ms = now;
		break;
	case CLIENT_RUNNING:
		if (l->state == CLIENT_LAUNCHING)
			l->started_ms = now;
		break;
	case CLIENT_PAUSED:
		l->pause_ms =
		    l->pause_ms == 0 || now - l->started_ms >= ran_long_ms
		    ? first_pause_ms
		    : (l->pause_ms * 2 < most_pause_ms ? l->pause_ms * 2
						       : most_pause_ms);
		break;
	default:
		break;
	}
	l->since_ms = now;
	l->state = state;
	l->deadline_ms = state == CLIENT_PAUSED ? now + l->pause_ms : -1;
}
