// Auto exposure and auto white balance in a closed loop: the plug-ins of a grabber device on a
// simulated USB camera whose sensor renders its scene by the exposure, gain and colour response the
// simulation sets, so that what the plug-ins change comes back in the next images.

#include "foundation/properties/kupropids.h"
#include "grabber/tests/usbdevicefixture.h"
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
    spec.colorFilter = fpga ? sim::eColorFilter::GBRG : sim::eColorFilter::BGGR;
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
    grabber.stop();
}

TEST_F(ClosedLoop, TheProgramsCamerasRunAtTheFrameRateTheirPropertiesShow)
{
    // The camera as the program plugs it: paced by its sensor, whose timing the driver programs.
    open(plug(sim::SimUsbBus::productSpec(0x0B12)));
    for (const float exposure : {5.0f, 40.0f}) {
        set<PROPID_CAM_EXPOSURE_TIME_F>(exposure);
        const double shown =
            device->getSensorPropertyInterface(0)->getPropertyReference(uint32_t(PROPID_CAM_FRAMERATE_F)).get<float>();
        const double simulated = 1e9 / double(camera->sensorFramePeriodNs());
        EXPECT_NEAR(simulated, shown, shown * 0.01) << exposure << " ms";
        EXPECT_NEAR(camera->pixelClockHz(),
                    device->getSensorPropertyInterface(0)->getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F)).get<float>() *
                        1e6,
                    1e4);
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
