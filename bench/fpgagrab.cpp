// Cost of one FPGA camera frame's way through the grabber: lock and unlock of a Mono8 image whose
// read has completed, with the footer checked (checksum, port, counters, time) and, for run-length
// formats, the end token found, beside a memcpy of one such frame. 752x480 and 2048x2048: the cost
// per frame must not grow with the size (no pixel is touched). allocs/frame counts heap allocations
// per locked and unlocked frame after warm-up.

#include "bench/allocationcounter.h"
#include "grabber/tests/usbgrabfixture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFooter = 16;
constexpr uint32_t kChunk = 512;

void BM_MemcpyFrame(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0)) * size_t(state.range(1));
    std::vector<unsigned char> source(bytes, 0x5A), target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyFrame)->Args({752, 480})->Args({2048, 2048});

// Writes a valid footer (and for run-length data the end token) at the end of a whole read.
void writeTail(unsigned char* p, uint32_t readLength, bool runLength)
{
    const uint32_t tail = runLength ? 2 : 0;
    unsigned char* footer = p + readLength - tail - kFooter;
    std::memset(footer, 0, kFooter);
    footer[8] = 1; // frame counter
    uint8_t s0 = 0;
    uint8_t s1 = 0;
    for (int i = 0; i < 14; ++i) {
        s0 = uint8_t(s0 + footer[i]);
        s1 = uint8_t(s1 + s0);
    }
    footer[14] = s0;
    footer[15] = s1;
    if (runLength) {
        p[readLength - 2] = 0xAD;
        p[readLength - 1] = 0xDE;
    }
}

// args: width, height, run-length (0/1)
void BM_FpgaLockUnlock(benchmark::State& state)
{
    const uint32_t width = uint32_t(state.range(0));
    const uint32_t height = uint32_t(state.range(1));
    const bool runLength = state.range(2) != 0;
    grbtest::FpgaRig rig(10, {1});
    rig.link.maxTransfer = kChunk;
    rig.camera.writeData = false;
    rig.camera.recordReads = false;
    KgrbPipeline& pipeline = rig.format(runLength ? 0x10000 : 0, width * height, kFooter, width);
    rig.grabber->takeTimeBase(0, 0, 25000000);
    rig.grabber->start();
    // The camera's bytes: every ring buffer holds one frame with its footer; reads leave them.
    uint32_t buffers = 0;
    for (KgrbPipeline::IoBuffer* b = pipeline.getFirstPending(); b; b = b->next, ++buffers)
        writeTail(b->data.getPtr(), b->data.getLength(), runLength);
    if (buffers == 0)
        state.SkipWithError("no ring buffers");
    auto frame = [&] {
        KgrbImage image = rig.grabber->lockNextImage(0, true);
        benchmark::DoNotOptimize(image.getDataBuffer().getConstPtr());
        rig.grabber->unlockNextImage(image);
    };
    for (int i = 0; i < 64; ++i)
        frame();
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
        frame();
    state.counters["allocs/frame"] = double(g_allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    rig.grabber->stop();
}
BENCHMARK(BM_FpgaLockUnlock)
    ->Args({752, 480, 0})
    ->Args({752, 480, 1})
    ->Args({2048, 2048, 0})
    ->Args({2048, 2048, 1});

} // namespace

BENCHMARK_MAIN();
