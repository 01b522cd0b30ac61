// zelethcamsim: a simulated Ethernet camera with its own grabber, served on a loopback address until
// SIGTERM or SIGINT, or until its standard input (a pipe or terminal) closes. Images are paced at the
// sensor rate and show the simulated sensors' scene (grey steps, patches, fine detail, a moving bar
// and a scrolling strip), as bright as its exposure time x gain settings make it, or with
// --image pattern a byte pattern that names every byte's image and offset, so that a client can
// check each byte it receives.
// Once listening it prints one line for the client, e.g.
//   discovery=127.0.0.1:41234 control=127.0.0.1:40001 image=127.0.0.1:40002 size=752x480 fps=30
// (ZELBART_ETH_DISCOVERY="bind=127.0.0.1;target=127.0.0.1:41234" points discovery at it). Every
// setting a client changes is reported on standard error, e.g. "accepted PROPID_CAM_EXPOSURE_TIME_F
// = 12.5". Faults to
// try a client with: --loss and --duplicate (probability of each packet), --reorder (packets of an
// image in reverse order), --stall CODE (the first image requested is answered with the stall 100,
// 101 or 102), --reply-delay MS (each image's reply comes this much after its packets), --seed S.
// Usage:
//   zelethcamsim [--address A] [--port P] [--size WxH] [--fps F] [--pace MBPS] [--ports N]
//                [--image scene|pattern] [--loss P] [--duplicate P] [--reorder] [--stall CODE]
//                [--reply-delay MS] [--seed S]
#include "foundation/log/kulog.h"
#include "image/kipimageformat.h"
#include "sim/ethcameraserver.h"
#include "tools/common/toolusage.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

struct Options
{
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    uint32_t width = 752;
    uint32_t height = 480;
    double fps = 30.0;
    double paceMBps = 0.0;
    uint32_t ports = 1;
    bool pattern = false;
    double loss = 0.0;
    double duplicate = 0.0;
    bool reorder = false;
    uint32_t stall = 0;
    uint32_t replyDelayMs = 0;
    uint32_t seed = 1;
};

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        v |= uint32_t(bytes[at + i]) << (8 * i);
    return v;
}

// One line per accepted set: the setting's name and its new value as its type reads.
void reportSet(const sim::EthCameraServer::Property& property)
{
    const std::vector<uint8_t>& v = property.value;
    std::string text;
    char number[64];
    if (property.type == 1 && v.size() == 1) { // bool
        text = v[0] ? "true" : "false";
    } else if ((property.type == 2 || property.type == 5) && v.size() == 4) { // int, enum
        std::snprintf(number, sizeof number, property.type == 2 ? "%d" : "0x%08x", int32_t(u32At(v, 0)));
        text = number;
    } else if (property.type == 3 && v.size() == 4) { // float
        const uint32_t bits = u32At(v, 0);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        std::snprintf(number, sizeof number, "%g", double(f));
        text = number;
    } else {
        for (uint8_t b : v) {
            std::snprintf(number, sizeof number, "%02x", b);
            text += number;
        }
    }
    std::fprintf(stderr, "accepted %s = %s\n", property.name.c_str(), text.c_str());
}

const zeltool::Usage kUsage{
    "zelethcamsim",
    "usage: zelethcamsim [--address A] [--port P] [--size WxH] [--fps F] [--pace MBPS] [--ports N]\n"
    "                    [--image scene|pattern] [--loss P] [--duplicate P] [--reorder]\n"
    "                    [--stall 100|101|102] [--reply-delay MS] [--seed S]\n",
    "A simulated Ethernet camera served on a loopback address until SIGTERM or SIGINT, or until its\n"
    "standard input (a pipe or terminal) closes; it prints the line a client needs (discovery=...).\n"
    "  --address A         an address of 127.0.0.0/8 to serve on (default 127.0.0.1)\n"
    "  --port P            the control (TCP) port (default 0: any free one)\n"
    "  --size WxH          the sensor's size (4..8192 x 1..8192, at most 16 Mpixel; default 752x480)\n"
    "  --fps F             frames per second (0.1 to 10000, default 30)\n"
    "  --pace MBPS         the send rate\n"
    "  --ports N           sensor ports (1 to 4; the images go to the enabled ones in\n"
    "                      turn, each port at F frames per second)\n"
    "  --image WHAT        what the images show: scene (the default: the simulated sensor's view) or\n"
    "                      pattern: byte i of an image is byte i % 4 of the little-endian 32-bit word\n"
    "                      (f % 256) << 24 | (i / 4) % 2^24, f being the frame counter of the image's\n"
    "                      reply, so that a client can check every byte it receives\n"
    "  --loss P, --duplicate P  the probability (0 to 1) that a packet is lost or sent twice\n"
    "  --reorder           the packets of an image in reverse order\n"
    "  --stall CODE        the first image requested is answered with the stall 100, 101 or 102\n"
    "  --reply-delay MS    each image's reply comes this much after its packets\n"
    "  --seed S            the seed of the faults\n"
    "  -h, --help          this text\n"};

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
        if (a == "--address")
            o.address = value();
        else if (a == "--port")
            o.port = uint16_t(number(0, 65535));
        else if (a == "--size") {
            const char* text = value();
            char tail = 0;
            // At least 4 pixels a line; 16 Mpixel at most.
            if (std::sscanf(text, "%ux%u%c", &o.width, &o.height, &tail) != 2 || o.width < 4 || o.height < 1 ||
                o.width > 8192 || o.height > 8192 || uint64_t(o.width) * o.height > (16u << 20))
                usage("bad --size (WxH, 4..8192 x 1..8192, at most 16 Mpixel)");
        } else if (a == "--fps")
            o.fps = number(0.1, 10000);
        else if (a == "--pace") {
            // A pace so slow that an image takes hours would look like a hung camera: 0 (unpaced),
            // or 1 MB/s and up (a 16 Mpixel image in 16 s).
            o.paceMBps = number(0, 1e6);
            if (o.paceMBps != 0.0 && o.paceMBps < 1.0)
                usage("bad --pace (MB/s: 0 for unpaced, or 1..1000000)");
        }
        else if (a == "--ports")
            o.ports = uint32_t(number(1, 4));
        else if (a == "--image") {
            const std::string what = value();
            if (what != "scene" && what != "pattern")
                usage("bad value for --image (scene or pattern)");
            o.pattern = what == "pattern";
        } else if (a == "--loss")
            o.loss = number(0, 1);
        else if (a == "--duplicate")
            o.duplicate = number(0, 1);
        else if (a == "--reorder")
            o.reorder = true;
        else if (a == "--stall")
            o.stall = uint32_t(number(100, 102));
        else if (a == "--reply-delay")
            o.replyDelayMs = uint32_t(number(0, 60000));
        else if (a == "--seed")
            o.seed = uint32_t(number(0, 4294967295.0));
        else if (zeltool::isHelp(argv[i]))
            std::exit(kUsage.help());
        else
            usage("unknown option " + a);
    }
    return o;
}

// Standard input ends the server only when it is a pipe, a socket or a terminal: a server started
// with /dev/null as input (a background job of a script) runs until it is signalled.
bool watchInput()
{
    struct stat st{};
    if (fstat(STDIN_FILENO, &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    KuLog::instance().init("", KULOG_OFF, KULOG_WARNING, KULOG_OFF, false, "", "zelethcamsim");

    // Blocked before any thread starts, so every thread inherits the mask and the signals are only
    // read here. A shell starts background jobs with SIGINT ignored, and POSIX lets an ignored
    // signal be discarded even while blocked: the default action is restored first.
    sigset_t quit;
    sigemptyset(&quit);
    for (const int sig : {SIGTERM, SIGINT}) {
        signal(sig, SIG_DFL);
        sigaddset(&quit, sig);
    }
    if (pthread_sigmask(SIG_BLOCK, &quit, nullptr) != 0)
        return 1;
    const int signals = signalfd(-1, &quit, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("zelethcamsim: signalfd");
        return 1;
    }

    sim::EthCameraServer server;
    try {
        sim::EthCameraServer::CameraModel camera;
        camera.sensorPorts = o.ports;
        // Wire values: little-endian words, floats by their bits.
        const auto word = [](uint32_t v) {
            return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        };
        const auto real = [&word](double v) {
            const float f = float(v);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            return word(bits);
        };
        // The exposure time moves in steps of 0.1 ms, so that a slider can move it.
        std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
        for (sim::EthCameraServer::Property& property : properties)
            if (property.name == "PROPID_CAM_EXPOSURE_TIME_F")
                property.step = real(0.1);
        // The grabber's estimate of the frame rate, as a camera server's grabber publishes it: the
        // images of all ports.
        const std::vector<uint8_t> fpsBytes = real(o.fps * o.ports);
        properties.push_back({0x3004, 3, false, "PROPID_GRAB_FRAMERATE_ESTIMATED_F", "Estimated Framerate", fpsBytes,
                              fpsBytes, {}, {}, {}});
        // The sensor's analogue gain in sixteenths: 16 (x1) to 64 (x4).
        properties.push_back({0x1023, 2, true, "PROPID_CAM_GAIN_MONOCHROME_I", "Monochrome Gain", word(16), word(16),
                              word(16), word(64), word(1)});
        server.setProperties(properties);
        server.enableCamera(camera);
        sim::EthCameraServer::GrabberModel grabber;
        grabber.image = o.pattern ? sim::EthCameraServer::eImage::BYTE_PATTERN : sim::EthCameraServer::eImage::SCENE;
        grabber.formats = {{kip::GRAY_8_BYTE, 0, o.width, o.height, "Mono8", o.width, o.width * o.height}};
        // A second, smaller format to switch to: the sensor read out in 2 x 2 bins.
        const uint32_t binnedWidth = o.width / 2 / 4 * 4;
        const uint32_t binnedHeight = o.height / 2;
        if (binnedWidth >= 4 && binnedHeight >= 1)
            grabber.formats.push_back({kip::GRAY_8_BYTE, 0, binnedWidth, binnedHeight, "Mono8 binned 2x2", binnedWidth,
                                       binnedWidth * binnedHeight});
        server.enableGrabber(grabber);
        server.start(o.address, o.port);
        sim::EthCameraServer::ImagePlan plan;
        plan.framesPerSecond = o.fps;
        plan.bytesPerSecond = o.paceMBps * 1e6;
        plan.dropProbability = o.loss;
        plan.duplicateProbability = o.duplicate;
        plan.reverseOrder = o.reorder;
        plan.stallCode = o.stall;
        plan.stallImage = 0;
        plan.replyDelayMs = o.replyDelayMs;
        plan.seed = o.seed;
        server.setImagePlan(plan);
        server.setSetObserver(reportSet);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelethcamsim: %s\n", error.what());
        return 1;
    }
    std::printf("discovery=%s:%u control=%s:%u image=%s:%u size=%ux%u fps=%g\n", o.address.c_str(),
                unsigned(server.getDiscoveryPort()), o.address.c_str(), unsigned(server.getPort()), o.address.c_str(),
                unsigned(server.getImagePort()), o.width, o.height, o.fps);
    std::fflush(stdout);

    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = watchInput() ? 2 : 1;
    for (;;) {
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("zelethcamsim: poll");
            break;
        }
        if (fds[0].revents) {
            signalfd_siginfo info{};
            [[maybe_unused]] const ssize_t n = read(signals, &info, sizeof info);
            break;
        }
        if (count > 1 && fds[1].revents) {
            char bytes[256];
            const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
    }
    server.stop();
    const auto& images = server.getImageCounters();
    std::fprintf(stderr, "zelethcamsim: %u connection(s), %u image(s) sent, %llu packets\n",
                 server.getCounters().accepted.load(), images.imagesSent.load(),
                 (unsigned long long)images.packetsSent.load());
    close(signals);
    return 0;
}
