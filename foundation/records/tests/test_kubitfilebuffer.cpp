/*
 * Tests KuBitFileBuffer, which reads and writes bit-packed records through a KuFile. Here
 * memoryFile puts that file over an in-memory KuDataBuffer, and writeRecord runs a write-mode
 * buffer inside a scope so that its destructor has written the record. The tests expect bits
 * numbered little-endian from bit 0 of byte 0. A record starts with a 3-bit count of the unused
 * fill bits in its last byte, then holds its fields back to back, so a reader's limit is 8 x size
 * − fill and its stream starts at bit 3. Encodings are checked by hand and against
 * zeltest::fieldsByPython, then read back, including quantised floats, length-prefixed strings,
 * enum indices, short, empty and closed files, and the refusal of widths above 32 bits.
 */
#include "foundation/records/kubitfilebuffer.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/log/tests/kutestlogcapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = KuDataBuffer<unsigned char>;
using ByteVector = std::vector<unsigned char>;

// A buffer with a null pointer yields an empty vector instead of being dereferenced.
ByteVector contents(const Bytes& b)
{
    const unsigned char* p = b.getConstPtr();
    return p ? ByteVector(p, p + b.getLength()) : ByteVector();
}

Bytes fromVector(const ByteVector& v)
{
    return Bytes(uint32_t(v.size()), v.data());
}

// A file over a byte buffer in memory; writes land in *target.
std::unique_ptr<KuFile> memoryFile(Bytes* target)
{
    // target must outlive the returned file, because writes go into it.
    return std::make_unique<KuFile>(std::make_unique<KuDataBufferFileHandle>(target, false));
}

// The bytes a record writer produces through a write-mode buffer.
ByteVector writeRecord(const std::function<void(KuBitFileBuffer&)>& writer,
                       uint32_t initialSize = KuBitFileBuffer::kDefaultInitialSize)
{
    Bytes bytes;
    auto file = memoryFile(&bytes);
    {
        // The inner scope ends the buffer's life before contents is taken, so whatever its
        // destructor writes is included.
        KuBitFileBuffer bits(file.get(), KuBitFileBuffer::MODE_WRITE, initialSize);
        writer(bits);
    }
    return contents(bytes);
}

struct Field
{
    uint32_t value;
    uint32_t n;
};

std::vector<Field> randomFields(uint32_t seed, size_t count)
{
    std::mt19937 random(seed);
    std::vector<Field> fields;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t n = 1 + random() % 32;
        const uint32_t value = uint32_t(random());
        // Each value is masked to its width so that it fits; width 32 is left unmasked because 1u
        // << 32 is undefined. e.g. n = 4 masks with 0xF.
        fields.push_back({n == 32 ? value : value & ((1u << n) - 1), n});
    }
    return fields;
}

} // namespace

TEST(KuBitFileBuffer, OneBitAndFourBitFieldsMakeTheSingleByte0x98)
{
    // bits 0..2 fill count 0; bit 3 the 1-bit field 1; bits 4..7 the 4-bit field 9 (1001).
    const ByteVector bytes = writeRecord([](KuBitFileBuffer& bits) {
        bits.getStream().writeBits(1, 1);
        bits.getStream().writeBits(9, 4);
    });
    // The field 1 at bit 3 gives 0x08 and the field 9 at bit 4 gives 0x90; together they make
    // 0x98.
    EXPECT_EQ(bytes, ByteVector{0x98});
}

TEST(KuBitFileBuffer, FillCountOfTheLastByte)
{
    struct Case
    {
        uint32_t fieldBits;
        size_t bytes;
        uint32_t fill;
    };
    // fill = 8 x bytes − (3 + fieldBits); e.g. 20 field bits make 23 bits in 3 bytes, so fill = 24
    // − 23 = 1.
    const Case cases[] = {
        {0, 1, 5},  // the header alone: 3 bits used
        {5, 1, 0},  // exactly one byte
        {6, 2, 7},  // 9 bits: one bit in the second byte
        {13, 2, 0}, // exactly two bytes
        {14, 3, 7},
        {20, 3, 1},
    };
    for (const Case& c : cases) {
        const ByteVector bytes = writeRecord([&](KuBitFileBuffer& bits) {
            for (uint32_t i = 0; i < c.fieldBits; ++i)
                bits.getStream().writeBits(1, 1);
        });
        ASSERT_EQ(bytes.size(), c.bytes) << c.fieldBits;
        EXPECT_EQ(bytes[0] & 7u, c.fill) << c.fieldBits;
        // Fill bits are zero; every field bit is one.
        const uint32_t meaningful = uint32_t(8 * bytes.size() - c.fill);
        EXPECT_EQ(meaningful, 3 + c.fieldBits);
        // From bit 3 on, bits are one up to meaningful and zero after it, which covers the fill
        // bits.
        for (uint32_t k = 3; k < 8 * bytes.size(); ++k)
            EXPECT_EQ((bytes[k / 8] >> (k % 8)) & 1, k < meaningful ? 1 : 0) << k;

        Bytes stored = fromVector(bytes);
        auto file = memoryFile(&stored);
        KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
        // The reader's limit leaves out the fill bits, and its stream sits just past the 3-bit
        // header.
        EXPECT_EQ(reader.getBitLimit(), meaningful);
        EXPECT_EQ(reader.getStream().getBitPosition(), 3u);
    }
}

TEST(KuBitFileBuffer, OddFieldsRoundTripAndMatchPython)
{
    // Checked up front, so a missing interpreter fails here with a clear message.
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is one of the test dependencies";
    for (uint32_t seed : {5u, 6u}) {
        // Seeds 5 and 6 give 45 and 46 fields of random widths.
        const std::vector<Field> fields = randomFields(seed, 40 + seed);
        const ByteVector bytes = writeRecord([&](KuBitFileBuffer& bits) {
            for (const Field& f : fields)
                bits.getStream().writeBits(f.value, f.n);
        });

        std::vector<uint32_t> widths;
        for (const Field& f : fields)
            widths.push_back(f.n);
        const std::vector<uint64_t> python = zeltest::fieldsByPython(bytes, widths, true);
        // With bitRecord, Python prints the fill and the meaningful bit count before the fields,
        // hence two extra values and the offset of 2 below.
        ASSERT_EQ(python.size(), fields.size() + 2);
        uint32_t total = 3;
        for (const Field& f : fields)
            total += f.n;
        EXPECT_EQ(python[1], total);
        for (size_t i = 0; i < fields.size(); ++i)
            EXPECT_EQ(python[i + 2], fields[i].value) << i;

        Bytes stored = fromVector(bytes);
        auto file = memoryFile(&stored);
        KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
        EXPECT_EQ(reader.getBitLimit(), total);
        for (const Field& f : fields) {
            // hasBits holds before every field and fails after the last one, so the limit matches
            // the written total exactly.
            ASSERT_TRUE(reader.hasBits(f.n));
            EXPECT_EQ(reader.getStream().readBits(f.n, false), f.value);
        }
        EXPECT_FALSE(reader.hasBits(1));
    }
}

// A record longer than the 256-byte buffer is written whole, exactly as into a large buffer.
TEST(KuBitFileBuffer, RecordLongerThanItsBufferIsWrittenWhole)
{
    const std::vector<Field> fields = randomFields(9, 300); // about 5000 bits
    auto writeAll = [&](KuBitFileBuffer& bits) {
        for (const Field& f : fields)
            bits.getStream().writeBits(f.value, f.n);
    };
    const ByteVector grown = writeRecord(writeAll);
    const ByteVector roomy = writeRecord(writeAll, 4096);
    ASSERT_GT(grown.size(), 256u);
    // The two records differ only in their initial buffer size, so equal bytes show that growing
    // does not change the output.
    EXPECT_EQ(grown, roomy);

    Bytes stored = fromVector(grown);
    auto file = memoryFile(&stored);
    KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
    for (const Field& f : fields)
        ASSERT_EQ(reader.getStream().readBits(f.n, false), f.value);
    // After the last field the position sits exactly at the limit.
    EXPECT_EQ(reader.getStream().getBitPosition(), reader.getBitLimit());
}

TEST(KuBitFileBuffer, EmptyOrClosedFileHoldsNoBits)
{
    Bytes empty;
    auto emptyFile = memoryFile(&empty);
    KuFile closed;
    // An empty buffer, a KuFile that was never opened and a null pointer must all behave as a file
    // holding no bits.
    for (KuFile* file : {emptyFile.get(), &closed, static_cast<KuFile*>(nullptr)}) {
        KuBitFileBuffer reader(file, KuBitFileBuffer::MODE_READ, 256);
        EXPECT_EQ(reader.getBitLimit(), 0u);
        EXPECT_EQ(reader.getStream().getBitPosition(), 0u); // no fill count read
        EXPECT_FALSE(reader.hasBits(1));
        float f = 7.0f;
        // Each read reports false and leaves its target as it was.
        EXPECT_FALSE(reader.readFloat(f, 100, 9, 0));
        EXPECT_EQ(f, 7.0f);
        std::string s = "kept";
        EXPECT_FALSE(reader.readString(s, 8));
        EXPECT_EQ(s, "kept");
        unsigned long e = 42;
        EXPECT_FALSE(reader.readEnum(e, 2, 0x7004));
        EXPECT_EQ(e, 42u);
    }
}

TEST(KuBitFileBuffer, FileWithOnlyFillBitsHoldsNoField)
{
    // One byte, fill count 7: one meaningful bit, fewer than the header's 3.
    Bytes stored = fromVector({0x07});
    auto file = memoryFile(&stored);
    KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
    // Fill 7 in a single byte leaves 8 − 7 = 1 meaningful bit, too few for the 3-bit header.
    EXPECT_EQ(reader.getBitLimit(), 1u);
    EXPECT_FALSE(reader.hasBits(1));
    unsigned long e = 1;
    EXPECT_FALSE(reader.readEnum(e, 1, 1));
    EXPECT_EQ(reader.getStream().getBitPosition(), 1u); // moved to the limit
}

TEST(KuBitFileBuffer, QuantisedFloat)
{
    const ByteVector bytes = writeRecord([](KuBitFileBuffer& bits) {
        bits.writeFloat(1.234f, 100, 16, 0);  // 123
        bits.writeFloat(0.145f, 100, 9, 0);   // 15: the product in single precision is 14.5
        bits.writeFloat(2.5f, 10, 8, 20);     // 25 - 20 = 5
        bits.writeFloat(-1.0f, 1, 4, 0);      // trunc(-0.5) = 0
        bits.writeFloat(-3.0f, 1, 4, 0);      // trunc(-2.5) = -2: low 4 bits 14
    });
    // Independent decoding of the fields at bits 3, 19, 28, 36, 40.
    uint64_t v = 0;
    // The 3 + 16 + 9 + 8 + 4 + 4 = 44 bits take 6 bytes, which fit into v.
    for (size_t i = 0; i < bytes.size(); ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    EXPECT_EQ((v >> 3) & 0xFFFF, 123u);
    EXPECT_EQ((v >> 19) & 0x1FF, 15u);
    EXPECT_EQ((v >> 28) & 0xFF, 5u);
    EXPECT_EQ((v >> 36) & 0xF, 0u);
    EXPECT_EQ((v >> 40) & 0xF, 14u);

    Bytes stored = fromVector(bytes);
    auto file = memoryFile(&stored);
    KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
    float f = 0;
    ASSERT_TRUE(reader.readFloat(f, 100, 16, 0));
    // Reading divides by the factor: 123 / 100 = 1.23.
    EXPECT_FLOAT_EQ(f, 1.23f);
    ASSERT_TRUE(reader.readFloat(f, 100, 9, 0));
    EXPECT_FLOAT_EQ(f, 0.15f);
    // The offset is added back before dividing: (5 + 20) / 10 = 2.5.
    ASSERT_TRUE(reader.readFloat(f, 10, 8, 20));
    EXPECT_FLOAT_EQ(f, 2.5f);
    ASSERT_TRUE(reader.readFloat(f, 1, 4, 0));
    EXPECT_EQ(f, 0.0f);
    // The offset is added as an unsigned 32-bit sum: 14 + 0xFFFFFFF2 wraps to 0.
    ASSERT_TRUE(reader.readFloat(f, 1, 4, 0xFFFFFFF2u));
    EXPECT_EQ(f, 0.0f);
    EXPECT_FALSE(reader.readFloat(f, 1, 0, 0)); // width 0 never reads
}

TEST(KuBitFileBuffer, StringFields)
{
    const ByteVector bytes = writeRecord([](KuBitFileBuffer& bits) {
        bits.writeString("ab", 8);
        bits.getStream().writeBits(5, 3);
    });
    // 3 + 24 + 3 = 30 bits: 4 bytes, fill 2.
    ASSERT_EQ(bytes.size(), 4u);
    // The fill count 2 sits in the low 3 bits of the first byte.
    EXPECT_EQ(bytes[0] & 7, 2);
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    // The 8-bit length 2 comes first, then 8 bits for each character.
    EXPECT_EQ((v >> 3) & 0xFF, 2u);
    EXPECT_EQ((v >> 11) & 0xFF, uint64_t('a'));
    EXPECT_EQ((v >> 19) & 0xFF, uint64_t('b'));

    {
        Bytes stored = fromVector(bytes);
        auto file = memoryFile(&stored);
        KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
        std::string s;
        ASSERT_TRUE(reader.readString(s, 8));
        EXPECT_EQ(s, "ab");
        EXPECT_EQ(reader.getStream().readBits(3, false), 5u);
    }
    {
        // The file ends after the first character: 3 + 8 + 8 = 19 bits, 3 bytes, fill 5.
        ByteVector cut(bytes.begin(), bytes.begin() + 3);
        // The low 3 bits of the first byte get fill 5, and only bits 16..18 of the third byte are
        // kept, since 19 bits end at bit 18.
        cut[0] = static_cast<unsigned char>((cut[0] & ~7) | 5);
        cut[2] &= 0x07;
        Bytes stored = fromVector(cut);
        auto file = memoryFile(&stored);
        KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
        ASSERT_EQ(reader.getBitLimit(), 19u);
        std::string s = "unchanged";
        // The second character is missing, so the read fails, s keeps its old text and the
        // position jumps to the limit.
        EXPECT_FALSE(reader.readString(s, 8));
        EXPECT_EQ(s, "unchanged");
        EXPECT_EQ(reader.getStream().getBitPosition(), 19u);
        EXPECT_FALSE(reader.hasBits(1)); // every later field is missing too
    }
}

TEST(KuBitFileBuffer, StringLongerThanItsLengthFieldIsCut)
{
    KuTestLogCapture log;
    const ByteVector bytes = writeRecord([](KuBitFileBuffer& bits) {
        bits.writeString("abcdefghij", 3); // at most 7 characters
        bits.getStream().writeBits(1, 1);
    });
    Bytes stored = fromVector(bytes);
    auto file = memoryFile(&stored);
    KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
    std::string s;
    ASSERT_TRUE(reader.readString(s, 3));
    EXPECT_EQ(s, "abcdefg");
    EXPECT_EQ(reader.getStream().readBits(1, false), 1u); // the next field is where it belongs
    // The cut is logged once, as a warning that gives the original and the kept length.
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"W KuBitFileBuffer::writeString text of 10 characters cut to 7"});
}

TEST(KuBitFileBuffer, EnumIndexBecomesTheEnumValueIdentifier)
{
    // Index 3 in a 2-bit field.
    const ByteVector bytes = writeRecord([](KuBitFileBuffer& bits) { bits.getStream().writeBits(3, 2); });
    Bytes stored = fromVector(bytes);
    auto file = memoryFile(&stored);
    KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
    unsigned long value = 0;
    ASSERT_TRUE(reader.readEnum(value, 2, 0x7004));
    // 0x7004 moves to the high 16 bits and is combined with index 3.
    EXPECT_EQ(value, 0x70040003ul);
    // No bits are left, so the read fails and value keeps the earlier result.
    EXPECT_FALSE(reader.readEnum(value, 2, 0x7004));
    EXPECT_EQ(value, 0x70040003ul);
}

TEST(KuBitFileBuffer, CompleteWritesOnceAndPassesFileErrorsOn)
{
    Bytes bytes;
    auto file = memoryFile(&bytes);
    {
        KuBitFileBuffer bits(file.get(), KuBitFileBuffer::MODE_WRITE, 256);
        // 5 bits of ones after the 3-bit header fill one byte exactly: fill 0, bits 3..7 set, so
        // the byte is 0xF8 and the limit is 8.
        bits.getStream().writeBits(0x1F, 5);
        bits.complete();
        EXPECT_EQ(bits.getBitLimit(), 8u);
        EXPECT_EQ(contents(bytes), ByteVector{0xF8});
        // A second complete writes nothing more, as the contents checked after the scope show.
        bits.complete();
    } // the destructor writes nothing more
    EXPECT_EQ(contents(bytes), ByteVector{0xF8});

    KuFile closed;
    KuBitFileBuffer failing(&closed, KuBitFileBuffer::MODE_WRITE, 256);
    try {
        // On a closed file, complete passes KuFile's KxFileError on with its own message.
        failing.complete();
        FAIL() << "no exception";
    } catch (const KxFileError& e) {
        EXPECT_STREQ(e.what(), "KuFile::write file not open");
    }
}

TEST(KuBitFileBuffer, DestructorLogsAFailedWrite)
{
    KuTestLogCapture log;
    KuFile closed;
    // The destructor meets the same failure, catches it and logs it as an error instead of
    // throwing.
    EXPECT_NO_THROW({ KuBitFileBuffer bits(&closed, KuBitFileBuffer::MODE_WRITE, 256); });
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "E KuBitFileBuffer::~KuBitFileBuffer ignored exception: KuFile::write file not open"});
}

TEST(KuBitFileBuffer, InvalidModeIsRefused)
{
    Bytes bytes;
    auto file = memoryFile(&bytes);
    try {
        KuBitFileBuffer bits(file.get(), 2, 256);
        FAIL() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KuBitFileBuffer::KuBitFileBuffer invalid mode 2");
    }
    // The constructor refuses the mode before anything reaches the file.
    EXPECT_EQ(bytes.getLength(), 0u);
}

// A width above 32 bits is the record code's fault: refused even where the file is too short to
// reach the field, so that it cannot pass unnoticed until a longer file comes along.
TEST(KuBitFileBuffer, WidthsAbove32AreRefusedWhateverTheFileHolds)
{
    KuProperty<PROPID_CAM_GAIN_RED_I> gain{0, 5, -32, 31, 0, true};
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure{1.0f, 10.0f, 0.0f, 100.0f, 0.0f, true};
    // Enum value identifiers: the property's identifier in the high 16 bits, the index below.
    KuProperty<PROPID_RENDERER_E> renderer{0x70040001ul, 0x70040002ul, 0x70040000ul, 0x70040003ul, 0ul, true};
    const struct
    {
        const char* text;
        std::function<void(KuBitFileBuffer&)> read;
    } cases[] = {
        {"KuBitFileBuffer::readFloat fields are at most 32 bits wide",
         [](KuBitFileBuffer& b) { float f = 0; b.readFloat(f, 100, 33, 0); }},
        {"KuBitFileBuffer::readString fields are at most 32 bits wide",
         [](KuBitFileBuffer& b) { std::string s; b.readString(s, 40); }},
        {"KuBitFileBuffer::readEnum fields are at most 32 bits wide",
         [](KuBitFileBuffer& b) { unsigned long e = 0; b.readEnum(e, 33, 0x7004); }},
        {"KuBitFileBuffer::readBits fields are at most 32 bits wide",
         [&](KuBitFileBuffer& b) { b.readBits(gain, 33, true); }},
        {"KuBitFileBuffer::readBits fields are at most 32 bits wide",
         [&](KuBitFileBuffer& b) { b.readBits(exposure, 100, 64, 0); }},
        {"KuBitFileBuffer::readBits fields are at most 32 bits wide",
         [&](KuBitFileBuffer& b) { b.readBits(renderer, 33, 0); }},
    };
    for (const auto& c : cases) {
        // Both an empty file and 16 bytes of ones, so the width check must fire whether or not the
        // field could be reached.
        for (const ByteVector& content : {ByteVector{}, ByteVector(16, 0xFF)}) {
            Bytes stored = fromVector(content);
            auto file = memoryFile(&stored);
            KuBitFileBuffer reader(file.get(), KuBitFileBuffer::MODE_READ, 256);
            const uint32_t before = reader.getStream().getBitPosition();
            try {
                c.read(reader);
                ADD_FAILURE() << "no exception: " << c.text << " over " << content.size() << " bytes";
            } catch (const KxBitStreamError& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
            // The refused read must leave the stream position where it was.
            EXPECT_EQ(reader.getStream().getBitPosition(), before) << c.text;
        }
    }
    EXPECT_EQ(gain.getValue(), 0); // neither read nor reset to the default
    EXPECT_EQ(exposure.getValue(), 1.0f);

    for (const auto& write : std::initializer_list<std::function<void(KuBitFileBuffer&)>>{
             [](KuBitFileBuffer& b) { b.writeFloat(1.0f, 1, 33, 0); },
             [](KuBitFileBuffer& b) { b.writeString("ab", 33); }}) {
        Bytes bytes;
        auto file = memoryFile(&bytes);
        KuBitFileBuffer writer(file.get(), KuBitFileBuffer::MODE_WRITE, 256);
        // Writes wider than 32 bits are refused too, leaving the stream at bit 3, just after the
        // header.
        EXPECT_THROW(write(writer), KxBitStreamError);
        EXPECT_EQ(writer.getStream().getBitPosition(), 3u);
    }
}
