// The FPGA camera grabber programs the camera: format selection into the design's register image
// and the sensors, start flags and extra size, the device ring, test pattern, auto-exposure mean,
// defect fixing and the configuration record's registration.

#include "grabber/tests/fpgacontrolfixture.h"
#include "grabber/tests/grbtestlog.h"
#include "image/correction/kipdefectivepixelmanagement.h"

#include <gtest/gtest.h>

using namespace grbtest;

namespace {

// Register indexes of the single-sensor design.
constexpr uint32_t kPort = 9;
constexpr uint32_t kInput = 19;
constexpr uint32_t kOutput = 22;
constexpr uint32_t kFrameBuffer = 25;
constexpr uint32_t kPipe = 37;
constexpr uint32_t kInterface = 8;

// Reads `count` consecutive registers from the fake link's register image, starting at `first`, so
// that a whole block can be compared with one vector literal. A count of 0 gives an empty vector.
std::vector<uint16_t> regs(FakeFpgaControl& link, uint32_t first, uint32_t count)
{
    std::vector<uint16_t> out;
    for (uint32_t k = first; k < first + count; ++k)
        out.push_back(link.reg(k));
    return out;
}

// Returns the upper limit of the device ring size property in FPGA configuration record `which`.
// The expectations compare it with how many frames fit in the device's memory.
int ringMax(KgrbFpgaCameraFX2& grabber, uint32_t which)
{
    return KuPropertyReference(&grabber.getFpgaConfig(which).deviceRingSize).getMax<int>();
}

} // namespace

TEST(KgrbFpgaCameraFX2Apply, SubsampledEntryProgramsTheRegisterImage)
{
    ProgramRig rig;
    const int32_t index = rig.indexOf("Gray8 Sub1/4 (FPGA Downsampling)");
    ASSERT_GE(index, 0);
    // The second argument selects pipeline 0. Selecting the entry is what writes the output,
    // input, pipe, frame buffer and port blocks checked below.
    rig.grabber->setFormatIndex(uint32_t(index), 0);

    // 376 x 240 out of 752 x 480 acquired; 10-bit monochrome data; Sub1/4 and no 8-bit table.
    EXPECT_EQ(regs(rig.link, kOutput, 3), (std::vector<uint16_t>{376, 240, 0x1}));
    // The input block holds the full 752 x 480 that is acquired. The output block above holds half
    // of each side, 376 x 240, which is a quarter of the pixels.
    EXPECT_EQ(regs(rig.link, kInput, 3), (std::vector<uint16_t>{752, 480, 0x5}));
    EXPECT_EQ(regs(rig.link, kPipe, 11), (std::vector<uint16_t>{0x0000, 0x0402, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // ring 3 of 470 x 480 = 225600 words (+ 8 for the footer): end 676823
    EXPECT_EQ(regs(rig.link, kFrameBuffer, 7), (std::vector<uint16_t>{0, 3, 0x7140, 0x0003, 0x53D7, 0x000A, 470}));
    EXPECT_EQ(rig.link.reg(kPort), 0x4);                  // class 0x600
    EXPECT_EQ(rig.link.reg(kInterface) & 0xFF, 1);         // design mode
    EXPECT_EQ(regs(rig.link, kPort + 2, 2), (std::vector<uint16_t>{0, 0}));

    KgrbPipeline& pipeline = rig.grabber->getPipeline(0);
    // A factor of 2 per axis turns 752 x 480 into 376 x 240. The image size is the product of the
    // output sides.
    EXPECT_EQ(pipeline.m_binningFactor, 2u);
    EXPECT_EQ(pipeline.m_imageSize, 376u * 240);
    EXPECT_EQ(pipeline.m_extraSize, 16u);
    // The sensor keeps its full region. The downsampling shows only in the design's blocks and the
    // pipeline.
    EXPECT_EQ(rig.sensors[0]->roiWrites.back(), KuRect<int>(0, 0, 752, 480));
    // 0x2000000 / 225600 frames in the device's memory
    EXPECT_EQ(ringMax(*rig.grabber, 0), 148);
    EXPECT_EQ(ringMax(*rig.grabber, 1), 148);
    EXPECT_EQ(ringMax(*rig.grabber, 2), 148);
    EXPECT_GE(rig.link.registerWrites, 1u);
    // the port's correction table follows the entry with a 1-channel 10-to-16 table
    EXPECT_EQ(rig.grabber->getCorrectionLut(0).getcrFormat().getModifier() & 0x30C0u, 0x1000u);
}

TEST(KgrbFpgaCameraFX2Apply, BinningEntryCentresTheSensorRegionAndSetsTheReadoutSkip)
{
    ProgramRig rig;
    const int32_t index = rig.indexOf("Gray10 Bin1/16 (QQVGA,10bit)");
    ASSERT_GE(index, 0);
    rig.grabber->setFormatIndex(uint32_t(index), 0);
    // (3 + 1) x 160 x 120 = 640 x 480, centred in 752 x 480 at an even offset
    EXPECT_EQ(rig.sensors[0]->roiWrites.back(), KuRect<int>(56, 0, 640, 480));
    // The stored skip of 3 matches the factor 4 = 3 + 1 used above.
    EXPECT_EQ(kgrbStoredValue(rig.sensors[0]->readoutSkip), 3);
    // Port words kPort + 2 and kPort + 3 (registers 11 and 12) hold the sensor region's corner.
    EXPECT_EQ(regs(rig.link, kPort + 2, 2), (std::vector<uint16_t>{56, 0}));
    EXPECT_EQ(regs(rig.link, kOutput, 3), (std::vector<uint16_t>{160, 120, 0x7}));
    // The sensor bins, so the pipeline does not scale again: its factor stays 1.
    EXPECT_EQ(rig.grabber->getPipeline(0).m_binningFactor, 1u);

    // back to a full-size entry: skip 0 again
    rig.grabber->setFormatIndex(0, 0);
    EXPECT_EQ(kgrbStoredValue(rig.sensors[0]->readoutSkip), 0);
}

TEST(KgrbFpgaCameraFX2Apply, IndexOutOfRangeThrowsBeforeAnythingStops)
{
    ProgramRig rig;
    rig.grabber->setFormatIndex(0, 0);
    rig.grabber->start();
    ASSERT_TRUE(rig.grabber->isGrabbing());
    // Snapshots of camera calls, register writes and the list length. The expectations after the
    // throw compare against these.
    const size_t calls = rig.camera.calls.size();
    const uint32_t writes = rig.link.registerWrites;
    const uint32_t length = uint32_t(rig.grabber->getcrFormatList(0).size());
    try {
        // `length` is one past the last valid index.
        rig.grabber->setFormatIndex(length, 0);
        FAIL() << "no exception";
    } catch (const KxGrbBaseError& e) {
        EXPECT_STREQ(e.what(), "KgrbFpgaCameraFX2::setFormatIndex invalid source format");
    }
    // The grabber is still running, and neither camera calls nor register writes grew. So the
    // range check runs before the grabber stops or touches anything.
    EXPECT_TRUE(rig.grabber->isGrabbing());
    EXPECT_EQ(rig.camera.calls.size(), calls);
    EXPECT_EQ(rig.link.registerWrites, writes);
    rig.grabber->stop();
}

TEST(KgrbFpgaCameraFX2Apply, StartSetsTheGrabFlagsOfTheEnabledPortsAndTheExtraSize)
{
    ProgramRig::tOptions options;
    options.ports = {1, 2, 3};
    options.multiSensorDesign = true;
    options.kind = 11;
    ProgramRig rig(options);
    rig.link.extraPerPort = 82;
    for (int b = 0; b < 4; ++b)
        rig.link.status[b] = uint8_t(0x78 - 0x22 * b); // ticks 0x12345678
    rig.grabber->setFormatIndex(0, 0);
    KgrbPipeline& pipeline = rig.grabber->getPipeline(0);
    KipImageFormat footer = pipeline.m_currentFormat;
    // A footer modifier is added to the current format before start, so that start's computation
    // of the extra size sees it.
    footer.setModifier(footer.getModifier() | kip::FOOTER);
    pipeline.m_currentFormat = footer;
    rig.grabber->getBaseConfig(0).sensorEnable2.KuPropertyData<bool>::setValue(false);

    rig.grabber->start();
    // Only the bits under mask 0x1BF are compared with the flags expected for the enabled ports.
    EXPECT_EQ(rig.grabber->getGrabFlags() & 0x1BFu, 0x8u | 0x1u | 0x20u | 0x4u);
    // 16 plus 82 twice gives 180 bytes of extra size.
    EXPECT_EQ(pipeline.m_extraSize, 16u + 2 * 82u);
    EXPECT_EQ(rig.grabber->getFpgaTimeBase() & 0xFFFFFFFFu, 0x12345678u);
    // 24000000 / 12 = 2000000 ticks per second.
    EXPECT_EQ(rig.grabber->getFpgaTickFrequency(), 24 * 1000000 / 12);
    rig.grabber->stop();
}

TEST(KgrbFpgaCameraFX2Apply, SynchronisedPortsApplyTheIndexToEveryPipelineFirstToLast)
{
    ProgramRig::tOptions options;
    options.ports = {1, 2, 3, 4};
    // Ports 3 and 4 feed pipeline 1; the ports left out of this map are not named here.
    options.pipelineOfPortId = {{3, 1}, {4, 1}};
    options.pipelines = 2;
    options.multiSensorDesign = true;
    options.kind = 11;
    ProgramRig rig(options);
    rig.link.synchronized = true;
    const uint32_t before = rig.link.registerWrites;
    // The index is given for pipeline 1 only. With the link synchronised, both pipelines take it,
    // as the next two expectations show.
    rig.grabber->setFormatIndex(1, 1);
    EXPECT_EQ(rig.grabber->getFormatIndex(0), 1);
    EXPECT_EQ(rig.grabber->getFormatIndex(1), 1);
    // The whole change takes two register writes.
    EXPECT_EQ(rig.link.registerWrites - before, 2u);
    // both pipelines' output blocks (multi-sensor design: 52 + 24 n) hold the entry's width
    const uint32_t width = rig.grabber->getcrFormat(0).getWidth();
    // The output blocks sit at 52 + 24 x 0 = 52 and 52 + 24 x 1 = 76.
    EXPECT_EQ(rig.link.reg(52), width);
    EXPECT_EQ(rig.link.reg(76), width);
    // ports 3 and 4 share pipeline 1's block settings: port 4's block copies port 3's
    EXPECT_EQ(rig.link.reg(39) & ~0x40, rig.link.reg(29) & ~0x40);
}

TEST(KgrbFpgaCameraFX2Apply, EmptyUserRoiEntryLeavesTheRingLimitAlone)
{
    ProgramRig rig;
    const int32_t index = rig.indexOf("User ROI Gray8");
    ASSERT_GE(index, 0);
    KgrbPipeline& pipeline = rig.grabber->getPipeline(0);
    // as a stored configuration selects it at the first selection: no extra bytes yet, no pixels
    pipeline.m_sourceFormats[size_t(index)] = KipImageFormat(0x40, 0x4003, KuSize<int>(0, 0), "User ROI Gray8");
    pipeline.m_extraSize = 0;
    // a sensor that takes an empty region, so that the whole application runs
    KuProperty<PROPID_CAM_ROI_RECT_I>& roi = rig.sensors[0]->roi;
    const KuPropertyReference reference(&roi);
    // The region's minimum is lowered to an empty rectangle, so that the sensor accepts the empty
    // region the entry asks for.
    roi.setData(kgrbStoredValue(roi), reference.getDefault<KuRect<int>>(), KuRect<int>(0, 0, 0, 0),
                reference.getMax<KuRect<int>>(), reference.getStep<KuRect<int>>(), true);
    const int limit = ringMax(*rig.grabber, 0);
    rig.grabber->setFormatIndex(uint32_t(index), 0);
    // The limit keeps its earlier value rather than being recomputed from a zero-size frame.
    EXPECT_EQ(ringMax(*rig.grabber, 0), limit);
    EXPECT_EQ(regs(rig.link, kFrameBuffer + 2, 2), (std::vector<uint16_t>{0, 0}));
    // Starting with a zero-size format is refused with a KxGrbBaseError.
    EXPECT_THROW(rig.grabber->start(), KxGrbBaseError);
}

TEST(KgrbFpgaCameraFX2Apply, DeviceRingReactions)
{
    ProgramRig rig;
    rig.grabber->setFormatIndex(0, 0); // Gray8 752 x 480: 470 x 480 words, B 16
    const uint32_t writes = rig.link.registerWrites;
    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I>(5);
    // 5 x (225600 + 8) - 1 = 1128039, the last word of five frames, each with its 8-word footer.
    const uint32_t end = 5 * (470 * 480 + 8) - 1;
    EXPECT_EQ(regs(rig.link, kFrameBuffer, 6),
              (std::vector<uint16_t>{0, 5, uint16_t(470 * 480), uint16_t((470 * 480) >> 16), uint16_t(end),
                                     uint16_t(end >> 16)}));
    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_RAMGRAB_MODE_E>(PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY);
    // In low-latency mode the first frame buffer word becomes 2. The ring size and frame words
    // written before it stay as they are.
    EXPECT_EQ(rig.link.reg(kFrameBuffer), 2);
    // The ring size and the mode change cost one register write each.
    EXPECT_EQ(rig.link.registerWrites - writes, 2u);
    EXPECT_EQ(rig.link.registerReads, (std::vector<uint32_t>{0, 0}));

    // The fake link's register4 feeds the images-ready property.
    rig.link.register4 = 7;
    EXPECT_EQ(rig.grabber->getValue<PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I>(), 7);
}

TEST(KgrbFpgaCameraFX2Apply, TestPatternWordsOfEveryPort)
{
    ProgramRig::tOptions options;
    options.ports = {1, 2};
    options.multiSensorDesign = true;
    options.kind = 11;
    ProgramRig rig(options);
    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B>(true);
    (void)rig.grabber->setValueClipped<PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I>(1023);
    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I>(8);
    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I>(12);
    // Registers 9 and 19 are the two ports' blocks, and each gets the same pattern words.
    for (uint32_t block : {9u, 19u}) {
        SCOPED_TRACE(block);
        // 0x83FF is the 1023 column step (0x3FF) with 0x8000 set while the pattern is enabled; the
        // last expectation shows that bit cleared when it is disabled.
        EXPECT_EQ(rig.link.reg(block + 5), 0x83FF);
        // 0x0C08 holds the frame step 12 (0x0C) in the high byte and the row step 8 in the low
        // byte.
        EXPECT_EQ(rig.link.reg(block + 4), 0x0C08);
    }
    (void)rig.grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B>(false);
    EXPECT_EQ(rig.link.reg(14), 0x03FF);
}

TEST(KgrbFpgaCameraFX2Apply, AutoExposureMeanOnlyAfterTheFrameMoved)
{
    ProgramRig rig;
    rig.grabber->setFormatIndex(uint32_t(rig.indexOf("Gray8 Sub1/4 (FPGA Downsampling)")), 0);
    // region: the sensor ROI 752 x 480, factor 2
    const double area = 752.0 * 480.0 * 4.0;
    struct Step
    {
        int16_t frame;
        uint32_t sum;
        float mean;
    };
    // Each row feeds a frame counter and a sum. The expected mean is sum / area, or -1 where no
    // new mean is expected. The -32767 row steps forward across the 16-bit wrap, and the last row
    // steps back by 2.
    const Step steps[] = {
        {2, 1000000, -1.0f},
        {4, 3000000, float(3000000 / area)},
        {6, 5000000, -1.0f},
        {8, 7000000, float(7000000 / area)},
        {int16_t(-32767), 9000000, float(9000000 / area)},
        {int16_t(32767), 9000000, -1.0f}, // 2 frames back across the 16-bit wrap
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frame);
        rig.link.setAeStatus(s.frame, s.sum);
        EXPECT_FLOAT_EQ(rig.grabber->getValue<PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F>(), s.mean);
    }
}

TEST(KgrbFpgaCameraFX2Apply, DefectFixingFollowsTheResultAndUploadsOnce)
{
    ProgramRig::tOptions options;
    options.monochrome = false;
    ProgramRig rig(options);
    KipDefectivePixelManagement dpm;
    // Registers the local defect manager under "gp" in the link's store, where connectDefectLists
    // finds it.
    rig.link.store.add(&dpm, "gp");
    rig.grabber->connectDefectLists();
    ASSERT_EQ(rig.grabber->getDefectResult(0), &dpm);
    KipDefectivePixelManagement::tResultConfig& result = dpm.getrConfig(0);
    // Defects at x = 8, 10 and 12 on row 4. On a colour sensor, 8 and 12 are the same-colour
    // neighbours of 10.
    for (int x : {8, 10, 12}) {
        KipDefectivePixelManagementConfigs::tDefectPixel p;
        p.position = KuPoint<int>(x, 4);
        result.pixels.insert(p);
    }

    LogCapture log;
    rig.link.ram.writes.clear();
    result.enable.KuPropertyData<bool>::setValue(true);
    // Enabling alone uploads nothing; the table follows only once the status reports configured.
    EXPECT_TRUE(rig.link.ram.writes.empty()); // not configured yet
    result.status.KuPropertyData<unsigned long>::setValue(PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    ASSERT_EQ(rig.link.ram.writes.size(), 1u);
    const RecordingMemory::Write& table = rig.link.ram.writes[0];
    EXPECT_EQ(table.address, 0x8000000u);
    // The uploaded table is 32 bytes long.
    ASSERT_EQ(table.bytes.size(), 4u * 8);
    // (10, 4): both same-colour neighbours defective, offsets 0 and 0
    EXPECT_EQ(table.bytes[8 + 4], 0x00);
    EXPECT_EQ(table.bytes[8 + 5], 0x00);
    EXPECT_EQ(log.countContaining("DPM fails for pixel [10,4], since there is no good neighbor available."), 1u);
    EXPECT_EQ(log.countContaining("DPM fails for pixel"), 1u);
    // Bit 0x200 of the port word turns the camera's own correction on, and the manager is told the
    // camera corrects.
    EXPECT_TRUE(rig.link.reg(kPort) & 0x200);
    EXPECT_TRUE(dpm.isCorrectedByCamera());

    // the same conditions again: nothing uploaded
    result.enable.notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
    EXPECT_EQ(rig.link.ram.writes.size(), 1u);

    const uint32_t writes = rig.link.registerWrites;
    result.enable.KuPropertyData<bool>::setValue(false);
    EXPECT_FALSE(rig.link.reg(kPort) & 0x200);
    EXPECT_FALSE(dpm.isCorrectedByCamera());
    // Disabling clears the bit with exactly one register write and uploads nothing.
    EXPECT_EQ(rig.link.registerWrites, writes + 1);
    // The entry is removed from the store before `dpm`, a local, is destroyed.
    rig.link.store.remove(&dpm, "gp");
}

TEST(KgrbFpgaCameraFX2Apply, LookUpTablesReachTheFpgaRam)
{
    ProgramRig rig;
    rig.link.ram.writes.clear();
    // Selecting an entry uploads the port's correction table to the FPGA RAM.
    rig.grabber->setFormatIndex(0, 0);
    // a 1-channel 10-to-16 table: channel 0 at the single-sensor design's table address
    ASSERT_EQ(rig.link.ram.writes.size(), 1u);
    EXPECT_EQ(rig.link.ram.writes[0].address, 0x4000000u);
    EXPECT_EQ(rig.link.ram.writes[0].bytes.size(), 1024u);
}

TEST(KgrbFpgaCameraFX2Apply, ConfigurationRecordLeavesTheStoreWithTheGrabber)
{
    ProgramRig rig;
    KuSerializable* record = rig.link.store.find("fpga");
    // The store's "fpga" entry is the grabber's own configuration object.
    EXPECT_EQ(record, &rig.grabber->getFpgaConfigObject());

    // a stored record applies through the published properties, the ring size clipped
    KgrbConfigs::FpgaConfig stored = KgrbConfigs::FpgaConfig::prototype();
    stored.deviceRingSize.KuPropertyData<int>::setValue(7);
    stored.ramGrabMode.KuPropertyData<unsigned long>::setValue(PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING_DT);
    (void)rig.grabber->getFpgaConfigObject().setValue(0, stored);
    EXPECT_EQ(rig.grabber->getValue<PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I>(), 7);
    // Buffering mode writes 1 to the first frame buffer word, and the second word is the ring size
    // of 7.
    EXPECT_EQ(rig.link.reg(kFrameBuffer), 1);
    EXPECT_EQ(rig.link.reg(kFrameBuffer + 1), 7);

    // Destroying the grabber removes its record from the store.
    rig.grabber.reset();
    EXPECT_EQ(rig.link.store.find("fpga"), nullptr);
}

TEST(KgrbFpgaCameraFX2Apply, NoRecordOfTheGrabberOutlivesIt)
{
    // Colour sensors. One port: the records under their names; the two-port board: the tables
    // under each port's folder.
    struct Case
    {
        bool twoPorts;
        std::vector<std::string> keys;
    };
    // The two-port board on product 0xFC00 has no "fpga" record, just as that product publishes
    // none in the settings file.
    for (const Case& c : {Case{false, {"fpga", "grb", "roi", "cLut", "cLut3"}},
                          Case{true, {"grb", "roi", "cam0/cLut", "cam0/cLut3", "cam1/cLut", "cam1/cLut3"}}}) {
        SCOPED_TRACE(c.twoPorts);
        ProgramRig::tOptions options;
        options.monochrome = false;
        if (c.twoPorts) {
            options.ports = {1, 2};
            options.pipelineOfPortId = {{1, 0}, {2, 0}};
            options.product = 0xFC00;
            options.multiSensorDesign = true;
        }
        ProgramRig rig(options);
        for (const std::string& key : c.keys)
            EXPECT_NE(rig.link.store.find(key), nullptr) << key;
        rig.grabber.reset();
        for (const std::string& key : c.keys)
            EXPECT_EQ(rig.link.store.find(key), nullptr) << key;
    }
}

TEST(KgrbFpgaCameraFX2Apply, ARegionNamesAndProgramsTheBayerOrderOfItsCorner)
{
    // A colour MT9V022 (BGGR from its power-on window at (1, 0); the rig's region starts at (0, 0))
    // whose region may start anywhere: the region's Bayer copy names the order at its corner, and
    // every region entry tells the design that order (pipe control bits 15-16: 0 BGGR, 1 GRBG,
    // 2 GBRG, 3 RGGB) for its interpolation.
    struct Case
    {
        int x, y;
        uint32_t bayer;
        uint32_t orientation;
    } cases[] = {
        {1, 0, kip::BAYER_BGGR_8_BYTE, 0},
        {0, 0, kip::BAYER_GBRG_8_BYTE, 2},
        {1, 1, kip::BAYER_GRBG_8_BYTE, 1},
        {2, 5, kip::BAYER_RGGB_8_BYTE, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "corner (" << c.x << ", " << c.y << ")");
        ProgramRig::tOptions options;
        options.monochrome = false;
        ProgramRig rig(options);
        (void)rig.grabber->setValue<PROPID_GRAB_USER_ROI_RECT_I>(KuRect<int>(c.x, c.y, 400, 300));
        const int32_t bayer = rig.indexOf("User ROI Bayer8");
        ASSERT_GE(bayer, 0);
        EXPECT_EQ(uint32_t(rig.grabber->getcrFormatList(0)[size_t(bayer)].getColorFormat()), c.bayer);
        // the full-size entry reads the rig's region at (0, 0)
        EXPECT_EQ(uint32_t(rig.grabber->getcrFormatList(0)[size_t(rig.indexOf("Bayer8"))].getColorFormat()),
                  uint32_t(kip::BAYER_GBRG_8_BYTE));
        for (const char* description : {"User ROI Bayer8", "User ROI RGB24"}) {
            const int32_t index = rig.indexOf(description);
            ASSERT_GE(index, 0) << description;
            rig.grabber->setFormatIndex(uint32_t(index), 0);
            // The two 16-bit pipe control words are joined into 32 bits, since bits 15 and 16 span
            // both words.
            const uint32_t control = uint32_t(rig.link.reg(kPipe)) | uint32_t(rig.link.reg(kPipe + 1)) << 16;
            EXPECT_EQ(control >> 15 & 3, c.orientation) << description;
            // Port words 11 and 12 receive the user region's corner.
            EXPECT_EQ(regs(rig.link, kPort + 2, 2), (std::vector<uint16_t>{uint16_t(c.x), uint16_t(c.y)})) << description;
        }
    }
}
