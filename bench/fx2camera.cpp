// 752 x 480 frames of a simulated FX2 camera without FPGA (0x0B12), unthrottled: read through the
// camera's grab interface (KusbCameraFX2::readImageData, two reads in flight), beside a plain split
// read of the same bytes (KusbInterface::pipeInSplit of the camera's USB interface) in the same
// run. Target: the grab interface delivers at least 0.8 of the plain read's rate
// (ratio_to_plain of BM_GrabToPlain, which alternates batches of both so that the machine's load
// falls on both alike).

#include "bench/grabrate.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/simusbbus.h"
#include "usb/kusbcamerafx2.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kFrame = 752 * 480;

struct Rig
{
    sim::SimUsbBus bus;
    std::shared_ptr<sim::Fx2Camera> simulation;
    std::unique_ptr<KusbCameraFX2> camera;

    Rig()
    {
        khwRegisterSensorDrivers();
        simulation = bus.plugCamera(sim::CameraSpec::preset(0x0B12));
        camera = std::make_unique<KusbCameraFX2>(nullptr, bus.keyOf(simulation));
        camera->init();
        camera->setTriggerMode(false, false, false, false, false).checkPending();
        camera->cameraPrepareRead(0, 0).checkPending();
    }
    static Rig& instance()
    {
        static Rig* rig = new Rig; // lives for the program: the bus threads keep running
        return *rig;
    }
};

using tRead = std::function<KhwTransfer(KuDataBuffer<unsigned char>&)>;

tRead plainRead()
{
    KusbInterface& usb = Rig::instance().camera->getDevice().getUsbInterface();
    return [&usb](KuDataBuffer<unsigned char>& b) { return usb.pipeInSplit(0x82, b, 0); };
}

tRead grabRead()
{
    KusbCameraFX2& camera = *Rig::instance().camera;
    return [&camera](KuDataBuffer<unsigned char>& b) { return camera.readImageData(0, b); };
}

// Two frames in flight: wait for the older, submit it again, `count` times; checks that every
// read is a whole frame. Returns the seconds it took.
double runFrames(const tRead& read, uint32_t count)
{
    static std::vector<KuDataBuffer<unsigned char>> frames(2, KuDataBuffer<unsigned char>(kFrame));
    KhwTransfer inFlight[2] = {read(frames[0]), read(frames[1])};
    size_t next = 0;
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        if (inFlight[next].getBytesTransferred() != kFrame)
            std::abort();
        inFlight[next] = read(frames[next]);
        next ^= 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& t : inFlight)
        t.checkPending();
    return seconds;
}

tBatchRunner runner(const tRead& read)
{
    return [read](uint32_t count) { return runFrames(read, count); };
}

// One iteration: a batch of 20 frames.
void BM_PlainSplitRead(benchmark::State& state)
{
    runBatchRate(state, 20, kFrame, 1, runner(plainRead()));
}
BENCHMARK(BM_PlainSplitRead)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_GrabInterfaceRead(benchmark::State& state)
{
    runBatchRate(state, 20, kFrame, 1, runner(grabRead()));
}
BENCHMARK(BM_GrabInterfaceRead)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

// Batches of 50 frames, plain and through the grab interface in turn.
void BM_GrabToPlain(benchmark::State& state)
{
    runGrabToPlain(state, 50, kFrame, runner(plainRead()), runner(grabRead()));
}
BENCHMARK(BM_GrabToPlain)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
