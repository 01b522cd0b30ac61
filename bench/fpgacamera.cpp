// Images of the simulated multi-sensor FPGA camera (0xFC00: four 752 x 480 ports, two on each of
// its two pipelines, 16-byte footers), unthrottled: read through the camera's grab interface
// (KusbFpgaCameraFX2::readImageData, two reads in flight on each pipeline), beside a plain split
// read of the same bytes from the same endpoints (KusbInterface::pipeInSplit) in the same run.
// Target: the grab interface delivers at least 0.8 of the plain read's rate (ratio_to_plain of
// BM_GrabToPlain, which alternates batches of both so that the machine's load falls on both alike).

#include "bench/grabrate.h"
#include "sim/fx2fpgagrabcamera.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/simusbbus.h"
#include "usb/kusbfpgacamerafx2.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

constexpr uint32_t kImage = 752 * 480 + 16;
constexpr uint8_t kEndpoints[2] = {0x82, 0x84};

struct Rig
{
    sim::DesignFileFolder designs{0xFC00};
    sim::SimUsbBus bus;
    std::shared_ptr<sim::Fx2FpgaGrabCamera> simulation;
    std::unique_ptr<KusbFpgaCameraFX2> camera;

    Rig()
    {
        // as every program does before it opens a camera
        khwRegisterSensorDrivers();
        simulation = std::make_shared<sim::Fx2FpgaGrabCamera>(sim::CameraSpec::fpgaPreset(0xFC00));
        bus.plug(simulation);
        camera = std::make_unique<KusbFpgaCameraFX2>(nullptr, bus.keyOf(simulation));
        camera->setBitFileSearchDirs(designs.path(), std::string());
        camera->init(KusbFpgaCameraFX2::DESIGN_GRABBER_ONLY);
        if (!simulation->getEngine() || simulation->getEngine()->imageBytes(1) != kImage)
            std::abort();
        camera->cameraPrepareRead(0, 0).checkPending();
        // the first read releases the camera
        KuDataBuffer<unsigned char> first(kImage);
        camera->readImageData(0, first).checkPending();
    }
    static Rig& instance()
    {
        static Rig* rig = new Rig; // lives for the program: the bus threads keep running
        return *rig;
    }
};

using tRead = std::function<KhwTransfer(uint32_t pipeline, KuDataBuffer<unsigned char>&)>;

tRead plainRead()
{
    KusbInterface& usb = Rig::instance().camera->getDevice().getUsbInterface();
    return [&usb](uint32_t p, KuDataBuffer<unsigned char>& b) { return usb.pipeInSplit(kEndpoints[p], b, 0); };
}

tRead grabRead()
{
    KusbFpgaCameraFX2& camera = *Rig::instance().camera;
    return [&camera](uint32_t p, KuDataBuffer<unsigned char>& b) { return camera.readImageData(p, b); };
}

// Two images in flight on each pipeline: wait for the older of a pipeline, submit it again,
// `count` times per pipeline; checks that every read is a whole image. Returns the seconds.
double runImages(const tRead& read, uint32_t count)
{
    static std::array<std::array<KuDataBuffer<unsigned char>, 2>, 2> images = {
        {{KuDataBuffer<unsigned char>(kImage), KuDataBuffer<unsigned char>(kImage)},
         {KuDataBuffer<unsigned char>(kImage), KuDataBuffer<unsigned char>(kImage)}}};
    std::array<std::array<KhwTransfer, 2>, 2> inFlight;
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t k = 0; k < 2; ++k)
            inFlight[p][k] = read(p, images[p][k]);
    size_t next = 0;
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t p = 0; p < 2; ++p) {
            if (inFlight[p][next].getBytesTransferred() != kImage)
                std::abort();
            inFlight[p][next] = read(p, images[p][next]);
        }
        next ^= 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& pipe : inFlight)
        for (auto& t : pipe)
            t.checkPending();
    return seconds;
}

tBatchRunner runner(const tRead& read)
{
    return [read](uint32_t count) { return runImages(read, count); };
}

// One iteration: a batch of 20 images per pipeline.
void BM_PlainSplitRead(benchmark::State& state)
{
    runBatchRate(state, 20, 2 * kImage, 2, runner(plainRead()));
}
BENCHMARK(BM_PlainSplitRead)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_GrabInterfaceRead(benchmark::State& state)
{
    runBatchRate(state, 20, 2 * kImage, 2, runner(grabRead()));
}
BENCHMARK(BM_GrabInterfaceRead)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

// Batches of 50 images per pipeline, plain and through the grab interface in turn.
void BM_GrabToPlain(benchmark::State& state)
{
    runGrabToPlain(state, 50, 2 * kImage, runner(plainRead()), runner(grabRead()));
}
BENCHMARK(BM_GrabToPlain)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
