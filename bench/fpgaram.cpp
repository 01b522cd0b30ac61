// The FPGA RAM through command tokens: a 16 MiB KusbFpgaFX2 RAM read and write (runs of 256 words,
// pieces of 1 MiB, each with its address setting) through the USB client, the device I/O calls,
// zelusb, the USB stack and the simulated FX2 with its FPGA, beside a plain pipeInSplit and
// pipeOutSplit of the same bytes on the same device in the same run (alternating). On both roads
// the device takes the bytes from, or keeps them in, a memory of its own.
// - Argument 0: the device moves bytes as fast as it can, so the host's work shows.
// - Argument 40: the device's bus moves 40 MB/s (high-speed USB), token bytes included.
// Target: the token road reaches at least 0.8 of the plain rate ("ratio").

#include "driver/zelusb.h"
#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kumemchunk.h"
#include "hardware/khwcy22393.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"
#include "sim/fpgamodel.h"
#include "sim/fx2fpgadevice.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbfpgafx2.h"
#include "usb/kusbfx2.h"
#include "usb/kusbwin32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr uint32_t kBytes = 16u << 20;
constexpr uint8_t kPlainOut = 0x02;
constexpr uint8_t kPlainIn = 0x82;

// The board with one more OUT endpoint for the plain writes, whose bytes land in a device memory
// of their own as the FPGA's land in its RAM: both roads end with the bytes kept by the device.
class Board : public sim::Fx2FpgaDevice
{
public:
    explicit Board(const tConfig& config) : Fx2FpgaDevice(config), m_memory(kBytes) {}

    // Bytes per second of the bus; 0: unlimited.
    void setBusRate(double bytesPerSecond) { m_rate.store(bytesPerSecond); }

    tResult bulkIn(uint8_t endpointAddress, uint8_t* data, size_t length, size_t transferred) override
    {
        const tResult r = Fx2FpgaDevice::bulkIn(endpointAddress, data, length, transferred);
        pace(r.bytes);
        return r;
    }
    tResult bulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length, size_t transferred) override
    {
        const tResult r = Fx2FpgaDevice::bulkOut(endpointAddress, data, length, transferred);
        pace(r.bytes);
        return r;
    }

protected:
    void onBulkOut(uint8_t endpointAddress) override
    {
        if (endpointAddress != kPlainOut) {
            Fx2FpgaDevice::onBulkOut(endpointAddress);
            return;
        }
        const std::vector<uint8_t> bytes = takeOut(kPlainOut);
        for (size_t done = 0; done < bytes.size();) {
            const size_t n = std::min(bytes.size() - done, m_memory.size() - m_at);
            std::memcpy(m_memory.data() + m_at, bytes.data() + done, n);
            done += n;
            m_at = (m_at + n) % m_memory.size();
        }
    }

private:
    // The bus is busy for the bytes' time: the device's calls wait until it is free again.
    void pace(size_t bytes)
    {
        const double rate = m_rate.load();
        if (rate <= 0 || bytes == 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (m_busFree < now)
            m_busFree = now;
        m_busFree += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(bytes) / rate));
        std::this_thread::sleep_until(m_busFree);
    }

    std::vector<uint8_t> m_memory;
    size_t m_at = 0; // bus thread only
    std::atomic<double> m_rate{0.0};
    std::chrono::steady_clock::time_point m_busFree; // bus thread only
};

struct Road
{
    PnpManager pnp;
    std::unique_ptr<UsbBus> bus;
    std::shared_ptr<Board> board;
    std::unique_ptr<KusbFX2> fx2;
    std::unique_ptr<KhwCY22393> clock;
    std::unique_ptr<KusbFpgaFX2> fpga;
    std::vector<uint8_t> source = std::vector<uint8_t>(kBytes);

    Road()
    {
        bus = std::make_unique<UsbBus>(pnp);
        if (zelusb::loadDriver(pnp) != STATUS_SUCCESS)
            std::abort();
        sim::Fx2FpgaDevice::tConfig config = sim::Fx2FpgaDevice::makeConfig(0xFC12, 0x1000);
        config.fx2.usb.endpoints.push_back({kPlainOut, 2, 0, 0});
        board = std::make_shared<Board>(config);
        NTSTATUS status = STATUS_PENDING;
        PDEVICE_OBJECT pdo = bus->plug(board, &status);
        if (!NT_SUCCESS(status))
            std::abort();
        const std::string path =
            interfacePathFromLinkName(zelusb::extensionOf(IoGetAttachedDevice(pdo))->InterfaceName);
        fx2 = std::make_unique<KusbFX2>(nullptr, KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0xFC12, "Zelbart", "Camera",
                                                              42, 10, 0,
                                                              std::make_unique<KusbDeviceKeyData>(path, false)));
        clock = std::make_unique<KhwCY22393>();
        fx2->connectI2cDevice(*clock, 0, 0);
        clock->setPllFrequency(KhwCY22393::REFERENCE, 48e6).checkPending();
        fpga = std::make_unique<KusbFpgaFX2>(*fx2);
        fpga->setBoardParameters(clock.get(), false, 64u << 20, 0x101);
        const std::vector<uint8_t> stream = sim::FpgaModel::makeStream(4096, 1);
        fpga->configureFpga(KuDataBuffer<unsigned char>(uint32_t(stream.size()), stream.data()));
        board->getFpga().setTokenLogging(false);

        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(i * 7 + i / 4093);
        board->setInSource(kPlainIn, [this, at = size_t(0)](uint8_t* data, size_t length) mutable {
            for (size_t done = 0; done < length;) {
                const size_t n = std::min(length - done, source.size() - at);
                std::memcpy(data + done, source.data() + at, n);
                done += n;
                at = (at + n) % source.size();
            }
            return length;
        });
    }
    static Road& instance()
    {
        static Road* road = new Road; // lives for the program: the bus threads keep running
        return *road;
    }
};

double secondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One FPGA transfer and one plain transfer of the same bytes per iteration; the time of the pair
// is reported, with both rates and their ratio.
void report(benchmark::State& state, double fpgaSeconds, double plainSeconds)
{
    const double bytes = double(state.iterations()) * kBytes;
    state.SetBytesProcessed(int64_t(bytes) * 2);
    state.counters["fpga_MBps"] = bytes / fpgaSeconds * 1e-6;
    state.counters["plain_MBps"] = bytes / plainSeconds * 1e-6;
    state.counters["ratio"] = plainSeconds / fpgaSeconds;
}

void BM_FpgaRamRead16MiB(benchmark::State& state)
{
    Road& road = Road::instance();
    road.board->setBusRate(double(state.range(0)) * 1e6);
    KhwBaseMemory& ram = road.fpga->getRamInterface();
    KuMemChunk chunk(KuDataBuffer<unsigned char>(kBytes), 0x100000);
    KuDataBuffer<unsigned char> plain(kBytes);
    double fpgaSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state) {
        fpgaSeconds += secondsOf([&] { ram.read(chunk).checkPending(); });
        plainSeconds += secondsOf([&] { road.fx2->getUsbInterface().pipeInSplit(kPlainIn, plain, 0).checkPending(); });
        benchmark::DoNotOptimize(chunk.getConstPtr());
    }
    report(state, fpgaSeconds, plainSeconds);
}
BENCHMARK(BM_FpgaRamRead16MiB)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FpgaRamRead16MiB)->Arg(40)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FpgaRamWrite16MiB(benchmark::State& state)
{
    Road& road = Road::instance();
    road.board->setBusRate(double(state.range(0)) * 1e6);
    KhwBaseMemory& ram = road.fpga->getRamInterface();
    const KuMemChunk chunk(KuDataBuffer<unsigned char>(kBytes, road.source.data()), 0x100000);
    double fpgaSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state) {
        fpgaSeconds += secondsOf([&] { ram.write(chunk).checkPending(); });
        plainSeconds += secondsOf([&] { road.fx2->getUsbInterface().pipeOutSplit(kPlainOut, chunk, 0).checkPending(); });
    }
    report(state, fpgaSeconds, plainSeconds);
}
BENCHMARK(BM_FpgaRamWrite16MiB)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FpgaRamWrite16MiB)->Arg(40)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
