// Auto exposure and auto white balance in a closed loop: the plug-ins of a grabber device on a
// simulated USB camera whose sensor renders its scene by the exposure, gain and colour response the
// simulation sets, so that what the plug-ins change comes back in the next images.

#include "foundation/properties/kupropids.h"
#include "grabber/tests/usbdevicefixture.h"
#include "image/kipimageconverter.h"
#include "image/kipimagestatistics.h"
#include "sim/sensorscene.h"

#include <gtest/gtest.h>

#include <cstdlib>

using grbtest::UsbDeviceFixture;

namespace {

// The scene as the camera sends it, frames as fast as they are read.
sim::CameraSpec sceneCamera(uint16_t product, double illumination, bool fpga = false)
{
    sim::CameraSpec spec = fpga ? sim::CameraSpec::fpgaPreset(product) : sim::CameraSpec::preset(product);
    spec.image = sim::CameraSpec::eImage::SCENE;
    spec.channelResponse = {illumination, illumination, illumination};
    return spec;
}

class ClosedLoop : public UsbDeviceFixture
{
protected:
    KgrbImage lock() { return device->getGrabber()->lockNextImage(0); }
    void unlock(KgrbImage& image) { device->getGrabber()->unlockNextImage(image); }
    KuRect<int> rect(uint32_t id) { return device->getPropertyReference(id).get<KuRect<int>>(); }
    // The fewest images queued ahead, so that a setting shows in the images soon after.
    void shortQueue()
    {
        const KuPropertyReference ring = device->getPropertyReference(uint32_t(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I));
        ASSERT_TRUE(ring.isValid());
        KhwTransfer done;
        done.appendVariant(ring.set(ring.getMin<int>()));
        done.checkPending();
    }
};

class ClosedLoopColour : public ClosedLoop, public ::testing::WithParamInterface<bool>
{
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cameras, ClosedLoopColour, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fpga" : "Fx2"; });

TEST_F(ClosedLoop, AutoExposureSettlesADarkAndABrightSceneToItsTarget)
{
    // The FX2 camera measures the images itself; the FPGA camera's design measures them (its mean
    // grey value in the auto-exposure region). The scene four times darker or three times brighter
    // than the target at the exposure it starts with (0.35 of the sensor's reference exposure at
    // the default gain of 2: the scene's 128 of 8 bits at 45).
    struct tCase
    {
        uint16_t product;
        bool fpga;
    };
    const tCase cases[] = {{0x0B12, false}, {0xFC12, true}};
    for (const tCase& c : cases)
    for (const double illumination : {0.5, 6.0}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << std::dec << " at " << illumination);
        device.reset();
        bus.reset();
        if (c.fpga) {
            open(plugFpga(sceneCamera(c.product, illumination, true)));
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        } else {
            open(plug(sceneCamera(c.product, illumination)));
        }
        set<PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I>(100);
        set<PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_TOLERANCE_I>(6);
        set<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F>(100.0f);
        set<PROPID_CAM_EXPOSURE_TIME_F>(15.0f);
        set<PROPID_PLUGIN_AUTO_EXPOSURE_B>(true);
        shortQueue();
        device->getGrabber()->start();

        const auto regionMean = [this](const KgrbImage& image) {
            uint8_t mean = 0, max = 0;
            kip::getMeanAndMax(image.constCrop(rect(PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I)), mean, max, false);
            return int(mean);
        };
        int first = -1;
        int settledAt = -1;
        int inTarget = 0;
        // Within 200 images the mean stays within the tolerance for 20 images running.
        for (int n = 0; n < 200 && inTarget < 20; ++n) {
            KgrbImage image = lock();
            const int mean = regionMean(image);
            unlock(image);
            if (first < 0)
                first = mean;
            inTarget = std::abs(mean - 100) <= 6 ? inTarget + 1 : 0;
            if (inTarget == 1)
                settledAt = n;
        }
        EXPECT_GT(std::abs(first - 100), 30) << "the scene starts far from the target";
        EXPECT_EQ(inTarget, 20) << "settled from image " << settledAt;
        // The sensor's exposure x gain that gives 100 of the scene's 128 (8 bits) there: 100 / 128
        // of its reference exposure at unity gain and illumination.
        const sim::tSensorLight light = c.fpga ? fpgaCamera->sensorLight() : camera->sensorLight();
        const double suits = light.referenceExposureMs * 100.0 / 128.0;
        EXPECT_NEAR(light.exposureMs * light.gain * illumination, suits, suits * 0.25);
        device->getGrabber()->stop();
    }
}

TEST_P(ClosedLoopColour, WhiteBalanceRemovesTheColourCastOfTheSensor)
{
    // The colour cameras (Bayer) whose red and blue pixels answer less than their green ones: the
    // FX2 camera's images carry the correction table, the FPGA camera's design applies it.
    const bool fpga = GetParam();
    sim::CameraSpec spec = sceneCamera(fpga ? 0xFC12 : 0x0C12, 1.0, fpga);
    // the filters on the arrays whose first windows show the formats' Bayer orders (the FPGA
    // camera's read out turned)
    spec.colorFilter = fpga ? sim::eColorFilter::RGGB : sim::eColorFilter::BGGR;
    spec.channelResponse = {0.7, 1.0, 0.85};
    if (fpga) {
        open(plugFpga(spec));
        device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    } else {
        open(plug(spec));
    }
    // half the sensor's reference exposure at the default gain of 2
    const sim::tSensorLight start = fpga ? fpgaCamera->sensorLight() : camera->sensorLight();
    set<PROPID_CAM_EXPOSURE_TIME_F>(float(start.referenceExposureMs / 4.0));
    // The FPGA camera: a ring of images as the program keeps it at some 30 frames a second.
    if (fpga)
        set<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(8);
    KgrbBase& grabber = *device->getGrabber();
    grabber.start();

    const auto means = [this](const KgrbImage& image) {
        uint8_t m[3] = {}, x[3] = {};
        kip::getRgbMeanAndMax(image.constCrop(rect(PROPID_PLUGIN_AUTO_WHITE_BALANCE_ROI_RECT_I)), m[0], m[1], m[2], x[0],
                              x[1], x[2], true);
        return std::array<int, 3>{m[0], m[1], m[2]};
    };
    KgrbImage image = lock();
    const std::array<int, 3> before = means(image);
    unlock(image);
    EXPECT_GT(before[1] - before[0], 10) << "red below green";
    EXPECT_GT(before[1] - before[2], 5) << "blue below green";

    set<PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B>(true);
    int n = 0;
    for (; n < 2000 && value<PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B>(); ++n) {
        image = lock();
        unlock(image);
    }
    EXPECT_FALSE(value<PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B>()) << "the balance ends itself";
    // past the images begun before the last change, the means of some images (the scene's bright
    // bar moves through the region)
    for (uint32_t k = 0; k < grabber.getRingSize(); ++k) {
        image = lock();
        unlock(image);
    }
    const int images = fpga ? 16 : 1;
    std::array<int, 3> after{};
    for (int k = 0; k < images; ++k) {
        image = lock();
        const std::array<int, 3> m = means(image);
        unlock(image);
        for (size_t c = 0; c < 3; ++c)
            after[c] += m[c];
    }
    for (int& a : after)
        a = (a + images / 2) / images;
    // (the balance ends on measurements of single images within 4 levels; the mean of several,
    // with the bright bar moving through the region, within a few)
    const int tolerance = fpga ? 6 : 4;
    EXPECT_LE(std::abs(after[0] - after[1]), tolerance) << before[0] << "/" << before[1] << "/" << before[2] << " -> "
                                                << after[0] << "/" << after[1] << "/" << after[2] << " in " << n;
    EXPECT_LE(std::abs(after[2] - after[1]), tolerance) << after[0] << "/" << after[1] << "/" << after[2];

    // The greys of the whole scene come out neutral as the viewer shows them: the grey steps along
    // the top, outside the region the balance measures, in the picture the viewer's converter makes.
    image = lock();
    KipImageConverter converter;
    converter.setSourceFormat(image.getFormat());
    const KipImage shown = converter.convert(image, kip::BGR_3X8_BYTE);
    unlock(image);
    const uint32_t w = shown.getFormat().getWidth();
    const uint32_t h = shown.getFormat().getHeight();
    ASSERT_GT(w, 64u);
    for (uint32_t step = 3; step <= 6; ++step) {
        std::array<uint64_t, 3> sum{};
        uint64_t pixels = 0;
        for (uint32_t y = h / 32; y < h * 7 / 32; ++y) {
            const unsigned char* row = shown.getDataBuffer().getConstPtr() + size_t(y) * shown.getPitch();
            for (uint32_t x = w * step / 8 + w / 32; x < w * (step + 1) / 8 - w / 32; ++x, ++pixels)
                for (uint32_t c = 0; c < 3; ++c)
                    sum[c] += row[x * 3 + 2 - c]; // blue, green, red in memory
        }
        const std::array<int, 3> grey{int(sum[0] / pixels), int(sum[1] / pixels), int(sum[2] / pixels)};
        // (the balance ends within 4 levels at the card's darker grey, which the contrast scales)
        EXPECT_LE(std::abs(grey[0] - grey[1]), 6) << "grey step " << step << ": " << grey[0] << "/" << grey[1] << "/" << grey[2];
        EXPECT_LE(std::abs(grey[2] - grey[1]), 6) << "grey step " << step << ": " << grey[0] << "/" << grey[1] << "/" << grey[2];
    }
    grabber.stop();
}

TEST_F(ClosedLoop, TheProgramsCamerasRunAtTheFrameRateAndExposureTheirPropertiesShow)
{
    // The cameras as the program plugs them, paced by their sensors, whose timing the drivers
    // program: the FX2 camera's sensor on the board's crystal, the FPGA cameras' on the clock
    // synthesiser their driver sets; every sensor of the four-port board.
    struct tCase
    {
        uint16_t product;
        bool fpga;
    };
    for (const tCase& c : {tCase{0x0B12, false}, tCase{0xFC12, true}, tCase{0xFC00, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product);
        device.reset();
        bus.reset();
        if (c.fpga) {
            open(plugFpga(sim::SimUsbBus::productSpec(c.product)));
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        } else {
            open(plug(sim::SimUsbBus::productSpec(c.product)));
        }
        sim::Fx2Camera& simulated = c.fpga ? static_cast<sim::Fx2Camera&>(*fpgaCamera) : *camera;
        const uint32_t sensors = c.product == 0xFC00 ? 4 : 1;
        for (uint32_t s = 0; s < sensors; ++s) {
            KuPropertyInterface& sensor = *device->getSensorPropertyInterface(s);
            for (const float exposure : {5.0f + float(s), 40.0f - float(s)}) {
                SCOPED_TRACE(testing::Message() << "sensor " << s << ", " << exposure << " ms");
                KhwTransfer done;
                done.appendVariant(sensor.getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).set(exposure));
                done.checkPending();
                const double row = sensor.getPropertyReference(uint32_t(PROPID_CAM_ROW_TIME_F)).get<float>();
                const double shown = sensor.getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).get<float>();
                EXPECT_NEAR(simulated.sensorLight(s).exposureMs, shown, row / 2 + 1e-3);
                EXPECT_NEAR(simulated.pixelClockHz(),
                            sensor.getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F)).get<float>() * 1e6, 1e4);
                // the board's sensors share one frame period: the first sensor's
                if (s == 0) {
                    const double rate = sensor.getPropertyReference(uint32_t(PROPID_CAM_FRAMERATE_F)).get<float>();
                    EXPECT_NEAR(1e9 / double(simulated.sensorFramePeriodNs()), rate, rate * 0.01);
                }
            }
        }
    }
}

TEST_F(ClosedLoop, TheSensorsAutomaticGainBringsEachPortToTheScenesMeanGrey)
{
    // The four-port board as the program plugs it, its sensors' automatic gain (the chip's own),
    // from a dark start (25 ms at unity gain: the scene at 0.29 of its values) and a white one
    // (60 ms at gain 4: 2.8), on the first and third sensors; the second and fourth keep their
    // manual gain. Each port shows the light of its own sensor.
    open(plugFpga(sim::SimUsbBus::productSpec(0xFC00)));
    device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    KgrbBase& grabber = *device->getGrabber();
    const auto setOn = [this](uint32_t s, uint32_t id, const auto& v) {
        KhwTransfer done;
        done.appendVariant(device->getSensorPropertyInterface(s)->getPropertyReference(id).set(v));
        done.checkPending();
    };
    // an image of each port in turn, their means (the ports share the grabber's ring)
    const auto portMeans = [&grabber] {
        std::array<int, 4> means{};
        for (uint32_t port = 0; port < 4; ++port) {
            KgrbImage image = grabber.lockNextImage(int32_t(port));
            uint8_t mean = 0, max = 0;
            kip::getMeanAndMax(image.constCrop(KuRect<int>(0, 0, image.getSize().width(), image.getSize().height())),
                               mean, max, false);
            EXPECT_EQ(image.getImageInfo().sensorPortIndex, port);
            grabber.unlockNextImage(image);
            means[port] = int(mean);
        }
        return means;
    };
    // past the images begun before a change
    const auto settled = [&grabber, &portMeans] {
        for (uint32_t k = 0; k < grabber.getRingSize() / 4 + 2; ++k)
            portMeans();
        return portMeans();
    };
    // the scene at its own values (the reference exposure at unity gain), as the first port shows it
    const double reference = fpgaCamera->sensorLight(0).referenceExposureMs;
    setOn(0, PROPID_CAM_GAIN_MONOCHROME_I, 16);
    setOn(0, PROPID_CAM_EXPOSURE_TIME_F, float(reference));
    grabber.start();
    const int sceneMean = settled()[0];
    grabber.stop();
    ASSERT_GT(sceneMean, 100);
    ASSERT_LT(sceneMean, 160);

    struct tStart
    {
        float exposure;
        int gain;
        bool white;
    };
    for (const tStart& start : {tStart{25.0f, 16, false}, tStart{60.0f, 64, true}}) {
        SCOPED_TRACE(testing::Message() << start.exposure << " ms at gain " << start.gain);
        for (uint32_t s = 0; s < 4; ++s) {
            setOn(s, PROPID_CAM_AUTO_GAIN_B, false);
            setOn(s, PROPID_CAM_EXPOSURE_TIME_F, start.exposure);
            setOn(s, PROPID_CAM_GAIN_MONOCHROME_I, start.gain);
        }
        grabber.start();
        const std::array<int, 4> before = settled();
        grabber.stop();
        for (const int mean : before)
            if (start.white)
                EXPECT_GT(mean, 200);
            else
                EXPECT_LT(mean, sceneMean / 2);

        setOn(0, PROPID_CAM_AUTO_GAIN_B, true);
        setOn(2, PROPID_CAM_AUTO_GAIN_B, true);
        grabber.start();
        const std::array<int, 4> after = settled();
        grabber.stop();
        for (const uint32_t p : {0u, 2u}) {
            EXPECT_NEAR(after[p], sceneMean, sceneMean * 0.1) << "port " << p << " from " << before[p];
            // the gain shown is the one the chip chose: the reference exposure over the exposure
            const int chosen = device->getSensorPropertyInterface(p)
                                   ->getPropertyReference(uint32_t(PROPID_CAM_GAIN_MONOCHROME_I))
                                   .get<int>();
            EXPECT_NEAR(chosen, 16.0 * reference / start.exposure, 1.0) << "port " << p;
        }
        for (const uint32_t p : {1u, 3u})
            EXPECT_NEAR(after[p], before[p], 3) << "port " << p << " keeps its manual gain";
    }
}

TEST_F(ClosedLoop, TheFx2CameraExposesWhatItsExposureShows)
{
    // The camera as the program plugs it, its exposure moved as a slider moves it: from the default
    // to the end (100 ms), a page down and up again, to 10 ms and back up. Where the exposure
    // stretches the sensor's rows (a long exposure in simultaneous read-out), the sensor exposes
    // the time shown all the same, and runs at the frame rate shown.
    open(plug(sim::SimUsbBus::productSpec(0x0B12)));
    KuPropertyInterface& sensor = *device->getSensorPropertyInterface(0);
    for (const float exposure : {100.0f, 90.0f, 100.0f, 10.0f, 100.0f, 30.0f}) {
        SCOPED_TRACE(exposure);
        set<PROPID_CAM_EXPOSURE_TIME_F>(exposure);
        const double shown = value<PROPID_CAM_EXPOSURE_TIME_F>();
        EXPECT_FLOAT_EQ(float(shown), exposure);
        const double row = sensor.getPropertyReference(uint32_t(PROPID_CAM_ROW_TIME_F)).get<float>();
        EXPECT_NEAR(camera->sensorLight().exposureMs, shown, row / 2 + 1e-3);
        const double rate = sensor.getPropertyReference(uint32_t(PROPID_CAM_FRAMERATE_F)).get<float>();
        EXPECT_NEAR(1e9 / double(camera->sensorFramePeriodNs()), rate, rate * 0.01);
        if (exposure >= 90.0f)
            EXPECT_NEAR(rate, 1e3 / shown, 1e3 / shown * 0.01) << "a frame as long as its exposure";
    }
}

