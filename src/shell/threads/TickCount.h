#pragma once
#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC, low 32 bits (wraps like a Windows tick count).
uint32_t GetTickCount32();
