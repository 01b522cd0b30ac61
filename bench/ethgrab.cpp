// The Ethernet camera grabber end to end: the in-process simulated camera server on 127.0.0.1 sends
// unpaced Mono8 frames of 752x480 and 1280x1024 bytes in 1472-byte datagrams; the grabber locks and
// unlocks each. Floor in the same run: a loopback UDP pair, one thread sending the same datagrams
// with sendmmsg, the measured thread receiving them with recvmmsg.
// Counters: frames/s and CPU microseconds per frame of the measuring thread (CLOCK_THREAD_CPUTIME_ID).
// Under packet loss (BM_EthGrabLoss, 752x480 and 2592x1944, paced at 30 frames/s and unpaced):
// complete frames per second beside the ideal for the loss.
#include "bench/threadcpu.h"
#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/kulog.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "grabber/kxgrbbaseerror.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "image/kipimageformat.h"
#include "sim/ethcameraserver.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace {

constexpr uint32_t PACKET = 1472;

using zelbench::threadCpuUs;

void initOnce()
{
    static const bool done = [] {
        KuLog::instance().init("", KULOG_OFF, KULOG_ERROR, KULOG_OFF, false, "", "bench");
        KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
            {asio::ip::make_address("127.0.0.1")}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
        khwRegisterSensorDrivers();
        return true;
    }();
    (void)done;
}

// The simulated camera with its grabber serving one Mono8 format of w x h, and the camera and the
// grabber opened on it, synchronised and started.
struct Rig
{
    Rig(uint32_t w, uint32_t h, const sim::EthCameraServer::ImagePlan& plan)
    {
        initOnce();
        server.enableCamera({});
        sim::EthCameraServer::GrabberModel model;
        model.formats = {{kip::GRAY_8_BYTE, 0, w, h, "Mono8", w, w * h}};
        model.publishDesign = false;
        server.enableGrabber(model);
        server.start("127.0.0.1");
        server.setImagePlan(plan);
        std::vector<unsigned char> reply(84, 0);
        KethCamProtocol::writeU32(reply.data(), 0x00020007);
        const KhwDeviceKey key(KhwDeviceKey::ETH, 0x7A3E, 0x5001, "Zelbart", "EthCam", 42, 1, 0,
                               std::make_unique<KethDeviceKeyData>(
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()),
                                   asio::ip::make_address("127.0.0.1"), false, 0, KuDataBuffer<unsigned char>(84, reply.data())));
        camera = std::make_unique<KethCamera>("", key);
        camera->init(true);
        grabber = std::make_unique<KgrbEthCamera>("", camera.get());
        grabber->exposeSensorProperties();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((grabber->getPipeline(0).m_imageSize == 0 || grabber->getServerTickRate() == 0) &&
               std::chrono::steady_clock::now() < deadline)
            grabber->process();
        grabber->start();
    }
    ~Rig()
    {
        grabber->stop();
        grabber.reset();
        camera.reset();
        server.stop();
    }

    sim::EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
    std::unique_ptr<KgrbEthCamera> grabber;
};

void BM_EthGrabLockUnlock(benchmark::State& state)
{
    Rig rig(uint32_t(state.range(0)), uint32_t(state.range(1)), {});
    KgrbEthCamera& grabber = *rig.grabber;
    for (int i = 0; i < 10; ++i) {
        KgrbImage image = grabber.lockNextImage(0);
        grabber.unlockNextImage(image);
    }
    double frames = 0, skipped = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        KgrbImage image = grabber.lockNextImage(0);
        skipped += image.getImageInfo().framesSkipped;
        grabber.unlockNextImage(image);
        ++frames;
    }
    const double cpu = threadCpuUs() - cpuBefore;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu / std::max(frames, 1.0);
    state.counters["skipped"] = skipped;
}

// Complete frames per second under injected packet loss (range 2: lost packets per 10000), with the
// server paced at range 3 frames per second (0: unpaced). The protocol has no resend: an image with a
// lost packet is never complete, and the grabber restarts acquisition after it. The ideal for the
// loss is the pace times the share of images the server sent without a lost packet in the same run;
// "of_ideal" is the measured rate over it. An iteration is one lock: an image, or ten failed restarts
// in a row, after which the grabber is stopped and started as the application does.
void BM_EthGrabLoss(benchmark::State& state)
{
    const double pace = double(state.range(3));
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = pace;
    plan.dropProbability = double(state.range(2)) / 10000.0;
    plan.seed = 7;
    Rig rig(uint32_t(state.range(0)), uint32_t(state.range(1)), plan);
    KgrbEthCamera& grabber = *rig.grabber;
    const sim::EthCameraServer::ImageCounters& sent = rig.server.getImageCounters();
    const uint32_t sentBefore = sent.imagesSent.load();
    const uint32_t withDropsBefore = sent.imagesIncomplete.load();
    double frames = 0, failedRuns = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        try {
            KgrbImage image = grabber.lockNextImage(0);
            grabber.unlockNextImage(image);
            ++frames;
        } catch (const KxGrbMaxStartCounterError&) {
            ++failedRuns;
            grabber.stop();
            grabber.start();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double images = double(sent.imagesSent.load() - sentBefore);
    const double whole = images - double(sent.imagesIncomplete.load() - withDropsBefore);
    const double share = images > 0 ? whole / images : 0.0;
    const double rate = frames / seconds;
    state.counters["frames/s"] = rate;
    state.counters["whole_share"] = share;
    state.counters["failed_runs"] = failedRuns;
    if (pace > 0) {
        const double ideal = pace * share;
        state.counters["ideal/s"] = ideal;
        // Without a single whole image nothing can be delivered: the ideal 0 is met.
        state.counters["of_ideal"] = ideal > 0 ? rate / ideal : 1.0;
    } else {
        state.counters["sent/s"] = images / seconds;
    }
}

// The floor: the same datagrams over a loopback UDP pair, no protocol.
void BM_EthGrabUdpFloor(benchmark::State& state)
{
    const uint32_t bytes = uint32_t(state.range(0) * state.range(1));
    const uint32_t count = (bytes + PACKET - 1) / PACKET;
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t length = sizeof(local);
    ::bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&local), &length);
    int size = int(4 * bytes * 2);
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::connect(tx, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    constexpr uint32_t BATCH = 64;
    std::atomic<bool> stop{false};
    // The sender keeps about four frames ahead of the receiver, as the grabber's ring does.
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sentCount{0};
    std::thread sender([&] {
        std::vector<unsigned char> data(size_t(BATCH) * PACKET, 0x5A);
        std::array<mmsghdr, BATCH> messages{};
        std::array<iovec, BATCH> vectors{};
        for (uint32_t j = 0; j < BATCH; ++j) {
            vectors[j] = iovec{data.data() + size_t(j) * PACKET, PACKET};
            messages[j].msg_hdr.msg_iov = &vectors[j];
            messages[j].msg_hdr.msg_iovlen = 1;
        }
        uint64_t sent = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (sent > received.load(std::memory_order_relaxed) + 2ull * count) {
                std::this_thread::yield();
                continue;
            }
            const int n = ::sendmmsg(tx, messages.data(), BATCH, 0);
            if (n > 0) {
                sent += uint64_t(n);
                sentCount.store(sent, std::memory_order_relaxed);
            }
        }
    });
    std::vector<unsigned char> memory(size_t(BATCH) * PACKET);
    std::array<mmsghdr, BATCH> messages{};
    std::array<iovec, BATCH> vectors{};
    for (uint32_t j = 0; j < BATCH; ++j) {
        vectors[j] = iovec{memory.data() + size_t(j) * PACKET, PACKET};
        messages[j].msg_hdr.msg_iov = &vectors[j];
        messages[j].msg_hdr.msg_iovlen = 1;
    }
    double frames = 0, lost = 0;
    uint64_t got = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        const uint64_t target = got + count;
        while (got < target) {
            const int n = ::recvmmsg(rx, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                got += uint64_t(n);
                received.store(got, std::memory_order_relaxed);
            } else if (sentCount.load(std::memory_order_relaxed) >= got + 2ull * count) {
                // The sender is held and the socket is empty: the rest was dropped by the kernel.
                const uint64_t sent = sentCount.load(std::memory_order_relaxed);
                lost += double(sent - got);
                got = sent;
                received.store(got, std::memory_order_relaxed);
            }
        }
        ++frames;
    }
    const double cpu = threadCpuUs() - cpuBefore;
    stop = true;
    sender.join();
    ::close(tx);
    ::close(rx);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu / std::max(frames, 1.0);
    state.counters["lost"] = lost;
}

void args(benchmark::internal::Benchmark* b)
{
    b->Args({752, 480})->Args({1280, 1024})->ArgNames({"w", "h"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

} // namespace

void lossArgs(benchmark::internal::Benchmark* b)
{
    for (const int64_t pace : {30, 0})
        for (const auto& size : {std::pair<int64_t, int64_t>{752, 480}, {2592, 1944}})
            for (const int64_t loss : {0, 1, 10, 100})
                b->Args({size.first, size.second, loss, pace});
    b->ArgNames({"w", "h", "loss_per_10k", "fps"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
}

BENCHMARK(BM_EthGrabLockUnlock)->Apply(args);
BENCHMARK(BM_EthGrabLoss)->Apply(lossArgs);
BENCHMARK(BM_EthGrabUdpFloor)->Apply(args);
BENCHMARK_MAIN();
