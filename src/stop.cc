/*
 * The stop: which of a client's processes have SIGTERM, when, and when
 * the clients are gone.  The same ends what an earlier run left.
 */

#include <signal.h>

#include "pidfile.h"
#include "platform.h"
#include "stop.h"

/*
 * A client's own processes: the one started for it, one its file names,
 * and one it was known by only through its file.  The others it forked.
 */
static bool
own(const struct client *c, const struct proc *p)
{
	return p->kind != PROC_FORKED || p->pid == c->record;
}

/* SIGTERM to a process, once. */
static void
end_proc(struct proc *p)
{
	if (!p->signalled)
		signal_process(p->tag, SIGTERM);
	p->signalled = true;
}

/* Whether a client has a process that the stop has yet to signal. */
static bool
unsignalled(const struct client *c)
{
	for (int i = 0; i < c->procs.n; i++)
		if (!c->procs.at[i].signalled)
			return true;
	return false;
}

void
signal_clients(struct daemon *d, long now)
{
	for (struct client &c : d->clients) {
		bool own_left = false;
		if (c.life.state == CLIENT_LAUNCHING && c.link != -1)
			continue;
		for (int i = 0; i < c.procs.n; i++)
			if (own(&c, &c.procs.at[i])) {
				own_left = true;
				end_proc(&c.procs.at[i]);
			}
		if (own_left)
			continue;
		if (c.own_ended_ms == -1)
			c.own_ended_ms = now;
		if (!unsignalled(&c))
			continue;
		if (now - c.own_ended_ms < helper_grace_ms &&
		    pidfile_locked(c.pidfile, d->own_fd))
			continue;
		for (int i = 0; i < c.procs.n; i++)
			end_proc(&c.procs.at[i]);
	}
}

bool
clients_gone(const struct daemon *d)
{
	for (const struct client &c : d->clients)
		if (c.life.state != CLIENT_ENDED || c.procs.n > 0)
			return false;
	/* Asked last: the probe is the costly part. */
	for (const struct client &c : d->clients)
		if (c.named && pidfile_locked(c.pidfile, d->own_fd))
			return false;
	return true;
}

long
stop_looks_in(const struct daemon *d, long now)
{
	long looks = -1;

	for (const struct client &c : d->clients) {
		long in = -1;
		if (c.own_ended_ms != -1 && unsignalled(&c)) {
			in = c.own_ended_ms + helper_grace_ms - now;
			in = in < 0 ? 0
				    : (in < lock_look_ms ? in : lock_look_ms);
		} else if (c.life.state == CLIENT_ENDED && c.named &&
		    pidfile_locked(c.pidfile, d->own_fd)) {
			in = lock_look_ms;
		}
		if (in >= 0 && (looks < 0 || in < looks))
			looks = in;
	}
	return looks;
}
