// zelethgrab: grabs frames from a simulated Ethernet camera started in this process, found through
// discovery on the loopback address, and prints frames/s, MB/s and lost/total packets beside what the
// server dropped. Usage:
//   zelethgrab [--frames N] [--size WxH] [--packet P] [--buffers N] [--rate FPS] [--pace MBPS]
//              [--drop P] [--duplicate P] [--reorder] [--late N] [--seed S]
#include "ethernet/kethcamera.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/kulog.h"
#include "foundation/kurtproperty.h"
#include "foundation/kusystem.h"
#include "sim/ethcameraserver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

using namespace KethCamProtocol;
namespace asio = boost::asio;

namespace {

struct Options
{
    uint32_t frames = 100;
    uint32_t width = 752;
    uint32_t height = 480;
    uint32_t packet = 1472;
    uint32_t buffers = 4;
    double rate = 0.0;
    double paceMBps = 0.0;
    double drop = 0.0;
    double duplicate = 0.0;
    bool reorder = false;
    uint32_t late = 0;
    uint32_t seed = 1;
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "zelethgrab: %s\nusage: zelethgrab [--frames N] [--size WxH] [--packet P] [--buffers N] [--rate FPS]\n"
                 "                  [--pace MBPS] [--drop P] [--duplicate P] [--reorder] [--late N] [--seed S]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        const auto number = [&](double low, double high) {
            const char* text = value();
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (!*text || *end || !(v >= low && v <= high))
                usage(("bad value for " + a).c_str());
            return v;
        };
        if (a == "--frames")
            o.frames = uint32_t(number(1, 1e9));
        else if (a == "--size") {
            const char* text = value();
            if (std::sscanf(text, "%ux%u", &o.width, &o.height) != 2 || !o.width || !o.height ||
                uint64_t(o.width) * o.height > (256u << 20))
                usage("bad --size");
        } else if (a == "--packet")
            o.packet = uint32_t(number(64, 65000));
        else if (a == "--buffers")
            o.buffers = uint32_t(number(1, 64));
        else if (a == "--rate")
            o.rate = number(0, 1e6);
        else if (a == "--pace")
            o.paceMBps = number(0, 1e6);
        else if (a == "--drop")
            o.drop = number(0, 1);
        else if (a == "--duplicate")
            o.duplicate = number(0, 1);
        else if (a == "--reorder")
            o.reorder = true;
        else if (a == "--late")
            o.late = uint32_t(number(0, 1000));
        else if (a == "--seed")
            o.seed = uint32_t(number(0, 4294967295.0));
        else
            usage(("unknown option " + a).c_str());
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    KuLog::instance().init("", KULOG_OFF, KULOG_WARNING, KULOG_OFF, false, "", "zelethgrab");

    sim::EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = o.rate;
    plan.bytesPerSecond = o.paceMBps * 1e6;
    plan.dropProbability = o.drop;
    plan.duplicateProbability = o.duplicate;
    plan.reverseOrder = o.reorder;
    plan.lateIds = o.late;
    plan.seed = o.seed;
    server.setImagePlan(plan);

    // Discovery on loopback only: this program never broadcasts.
    KethDiscoveryConfig discovery = KethDiscoveryConfig::fixed(
        {asio::ip::make_address("127.0.0.1")},
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server.getDiscoveryPort()));
    KethPnpCamera::setDefaultConfig(discovery);
    KethPnpCamera::instance().scan();
    if (KethPnpCamera::instance().getDeviceKeyList().empty()) {
        std::fprintf(stderr, "zelethgrab: no camera found\n");
        return 1;
    }
    const KhwDeviceKey key = *KethPnpCamera::instance().getDeviceKeyList().begin();
    std::printf("camera %s %s\n", key.toString().c_str(), key.getKeyData()->toString().c_str());

    try {
        KethCamera camera("", key);
        camera.init(false);
        // The packet size the server would publish.
        KuRtProperty packetSize(KethCamera::PACKET_SIZE_PROPERTY, "EthPacketSize", "packet size", KuBaseProperty::PROPERTY_TYPE_INT,
                                KuVariant(int32_t(o.packet)), false, KuVariant(), KuVariant(), KuVariant(), KuVariant(),
                                KuBaseProperty::PROPERTY_TYPE_INT);
        camera.getPublicProvider().addProperty(&packetSize);
        KuDataBuffer<unsigned char> start(4, static_cast<unsigned char>(0));
        start[2] = uint8_t(o.packet);
        start[3] = uint8_t(o.packet >> 8);
        const CmdFrame reply = camera.getrControlPipe().sendCmdWaitReply(CMD_START, start, true);
        if (reply.getCode() != CMD_REPLY_START || reply.payload.getLength() < 2) {
            std::fprintf(stderr, "zelethgrab: start refused\n");
            return 1;
        }
        camera.setServerImagePort(uint16_t(reply.payload[0] | reply.payload[1] << 8));

        const uint32_t bytes = o.width * o.height;
        std::vector<KuDataBuffer<unsigned char>> buffers;
        for (uint32_t i = 0; i < o.buffers; ++i)
            buffers.emplace_back(bytes, camera.getBufferAllocator());
        KethCameraImageIo& io = *camera.getImageIo();
        std::deque<std::pair<KhwSingleTransfer, uint32_t>> inFlight;
        uint32_t issued = 0;
        uint32_t done = 0;
        uint32_t failed = 0;
        const auto begin = std::chrono::steady_clock::now();
        const std::clock_t cpuBegin = std::clock();
        for (; issued < o.buffers && issued < o.frames; ++issued)
            inFlight.emplace_back(io.read(buffers[issued]), issued);
        while (!inFlight.empty()) {
            auto [image, index] = inFlight.front();
            inFlight.pop_front();
            if (!image.wait()) {
                ++failed;
                if (image.getInfo()->errorCode != 4)
                    std::fprintf(stderr, "zelethgrab: image failed with code %u\n", image.getInfo()->errorCode);
            }
            ++done;
            if (issued < o.frames) {
                inFlight.emplace_back(io.read(buffers[index]), index);
                ++issued;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = double(std::clock() - cpuBegin) / CLOCKS_PER_SEC;
        const uint64_t lost = io.getLostPacketCount();
        const uint64_t total = io.getExpectedPacketCount();
        const uint64_t dropped = server.getImageCounters().packetsDropped.load();
        std::printf("size %ux%u (%u bytes), packet %u, buffers %u, rate %g, pace %g MB/s, drop %g, duplicate %g, "
                    "reorder %d, late %u, seed %u\n",
                    o.width, o.height, bytes, o.packet, o.buffers, o.rate, o.paceMBps, o.drop, o.duplicate, int(o.reorder),
                    o.late, o.seed);
        std::printf("frames %u in %.3f s: %.1f frames/s, %.1f MB/s, lost/total %llu/%llu packets, images with loss %u, "
                    "server dropped %llu, CPU %.3f s (%.3f ms per MB, both threads)\n",
                    done, seconds, done / seconds, double(done) * bytes / seconds / 1e6, (unsigned long long)lost,
                    (unsigned long long)total, failed, (unsigned long long)dropped, cpu,
                    cpu * 1000.0 / (double(done) * bytes / 1e6));
        camera.getPublicProvider().removeProperty(&packetSize);
        for (auto& buffer : buffers)
            buffer = KuDataBuffer<unsigned char>();
        return lost == dropped ? 0 : 3;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelethgrab: %s\n", error.what());
        return 1;
    }
}
