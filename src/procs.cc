/*
 * The process table: each client's processes, watched under tags of their
 * own, and the daemon's children that are not in it yet.
 */

#include <sys/types.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"
#include "procs.h"

/*
 * Each watch has a tag never used before: an event for a process that
 * was forgotten can name no other.
 */
static int next_tag;

int
add_proc(struct procs *p, pid_t pid, enum proc_kind kind)
{
	if (p->n == p->room) {
		int room = p->room == 0 ? 4 : 2 * p->room;
		struct proc *more = static_cast<struct proc *>(
		    realloc(p->at, (size_t)room * sizeof(*more)));
		if (more == nullptr) {
			errno = ENOMEM;
			return -1;
		}
		p->at = more;
		p->room = room;
	}
	if (watch_process(pid, next_tag) == -1)
		return -1;
	p->at[p->n++] = { pid, next_tag++, kind, false };
	return 0;
}

void
drop_proc(struct procs *p, int i)
{
	unwatch_process(p->at[i].tag);
	p->at[i] = p->at[--p->n];
}

int
find_tag(const struct procs *p, int tag)
{
	for (int i = 0; i < p->n; i++)
		if (p->at[i].tag == tag)
			return i;
	return -1;
}

int
find_pid(const struct procs *p, pid_t pid)
{
	for (int i = 0; i < p->n; i++)
		if (p->at[i].pid == pid)
			return i;
	return -1;
}

pid_t *
live_children(int *n)
{
	int room = 16, found;
	pid_t *children = nullptr;

	/* Listed again, in more room, while they fill it. */
	for (;;) {
		pid_t *more = static_cast<pid_t *>(
		    realloc(children, (size_t)room * sizeof(*more)));
		if (more == nullptr) {
			free(children);
			*n = -1;
			return nullptr;
		}
		children = more;
		if ((found = child_processes(getpid(), children, room)) < room)
			break;
		room *= 2;
	}
	*n = found;
	if (found <= 0) {
		free(children);
		children = nullptr;
	}
	return children;
}

pid_t *
new_children(const struct procs *a, const struct procs *b, int *n)
{
	pid_t *children = live_children(n);
	int k = 0;

	for (int i = 0; i < *n; i++)
		if (find_pid(a, children[i]) == -1 &&
		    find_pid(b, children[i]) == -1)
			children[k++] = children[i];
	if (*n > 0)
		*n = k;
	return children;
}
