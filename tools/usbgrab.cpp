// usbgrab: opens a simulated FX2 camera by its product id (plugged into a simulated USB bus with
// zelusb loaded in this process), initialises it, reads N frames through the camera's grab
// interface with several reads in flight and prints frames/s, MB/s and the stalls, and whether
// every frame holds the simulation's pattern. A stall restarts reading with its reason, as the
// grabber does.
//
// A camera with FPGA (0xFC12, 0xFC00, 0x00F2, 0xFB10) loads its grabbing design from generated
// design files and reads N frames on every pipeline; it prints a line per pipeline with the
// footer checks (checksums valid, frame counters consecutive per port) and the pixel check of
// every frame. Cameras without footer (0x00F2, 0xFB10) name their frames otherwise: 0x00F2's
// extra data per port begins with the frame number, the ports taking turns; 0xFB10's one port
// sends consecutive frames from the first one read. The sensors take their default window first,
// as a loaded configuration sets it (until then 0x00F2's sensors keep the power-on window the
// chip reports, 641 x 482, not a window of the camera's formats). --fault overflow injects
// a FIFO overflow after N / 2 frames (the stall reason is printed and reading resumes after the
// camera is prepared again); --fault unplug unplugs the camera while a read waits for its image
// and prints the failed read's error code.
//   usbgrab --sim PID [--frames N] [--buffers B] [--fault overflow|unplug]
// Exit code 0 when all frames came and matched (and an injected fault was met as expected), 1
// otherwise, 2 for a usage error.
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "platform/kernel/wdm.h"
#include "sim/fx2fpgagrabcamera.h"
#include "sim/simusbbus.h"
#include "usb/kusbcamerafx2.h"
#include "tools/common/simproducts.h"
#include "tools/common/toolusage.h"
#include "usb/kusbfpgacamerafx2.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <thread>

namespace {

const zeltool::Usage kUsage{
    "usbgrab", "usage: usbgrab --sim PID [--frames N] [--buffers B] [--fault overflow|unplug]\n",
    "Reads frames of a simulated camera through its grab interface and prints frames/s, MB/s, the\n"
    "stalls and whether every frame holds the simulation's pattern.\n"
    "  --sim PID       the simulated camera's product id (0x0B12; with FPGA: 0xFC12, 0xFC00, 0x00F2,\n"
    "                  0xFB10), required\n"
    "  --frames N      frames to read (1 to 1000000, default 100)\n"
    "  --buffers B     reads in flight (1 to 16, default 2)\n"
    "  --fault F       cameras with FPGA only: overflow (a FIFO overflow after N / 2 frames) or unplug\n"
    "                  (the camera is unplugged while a read waits)\n"
    "  -h, --help      this text\n"
    "Exit code 0 when all frames came and matched, 1 otherwise, 2 for a usage error.\n"};

enum class eFault { NONE, OVERFLOW, UNPLUG };

bool parseNumber(const char* text, unsigned long max, unsigned long& out)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (!*text || *end || v > max)
        return false;
    out = v;
    return true;
}

struct tRead
{
    KuDataBuffer<unsigned char> buffer;
    KhwTransfer transfer;
};

// What one pipeline of an FPGA camera delivered.
struct tPipelineStats
{
    unsigned long frames = 0;
    unsigned long badFooters = 0;
    unsigned long counterGaps = 0;
    unsigned long badPixels = 0;
    std::map<uint32_t, uint32_t> lastCounter; // by port id
    std::set<uint32_t> portIds;
    uint32_t turn = 0; // images since the start, for cameras without footer
};

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Counts the frame as bad when its pixels differ from what the simulation sends for frame n of the
// port.
void checkPixels(const unsigned char* pixels, uint32_t pixelBytes, uint32_t portIndex, uint32_t frame,
                 std::vector<uint8_t>& expected, tPipelineStats& stats)
{
    expected.resize(pixelBytes);
    sim::FpgaGrabEngine::fillFramePattern(portIndex, frame, 0, expected.data(), pixelBytes);
    if (std::memcmp(pixels, expected.data(), pixelBytes) != 0)
        ++stats.badPixels;
}

// Notes the frame counter of a port: a counter that does not follow the port's last one is a gap.
void countFrame(tPipelineStats& stats, uint32_t portId, uint32_t counter)
{
    const auto last = stats.lastCounter.find(portId);
    if (last != stats.lastCounter.end() && counter != last->second + 1)
        ++stats.counterGaps;
    stats.portIds.insert(portId);
    stats.lastCounter[portId] = counter;
}

// Checks one image of a footer camera: the checksum, the port's frame counter and the pixels.
void checkFooterImage(const KuDataBuffer<unsigned char>& image, uint32_t pixelBytes, std::vector<uint8_t>& expected,
                      tPipelineStats& stats)
{
    const unsigned char* footer = image.getConstPtr() + pixelBytes;
    if (sim::FpgaGrabEngine::footerChecksum(footer) != uint16_t(footer[14] | footer[15] << 8)) {
        ++stats.badFooters;
        return;
    }
    const uint32_t portId = ((footer[12] >> 2) & 3) + 1;
    const uint32_t counter = le32(footer + 8);
    countFrame(stats, portId, counter);
    checkPixels(image.getConstPtr(), pixelBytes, portId - 1, counter, expected, stats);
}

// Checks one image of a camera without footer. The ports take turns from the first image read
// after a start; with extra data, each port's block begins with the frame number, otherwise the
// port's first image gives its first frame and the others follow it.
void checkImageWithoutFooter(const KuDataBuffer<unsigned char>& image, uint32_t pixelBytes, uint32_t ports,
                             uint32_t extraPerPort, std::vector<uint8_t>& expected, tPipelineStats& stats)
{
    const uint32_t portIndex = stats.turn++ % ports;
    const unsigned char* pixels = image.getConstPtr();
    uint32_t frame = 0;
    if (extraPerPort >= 4) {
        frame = le32(pixels + pixelBytes);
    } else {
        const auto last = stats.lastCounter.find(portIndex + 1);
        frame = last != stats.lastCounter.end() ? last->second + 1 : uint8_t(pixels[0] - 16 * portIndex);
    }
    countFrame(stats, portIndex + 1, frame);
    checkPixels(pixels, pixelBytes, portIndex, frame, expected, stats);
}

// Stops the first pipeline's data, unplugs the camera while a read waits for its image and reports
// the read's error code (3, device removed, expected).
int unplugMidImage(sim::SimUsbBus& bus, const std::shared_ptr<sim::Fx2FpgaGrabCamera>& simulation,
                   sim::FpgaGrabEngine& engine, KusbFpgaCameraFX2& camera, std::array<std::deque<tRead>, 2>& reads,
                   uint32_t imageBytes)
{
    engine.stopAfter(0, 0);
    // reads that were already served finish; the first that stays open is cut off
    while (!reads[0].empty()) {
        const KhwTransfer& front = reads[0].front().transfer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!front.isFinished() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!front.isFinished())
            break;
        reads[0].pop_front();
    }
    if (reads[0].empty()) {
        tRead r;
        r.buffer = KuDataBuffer<unsigned char>(imageBytes, static_cast<unsigned char>(0));
        r.transfer = camera.readImageData(0, r.buffer);
        reads[0].push_back(std::move(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bus.unplug(simulation);
    int code = -1;
    try {
        reads[0].front().transfer.checkPending();
    } catch (const KxIoError& e) {
        code = int(e.getTransferInfo().errorCode);
    }
    std::printf("usbgrab: unplugged while grabbing: the waiting read failed with code %d\n", code);
    for (auto& pipe : reads)
        for (tRead& r : pipe)
            r.transfer.wait();
    return code == 3 ? 0 : 1;
}

int grabFpga(uint16_t product, unsigned long frames, unsigned long buffers, eFault fault)
{
    sim::DesignFileFolder designs(product);
    sim::SimUsbBus bus;
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(product);
    auto simulation = std::make_shared<sim::Fx2FpgaGrabCamera>(spec);
    bus.plug(simulation);
    KusbFpgaCameraFX2 camera(nullptr, bus.keyOf(simulation));
    camera.setBitFileSearchDirs(designs.path(), std::string());
    camera.init(KusbFpgaCameraFX2::DESIGN_GRABBER_ONLY);

    // what the camera reads per image: its sensor's default window, the footer and the extra data;
    // the simulated sensors send that window
    for (uint32_t i = 0; i < camera.getSensorCount(); ++i) {
        if (!camera.getSensor(i))
            continue;
        const KuPropertyReference window = camera.getSensor(i)->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I));
        if (!window.isValid() || !window.isWritable())
            continue;
        KhwTransfer set;
        set.appendVariant(window.set(window.getDefault<KuRect<int>>()));
        set.checkPending();
    }
    const KuRect<int> roi =
        camera.getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).get<KuRect<int>>();
    sim::Fx2FpgaGrabCamera::tGrabSetup setup;
    setup.width = uint32_t(roi.width());
    setup.height = uint32_t(roi.height());
    simulation->setGrabSetup(setup);
    const std::shared_ptr<sim::FpgaGrabEngine> engine = simulation->getEngine();
    if (!engine)
        throw std::runtime_error("the design does not run");
    const uint32_t pixelBytes = uint32_t(roi.width()) * uint32_t(roi.height()) * setup.bytesPerPixel;
    const uint32_t imageBytes = pixelBytes + camera.getFooterBytes() +
                                camera.getFooterBytesPerBlock() * camera.getSensorCount();
    const uint32_t pipelines = camera.getPipelineCount();
    for (uint32_t p = 0; p < pipelines; ++p)
        if (engine->imageBytes(p) != imageBytes)
            throw std::runtime_error("the camera reads " + std::to_string(imageBytes) + " bytes per image, the design sends " +
                                     std::to_string(engine->imageBytes(p)));
    const bool footers = camera.getFooterBytes() >= sim::FpgaGrabEngine::kFooterBytes;

    camera.grabTerminate(0).checkPending();
    camera.cameraPrepareRead(0, 0).checkPending();
    std::array<std::deque<tRead>, 2> reads;
    const auto post = [&](uint32_t p) {
        tRead r;
        r.buffer = KuDataBuffer<unsigned char>(imageBytes, static_cast<unsigned char>(0));
        r.transfer = camera.readImageData(p, r.buffer);
        reads[p].push_back(std::move(r));
    };
    const auto postAll = [&] {
        for (unsigned long i = 0; i < buffers; ++i)
            for (uint32_t p = 0; p < pipelines; ++p)
                post(p);
    };
    postAll();

    std::array<tPipelineStats, 2> stats;
    std::vector<uint8_t> expected;
    unsigned long stalls = 0;
    uint32_t lastReason = 0;
    bool faultDone = fault == eFault::NONE;
    // after an injected stall only the first pipeline is read until the stall has shown there
    bool stallAwaited = false;
    const auto started = std::chrono::steady_clock::now();
    const auto done = [&] {
        for (uint32_t p = 0; p < pipelines; ++p)
            if (stats[p].frames < frames)
                return false;
        return true;
    };
    while (!done()) {
        for (uint32_t p = 0; p < pipelines && !done(); ++p) {
            if (stats[p].frames >= frames || reads[p].empty() || (stallAwaited && p != 0))
                continue;
            if (!faultDone && p == 0 && stats[0].frames >= frames / 2) {
                faultDone = true;
                if (fault == eFault::OVERFLOW) {
                    engine->injectStall(camera.getCameraKind() == KusbFpgaCameraFX2::KIND_YDK ? 0x000F : 0x0001, true);
                    stallAwaited = true;
                } else {
                    return unplugMidImage(bus, simulation, *engine, camera, reads, imageBytes);
                }
            }
            tRead r = std::move(reads[p].front());
            reads[p].pop_front();
            try {
                r.transfer.checkPending();
            } catch (const KxIoError& e) {
                lastReason = camera.getStallReason(e);
                ++stalls;
                stallAwaited = false;
                std::printf("usbgrab: stall on pipeline %u: reason %u (%s)\n", p, lastReason,
                            KhwGrabInterface::stallReasonToString(lastReason).c_str());
                camera.grabTerminate(lastReason).checkPending();
                for (auto& pipe : reads) {
                    for (tRead& other : pipe)
                        other.transfer.wait();
                    pipe.clear();
                }
                camera.cameraPrepareRead(lastReason, 0).checkPending();
                for (tPipelineStats& s : stats) {
                    s.lastCounter.clear();
                    s.turn = 0;
                }
                postAll();
                break;
            }
            if (footers)
                checkFooterImage(r.buffer, pixelBytes, expected, stats[p]);
            else
                checkImageWithoutFooter(r.buffer, pixelBytes, camera.getSensorCount(), camera.getFooterBytesPerBlock(),
                                        expected, stats[p]);
            ++stats[p].frames;
            if (stats[p].frames + reads[p].size() < frames)
                post(p);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& pipe : reads)
        for (tRead& r : pipe)
            r.transfer.wait();
    camera.grabTerminate(0).checkPending();

    bool ok = true;
    for (uint32_t p = 0; p < pipelines; ++p) {
        const tPipelineStats& s = stats[p];
        std::string ports;
        for (uint32_t id : s.portIds) {
            ports += ' ';
            ports += std::to_string(id);
        }
        const bool clean = s.badFooters == 0 && s.counterGaps == 0 && s.badPixels == 0;
        std::printf("usbgrab: pipeline %u: %lu frames of %d x %d, ports%s, %s, %s, %lu stalls, %.1f frames/s, %.1f MB/s\n",
                    p, s.frames, roi.width(), roi.height(), ports.c_str(),
                    s.badFooters || s.counterGaps ? (footers ? "footer errors" : "frame numbers not consecutive")
                    : footers                     ? "footer checksums valid, frame counters consecutive per port"
                                                  : "no footers, frame numbers consecutive per port",
                    s.badPixels ? "pixels differ from the simulation's pattern" : "pixels equal to the simulation's pattern",
                    stalls, double(s.frames) / seconds, double(s.frames) * imageBytes / seconds / 1e6);
        ok = ok && clean;
    }
    if (fault == eFault::OVERFLOW)
        return ok && stalls == 1 && lastReason == 3 ? 0 : 1;
    return ok && stalls == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // the kernel's threads end after the cameras and the bus, on every way out
    const platform::SystemThreadsEnd systemThreads;
    unsigned long product = 0;
    unsigned long frames = 100;
    unsigned long buffers = 2;
    bool simulated = false;
    eFault fault = eFault::NONE;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (zeltool::isHelp(argv[i]))
            return kUsage.help();
        if (option != "--sim" && option != "--frames" && option != "--buffers" && option != "--fault")
            return kUsage.error("unknown argument " + option);
        if (i + 1 >= argc)
            return kUsage.error(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--sim") {
            if (!parseNumber(value.c_str(), 0xFFFF, product))
                return kUsage.error("--sim " + value + ": not a product id (0x0001 to 0xFFFF)");
            simulated = true;
        } else if (option == "--frames") {
            if (!parseNumber(value.c_str(), 1000000, frames) || frames == 0)
                return kUsage.error("--frames " + value + ": not a number from 1 to 1000000");
        } else if (option == "--buffers") {
            if (!parseNumber(value.c_str(), 16, buffers) || buffers == 0)
                return kUsage.error("--buffers " + value + ": not a number from 1 to 16");
        } else if (value == "overflow") {
            fault = eFault::OVERFLOW;
        } else if (value == "unplug") {
            fault = eFault::UNPLUG;
        } else {
            return kUsage.error("--fault " + value + ": neither overflow nor unplug");
        }
    }
    if (!simulated)
        return kUsage.error("--sim PID is required");
    if (!zeltool::isSimulatedProduct(uint16_t(product)))
        return kUsage.error(zeltool::unknownProductText(uint16_t(product)));
    // before the first camera opens
    khwRegisterSensorDrivers();
    const std::vector<uint16_t> fpgaProducts = sim::CameraSpec::fpgaPresetProducts();
    if (std::find(fpgaProducts.begin(), fpgaProducts.end(), uint16_t(product)) != fpgaProducts.end()) {
        try {
            return grabFpga(uint16_t(product), frames, buffers, fault);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "usbgrab: %s\n", e.what());
            return 1;
        }
    }
    if (fault != eFault::NONE)
        return kUsage.error("--fault applies to cameras with FPGA only");

    try {
        sim::SimUsbBus bus;
        const std::shared_ptr<sim::Fx2Camera> simulation = bus.plugCamera(sim::CameraSpec::preset(uint16_t(product)));
        KusbCameraFX2 camera(nullptr, bus.keyOf(simulation));
        camera.init();

        const KuRect<int> roi =
            camera.getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).get<KuRect<int>>();
        // The FX2 carries 8 bits of an image sensor's pixel, the video decoder's 16.
        const uint32_t bytesPerPixel = camera.getSensorClass(0) == khw::CAM_SENSOR_CLASS_SAA7111A ? 2 : 1;
        const uint32_t frameBytes = uint32_t(roi.width()) * uint32_t(roi.height()) * bytesPerPixel;

        camera.setTriggerMode(false, false, false, false, false).checkPending();
        camera.cameraPrepareRead(0, 0).checkPending();
        std::deque<tRead> reads;
        const auto post = [&] {
            tRead r;
            r.buffer = KuDataBuffer<unsigned char>(frameBytes, static_cast<unsigned char>(0));
            r.transfer = camera.readImageData(0, r.buffer);
            reads.push_back(std::move(r));
        };
        for (unsigned long i = 0; i < buffers; ++i)
            post();

        unsigned long received = 0;
        unsigned long stalls = 0;
        uint32_t frameInStream = 0;
        bool patternOk = true;
        const auto started = std::chrono::steady_clock::now();
        while (received < frames) {
            tRead r = std::move(reads.front());
            reads.pop_front();
            try {
                r.transfer.checkPending();
            } catch (const KxIoError& e) {
                const uint32_t reason = camera.getStallReason(e);
                ++stalls;
                // stopping resets the pipe, which ends the other reads
                camera.grabTerminate(reason).checkPending();
                for (tRead& other : reads)
                    other.transfer.wait();
                reads.clear();
                camera.cameraPrepareRead(reason, 0).checkPending();
                frameInStream = 0;
                for (unsigned long i = 0; i < buffers; ++i)
                    post();
                continue;
            }
            const unsigned char* p = r.buffer.getConstPtr();
            for (uint32_t i = 0; i < frameBytes && patternOk; ++i)
                patternOk = p[i] == sim::Fx2Camera::patternByte(frameInStream, i);
            ++frameInStream;
            ++received;
            if (received + reads.size() < frames)
                post();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (tRead& r : reads)
            r.transfer.wait();
        camera.grabTerminate(0).checkPending();

        std::printf("usbgrab: %lu frames of %d x %d, %lu stalls, %.1f frames/s, %.1f MB/s, %s\n", received,
                    roi.width(), roi.height(), stalls, double(received) / seconds,
                    double(received) * frameBytes / seconds / 1e6,
                    patternOk ? "pixels equal to the simulation's pattern" : "pixels differ from the simulation's pattern");
        return patternOk && stalls == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usbgrab: %s\n", e.what());
        return 1;
    }
}
