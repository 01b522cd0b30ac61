// The USB road of a frame: KusbInterface::pipeInSplit of 1280 x 1024 frames (default chunk, two
// frames in flight) through the client, the device I/O calls, zelusb, the USB stack and a simulated
// camera, each beside a floor timed in turn with it in every iteration (bench/floorratio.h).
// - Unthrottled: the camera writes a counting pattern straight into the transfer's buffer; an
//   iteration is a block of 8 frames, then the floor: 8 memcpys of a frame into the two frame
//   buffers in turn, on the same clock. Target: x_memcpy (road time / memcpy time) at most 2, and
//   at least 400 MB/s (10 x the 40 MB/s USB 2.0 payload).
// - Paced: the camera produces 40 MB/s (80 packets every 1.024 ms). Target: mode 2 delivers at least
//   0.95 of it (ratio_40MBps, the camera's rate being the floor); modes 0 and 1 are reported beside.
// - The cost of one 512-byte read (record request + read + completion), in batches of 16 beside
//   as many plain system calls (x_syscall).

#include "driver/zelusb.h"
#include "foundation/transfers/khwtransfer.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"
#include "sim/usbdevice.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbwin32.h"

#include "bench/floorratio.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr uint32_t kFrame = 1280 * 1024;
constexpr double kUsbRate = 40e6; // bytes per second
constexpr size_t kPacedBlock = 80 * 512;              // whole packets: no short packet ends a read
constexpr auto kPacedPeriod = std::chrono::nanoseconds(1024000); // 40960 bytes / 1.024 ms = 40 MB/s

// The camera's counting pattern (period 256) copied in pieces of up to kPatternPiece bytes from
// any phase: a camera's DMA costs the host nothing, so the simulated one should cost no more than
// a plain copy (pieces of one packet made the pattern's own loop the largest item of the road).
constexpr size_t kPatternPiece = 64 * 1024;

std::vector<uint8_t> countingPattern()
{
    std::vector<uint8_t> p(kPatternPiece + 256);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = uint8_t(i);
    return p;
}

struct Road
{
    PnpManager pnp;
    std::unique_ptr<UsbBus> bus;
    std::shared_ptr<sim::UsbDevice> camera;
    std::unique_ptr<KusbWin32> usb;
    std::atomic<bool> paced{false};
    std::atomic<bool> stop{false};
    std::thread pacer;

    Road()
    {
        bus = std::make_unique<UsbBus>(pnp);
        if (zelusb::loadDriver(pnp) != STATUS_SUCCESS)
            std::abort();
        sim::UsbDevice::tConfig config;
        config.productId = 0x0B12;
        config.serialNumber = "1";
        config.endpoints = {{0x82, 2, 512, 0}, {0x08, 2, 512, 0}};
        camera = std::make_shared<sim::UsbDevice>(config);
        NTSTATUS status = STATUS_PENDING;
        PDEVICE_OBJECT pdo = bus->plug(camera, &status);
        if (!NT_SUCCESS(status))
            std::abort();
        const std::string path = interfacePathFromLinkName(zelusb::extensionOf(IoGetAttachedDevice(pdo))->InterfaceName);
        usb = std::make_unique<KusbWin32>();
        usb->open(KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0x0B12, "", "", 1, 1, 0,
                               std::make_unique<KusbDeviceKeyData>(path, false)));
        usb->setTransferTimeout(0);
        pacer = std::thread([this] { runPacer(); });
    }
    ~Road()
    {
        stop.store(true);
        pacer.join();
    }
    void unthrottled()
    {
        paced.store(false);
        camera->setInSource(0x82, [pattern = countingPattern(), next = size_t(0)](uint8_t* data, size_t length) mutable {
            // 256-byte period: copy from the pattern at the running phase, in pieces of up to kPatternPiece
            for (size_t done = 0; done < length;) {
                const size_t n = std::min(kPatternPiece, length - done);
                std::memcpy(data + done, pattern.data() + next, n);
                next = (next + n) % 256;
                done += n;
            }
            return length;
        });
    }
    void pacedAt40MBps()
    {
        camera->setInSource(0x82, nullptr);
        paced.store(true);
    }
    // Queues 40960 bytes every 1.024 ms while paced; deadline-based, so it does not drift.
    void runPacer()
    {
        const std::vector<uint8_t> block(kPacedBlock, 0x5A);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            next += kPacedPeriod;
            std::this_thread::sleep_until(next);
            if (paced.load())
                camera->queueIn(0x82, block);
            else
                next = std::chrono::steady_clock::now();
        }
    }
    static Road& instance()
    {
        static Road* road = new Road; // lives for the program: the bus threads keep running
        return *road;
    }
};

// Two frames in flight: wait for the older, submit it again.
void runFrames(benchmark::State& state, Road& road)
{
    std::vector<KuDataBuffer<unsigned char>> frames(2, KuDataBuffer<unsigned char>(kFrame));
    std::vector<KhwTransfer> inFlight(2);
    for (size_t i = 0; i < 2; ++i)
        inFlight[i] = road.usb->pipeInSplit(0x82, frames[i], 0);
    size_t next = 0;
    for (auto _ : state) {
        inFlight[next].checkPending();
        inFlight[next] = road.usb->pipeInSplit(0x82, frames[next], 0);
        next ^= 1;
    }
    for (auto& t : inFlight)
        t.wait();
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrame);
}

constexpr int kBlock = 8; // frames per iteration of the unthrottled road

void BM_PipeInSplitUnthrottled(benchmark::State& state)
{
    Road& road = Road::instance();
    road.unthrottled();
    road.usb->setQueueMode(uint32_t(state.range(0)));
    std::vector<KuDataBuffer<unsigned char>> frames(2, KuDataBuffer<unsigned char>(kFrame));
    // the floor's footprint is the road's: two frame buffers written in turn
    std::vector<uint8_t> from(kFrame, 1);
    std::vector<std::vector<uint8_t>> to(2, std::vector<uint8_t>(kFrame));
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] {
            KhwTransfer inFlight[2];
            for (int i = 0; i < kBlock; ++i) {
                const int slot = i & 1;
                if (i >= 2)
                    inFlight[slot].checkPending();
                inFlight[slot] = road.usb->pipeInSplit(0x82, frames[size_t(slot)], 0);
            }
            for (auto& t : inFlight)
                t.checkPending();
        });
        ratio.floor([&] {
            for (int i = 0; i < kBlock; ++i) {
                std::memcpy(to[size_t(i & 1)].data(), from.data(), kFrame);
                benchmark::DoNotOptimize(to[size_t(i & 1)].data());
                benchmark::ClobberMemory();
            }
        });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * kFrame);
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()) * kBlock, benchmark::Counter::kIsRate);
    ratio.report(state, "x_memcpy", kBlock);
}
BENCHMARK(BM_PipeInSplitUnthrottled)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PipeInSplitPaced40MBps(benchmark::State& state)
{
    Road& road = Road::instance();
    road.usb->setQueueMode(uint32_t(state.range(0)));
    road.pacedAt40MBps();
    runFrames(state, road);
    // delivered rate / 40 MB/s
    state.counters["ratio_40MBps"] = benchmark::Counter(double(state.iterations()) * kFrame / kUsbRate,
                                                     benchmark::Counter::kIsRate);
    road.unthrottled(); // drains what the pacer queued meanwhile with the next reads
}
BENCHMARK(BM_PipeInSplitPaced40MBps)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

void BM_Read512(benchmark::State& state)
{
    Road& road = Road::instance();
    road.unthrottled();
    road.usb->setQueueMode(2);
    KuDataBuffer<unsigned char> buffer(512);
    constexpr int kBatch = 16;
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] {
            for (int i = 0; i < kBatch; ++i)
                road.usb->pipeIn(0x82, buffer).checkPending();
        });
        ratio.floor([] {
            for (int i = 0; i < kBatch; ++i)
                zelbench::systemCall();
        });
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    ratio.report(state, "x_syscall", kBatch);
}
BENCHMARK(BM_Read512)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
