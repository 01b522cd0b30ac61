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

// Blocks the calling thread for at least the given number of milliseconds, or calls the sleep hook
// instead while one is set.
void kuSleep(uint32_t milliseconds);

// A replacement of kuSleep for tests, which record the waits instead of sleeping them. Null (the
// default) sleeps for real. Returns the hook it replaces. Safe to swap while other threads sleep.
using tKuSleepHook = void (*)(uint32_t milliseconds);
tKuSleepHook kuSetSleepHook(tKuSleepHook hook);

// Kernel id of the calling thread (gettid); what the log prints after "T".
uint32_t kuCurrentThreadId();
