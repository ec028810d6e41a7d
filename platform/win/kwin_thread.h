// Thread ids, sleeps and clocks, with a seam so tests can drive time.
#pragma once

#include <cstdint>

uint32_t KwinGetCurrentThreadId();
void KwinSleep(uint32_t ms);
// Monotonic milliseconds.
uint64_t KwinGetTickCount();
// Wall-clock seconds since 1970.
int64_t KwinTime();

struct KwinClock {
    uint64_t (*tickMs)();
    int64_t (*wallSeconds)();
};
// Replaces the clock behind KwinGetTickCount and KwinTime; nullptr restores the real one.
// A clock whose member is nullptr falls back to the real source for that member.
void KwinSetClock(const KwinClock* clock);
