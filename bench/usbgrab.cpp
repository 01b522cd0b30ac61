// The USB road end to end: a grabber device opened on a simulated USB camera plugged into the
// simulated bus (USB client, device I/O, zelusb, USB stack, the camera streaming unpaced), each
// frame locked and unlocked through the device's grabber.
// Rows (product, ports): the FX2 family 0x0B12 (752x480) and 0x0B09 (1280x1024), one port; the
// FPGA family 0xFC12 (752x480) and 0xFB10 (1280x1024), one port, and 0xFC00 (752x480) with two of
// its four ports on, frames of either port taken as they come. Floor in the same run: a memcpy of a
// frame of that size.
// Counters: frames/s (all ports together) and CPU microseconds per frame of the thread that locks
// the frames (CLOCK_THREAD_CPUTIME_ID); the target is at most 3x the memcpy's CPU per frame.
#include "bench/threadcpu.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "foundation/log/kulog.h"
#include "grabber/kgrbdevice.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "image/kipimageformat.h"
#include "sim/simusbbus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelbench::threadCpuUs;

// The program's first FPGA folder: a private temporary folder named before the first request,
// holding the design files of the simulated FPGA cameras; removed at exit.
const std::string& designFolder()
{
    // kept to the end of the process: the exit handler still reads it
    static const std::string* const folder = [] {
        char name[] = "/tmp/zel-bench-designs-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("no temporary folder for the design files");
        auto* path = new std::string(std::string(name) + "/");
        ::setenv("ZELBART_PATHS_FPGAPROGRAMFILES1", path->c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(designFolder(), ignored);
        });
        return path;
    }();
    return *folder;
}

void initOnce()
{
    static const bool done = [] {
        KuLog::instance().init("", KULOG_OFF, KULOG_ERROR, KULOG_OFF, false, "", "bench");
        khwRegisterSensorDrivers();
        (void)designFolder();
        return true;
    }();
    (void)done;
}

void setOrThrow(KgrbDevice& device, uint32_t id, const KuVariant& value)
{
    KhwTransfer done;
    done.appendVariant(device.getPropertyReference(id).set(value));
    done.checkPending();
}

struct Rig
{
    Rig(uint16_t product, uint32_t ports)
    {
        initOnce();
        const KhwDeviceKey probe(KhwDeviceKey::USB, kuZelbartVendorId, product, "", "", 0, 0, 0);
        const bool fpga = isFpgaCameraDeviceKey(probe);
        if (fpga)
            sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {product});
        const auto camera = bus.plugProduct(product, false);
        device = std::make_unique<KgrbDevice>("", bus.keyOf(camera), 1, nullptr);
        if (fpga)
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        // the ports past the wanted count off
        static constexpr uint32_t kEnable[] = {PROPID_GRAB_SENSOR_ENABLE_1_B, PROPID_GRAB_SENSOR_ENABLE_2_B,
                                               PROPID_GRAB_SENSOR_ENABLE_3_B, PROPID_GRAB_SENSOR_ENABLE_4_B};
        for (uint32_t port = ports; port < 4; ++port)
            if (device->isPropertyWritable(kEnable[port]))
                setOrThrow(*device, kEnable[port], KuVariant(false));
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

// args: product, ports
void BM_UsbGrabLockUnlock(benchmark::State& state)
{
    const uint32_t ports = uint32_t(state.range(1));
    Rig rig(uint16_t(state.range(0)), ports);
    KgrbBase& grabber = *rig.device->getGrabber();
    std::vector<uint32_t> perPort(8, 0);
    for (int i = 0; i < 10; ++i) {
        KgrbImage image = grabber.lockNextImage(-1);
        grabber.unlockNextImage(image);
    }
    const KipImageFormat& format = grabber.getcrFormat(0);
    state.SetLabel(std::to_string(format.getWidth()) + "x" + std::to_string(format.getHeight()) + " x"
                   + std::to_string(ports));
    double frames = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        KgrbImage image = grabber.lockNextImage(-1);
        ++perPort[std::min<size_t>(image.getImageInfo().sensorPortIndex, perPort.size() - 1)];
        grabber.unlockNextImage(image);
        ++frames;
    }
    const double cpu = threadCpuUs() - cpuBefore;
    const auto busy = std::count_if(perPort.begin(), perPort.end(), [](uint32_t n) { return n != 0; });
    if (state.iterations() >= 2 * int64_t(ports) && uint32_t(busy) != ports)
        state.SkipWithError("frames did not come from every port");
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu / std::max(frames, 1.0);
    state.SetBytesProcessed(int64_t(frames * double(format.getImageSize())));
}
BENCHMARK(BM_UsbGrabLockUnlock)
    ->Args({0x0B12, 1})
    ->Args({0x0B09, 1})
    ->Args({0xFC12, 1})
    ->Args({0xFB10, 1})
    ->Args({0xFC00, 2})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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
