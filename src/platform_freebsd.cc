/* FreeBSD's side of platform_bsd.cc. */

#if defined(__FreeBSD__)

#include <sys/param.h>
#include <sys/ioctl.h>
#include <sys/procctl.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/user.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet6/in6_var.h>
/* In C++, the struct that nd6.h names is nested in another one. */
#define prf_ra in6_prflags::prf_ra
#include <netinet6/nd6.h>
#undef prf_ra

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"
#include "platform_bsd.h"

/* Every number up to _SIG_MAXSIG, real-time signals and unnamed ones alike. */
int
last_signal(void)
{
	return _SIG_MAXSIG;
}

const int all_processes[3] = { CTL_KERN, KERN_PROC, KERN_PROC_PROC };

size_t
kinfo_size(void)
{
	return sizeof(struct kinfo_proc);
}

void
read_kinfo(const void *kinfo, struct process_entry *entry)
{
	const struct kinfo_proc *kp =
	    static_cast<const struct kinfo_proc *>(kinfo);

	entry->pid = kp->ki_pid;
	entry->parent = kp->ki_ppid;
	entry->zombie = kp->ki_stat == SZOMB;
	snprintf(entry->name, sizeof(entry->name), "%s", kp->ki_comm);
}

/* KERN_PROC_CWD answers with the directory as a file's entry. */
int
process_directory(pid_t pid, char *dir, size_t size)
{
	int mib[4] = { CTL_KERN, KERN_PROC, KERN_PROC_CWD, (int)pid };
	struct kinfo_file file;
	size_t len = sizeof(file);

	memset(&file, 0, sizeof(file));
	if (sysctl(mib, 4, &file, &len, nullptr, 0) == -1)
		return errno == ESRCH ? 0 : -1;
	if (file.kf_path[0] != '/' ||
	    (size_t)snprintf(dir, size, "%s", file.kf_path) >= size)
		return -1;
	return 1;
}

/*
 * The reaper's list of its descendants names, for each, the subtree it was
 * forked in, by the reaper's child that leads it.  Room is made for some
 * forked since it was counted.
 */
pid_t
process_subtree(pid_t pid)
{
	struct procctl_reaper_status status;
	struct procctl_reaper_pids list;
	pid_t subtree = 0;

	memset(&status, 0, sizeof(status));
	memset(&list, 0, sizeof(list));
	if (procctl(P_PID, getpid(), PROC_REAP_STATUS, &status) == -1)
		return 0;
	list.rp_count = status.rs_descendants + 16;
	list.rp_pids = static_cast<struct procctl_reaper_pidinfo *>(
	    calloc(list.rp_count, sizeof(*list.rp_pids)));
	if (list.rp_pids == nullptr)
		return 0;
	if (procctl(P_PID, getpid(), PROC_REAP_GETPIDS, &list) == 0)
		for (u_int i = 0; i < list.rp_count; i++)
			if ((list.rp_pids[i].pi_flags & REAPER_PIDINFO_VALID) !=
				0 &&
			    list.rp_pids[i].pi_pid == pid)
				subtree = list.rp_pids[i].pi_subtree;
	free(list.rp_pids);
	return subtree;
}

/*
 * FreeBSD gives no link-local address at all to an interface on which IPv6
 * is not enabled, and says so in its ND flags.
 */
int
ipv6_off(int sock, const char *ifname)
{
	struct in6_ndireq nd;

	memset(&nd, 0, sizeof(nd));
	snprintf(nd.ifname, sizeof(nd.ifname), "%s", ifname);
	return ioctl(sock, SIOCGIFINFO_IN6, &nd) == 0 &&
	    (nd.ndi.flags & ND6_IFF_IFDISABLED) != 0;
}

#endif
