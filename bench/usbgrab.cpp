// The USB road end to end: a grabber device opened on a simulated USB camera plugged into the
// simulated bus (USB client, device I/O, zelusb, USB stack, the camera streaming unpaced), each
// frame locked and unlocked through the device's grabber. FX2 cameras: 0x0B12 (752x480) and 0x0B09
// (1280x1024), one port. Floor in the same run: a memcpy of a frame of that size.
// Counters: frames/s and CPU microseconds per frame of the measuring thread
// (CLOCK_THREAD_CPUTIME_ID); the target is at most 3x the memcpy's CPU per frame.
#include "bench/threadcpu.h"
#include "foundation/kulog.h"
#include "grabber/kgrbdevice.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "image/kipimageformat.h"
#include "sim/simusbbus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using zelbench::threadCpuUs;

void initOnce()
{
    static const bool done = [] {
        KuLog::instance().init("", KULOG_OFF, KULOG_ERROR, KULOG_OFF, false, "", "bench");
        khwRegisterSensorDrivers();
        return true;
    }();
    (void)done;
}

struct Rig
{
    explicit Rig(uint16_t product)
    {
        initOnce();
        const auto camera = bus.plugProduct(product);
        device = std::make_unique<KgrbDevice>("", bus.keyOf(camera), 1, nullptr);
        device->getGrabber()->start();
    }
    ~Rig()
    {
        device->getGrabber()->stop();
        device.reset();
    }
    sim::SimUsbBus bus;
    std::unique_ptr<KgrbDevice> device;
};

void BM_UsbGrabLockUnlock(benchmark::State& state)
{
    Rig rig(uint16_t(state.range(0)));
    KgrbBase& grabber = *rig.device->getGrabber();
    for (int i = 0; i < 10; ++i) {
        KgrbImage image = grabber.lockNextImage(0);
        grabber.unlockNextImage(image);
    }
    const KipImageFormat& format = grabber.getcrFormat(0);
    state.SetLabel(std::to_string(format.getWidth()) + "x" + std::to_string(format.getHeight()));
    double frames = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        KgrbImage image = grabber.lockNextImage(0);
        grabber.unlockNextImage(image);
        ++frames;
    }
    const double cpu = threadCpuUs() - cpuBefore;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu / std::max(frames, 1.0);
    state.SetBytesProcessed(int64_t(frames * double(format.getImageSize())));
}
BENCHMARK(BM_UsbGrabLockUnlock)->Arg(0x0B12)->Arg(0x0B09)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: one copy of a frame of w x h bytes.
void BM_FrameMemcpy(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0)) * size_t(state.range(1));
    std::vector<unsigned char> from(bytes, 0x5A), to(bytes);
    double frames = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        ++frames;
    }
    state.counters["cpu_us/frame"] = (threadCpuUs() - cpuBefore) / std::max(frames, 1.0);
    state.SetBytesProcessed(int64_t(frames * double(bytes)));
}
BENCHMARK(BM_FrameMemcpy)->Args({752, 480})->Args({1280, 1024})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
