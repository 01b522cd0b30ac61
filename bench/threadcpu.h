#pragma once
// CPU time of the calling thread, for the per-frame CPU counters of the benchmarks.

#include <ctime>

namespace zelbench {

// Microseconds of CPU the calling thread has used (CLOCK_THREAD_CPUTIME_ID).
inline double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

} // namespace zelbench
