// Cost of one frame's way through the grabber: lock and unlock of a 752x480 Mono8 image whose read
// has already completed (no plug-ins), with one and four ports, beside a memcpy of one such frame.
// The allocs/frame counter is the number of heap allocations per locked and unlocked frame after
// warm-up (a counting operator new); the simulated transfer layer's own allocations are included.

#include "bench/allocationcounter.h"
#include "grabber/tests/fakegrabinterface.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr uint32_t kWidth = 752;
constexpr uint32_t kHeight = 480;

void BM_MemcpyFrame(benchmark::State& state)
{
    std::vector<unsigned char> source(kWidth * kHeight, 0x5A), target(kWidth * kHeight);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_MemcpyFrame);

// Ports 1..n, one pipeline each; frames are locked port after port.
void BM_LockUnlock(benchmark::State& state)
{
    const uint32_t ports = uint32_t(state.range(0));
    std::vector<uint32_t> ids;
    std::map<uint32_t, uint32_t> pipelineOf;
    for (uint32_t i = 0; i < ports; ++i) {
        ids.push_back(i + 1);
        pipelineOf[i + 1] = i;
    }
    grbtest::FakeGrabInterface camera(ids, pipelineOf, ports);
    camera.writeData = false;
    camera.recordReads = false;
    grbtest::FakeGrabber grabber(&camera, kWidth, kHeight);
    grabber.start();
    uint32_t port = 0;
    auto frame = [&] {
        KgrbImage image = grabber.lockNextImage(int32_t(port), true);
        benchmark::DoNotOptimize(image.getDataBuffer().getConstPtr());
        grabber.unlockNextImage(image);
        port = (port + 1) % ports;
    };
    for (int i = 0; i < 64; ++i)
        frame();
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
        frame();
    const uint64_t allocations = g_allocations.load() - before;
    state.counters["allocs/frame"] = double(allocations) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    grabber.stop();
}
BENCHMARK(BM_LockUnlock)->Arg(1)->Arg(4);

} // namespace

BENCHMARK_MAIN();
