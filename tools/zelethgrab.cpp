// zelethgrab: grabs frames from an Ethernet camera server and prints frames/s, MB/s and lost/total
// packets. The server is
//   --server HOST:PORT   the one whose discovery port that is (zelethcamsim prints it as discovery=),
//   else the one the discovery setting ZELBART_ETH_DISCOVERY names, when it is set,
//   else a simulated camera started in this process on 127.0.0.1, with the fault options below; its
//        own count of the packets it dropped of the images taken is printed beside, and the exit
//        code is 3 when the two differ.
// An image that failed for another reason than packets lost on the way (the camera's stall, its
// silence, a broken connection) is said with its code, their number closes the run and the exit
// code is 4.
// The image size is --size, else the server's current format (CMD_GET_FORMAT), else 752x480; the
// packet size is --packet (set on the server's packet size setting), else the server's. Usage:
//   zelethgrab [--server HOST:PORT] [--frames N] [--size WxH] [--packet P] [--buffers N]
//              [--rate FPS] [--pace MBPS] [--drop P] [--duplicate P] [--reorder] [--late N] [--seed S]
#include "ethernet/kethcamera.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/log/kulog.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/core/kusystem.h"
#include "sim/ethcameraserver.h"
#include "tools/common/toolusage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace KethCamProtocol;
namespace asio = boost::asio;

namespace {

struct Options
{
    std::string server;
    uint32_t frames = 100;
    uint32_t width = 0; // 0: the server's format
    uint32_t height = 0;
    uint32_t packet = 0; // 0: the server's
    uint32_t buffers = 4;
    double rate = 0.0;
    double paceMBps = 0.0;
    double drop = 0.0;
    double duplicate = 0.0;
    bool reorder = false;
    uint32_t late = 0;
    uint32_t seed = 1;
    bool faults = false; // a fault or pacing option was given
};

const zeltool::Usage kUsage{
    "zelethgrab",
    "usage: zelethgrab [--server HOST:PORT] [--frames N] [--size WxH] [--packet P] [--buffers N]\n"
    "                  [--rate FPS] [--pace MBPS] [--drop P] [--duplicate P] [--reorder] [--late N]\n"
    "                  [--seed S]\n",
    "Grabs frames from an Ethernet camera server and prints frames/s, MB/s and lost/total packets.\n"
    "  --server HOST:PORT  the server with that discovery port (zelethcamsim prints it as discovery=);\n"
    "                      else the one ZELBART_ETH_DISCOVERY names; else a simulated camera in this\n"
    "                      process on 127.0.0.1, which takes the options from --rate on\n"
    "  --frames N          frames to grab (default 100)\n"
    "  --size WxH          the image size (default: the server's format, else 752x480)\n"
    "  --packet P          the packet size set on the server (64 up to the largest; default: the server's)\n"
    "  --buffers N         images in flight (1 to 64, default 4)\n"
    "  --rate FPS          the simulated camera's frame rate\n"
    "  --pace MBPS         the simulated camera's send rate\n"
    "  --drop P, --duplicate P  the probability (0 to 1) that a packet is dropped or sent twice\n"
    "  --reorder           the packets of an image in reverse order\n"
    "  --late N            N datagrams of an image arrive after its reply\n"
    "  --seed S            the seed of the faults\n"
    "  -h, --help          this text\n"
    "Exit code 0 after the frames, 1 for a failure, 2 for a usage error, 3 when the simulated camera's\n"
    "count of dropped packets differs from the lost ones, 4 when an image failed for another reason than\n"
    "packets lost on the way (their number is said).\n"};

[[noreturn]] void usage(const std::string& why)
{
    std::exit(kUsage.error(why));
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage("missing value for " + a);
            return argv[++i];
        };
        const auto number = [&](double low, double high) {
            const char* text = value();
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            if (!*text || *end || !(v >= low && v <= high))
                usage("bad value for " + a);
            return v;
        };
        if (a == "--server")
            o.server = value();
        else if (a == "--frames")
            o.frames = uint32_t(number(1, 1e9));
        else if (a == "--size") {
            const char* text = value();
            char tail = 0;
            if (std::sscanf(text, "%ux%u%c", &o.width, &o.height, &tail) != 2 || !o.width || !o.height ||
                uint64_t(o.width) * o.height > (64u << 20))
                usage("bad --size");
        } else if (a == "--packet")
            o.packet = uint32_t(number(64, KethCamera::MAX_PACKET_SIZE));
        else if (a == "--buffers")
            o.buffers = uint32_t(number(1, 64));
        else if (a == "--rate")
            o.rate = number(0, 1e6), o.faults = true;
        else if (a == "--pace")
            o.paceMBps = number(0, 1e6), o.faults = true;
        else if (a == "--drop")
            o.drop = number(0, 1), o.faults = true;
        else if (a == "--duplicate")
            o.duplicate = number(0, 1), o.faults = true;
        else if (a == "--reorder")
            o.reorder = true, o.faults = true;
        else if (a == "--late")
            o.late = uint32_t(number(0, 1000)), o.faults = true;
        else if (a == "--seed")
            o.seed = uint32_t(number(0, 4294967295.0)), o.faults = true;
        else if (zeltool::isHelp(argv[i]))
            std::exit(kUsage.help());
        else
            usage("unknown option " + a);
    }
    return o;
}

// HOST:PORT of an IPv4 address; the local address from which it is reached.
KethDiscoveryConfig serverDiscovery(const std::string& text)
{
    const size_t colon = text.rfind(':');
    boost::system::error_code error;
    const auto host = asio::ip::make_address_v4(text.substr(0, colon == std::string::npos ? 0 : colon), error);
    char* end = nullptr;
    const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (error || colon == std::string::npos || !end || *end || port == 0 || port > 65535)
        usage("bad --server (HOST:PORT, an IPv4 address and the server's discovery port)");
    const asio::ip::udp::endpoint target(host, uint16_t(port));
    asio::io_context context;
    asio::ip::udp::socket probe(context, asio::ip::udp::v4());
    probe.connect(target, error);
    if (error)
        usage("no route to " + text);
    return KethDiscoveryConfig::fixed({probe.local_endpoint().address()}, target);
}

// The server's current image size (CMD_GET_FORMAT {index, line size, image size}); nothing when it
// does not answer with a format.
std::optional<uint32_t> serverImageSize(KethCamera& camera)
{
    const CmdFrame reply = camera.getrControlPipe().sendCmdWaitReply(CMD_GET_FORMAT, KuDataBuffer<unsigned char>(), false);
    if (reply.getCode() != CMD_NOTIFY_FORMAT || reply.payload.getLength() < 12)
        return std::nullopt;
    return readU32(reply.payload.getConstPtr() + 8);
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    KuLog::instance().init("", KULOG_OFF, KULOG_WARNING, KULOG_OFF, false, "", "zelethgrab");

    const bool external = !o.server.empty() || std::getenv("ZELBART_ETH_DISCOVERY");
    if (external && o.faults)
        usage("pacing and fault options apply to the simulated camera of this process only");
    std::unique_ptr<sim::EthCameraServer> server;
    if (!o.server.empty()) {
        KethPnpCamera::setDefaultConfig(serverDiscovery(o.server));
    } else if (!external) {
        server = std::make_unique<sim::EthCameraServer>();
        server->enableCamera({});
        server->start("127.0.0.1");
        sim::EthCameraServer::ImagePlan plan;
        plan.framesPerSecond = o.rate;
        plan.bytesPerSecond = o.paceMBps * 1e6;
        plan.dropProbability = o.drop;
        plan.duplicateProbability = o.duplicate;
        plan.reverseOrder = o.reorder;
        plan.lateIds = o.late;
        plan.seed = o.seed;
        server->setImagePlan(plan);
        // Discovery on loopback only: this program never broadcasts for its own server.
        KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
            {asio::ip::make_address("127.0.0.1")},
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server->getDiscoveryPort())));
    }
    KethPnpCamera::instance().scan();
    if (KethPnpCamera::instance().getDeviceKeyList().empty()) {
        std::fprintf(stderr, "zelethgrab: no camera found\n");
        return 1;
    }
    const KhwDeviceKey key = *KethPnpCamera::instance().getDeviceKeyList().begin();
    std::printf("camera %s %s\n", key.toString().c_str(), key.getKeyData()->toString().c_str());

    try {
        KethCamera camera("", key);
        camera.init(true);
        if (o.packet != 0) {
            const KuPropertyReference packetSize = camera.getPublicProvider().getPropertyReference(KethCamera::PACKET_SIZE_PROPERTY);
            if (!packetSize.isValid() || packetSize.getType() != KuBaseProperty::PROPERTY_TYPE_INT) {
                std::fprintf(stderr, "zelethgrab: the server has no packet size setting\n");
                return 1;
            }
            (void)packetSize.set<int32_t>(int32_t(o.packet));
        }
        const uint32_t packet = camera.getMaxPacketSize(0);
        uint32_t bytes = o.width * o.height;
        if (bytes == 0) {
            const std::optional<uint32_t> size = serverImageSize(camera);
            bytes = size && *size != 0 ? *size : 752 * 480;
        }
        KuDataBuffer<unsigned char> start(8, static_cast<unsigned char>(0));
        writeU32(start.getPtr() + 4, packet);
        const CmdFrame reply = camera.getrControlPipe().sendCmdWaitReply(CMD_START, start, true);
        if (reply.getCode() != CMD_REPLY_START || reply.payload.getLength() < 2) {
            std::fprintf(stderr, "zelethgrab: start refused\n");
            return 1;
        }
        camera.setServerImagePort(uint16_t(reply.payload[0] | reply.payload[1] << 8));

        std::vector<KuDataBuffer<unsigned char>> buffers;
        for (uint32_t i = 0; i < o.buffers; ++i)
            buffers.emplace_back(bytes, camera.getBufferAllocator());
        KethCameraImageIo& io = *camera.getImageIo();
        std::deque<std::pair<KhwSingleTransfer, uint32_t>> inFlight;
        uint32_t issued = 0;
        uint32_t done = 0;
        uint32_t failed = 0;
        uint32_t broken = 0; // failed for another reason than lost packets
        // The frame counter of each image taken: while an image waits for its grace the image
        // input asks the camera for spare images, so the server's own totals also count images
        // no read took.
        std::vector<uint32_t> taken;
        taken.reserve(o.frames);
        const auto begin = std::chrono::steady_clock::now();
        const std::clock_t cpuBegin = std::clock();
        for (; issued < o.buffers && issued < o.frames; ++issued)
            inFlight.emplace_back(io.read(buffers[issued]), issued);
        while (!inFlight.empty()) {
            auto [image, index] = inFlight.front();
            inFlight.pop_front();
            if (!image.wait()) {
                ++failed;
                if (image.getInfo()->errorCode != 4) {
                    ++broken;
                    std::fprintf(stderr, "zelethgrab: image failed with code %u\n", image.getInfo()->errorCode);
                }
            }
            const KuVariant& user = image.getUserData();
            if (user.isType<CmdReplyImageParams>())
                taken.push_back(user.getcr<CmdReplyImageParams>().frameCounter);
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
        std::printf("image %u bytes, packet %u, buffers %u\n", bytes, packet, o.buffers);
        if (server)
            std::printf("simulated: rate %g, pace %g MB/s, drop %g, duplicate %g, reorder %d, late %u, seed %u\n", o.rate,
                        o.paceMBps, o.drop, o.duplicate, int(o.reorder), o.late, o.seed);
        std::printf("frames %u in %.3f s: %.1f frames/s, %.1f MB/s, lost/total %llu/%llu packets, images with loss %u, "
                    "CPU %.3f s (%.3f ms per MB, all threads)\n",
                    done, seconds, done / seconds, double(done) * bytes / seconds / 1e6, (unsigned long long)lost,
                    (unsigned long long)total, failed, cpu, cpu * 1000.0 / (double(done) * bytes / 1e6));
        for (auto& buffer : buffers)
            buffer = KuDataBuffer<unsigned char>();
        if (broken != 0) {
            std::fprintf(stderr, "zelethgrab: %u of %u images failed\n", broken, done);
            return 4;
        }
        if (!server)
            return 0;
        uint64_t dropped = 0;
        for (const uint32_t frame : taken)
            dropped += server->getDamagedDatagrams(frame);
        std::printf("server dropped %llu\n", (unsigned long long)dropped);
        return lost == dropped ? 0 : 3;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelethgrab: %s\n", error.what());
        return 1;
    }
}
