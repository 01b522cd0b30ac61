// The readBits family: one record field into one property, with the rules for read-only
// properties, missing fields and values out of range.
#include "foundation/records/kubitfilebuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/records/kuserializableobject.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/properties/tests/typedproperties.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// The first three readout modes of the catalogue, under the names this test reads them by.
constexpr uint32_t kReadoutNormal = PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER;
constexpr uint32_t kReadoutBinned = PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER;
constexpr uint32_t kReadoutSkipped = PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED;

namespace {

using Bytes = KuDataBuffer<unsigned char>;
using typedtest::HookProvider;

struct Field
{
    uint32_t value;
    uint32_t n;
};

// A bit-record file packed independently of the code under test: header 3 bits of fill count,
// then the fields least significant bit first.
Bytes pack(const std::vector<Field>& fields)
{
    std::vector<bool> bits(3, false);
    for (const Field& f : fields)
        for (uint32_t i = 0; i < f.n; ++i)
            bits.push_back((f.value >> i) & 1);
    const size_t bytes = (bits.size() + 7) / 8;
    const uint32_t fill = uint32_t(bytes * 8 - bits.size());
    std::vector<unsigned char> data(bytes, 0);
    for (size_t k = 0; k < bits.size(); ++k)
        if (bits[k])
            data[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
    if (!data.empty())
        data[0] |= static_cast<unsigned char>(fill);
    return Bytes(uint32_t(data.size()), data.data());
}

// A read-mode bit file over bytes in memory, alive as long as the object.
struct Reader
{
    explicit Reader(const Bytes& bytes)
        : data(bytes), file(std::make_unique<KuDataBufferFileHandle>(&data, false)),
          bits(&file, KuBitFileBuffer::MODE_READ, KuBitFileBuffer::kDefaultInitialSize)
    {
    }
    uint32_t position() { return bits.getStream().getBitPosition(); }

    Bytes data;
    KuFile file;
    KuBitFileBuffer bits;
};

// A configuration record of properties, read with the readBits family.
struct FlagsRecord
{
    KuProperty<PROPID_CONVERTER_FLIP_H_B> flip{false, false, false, true, true, true};
    KuProperty<PROPID_CAM_GAIN_RED_I> gain{0, 5, -32, 31, 0, true};

    static std::string serializableName() { return "flg"; }
    static FlagsRecord serializableDefault() { return FlagsRecord(); }
    void writeRecord(KuBitFileBuffer& file)
    {
        file.getStream().writeBits(flip.getValue() ? 1 : 0, 1);
        file.getStream().writeBits(uint32_t(gain.getValue()), 6);
    }
    void readRecord(KuBitFileBuffer& file)
    {
        file.readBits(flip, 1, false);
        file.readBits(gain, 6, true);
    }
};

uint32_t floatBits(float f)
{
    return std::bit_cast<uint32_t>(f);
}

// The properties of a sensor-like record: ordinary (KuEmpty) and hardware (KhwTransfer) ones of
// every kind the family reads, published by a provider that records its set hook.
class KuBitFileBufferReadBits : public ::testing::Test
{
protected:
    KuBitFileBufferReadBits()
    {
        provider.appendTransferId = 77;
        for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{
                 &flipH, &autoExposure, &hardwareRevision, &gainRed, &renderer, &d3d9, &ddraw, &sdl,
                 &qt, &readout, &normal, &binned, &rowTime, &exposure, &gamma, &exposureMax})
            provider.addProperty(p);
    }

    KuTestLogCapture log;
    HookProvider provider;
    KuProperty<PROPID_CONVERTER_FLIP_H_B> flipH{false, false, false, true, true, true};
    KuProperty<PROPID_CAM_AUTO_EXPOSURE_B> autoExposure{false, true, false, true, true, true};
    KuProperty<PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I> hardwareRevision{1, 3, 0, 200, 0, true};
    KuProperty<PROPID_CAM_GAIN_RED_I> gainRed{0, 5, -32, 31, 0, true};
    KuProperty<PROPID_RENDERER_E> renderer{PROPID_RENDERER_QT, PROPID_RENDERER_SDL, PROPID_RENDERER_D3D9,
                                           PROPID_RENDERER_QT, 0ul, true};
    KuPropertyEnumval<PROPID_RENDERER_D3D9> d3d9;
    KuPropertyEnumval<PROPID_RENDERER_DDRAW> ddraw;
    KuPropertyEnumval<PROPID_RENDERER_SDL> sdl;
    KuPropertyEnumval<PROPID_RENDERER_QT> qt;
    // Index 2 (kReadoutSkipped) lies within the limits but has no value object in the provider.
    KuProperty<PROPID_CAM_READOUT_MODE_E> readout{kReadoutNormal, kReadoutNormal, kReadoutNormal,
                                                  kReadoutSkipped, 0ul, true};
    KuPropertyEnumval<kReadoutNormal> normal;
    KuPropertyEnumval<kReadoutBinned> binned;
    KuProperty<PROPID_GRAB_FRAMERATE_ESTIMATED_F> rowTime{0.0f, 1.5f, 0.0f, 100.0f, 0.0f, true};
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure{1.0f, 10.0f, 0.0f, 100.0f, 0.0f, true};
    KuProperty<PROPID_FILTER_MASTER_GAMMA_F> gamma{0.0f, 0.45f, 0.0f, 1.0f, 0.0f, true};
    KuProperty<PROPID_CAM_AUTO_EXPOSURE_MAX_F> exposureMax{0.0f, 2.0f, 0.0f, 5.11f, 0.0f, true};
};

} // namespace

TEST_F(KuBitFileBufferReadBits, EveryKindOfFieldReachesItsProperty)
{
    Reader r(pack({{1, 1},                          // flipH
                   {0, 1},                          // autoExposure (hardware)
                   {150, 8},                        // hardwareRevision
                   {uint32_t(-17) & 0x3F, 6},       // gainRed, signed 6 bits (hardware)
                   {1, 2},                          // renderer: DDRAW
                   {1, 2},                          // readout: binned (hardware)
                   {floatBits(42.25f), 32},         // rowTime, raw
                   {floatBits(0.5f), 32},           // exposure, raw (hardware)
                   {80, 7},                         // gamma, quantised: 0.80
                   {120 - 100, 9}}));               // exposureMax, quantised with offset 100: 1.20
    EXPECT_TRUE(r.bits.readBits(flipH, 1, false));
    EXPECT_TRUE(r.bits.readBits(autoExposure, 1, false));
    EXPECT_TRUE(r.bits.readBits(hardwareRevision, 8, false));
    EXPECT_TRUE(r.bits.readBits(gainRed, 6, true));
    EXPECT_TRUE(r.bits.readBits(renderer, 2, 0));
    EXPECT_TRUE(r.bits.readBits(readout, 2, 0));
    EXPECT_TRUE(r.bits.readBits(rowTime, 32, false));
    EXPECT_TRUE(r.bits.readBits(exposure, 32, false));
    EXPECT_TRUE(r.bits.readBits(gamma, 100, 7, 0));
    EXPECT_TRUE(r.bits.readBits(exposureMax, 100, 9, 100));

    EXPECT_TRUE(flipH.getValue());
    EXPECT_FALSE(autoExposure.getValue());
    EXPECT_EQ(hardwareRevision.getValue(), 150);
    EXPECT_EQ(gainRed.getValue(), -17);
    EXPECT_EQ(renderer.getValue(), PROPID_RENDERER_DDRAW);
    EXPECT_EQ(readout.getValue(), kReadoutBinned);
    EXPECT_EQ(rowTime.getValue(), 42.25f);
    EXPECT_EQ(exposure.getValue(), 0.5f);
    EXPECT_FLOAT_EQ(gamma.getValue(), 0.8f);
    EXPECT_FLOAT_EQ(exposureMax.getValue(), 1.2f);
    EXPECT_EQ(r.position(), r.bits.getBitLimit());
    EXPECT_TRUE(log.lines.empty());

    // Every value went through the property's write, so the owner's set hook saw it (and filled
    // the hardware properties' transfers, which the reader drops).
    std::vector<uint32_t> hooked;
    for (const typedtest::SetCall& call : provider.sets)
        hooked.push_back(call.id);
    EXPECT_EQ(hooked, (std::vector<uint32_t>{PROPID_CONVERTER_FLIP_H_B, PROPID_CAM_AUTO_EXPOSURE_B,
                                             PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I, PROPID_CAM_GAIN_RED_I,
                                             PROPID_RENDERER_E, PROPID_CAM_READOUT_MODE_E,
                                             PROPID_GRAB_FRAMERATE_ESTIMATED_F, PROPID_CAM_EXPOSURE_TIME_F,
                                             PROPID_FILTER_MASTER_GAMMA_F, PROPID_CAM_AUTO_EXPOSURE_MAX_F}));
}

// The converter's record "cv" with only the vertical flip set is the byte 0x21: fill 1, then the
// four flags high-quality Bayer, horizontal flip, vertical flip, prefer grey from bit 3.
TEST_F(KuBitFileBufferReadBits, ConverterRecordWithOnlyTheVerticalFlip)
{
    KuProperty<PROPID_CONVERTER_BAYER_HQ_B> hq{true, true, false, true, true, true};
    KuProperty<PROPID_CONVERTER_FLIP_H_B> flipH{true, true, false, true, true, true};
    KuProperty<PROPID_CONVERTER_FLIP_V_B> flipV{false, false, false, true, true, true};
    KuProperty<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B> gray{true, true, false, true, true, true};
    const unsigned char cv = 0x21;
    Reader r(Bytes(1, &cv));
    for (auto* p : std::initializer_list<KuTypedProperty<bool, KuEmpty>*>{&hq, &flipH, &flipV, &gray})
        EXPECT_TRUE(r.bits.readBits(*p, 1, false));
    EXPECT_FALSE(hq.getValue());
    EXPECT_FALSE(flipH.getValue());
    EXPECT_TRUE(flipV.getValue());
    EXPECT_FALSE(gray.getValue());
}

TEST_F(KuBitFileBufferReadBits, ReadOnlyPropertyIsNotRead)
{
    KuProperty<PROPID_CAM_GAIN_GREEN_I> fixed{4, 9, 0, 63, 0, false};
    Reader r(pack({{12, 6}}));
    EXPECT_FALSE(r.bits.readBits(fixed, 6, false));
    EXPECT_EQ(fixed.getValue(), 4); // neither the field nor the default
    EXPECT_EQ(r.position(), 3u);    // nothing read: the field is still there for the next one
    EXPECT_TRUE(r.bits.readBits(gainRed, 6, false));
    EXPECT_EQ(gainRed.getValue(), 12);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "W KuBitFileBuffer::readBits property \"CAM_GAIN_GREEN_I\" is read-only. read ignored."});
}

TEST_F(KuBitFileBufferReadBits, MissingFieldTakesTheDefaultAndSoDoesEveryLaterField)
{
    // Two fields; the second is only partly in the file (the record ends after 5 of its 8 bits).
    Bytes bytes = pack({{1, 1}, {0x1F, 5}});
    Reader r(bytes);
    EXPECT_TRUE(r.bits.readBits(flipH, 1, false));
    EXPECT_FALSE(r.bits.readBits(hardwareRevision, 8, false));
    EXPECT_EQ(hardwareRevision.getValue(), 3);
    EXPECT_EQ(r.position(), r.bits.getBitLimit());
    // Every later field is missing too, even a narrow one.
    EXPECT_FALSE(r.bits.readBits(autoExposure, 1, false));
    EXPECT_FALSE(r.bits.readBits(gainRed, 6, true));
    EXPECT_FALSE(r.bits.readBits(renderer, 2, 0));
    EXPECT_FALSE(r.bits.readBits(rowTime, 32, false));
    EXPECT_FALSE(r.bits.readBits(gamma, 100, 7, 0));
    EXPECT_TRUE(flipH.getValue());
    EXPECT_TRUE(autoExposure.getValue());
    EXPECT_EQ(gainRed.getValue(), 5);
    EXPECT_EQ(renderer.getValue(), PROPID_RENDERER_SDL);
    EXPECT_EQ(rowTime.getValue(), 1.5f);
    EXPECT_FLOAT_EQ(gamma.getValue(), 0.45f);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(KuBitFileBufferReadBits, EmptyFileGivesEveryDefault)
{
    Reader r{Bytes()};
    EXPECT_FALSE(r.bits.readBits(flipH, 1, false));
    EXPECT_FALSE(r.bits.readBits(readout, 2, 0));
    EXPECT_FALSE(r.bits.readBits(exposure, 32, false));
    EXPECT_FALSE(flipH.getValue());
    EXPECT_EQ(readout.getValue(), kReadoutNormal);
    EXPECT_EQ(exposure.getValue(), 10.0f);
    EXPECT_EQ(r.position(), 0u);
}

TEST_F(KuBitFileBufferReadBits, WidthZeroIsAMissingField)
{
    Reader r(pack({{7, 3}}));
    EXPECT_FALSE(r.bits.readBits(hardwareRevision, 0, false));
    EXPECT_EQ(hardwareRevision.getValue(), 3);
    EXPECT_EQ(r.position(), r.bits.getBitLimit());
}

TEST_F(KuBitFileBufferReadBits, ValueOutOfRangeTakesTheDefault)
{
    struct Case
    {
        std::function<bool(KuBitFileBuffer&)> read;
        Field field;
        std::function<bool()> isDefault;
        const char* name;
    };
    const Case cases[] = {
        {[&](KuBitFileBuffer& f) { return f.readBits(hardwareRevision, 8, false); }, {201, 8},
         [&] { return hardwareRevision.getValue() == 3; }, "GRAB_HOST_RINGBUFFER_IMAGES_READY_I"},
        // 6 bits unsigned 40 is above 31; signed it would be -24, within range.
        {[&](KuBitFileBuffer& f) { return f.readBits(gainRed, 6, false); }, {40, 6},
         [&] { return gainRed.getValue() == 5; }, "CAM_GAIN_RED_I"},
        // Index 2 is within the limits but the provider has no such enum value.
        {[&](KuBitFileBuffer& f) { return f.readBits(readout, 2, 0); }, {2, 2},
         [&] { return readout.getValue() == kReadoutNormal; }, "CAM_READOUT_MODE_E"},
        {[&](KuBitFileBuffer& f) { return f.readBits(renderer, 3, 0); }, {4, 3},
         [&] { return renderer.getValue() == PROPID_RENDERER_SDL; }, "RENDERER_E"},
        {[&](KuBitFileBuffer& f) { return f.readBits(rowTime, 32, false); },
         {floatBits(std::numeric_limits<float>::quiet_NaN()), 32},
         [&] { return rowTime.getValue() == 1.5f; }, "GRAB_FRAMERATE_ESTIMATED_F"},
        {[&](KuBitFileBuffer& f) { return f.readBits(exposure, 32, false); }, {floatBits(-1.0f), 32},
         [&] { return exposure.getValue() == 10.0f; }, "CAM_EXPOSURE_TIME_F"},
        // 500 + the offset 100 = 6.00 V, above 5.11.
        {[&](KuBitFileBuffer& f) { return f.readBits(exposureMax, 100, 9, 100); }, {500, 9},
         [&] { return std::abs(exposureMax.getValue() - 2.0f) < 1e-6f; }, "CAM_AUTO_EXPOSURE_MAX_F"},
    };
    for (const Case& c : cases) {
        log.lines.clear();
        // The field is followed by a marker bit, which must still be read as the next field.
        Reader r(pack({c.field, {1, 1}}));
        EXPECT_TRUE(c.read(r.bits)) << c.name;
        EXPECT_TRUE(c.isDefault()) << c.name;
        EXPECT_EQ(log.lines, std::vector<std::string>{std::string("W KuBitFileBuffer::readBits property \"") +
                                                      c.name + "\" out of range, using defaults"});
        EXPECT_EQ(r.bits.getStream().readBits(1, false), 1u) << c.name;
    }
}

TEST_F(KuBitFileBufferReadBits, QuantisedFieldAtTheTopOfItsRange)
{
    // 9 bits hold 0..511; with offset 100 and scale 100 a field of 411 is 5.11, the maximum.
    Reader r(pack({{411, 9}}));
    EXPECT_TRUE(r.bits.readBits(exposureMax, 100, 9, 100));
    EXPECT_FLOAT_EQ(exposureMax.getValue(), 5.11f);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(KuBitFileBufferReadBits, BoolIsTheLowByteOfTheField)
{
    // 9-bit fields: 0x100 has a zero low byte, 0x101 does not.
    Reader r(pack({{0x100, 9}, {0x101, 9}}));
    flipH.setValue(true);
    EXPECT_TRUE(r.bits.readBits(flipH, 9, false));
    EXPECT_FALSE(flipH.getValue());
    EXPECT_TRUE(r.bits.readBits(autoExposure, 9, false));
    EXPECT_TRUE(autoExposure.getValue());
}

TEST_F(KuBitFileBufferReadBits, SignExtensionOfIntFields)
{
    Reader r(pack({{0x3F, 6}, {0x3F, 6}}));
    KuProperty<PROPID_CAM_GAIN_BLUE_I> wide{0, 0, -100, 100, 0, true};
    EXPECT_TRUE(r.bits.readBits(wide, 6, true));
    EXPECT_EQ(wide.getValue(), -1);
    EXPECT_TRUE(r.bits.readBits(wide, 6, false));
    EXPECT_EQ(wide.getValue(), 63);
}

TEST(KuBitFileBufferRecord, RecordOfPropertiesRoundTripsAndShortFilesGiveDefaults)
{
    KuSerializableObject<FlagsRecord> object;
    FlagsRecord current;
    current.flip.setValue(true);
    current.gain.setValue(-7);
    object.setValue(0, current);

    Bytes bytes;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
        object.serialize(0, file);
    }
    const Bytes expected = pack({{1, 1}, {uint32_t(-7) & 0x3F, 6}});
    ASSERT_EQ(bytes.getLength(), expected.getLength());
    EXPECT_FALSE(bytes != expected);

    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
        FlagsRecord read = object.deserialize(file, object.getValue(1)).getcr<FlagsRecord>();
        EXPECT_TRUE(read.flip.getValue());
        EXPECT_EQ(read.gain.getValue(), -7);
    }
    {
        // Only the flag is in the file: the gain takes its property's default, not the start value.
        Bytes shortFile = pack({{1, 1}});
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&shortFile, false));
        FlagsRecord start;
        start.gain.setValue(20);
        FlagsRecord read = object.deserialize(file, KuVariantNoOps(start)).getcr<FlagsRecord>();
        EXPECT_TRUE(read.flip.getValue());
        EXPECT_EQ(read.gain.getValue(), 5);
    }
}
