#pragma once
// Process-wide system services: the performance counter, sleeping and thread identity.

#include <cstdint>

// Monotonic high-resolution counter in nanoseconds (steady clock); never goes backwards.
int64_t kuPerformanceCounter();

// Ticks of kuPerformanceCounter per second.
constexpr int64_t kuPerformanceFrequency()
{
    return 1000000000;
}

// Blocks the calling thread for at least the given number of milliseconds.
void kuSleep(uint32_t milliseconds);

// Kernel id of the calling thread (gettid); what the log prints after "T".
uint32_t kuCurrentThreadId();
