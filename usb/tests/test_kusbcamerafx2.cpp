// KusbCameraFX2 on simulated cameras: the decisions by product, "feat", the common properties,
// init (decoder retries, soft strobe, capabilities, features line) and the stored configurations.
#include "usb/tests/fx2cameraharness.h"
#include "foundation/log/tests/levellogcapture.h"

#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "sim/wordregchip.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbfx2vendorrequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace usbtest;
using Cam = KusbCameraFX2Requests;

namespace {

class KusbCameraFX2Test : public Fx2CameraTest
{
protected:
    // The property holds major × 100 + minor, so 301 goes with the log text "board rev 3.1" and
    // 100 with "1.0".
    int revisionProperty() { return m_camera->getPropertyReference(uint32_t(PROPID_DEVICE_HARDWARE_REVISION_I)).get<int>(); }
    // A property the camera did not publish gives an invalid reference.
    bool published(uint32_t id) { return m_camera->getPropertyReference(id).isValid(); }
};

// Every chip of the CameraSpec on the one bus of a board without bus switch.
sim::CameraSpec onOneBus(sim::CameraSpec spec)
{
    // Moves every chip to port 0, the one bus of a board without a bus switch.
    for (auto& chip : spec.chips)
        chip.port = 0;
    return spec;
}

// The files of an EEPROM image's memory file system.
std::vector<std::string> filesOf(const std::vector<uint8_t>& image)
{
    // Wraps the image bytes as buffer memory and scans them as a memory file system, with the root
    // flags set before the scan, to list the names.
    KuDataBuffer<unsigned char> buffer(uint32_t(image.size()), image.data());
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fileSystem(memory, 12, 2);
    fileSystem.setRootFlags(true, false);
    fileSystem.scan();
    return fileSystem.getFileNames();
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// ---- decisions by product

TEST_F(KusbCameraFX2Test, BoardRevisionIsAskedUnlessTheSerialNumberDecides)
{
    // One capture spans both opens, so each find below only has to see its own line once.
    LevelLogCapture log(KULOG_INFO);
    sim::CameraSpec asked = sim::CameraSpec::preset(0x00C4);
    asked.serial = 6;
    asked.firmware = 0x1160;
    // Without init, the packets and the property checked below come from the constructor alone.
    openCamera(asked, false);
    EXPECT_EQ(m_sim->getPackets(Cam::BOARD_REVISION).size(), 1u);
    EXPECT_EQ(revisionProperty(), 301);
    EXPECT_NE(log.find("board rev 3.1"), "");
    // The camera goes before its device, so it is not left talking to an unplugged simulation;
    // every re-open below keeps this order.
    m_camera.reset();
    unplug(m_sim);

    // Serial 3 decides revision 1.0, a board without a bus switch, so its chips must sit on bus 0;
    // no BOARD_REVISION request goes out.
    sim::CameraSpec bySerial = onOneBus(asked);
    bySerial.serial = 3;
    openCamera(bySerial, false);
    EXPECT_TRUE(m_sim->getPackets(Cam::BOARD_REVISION).empty());
    EXPECT_EQ(revisionProperty(), 100);
    EXPECT_NE(log.find("board rev 1.0"), "");
}

TEST_F(KusbCameraFX2Test, RevisionOf0x0C88DecidesTriggerAndStrobeHardware)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0C88);
    // The board answer 4 gives revision 100 and 5 gives 101; of the two, only 101 keeps the
    // trigger and strobe hardware.
    spec.boardAnswer = 4;
    openCamera(spec);
    EXPECT_EQ(revisionProperty(), 100);
    // "feat" claims both; without the hardware neither remains, not even in parentheses
    std::string features = m_camera->getFeaturesText();
    EXPECT_EQ(features.find("extTrg"), std::string::npos) << features;
    EXPECT_EQ(features.find("str "), std::string::npos) << features;
    // Without strobe hardware the strobe polarity property is not published at all.
    EXPECT_FALSE(published(uint32_t(PROPID_CAM_STROBE_POLARITY_E)));
    m_camera.reset();
    unplug(m_sim);

    spec.boardAnswer = 5;
    openCamera(spec);
    EXPECT_EQ(revisionProperty(), 101);
    features = m_camera->getFeaturesText();
    EXPECT_NE(features.find("extTrg "), std::string::npos) << features;
    EXPECT_NE(features.find("str "), std::string::npos) << features;
    EXPECT_TRUE(published(uint32_t(PROPID_CAM_STROBE_POLARITY_E)));
    EXPECT_TRUE(published(uint32_t(PROPID_CAM_TRIGGER_POLARITY_E)));
}

TEST_F(KusbCameraFX2Test, UnlistedProductFailsInit)
{
    // An unlisted product still constructs, with kind 0 and no sensor.
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B55), false);
    EXPECT_EQ(camera.getCameraKind(), 0u);
    EXPECT_EQ(camera.getSensor(0), nullptr);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the failure shows up
    // at init, with the constructor's name in its text.
    EXPECT_EQ(thrownText([&] { camera.init(); }).rfind("KusbCameraFX2::KusbCameraFX2 unknown camera type", 0), 0u);
}

TEST_F(KusbCameraFX2Test, SpeedChecks)
{
    sim::CameraSpec fullSpeed = onOneBus(sim::CameraSpec::preset(0x00C4));
    fullSpeed.serial = 3; // revision 1.00: no bus switch
    fullSpeed.speed = platform::eUsbSpeed::FULL;
    KusbCameraFX2& camera = openCamera(fullSpeed, false);
    // A full-speed 0x00C4 opens and reports no high speed.
    EXPECT_FALSE(camera.getPropertyReference(uint32_t(PROPID_DEVICE_USB_HIGH_SPEED_B)).get<bool>());
    EXPECT_FALSE(camera.isUsbHighSpeed());
    m_camera.reset();
    unplug(m_sim);

    sim::CameraSpec highSpeedOnly = sim::CameraSpec::preset(0x0B12);
    highSpeedOnly.speed = platform::eUsbSpeed::FULL;
    plugCamera(highSpeedOnly);
    // For 0x0B12 at full speed the constructor itself throws, so there is no camera to reset.
    EXPECT_EQ(thrownText([&] { KusbCameraFX2 refused(nullptr, keyOf(m_sim)); })
                  .rfind("KusbCameraFX2::KusbCameraFX2 this device only supports USB 2.0 Highspeed", 0),
              0u);
    unplug(m_sim);

    openCamera(sim::CameraSpec::preset(0x0B12), false);
    EXPECT_TRUE(m_camera->getPropertyReference(uint32_t(PROPID_DEVICE_USB_HIGH_SPEED_B)).get<bool>());
    // Already at high speed, the switch to speed 2 is refused: no SPEED vendor request is sent and
    // no re-plug waits for completeReplugs.
    EXPECT_FALSE(m_camera->switchUsbSpeed(2));
    m_camera.reset();
    EXPECT_TRUE(m_sim->getRequests(KusbFx2VendorRequests::SPEED).empty());
    EXPECT_EQ(completeReplugs(), 0u);
}

// ---- "feat"

TEST_F(KusbCameraFX2Test, FeatureBitsLeastSignificantFirst)
{
    const struct
    {
        std::vector<uint8_t> bytes;
        uint32_t count;
        std::array<bool, 7> bits;
    } cases[] = {
        {{0x1F}, 7, {true, true, true, true, true, false, false}},
        {{0x60}, 7, {false, false, false, false, false, true, true}},
        {{}, 0, {}},
        {{0xFF, 0xFF}, 7, {true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        // Bits are read least significant first: 0x1F (0011111b) sets bits 0 to 4, 0x60 sets bits
        // 5 and 6, an empty file gives a count of 0, and two bytes still give a count of 7.
        const auto parsed = KusbBaseCameraFX2::parseFeatureBits(
            KuDataBuffer<unsigned char>(uint32_t(c.bytes.size()), c.bytes.data()));
        EXPECT_EQ(parsed.count, c.count);
        EXPECT_EQ(parsed.bits, c.bits);
    }
}

TEST_F(KusbCameraFX2Test, FeatureFileSetsTheSevenCapabilities)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // 0x1F grants the first five capabilities checked here and leaves the last two off.
    spec.files["feat"] = {0x1F};
    KusbCameraFX2& camera = openCamera(spec, false);
    EXPECT_TRUE(camera.isSoftTriggerSupported());
    EXPECT_TRUE(camera.isExternalTriggerSupported());
    EXPECT_TRUE(camera.isStrobeSupported());
    EXPECT_TRUE(camera.isStrobeIlluminationSupported());
    EXPECT_TRUE(camera.isSynchronizedFreeRunSupported());
    EXPECT_FALSE(camera.isExternalSensor());
    EXPECT_FALSE(camera.isBinningSupported());
    m_camera.reset();
    unplug(m_sim);

    // An empty file still decides: its count of 0 clears every capability, unlike the missing file
    // below.
    spec.files["feat"] = {};
    openCamera(spec, false);
    EXPECT_FALSE(m_camera->isSoftTriggerSupported());
    EXPECT_FALSE(m_camera->isExternalTriggerSupported());
    EXPECT_FALSE(m_camera->isStrobeSupported());
    EXPECT_FALSE(m_camera->isSynchronizedFreeRunSupported());
    EXPECT_FALSE(m_camera->isBinningSupported());
    m_camera.reset();
    unplug(m_sim);

    // no file: the product's own capabilities stay
    spec.files.erase("feat");
    openCamera(spec, false);
    EXPECT_TRUE(m_camera->isExternalTriggerSupported());
    EXPECT_TRUE(m_camera->isBinningSupported());
}

// ---- init

TEST_F(KusbCameraFX2Test, VideoDecoderAnsweringLateIsRetriedOnNewFirmware)
{
    LevelLogCapture log(KULOG_INFO);
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0CC1);
    spec.firmware = 0x2199;
    // The decoder answers only at the third probe, so init needs two retries.
    spec.chips[0].answerAtProbe = 3;
    openCamera(spec);
    // The first retry is logged as a warning.
    EXPECT_EQ(log.levelOf("retry #1:"), KULOG_WARNING);
    EXPECT_EQ(log.count("KusbCameraFX2::initSensors failure may be due to PLL not locked, retry #2:"), 1u);
    EXPECT_EQ(log.count("retry #3"), 0u);
    EXPECT_NE(log.find("video input processor detected"), "");
    size_t relocks = 0;
    for (const auto& p : m_sim->getPackets(Cam::RESET))
        relocks += p.value == 2 ? 1 : 0;
    EXPECT_GE(relocks, 2u);
    m_camera.reset();
    unplug(m_sim);

    LevelLogCapture log2(KULOG_INFO);
    // One firmware step lower, init gives up without any retry.
    spec.firmware = 0x2198;
    openCamera(spec, false);
    EXPECT_EQ(thrownText([&] { m_camera->init(); })
                  .rfind("KusbCameraFX2::KusbCameraFX2 video input processor is not responding", 0),
              0u);
    EXPECT_EQ(log2.count("retry #"), 0u);
}

TEST_F(KusbCameraFX2Test, QueueModeZeroTakesTheSoftTriggerAway)
{
    // An override of 0 takes the soft trigger away but keeps it in parentheses in the features
    // text, unlike a claim without hardware.
    setRegistryDword("UsbQueueModeOverride", 0);
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    EXPECT_FALSE(camera.isSoftTriggerSupported());
    EXPECT_NE(camera.getFeaturesText().find("(softTrg) "), std::string::npos) << camera.getFeaturesText();
}

TEST_F(KusbCameraFX2Test, FeatureClaimWithoutHardwareIsDropped)
{
    // the video board has no soft trigger: the claim of "feat" goes, without a parenthesised token
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0CC1);
    // 0x01 sets only the first feature bit, the soft trigger claim.
    spec.files["feat"] = {0x01};
    KusbCameraFX2& camera = openCamera(spec);
    EXPECT_FALSE(camera.isSoftTriggerSupported());
    EXPECT_EQ(camera.getFeaturesText().find("softTrg"), std::string::npos) << camera.getFeaturesText();
}

TEST_F(KusbCameraFX2Test, SoftStrobeAssemblyGivesStrobeAndStrobeIllumination)
{
    LevelLogCapture log(KULOG_INFO);
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // This firmware together with the soft strobe answer 1 gives both strobe and strobe
    // illumination ("lx").
    spec.firmware = 0x1180;
    spec.softStrobeAnswer = 1;
    KusbCameraFX2& camera = openCamera(spec);
    // Init sends exactly one SOFT_STROBE request.
    EXPECT_EQ(m_sim->getPackets(Cam::SOFT_STROBE).size(), 1u);
    const std::string features = camera.getFeaturesText();
    EXPECT_NE(features.find(" str lx "), std::string::npos) << features;
    // The whole features line is logged in this order, with "str lx" among the tokens.
    EXPECT_NE(log.find("features: cont vsPkts softTrg extTrg awTrg synFr bin str lx vsTo trgTo vSpd sl "), "");
    for (uint32_t id : {PROPID_CAM_STROBE_POLARITY_E, PROPID_CAM_STROBE_DELAY_F, PROPID_CAM_STROBE_WIDTH_F,
                        PROPID_CAM_STROBE_ILLUMINATION_B})
        EXPECT_TRUE(published(id)) << std::hex << id;
    m_camera.reset();
    unplug(m_sim);

    // With answer 0 no strobe token appears and neither strobe property is published.
    spec.softStrobeAnswer = 0;
    openCamera(spec);
    EXPECT_EQ(m_camera->getFeaturesText().find("str"), std::string::npos);
    EXPECT_FALSE(published(uint32_t(PROPID_CAM_STROBE_POLARITY_E)));
    EXPECT_FALSE(published(uint32_t(PROPID_CAM_STROBE_ILLUMINATION_B)));
}

TEST_F(KusbCameraFX2Test, MissingTriggerPolarityDacFailsInit)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0C88);
    spec.chips.pop_back(); // the DAC on bus 0
    openCamera(spec, false);
    // Init fails with the trigger polarity message.
    EXPECT_EQ(thrownText([&] { m_camera->init(); }).rfind("trigger polarity control not found", 0), 0u);
}

// ---- trigger modes

TEST_F(KusbCameraFX2Test, DriverTimeoutFollowsTheTriggerTimeout)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    spec.firmware = 0x1160; // the firmware does not measure trigger timeouts itself
    KusbCameraFX2& camera = openCamera(spec);
    ASSERT_FALSE(camera.hasFirmwareTriggerTimeout());
    setAndWait(camera, uint32_t(PROPID_CAM_TRIGGER_TIMEOUT_F), 10000.0f);
    camera.setTriggerMode(false, false, false, false, false).checkPending();
    // In free running the driver's timeout is 12 seconds.
    EXPECT_EQ(driverTimeout(), 12u);
    camera.setTriggerMode(true, false, false, false, false).checkPending();
    // With the external trigger, the trigger timeout of 10000 becomes a driver timeout of 10
    // seconds.
    EXPECT_EQ(driverTimeout(), 10u);
    m_camera.reset();
    unplug(m_sim);

    spec.firmware = 0x1190;
    openCamera(spec);
    ASSERT_TRUE(m_camera->hasFirmwareTriggerTimeout());
    setAndWait(*m_camera, uint32_t(PROPID_CAM_TRIGGER_TIMEOUT_F), 10000.0f);
    m_camera->setTriggerMode(true, false, false, false, false).checkPending();
    // With a firmware that measures trigger timeouts, the driver's timeout stays 0 even when
    // triggered.
    EXPECT_EQ(driverTimeout(), 0u);
}

TEST_F(KusbCameraFX2Test, LeavingSynchronizedFreeRunningReappliesTheVerticalBlank)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    // The sensor chip at address 0x48 on bus 1; the test counts its writes to register 0x06.
    auto* sensor = m_sim->chip<sim::WordRegChip>(1, 0x48);
    ASSERT_NE(sensor, nullptr);
    // The mode arguments are external, soft, sequential and synchronized, plus a fifth that stays
    // false throughout.
    camera.setTriggerMode(true, false, false, false, false).checkPending();
    const size_t before = sensor->getWrites(0x06).size();
    camera.setTriggerMode(false, true, false, false, false).checkPending();
    // Switching from external to soft trigger writes nothing to register 0x06.
    EXPECT_EQ(sensor->getWrites(0x06).size(), before) << "between two triggered modes";
    camera.setTriggerMode(false, false, false, true, false).checkPending();
    const size_t synchronized = sensor->getWrites(0x06).size();
    camera.setTriggerMode(false, false, false, false, false).checkPending();
    // Leaving synchronized free running for plain free running writes the register again.
    EXPECT_GT(sensor->getWrites(0x06).size(), synchronized);
}

TEST_F(KusbCameraFX2Test, SensorClockRangeFollowsTheSensor)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    // The reference reads the current range, so the same object shows the new maximum below.
    const KuPropertyReference clock = camera.getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F));
    ASSERT_TRUE(clock.isWritable());
    // The range runs from 5.0 to 26.6 before overclocking is allowed, and its maximum becomes 48.0
    // after.
    EXPECT_FLOAT_EQ(clock.getMax<float>(), 26.6f);
    EXPECT_FLOAT_EQ(clock.getMin<float>(), 5.0f);
    // the sensor allows overclocking: its range grows, and the camera's with it
    KhwTransfer work;
    work.appendVariant(
        camera.getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_ALLOW_OVERCLOCKING_B)).set(true));
    work.checkPending();
    EXPECT_FLOAT_EQ(clock.getMax<float>(), 48.0f);
}

TEST_F(KusbCameraFX2Test, FormatChangeOfTheSensorRestartsGrabbing)
{
    struct RestartListener : KuCallbackSink<KhwGrabRestartCallback>
    {
        // Counts the calls and returns an empty restart lock.
        KhwGrabInterface::tRestartLock onCallback(const KhwGrabRestartCallback&) override
        {
            ++calls;
            return KhwGrabInterface::tRestartLock();
        }
        int calls = 0;
    } listener;
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0CC1));
    camera.KhwGrabInterface::tRestartSource::connect(&listener);
    // The camera answers a sensor format change with an empty transfer and passes one restart
    // callback on.
    EXPECT_TRUE(camera.onCallback(KhwCamSensorFormatChanged(camera.getSensor(0).get(), {})).isEmpty());
    EXPECT_EQ(listener.calls, 1);
    // The listener lives on the stack while the camera lives until TearDown, so it must be
    // unregistered before it goes.
    camera.KhwGrabInterface::tRestartSource::unregisterSink(&listener);
}

// ---- stored configurations

TEST_F(KusbCameraFX2Test, StatusLedGoesToItsRequestAndToTheBootEeprom)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    const KuPropertyReference led = camera.getPropertyReference(uint32_t(PROPID_DEVICE_STATUS_LED_B));
    ASSERT_TRUE(led.isValid());
    // The LED reads as on after init.
    EXPECT_TRUE(led.get<bool>());
    m_sim->clearPackets();
    KhwTransfer work;
    // Switching it off sends one LIGHTING request with value 1 and index 3.
    work.appendVariant(led.set(false));
    work.checkPending();
    const auto sent = m_sim->getPackets(Cam::LIGHTING);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 1);
    EXPECT_EQ(sent[0].index, 3);

    KhwTransfer stored;
    // Storing configuration 1 also reaches the boot EEPROM, whose byte 6 holds 1 afterwards.
    stored.appendVariants(camera.getConfigManager().storeConfiguration(1));
    stored.checkPending();
    EXPECT_EQ(m_sim->getEepromImage()[6], 1);

    // the record "sled" comes back with a load
    KhwTransfer on;
    on.appendVariant(led.set(true));
    on.checkPending();
    // Packets are cleared after the LED is back on, so only the LIGHTING requests of the load
    // remain.
    m_sim->clearPackets();
    KhwTransfer loaded;
    loaded.appendVariants(camera.getConfigManager().loadConfiguration(1, KuDataBuffer<unsigned char>()));
    loaded.checkPending();
    // The load restores the stored off state and sends it to the device again, with value 1.
    EXPECT_FALSE(led.get<bool>());
    ASSERT_FALSE(m_sim->getPackets(Cam::LIGHTING).empty());
    EXPECT_EQ(m_sim->getPackets(Cam::LIGHTING).back().value, 1);
}

TEST_F(KusbCameraFX2Test, StatusLedReadsSwitchedOffAtInit)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // The simulation starts with the LED off, and init reads that state instead of assuming it is
    // on.
    spec.statusLedOff = true;
    KusbCameraFX2& camera = openCamera(spec);
    EXPECT_FALSE(camera.getPropertyReference(uint32_t(PROPID_DEVICE_STATUS_LED_B)).get<bool>());
}

TEST_F(KusbCameraFX2Test, StoringEmptiesTheConfigurationOnlyNotTheCameraFiles)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // An eight-byte "lcal" file that the store has to keep.
    spec.files["lcal"] = {0x81, 7, 0xF8, 0x40, 0x00, 9, 0xF6, 0xC0};
    KusbCameraFX2& camera = openCamera(spec);
    const std::string path = camera.getMemoryPath();
    // A stale file is put into cfg1 and flushed, so it really is in the camera's memory file
    // system before the store.
    kuCreateDirectories(path + "/cfg1", false);
    kuWriteFile(path + "/cfg1/stale", KuDataBuffer<unsigned char>(3, static_cast<unsigned char>(5)));
    camera.getDevice().getMemFileSystem()->flush().checkPending();
    ASSERT_TRUE(kuFileExists(path + "/cfg1/stale"));

    KhwTransfer stored;
    stored.appendVariants(camera.getConfigManager().storeConfiguration(1));
    stored.checkPending();

    // Storing empties cfg1 before it writes the sensor's record, and leaves the root files feat
    // and lcal as they were.
    EXPECT_FALSE(kuFileExists(path + "/cfg1/stale"));
    EXPECT_TRUE(kuFileExists(path + "/cfg1/mt9v022"));
    const KuDataBuffer<unsigned char> feat = kuReadFile(path + "/feat");
    ASSERT_EQ(feat.getLength(), 1u);
    EXPECT_EQ(feat[0], spec.files["feat"][0]);
    EXPECT_EQ(kuReadFile(path + "/lcal").getLength(), 8u);
    // A separate scan of the EEPROM image finds feat, lcal and cfg1.
    const std::vector<std::string> files = filesOf(m_sim->getEepromImage());
    EXPECT_TRUE(contains(files, "feat"));
    EXPECT_TRUE(contains(files, "lcal"));
    EXPECT_TRUE(contains(files, "cfg1"));
}

TEST_F(KusbCameraFX2Test, ConfigurationSizeCountsWhatTheStoreAdds)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    // An estimate for slot 2 while it is still empty.
    const uint32_t estimate = camera.estimateConfigurationSize(2);
    EXPECT_GT(estimate, 0u);
    KhwTransfer stored;
    stored.appendVariants(camera.getConfigManager().storeConfiguration(2));
    stored.checkPending();
    // Once slot 2 holds a configuration, storing it again adds nothing, so the estimate drops to
    // 0.
    EXPECT_EQ(camera.estimateConfigurationSize(2), 0u) << "the stored configuration takes as much as a new one";
}
