#pragma once
// The rate benchmarks of a camera's grab interface beside a plain split read of the same bytes:
// batches timed by a runner that returns the seconds a batch took.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

// Runs `count` steps (each moving bytesPerStep bytes in framesPerStep frames) and returns the
// seconds they took.
using tBatchRunner = std::function<double(uint32_t count)>;

// One iteration: a batch of `batch` steps; bytes per second and frames per second.
inline void runBatchRate(benchmark::State& state, uint32_t batch, uint64_t bytesPerStep, uint32_t framesPerStep,
                         const tBatchRunner& run)
{
    for (auto _ : state)
        state.SetIterationTime(run(batch));
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(bytesPerStep));
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()) * batch * framesPerStep, benchmark::Counter::kIsRate);
}

// Batches of the plain read and of the grab interface in turn, so that the machine's load falls on
// both alike; ratio_to_plain = plain seconds / grab seconds.
inline void runGrabToPlain(benchmark::State& state, uint32_t batch, uint64_t bytesPerStep, const tBatchRunner& plain,
                           const tBatchRunner& grab)
{
    double plainSeconds = 0.0;
    double grabSeconds = 0.0;
    for (auto _ : state) {
        plainSeconds += plain(batch);
        grabSeconds += grab(batch);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * batch * int64_t(bytesPerStep));
    if (grabSeconds > 0.0)
        state.counters["ratio_to_plain"] = plainSeconds / grabSeconds;
}
