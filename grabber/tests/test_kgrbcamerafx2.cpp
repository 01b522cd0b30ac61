// KgrbCameraFX2 over a simulated FX2 camera: format programming, images of every sensor class,
// trigger-mode frame counting, fields, the push button and the keep-alive.
#include "grabber/tests/fx2grabberfixture.h"

#include "grabber/kxgrbbaseerror.h"
#include "grabber/tests/grbtestlog.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

using namespace grbtest;
using K = sim::CameraSpec::tChip::eKind;

namespace {

class KgrbCameraFX2Test : public Fx2GrabberTest
{
protected:
    // Port 0's sensor interface on the opened camera.
    KhwCamSensorInterface& sensor() { return *m_camera->getSensor(0); }
    // Grabs n images and checks each one's size and that images and frames of the stream share
    // their boundaries (frame k's bytes are offset + k, so images of whole frames start
    // frames-per-image apart); returns the modifiers seen.
    std::vector<uint32_t> grab(uint32_t n, const KuSize<int>& size)
    {
        // Collects one modifier per grabbed image, in order.
        std::vector<uint32_t> modifiers;
        // the stream's read request has reached the camera
        m_bus->waitIdle();
        // Image size comes from the pipeline's current format, while the frame size is the
        // simulator's stream frame; one of the two must divide the other.
        const uint32_t imageBytes = m_grabber->getPipeline(0).m_imageSize;
        const uint32_t frameBytes = m_sim->getStreamGeometry().frameBytes();
        EXPECT_NE(frameBytes, 0u);
        EXPECT_NE(imageBytes, 0u);
        if (imageBytes >= frameBytes)
            EXPECT_EQ(imageBytes % std::max(frameBytes, 1u), 0u) << imageBytes << " " << frameBytes;
        else
            EXPECT_EQ(frameBytes % std::max(imageBytes, 1u), 0u) << imageBytes << " " << frameBytes;
        // Number of frames per image; it is zero when an image is smaller than a frame, which
        // turns off the boundary check below.
        const uint32_t step = imageBytes / std::max(frameBytes, 1u);
        int first = -1;
        for (uint32_t i = 0; i < n; ++i) {
            KgrbImage image = m_grabber->lockNextImage(0);
            EXPECT_EQ(image.getSize(), size);
            const uint8_t byte = image.getDataBuffer()[0];
            // The first image has no predecessor to compare with.
            if (first >= 0 && step != 0) {
                // Byte values wrap at 256, so the difference is compared as uint8_t. For example,
                // 254 followed by 2 is a step of 4.
                EXPECT_EQ(uint8_t(byte - first), uint8_t(step)) << i;
            }
            first = byte;
            modifiers.push_back(image.getModifier());
            m_grabber->unlockNextImage(image);
        }
        return modifiers;
    }
    // One button sample taken at the time given.
    void sampleAt(int64_t ms)
    {
        // The first processCommands may issue the button read, waitIdle lets its reply arrive, and
        // the second processCommands takes the answer in.
        setClockMs(ms);
        m_grabber->processCommands();
        m_bus->waitIdle();
        m_grabber->processCommands();
    }
    unsigned long button() { return m_grabber->getValue<PROPID_BQT4RU_BUTTON_E>(); }
};

} // namespace

TEST_F(KgrbCameraFX2Test, MT9V022QuarterFormatSetsSkipAndACentredEvenRegion)
{
    // Product 0x0B12's seventh format is the quarter-size subsampled one.
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    const auto& formats = grabber.getcrFormatList(0);
    ASSERT_GE(formats.size(), 7u);
    ASSERT_EQ(formats[6].getDescription(), "Sub1/4 (QVGA)");
    grabber.setFormatIndex(6, 0);
    // Subsampling sets readout skip 1 on a 644x480 region with an even corner. The line then
    // carries 644 / 2 = 322 bytes, and the image holds 240 such lines.
    EXPECT_EQ(sensor().getValue<PROPID_CAM_READOUT_SKIP_I>(), 1);
    const KuRect<int> region = sensor().getValue<PROPID_CAM_ROI_RECT_I>();
    EXPECT_EQ(region.width(), 644);
    EXPECT_EQ(region.height(), 480);
    EXPECT_EQ(region.x() % 2, 0);
    EXPECT_EQ(region.y() % 2, 0);
    EXPECT_EQ(grabber.getPipeline(0).m_lineSize, 322u);
    EXPECT_EQ(grabber.getPipeline(0).m_imageSize, 322u * 240u);
    EXPECT_EQ(grabber.getFormatIndex(0), 6);
}

TEST_F(KgrbCameraFX2Test, MT9T001NinthFormatProgramsFactorRegionSkipAndLine)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x00C8));
    ASSERT_EQ(grabber.getcrFormatList(0).at(3).getDescription(), "Sub1/9 (VGA)");
    // The ninth format uses factor 3 over a 1932x1446 region with skip 2, and its line is 1932 / 3
    // = 644 bytes, checked as 642 + 2.
    grabber.setFormatIndex(3, 0);
    EXPECT_EQ(grabber.getPipeline(0).m_binningFactor, 3u);
    EXPECT_EQ(sensor().getValue<PROPID_CAM_ROI_RECT_I>(), KuRect<int>(62, 50, 1932, 1446));
    EXPECT_EQ(sensor().getValue<PROPID_CAM_READOUT_SKIP_I>(), 2);
    EXPECT_EQ(grabber.getPipeline(0).m_lineSize, 642u + 2u);
}

TEST_F(KgrbCameraFX2Test, AnIndexOutsideTheListThrowsAndChangesNothing)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    const uint32_t count = uint32_t(grabber.getcrFormatList(0).size());
    // A valid index is set first, so the later failure can be seen to keep it.
    grabber.setFormatIndex(1, 0);
    try {
        // Index equal to the list size is one past its end; the grabber throws KxGrbBaseError with
        // this message and keeps the previous index.
        grabber.setFormatIndex(count, 0);
        FAIL() << "nothing thrown";
    } catch (const KxGrbBaseError& e) {
        EXPECT_STREQ(e.what(), "KgrbCameraFX2::setFormatIndex invalid source format");
    }
    EXPECT_EQ(grabber.getFormatIndex(0), 1);
}

TEST_F(KgrbCameraFX2Test, EachSensorClassGrabsItsFirstAndUserRoiFormats)
{
    // a board of revision 1.00 streams without vsync packets: fixed-size reads run on
    sim::CameraSpec continuous = spec(0x00C3);
    // Serial 5 selects the board without vsync packets. In this table, only that board reports
    // fixed-length images.
    continuous.serial = 5;
    struct Case
    {
        const char* name;
        sim::CameraSpec spec;
        uint32_t userRoiIndex;
    } cases[] = {
        {"HV7131 without vsync packets", continuous, 2},
        {"MT9V022", spec(0x0B12), 4},
        {"HV7131", spec(0x00C3), 2},
        {"MT9V403", spec(0x00C6), 2},
        {"MT9T001", spec(0x00C8), 5},
        {"MT9M001", spec(0x0B09), 4},
        {"SAA7111A", spec(0x00CC), 4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        KgrbCameraFX2& grabber = openGrabber(c.spec);
        EXPECT_EQ(grabber.isVariableLengthImages(), c.spec.serial != 5);
        // Each sensor class grabs with format 0 and with its user ROI format, whose index differs
        // by sensor.
        for (uint32_t index : {0u, c.userRoiIndex}) {
            SCOPED_TRACE(index);
            grabber.setFormatIndex(index, 0);
            const KuSize<int> size = grabber.getcrFormatList(0).at(index).getSize();
            grabber.start();
            grab(200, size);
            grabber.stop();
        }
        // Grabber, camera and simulated device are torn down in this order, so the next case opens
        // a fresh device.
        m_grabber.reset();
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KgrbCameraFX2Test, ShortTransferBecomesAnImageAndIsCounted)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    grabber.setFormatIndex(0, 0);
    KgrbPipeline& pipeline = grabber.getPipeline(0);
    KgrbPipeline::IoBuffer buffer;
    buffer.data = KuDataBuffer<unsigned char>(pipeline.m_imageSize, static_cast<unsigned char>(7));
    // Captures debug-level log lines, so the short-transfer message can be counted.
    LogCapture log(KULOG_DEBUG);
    KgrbImage image;
    // A transfer of the full image size is not counted as short.
    grabber.createImageFromBuffer(image, buffer, pipeline.m_imageSize, pipeline);
    EXPECT_EQ(grabber.getShortTransfers(), 0u);
    // 1000 bytes are fewer than the image size. The image still has the format's full size and
    // buffer length, the counter rises to 1, and one log line names both sizes.
    grabber.createImageFromBuffer(image, buffer, 1000, pipeline);
    EXPECT_EQ(image.getSize(), grabber.getcrFormatList(0).at(0).getSize());
    EXPECT_EQ(image.getDataBuffer().getLength(), pipeline.m_imageSize);
    EXPECT_EQ(grabber.getShortTransfers(), 1u);
    EXPECT_EQ(log.countContaining("short transfer: 1000 of " + std::to_string(pipeline.m_imageSize) + " bytes"), 1u);
}

TEST_F(KgrbCameraFX2Test, FieldsFormatAlternatesTheTwoFields)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x00CC));
    ASSERT_EQ(grabber.getcrFormatList(0).at(4).getDescription(), "Interlaced Fields Gray");
    grabber.setFormatIndex(4, 0);
    grabber.start();
    // The interlaced fields format yields 720x288 images whose modifiers alternate between 4 and
    // 8, one value per field.
    const std::vector<uint32_t> modifiers = grab(4, KuSize<int>(720, 288));
    EXPECT_EQ(modifiers, (std::vector<uint32_t>{4, 8, 4, 8}));
}

TEST_F(KgrbCameraFX2Test, TriggerModeChargesPendingSkipsToTheNextImage)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    grabber.setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_SOFT);
    const KgrbSensorData& port = grabber.getSensorData(0);
    uint64_t statisticsTime = 0;
    uint32_t caught = 0;
    uint32_t skipped = 0;
    // No statistics are available before any frame counter update.
    EXPECT_FALSE(grabber.takeTransferStatistics(statisticsTime, caught, skipped));

    struct Step
    {
        uint16_t caught, skipped;
        uint32_t lost;
        uint32_t expectSkipped, expectCount;
    } steps[] = {
        // the first image after a reset counts no frame and drops what was pending
        {1, 2, 0, 0, 0},
        {1, 0, 0, 2, 3},
        // caught 3: carried, replaced by a later report, charged to the image after a failed read
        {3, 2, 0, 0, 4},
        {3, 5, 0, 0, 5},
        {1, 0, 1, 5, 11},
        {1, 0, 0, 0, 12},
    };
    uint64_t t = 1000;
    for (const Step& s : steps) {
        m_sim->scriptTriggerCounters(s.caught, s.skipped);
        grabber.updateFrameCounter(0, t += 1000, s.lost);
        EXPECT_EQ(port.m_framesSkipped, s.expectSkipped) << t;
        EXPECT_EQ(port.m_frameCount, s.expectCount) << t;
    }
    ASSERT_TRUE(grabber.takeTransferStatistics(statisticsTime, caught, skipped));
    EXPECT_NE(statisticsTime, 0u);
    EXPECT_EQ(caught, 10u);
    EXPECT_EQ(skipped, 9u);
    // Taking the statistics clears them, so a second take reports zero caught.
    ASSERT_TRUE(grabber.takeTransferStatistics(statisticsTime, caught, skipped));
    EXPECT_EQ(caught, 0u);

    // After a reset, a single update with a lost read and 4 skipped frames yields a count of 4.
    grabber.resetFrameCounters();
    m_sim->scriptTriggerCounters(3, 4);
    grabber.updateFrameCounter(0, t += 1000, 1);
    EXPECT_EQ(port.m_frameCount, 4u);
}

TEST_F(KgrbCameraFX2Test, SoftTriggeredImagesCarryTheCameraCounters)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    grabber.setFormatIndex(0, 0);
    grabber.setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_SOFT);
    grabber.start();
    const uint16_t skippedOfImage[] = {2, 0, 0};
    // The skip count reported with the first trigger appears on the second image, so the images
    // carry one image's delay.
    uint32_t expected[] = {0, 2, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        m_sim->scriptTriggerCounters(1, skippedOfImage[i]);
        grabber.softTrigger();
        KgrbImage image = grabber.lockNextImage(0);
        EXPECT_EQ(image.getImageInfo().framesSkipped, expected[i]) << i;
        EXPECT_EQ(image.getImageInfo().sensorPortId, 1u);
        grabber.unlockNextImage(image);
    }
    // Once grabbing has stopped, a soft trigger sends no further 0xCA packet.
    grabber.stop();
    const size_t sent = m_sim->getPackets(0xCA).size();
    EXPECT_GE(sent, 3u);
    grabber.softTrigger();
    m_bus->waitIdle();
    EXPECT_EQ(m_sim->getPackets(0xCA).size(), sent);
}

TEST_F(KgrbCameraFX2Test, ButtonReportsShortClickOnReleaseAndLongClickWhileHeld)
{
    struct Case
    {
        int64_t heldMs;
        unsigned long whileHeld;
        unsigned long afterRelease;
    } cases[] = {
        {999, PROPID_BQT4RU_BUTTON_INACTIVE, PROPID_BQT4RU_BUTTON_SHORT_CLICK},
        {1001, PROPID_BQT4RU_BUTTON_LONG_CLICK, PROPID_BQT4RU_BUTTON_LONG_CLICK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heldMs);
        // Product 0x0CC2 has the button; each case starts with it released.
        openGrabber(spec(0x0CC2));
        m_sim->setButtonPressed(false);
        sampleAt(100);
        m_sim->setButtonPressed(true);
        sampleAt(1000);
        // samples 100 ms apart, the last one at least 50 ms before the end of the hold
        for (int64_t t = 1100; t < 950 + c.heldMs; t += 100)
            sampleAt(t);
        sampleAt(1000 + c.heldMs);
        EXPECT_EQ(button(), c.whileHeld);
        m_sim->setButtonPressed(false);
        sampleAt(1100 + c.heldMs);
        EXPECT_EQ(button(), c.afterRelease);
        m_grabber.reset();
        m_camera.reset();
        unplug(m_sim);
    }
}

// The 0xC9 packet count counts button reads. Any reads made while opening are taken as the
// baseline.
TEST_F(KgrbCameraFX2Test, ButtonIsSampledAtMostEvery50Ms)
{
    openGrabber(spec(0x0CC2));
    const size_t before = m_sim->getPackets(0xC9).size();
    // At 40 ms it is too early. At 51 ms one read is made, at 90 ms (39 ms later) none, and at 102
    // ms (51 ms later) another.
    sampleAt(40);
    EXPECT_EQ(m_sim->getPackets(0xC9).size(), before);
    sampleAt(51);
    sampleAt(90);
    EXPECT_EQ(m_sim->getPackets(0xC9).size(), before + 1);
    sampleAt(102);
    EXPECT_EQ(m_sim->getPackets(0xC9).size(), before + 2);
}

TEST_F(KgrbCameraFX2Test, ScanMouseKeepAliveOnlyWhileStoppedAtMostEvery500Ms)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0xC001));
    const uint32_t before = m_sim->getKeepAlives();
    const struct
    {
        int64_t ms;
        uint32_t sent;
    } steps[] = {{400, 0}, {501, 1}, {800, 1}, {1001, 1}, {1002, 2}};
    for (const auto& s : steps) {
        setClockMs(s.ms);
        grabber.processCommands();
        EXPECT_EQ(m_sim->getKeepAlives() - before, s.sent) << s.ms;
    }
    grabber.setFormatIndex(0, 0);
    grabber.start();
    setClockMs(5000);
    grabber.processCommands();
    // No keep-alive goes out while grabbing, even 4 s later; the first processCommands after stop
    // sends one.
    EXPECT_EQ(m_sim->getKeepAlives() - before, 2u);
    grabber.stop();
    grabber.processCommands();
    EXPECT_EQ(m_sim->getKeepAlives() - before, 3u);
}

TEST_F(KgrbCameraFX2Test, HighDynamicModeIsHiddenOnTheVgaModels)
{
    for (uint16_t product : {0x0B12, 0x0C03}) {
        SCOPED_TRACE(product);
        KgrbCameraFX2& grabber = openGrabber(spec(product));
        // Both sensors have the property, but the grabber shows it only for 0x0B12 and hides it
        // for 0x0C03.
        ASSERT_TRUE(sensor().hasProperty(PROPID_CAM_HIGH_DYNAMIC_MODE_B));
        EXPECT_EQ(grabber.hasProperty(PROPID_CAM_HIGH_DYNAMIC_MODE_B), product == 0x0B12);
        m_grabber.reset();
        m_camera.reset();
        unplug(m_sim);
    }
}

namespace {

// Reads the default source format of the grabber's template record at the start of every load,
// after the grabber's own sink.
struct TemplateWatcher : KuCallbackSink<KhwConfigLoadCallback>
{
    // Set before connecting; onCallback dereferences it.
    KgrbCameraFX2* grabber = nullptr;
    std::vector<unsigned long> seen;
    KuVariant onCallback(const KhwConfigLoadCallback& record) override
    {
        // Phase 0 is the start of a load. The template record 2's first source format default is
        // read raw at that point.
        if (record.params().phase == 0)
            seen.push_back(khwprop::rawDefault(*grabber->getBaseConfig(2).sourceFormats.at(0)));
        return KuVariant();
    }
};

} // namespace

TEST_F(KgrbCameraFX2Test, Product0CC1LoadsDefaultsWithTheFourthFormat)
{
    for (uint16_t product : {0x0CC1, 0x0CC2}) {
        SCOPED_TRACE(product);
        TemplateWatcher watcher;
        watcher.grabber = &openGrabber(spec(product));
        // Connected after openGrabber, so the grabber's own sink is already registered ahead of
        // this one.
        m_camera->getConfigManager().KhwConfigManager::tLoadSource::connect(&watcher);
        KhwTransfer work;
        // Loading with an empty buffer. The returned variants are collected, and checkPending
        // finishes them before the defaults are compared.
        work.appendVariants(m_camera->getConfigManager().loadConfiguration(1, KuDataBuffer<unsigned char>()));
        work.checkPending();
        // Product 0x0CC1 defaults its template source format to a different value than 0x0CC2.
        EXPECT_EQ(watcher.seen, std::vector<unsigned long>{product == 0x0CC1 ? 0x30000003ul : 0x30000000ul});
        m_camera->getConfigManager().KhwConfigManager::tLoadSource::unregisterSink(&watcher);
        m_grabber.reset();
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KgrbCameraFX2Test, JitterOfTheSynchronizedFreeRunningMode)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    ASSERT_TRUE(m_camera->isSynchronizedFreeRunSupported());
    ASSERT_TRUE(grabber.hasProperty(PROPID_GRAB_SYNC_FREERUN_JITTER_F));
    const int speed = m_camera->getDeviceSpeedMHz();
    ASSERT_GT(speed, 0);
    grabber.setFormatIndex(0, 0);
    KhwTransfer mode;
    mode.appendVariant(grabber.setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING));
    mode.checkPending();
    // edges 100 and 400 us of the 12-clock timer apart from its start: 0.3 ms
    m_sim->setSyncTiming(uint32_t(100 * speed / 12), uint32_t(400 * speed / 12), 1);
    grabber.start();
    const KuSize<int> size = grabber.getcrFormatList(0).at(0).getSize();
    grab(2, size);
    // the rates are refreshed at most once a second
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A grab after the sleep lets updateFrameRate report a refresh.
    grab(1, size);
    ASSERT_TRUE(grabber.updateFrameRate());
    EXPECT_FLOAT_EQ(grabber.getJitter(), 0.3f);

    // With the last argument set to 0, the next refresh reports zero jitter.
    m_sim->setSyncTiming(uint32_t(100 * speed / 12), uint32_t(400 * speed / 12), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    grab(1, size);
    ASSERT_TRUE(grabber.updateFrameRate());
    EXPECT_EQ(grabber.getJitter(), 0.0f);
    grabber.stop();
}

TEST_F(KgrbCameraFX2Test, CorrectionTableRecordsBySensor)
{
    // Per product: whether the sensor stores a LUT record and a LUT3 record. Product 0x00CC stores
    // neither; the colour MT9V403 and the MT9M001 store both.
    struct Case
    {
        uint16_t product;
        bool lut;
        bool lut3;
    } cases[] = {
        {0x00CC, false, false}, // video decoder
        {0x00C7, true, false},  // monochrome MT9V403
        {0x00C6, true, true},   // colour MT9V403
        {0x0B09, true, true},   // MT9M001, monochrome too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        KgrbCameraFX2& grabber = openGrabber(spec(c.product));
        EXPECT_EQ(grabber.getSensorData(0).m_storesLutRecord, c.lut);
        EXPECT_EQ(grabber.getSensorData(0).m_storesLut3Record, c.lut3);
        // The config store holds "cLut" and "cLut3" exactly when the matching record flag is set.
        EXPECT_EQ(grabber.getConfigStore()->find("cLut") != nullptr, c.lut);
        EXPECT_EQ(grabber.getConfigStore()->find("cLut3") != nullptr, c.lut3);
        m_grabber.reset();
        // Once the grabber is destroyed, the camera's serializer no longer holds the grabber's
        // "cLut" or "grb" entries.
        EXPECT_EQ(m_camera->getConfigManager().getSerializer().find("cLut"), nullptr);
        EXPECT_EQ(m_camera->getConfigManager().getSerializer().find("grb"), nullptr);
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KgrbCameraFX2Test, GrabFlagsOfPixelSizeAndVariableLength)
{
    KgrbCameraFX2& grabber = openGrabber(spec(0x0B12));
    ASSERT_TRUE(grabber.isVariableLengthImages());
    ASSERT_EQ(grabber.getcrFormatList(0).at(1).getDescription(), "Full Size (10bit)");
    grabber.setFormatIndex(1, 0);
    // The 10-bit format gives flags 0x500 and turns on the MT9V022's data-rate reduction. Its line
    // is 2 bytes per pixel over width + 2; format 0 gives 0x100 and turns the reduction off.
    EXPECT_EQ(grabber.getGrabFlags(), 0x500u);
    EXPECT_TRUE(sensor().getValue<PROPID_CAM_MT9V022_REDUCE_DATARATE_B>());
    EXPECT_EQ(grabber.getPipeline(0).m_lineSize, 2u * (2u + grabber.getcrFormatList(0).at(1).getWidth()));
    grabber.setFormatIndex(0, 0);
    EXPECT_EQ(grabber.getGrabFlags(), 0x100u);
    EXPECT_FALSE(sensor().getValue<PROPID_CAM_MT9V022_REDUCE_DATARATE_B>());
}

TEST_F(KgrbCameraFX2Test, OlderMT9V403BoardsTakeTheSnapshotBitAtStart)
{
    for (int answer : {2, 3}) {
        SCOPED_TRACE(answer);
        sim::CameraSpec board = spec(0x00C6);
        // Board answer 2 gives a hardware revision below 300; answer 3 does not.
        board.boardAnswer = answer;
        // boards before revision 3.00 carry the clock synthesiser and the DAC on bus 0
        if (answer == 2)
            for (auto& chip : board.chips)
                if (!chip.isSensor())
                    chip.port = 0;
        KgrbCameraFX2& grabber = openGrabber(board);
        const bool older = m_camera->getHardwareRevision() < 300;
        EXPECT_EQ(older, answer == 2);
        grabber.setFormatIndex(0, 0);
        for (unsigned long mode : {PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS, PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER}) {
            setAndWait(sensor(), PROPID_CAM_READOUT_MODE_E, mode);
            grabber.start();
            const bool snapshot = mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS;
            // The lowest grab flag is set only on older boards in snapshot-continuous readout;
            // sequential master mode and newer boards leave it clear.
            EXPECT_EQ(grabber.getGrabFlags() & 3u, older && snapshot ? 1u : 0u) << mode;
            grabber.stop();
        }
        m_grabber.reset();
        m_camera.reset();
        unplug(m_sim);
    }
}
