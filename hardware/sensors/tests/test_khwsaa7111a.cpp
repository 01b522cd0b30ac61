// The SAA7111A video decoder driver against the simulated 8-bit register chip: the version loop,
// the register shadow, signal source and video standard switching, standard detection from the
// status register (waits recorded through the sleep hook, not slept), output formats and its
// 32-bit record.
#include "hardware/sensors/khwsaa7111a.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/sensors/tests/sensortestrig.h"
#include "sim/byteregchip.h"
#include "sim/i2cbus.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using KhwSAA7111AConfigs::OkarConfig;

namespace {

using namespace sensortest;

// Each wait the driver asks for, in milliseconds, lands here instead of being slept. Rig clears it
// on construction and in init, so a test compares only the waits of the step it checks, e.g. one
// 150 for a source switch.
std::vector<uint32_t> g_sleeps;

// Installed by every Rig through kuSetSleepHook, so no test really sleeps.
void recordSleep(uint32_t milliseconds)
{
    g_sleeps.push_back(milliseconds);
}

// Matches a whole captured log line, not a substring, so expected messages are spelled in full
// with their leading level letter.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct Rig : CheckedPropertyAccess<Rig>
{
    // status lists the values the simulated status register gives on successive reads, and version
    // is the board version the chip reports. The defaults give version 1 and status 0x01, which
    // the detection cases treat as lock.
    explicit Rig(std::vector<uint8_t> status = {0x01}, uint8_t version = 1)
        : chip(sim::ByteRegChip::saa7111a(version, std::move(status)))
    {
        bus.attach(0, sim::ByteRegChip::SAA7111A_ADDRESS, chip);
        host.connectI2cDevice(sensor, 0, 0);
        static_cast<KhwCamSensorInterface::tFormatChangedSource&>(sensor).connect(&format);
        // Cleared before the hook goes in, so waits left by an earlier Rig don't count.
        g_sleeps.clear();
        previousHook = kuSetSleepHook(&recordSleep);
    }
    // Restores the hook that was in place. When two rigs live in one test, the later one is
    // destroyed first and hands back the first rig's recorder; the first rig then restores the
    // original hook.
    ~Rig() { kuSetSleepHook(previousHook); }

    // The 3 is how many times init may read the version register. Clearing the bus log, the format
    // counter and the sleeps afterwards leaves each test with only the traffic of its own steps.
    void init(uint32_t source = PROPID_CAM_SIGNAL_SOURCE_UNKNOWN, uint32_t standard = PROPID_CAM_VIDEO_STANDARD_UNKNOWN)
    {
        sensor.init(3, source, standard);
        bus.clearLog();
        format.count = 0;
        g_sleeps.clear();
    }

    // The decoder's register writes since the log was cleared, one entry per register.
    Writes writes()
    {
        // Each call consumes the logged writes: the SVIDEO check after the YC switch sees only
        // register 0x02.
        return busWrites(bus, {1, WriteLog::ANY});
    }

    // The source property is stored as unsigned long, so the id is widened before set.
    void setSource(uint32_t source) { set(PROPID_CAM_SIGNAL_SOURCE_E, static_cast<unsigned long>(source)); }

    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::ByteRegChip chip;
    KhwSAA7111A sensor;
    FormatSink format;
    // Holds the hook replaced in the constructor until the destructor puts it back.
    tKuSleepHook previousHook = nullptr;
};

} // namespace

// Class, type, bits per pixel and device type are answered before init has touched the chip.
TEST(KhwSAA7111A, InitFindsTheBoardAndWritesTheRegisterTable)
{
    KuTestLogCapture log;
    Rig rig({0x01}, 2);
    EXPECT_EQ(rig.sensor.getSensorClass(), 0x200u);
    EXPECT_EQ(rig.sensor.getSensorType(), 0x201u);
    EXPECT_EQ(rig.sensor.getBitsPerPixel(), 16);
    EXPECT_EQ(rig.get<unsigned long>(PROPID_CAM_DEVICE_TYPE_E), 0x10450002ul);
    EXPECT_STREQ(rig.ref(0x10450002).getDescription(), "AVC");
    // Called directly rather than through rig.init, so the bus log keeps init's own traffic: a
    // write to register 0x00, the version read, then 26 table bytes from register 0x00 and two
    // from 0x1D.
    rig.sensor.init(3, PROPID_CAM_SIGNAL_SOURCE_UNKNOWN, PROPID_CAM_VIDEO_STANDARD_UNKNOWN);
    EXPECT_TRUE(contains(log.lines, "I KhwSAA7111A::init found OKAR V2"));
    // The chip built with version 2 answers 0x20 on register 0x00, which init logs as V2 after a
    // single read.
    EXPECT_EQ(rig.sensor.getVersionRegister(), 0x20);
    EXPECT_EQ(rig.chip.getReadCount(0x00), 1u);
    EXPECT_EQ(rig.bus.getLogText(),
              (std::vector<std::string>{"write p0 24 f03 s0 [00]", "read p0 24 f03 s0 [20]",
                                        "write p0 24 f03 s0 [00 00 00 33 00 00 eb e0 88 00 80 40 40 00 01 00 00 0c 00 "
                                        "00 00 00 00 00 00 00]",
                                        "write p0 24 f03 s1d [00 00]"}));
    EXPECT_EQ(rig.get<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E),
              static_cast<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB565));
    // The default is SVIDEO even though init selected no source.
    EXPECT_EQ(rig.ref(PROPID_CAM_SIGNAL_SOURCE_E).getDefault<unsigned long>(),
              static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_SVIDEO));
    // No input is selected yet, and "not selected" is a value of the source's range.
    EXPECT_EQ(rig.get<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_E),
              static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_UNKNOWN));
    EXPECT_EQ(rig.ref(PROPID_CAM_SIGNAL_SOURCE_E).getMin<unsigned long>(),
              static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_UNKNOWN));
    // 128 is register 0x0A's table value 0x80 in the init write above.
    EXPECT_EQ(rig.get<int>(PROPID_CAM_BRIGHTNESS_I), 128);
}

TEST(KhwSAA7111A, UnknownBoardVersionThrowsAfterTheGivenReads)
{
    const struct
    {
        int reads;
        uint8_t version;
        uint32_t expectedReads;
    } cases[] = {{3, 0, 3}, {3, 3, 3}, {0, 1, 0}, {5, 15, 5}};
    for (const auto& c : cases) {
        // Folds both inputs into one trace number, e.g. 515 for five reads of version 15.
        SCOPED_TRACE(c.reads * 100 + c.version);
        Rig rig({0x01}, c.version);
        try {
            rig.sensor.init(c.reads, PROPID_CAM_SIGNAL_SOURCE_UNKNOWN, PROPID_CAM_VIDEO_STANDARD_UNKNOWN);
            ADD_FAILURE() << "no exception";
        } catch (const KxBase& e) {
            EXPECT_STREQ(e.what(), "KhwSAA7111A::init unknown OKAR version");
        }
        EXPECT_EQ(rig.chip.getReadCount(0x00), c.expectedReads);
    }
}

TEST(KhwSAA7111A, InitThrowsTheVersionReadFailure)
{
    Rig rig;
    rig.io.failOperation(2, 31); // the first read, after the write of register 0x00
    // The bus failure comes out as KxIoError rather than as the unknown-version error.
    EXPECT_THROW(rig.sensor.init(3, PROPID_CAM_SIGNAL_SOURCE_UNKNOWN, PROPID_CAM_VIDEO_STANDARD_UNKNOWN), KxIoError);
}

TEST(KhwSAA7111A, ShadowSkipsUnchangedRegisters)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_BRIGHTNESS_I, 128); // the table's value: nothing
    EXPECT_TRUE(rig.writes().empty());
    // Each value differs from the table (0x0B and 0x0C start at 0x40, 0x0D at 0x00), so each gives
    // one write; hue -1 goes out as its 8-bit pattern 0xFF.
    rig.set(PROPID_CAM_BRIGHTNESS_I, 100);
    rig.set(PROPID_CAM_CONTRAST_I, 70);
    rig.set(PROPID_CAM_SATURATION_I, 0);
    rig.set(PROPID_CAM_HUE_I, -1);
    EXPECT_EQ(rig.writes(), (Writes{{0x0A, 100}, {0x0B, 70}, {0x0C, 0}, {0x0D, 0xFF}}));
    // Writing the value the shadow already holds yields an empty transfer and no bus traffic.
    EXPECT_TRUE(rig.sensor.writeShadowReg(0x0D, 0xFF).isEmpty());
    EXPECT_EQ(rig.sensor.getShadow(0x0D), 0xFF);

    // reinit writes the shadow as it stands.
    rig.sensor.reinit().checkPending();
    const Writes all = rig.writes();
    // 28 entries: registers 0x00 to 0x19 in order, then 0x1D and 0x1E. That is why index 0x0A is
    // register 0x0A and index 26 is register 0x1D.
    ASSERT_EQ(all.size(), 28u);
    EXPECT_EQ(all[0x0A], (Write{0x0A, 100}));
    EXPECT_EQ(all[26], (Write{0x1D, 0}));
}

TEST(KhwSAA7111A, SignalSourceWritesWaitsAndSetsTheStandardAgain)
{
    KuTestLogCapture log;
    Rig rig;
    rig.init();
    rig.setSource(PROPID_CAM_SIGNAL_SOURCE_COMPOSITE);
    // Register 0x08 already has automatic field detection on; the standard stays unknown.
    EXPECT_EQ(rig.writes(), (Writes{{0x09, 0x01}, {0x02, 0xC0}}));
    // One 150 ms settling wait per source switch, recorded rather than slept.
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{150}));
    // The set returns only after its writes have completed.
    EXPECT_EQ(rig.io.getInFlightCount(), 0u);
    EXPECT_TRUE(contains(log.lines, "I KhwSAA7111A: signal source => COMPOSITE"));

    rig.setSource(PROPID_CAM_SIGNAL_SOURCE_YC);
    EXPECT_EQ(rig.writes(), (Writes{{0x09, 0x81}, {0x02, 0xC6}}));
    rig.setSource(PROPID_CAM_SIGNAL_SOURCE_SVIDEO);
    // Only register 0x02 changes here; 0x09 keeps the 0x81 written for YC.
    EXPECT_EQ(rig.writes(), (Writes{{0x02, 0xC7}}));

    // A fixed standard is set again after the source settled: PAL clears 0x08 bits 7-6, sets 0x10
    // bit 3 and tells the format sinks.
    Rig fixed;
    fixed.init(PROPID_CAM_SIGNAL_SOURCE_UNKNOWN, PROPID_CAM_VIDEO_STANDARD_PAL);
    fixed.setSource(PROPID_CAM_SIGNAL_SOURCE_COMPOSITE);
    // The table has 0x88 in register 0x08, so clearing bits 7-6 gives 0x08; register 0x10 goes
    // from 0x00 to 0x08.
    EXPECT_EQ(fixed.writes(), (Writes{{0x09, 0x01}, {0x02, 0xC0}, {0x08, 0x08}, {0x10, 0x08}}));
    EXPECT_EQ(fixed.format.count, 1);
}

TEST(KhwSAA7111A, FixedStandardReadsNoStatus)
{
    KuTestLogCapture log;
    Rig rig;
    rig.init(PROPID_CAM_SIGNAL_SOURCE_UNKNOWN, PROPID_CAM_VIDEO_STANDARD_NTSC);
    rig.sensor.autodetectVideoStandard().checkPending();
    EXPECT_EQ(rig.chip.getReadCount(0x1F), 0u);
    EXPECT_TRUE(contains(log.lines, "I KhwSAA7111A::autodetectVideoStandard fixed => NTSC"));
    // NTSC gives a 720 by 480 sensor size.
    EXPECT_EQ(rig.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), KuSize<int>(720, 480));

    // Without a signal source: PAL, no status either.
    Rig noSource;
    noSource.init();
    noSource.sensor.autodetectVideoStandard().checkPending();
    EXPECT_EQ(noSource.chip.getReadCount(0x1F), 0u);
    EXPECT_EQ(noSource.get<unsigned long>(PROPID_CAM_VIDEO_STANDARD_E), static_cast<unsigned long>(PROPID_CAM_VIDEO_STANDARD_PAL));
}

TEST(KhwSAA7111A, DetectionPollsTheStatusUntilLock)
{
    const struct
    {
        std::vector<uint8_t> status;
        uint32_t reads;
        bool ntsc;
        bool warned;
    } cases[] = {
        {{0x21}, 1, true, false},
        {{0x41, 0x41, 0x01}, 3, false, false},
        {{0x41}, 70, false, true},  // bit 6 set never counts as lock
        {{0x61}, 70, true, true},   // no lock: the last status decides
        {{0x20}, 70, true, true},   // bit 0 clear: no lock either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reads);
        KuTestLogCapture log;
        Rig rig(c.status);
        rig.init();
        rig.setSource(PROPID_CAM_SIGNAL_SOURCE_COMPOSITE);
        // Drains the source switch's writes. The sleeps and the format count are reset as well, so
        // the checks below see the detection alone and not the 150 ms switch wait.
        rig.writes();
        g_sleeps.clear();
        rig.format.count = 0;
        rig.sensor.autodetectVideoStandard().checkPending();
        EXPECT_EQ(rig.chip.getReadCount(0x1F), c.reads);
        // Each status read is followed by one 10 ms wait, the locking read included: three reads
        // give {10, 10, 10}.
        EXPECT_EQ(g_sleeps, std::vector<uint32_t>(c.reads, 10u));
        EXPECT_EQ(contains(log.lines,
                           "W KhwSAA7111A::autodetectVideoStandard wait for lock failed, analog input is not valid?"),
                  c.warned);
        EXPECT_TRUE(contains(log.lines, c.ntsc ? "I KhwSAA7111A::autodetectVideoStandard => NTSC"
                                               : "I KhwSAA7111A::autodetectVideoStandard => PAL"));
        EXPECT_EQ(rig.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), KuSize<int>(720, c.ntsc ? 480 : 576));
        EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KuRect<int>(0, 0, 720, c.ntsc ? 480 : 576));
        EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_F), c.ntsc ? 59.94f : 50.0f);
        EXPECT_EQ(rig.format.count, 1);
        // Register 0x08 starts at 0x88: NTSC leaves 0x48 (bit 6 set, bit 7 clear) and PAL leaves
        // 0x08. Register 0x10 gets bit 3 only for PAL.
        EXPECT_EQ(rig.chip.getRegister(0x08), c.ntsc ? 0x48 : 0x08);
        EXPECT_EQ(rig.chip.getRegister(0x10), c.ntsc ? 0x00 : 0x08);
    }
}

TEST(KhwSAA7111A, OutputFormats)
{
    Rig rig;
    rig.init();
    const struct
    {
        uint32_t format;
        Writes writes;
    } steps[] = {
        {PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB888, {{0x12, 0x08}}},
        {PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV422, {{0x10, 0x40}}},
        {PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV411, {{0x10, 0x80}}},
        {PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUVCCIR656, {{0x10, 0xC0}}},
        {PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB565, {{0x12, 0x00}, {0x10, 0x00}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.format);
        rig.format.count = 0;
        rig.set(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E, static_cast<unsigned long>(s.format));
        EXPECT_EQ(rig.writes(), s.writes);
        // Each format change notifies the sinks exactly once.
        EXPECT_EQ(rig.format.count, 1);
    }
}

TEST(KhwSAA7111A, ConfigurationSetAndDefaults)
{
    Rig rig;
    rig.init();
    OkarConfig record = KhwSAA7111AConfigs::factoryConfig();
    record.signalSource.setValue(static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_YC));
    record.brightness.setValue(10);
    record.hue.setValue(-5);
    // setValue returns a variant holding the transfer; checkPending waits for all of its writes.
    rig.sensor.setValue(0, record).get<KhwTransfer>().checkPending();
    const Writes w = rig.writes();
    // Searched rather than compared as a whole list, since the record writes more registers than
    // these three. Hue -5 goes out as 0xFB in 8 bits, and YC sets 0x02 to 0xC6.
    EXPECT_NE(std::find(w.begin(), w.end(), Write{0x0A, 10}), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write{0x0D, 0xFB}), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write{0x02, 0xC6}), w.end());
    // The source change inside the record still costs one 150 ms wait.
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{150}));

    // A board with one input starts on it: its register table selects it, the only source of the
    // range; new defaults keep it as the source's default.
    Rig fixed;
    fixed.init(PROPID_CAM_SIGNAL_SOURCE_YC);
    EXPECT_EQ(fixed.ref(PROPID_CAM_SIGNAL_SOURCE_E).getMin<unsigned long>(),
              static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_YC));
    EXPECT_EQ(fixed.get<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_E),
              static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_YC));
    // The same register values as switching to YC at run time.
    EXPECT_EQ(fixed.chip.getRegister(0x02), 0xC6);
    EXPECT_EQ(fixed.chip.getRegister(0x09), 0x81);
    record.signalSource.setValue(static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_SVIDEO));
    record.contrast.setValue(90);
    // Storing configuration 1 touches no hardware: the result is empty and no register is written.
    EXPECT_TRUE(fixed.sensor.setValue(1, record).isEmpty());
    EXPECT_EQ(fixed.sensor.getrConfig(1).contrast.getDefault(), 90);
    // The new contrast default shows in configuration 0 as well.
    EXPECT_EQ(fixed.sensor.getrConfig(0).contrast.getDefault(), 90);
    EXPECT_EQ(fixed.sensor.getrConfig(0).signalSource.getDefault(),
              static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_YC));
    EXPECT_TRUE(fixed.writes().empty());
}

// ---- the record ----

namespace {

using namespace sensortest;

OkarConfig readRecord(const Bytes& bytes)
{
    // Decodes the bytes on top of a fresh factory record.
    return readRecordOver(bytes, KhwSAA7111AConfigs::factoryConfig());
}

} // namespace

TEST(KhwSAA7111AConfigs, LayoutWithNegativeHue)
{
    EXPECT_EQ(OkarConfig::serializableName(), "saa7111");
    OkarConfig record = KhwSAA7111AConfigs::factoryConfig();
    record.signalSource.setValue(static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_COMPOSITE));
    record.brightness.setValue(255);
    record.contrast.setValue(127);
    record.saturation.setValue(3);
    record.hue.setValue(-1);
    const Bytes bytes = writeRecord(record);
    // 3 + 32 bits rounded up to whole bytes: (35 + 7) / 8 = 5.
    ASSERT_EQ(bytes.size(), (3u + 32u + 7u) / 8u);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, {2, 8, 7, 7, 8}, true);
    // The first two expected values come from the 35 bits: (8 - 35 % 8) % 8 = 5, and 35 itself.
    // The rest are the five fields in width order, where COMPOSITE shows as 2 and hue -1 as 0xFF
    // in its 8-bit field.
    const std::vector<uint64_t> expected = {(8 - (3 + 32) % 8) % 8, 3 + 32, 2, 255, 127, 3, 0xFF};
    EXPECT_EQ(fields, expected);
    OkarConfig back = readRecord(bytes);
    // Hue reads back as -1, so the 8-bit field comes back sign-extended.
    EXPECT_EQ(back.hue.getValue(), -1);
    EXPECT_EQ(back.brightness.getValue(), 255);
    EXPECT_EQ(back.signalSource.getValue(), static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_COMPOSITE));
    OkarConfig empty;
    // A default-constructed record's hue is not writable, unlike the factory record's.
    EXPECT_FALSE(KuConstPropertyReference(&empty.hue).isWritable());
}
