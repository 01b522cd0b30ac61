// The auto exposure plug-in: software mode over image or device measurements, the ceiling, the
// region, the stored record "gp/ax" and sensor mode.

#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/records/kuserializer.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "grabber/plugins/kgrbautoexposureplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"
#include "image/correction/kipalawtables.h"

#include <gtest/gtest.h>

using namespace grbtest;

namespace {

// A camera whose sensor has a writable exposure time (0 to 1000 ms) at `exposure` and the given
// class and monochrome gain.
struct ExposureRig : PluginRig
{
    // The defaults give a 30 x 24 image and sensor class 0x100; the sensor lambda adds the
    // exposure at `exposure` with default 10 and step 0.1, and the monochrome gain at `gain`
    // within 0 to 100 with default 42.
    explicit ExposureRig(float exposure = 10.0f, uint32_t sensorClass = 0x100, int gain = 42, int width = 30,
                         int height = 24)
        : PluginRig(width, height, {1}, sensorClass, [=](PluginSensor& s, uint32_t) {
              s.add<PROPID_CAM_EXPOSURE_TIME_F>(exposure, 10.0f, 0.0f, 1000.0f, 0.1f, true);
              s.add<PROPID_CAM_GAIN_MONOCHROME_I>(gain, 42, 0, 100, 1, true);
          })
    {
        // The plug-in is added only after the sensor's properties exist, because it reads them
        // when it is built: without a writable exposure it publishes nothing at all.
        plugin = add<KgrbAutoExposurePlugin>();
    }
    KuPropertyReference property(uint32_t id) { return device->getPropertyReference(id); }
    float exposure() { return property(PROPID_CAM_EXPOSURE_TIME_F).get<float>(); }
    // Switches the plug-in on through the property the device publishes.
    void enable() { property(PROPID_PLUGIN_AUTO_EXPOSURE_B).set(true); }

    KgrbAutoExposurePlugin* plugin = nullptr;
};

// Every pixel holds `value`, so the measured mean equals it; `modifier` marks the image, for
// instance as A-law compressed.
KgrbImage uniform(uint8_t value, uint32_t modifier = 0, int width = 30, int height = 24)
{
    return makeImage(kip::GRAY_8_BYTE, modifier, width, height, [value](int, int) { return value; });
}

// Writes record `which` into a memory buffer and returns its bytes; the inner scope ends the
// file's life before the buffer is read.
std::vector<unsigned char> serialize(KgrbAutoExposurePlugin& plugin, uint32_t which)
{
    KuDataBuffer<unsigned char> buffer;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
        plugin.serialize(which, file);
    }
    return std::vector<unsigned char>(buffer.getConstPtr(), buffer.getConstPtr() + buffer.getLength());
}

} // namespace

// With the default target of 128 a measured image scales the exposure by target over mean. Mean 64
// gives 10 * 128 / 64 = 20, and mean 32 asks for 40 but stops at the maximum of 25. Exposure 0 is
// taken as 0.1, giving 0.2. For class 0x600 at gain 21 the step is halved: 10 + (20 - 10) / 2 =
// 15. The in-tolerance case at maximum 5 is pending only because 10 lies above 5.
TEST(KgrbAutoExposurePlugin, ImageMeasuredStepIsWrittenAfterTheUnlock)
{
    struct Case
    {
        const char* name;
        uint8_t mean;
        float exposure;
        float maximum;
        uint32_t sensorClass;
        int gain;
        bool pending;
        float expected;
    };
    const Case cases[] = {
        {"mean 64 doubles the exposure", 64, 10.0f, 100.0f, 0x100, 42, true, 20.0f},
        {"mean within tolerance", 125, 10.0f, 100.0f, 0x100, 42, false, 10.0f},
        {"mean 0 keeps the exposure", 0, 10.0f, 100.0f, 0x100, 42, true, 10.0f},
        {"a step stops at the maximum", 32, 10.0f, 25.0f, 0x100, 42, true, 25.0f},
        {"a maximum below the exposure applies in tolerance", 128, 10.0f, 5.0f, 0x100, 42, true, 5.0f},
        {"exposure 0 counts as 0.1", 64, 0.0f, 100.0f, 0x100, 42, true, 0.2f},
        {"MT9V022 gain 21 halves the step", 64, 10.0f, 100.0f, 0x600, 21, true, 15.0f},
        {"MT9V022 gain 42 and above: full step", 64, 10.0f, 100.0f, 0x600, 60, true, 20.0f},
    };
    // Each case builds its own rig, so no image count or pending step carries over from the case
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExposureRig rig(c.exposure, c.sensorClass, c.gain);
        rig.enable();
        rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F).set(c.maximum);
        KgrbImage image = uniform(c.mean);
        rig.plugin->processImage(image);
        EXPECT_EQ(rig.plugin->isPending(), c.pending);
        EXPECT_FLOAT_EQ(rig.exposure(), c.exposure) << "nothing written before the unlock";
        // afterUnlock writes the stored step, held to the maximum, and clears the pending flag.
        rig.plugin->afterUnlock();
        EXPECT_NEAR(rig.exposure(), c.expected, 1e-4);
        EXPECT_FALSE(rig.plugin->isPending());
    }
}

// Only the first image of every four is measured, so images 1 and 5 step. afterUnlock still
// follows each of the others.
TEST(KgrbAutoExposurePlugin, ImageMeasurementsEveryFourthImageCeilingOnEvery)
{
    ExposureRig rig;
    rig.enable();
    KgrbImage dark = uniform(64);
    std::vector<float> seen;
    for (int i = 0; i < 5; ++i) {
        rig.plugin->processImage(dark);
        rig.plugin->afterUnlock();
        seen.push_back(rig.exposure());
    }
    // Measured: image 1 (10 -> 20) and image 5 (20 -> 40).
    EXPECT_EQ(seen, (std::vector<float>{20.0f, 20.0f, 20.0f, 20.0f, 40.0f}));

    // The ceiling follows a lowered maximum on the next image, measured or not.
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F).set(30.0f);
    // Image 6 is not measured, yet 40 falls to the new maximum of 30.
    rig.plugin->processImage(dark);
    rig.plugin->afterUnlock();
    EXPECT_FLOAT_EQ(rig.exposure(), 30.0f);

    // Switched off: nothing.
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_B).set(false);
    // With the switch off, even a lower maximum of 10 is not applied, so 30 stays.
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F).set(10.0f);
    rig.plugin->processImage(dark);
    rig.plugin->afterUnlock();
    EXPECT_FLOAT_EQ(rig.exposure(), 30.0f);
}

// The codes of an A-law image are read through the expansion table before the mean is taken, so
// the expected exposure is 10 * 128 / linear, written here as a step from 10.
TEST(KgrbAutoExposurePlugin, CompressedImagesAreMeasuredThroughTheExpansionTable)
{
    ExposureRig rig;
    rig.enable();
    const uint8_t code = kip::alawCompressionTable[64];
    const double linear = kip::alawExpansionTable[code];
    // If the code equalled its expansion, the raw and the expanded readings would give the same
    // exposure and the test would prove nothing.
    ASSERT_NE(double(code), linear);
    KgrbImage image = uniform(code, kip::ALAW_COMPRESSED | kip::LUT_CORRECTION_4CHANNEL_8_TO_8);
    rig.plugin->processImage(image);
    rig.plugin->afterUnlock();
    EXPECT_NEAR(rig.exposure(), 10.0 + (128.0 / linear - 1.0) * 10.0, 1e-3);
}

// When the device publishes PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F, the plug-in steps from that mean,
// not from the pixels (all 200 here), and on every image. A negative mean counts as no
// measurement. Mean 0 goes straight to the maximum of 100, where the image path keeps the
// exposure.
TEST(KgrbAutoExposurePlugin, DeviceMeasuredMeanStepsOnEveryImage)
{
    struct Case
    {
        const char* name;
        float mean;
        float expected;
    };
    const Case cases[] = {
        {"mean 64", 64.0f, 20.0f},
        {"mean 64.9 truncates to 64", 64.9f, 20.0f},
        {"mean 0 jumps to the maximum", 0.0f, 100.0f},
        {"no measurement", -1.0f, 10.0f},
        {"within tolerance", 131.0f, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExposureRig rig;
        KgrbProperty<PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F> mean(c.mean);
        // The extras hold the address of `mean`, so it is removed at the end of the case, before
        // it goes out of scope ahead of the rig.
        rig.extras.addProperty(&mean);
        rig.enable();
        KgrbImage image = uniform(200);
        for (int i = 0; i < 2; ++i) { // the second image is measured too
            rig.plugin->processImage(image);
            rig.plugin->afterUnlock();
        }
        // Two measured images step 64 twice, 10 -> 20 -> 40; the other cases end where one image
        // leaves them, 100 staying at the maximum.
        const float once = c.mean == 64.0f || c.mean == 64.9f ? 40.0f : c.expected;
        EXPECT_NEAR(rig.exposure(), once, 1e-4);
        rig.extras.removeProperty(&mean);
    }
}

// The region is the middle third of each side, so 30 x 24 gives (10, 8, 10, 8). A side under three
// pixels gives a zero length, which is clamped to 1: 2 wide gives x 0 and width 1. A zero side
// also logs a warning naming that side.
TEST(KgrbAutoExposurePlugin, RegionIsTheMiddleThirdClampedToOnePixel)
{
    struct Case
    {
        int width, height;
        KuRect<int> region;
        size_t warnings;
    };
    const Case cases[] = {
        {30, 24, KuRect<int>(10, 8, 10, 8), 0},
        {2, 24, KuRect<int>(0, 8, 1, 8), 0},
        {0, 24, KuRect<int>(0, 8, 1, 8), 1},
        {30, 0, KuRect<int>(10, 0, 10, 1), 1},
    };
    // One rig serves every case, since each notifyFormat republishes the region, its default and
    // its range for the new size.
    ExposureRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        LogCapture log;
        rig.plugin->notifyFormat(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(c.width, c.height)));
        const KuPropertyReference roi = rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I);
        EXPECT_EQ(roi.get<KuRect<int>>(), c.region);
        EXPECT_EQ(roi.getDefault<KuRect<int>>(), c.region);
        EXPECT_EQ(roi.getMin<KuRect<int>>(), KuRect<int>(0, 0, 1, 1));
        EXPECT_EQ(roi.getMax<KuRect<int>>(), KuRect<int>(0, 0, c.width, c.height));
        EXPECT_STREQ(roi.getDescription(), "ROI for Auto Exposure Algorithm");
        EXPECT_EQ(log.countContaining("to small"), c.warnings);
        if (c.width == 0) {
            EXPECT_TRUE(log.contains("KgrbAutoExposurePlugin::notifyFormat image width to small"));
        }
        if (c.height == 0) {
            EXPECT_TRUE(log.contains("KgrbAutoExposurePlugin::notifyFormat image height to small"));
        }
    }
}

// A run-length encoded format turns the switch off and makes it read-only. setConfig still writes
// every field of record 0, the switch included, without lifting that lock.
TEST(KgrbAutoExposurePlugin, RunLengthFormatLocksTheSwitchButAStoredRecordStillApplies)
{
    ExposureRig rig;
    rig.enable();
    rig.plugin->notifyFormat(KipImageFormat(kip::GRAY_8_BYTE, kip::RUN_LENGTH_ENCODED, KuSize<int>(30, 24)));
    const KuPropertyReference enable = rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_B);
    EXPECT_FALSE(enable.get<bool>());
    EXPECT_FALSE(enable.isWritable());
    EXPECT_THROW(enable.set(true), KxPropertyError);

    KgrbConfigs::AutoExposureConfig stored = KgrbConfigs::AutoExposureConfig::prototype();
    stored.enable.setValue(true);
    stored.targetMean.setValue(100);
    stored.maximum.setValue(50.0f);
    rig.plugin->setConfig(0, stored);
    EXPECT_TRUE(enable.get<bool>());
    EXPECT_FALSE(enable.isWritable()) << "the format's lock stays";
    EXPECT_EQ(rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I).get<int>(), 100);
    EXPECT_FLOAT_EQ(rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F).get<float>(), 50.0f);

    // Defaults go to record 1 and to the published properties' default attributes.
    rig.plugin->setConfig(1, stored);
    // Setting record 1 moves the published default to 100, while the record's own stored target
    // stays 128 and only its default attribute changes.
    EXPECT_EQ(rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I).getDefault<int>(), 100);
    EXPECT_EQ(kgrbStoredValue<int>(rig.plugin->getrConfig(1).targetMean), 128);
    EXPECT_EQ(rig.plugin->getrConfig(1).targetMean.getDefault(), 100);

    // Another format unlocks it.
    rig.plugin->notifyFormat(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(30, 24)));
    // A format without run-length encoding makes the switch writable again.
    EXPECT_TRUE(enable.isWritable());
}

// Record 0 is written as bit fields after a fill count, with widths 1, 8, 8 and 17 (34 bits) for
// the switch, target, tolerance and maximum. The maximum is kept in tenths of a millisecond, so
// 12.34 is stored as 123 and reads back as 12.3.
TEST(KgrbAutoExposurePlugin, RecordIsStoredFieldByFieldInTenthsOfAMillisecond)
{
    ExposureRig rig;
    EXPECT_EQ(rig.plugin->getName(), "gp/ax");
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_B).set(true);
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I).set(200);
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_TOLERANCE_I).set(7);
    rig.property(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F).set(12.34f);
    const std::vector<unsigned char> bytes = serialize(*rig.plugin, 0);
    // The four values are the last four of the six fields this split yields.
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, {1, 8, 8, 17}, true);
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[1], 3u + 34u) << "the fill count, then 34 bits";
    EXPECT_EQ(fields[2], 1u);
    EXPECT_EQ(fields[3], 200u);
    EXPECT_EQ(fields[4], 7u);
    EXPECT_EQ(fields[5], 123u);

    KuDataBuffer<unsigned char> buffer(uint32_t(bytes.size()), bytes.data());
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&buffer, false));
    const auto read = rig.plugin->deserialize(file, rig.plugin->KgrbAutoExposurePlugin::tConfigObject::getValue(2)).get<KgrbConfigs::AutoExposureConfig>();
    EXPECT_TRUE(kgrbStoredValue<bool>(read.enable));
    EXPECT_EQ(kgrbStoredValue<int>(read.targetMean), 200);
    EXPECT_EQ(kgrbStoredValue<int>(read.targetTolerance), 7);
    EXPECT_FLOAT_EQ(kgrbStoredValue<float>(read.maximum), 12.3f);
}

// The maximum's upper limit follows the sensor's exposure limit but stops at 10000 ms: 1000 stays
// 1000 and 50000 becomes 10000, on the published property and on record 2 alike.
TEST(KgrbAutoExposurePlugin, MaximumFollowsTheExposureRangeUpToTenSeconds)
{
    struct Case
    {
        float exposureMax;
        float expected;
    };
    for (const Case c : {Case{1000.0f, 1000.0f}, Case{50000.0f, 10000.0f}}) {
        PluginRig rig(30, 24, {1}, 0x100, [&](PluginSensor& s, uint32_t) {
            s.add<PROPID_CAM_EXPOSURE_TIME_F>(10.0f, 10.0f, 0.0f, c.exposureMax, 0.1f, true);
        });
        auto* plugin = rig.add<KgrbAutoExposurePlugin>();
        EXPECT_FLOAT_EQ(rig.device->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F)).getMax<float>(),
                        c.expected);
        EXPECT_FLOAT_EQ(plugin->getrConfig(2).maximum.getImpl(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<float>(),
                        c.expected);
    }
    // Without a writable exposure nothing is published.
    PluginRig none;
    // A rig without sensor properties has no writable exposure, so not even the switch is
    // published.
    none.add<KgrbAutoExposurePlugin>();
    EXPECT_FALSE(none.device->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_EXPOSURE_B)).isValid());
}

// A sensor with its own auto exposure switch and maximum puts the plug-in in sensor mode. It then
// publishes only the switch and the maximum, the latter showing the sensor's 33, and passes the
// switch on to the sensor.
TEST(KgrbAutoExposurePlugin, SensorModePublishesTheSensorsSettingsAndCopiesItsExposure)
{
    PluginRig rig(30, 24, {1}, 0x100, [](PluginSensor& s, uint32_t) {
        s.add<PROPID_CAM_EXPOSURE_TIME_F>(7.5f, 10.0f, 0.0f, 1000.0f, 0.1f, true);
        s.add<PROPID_CAM_AUTO_EXPOSURE_B>(false, false, false, true, true, true);
        s.add<PROPID_CAM_AUTO_EXPOSURE_MAX_F>(33.0f, 33.0f, 1.0f, 500.0f, 0.1f, true);
    });
    // The device's own exposure time, beside the sensor's.
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> deviceExposure(1.0f, 1.0f, 0.0f, 1000.0f, 0.1f, true);
    // A device exposure apart from the sensor's makes the copy visible: it starts at 1, the
    // sensor's at 7.5.
    rig.extras.addProperty(&deviceExposure);
    auto* plugin = rig.add<KgrbAutoExposurePlugin>();
    EXPECT_TRUE(plugin->isSensorMode());
    const KuPropertyReference enable = plugin->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_EXPOSURE_B));
    const KuPropertyReference maximum = plugin->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F));
    ASSERT_TRUE(enable.isValid());
    ASSERT_TRUE(maximum.isValid());
    EXPECT_FLOAT_EQ(maximum.get<float>(), 33.0f);
    EXPECT_STREQ(enable.getDescription(), "Auto Exposure Enable");
    for (uint32_t id : {PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I, PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_TOLERANCE_I,
                        PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I})
        EXPECT_FALSE(plugin->getPropertyReference(id).isValid()) << std::hex << id;

    KgrbImage image = uniform(10);
    plugin->processImage(image);
    EXPECT_FLOAT_EQ(deviceExposure.getValue(), 1.0f) << "sensor's auto exposure off";
    enable.set(true);
    EXPECT_TRUE(rig.sensor().getPropertyReference(uint32_t(PROPID_CAM_AUTO_EXPOSURE_B)).get<bool>());
    // With the sensor's auto exposure on, processImage copies the sensor's 7.5 to the device's
    // exposure.
    plugin->processImage(image);
    EXPECT_FLOAT_EQ(deviceExposure.getValue(), 7.5f);
    rig.extras.removeProperty(&deviceExposure);
}

// The store is set on the grabber before the plug-in is built, so the plug-in registers itself
// under "gp/ax". Destroying the rig takes the entry out again.
TEST(KgrbAutoExposurePlugin, RecordIsRegisteredForTheDeviceConfigurationsWhileThePluginLives)
{
    KuSerializer store;
    auto rig = std::make_unique<PluginRig>(30, 24, std::vector<uint32_t>{1}, 0x100, [](PluginSensor& s, uint32_t) {
        s.add<PROPID_CAM_EXPOSURE_TIME_F>(10.0f, 10.0f, 0.0f, 1000.0f, 0.1f, true);
    });
    rig->grabber->store = &store;
    auto* plugin = rig->add<KgrbAutoExposurePlugin>();
    EXPECT_EQ(store.find("gp/ax"), static_cast<KuSerializable*>(plugin));
    rig.reset();
    EXPECT_EQ(store.find("gp/ax"), nullptr);
}

// A writable master exposure on the device takes the sensor's place. The plug-in built after it
// takes the master's range (limit 2000, not 1000) and writes its steps to the master.
TEST(KgrbAutoExposurePlugin, MasterExposureOfSeveralCamerasIsPreferred)
{
    ExposureRig rig;
    // A writable master exposure beside the sensor's (0 to 2000 ms): the plug-in built after it
    // reads and writes the master.
    KuProperty<PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F> master(10.0f);
    master.setDataWithDescription(std::string("(Master) Exposure Time [ms]"), 10.0f, 10.0f, 0.0f, 2000.0f, 0.1f, true);
    rig.extras.addProperty(&master);
    // The plug-in is built directly rather than through the rig, so the test calls notifyFormat
    // itself, enables it through record 0, and deletes it before removing the master.
    auto* plugin = new KgrbAutoExposurePlugin("", rig.device.get(), 0);
    EXPECT_FLOAT_EQ(plugin->getrConfig(0).maximum.getImpl(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<float>(), 2000.0f);
    plugin->getrConfig(0).enable.setValue(true);
    KgrbImage image = uniform(64);
    plugin->notifyFormat(image.getFormat());
    plugin->processImage(image);
    plugin->afterUnlock();
    EXPECT_FLOAT_EQ(master.getValue(), 20.0f);
    EXPECT_FLOAT_EQ(rig.exposure(), 10.0f) << "the sensor's exposure is left alone";
    delete plugin;
    rig.extras.removeProperty(&master);
}
