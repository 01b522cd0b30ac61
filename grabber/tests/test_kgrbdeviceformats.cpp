// Every entry of every format list of the simulated USB cameras, opened as the program opens them:
// a KgrbDevice with its plug-in chain, the format chosen, a few images locked, their pixels held
// against what the simulation sent, and each image handed back. (The FPGA folder is the test
// program's, named by the environment test_kgrbdeviceusb.cpp registers.)
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/usbdevicefixture.h"

#include "foundation/transfers/kxioerror.h"
#include "sim/fpgagrabengine.h"
#include "sim/fx2fpgagrabcamera.h"
#include "usb/kusbfpgacamerafx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using grbtest::UsbDeviceFixture;

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The rows of the image that differ from the stream the camera sent (rows of the image's pitch).
// The image-processing plug-in may repair the last row with the row k above it (k = 1, or 2 on
// Bayer images): such a last row counts as right.
uint32_t wrongRows(const KgrbImage& image, const std::vector<uint8_t>& sent)
{
    const uint32_t height = image.getFormat().getHeight();
    const uint32_t line = image.getFormat().getLineBytes();
    const uint32_t pitch = image.getPitch();
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    if (height == 0 || line == 0 || uint64_t(height - 1) * pitch + line > sent.size())
        return height ? height : 1;
    const auto rowIs = [&](uint32_t y, uint32_t sentRow) {
        return std::memcmp(data + size_t(y) * pitch, sent.data() + size_t(sentRow) * pitch, line) == 0;
    };
    uint32_t wrong = 0;
    for (uint32_t y = 0; y + 1 < height; ++y)
        wrong += !rowIs(y, y);
    const uint32_t last = height - 1;
    if (!rowIs(last, last) && !(last >= 1 && rowIs(last, last - 1)) && !(last >= 2 && rowIs(last, last - 2)))
        ++wrong;
    return wrong;
}

class DeviceFormats : public UsbDeviceFixture
{
protected:
    struct tEntryRun
    {
        std::string description;
        uint32_t images = 0;
        uint32_t wrongRows = 0;
        uint32_t unlockFailures = 0;
        std::string error;
    };

    // Selects every entry of every pipeline's list and grabs framesPerPort images of every enabled
    // port with it.
    std::vector<tEntryRun> grabEveryEntry(uint32_t framesPerPort)
    {
        KgrbBase& grabber = *device->getGrabber();
        std::vector<tEntryRun> runs;
        for (uint32_t pipeline = 0; pipeline < grabber.getPipelineCount(); ++pipeline) {
            const std::vector<KipImageFormat> list = grabber.getcrFormatList(int32_t(pipeline));
            for (uint32_t index = 0; index < list.size(); ++index) {
                const KipImageFormat& entry = list[index];
                if (entry.getWidth() == 0 || entry.getHeight() == 0)
                    continue; // a user ROI below the minimum: not offered
                tEntryRun run;
                run.description = entry.getDescription() + " on pipeline " + std::to_string(pipeline);
                SCOPED_TRACE(run.description);
                try {
                    grabber.setFormatIndex(index, int32_t(pipeline));
                } catch (const std::exception& e) {
                    run.error = std::string("not selected: ") + e.what();
                    runs.push_back(run);
                    continue;
                }
                if (auto grabCamera = std::dynamic_pointer_cast<sim::Fx2FpgaGrabCamera>(fpgaCamera);
                    grabCamera && grabCamera->getFpga().getDesignKind() != sim::FpgaDesignKind::GQX &&
                    grabCamera->getFpga().getDesignKind() != sim::FpgaDesignKind::YDK) {
                    // The tracking designs send the geometry they are set up with.
                    sim::Fx2FpgaGrabCamera::tGrabSetup setup;
                    setup.width = entry.getWidth();
                    setup.height = entry.getHeight();
                    setup.bytesPerPixel = std::max(1u, entry.getBytesPerPixel());
                    grabCamera->setGrabSetup(setup);
                }
                try {
                    grab(grabber, framesPerPort, run);
                } catch (const std::exception& e) {
                    run.error = e.what();
                    if (grabber.isRunning())
                        grabber.stop();
                }
                runs.push_back(run);
            }
        }
        return runs;
    }

    void grab(KgrbBase& grabber, uint32_t framesPerPort, tEntryRun& run)
    {
        uint32_t enabled = 0;
        for (uint32_t port = 0; port < grabber.getSensorPortCount(); ++port)
            enabled += grabber.isPortEnabled(port);
        std::map<uint32_t, uint32_t> perPort;
        std::map<uint32_t, uint32_t> firstFrame;
        grabber.start();
        for (uint32_t n = 0; n < framesPerPort * enabled; ++n) {
            KgrbImage image = grabber.lockNextImage(-1, true);
            const KgrbImageInfo info = image.getImageInfo();
            const int32_t pipe = grabber.getPipelineIndex(info.sensorPortIndex);
            const KipImageFormat& format = grabber.getcrFormatList(pipe).at(size_t(grabber.getFormatIndex(pipe)));
            EXPECT_EQ(image.getSize(), format.getSize());
            const uint32_t count = perPort[info.sensorPortIndex]++;
            if (!(format.getModifier() & kip::RUN_LENGTH_ENCODED))
                run.wrongRows += wrongRows(image, sent(image, count, firstFrame));
            ++run.images;
            try {
                grabber.unlockNextImage(image);
            } catch (const KxIoError& e) {
                ++run.unlockFailures;
                ADD_FAILURE() << e.what();
            }
        }
        grabber.stop();
    }

    // What the camera sent for the image: the FX2 camera's stream of its count-th frame since the
    // start; on the FPGA cameras the frame the footer counts, or on cameras without footer the one
    // its tracking data names or (without tracking data) the count-th since the port's first.
    std::vector<uint8_t> sent(const KgrbImage& image, uint32_t count, std::map<uint32_t, uint32_t>& firstFrame)
    {
        const KgrbImageInfo& info = image.getImageInfo();
        const uint32_t bytes = image.getDataBuffer().getLength();
        std::vector<uint8_t> stream(bytes);
        if (!fpgaCamera) {
            for (uint32_t i = 0; i < bytes; ++i)
                stream[i] = sim::Fx2Camera::patternByte(count, i);
            return stream;
        }
        // the grabber counts on across starts from the camera's base; the design from 0
        const auto* fpga = dynamic_cast<const KusbFpgaCameraFX2*>(device->getUsbCamera());
        uint32_t frame = info.frameCounter - (fpga ? fpga->getFrameCounterBase() : 0);
        if (fpgaKind() == 9) {
            if (image.getFooterBuffer().getLength() >= 4) {
                frame = le32(image.getFooterBuffer().getConstPtr());
            } else {
                // the first image of the port gives the start
                if (!firstFrame.count(info.sensorPortIndex))
                    firstFrame[info.sensorPortIndex] =
                        uint8_t(image.getDataBuffer().getConstPtr()[0] - 16 * info.sensorPortIndex);
                frame = firstFrame[info.sensorPortIndex] + count;
            }
        }
        sim::FpgaGrabEngine::fillFramePattern(info.sensorPortIndex, frame, 0, stream.data(), bytes);
        return stream;
    }

    uint32_t fpgaKind()
    {
        auto grabCamera = std::dynamic_pointer_cast<sim::Fx2FpgaGrabCamera>(fpgaCamera);
        const sim::FpgaDesignKind kind = grabCamera ? grabCamera->getFpga().getDesignKind() : sim::FpgaDesignKind::NONE;
        return kind == sim::FpgaDesignKind::WQZ_FMT || kind == sim::FpgaDesignKind::WQZ_BMT ? 9 : 10;
    }

    // Every run clean: its images in, every row as the camera sent it, every image taken back.
    static void expectClean(const std::vector<tEntryRun>& runs, uint32_t framesPerPort)
    {
        ASSERT_FALSE(runs.empty());
        for (const tEntryRun& run : runs) {
            SCOPED_TRACE(run.description);
            EXPECT_GE(run.images, framesPerPort);
            EXPECT_EQ(run.wrongRows, 0u);
            EXPECT_EQ(run.unlockFailures, 0u);
            EXPECT_EQ(run.error, "");
        }
    }
};

constexpr uint32_t kFramesPerPort = 3;

TEST_F(DeviceFormats, OnePortFpgaCameraGrabsEveryEntry)
{
    open(plugFpga(0xFC12));
    device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    const std::vector<tEntryRun> runs = grabEveryEntry(kFramesPerPort);
    EXPECT_GE(runs.size(), 20u);
    expectClean(runs, kFramesPerPort);
}

TEST_F(DeviceFormats, FourPortFpgaCameraGrabsEveryEntry)
{
    open(plugFpga(0xFC00));
    device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    const std::vector<tEntryRun> runs = grabEveryEntry(kFramesPerPort);
    EXPECT_GE(runs.size(), 10u);
    expectClean(runs, kFramesPerPort);
}

TEST_F(DeviceFormats, TrackingFpgaCameraGrabsEveryEntry)
{
    open(plugFpga(0x00F2));
    device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING);
    const std::vector<tEntryRun> runs = grabEveryEntry(kFramesPerPort);
    EXPECT_EQ(runs.size(), 4u);
    expectClean(runs, kFramesPerPort);
}

namespace {

// The image turned by 180 degrees: its pixels (of bpp bytes) in reverse order.
void turn(std::vector<uint8_t>& bytes, uint32_t bpp)
{
    const size_t pixels = bytes.size() / bpp;
    for (size_t i = 0; i < pixels / 2; ++i)
        std::swap_ranges(bytes.begin() + long(i * bpp), bytes.begin() + long((i + 1) * bpp),
                         bytes.begin() + long((pixels - 1 - i) * bpp));
}

} // namespace

TEST_F(DeviceFormats, ARegionOfInterestShowsThePartOfTheSceneItMarks)
{
    // The region that shows the scene's part (100, 80) 280 x 200: its image is that part of the
    // full format's image as the viewer shows them, in the rows whose scene stays from frame to
    // frame (grey steps and colour patches).
    const KuRect<int> marked(100, 80, 280, 200);
    const uint32_t mirrored = kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED;
    for (const uint16_t product : {uint16_t(0x0B12), uint16_t(0xFC12), uint16_t(0xFC00)}) {
        SCOPED_TRACE(testing::Message() << std::hex << product);
        device.reset();
        bus.reset();
        openScene(product);
        KgrbBase& grabber = *device->getGrabber();
        const std::vector<KipImageFormat> list = grabber.getcrFormatList(0);
        ASSERT_FALSE(list.empty());
        grabber.setFormatIndex(0, 0);
        const KipImageFormat full = list[0];
        std::pair<std::vector<uint8_t>, KipImageFormat> wholeImage = grbtest::firstPortImage(grabber);
        std::vector<uint8_t>& whole = wholeImage.first;
        const uint32_t wholeWidth = wholeImage.second.getWidth();

        // A format read out mirrored both ways shows the sensor turned: the region on the sensor
        // is the mirror image of the part it shows.
        const bool turned = (full.getModifier() & mirrored) == mirrored;
        const KuRect<int> region = turned ? KuRect<int>(int(full.getWidth()) - marked.x() - marked.width(),
                                                        int(full.getHeight()) - marked.y() - marked.height(),
                                                        marked.width(), marked.height())
                                          : marked;
        set<PROPID_GRAB_USER_ROI_RECT_I>(region);
        const std::vector<KipImageFormat> withRegion = grabber.getcrFormatList(0);
        // (the region's copy of the full format: a Bayer copy names the order at the region's corner)
        const auto entry = std::find_if(withRegion.begin(), withRegion.end(), [&](const KipImageFormat& f) {
            return (f.getModifier() & kip::USER_ROI) && f.getBytesPerPixel() == full.getBytesPerPixel() &&
                   ((f.getColorFormat() == full.getColorFormat()) ||
                    ((f.getColorFormat() & kip::BAYER_8_FORMATS) && (full.getColorFormat() & kip::BAYER_8_FORMATS)));
        });
        ASSERT_NE(entry, withRegion.end());
        grabber.setFormatIndex(uint32_t(entry - withRegion.begin()), 0);
        std::pair<std::vector<uint8_t>, KipImageFormat> partImage = grbtest::firstPortImage(grabber);
        std::vector<uint8_t>& part = partImage.first;
        const uint32_t partWidth = partImage.second.getWidth();
        const uint32_t bpp = std::max(1u, full.getBytesPerPixel());
        ASSERT_EQ(partWidth, uint32_t(entry->getWidth()));
        // Both images are compared as the viewer shows them: turned when read out mirrored.
        ASSERT_EQ(full.getModifier() & mirrored, entry->getModifier() & mirrored);
        if (turned) {
            turn(whole, bpp);
            turn(part, bpp);
        }
        ASSERT_GE(part.size(), size_t(150) * partWidth * bpp);

        // Rows 0-35 and 45-149 of the region are rows 80-115 and 125-229 of the whole image
        // (the bands' edges left out), at the region's column.
        const auto matches = [&](uint32_t dx, uint32_t dy) {
            for (uint32_t y = 0; y < 150; ++y) {
                if (y > 35 && y < 45)
                    continue;
                const uint8_t* a = part.data() + size_t(y) * partWidth * bpp;
                const uint8_t* b = whole.data() + (size_t(y + dy) * wholeWidth + dx) * bpp;
                for (size_t i = 0; i < size_t(partWidth) * bpp; ++i)
                    if (std::abs(int(a[i]) - int(b[i])) > 2)
                        return false;
            }
            return true;
        };
        // (a colour format's interpolation border may shift it by a few pixels; the correction
        // table may move a level by one or two)
        bool found = false;
        for (uint32_t dy = 76; dy <= 84 && !found; ++dy)
            for (uint32_t dx = 96; dx <= 104 && !found; ++dx)
                found = matches(dx, dy);
        EXPECT_TRUE(found) << "the region's image is not the part of the whole it marks";
    }
}

// The region of interest a camera opens with is the sensor's window of its largest format: no
// warning about the stored region on a plain open, and on the grey four-port board the region's
// default (what "reset ROI to default value" gives) is the size of the first format (a colour
// sensor's formats leave out the interpolation border, its Bayer copy keeps it).
TEST_F(DeviceFormats, TheDefaultRegionFitsTheFormats)
{
    for (const uint16_t product : {uint16_t(0xFC12), uint16_t(0xFC00)}) {
        SCOPED_TRACE(testing::Message() << std::hex << product);
        device.reset();
        bus.reset();
        const grbtest::LogCapture log(3);
        open(plugFpga(product));
        device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        EXPECT_EQ(log.countContaining("invalid ROI ignored"), 0u);
        KgrbBase& grabber = *device->getGrabber();
        const KipImageFormat full = grabber.getcrFormatList(0).at(0);
        const KuPropertyReference roi = device->getPropertyReference(uint32_t(PROPID_GRAB_USER_ROI_RECT_I));
        ASSERT_TRUE(roi.isValid());
        KhwTransfer done;
        done.appendVariant(roi.resetToDefault());
        done.checkPending();
        // the first format's User ROI copy has the first format's size
        const std::vector<KipImageFormat> list = grabber.getcrFormatList(0);
        const auto copy = std::find_if(list.begin(), list.end(), [&](const KipImageFormat& f) {
            return f.getDescription() == "User ROI " + full.getDescription();
        });
        ASSERT_NE(copy, list.end()) << full.getDescription();
        if (product != 0xFC00)
            continue;
        EXPECT_EQ(copy->getWidth(), full.getWidth()) << roi.printValue();
        EXPECT_EQ(copy->getHeight(), full.getHeight()) << roi.printValue();
    }
}

TEST_F(DeviceFormats, Fx2CameraGrabsEveryEntry)
{
    open(plug(sim::CameraSpec::preset(0x0B12)));
    const std::vector<tEntryRun> runs = grabEveryEntry(kFramesPerPort);
    EXPECT_GE(runs.size(), 2u);
    expectClean(runs, kFramesPerPort);
}

} // namespace
