// The FX2 camera grabber (KgrbCameraFX2) on a simulated FX2 camera without FPGA (0x0B12, MT9V022,
// 752 x 480 "Full Size", unpaced) through the whole USB road: lock and unlock of each image,
// free-running and soft-triggered (each image then costs a trigger and the 0xC7 counter round
// trip). Reported: frames/s and the grabbing thread's CPU time per frame, beside a memcpy of the
// frame's bytes. Target: free-running CPU per frame at most 3x the memcpy (ratio_to_memcpy).

#include "grabber/cameras/kgrbcamerafx2.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/simusbbus.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Rig
{
    sim::SimUsbBus bus;
    std::shared_ptr<sim::Fx2Camera> simulation;
    std::unique_ptr<KusbCameraFX2> camera;
    std::unique_ptr<KgrbCameraFX2> grabber;

    Rig()
    {
        // as every program does before it opens a camera
        khwRegisterSensorDrivers();
        simulation = bus.plugCamera(sim::CameraSpec::preset(0x0B12));
        camera = std::make_unique<KusbCameraFX2>(nullptr, bus.keyOf(simulation));
        camera->init();
        grabber = std::make_unique<KgrbCameraFX2>("fx2grab", camera.get());
        grabber->exposeSensorProperties();
        grabber->setFormatIndex(0, 0);
    }
    static Rig& instance()
    {
        static Rig* rig = new Rig; // lives for the program: the bus threads keep running
        return *rig;
    }
    void setMode(unsigned long mode)
    {
        KhwTransfer work;
        work.appendVariant(grabber->setValue<PROPID_GRAB_MODE_E>(mode));
        work.checkPending();
    }
};

// CPU seconds of one memcpy of the frame's bytes, the average of many.
double memcpySeconds(uint32_t bytes)
{
    static std::vector<unsigned char> from(bytes, 1);
    static std::vector<unsigned char> to(bytes, 0);
    constexpr int kCopies = 200;
    const double started = threadCpuSeconds();
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    return (threadCpuSeconds() - started) / kCopies;
}

void grabFrames(benchmark::State& state, bool triggered)
{
    Rig& rig = Rig::instance();
    KgrbCameraFX2& grabber = *rig.grabber;
    rig.setMode(triggered ? PROPID_GRAB_MODE_TRIGGERED_SOFT : PROPID_GRAB_MODE_FREERUNNING);
    grabber.start();
    const uint32_t bytes = grabber.getPipeline(0).m_imageSize;
    // warm-up: the ring is filled and every buffer has been taken once
    for (int i = 0; i < 20; ++i) {
        if (triggered)
            grabber.softTrigger();
        KgrbImage image = grabber.lockNextImage(0);
        grabber.unlockNextImage(image);
    }
    double cpu = 0.0;
    for (auto _ : state) {
        const double started = threadCpuSeconds();
        if (triggered)
            grabber.softTrigger();
        KgrbImage image = grabber.lockNextImage(0);
        benchmark::DoNotOptimize(image.getDataBuffer().getConstPtr());
        grabber.unlockNextImage(image);
        cpu += threadCpuSeconds() - started;
    }
    grabber.stop();
    const double copy = memcpySeconds(bytes);
    const double frames = double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_frame"] = frames > 0 ? cpu / frames * 1e6 : 0.0;
    state.counters["memcpy_us_per_frame"] = copy * 1e6;
    if (copy > 0.0 && frames > 0)
        state.counters["ratio_to_memcpy"] = cpu / frames / copy;
}

void BM_FreeRunning(benchmark::State& state)
{
    grabFrames(state, false);
}
BENCHMARK(BM_FreeRunning)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_SoftTriggered(benchmark::State& state)
{
    grabFrames(state, true);
}
BENCHMARK(BM_SoftTriggered)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
