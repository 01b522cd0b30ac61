/*
 * Exercises a bit stream over a shared byte buffer, where fields of 0 to 32 bits are packed least
 * significant bit first and read back plain or sign-extended. Written bytes are checked against a
 * bit-by-bit packing built here and against a Python reader. A writing stream grows the caller's
 * buffer when a write runs past its end, unless the buffer is a modifying range, and detaches it
 * from other sharers first. A read-only stream shares the storage and refuses every write.
 * Failures are KxBitStreamError, whose exact messages the tests compare through errorText.
 */
#include "foundation/records/kubitstream.h"
#include "foundation/records/tests/pythonbitfields.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = KuDataBuffer<unsigned char>;

// An empty buffer may have no pointer, so a null pointer gives an empty vector instead of being
// dereferenced.
std::vector<unsigned char> contents(const Bytes& b)
{
    const unsigned char* p = b.getConstPtr();
    return p ? std::vector<unsigned char>(p, p + b.getLength()) : std::vector<unsigned char>();
}

// Writes that do not start on a byte boundary OR their bits in, so tests start from zeroed bytes.
Bytes zeros(uint32_t n)
{
    const unsigned char zero = 0;
    return Bytes(n, zero);
}

Bytes fromVector(const std::vector<unsigned char>& v)
{
    return Bytes(uint32_t(v.size()), v.data());
}

// Returns the message of a thrown KxBitStreamError, or a marker text when nothing is thrown, so an
// expected message never matches a call that did not throw. Other exception types pass through.
std::string errorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KxBitStreamError& e) {
        return e.what();
    }
    return "<no KxBitStreamError>";
}

struct Field
{
    uint32_t value; // only the low n bits
    uint32_t n;
};

// A field list of every width 0 to 32, in a shuffled order, with random values.
std::vector<Field> randomFields(uint32_t seed, size_t count)
{
    std::mt19937 random(seed);
    std::vector<Field> fields;
    for (size_t i = 0; i < count; ++i) {
        // The modulus 33 gives widths 0 to 32 inclusive.
        const uint32_t n = random() % 33;
        const uint32_t value = uint32_t(random());
        // Shifting 1u by 32 is undefined, so width 32 keeps the whole value and width 0 keeps
        // nothing. For n = 5 the mask is 0x1F.
        fields.push_back({n == 32 ? value : (n == 0 ? 0 : value & ((1u << n) - 1)), n});
    }
    return fields;
}

// The packing written independently of the stream: one bool per bit, then byte k collects bits
// 8k..8k+7 with bit 8k + j as its bit j.
std::vector<unsigned char> packByBits(const std::vector<Field>& fields)
{
    std::vector<bool> bits;
    for (const Field& f : fields) {
        for (uint32_t i = 0; i < f.n; ++i)
            bits.push_back((f.value >> i) & 1);
    }
    // Rounds up to whole bytes, so 20 bits take 3 bytes; unused high bits of the last byte stay
    // zero.
    std::vector<unsigned char> bytes((bits.size() + 7) / 8, 0);
    for (size_t k = 0; k < bits.size(); ++k) {
        if (bits[k])
            bytes[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
    }
    return bytes;
}

} // namespace

TEST(KuBitStream, FieldsArePackedLeastSignificantBitFirst)
{
    // Hand-computed: 3 bits 5 (101), 1 bit 0, 4 bits 0xA (1010) -> byte 0 = 1010 0 101 = 0xA5;
    // then 12 bits 0xBCD across bytes 1 and 2: 0xCD, 0x0B.
    Bytes buffer = zeros(3);
    KuBitStream stream(buffer, false);
    stream.writeBits(5, 3);
    stream.writeBits(0, 1);
    stream.writeBits(0xA, 4);
    stream.writeBits(0xBCD, 12);
    EXPECT_EQ(contents(buffer), (std::vector<unsigned char>{0xA5, 0xCD, 0x0B}));
    // 3 + 1 + 4 + 12 = 20 bits, which round up to 3 bytes.
    EXPECT_EQ(stream.getBitPosition(), 20u);
    EXPECT_EQ(stream.getByteLength(), 3u);
}

TEST(KuBitStream, RoundTripOfEveryWidthMatchesAnIndependentPacking)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::vector<Field> fields = randomFields(seed, 200);
        Bytes buffer = zeros(4); // far too small: the stream grows it
        KuBitStream writer(buffer, false);
        for (const Field& f : fields) {
            // Odd seeds also set the bits above the width, which the stream must ignore.
            const uint32_t above = (seed & 1) && f.n < 32 ? ~0u << f.n : 0;
            writer.writeBits(f.value | above, f.n);
        }
        const std::vector<unsigned char> expected = packByBits(fields);
        // The grown buffer may be longer than the bytes written, so only its first getByteLength()
        // bytes are compared.
        ASSERT_EQ(writer.getByteLength(), expected.size());
        const std::vector<unsigned char> written = contents(buffer);
        ASSERT_GE(written.size(), expected.size());
        EXPECT_EQ(std::vector<unsigned char>(written.begin(), written.begin() + expected.size()),
                  expected);

        // The cast selects the constructor that takes a const buffer, which these tests use for
        // reading.
        KuBitStream reader(static_cast<const Bytes&>(buffer));
        for (const Field& f : fields)
            ASSERT_EQ(reader.readBits(f.n, false), f.value) << "width " << f.n;
        // Equal positions show that reading consumed exactly the bits that were written, with none
        // left over.
        EXPECT_EQ(reader.getBitPosition(), writer.getBitPosition());
    }
}

TEST(KuBitStream, PythonReadsTheSameFields)
{
    // A missing interpreter fails the test instead of skipping it.
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is one of the test dependencies";
    const std::vector<Field> fields = randomFields(7, 60);
    Bytes buffer;
    KuBitStream writer(buffer, false);
    for (const Field& f : fields)
        writer.writeBits(f.value, f.n);
    const std::vector<unsigned char> all = contents(buffer);
    // Only the written bytes go to Python, not the spare length of the grown buffer.
    const std::vector<unsigned char> bytes(all.begin(), all.begin() + writer.getByteLength());

    std::vector<uint32_t> widths;
    for (const Field& f : fields)
        widths.push_back(f.n);
    const std::vector<uint64_t> python = zeltest::fieldsByPython(bytes, widths, false);
    ASSERT_EQ(python.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(python[i], fields[i].value) << "field " << i << " of width " << fields[i].n;
}

// The cross-check helper reports an interpreter that cannot run as a failure of the calling
// test, never as an empty result that a test could take for "nothing to compare".
TEST(KuBitStream, PythonCrossCheckFailsWithoutItsInterpreter)
{
    EXPECT_NONFATAL_FAILURE(zeltest::fieldsByPython({0x05}, {8}, false, "/nonexistent/python3"),
                            "/nonexistent/python3 did not run the cross-check");
}

TEST(KuBitStream, SignExtension)
{
    struct Case
    {
        std::vector<unsigned char> bytes;
        uint32_t n;
        uint32_t plain;
        uint32_t extended;
    };
    const Case cases[] = {
        {{0x05}, 3, 5, 0xFFFFFFFDu},           // 101: -3
        {{0x03}, 3, 3, 3},                     // 011: positive stays
        {{0x01}, 1, 1, 0xFFFFFFFFu},           // a set single bit is -1
        {{0x00, 0x80}, 16, 0x8000, 0xFFFF8000u},
        {{0x01, 0x00, 0x00, 0x80}, 32, 0x80000001u, 0x80000001u}, // nothing to extend
        {{0xFF}, 0, 0, 0},                     // no bits, nothing read
    };
    for (const Case& c : cases) {
        const Bytes buffer = fromVector(c.bytes);
        KuBitStream plain(buffer);
        EXPECT_EQ(plain.readBits(c.n, false), c.plain) << c.n;
        KuBitStream extended(buffer);
        EXPECT_EQ(extended.readBits(c.n, true), c.extended) << c.n;
        // The position advances by n whether or not the value is extended; width 0 reads nothing,
        // even from 0xFF.
        EXPECT_EQ(extended.getBitPosition(), c.n);
    }
}

TEST(KuBitStream, AlignedByteWriteReplacesTheByteOtherWritesOr)
{
    Bytes buffer = fromVector({0xF0, 0xF0});
    KuBitStream stream(buffer, false);
    stream.writeBits(0x0F, 8); // whole byte stored
    stream.writeBits(0x3, 4);  // ORed into 0xF0
    // Byte 1 becomes 0xF0 | 0x03 = 0xF3.
    EXPECT_EQ(contents(buffer), (std::vector<unsigned char>{0x0F, 0xF3}));
}

TEST(KuBitStream, ValueBitsAboveTheWidthAreIgnored)
{
    Bytes buffer = zeros(2);
    KuBitStream stream(buffer, false);
    stream.writeBits(0xFFFFFFF2u, 3); // only 010
    stream.writeBits(0xFFFFFFFFu, 0);
    // The position is 3 here, so the low byte 0x00 is ORed in and changes nothing.
    stream.writeBits(0x100, 8);       // not on a byte boundary: low 8 bits ORed
    EXPECT_EQ(contents(buffer), (std::vector<unsigned char>{0x02, 0x00}));
    // 3 + 0 + 8 = 11.
    EXPECT_EQ(stream.getBitPosition(), 11u);
}

TEST(KuBitStream, PositionAndByteLength)
{
    Bytes buffer = zeros(8);
    KuBitStream stream(buffer, false);
    // The byte length follows the position, not the writes: position 3 gives 1 byte, 16 gives 2,
    // and one bit written at 16 gives 3.
    EXPECT_EQ(stream.getByteLength(), 0u);
    stream.setBitPosition(3);
    EXPECT_EQ(stream.getByteLength(), 1u);
    stream.setBitPosition(16);
    EXPECT_EQ(stream.getByteLength(), 2u);
    stream.writeBits(1, 1);
    EXPECT_EQ(stream.getByteLength(), 3u);
    // Bit 16 is bit 0 of byte 2.
    EXPECT_EQ(contents(buffer)[2], 0x01);
}

TEST(KuBitStream, StringsAlignedAndUnaligned)
{
    // Starts 0 and 8 are byte-aligned, 5 is not; each time the one-byte buffer has to grow.
    for (uint32_t start : {0u, 8u, 5u}) {
        Bytes buffer = zeros(1);
        KuBitStream writer(buffer, false);
        writer.setBitPosition(start);
        // The explicit length keeps the embedded NUL, which a plain literal would end at.
        writer.writeString(std::string("ab\0c", 4));
        EXPECT_EQ(writer.getBitPosition(), start + 32);

        KuBitStream reader(static_cast<const Bytes&>(buffer));
        reader.setBitPosition(start);
        EXPECT_EQ(reader.readString(4), std::string("ab\0c", 4));
        // A zero-length read returns an empty string and leaves the position at start + 32.
        EXPECT_EQ(reader.readString(0), "");
        EXPECT_EQ(reader.getBitPosition(), start + 32);
    }
}

TEST(KuBitStream, ClearZeroesTheWholeBuffer)
{
    Bytes buffer = fromVector({1, 2, 3});
    KuBitStream stream(buffer, false);
    stream.clear();
    EXPECT_EQ(contents(buffer), (std::vector<unsigned char>{0, 0, 0}));
}

TEST(KuBitStream, WritingStreamDetachesTheCallersBufferFromOtherSharers)
{
    Bytes buffer = zeros(2);
    // The copy shares storage with buffer until the stream writes.
    const Bytes other = buffer;
    KuBitStream stream(buffer, false);
    stream.writeBits(0x1234, 16);
    EXPECT_EQ(contents(buffer), (std::vector<unsigned char>{0x34, 0x12}));
    // The other sharer still holds zeros, so the stream detached buffer before changing it.
    EXPECT_EQ(contents(other), (std::vector<unsigned char>{0, 0}));
}

TEST(KuBitStream, ReadOnlyStreamSharesTheStorageAndRefusesWrites)
{
    Bytes buffer = fromVector({0x81});
    KuBitStream stream(buffer, true);
    EXPECT_TRUE(stream.isReadOnly());
    // The read-only stream works on the caller's storage without copying it.
    EXPECT_TRUE(stream.getBuffer().sharesDataspace(buffer));
    EXPECT_EQ(stream.readBits(1, false), 1u);
    EXPECT_EQ(errorText([&] { stream.writeBits(1, 1); }),
              "KuBitStream::writeBits stream is read-only");
    EXPECT_EQ(errorText([&] { stream.writeString("x"); }),
              "KuBitStream::writeString stream is read-only");
    EXPECT_EQ(errorText([&] { stream.clear(); }), "KuBitStream::clear stream is read-only");
    // None of the refused calls touched the bytes.
    EXPECT_EQ(contents(buffer), (std::vector<unsigned char>{0x81}));
}

// A record longer than its buffer: the stream grows the caller's buffer, and the bytes are those a
// large enough buffer would have received.
TEST(KuBitStream, WritePastTheEndGrowsTheCallersBuffer)
{
    const std::vector<Field> fields = randomFields(11, 400);
    Bytes small = zeros(3);
    Bytes large = zeros(4096);
    KuBitStream growing(small, false);
    KuBitStream roomy(large, false);
    for (const Field& f : fields) {
        growing.writeBits(f.value, f.n);
        roomy.writeBits(f.value, f.n);
    }
    ASSERT_GT(growing.getByteLength(), 3u);
    // Growth may leave the buffer longer than the bytes used.
    ASSERT_GE(small.getLength(), growing.getByteLength());
    // The stream grew the caller's buffer itself, so both still share one storage.
    EXPECT_TRUE(growing.getBuffer().sharesDataspace(small));
    const std::vector<unsigned char> a = contents(small);
    const std::vector<unsigned char> b = contents(large);
    const uint32_t used = growing.getByteLength();
    EXPECT_EQ(std::vector<unsigned char>(a.begin(), a.begin() + used),
              std::vector<unsigned char>(b.begin(), b.begin() + used));
    // The grown part beyond the written bytes is zero, so later writes can OR into it.
    for (uint32_t i = used; i < a.size(); ++i)
        ASSERT_EQ(a[i], 0) << i;
}

TEST(KuBitStream, GrowingKeepsBitsWrittenBeforeAndAllowsRewindingWrites)
{
    Bytes buffer = zeros(1);
    KuBitStream stream(buffer, false);
    stream.setBitPosition(3);
    // Nine ones cover bits 3 to 11: byte 0 becomes 0xF8 and the new byte 1 becomes 0x0F.
    stream.writeBits(0x1FF, 9); // crosses the end of the one-byte buffer
    stream.setBitPosition(0);
    // 4 is 100 in three bits; ORed into bits 0 to 2 it turns 0xF8 into 0xFC, and the bits written
    // earlier stay set.
    stream.writeBits(4, 3);
    EXPECT_EQ(contents(buffer)[0], 0xFC);
    EXPECT_EQ(contents(buffer)[1], 0x0F);
}

TEST(KuBitStream, ModifyingRangeCannotGrow)
{
    Bytes whole = zeros(4);
    // Two bytes from offset 1 of whole; the range writes through to whole but cannot be grown.
    Bytes range = whole.getModifyingRange(1, 2);
    KuBitStream stream(range, false);
    stream.writeBits(0xABCD, 16);
    EXPECT_EQ(contents(whole), (std::vector<unsigned char>{0, 0xCD, 0xAB, 0}));
    EXPECT_EQ(errorText([&] { stream.writeBits(1, 1); }),
              "KuBitStream::writeBits write past the end of a buffer that cannot grow");
    // The refused write left whole unchanged, including byte 3 just past the range.
    EXPECT_EQ(contents(whole), (std::vector<unsigned char>{0, 0xCD, 0xAB, 0}));
}

TEST(KuBitStream, ReadPastTheEndThrows)
{
    const Bytes buffer = fromVector({0xFF, 0x01});
    KuBitStream stream(buffer);
    stream.setBitPosition(4);
    // Bits 4 to 15 are the high nibble 0xF of byte 0 followed by 0x01 from byte 1: 0xF | 0x01 << 4
    // = 0x1F.
    EXPECT_EQ(stream.readBits(12, false), 0x1Fu);
    EXPECT_EQ(stream.readBits(0, false), 0u); // nothing left, nothing asked
    EXPECT_EQ(errorText([&] { stream.readBits(1, false); }),
              "KuBitStream::readBits read past the end of the buffer");
    // The failed read leaves the position at the end.
    EXPECT_EQ(stream.getBitPosition(), 16u);

    KuBitStream strings(buffer);
    // Two bytes from bit 1 need bits 1 to 16, one bit more than the buffer holds; the failed read
    // keeps position 1.
    strings.setBitPosition(1);
    EXPECT_EQ(errorText([&] { strings.readString(2); }),
              "KuBitStream::readString read past the end of the buffer");
    EXPECT_EQ(strings.getBitPosition(), 1u);

    KuBitStream empty{Bytes()};
    EXPECT_EQ(errorText([&] { empty.readBits(8, false); }),
              "KuBitStream::readBits read past the end of the buffer");
    KuBitStream far(buffer);
    // Position plus width goes beyond 32 bits, and the read is expected to report reading past the
    // end.
    far.setBitPosition(0xFFFFFFF0u);
    EXPECT_EQ(errorText([&] { far.readBits(32, false); }),
              "KuBitStream::readBits read past the end of the buffer");
}

TEST(KuBitStream, WidthsAbove32AreRefused)
{
    Bytes buffer = zeros(16);
    KuBitStream stream(buffer, false);
    EXPECT_EQ(errorText([&] { stream.readBits(33, false); }),
              "KuBitStream::readBits fields are at most 32 bits wide");
    EXPECT_EQ(errorText([&] { stream.writeBits(0, 64); }),
              "KuBitStream::writeBits fields are at most 32 bits wide");
    // Refused widths neither move the position nor write anything.
    EXPECT_EQ(stream.getBitPosition(), 0u);
    EXPECT_EQ(contents(buffer), std::vector<unsigned char>(16, 0));
}

TEST(KuBitStream, PositionsBeyond32BitsAreRefused)
{
    Bytes buffer;
    KuBitStream stream(buffer, false);
    stream.setBitPosition(0xFFFFFFF0u);
    EXPECT_EQ(errorText([&] { stream.writeBits(0, 32); }), "KuBitStream::writeBits record too large");
    // The write is refused before the buffer grows, so its length stays 0.
    EXPECT_EQ(buffer.getLength(), 0u);
}
