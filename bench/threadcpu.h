#pragma once
// CPU time and wake-ups of the calling thread, for the per-frame counters of the benchmarks.

#include <cstdint>
#include <ctime>

#include <sys/resource.h>

namespace zelbench {

// Microseconds of CPU the calling thread has used (CLOCK_THREAD_CPUTIME_ID).
inline double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Times the calling thread gave up the CPU of its own accord (blocked or slept): its wake-ups.
inline uint64_t threadWaits()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return uint64_t(usage.ru_nvcsw);
}

} // namespace zelbench
