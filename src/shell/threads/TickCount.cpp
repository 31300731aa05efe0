/*
 * Reads the monotonic clock, so setting the wall clock never disturbs an interval.
 */
#include "shell/threads/TickCount.h"

#include <ctime>

uint32_t GetTickCount32()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits: 4294967296 ms becomes 0.
    return static_cast<uint32_t>(ms);
}

int64_t MonotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
