/*
 * Checks a file handle over a byte buffer. Seek origins are 0 for the start, 1 for the current
 * position and 2 for the end. Reads return views sharing the buffer's storage, and writes grow the
 * buffer. A copy mode leaves the caller's buffer alone. Each test starts from the ten bytes
 * "0123456789" and checks both the handle's position and the buffer's bytes.
 */
#include "foundation/files/kudatabufferfilehandle.h"

#include <gtest/gtest.h>

namespace {

KuDataBuffer<unsigned char> tenBytes()
{
    return kuStringToDataBuffer("0123456789");
}

} // namespace

TEST(KuDataBufferFileHandle, SeekAddsLow32BitsAndClampsToTheLength)
{
    // The steps run in order on one handle, so each origin-1 step starts where the last ended:
    // after {-20, 0} clamps to 10, {-3, 1} lands on 7.
    struct Step { int64_t offset; uint32_t origin; uint64_t expected; };
    const Step steps[] = {
        {3, 0, 3},
        {-4, 2, 6},       // backwards from the end
        {20, 1, 10},      // beyond the end: the end
        {-20, 0, 10},     // before the start wraps to a huge value, clamped to the end
        {-3, 1, 7},
        {0, 1, 7},
        {2, 7, 2},        // unknown origin: from the beginning
        {0x100000003LL, 0, 3}, // only the low 32 bits count
        {-1, 2, 9},
        {-11, 2, 10},
    };
    KuDataBuffer<unsigned char> buffer = tenBytes();
    KuDataBufferFileHandle h(&buffer, false);
    for (const Step& s : steps) {
        EXPECT_EQ(h.seek(s.offset, s.origin), s.expected) << s.offset << " from " << s.origin;
        EXPECT_EQ(h.tell(), s.expected);
    }
}

TEST(KuDataBufferFileHandle, ReadSharesStorageAndStopsAtTheEnd)
{
    KuDataBuffer<unsigned char> buffer = tenBytes();
    KuDataBufferFileHandle h(&buffer, false);
    h.seek(6, 0);
    KuDataBuffer<unsigned char> part = h.read(3);
    EXPECT_EQ(kuDataBufferToString(part), "678");
    // The read result is a view over the same storage as buffer, not a separate copy.
    EXPECT_TRUE(part.sharesDataspace(buffer));
    EXPECT_FALSE(h.eof());
    EXPECT_EQ(kuDataBufferToString(h.read(100)), "9");
    EXPECT_TRUE(h.eof());
    // At the end a read yields an empty buffer and leaves the position at 10.
    EXPECT_EQ(h.read(5).getLength(), 0u);
    EXPECT_EQ(h.tell(), 10u);
}

TEST(KuDataBufferFileHandle, WritesGrowTheCallersBuffer)
{
    KuDataBuffer<unsigned char> buffer = tenBytes();
    {
        KuDataBufferFileHandle h(&buffer, false);
        h.seek(8, 0);
        // Five bytes written at 8 overwrite "89" and append "cde", so the length grows from 10 to
        // 13.
        EXPECT_EQ(h.write(kuStringToDataBuffer("abcde")), 5u);
        EXPECT_EQ(h.tell(), 13u);
        EXPECT_EQ(h.write(KuDataBuffer<unsigned char>()), 0u);
        EXPECT_EQ(h.tell(), 13u);
        h.seek(1, 0);
        h.write(kuStringToDataBuffer("X"));
    }
    EXPECT_EQ(kuDataBufferToString(buffer), "0X234567abcde");
}

TEST(KuDataBufferFileHandle, WorkingOnACopyLeavesTheCallersBuffer)
{
    KuDataBuffer<unsigned char> buffer = tenBytes();
    // With true the handle keeps its own buffer. It starts out sharing storage with the caller's,
    // and the first write parts them, as the checks below show.
    KuDataBufferFileHandle h(&buffer, true);
    EXPECT_TRUE(h.getBuffer().sharesDataspace(buffer));
    h.seek(-2, 2);
    h.write(kuStringToDataBuffer("xyz"));
    EXPECT_EQ(kuDataBufferToString(buffer), "0123456789");
    EXPECT_EQ(kuDataBufferToString(h.getBuffer()), "01234567xyz");

    const KuDataBuffer<unsigned char> constant = tenBytes();
    // Built from a const buffer, the handle behaves like copy mode: writes change only
    // getBuffer(), never constant.
    KuDataBufferFileHandle c(constant);
    EXPECT_EQ(kuDataBufferToString(c.read(4)), "0123");
    c.write(kuStringToDataBuffer("ab"));
    EXPECT_EQ(kuDataBufferToString(constant), "0123456789");
    EXPECT_EQ(kuDataBufferToString(c.getBuffer()), "0123ab6789");
}

TEST(KuDataBufferFileHandle, CopyOfAModifyingRangeDoesNotWriteThrough)
{
    KuDataBuffer<unsigned char> whole = tenBytes();
    // A writable view of bytes 2 to 5 of whole, "2345".
    KuDataBuffer<unsigned char> range = whole.getModifyingRange(2, 4);
    KuDataBufferFileHandle h(&range, true);
    EXPECT_EQ(kuDataBufferToString(h.read(2)), "23");
    h.write(kuStringToDataBuffer("ab"));
    EXPECT_EQ(kuDataBufferToString(h.getBuffer()), "23ab");
    EXPECT_EQ(kuDataBufferToString(range), "2345");
    EXPECT_EQ(kuDataBufferToString(whole), "0123456789");

    // On the range itself, writes within it reach the whole buffer.
    KuDataBufferFileHandle direct(&range, false);
    direct.seek(1, 0);
    // Offset 1 of the range is byte 3 of whole, so "XY" replaces "34" there.
    direct.write(kuStringToDataBuffer("XY"));
    EXPECT_EQ(kuDataBufferToString(whole), "012XY56789");
}

TEST(KuDataBufferFileHandle, TruncateEndsAtThePosition)
{
    KuDataBuffer<unsigned char> buffer = tenBytes();
    KuDataBufferFileHandle h(&buffer, false);
    h.seek(4, 0);
    EXPECT_TRUE(h.truncate());
    EXPECT_EQ(kuDataBufferToString(buffer), "0123");
    EXPECT_TRUE(h.eof());
    // After truncating to 4 bytes the end is 4, so a +2 seek from the current position clamps back
    // to 4.
    EXPECT_EQ(h.seek(2, 1), 4u);
}

TEST(KuDataBufferFileHandle, EmptyBufferGrowsFromNothing)
{
    KuDataBuffer<unsigned char> buffer;
    KuDataBufferFileHandle h(&buffer, false);
    EXPECT_TRUE(h.eof());
    // An empty buffer has length 0, so every seek clamps to 0 and the write starts at the
    // beginning.
    EXPECT_EQ(h.seek(5, 0), 0u);
    h.write(kuStringToDataBuffer("rec"));
    EXPECT_EQ(kuDataBufferToString(buffer), "rec");
}

TEST(KuDataBufferFileHandle, CallerShrinksTheBufferUnderThePosition)
{
    KuDataBuffer<unsigned char> buffer = tenBytes();
    KuDataBufferFileHandle h(&buffer, false);
    h.seek(8, 0);
    // The buffer shrinks behind the handle's back. The next read clamps the stale position 8 down
    // to the new length 2 and returns nothing.
    buffer.setLength(2);
    EXPECT_EQ(h.read(4).getLength(), 0u);
    EXPECT_EQ(h.tell(), 2u);
    h.seek(8, 0);
    EXPECT_EQ(h.tell(), 2u);

    buffer.setLength(2);
    KuDataBuffer<unsigned char> other = tenBytes();
    KuDataBufferFileHandle g(&other, false);
    g.seek(6, 0);
    other.setLength(3);
    // Writing at stale position 6 into a 3-byte buffer fills bytes 3 to 5 with zeros before "ab",
    // giving eight bytes.
    g.write(kuStringToDataBuffer("ab"));
    EXPECT_EQ(kuDataBufferToString(other), std::string("012\0\0\0ab", 8));
}
