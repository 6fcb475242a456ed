/*
 * The signal dispositions: the caller's as the start takes them, the
 * daemon's, and the clients' as they are started.
 */

#include <signal.h>
#include <string.h>

#include "platform.h"
#include "signals.h"

const int stop_signals[] = { SIGTERM, SIGHUP, SIGINT, SIGQUIT };
const int stop_signal_count = sizeof(stop_signals) / sizeof(stop_signals[0]);

static const int kept_signals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
	SIGTRAP, SIGSYS, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGKILL,
	SIGSTOP };

/* Whether value is one of list's. */
template <size_t n>
static bool
listed(const int (&list)[n], int value)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == value)
			return true;
	return false;
}

/* sig's action: SIG_IGN or SIG_DFL.  Returns 0 or -1. */
static int
set_action(int sig, bool ignore)
{
	struct sigaction act;

	memset(&act, 0, sizeof(act));
	act.sa_handler = ignore ? SIG_IGN : SIG_DFL;
	sigemptyset(&act.sa_mask);
	return any_sigaction(sig, &act, nullptr);
}

int
take_caller_signals(sigset_t *ignored)
{
	struct sigaction was;
	sigset_t none;

	sigemptyset(&none);
	if (sigprocmask(SIG_SETMASK, &none, nullptr) == -1 ||
	    set_action(SIGTERM, false) == -1 ||
	    set_action(SIGCHLD, false) == -1)
		return -1;
	sigemptyset(ignored);
	for (int sig = 1; sig <= last_signal(); sig++) {
		if (any_sigaction(sig, nullptr, &was) == -1)
			return -1;
		if (was.sa_handler == SIG_IGN)
			sigaddset(ignored, sig);
	}
	return 0;
}

int
ignore_other_signals(void)
{
	for (int sig = 1; sig <= last_signal(); sig++)
		if (!listed(stop_signals, sig) && !listed(kept_signals, sig) &&
		    set_action(sig, true) == -1)
			return -1;
	return 0;
}

int
as_caller_left(const sigset_t *ignored, bool waiting)
{
	sigset_t none;

	for (int sig = 1; sig <= last_signal(); sig++) {
		bool ignore = sigismember(ignored, sig) == 1 ||
		    (waiting && sig == SIGHUP);
		/* Those none can catch cannot be set, nor need to be. */
		if (set_action(sig, ignore) == -1 && sig != SIGKILL &&
		    sig != SIGSTOP)
			return -1;
	}
	sigemptyset(&none);
	return sigprocmask(SIG_SETMASK, &none, nullptr);
}

int
as_caller_left_hup(const sigset_t *ignored)
{
	return set_action(SIGHUP, sigismember(ignored, SIGHUP) == 1);
}
