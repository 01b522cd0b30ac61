/*
 * Implements the system services with the standard steady clock, std::this_thread sleeping and the
 * Linux gettid call, whose thread id is narrowed to 32 bits.
 */
#include "foundation/kusystem.h"

#include <chrono>
#include <thread>
#include <unistd.h>

int64_t kuPerformanceCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void kuSleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t kuCurrentThreadId()
{
    return static_cast<uint32_t>(gettid());
}
