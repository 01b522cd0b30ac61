// Images over UDP from the in-process simulated camera server on 127.0.0.1: the Ethernet camera's
// image input (4 buffers in flight) beside a plain recvmmsg loop that receives the same stream from
// the same server in the same run. Payload paced at 1 Gbit/s (125 MB/s) and unpaced (a loss probe),
// packet sizes 1472 and 8972, frames of 752x480 and 1280x1024 bytes.
// Counters: frames/s and MB/s (rates), lost and total packets, CPU ms per MB of the receiving
// thread, and the paced rate in frames/s.
#include "ethernet/kethcamera.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/kulog.h"
#include "foundation/kurtproperty.h"
#include "foundation/kusystem.h"
#include "sim/ethcameraserver.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace KethCamProtocol;
namespace asio = boost::asio;

namespace {

constexpr double GIGABIT_PAYLOAD = 125e6;
constexpr uint32_t IN_FLIGHT = 4;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A started camera on a camera server, the packet size published as the server would.
struct Rig
{
    Rig(uint32_t packetSize, bool paced)
    {
        static const bool logInit = [] {
            KuLog::instance().init("", KULOG_OFF, KULOG_ERROR, KULOG_OFF, false, "", "bench");
            // The process-wide enumerator pings loopback only.
            KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
                {asio::ip::make_address("127.0.0.1")}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
            return true;
        }();
        (void)logInit;
        server.enableCamera({});
        server.start("127.0.0.1");
        sim::EthCameraServer::ImagePlan plan;
        plan.bytesPerSecond = paced ? GIGABIT_PAYLOAD : 0.0;
        server.setImagePlan(plan);
        std::vector<unsigned char> reply(84, 0);
        writeU32(reply.data(), 0x00020007);
        const KhwDeviceKey key(KhwDeviceKey::ETH, 0x7A3E, 0x5001, "Zelbart", "EthCam", 42, 1, 0,
                               std::make_unique<KethDeviceKeyData>(
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()),
                                   asio::ip::make_address("127.0.0.1"), false, 0,
                                   KuDataBuffer<unsigned char>(84, reply.data())));
        camera = std::make_unique<KethCamera>("", key);
        camera->init(false);
        packetProperty = std::make_unique<KuRtProperty>(
            KethCamera::PACKET_SIZE_PROPERTY, "EthPacketSize", "packet size", KuBaseProperty::PROPERTY_TYPE_INT,
            KuVariant(int32_t(packetSize)), false, KuVariant(), KuVariant(), KuVariant(), KuVariant(),
            KuBaseProperty::PROPERTY_TYPE_INT);
        camera->getPublicProvider().addProperty(packetProperty.get());
        KuDataBuffer<unsigned char> start(4, static_cast<unsigned char>(0));
        start[2] = uint8_t(packetSize);
        start[3] = uint8_t(packetSize >> 8);
        const CmdFrame answer = camera->getrControlPipe().sendCmdWaitReply(CMD_START, start, true);
        camera->setServerImagePort(uint16_t(answer.payload[0] | answer.payload[1] << 8));
    }
    ~Rig()
    {
        camera->getPublicProvider().removeProperty(packetProperty.get());
        camera.reset();
    }
    sim::EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
    std::unique_ptr<KuRtProperty> packetProperty;
};

void report(benchmark::State& state, double frames, double bytes, double cpuMs, uint64_t lost, uint64_t total,
            bool paced)
{
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["lost"] = double(lost);
    state.counters["total"] = double(total);
    state.counters["cpu_ms/MB"] = bytes > 0 ? cpuMs / (bytes / 1e6) : 0.0;
    state.counters["paced_fps"] = paced ? GIGABIT_PAYLOAD / (bytes / std::max(frames, 1.0)) : 0.0;
}

// The camera's image input: each iteration is one frame, 4 in flight.
void BM_EthImageIo(benchmark::State& state)
{
    const uint32_t bytes = uint32_t(state.range(0) * state.range(1));
    const uint32_t P = uint32_t(state.range(2));
    const bool paced = state.range(3) != 0;
    Rig rig(P, paced);
    KethCameraImageIo& io = *rig.camera->getImageIo();
    std::vector<KuDataBuffer<unsigned char>> buffers;
    for (uint32_t i = 0; i < IN_FLIGHT; ++i)
        buffers.emplace_back(bytes, rig.camera->getBufferAllocator());
    std::deque<std::pair<KhwSingleTransfer, uint32_t>> inFlight;
    for (uint32_t i = 0; i < IN_FLIGHT; ++i)
        inFlight.emplace_back(io.read(buffers[i]), i);
    const uint64_t lostBefore = io.getLostPacketCount();
    const uint64_t totalBefore = io.getExpectedPacketCount();
    const double cpuBefore = threadCpuMs();
    double frames = 0;
    for (auto _ : state) {
        auto [image, index] = inFlight.front();
        inFlight.pop_front();
        image.wait();
        ++frames;
        inFlight.emplace_back(io.read(buffers[index]), index);
    }
    const double cpu = threadCpuMs() - cpuBefore;
    report(state, frames, frames * bytes, cpu, io.getLostPacketCount() - lostBefore,
           io.getExpectedPacketCount() - totalBefore, paced);
    io.cancelPendingIO();
    io.waitForAll();
}

// The floor: the same server and stream, received by one socket with recvmmsg into a buffer per
// frame in flight, the image requests and replies over the same control pipe.
void BM_EthRecvmmsgFloor(benchmark::State& state)
{
    const uint32_t bytes = uint32_t(state.range(0) * state.range(1));
    const uint32_t P = uint32_t(state.range(2));
    const bool paced = state.range(3) != 0;
    Rig rig(P, paced);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t length = sizeof(local);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    int size = int(IN_FLIGHT * bytes * 2);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    const uint16_t port = ntohs(local.sin_port);
    const uint32_t count = bytes / P + (bytes % P > 4 ? 1 : 0);
    std::vector<unsigned char> memory(size_t(IN_FLIGHT) * (bytes / P + 1) * P);
    constexpr uint32_t BATCH = 64;
    std::array<mmsghdr, BATCH> messages{};
    std::array<iovec, BATCH> vectors{};
    KethControlPipe& pipe = rig.camera->getrControlPipe();
    uint32_t nextId = 0x40000000;
    struct Request
    {
        KhwSingleTransfer transfer;
        uint32_t firstId;
        uint32_t got;
    };
    std::deque<Request> requests; // oldest first
    const auto request = [&] {
        unsigned char payload[12] = {};
        writeU32(payload, nextId);
        writeU32(payload + 4, bytes);
        payload[8] = uint8_t(port);
        payload[9] = uint8_t(port >> 8);
        requests.push_back(Request{pipe.sendCmd(CMD_GET_IMAGE, KuDataBuffer<unsigned char>(12, payload)), nextId, 0});
        nextId += count;
    };
    for (uint32_t i = 0; i < IN_FLIGHT; ++i)
        request();
    uint64_t received = 0;
    uint64_t expected = 0;
    uint32_t slot = 0;
    const uint32_t slots = uint32_t(memory.size() / P);
    const double cpuBefore = threadCpuMs();
    double frames = 0;
    for (auto _ : state) {
        // One frame: its packets (or its reply and 100 ms), then the next request.
        int64_t graceEnd = 0;
        while (requests.front().got < count) {
            for (uint32_t j = 0; j < BATCH; ++j) {
                vectors[j] = iovec{memory.data() + size_t((slot + j) % slots) * P, P};
                messages[j].msg_hdr = msghdr{};
                messages[j].msg_hdr.msg_iov = &vectors[j];
                messages[j].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
            for (int j = 0; j < n; ++j) {
                const uint32_t id = readU32(memory.data() + size_t((slot + uint32_t(j)) % slots) * P);
                for (Request& r : requests)
                    if (id - r.firstId < count) {
                        ++r.got;
                        break;
                    }
            }
            if (n > 0) {
                slot = (slot + uint32_t(n)) % slots;
                continue;
            }
            pipe.process();
            if (requests.front().transfer.getFinishedFlag()) {
                if (graceEnd == 0)
                    graceEnd = kuPerformanceCounter() + 100'000'000;
                else if (kuPerformanceCounter() > graceEnd)
                    break;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1);
        }
        requests.front().transfer.wait();
        received += requests.front().got;
        expected += count;
        requests.pop_front();
        ++frames;
        request();
    }
    const double cpu = threadCpuMs() - cpuBefore;
    report(state, frames, frames * bytes, cpu, expected - received, expected, paced);
    for (auto& r : requests)
        r.transfer.wait();
    ::close(fd);
}

void args(benchmark::internal::Benchmark* b)
{
    for (const auto& size : {std::array<int64_t, 2>{752, 480}, std::array<int64_t, 2>{1280, 1024}})
        for (int64_t P : {1472, 8972})
            for (int64_t paced : {1, 0})
                b->Args({size[0], size[1], P, paced});
    b->ArgNames({"w", "h", "P", "paced"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

} // namespace

BENCHMARK(BM_EthImageIo)->Apply(args);
BENCHMARK(BM_EthRecvmmsgFloor)->Apply(args);
BENCHMARK_MAIN();
