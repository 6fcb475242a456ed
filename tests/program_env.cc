/*
 * What the sandboxed programs run with, on request: libraries preloaded,
 * a slowed clock, and no leak check.
 */

#include <stdlib.h>
#include <time.h>

#include <string>

#include "sandbox.h"

// Appends the library to any LD_PRELOAD already set, space-separated, and turns off
// AddressSanitizer's link-order check, which would refuse a library preloaded ahead of its
// run-time.
void
preload(const char *library)
{
	const char *asan = getenv("ASAN_OPTIONS");
	const char *before = getenv("LD_PRELOAD");
	setenv("LD_PRELOAD",
	    (before != nullptr ? std::string(before) + " " + library
			       : std::string(library))
		.c_str(),
	    1);
	setenv("ASAN_OPTIONS",
	    (std::string(asan != nullptr ? asan : "") +
		":verify_asan_link_order=0")
		.c_str(),
	    1);
}

namespace {
// How many times slower the programs' clock runs; 1 until slow_clock sets it.
int clock_slower = 1;
}

void
slow_clock(int k)
{
	clock_slower = k;
	setenv("SLOW_CLOCK", std::to_string(k).c_str(), 1);
	preload(TEST_CLOCK_PATH);
}

long
program_ms()
{
	return now_ms() / clock_slower;
}

int
slowed(long ms)
{
	// The inverse of program_ms: with k = 4, 250 ms on the programs' clock is 1000 real ms.
	return (int)(ms * clock_slower);
}

void
nap(long ms)
{
	long real = slowed(ms);
	struct timespec span = { real / 1000, real % 1000 * 1000000 };
	// On an interruption nanosleep leaves the time still to sleep in span, so the loop sleeps only
	// the rest.
	while (nanosleep(&span, &span) == -1)
		;
}

void
without_leak_check()
{
	// Overwrites ASAN_OPTIONS whole, including any link-order setting preload added.
	setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=0", 1);
}
