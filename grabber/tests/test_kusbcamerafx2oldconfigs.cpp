// The old configuration records of FX2 cameras: default records, conversion into the current
// records of a simulated camera, the record written back byte for byte, and the bridge of the
// grabber from the configuration manager to "OLD".
#include "grabber/tests/fx2grabberfixture.h"

#include "foundation/records/kuserializable.h"
#include "foundation/records/kuserializer.h"
#include "grabber/cameras/kusbcamerafx2oldconfigs.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/tests/grbtestlog.h"
#include "hardware/khwcamconfigs.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwconfigmemparser.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwhv71x1configs.h"
#include "hardware/sensors/khwmt9v403configs.h"
#include "hardware/sensors/khwsaa7111aconfigs.h"
#include "image/correction/kipcorrectionlutconfigs.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <vector>

using namespace grbtest;
using khwprop::raw;
using Old = KusbCameraFX2OldConfigs;
using K = sim::CameraSpec::tChip::eKind;

namespace {

using Bytes = std::vector<uint8_t>;

// Hand-built records, little-endian field by field.
struct Builder
{
    // Each record starts with a 32-bit word at offset 0 and its own length as a 32-bit word at
    // offset 4. The loader reads that length field: ARecordTooShortGivesTheHV7131ColourDefault
    // lowers it to 16, and an all-zero buffer has a length of 0.
    Bytes b;
    // The vector starts zero-filled, so any field a test leaves unset reads as 0. Writing 0 at
    // offset 0 only spells out the header. For example, Builder(56) puts 38 00 00 00 at bytes 4 to
    // 7.
    explicit Builder(uint32_t length) : b(length, 0)
    {
        u32(0, 0);
        u32(4, length);
    }
    Builder& u8(uint32_t at, uint8_t v)
    {
        // at() throws std::out_of_range when an offset lies past the record, so a wrong offset in
        // a test fails loudly and never writes outside the vector.
        b.at(at) = v;
        return *this;
    }
    // The low byte goes first. For example, u16(32, uint16_t(-5)) writes 0xFB at 32 and 0xFF at
    // 33. u32 builds on this as two halves, low half first.
    Builder& u16(uint32_t at, uint16_t v) { return u8(at, uint8_t(v)).u8(at + 1, uint8_t(v >> 8)); }
    Builder& u32(uint32_t at, uint32_t v) { return u16(at, uint16_t(v)).u16(at + 2, uint16_t(v >> 16)); }
    // Stores the IEEE bit pattern of the float, so a record holds the float's exact bits and no
    // converted integer.
    Builder& f32(uint32_t at, float v) { return u32(at, std::bit_cast<uint32_t>(v)); }
};

// Builds a 56-byte HV71x1-style record. The tests read the arguments back through the converted
// records: exposure at 20, red, green and blue gains at 13 to 15, vertical blanking lines at 48
// and the polarity index at 40. The fixed 1.4f at offset 8 comes back as the LUT gamma in
// RestoredTagsAreLeftAlone.
Bytes hv71x1Record(float exposure, uint8_t red, uint8_t green, uint8_t blue, uint8_t vblank, uint32_t polarity)
{
    return Builder(56)
        .f32(8, 1.4f)
        .u8(12, 40)
        .u8(13, red)
        .u8(14, green)
        .u8(15, blue)
        .u8(16, 3)
        .f32(20, exposure)
        .f32(24, 12.0f)
        .f32(28, 0.0f)
        .u16(32, uint16_t(-5))
        .f32(36, 1.3f)
        .u32(40, polarity)
        .f32(44, 0.0f)
        .u8(48, vblank)
        .u16(52, 1)
        .u16(54, 0)
        .b;
}

// Lays the records back to back, the way a multi-record "OLD" file holds them.
// UserDefaultsSlotLoadsOldRecordOne uses it for records 0 and 1.
Bytes concat(std::initializer_list<Bytes> records)
{
    Bytes all;
    for (const Bytes& r : records)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

class OldConfigsTest : public Fx2GrabberTest
{
protected:
    // The serializer holds the camera's current records by tag ("hv71x1", "pxc", "cLut", "trg").
    // Conversion writes into it, and current() reads from it.
    KuSerializer& store() { return m_camera->getConfigManager().getSerializer(); }
    template <class T>
    T current(const char* tag)
    {
        KuSerializable* entry = store().find(tag);
        // EXPECT_NE logs a missing tag without stopping the test. The next line then returns a
        // default-constructed T instead of dereferencing null.
        EXPECT_NE(entry, nullptr) << tag;
        return entry ? entry->getValue(0).get<T>() : T();
    }
    // Converts record n of the "OLD" bytes into the camera's current records.
    void load(const Bytes& old, uint32_t n, const std::set<std::string>& restored = {})
    {
        // The bytes are kept in the member m_old, and the parser reads them from offset 0. Record
        // n is the one requested. The restored set lists tags the conversion must not touch.
        m_old = KuDataBuffer<unsigned char>(uint32_t(old.size()), old.data());
        KhwDataBufferMemory memory(m_old);
        KhwConfigMemParser parser(&memory, 0);
        Old().loadConfiguration(Old::viewOf(*m_camera, store()), parser, n, false, restored).checkPending();
    }
    // The bytes of old record n as the camera's settings give it.
    Bytes stored(uint32_t n, uint32_t memoryBytes = 128)
    {
        // The buffer is prefilled with 0xEE so any byte the store does not write stays visible.
        // 128 bytes covers a 56-byte record, and also three 20-byte SAA7111A records when n is 2.
        KuDataBuffer<unsigned char> memoryData(memoryBytes, static_cast<unsigned char>(0xEE));
        KhwDataBufferMemory memory(memoryData);
        KhwConfigMemParser parser(&memory, 0);
        Old().storeConfiguration(Old::viewOf(*m_camera, store()), parser, n).checkPending();
        return Bytes(memoryData.getConstPtr(), memoryData.getConstPtr() + memoryData.getLength());
    }
    KuDataBuffer<unsigned char> m_old;
};

// Copies a buffer into a vector so EXPECT_EQ can compare it with a Builder result and print the
// difference.
Bytes bytesOf(const KuDataBuffer<unsigned char>& b)
{
    return Bytes(b.getConstPtr(), b.getConstPtr() + b.getLength());
}

} // namespace

// Each expected table lists only the non-zero fields of a default record. All other bytes must be
// zero, and the length field must be 56, 52 or 20.
TEST(KusbCameraFX2OldConfigsLayout, DefaultRecordsMatchTheirTables)
{
    const Bytes hv7141Mono = Builder(56)
                                 .f32(8, 1.2f)
                                 .u8(12, 56)
                                 .u8(13, 50)
                                 .u8(14, 50)
                                 .u8(15, 50)
                                 .u8(16, 2)
                                 .f32(20, 30.0f)
                                 .f32(24, 12.0f)
                                 .f32(36, 1.2f)
                                 .u8(48, 30)
                                 .b;
    EXPECT_EQ(bytesOf(Old::defaultRecord(Old::HV7141_MONOCHROME)), hv7141Mono);
    const Bytes hv7131 = Builder(56)
                             .f32(8, 1.2f)
                             .u8(12, 56)
                             .u8(13, 58)
                             .u8(14, 63)
                             .u8(15, 61)
                             .u8(16, 2)
                             .f32(20, 20.0f)
                             .f32(24, 12.0f)
                             .f32(36, 1.2f)
                             .u8(48, 30)
                             .b;
    EXPECT_EQ(bytesOf(Old::defaultRecord(Old::HV7131_COLOUR)), hv7131);
    const Bytes mt9v403 = Builder(52)
                              .f32(8, 12.0f)
                              .f32(12, 30.0f)
                              .u8(16, 6)
                              .u8(17, 4)
                              .u8(18, 6)
                              .f32(20, 1.5f)
                              .f32(28, 1.1f)
                              .u8(37, 30)
                              .f32(40, 0.4f)
                              .b;
    EXPECT_EQ(bytesOf(Old::defaultRecord(Old::MT9V403_COLOUR)), mt9v403);
    const Bytes saa = Builder(20).u8(8, 1).u8(9, 128).u8(10, 64).u8(11, 64).b;
    EXPECT_EQ(bytesOf(Old::defaultRecord(Old::SAA7111A)), saa);
    // The HV7141 colour and MT9V403 monochrome defaults are checked through decode rather than as
    // bytes. decode is given 0x100 for the first and 0x300 for the second.
    const Old::tFields colour = Old::decode(0x100, Old::defaultRecord(Old::HV7141_COLOUR));
    EXPECT_EQ(colour.gains, (std::array<uint8_t, 3>{48, 63, 56}));
    EXPECT_EQ(colour.exposure, 30.0f);
    const Old::tFields mono = Old::decode(0x300, Old::defaultRecord(Old::MT9V403_MONOCHROME));
    EXPECT_EQ(mono.gamma, 1.2f);
    EXPECT_EQ(mono.contrast, 1.0f);
    // The monochrome default decodes with contrast 1.0 and three equal gains of 3.
    EXPECT_EQ(mono.gains, (std::array<uint8_t, 3>{3, 3, 3}));
}

TEST(KusbCameraFX2OldConfigsLayout, FieldsOutsideAShortBufferReadAsZero)
{
    const Bytes head = Builder(56).f32(8, 2.0f).u8(12, 7).b;
    // Only 14 bytes of the 56-byte record are kept. Gamma at 8 to 11 and the reset level at 12 are
    // inside the buffer. The green gain at 14 and the mode fall outside, so they decode as 0
    // instead of being read past the end.
    const KuDataBuffer<unsigned char> cut(14, head.data());
    const Old::tFields f = Old::decode(0x100, cut);
    EXPECT_EQ(f.gamma, 2.0f);
    EXPECT_EQ(f.resetLevel, 7);
    EXPECT_EQ(f.gains[1], 0);
    EXPECT_EQ(f.mode, 0);
}

TEST_F(OldConfigsTest, MonochromeHV7141WithoutRecordGetsItsDefaults)
{
    openGrabber(withSensor(0x0B84, K::HV7141));
    // All zeros give record 0 a length of 0, so no record is found. The results match the
    // monochrome HV7141 table above: gains 50, exposure 30, pixel clock 12 and gamma 1.2. The
    // contrast of 1.2 comes from offset 36.
    load(Bytes(128, 0), 0);
    const auto sensorRecord = current<KhwHV71x1Configs::SensorConfig>("hv71x1");
    EXPECT_EQ(raw(sensorRecord.gainRed), 50);
    EXPECT_EQ(raw(sensorRecord.gainGreen), 50);
    EXPECT_EQ(raw(sensorRecord.gainBlue), 50);
    EXPECT_EQ(raw(sensorRecord.exposure), 30.0f);
    EXPECT_EQ(raw(current<KhwCamConfigObjects::PxClockConfig>("pxc").pixelClock), 12.0f);
    const auto lut = current<KipConfigs::CorrectionLUTConfig>("cLut");
    EXPECT_EQ(raw(lut.gamma), 1.2f);
    EXPECT_EQ(raw(lut.contrast), 1.2f);
}

TEST_F(OldConfigsTest, MissingRecordTakesRecordZero)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    // Only record 0 exists, yet record 1 is requested. The result carries record 0's exposure of
    // 25 and green gain of 31.
    load(hv71x1Record(25.0f, 30, 31, 32, 30, 0), 1);
    const auto sensorRecord = current<KhwHV71x1Configs::SensorConfig>("hv71x1");
    EXPECT_EQ(raw(sensorRecord.exposure), 25.0f);
    EXPECT_EQ(raw(sensorRecord.gainGreen), 31);
}

TEST_F(OldConfigsTest, ARecordTooShortGivesTheHV7131ColourDefault)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    LogCapture log(KULOG_WARNING);
    Bytes old = hv71x1Record(25.0f, 30, 31, 32, 30, 0);
    // A declared length of 16 is shorter than the 56-byte layout. One warning is logged, and the
    // HV7131 colour table applies (58, 63, 61 and exposure 20), even though the sensor is an
    // HV7141.
    old[4] = 16;
    load(old, 0);
    EXPECT_EQ(log.countContaining("KusbCameraFX2OldConfigs::loadConfiguration unknown configuration format"), 1u);
    const auto sensorRecord = current<KhwHV71x1Configs::SensorConfig>("hv71x1");
    EXPECT_EQ(raw(sensorRecord.gainRed), 58);
    EXPECT_EQ(raw(sensorRecord.gainGreen), 63);
    EXPECT_EQ(raw(sensorRecord.gainBlue), 61);
    EXPECT_EQ(raw(sensorRecord.exposure), 20.0f);
}

TEST_F(OldConfigsTest, MonochromeHV7131HasNoDefaultAndCountsAsTooShort)
{
    // Without withSensor, 0x0B84 has no default record. Even a well-formed 56-byte record is
    // reported as an unknown format, and exposure falls to the HV7131 colour value of 20.
    openGrabber(spec(0x0B84));
    LogCapture log(KULOG_WARNING);
    load(hv71x1Record(25.0f, 30, 31, 32, 30, 0), 0);
    EXPECT_EQ(log.countContaining("unknown configuration format"), 1u);
    EXPECT_EQ(raw(current<KhwHV71x1Configs::SensorConfig>("hv71x1").exposure), 20.0f);
}

TEST_F(OldConfigsTest, VerticalBlankingLinesBecomePixels)
{
    openGrabber(spec(0x0C84));
    const int width = m_camera->getSensor(0)->getValue<PROPID_CAM_SENSOR_SIZE_I>().width();
    ASSERT_GT(width, 0);
    load(hv71x1Record(25.0f, 30, 31, 32, 30, 0), 0);
    // Lines times sensor width give pixels. For example, 30 lines at width w become 30*w.
    EXPECT_EQ(raw(current<KhwHV71x1Configs::SensorConfig>("hv71x1").vblankPixels), 30 * width);
    load(hv71x1Record(25.0f, 30, 31, 32, 0, 0), 0);
    const auto record = current<KhwHV71x1Configs::SensorConfig>("hv71x1");
    // Zero lines do not give 0 * width. They give the property's raw minimum.
    EXPECT_EQ(raw(record.vblankPixels), khwprop::rawMin(record.vblankPixels));
}

TEST_F(OldConfigsTest, PolarityIndexBecomesItsValueOrTheDefault)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    load(hv71x1Record(25.0f, 30, 31, 32, 30, 1), 0);
    // Polarity index 1 converts to the value (0x2120 << 16) + 1.
    EXPECT_EQ(raw(current<KhwCamConfigObjects::TriggerConfig>("trg").polarity), (0x2120ul << 16) + 1);
    LogCapture log(KULOG_WARNING);
    // Index 9 has no value. The property keeps its default, and each of the two warning texts
    // appears exactly once.
    load(hv71x1Record(25.0f, 30, 31, 32, 30, 9), 0);
    const auto trigger = current<KhwCamConfigObjects::TriggerConfig>("trg");
    EXPECT_EQ(raw(trigger.polarity), khwprop::rawDefault(trigger.polarity));
    EXPECT_EQ(log.countContaining("setConfigEntrySafely: property \""), 1u);
    EXPECT_EQ(log.countContaining("out of range, using defaults"), 1u);
}

TEST_F(OldConfigsTest, RestoredTagsAreLeftAlone)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    const float exposure = raw(current<KhwHV71x1Configs::SensorConfig>("hv71x1").exposure);
    ASSERT_NE(exposure, 27.0f);
    // "hv71x1" is in the restored set, so the sensor exposure keeps its earlier value. "cLut" is
    // not, so its gamma still takes 1.4 from offset 8.
    load(hv71x1Record(27.0f, 30, 31, 32, 30, 0), 0, {"hv71x1"});
    EXPECT_EQ(raw(current<KhwHV71x1Configs::SensorConfig>("hv71x1").exposure), exposure);
    EXPECT_EQ(raw(current<KipConfigs::CorrectionLUTConfig>("cLut").gamma), 1.4f);
}

TEST_F(OldConfigsTest, TimingSinkIsAttachedAgainAfterTheConversion)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    KhwCamSensorInterface& sensor = *m_camera->getSensor(0);
    // Conversion must leave exactly one timing-changed connection to the camera. It must neither
    // drop it nor add a second one.
    const uint32_t before = sensor.KhwCamSensorInterface::tTimingChangedSource::getConnectionCount(m_camera.get());
    ASSERT_EQ(before, 1u);
    load(hv71x1Record(27.0f, 30, 31, 32, 30, 0), 0);
    EXPECT_EQ(sensor.KhwCamSensorInterface::tTimingChangedSource::getConnectionCount(m_camera.get()), before);
}

namespace {

// A sensor record entry whose application fails.
class FailingEntry : public KuSerializable
{
public:
    // Shares the real entry's "hv71x1" tag and delegates getValue to it. Only setValue fails, and
    // it throws KxBase when the conversion applies the sensor record.
    explicit FailingEntry(KuSerializable& real) : KuSerializable("hv71x1"), m_real(real) {}
    KuVariant deserialize(KuFile&, const KuVariant& start) const override { return start; }
    void serialize(uint32_t, KuFile&) override {}
    KuVariant getValue(uint32_t which) const override { return m_real.getValue(which); }
    KuVariant setValue(uint32_t, const KuVariant&) override { throw KxBase("record refused"); }

private:
    KuSerializable& m_real;
};

} // namespace

TEST_F(OldConfigsTest, TimingSinkIsAttachedAgainWhenTheConversionFails)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    KhwCamSensorInterface& sensor = *m_camera->getSensor(0);
    FailingEntry failing(*store().find("hv71x1"));
    KuSerializer failingStore;
    // The store holds only the failing entry, so loadConfiguration reaches setValue and throws.
    failingStore.add(&failing, "");
    const Bytes old = hv71x1Record(27.0f, 30, 31, 32, 30, 0);
    KuDataBuffer<unsigned char> bytes(uint32_t(old.size()), old.data());
    KhwDataBufferMemory memory(bytes);
    KhwConfigMemParser parser(&memory, 0);
    EXPECT_THROW(Old().loadConfiguration(Old::viewOf(*m_camera, failingStore), parser, 0, false, {}), KxBase);
    // After the exception the connection count is back to 1. The timing sink is reattached even on
    // the failing path.
    EXPECT_EQ(sensor.KhwCamSensorInterface::tTimingChangedSource::getConnectionCount(m_camera.get()), 1u);
    // Runs whether or not EXPECT_THROW passed. It unregisters the stack entry from failingStore.
    failingStore.remove(&failing, "");
}

TEST_F(OldConfigsTest, AValueThePropertyRefusesTakesItsDefault)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    Builder record(56);
    record.b = hv71x1Record(27.0f, 30, 31, 32, 30, 0);
    // A NaN exposure at offset 20 is refused by the property. Exposure falls back to its default
    // with one warning, while the other fields, such as the green gain of 31, still convert.
    record.f32(20, std::bit_cast<float>(0x7FC00000u));
    LogCapture log(KULOG_WARNING);
    load(record.b, 0);
    const auto sensorRecord = current<KhwHV71x1Configs::SensorConfig>("hv71x1");
    EXPECT_EQ(raw(sensorRecord.exposure), khwprop::rawDefault(sensorRecord.exposure));
    EXPECT_EQ(raw(sensorRecord.gainGreen), 31);
    EXPECT_EQ(log.countContaining("out of range, using defaults"), 1u);
}

TEST_F(OldConfigsTest, StoredRecordsAreByteExact)
{
    // Each case loads a record into a camera of that kind and stores it back. The first
    // record.size() bytes written must match the input exactly, and the rest of the 128 bytes is
    // not checked.
    struct Case
    {
        const char* name;
        sim::CameraSpec spec;
        Bytes record;
    } cases[] = {
        {"HV7141", withSensor(0x0C84, K::HV7141), hv71x1Record(25.0f, 30, 31, 32, 30, 0)},
        {"MT9V403", spec(0x00C6),
         Builder(52)
             .f32(8, 12.0f)
             .f32(12, 15.0f)
             .u8(16, 5)
             .u8(17, 4)
             .u8(18, 7)
             .f32(20, 1.5f)
             .u16(24, 3)
             .f32(28, 1.1f)
             .u8(36, 2)
             .u8(37, 20)
             .f32(40, 0.5f)
             .u16(48, 1)
             .b},
        {"SAA7111A", spec(0x00CC), Builder(20).u8(8, 1).u8(9, 100).u8(10, 60).u8(11, 70).u8(12, uint8_t(-3)).u16(16, 2).b},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        openGrabber(c.spec);
        load(c.record, 0);
        const Bytes memory = stored(0);
        EXPECT_EQ(Bytes(memory.begin(), memory.begin() + long(c.record.size())), c.record);
        // The grabber, camera and simulated device are torn down in this order, so the next case's
        // openGrabber starts from a fresh camera.
        m_grabber.reset();
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(OldConfigsTest, StoringARecordPadsTheMissingOnesWithTheDefault)
{
    openGrabber(spec(0x00CC));
    // Storing record 2 first writes records 0 and 1 as 20-byte SAA7111A defaults. Record 2
    // therefore starts at byte 40, and its length field at byte 44 reads 20.
    const Bytes memory = stored(2);
    const Bytes padding = bytesOf(Old::defaultRecord(Old::SAA7111A));
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 20), padding);
    EXPECT_EQ(Bytes(memory.begin() + 20, memory.begin() + 40), padding);
    EXPECT_EQ(memory[44], 20);
}

TEST_F(OldConfigsTest, UserDefaultsSlotLoadsOldRecordOne)
{
    openGrabber(withSensor(0x0C84, K::HV7141));
    KhwMemFileSystem* fs = m_camera->getDevice().getMemFileSystem();
    ASSERT_NE(fs, nullptr);
    const Bytes old = concat({hv71x1Record(21.0f, 30, 31, 32, 30, 0), hv71x1Record(33.0f, 40, 41, 42, 30, 0)});
    {
        // The file is written inside a block so its handle is released before fileExists and the
        // load look for "OLD".
        KhwMemFile file = fs->openFile("OLD", KhwMemFileSystem::CREATE);
        file->resize(uint32_t(old.size()));
        file->write(KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(old.size()), old.data()), 0)).checkPending();
        fs->flush().checkPending();
    }
    ASSERT_TRUE(fs->fileExists("OLD"));
    KhwTransfer work;
    // Slot 1 with an empty buffer makes the configuration manager read the "OLD" file. The
    // transfer collects what loadConfiguration returns, and checkPending runs once over all of it.
    work.appendVariants(m_camera->getConfigManager().loadConfiguration(1, KuDataBuffer<unsigned char>()));
    work.checkPending();
    const auto sensorRecord = current<KhwHV71x1Configs::SensorConfig>("hv71x1");
    // The current values come from old record 1: exposure 33 and blue gain 42.
    EXPECT_EQ(raw(sensorRecord.exposure), 33.0f);
    EXPECT_EQ(raw(sensorRecord.gainBlue), 42);
    // the defaults of slot 1 come from old record 0
    EXPECT_EQ(khwprop::rawDefault(sensorRecord.exposure), 21.0f);
    EXPECT_EQ(khwprop::rawDefault(sensorRecord.gainBlue), 32);
}
