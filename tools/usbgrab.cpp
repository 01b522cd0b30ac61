// usbgrab: opens a simulated FX2 camera without FPGA by its product id (plugged into a simulated
// USB bus with zelusb loaded in this process), initialises it, reads N frames through the camera's
// grab interface with several reads in flight and prints frames/s, MB/s and the stalls, and
// whether every frame holds the simulation's pattern. A stall restarts reading with its reason, as
// the grabber does. Usage:
//   usbgrab --sim PID [--frames N] [--buffers B]
// Exit code 0 when all frames came and matched, 1 otherwise, 2 for a usage error.
#include "foundation/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/simusbbus.h"
#include "usb/kusbcamerafx2.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: usbgrab --sim PID [--frames N] [--buffers B]\n");
    return 2;
}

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

} // namespace

int main(int argc, char** argv)
{
    unsigned long product = 0;
    unsigned long frames = 100;
    unsigned long buffers = 2;
    bool simulated = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sim") && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0xFFFF, product))
                return usage();
            simulated = true;
        } else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
            if (!parseNumber(argv[++i], 1000000, frames) || frames == 0)
                return usage();
        } else if (!std::strcmp(argv[i], "--buffers") && i + 1 < argc) {
            if (!parseNumber(argv[++i], 16, buffers) || buffers == 0)
                return usage();
        } else {
            return usage();
        }
    }
    if (!simulated)
        return usage();

    try {
        khwRegisterSensorDrivers();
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
