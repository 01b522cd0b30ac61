#pragma once
// A benchmark's work beside its floor (the least any implementation pays for the same result, or
// the same work without our layer), both timed on the wall clock in turn within every iteration,
// so that they see the same machine load. The benchmark reports the work's time as its own
// (UseManualTime) and the ratio of the sums as a counter.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace zelbench {

class FloorRatio
{
public:
    // Runs f once; its time counts as the work's, and is the iteration's time when `iteration`.
    template <class F>
    void work(benchmark::State& state, F&& f, bool iteration = true)
    {
        const double s = seconds(f);
        m_work += s;
        if (iteration)
            state.SetIterationTime(s);
    }
    // Runs f once; its time counts as the floor's.
    template <class F>
    void floor(F&& f)
    {
        m_floor += seconds(f);
    }

    // counter: work time / floor time; "<counter>_ns": the floor's time per item, for iterations
    // of `items` items each.
    void report(benchmark::State& state, const std::string& counter, double items = 1.0) const
    {
        const double n = double(state.iterations()) * items;
        state.counters[counter] = m_floor > 0 ? m_work / m_floor : 0.0;
        state.counters[counter + "_ns"] = n > 0 ? m_floor / n * 1e9 : 0.0;
    }

    double workSeconds() const { return m_work; }
    double floorSeconds() const { return m_floor; }

private:
    template <class F>
    static double seconds(F&& f)
    {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    double m_work = 0, m_floor = 0;
};

// One plain system call (getppid): the least a request to a real driver costs, the floor of the
// calls that stand in for one.
inline void systemCall()
{
    benchmark::DoNotOptimize(syscall(SYS_getppid));
}

} // namespace zelbench
