// The FPGA camera grabber's settings: publishing by camera kind, the high-quality Bayer switch, the
// user ROI border, the sensor ROI reaction, the tracking designs' output word and the look-up
// tables of every kind.

#include "grabber/tests/fpgacontrolfixture.h"

#include <gtest/gtest.h>

using namespace grbtest;

namespace {

// Colour 640 x 480 options, used as the base for most cases in this file.
ProgramRig::tOptions colour()
{
    ProgramRig::tOptions o;
    o.monochrome = false;
    o.width = 640;
    o.height = 480;
    return o;
}

} // namespace

TEST(KgrbFpgaCameraFX2Settings, HighQualityBayerRebuildsTheListAndSelectsTheEntryAgain)
{
    ProgramRig rig(colour());
    ASSERT_TRUE(rig.grabber->hasProperty(PROPID_GRAB_DEVICE_BAYER_HQ_B));
    const int32_t index = rig.indexOf("RGB565");
    ASSERT_GE(index, 0);
    rig.grabber->setFormatIndex(uint32_t(index), 0);
    // border 2: 638 x 478 acquired as 640 x 480
    EXPECT_EQ(rig.grabber->getcrFormat(0).getSize(), KuSize<int>(638, 478));
    EXPECT_EQ(rig.link.reg(19), 640);
    // Pipe control bit 0x4000 stays clear while high-quality Bayer is off.
    EXPECT_EQ(rig.link.reg(37) & 0x4000, 0);

    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_BAYER_HQ_B>(true);
    // border 4: the list's RGB565 entry is 636 x 476, selected again, acquired as 640 x 480
    EXPECT_EQ(rig.grabber->getFormatIndex(0), index);
    EXPECT_EQ(rig.grabber->getcrFormat(0).getSize(), KuSize<int>(636, 476));
    EXPECT_EQ(rig.link.reg(22), 636);
    EXPECT_EQ(rig.link.reg(19), 640);
    EXPECT_EQ(rig.link.reg(37) & 0x4000, 0x4000);
}

TEST(KgrbFpgaCameraFX2Settings, PublishingByCameraKind)
{
    struct Case
    {
        uint32_t kind;
        uint16_t product;
        bool ring;
        bool testPattern;
        bool record;
    };
    // Product 0xFC00 drops the ring, mode, mean and record but keeps the test pattern. Kind 12 on
    // 0xFB10 publishes none of them.
    const Case cases[] = {
        {10, 0xFB04, true, true, true},
        {11, 0xFB04, true, true, true},
        {10, 0xFC00, false, true, false},
        {12, 0xFB10, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << std::hex << c.product);
        ProgramRig::tOptions o;
        o.kind = c.kind;
        o.product = c.product;
        ProgramRig rig(o);
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I), c.ring);
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_DEVICE_RAMGRAB_MODE_E), c.ring);
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F), c.ring);
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I), c.testPattern);
        EXPECT_EQ(rig.link.store.find("fpga") != nullptr, c.record);
        // No kind publishes the white-balance mean, and every kind stores the look-up table
        // record.
        EXPECT_FALSE(rig.grabber->hasProperty(PROPID_GRAB_DEVICE_AWB_MEAN_RED_F));
        EXPECT_TRUE(rig.grabber->getSensorData(0).m_storesLutRecord);
    }
}

TEST(KgrbFpgaCameraFX2Settings, SensorViewHidesThePerPortTimingOfSharedCameras)
{
    struct Case
    {
        std::vector<uint32_t> ports;
        uint16_t product;
        bool synchronized;
        bool exposure;
        bool overclocking;
    };
    const Case cases[] = {
        {{1}, 0xFB04, false, true, true},
        {{1, 2}, 0xFB04, false, false, true},
        {{1, 2}, 0xFC00, false, true, false},
        {{1, 2}, 0xFC00, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ports.size() << " ports, " << std::hex << c.product);
        // The camera is built by hand rather than through ProgramRig, so that `synchronized` is
        // set on the link before the grabber is constructed.
        FakeGrabInterface camera(c.ports);
        camera.setProductId(c.product);
        std::vector<std::shared_ptr<FpgaSensor>> sensors;
        for (uint32_t i = 0; i < c.ports.size(); ++i) {
            sensors.push_back(std::make_shared<FpgaSensor>(0x600, 752, 480, true, 10));
            camera.setSensor(i, sensors.back(), 0x600);
        }
        FakeCameraProperties properties;
        FakeFpgaControl link;
        link.synchronized = c.synchronized;
        KgrbFpgaCameraFX2 grabber("", &camera, &properties, &link);
        // Two ports on 0xFB04 hide exposure but keep overclocking. 0xFC00 hides overclocking and
        // shows exposure only while not synchronised. The sensor size is always published.
        EXPECT_EQ(grabber.hasProperty(PROPID_CAM_EXPOSURE_TIME_F), c.exposure);
        EXPECT_EQ(grabber.hasProperty(PROPID_CAM_ALLOW_OVERCLOCKING_B), c.overclocking);
        EXPECT_TRUE(grabber.hasProperty(PROPID_CAM_SENSOR_SIZE_I));
    }
}

TEST(KgrbFpgaCameraFX2Settings, KindElevenUserRoiInStepsOfEight)
{
    ProgramRig::tOptions o;
    o.kind = 11;
    o.width = 750;
    ProgramRig rig(o);
    const KuPropertyReference roi(&rig.grabber->getUserRoiConfig(0).roi);
    // A width of 750 rounds down to the multiple of 8 below it, 744 = 93 x 8. The value, maximum
    // and default all take it.
    EXPECT_EQ(roi.get<KuRect<int>>(), KuRect<int>(0, 0, 744, 480));
    EXPECT_EQ(roi.getMax<KuRect<int>>(), KuRect<int>(0, 0, 744, 480));
    EXPECT_EQ(roi.getDefault<KuRect<int>>(), KuRect<int>(0, 0, 744, 480));
    EXPECT_EQ(roi.getStep<KuRect<int>>().width(), 8);
    EXPECT_EQ(roi.getMin<KuRect<int>>().width(), 8);
}

TEST(KgrbFpgaCameraFX2Settings, UserRoiBorderOfColourSensors)
{
    struct Case
    {
        const char* entry;
        bool monochrome;
        bool hq;
        int d;
    };
    const Case cases[] = {
        {"RGB565", false, false, 2},
        {"RGB565", false, true, 4},
        {"Bayer8", false, true, 0},
        {"Bayer8 Sub1/4", false, false, 2},
        {"Gray8", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ProgramRig::tOptions o = colour();
        o.monochrome = c.monochrome;
        ProgramRig rig(o);
        if (c.hq)
            (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_BAYER_HQ_B>(true);
        const int32_t index = rig.indexOf(c.entry);
        ASSERT_GE(index, 0);
        rig.grabber->setFormatIndex(uint32_t(index), 0);
        const KuRect<int> rect(20, 10, 300, 200);
        // The border `d` is taken from the width and the height, not from the corner.
        const KuRect<int> shrunk(20, 10, 300 - c.d, 200 - c.d);
        KgrbFpgaCameraFX2& g = *rig.grabber;
        // The grabber's mapping equals the base mapping of the rectangle shrunk by `d`. The
        // reverse mapping adds `d` back to the base result.
        EXPECT_EQ(g.mapRoiPropToSourceImage(0, PROPID_GRAB_USER_ROI_RECT_I, rect),
                  g.KgrbBaseCamera::mapRoiPropToSourceImage(0, PROPID_GRAB_USER_ROI_RECT_I, shrunk));
        const KuRect<int> back = g.KgrbBaseCamera::mapRoiSourceImageToProp(0, PROPID_GRAB_USER_ROI_RECT_I, rect);
        EXPECT_EQ(g.mapRoiSourceImageToProp(0, PROPID_GRAB_USER_ROI_RECT_I, rect),
                  KuRect<int>(back.x(), back.y(), back.width() + c.d, back.height() + c.d));
        // other rectangles pass to the base mapping unchanged
        EXPECT_EQ(g.mapRoiPropToSourceImage(0, PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I, rect), rect);
    }
}

TEST(KgrbFpgaCameraFX2Settings, SensorRoiChangeReachesThePortWords)
{
    ProgramRig rig;
    const uint32_t writes = rig.link.registerWrites;
    (void)rig.sensors[0]->setValue<PROPID_CAM_ROI_RECT_I>(KuRect<int>(8, 4, 640, 472));
    EXPECT_EQ(rig.link.reg(11), 8);
    EXPECT_EQ(rig.link.reg(12), 4);
    EXPECT_EQ(rig.link.registerWrites, writes + 1);
}

TEST(KgrbFpgaCameraFX2Settings, TablesAgainWhenACorrectionTableIsRebuilt)
{
    ProgramRig rig;
    rig.link.ram.writes.clear();
    // Rebuilding the correction table uploads it again to the single-sensor design's table
    // address.
    rig.grabber->onLutRecreated(&rig.grabber->getCorrectionLut(0));
    ASSERT_EQ(rig.link.ram.writes.size(), 1u);
    EXPECT_EQ(rig.link.ram.writes[0].address, 0x4000000u);
}

TEST(KgrbFpgaCameraFX2Settings, LookUpTableChannelsByKind)
{
    struct Case
    {
        uint32_t kind;
        bool monochrome;
        std::vector<uint32_t> addresses;
        size_t bytes;
    };
    // the multi-sensor design keeps port id 1's table at (1 + 0xFFF) << 16
    const Case cases[] = {
        {11, false, {0x10000000u, 0x10000800u, 0x10001000u}, 2048},
        {11, true, {0x10000000u}, 2048},
        {12, false, {0x4000000u, 0x4000800u, 0x4001000u}, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.monochrome);
        ProgramRig::tOptions o = colour();
        o.kind = c.kind;
        o.monochrome = c.monochrome;
        // Only kind 11 runs the multi-sensor design.
        o.multiSensorDesign = c.kind == 11;
        ProgramRig rig(o);
        rig.link.ram.writes.clear();
        rig.grabber->setFormatIndex(0, 0);
        ASSERT_EQ(rig.link.ram.writes.size(), c.addresses.size());
        for (size_t i = 0; i < c.addresses.size(); ++i) {
            EXPECT_EQ(rig.link.ram.writes[i].address, c.addresses[i]);
            EXPECT_EQ(rig.link.ram.writes[i].bytes.size(), c.bytes);
        }
    }
}

TEST(KgrbFpgaCameraFX2Settings, TrackingDesignsOutputWord)
{
    struct Case
    {
        int design;
        const char* entry;
        uint32_t reg;
        uint16_t value;
    };
    const Case cases[] = {
        {1, "Bayer Image", 10, 0x1060},
        {1, "RGB Image + Tracking", 10, 0x1061},
        {1, "Masked Image + Tracking", 10, 0x3160},
        {1, "RGB Image + Tracking", 48, 0x1061}, // the second port's record, 38 registers on
        {2, "Indexed Image + Tracking", 8, 2},
        {2, "Bayer Image", 8, 4},
        {2, "RGB Image + Tracking", 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ProgramRig::tOptions o = colour();
        o.kind = 9;
        o.product = 0x00F2;
        o.ports = {1, 2, 3};
        o.trackingDesign = c.design;
        ProgramRig rig(o);
        const uint32_t writes = rig.link.registerWrites;
        const int32_t index = rig.indexOf(c.entry);
        ASSERT_GE(index, 0);
        rig.grabber->setFormatIndex(uint32_t(index), 0);
        EXPECT_EQ(rig.link.reg(c.reg), c.value);
        // Each selection changes the output word with a single register write.
        EXPECT_EQ(rig.link.registerWrites, writes + 1);
        // kind 9 uploads no tables
        EXPECT_TRUE(rig.link.ram.writes.empty());
    }
}

namespace {

// A plug-in that publishes the auto-exposure region, as the auto-exposure plug-in does.
class RegionPlugin : public KgrbPluginBase
{
public:
    // Publishes only the auto-exposure region property, so that the grabber takes it over once the
    // plug-in is added.
    RegionPlugin() : KgrbPluginBase("", nullptr, 0, 0, 0)
    {
        addProperty(&region);
    }
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I> region{KuRect<int>(0, 0, 8, 8), KuRect<int>(0, 0, 8, 8),
                                                             KuRect<int>(0, 0, 1, 1), KuRect<int>(0, 0, 752, 480),
                                                             KuRect<int>(1, 1, 1, 1), true};
};

} // namespace

TEST(KgrbFpgaCameraFX2Settings, AutoExposureRegionInSensorPixels)
{
    ProgramRig rig;
    // the port's sensor data owns its plug-ins
    rig.grabber->addPlugin(0, std::make_unique<RegionPlugin>().release());
    ASSERT_TRUE(rig.grabber->hasProperty(PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I));
    rig.grabber->setFormatIndex(uint32_t(rig.indexOf("Gray8 Sub1/4 (FPGA Downsampling)")), 0);
    const uint32_t writes = rig.link.registerWrites;
    (void)rig.grabber->setValue<PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I>(KuRect<int>(10, 20, 30, 40));
    // the port's words 6-9 in sensor pixels: factor 2
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(rig.link.reg(9 + 6 + k), (k + 1) * 20) << k;
    EXPECT_EQ(rig.link.registerWrites, writes + 1);

    // the mean of that region: 1000 x 4 per sensor pixel over 30 x 40 x 4
    rig.link.setAeStatus(9, 30 * 40 * 4 * 1000);
    EXPECT_FLOAT_EQ(rig.grabber->getValue<PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F>(), 1000.0f);
}
