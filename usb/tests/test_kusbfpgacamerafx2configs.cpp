// KusbFpgaCameraFX2: stored configurations in the camera's memory, with the three-port camera's
// old-style record in "OLD".
#include "usb/tests/fpgagrabharness.h"

#include "foundation/files/kufileutils.h"
#include "foundation/log/tests/levellogcapture.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbfpgacamerafx2encodings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace usbtest;
using Enc = KusbFpgaCameraFX2Encodings;

namespace {

// Every file of the memory file system in a boot EEPROM image, with its bytes.
std::map<std::string, std::vector<uint8_t>> filesOf(const std::vector<uint8_t>& image)
{
    // The image is parsed by its own file-system object built over the bytes, so the map reflects
    // what the simulator holds and not the camera's file-system object; 12 and 2 are passed
    // exactly as the camera tests use them here.
    KuDataBuffer<unsigned char> buffer(uint32_t(image.size()), image.data());
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fileSystem(memory, 12, 2);
    fileSystem.setRootFlags(true, false);
    // setRootFlags comes before scan so that the scan runs with those flags in effect.
    fileSystem.scan();
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : fileSystem.getFileNames()) {
        KhwMemFile file = fileSystem.getFile(name);
        // The buffer is sized to the file and zero-filled; checkPending on the read completes it
        // before the bytes are copied into the map.
        KuMemChunk chunk(KuDataBuffer<unsigned char>(file->getSize(), static_cast<unsigned char>(0)), 0);
        file->read(chunk).checkPending();
        files[name] = std::vector<uint8_t>(chunk.getConstPtr(), chunk.getConstPtr() + chunk.getLength());
    }
    return files;
}

// Adds store, load and sensor-read helpers over the fixture's m_grab, m_bus and m_sim, so each
// test can compare the live camera state with the bytes left in the simulated EEPROM.
class KusbFpgaCameraFX2ConfigsTest : public FpgaGrabTest
{
protected:
    // All transfers of storeConfiguration(n) are gathered into one KhwTransfer and awaited;
    // waiting for the bus to go idle afterwards makes a following getEepromImage see the finished
    // write.
    void store(uint32_t n)
    {
        KhwTransfer stored;
        stored.appendVariants(m_grab->getConfigManager().storeConfiguration(n));
        stored.checkPending();
        m_bus->waitIdle();
    }
    // Writes the record as configuration n of the camera's "OLD".
    void writeOld(uint32_t n, const Enc::tOldStyleRecord& record)
    {
        // OPEN_EXISTING relies on the preset camera already having "OLD"; the flush after the
        // store puts the record into memory before a test loads it.
        KhwMemFileSystem* fileSystem = m_grab->getDevice().getMemFileSystem();
        KhwMemFile old = fileSystem->openFile("OLD", KhwMemFileSystem::OPEN_EXISTING);
        Enc::storeOldStyleRecord(*old, n, record).checkPending();
        fileSystem->flush().checkPending();
    }
    // Reads an int property of one port's sensor, used both to predict what a store writes and to
    // check what a load applied.
    int sensorInt(uint32_t port, uint32_t id) { return m_grab->getSensor(port)->getPropertyReference(id).get<int>(); }
};

// On preset 0x00F2, configuration 0 is kept only as the old-style record in "OLD": the store
// removes the new-style cfg1, writes no cfg0, and leaves every other file byte-identical.
TEST_F(KusbFpgaCameraFX2ConfigsTest, StoringConfigurationZeroOfTheThreePortCameraKeepsTheOldRecordOnly)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0x00F2);
    // cfg1 is seeded so the test can see that storing configuration 0 deletes it.
    spec.files["cfg1"] = {1, 2, 3};
    spec.files["lcal"] = {0x81, 7, 0xF8, 0x40, 0x00, 9, 0xF6, 0xC0};
    FpgaGrabCamera& camera = openGrabCamera(spec);
    // Snapshot taken right after open, so any difference in the second snapshot comes from
    // store(0) alone.
    const std::map<std::string, std::vector<uint8_t>> before = filesOf(m_sim->getEepromImage());
    ASSERT_TRUE(before.count("cfg1"));
    ASSERT_TRUE(before.count("OLD"));
    // Info-level capture so the store's log line can be found afterwards.
    LevelLogCapture log(KULOG_INFO);

    store(0);

    std::map<std::string, std::vector<uint8_t>> after = filesOf(m_sim->getEepromImage());
    EXPECT_FALSE(after.count("cfg1")) << "the new-style store of configuration 1 goes";
    EXPECT_FALSE(after.count("cfg0")) << "no new-style records";
    // "OLD" keeps its 128 bytes; the record takes the first 29, with byte 4 holding that length,
    // and the remaining 128 - 29 = 99 bytes are checked to be zero.
    ASSERT_EQ(after["OLD"].size(), 128u);
    KuDataBuffer<unsigned char> old(128, after["OLD"].data());
    Enc::tOldStyleRecord record;
    ASSERT_TRUE(Enc::decodeOldStyleRecord(old, record));
    EXPECT_EQ(old[4], 29);
    // Spot checks that the record holds the live lighting level and live sensor values for ports 1
    // and 2.
    EXPECT_EQ(record.illuminationLevel, camera.getIlluminationLevel());
    EXPECT_EQ(record.ports[1].resetLevel, uint8_t(sensorInt(1, uint32_t(PROPID_CAM_RESET_LEVEL_ADJ_I))));
    EXPECT_EQ(record.ports[2].gainBlue, uint8_t(sensorInt(2, uint32_t(PROPID_CAM_GAIN_BLUE_I))));
    EXPECT_EQ(std::vector<uint8_t>(after["OLD"].begin() + 29, after["OLD"].end()), std::vector<uint8_t>(99, 0));
    EXPECT_FALSE(log.find("KusbFpgaCameraFX2: storing old style config 0").empty());
    // Every file other than "OLD" and the removed cfg1 must survive unchanged.
    for (const auto& [name, bytes] : before)
        if (name != "OLD" && name != "cfg1") {
            ASSERT_TRUE(after.count(name)) << name;
            EXPECT_EQ(after[name], bytes) << name << " is byte-identical";
        }
}

// Configuration 2 on the same camera goes the new way: a cfg2 directory with one sensor record per
// port plus the lighting record "lt", while "OLD" stays byte-identical.
TEST_F(KusbFpgaCameraFX2ConfigsTest, ConfigurationTwoOfTheThreePortCameraStoresTheNewStyleRecords)
{
    openGrabCamera(sim::CameraSpec::fpgaPreset(0x00F2));
    const std::vector<uint8_t> old = filesOf(m_sim->getEepromImage())["OLD"];
    store(2);
    std::map<std::string, std::vector<uint8_t>> after = filesOf(m_sim->getEepromImage());
    EXPECT_TRUE(after.count("cfg2"));
    EXPECT_EQ(after["OLD"], old);
    // The memory path exposes the camera's file system as ordinary paths, so kuFileExists can
    // check single records.
    const std::string path = m_grab->getMemoryPath();
    for (const char* record : {"/cfg2/cam0/hv71x1", "/cfg2/cam1/hv71x1", "/cfg2/cam2/hv71x1", "/cfg2/lt"})
        EXPECT_TRUE(kuFileExists(path + record)) << record;
}

// A second store of configuration 2 clears the files it finds under cfg2, including one planted by
// the test, but leaves the top-level camera files untouched.
TEST_F(KusbFpgaCameraFX2ConfigsTest, StoreEmptiesOnlyTheConfigurationNeverTheCameraFiles)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
    spec.files["lcal"] = {0x81, 7, 0xF8, 0x40, 0x00, 9, 0xF6, 0xC0};
    spec.files["client1.ini"] = {'[', ']', '\n'};
    FpgaGrabCamera& camera = openGrabCamera(spec);
    const std::string path = camera.getMemoryPath();
    store(2);
    // The planted file is flushed so that it is part of the "before" snapshot.
    kuWriteFile(path + "/cfg2/stale", KuDataBuffer<unsigned char>(3, static_cast<unsigned char>(5)));
    camera.getDevice().getMemFileSystem()->flush().checkPending();
    const std::map<std::string, std::vector<uint8_t>> before = filesOf(m_sim->getEepromImage());

    store(2);

    EXPECT_FALSE(kuFileExists(path + "/cfg2/stale"));
    EXPECT_TRUE(kuFileExists(path + "/cfg2/mt9v022"));
    std::map<std::string, std::vector<uint8_t>> after = filesOf(m_sim->getEepromImage());
    // These four files must exist before the store and come out identical after it.
    for (const char* name : {"client0.ini", "client1.ini", "feat", "lcal"}) {
        ASSERT_TRUE(before.count(name)) << name;
        EXPECT_EQ(after[name], before.at(name)) << name << " is byte-identical";
    }
}

// With no new-style records named, loadOldStyleConfig takes lighting and all three ports' sensor
// values from the record; each case reopens the camera with its own board answer.
TEST_F(KusbFpgaCameraFX2ConfigsTest, OldRecordGivesTheLightingAndTheSensorsWhatTheNewDataLack)
{
    struct Case
    {
        uint8_t boardAnswer; // 1: hardware revision 101
        uint16_t level;
        float intensity;
    };
    // Level 0xFFFF gives intensity 1.0 and 0x4000 gives 0.25 (16384 / 65535), but with board
    // answer 1 full intensity is expected whatever the level.
    for (const Case c : {Case{2, 0xFFFF, 1.0f}, Case{2, 0x4000, 0.25f}, Case{1, 0x4000, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << int(c.boardAnswer) << " " << c.level);
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0x00F2);
        spec.boardAnswer = c.boardAnswer;
        FpgaGrabCamera& camera = openGrabCamera(spec);
        Enc::tOldStyleRecord record;
        record.illuminationLevel = c.level;
        record.exposureMs = 12.5f;
        // Port fields run reset level, red, green, blue, pixel bias, as the checks below read them
        // (green 10, bias 3, port 2 blue 17).
        record.ports[0] = {30, 200, 10, 11, 3}; // a red gain above the sensor's 63
        record.ports[1] = {31, 12, 13, 14, 4};
        record.ports[2] = {32, 15, 16, 17, 5};
        writeOld(0, record);
        // Warning-level capture so the out-of-range message can be counted.
        LevelLogCapture log(KULOG_WARNING);

        camera.loadOldStyleConfig(0, false, {}).checkPending();

        EXPECT_NEAR(khwprop::raw(camera.getrLightingConfig(KhwCamConfigs::CURRENT).intensity), c.intensity, 1e-4);
        EXPECT_EQ(sensorInt(0, uint32_t(PROPID_CAM_RESET_LEVEL_ADJ_I)), 30);
        EXPECT_EQ(sensorInt(0, uint32_t(PROPID_CAM_GAIN_GREEN_I)), 10);
        EXPECT_EQ(sensorInt(0, uint32_t(PROPID_CAM_PIXEL_BIAS_ADJ_I)), 3);
        EXPECT_EQ(sensorInt(2, uint32_t(PROPID_CAM_GAIN_BLUE_I)), 17);
        const KuPropertyReference red = camera.getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_GAIN_RED_I));
        // The red gain of 200 is rejected and replaced by the property's default, with exactly one
        // warning.
        EXPECT_EQ(red.get<int>(), red.getDefault<int>()) << "out of range: the default";
        EXPECT_EQ(log.count("setConfigEntrySafely: property \"Color Gain (Red)\" out of range, using defaults"), 1u);
        // Exposure reaches port 1 as well; the 0.2 tolerance allows for the sensor's own step.
        EXPECT_NEAR(camera.getSensor(1)->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).get<float>(),
                    12.5f, 0.2f);
    }
}

// Names in the list mark new-style records that exist: "lt" and "cam1/hv71x1" keep lighting and
// port 1 as they were, while ports 0 and 2 take green 22 from the old record.
TEST_F(KusbFpgaCameraFX2ConfigsTest, NewStyleRecordsWinOverTheOldRecord)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0x00F2));
    Enc::tOldStyleRecord record;
    record.illuminationLevel = 0x4000;
    record.ports = {Enc::tOldStylePort{20, 21, 22, 23, 1}, Enc::tOldStylePort{20, 21, 22, 23, 1},
                    Enc::tOldStylePort{20, 21, 22, 23, 1}};
    writeOld(0, record);
    // Current values are captured before the load, so the checks can show that the load left them
    // alone.
    const float intensity = khwprop::raw(camera.getrLightingConfig(KhwCamConfigs::CURRENT).intensity);
    const int green1 = sensorInt(1, uint32_t(PROPID_CAM_GAIN_GREEN_I));

    camera.loadOldStyleConfig(0, false, {"lt", "cam1/hv71x1"}).checkPending();

    EXPECT_EQ(khwprop::raw(camera.getrLightingConfig(KhwCamConfigs::CURRENT).intensity), intensity);
    EXPECT_EQ(sensorInt(1, uint32_t(PROPID_CAM_GAIN_GREEN_I)), green1) << "port 1 had its record";
    EXPECT_EQ(sensorInt(0, uint32_t(PROPID_CAM_GAIN_GREEN_I)), 22);
    EXPECT_EQ(sensorInt(2, uint32_t(PROPID_CAM_GAIN_GREEN_I)), 22);
}

} // namespace

namespace {

// Byte 5 of the boot EEPROM holds the start-up speed, inverted: 1 means do not start in high
// speed, and 0 means start in high speed.
TEST_F(KusbFpgaCameraFX2ConfigsTest, StoringConfigurationOneKeepsTheStartUpSpeedInTheBootEeprom)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    const auto setSpeed = [&](bool high) {
        KhwTransfer work;
        work.appendVariant(camera.getPropertyReference(uint32_t(PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B)).set(high));
        work.checkPending();
    };
    // setSpeed(before != 0) asks for the opposite of what byte 5 says, e.g. byte 1 leads to high =
    // true, which a writing store would turn into 0; the byte staying at 1 after store(2) shows
    // that it is not written.
    const uint8_t before = m_sim->getEepromImage().at(5);
    setSpeed(before != 0);
    store(2);
    EXPECT_EQ(m_sim->getEepromImage().at(5), before) << "only configuration 1 writes it";
    setSpeed(false);
    store(1);
    EXPECT_EQ(m_sim->getEepromImage().at(5), 1) << "1: do not start in high speed";
    setSpeed(true);
    store(1);
    EXPECT_EQ(m_sim->getEepromImage().at(5), 0);
}

} // namespace
