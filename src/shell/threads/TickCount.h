#pragma once
#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC, low 32 bits (wraps like a Windows tick count).
uint32_t GetTickCount32();

// Nanoseconds of CLOCK_MONOTONIC (the clock of std::chrono::steady_clock and of the audio
// device's timestamps): for intervals between threads.
int64_t MonotonicNs();
