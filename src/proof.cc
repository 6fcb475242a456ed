/*
 * The proof of identity, and the take-back of what an earlier run left:
 * a process is a client of this interface only as the system shows it,
 * by its command name and its arguments (or title), and its file by what
 * it is, not by how it is spelled.
 */

#include <sys/types.h>
#include <sys/stat.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "pidfile.h"
#include "platform.h"
#include "procs.h"
#include "proof.h"

/* The command name of both clients, whatever their paths. */
static const char client_name[] = "dhclient";

/* Whether process pid lives and is named as the clients are. */
static bool
named_client(pid_t pid)
{
	char name[64];

	return process_name(pid, name, sizeof(name)) == 1 &&
	    strcmp(name, client_name) == 0;
}

/* The last component of path. */
static const char *
base_of(const char *path)
{
	const char *slash = strrchr(path, '/');

	return slash != nullptr ? slash + 1 : path;
}

/*
 * Whether arg, an argument of process pid, names the file at path: spelled
 * the same, or, where the file is there (file), the same file by its
 * device and inode, a relative name taken from pid's working directory.
 * Only a name that ends as path does is looked up.
 */
static bool
names_file(
    pid_t pid, const char *arg, const char *path, const struct stat *file)
{
	char dir[PATH_MAX], full[2 * PATH_MAX];
	struct stat named;

	if (strcmp(arg, path) == 0)
		return true;
	if (file == nullptr || strcmp(base_of(arg), base_of(path)) != 0)
		return false;
	if (arg[0] == '/')
		snprintf(full, sizeof(full), "%s", arg);
	else if (process_directory(pid, dir, sizeof(dir)) == 1)
		snprintf(full, sizeof(full), "%s/%s", dir, arg);
	else
		return false;
	return stat(full, &named) == 0 && named.st_dev == file->st_dev &&
	    named.st_ino == file->st_ino;
}

/*
 * Whether the arguments of process pid, or its title, name the client
 * whose file is pidfile, for ifname.
 */
static bool
names_client(pid_t pid, const char *pidfile, const char *ifname, int own_fd)
{
	char args[1024], title[64];
	struct stat file;
	ssize_t n;
	int len;

	if ((n = process_arguments(pid, args, sizeof(args) - 1)) <= 0)
		return false;
	args[n] = '\0';
	bool there = stat(pidfile, &file) == 0;
	for (const char *arg = args; arg < args + n; arg += strlen(arg) + 1)
		if (names_file(pid, arg, pidfile, there ? &file : nullptr))
			return true;
	len = snprintf(title, sizeof(title), "%s: %s", client_name, ifname);
	return len < (int)sizeof(title) && strncmp(args, title, len) == 0 &&
	    (args[len] == '\0' || strcmp(args + len, " [priv]") == 0) &&
	    pidfile_locked(pidfile, own_fd);
}

bool
proven_client(pid_t pid, const char *pidfile, const char *ifname, int own_fd)
{
	return named_client(pid) && names_client(pid, pidfile, ifname, own_fd);
}

struct client *
owner_of(struct daemon *d, pid_t pid, struct client *otherwise)
{
	pid_t subtree;

	if (!named_client(pid))
		return nullptr;
	if ((subtree = process_subtree(pid)) > 0)
		for (struct client &c : d->clients)
			if (c.root == subtree)
				return &c;
	for (struct client &c : d->clients)
		if (names_client(pid, c.pidfile, d->args->ifname, d->own_fd))
			return &c;
	return otherwise;
}

int
take_back(struct daemon *d)
{
	int taken = 0;

	for (struct client &c : d->clients) {
		pid_t pid = c.before.pid;
		if (pid > 0 &&
		    proven_client(pid, c.pidfile, d->args->ifname, d->own_fd)) {
			/* Watched, then proven again: that of the watched. */
			if (add_proc(&c.procs, pid, PROC_RECORDED) == -1) {
				d->lost |= errno != ESRCH;
				continue;
			}
			if (!proven_client(
				pid, c.pidfile, d->args->ifname, d->own_fd)) {
				drop_proc(&c.procs, c.procs.n - 1);
				continue;
			}
			c.record = pid;
			c.named = true;
			taken++;
		}
	}
	return taken;
}
