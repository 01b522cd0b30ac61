// FPGA camera image buffers: the run-length tail, the footer checksum, the port a footer names, the
// frame counters and times it carries, the port rotation of cameras without footer, and the refusal
// of bad bytes without reading outside the buffer or changing any state.

#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/usbgrabfixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace grbtest;

namespace {

constexpr uint32_t kRunLength = 0x10000;

// Stores v little-endian, low byte at at and high byte at at + 1, so flags 0x000C become 0C 00;
// the vector must already hold at + 2 bytes because operator[] does no bounds check.
void putU16(std::vector<uint8_t>& bytes, size_t at, uint16_t v)
{
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
}

void putU32(std::vector<uint8_t>& bytes, size_t at, uint32_t v)
{
    // Byte i takes bits 8*i to 8*i+7 of v, so the low byte comes first.
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A 16-byte footer with a valid checksum.
std::vector<uint8_t> footer(uint64_t ticks, uint32_t counter, uint16_t flags)
{
    // Layout: bytes 0-7 hold the 64-bit tick count as two little-endian words, low word first;
    // bytes 8-11 the counter; bytes 12-13 the flags; bytes 14-15 the two checksum sums.
    std::vector<uint8_t> f(16, 0);
    putU32(f, 0, uint32_t(ticks));
    putU32(f, 4, uint32_t(ticks >> 32));
    putU32(f, 8, counter);
    putU16(f, 12, flags);
    uint8_t s0 = 0;
    uint8_t s1 = 0;
    // Both sums run modulo 256 over the first 14 bytes: s0 adds each byte and s1 adds each new s0.
    // For bytes 01 02 and then twelve zeros, s0 = 3 and s1 = 1 + 3 + 12*3 = 40.
    for (int i = 0; i < 14; ++i) {
        s0 = uint8_t(s0 + f[size_t(i)]);
        s1 = uint8_t(s1 + s0);
    }
    f[14] = s0;
    f[15] = s1;
    return f;
}

// Pixel bytes (a ramp), then the footer and the extra bytes, then the tail words.
std::vector<uint8_t> frame(uint32_t pixels, const std::vector<uint8_t>& foot, uint32_t extra = 0,
                           const std::vector<uint16_t>& tail = {})
{
    std::vector<uint8_t> bytes;
    // The ramp wraps modulo 256 (pixel 86 gives 258, stored as 0x02), so pixel bytes differ from
    // the 0xE0-based extra bytes.
    for (uint32_t i = 0; i < pixels; ++i)
        bytes.push_back(uint8_t(i * 3));
    bytes.insert(bytes.end(), foot.begin(), foot.end());
    // Extra bytes count up from 0xE0, so a view that starts at the first extra byte reads 0xE0.
    for (uint32_t i = 0; i < extra; ++i)
        bytes.push_back(uint8_t(0xE0 + i));
    // Tail words go in little-endian after the extra bytes and form the last bytes of the buffer.
    for (uint16_t w : tail) {
        bytes.push_back(uint8_t(w));
        bytes.push_back(uint8_t(w >> 8));
    }
    return bytes;
}

} // namespace

TEST(KgrbFpgaBuffers, RunLengthTailAndShortBuffers)
{
    struct Case
    {
        const char* name;
        uint32_t imageSize; // A; with B = 16 and chunks of 512
        uint32_t pixels;
        std::vector<uint16_t> tail;
        uint32_t byteCount; // 0: the bytes built
        bool accepted;
    };
    // Built sizes: 682 + 16 + 2 and 680 + 16 + 4 are both 700 bytes, which spans two 512-byte
    // chunks. 280 + 16 + 4 and 282 + 16 + 2 are 300 bytes. 1006 + 16 + 2 = 1024 is exactly two
    // chunks. The ten-byte case is 6 pixels plus two tail words and no footer.
    const Case cases[] = {
        {"token last, every chunk carried data", 1000, 682, {0xDEAD}, 0, true},
        {"token then filler", 1000, 680, {0xDEAD, 0xBEEF}, 0, true},
        {"two fillers", 1000, 680, {0xBEEF, 0xBEEF}, 0, false},
        {"no token", 1000, 682, {0x1234}, 0, false},
        {"one chunk of two: one empty-chunk word", 1000, 280, {0xDEAD, 0x0000}, 0, true},
        {"one chunk in all (R < M): T = 2", 496, 282, {0xDEAD}, 0, true},
        {"byte count a multiple of M: K = -1", 1000, 1006, {0xDEAD}, 0, false},
        {"ten bytes in all: shorter than footer and tail", 1000, 6, {0xDEAD, 0x0000}, 10, false},
        {"byte count beyond the buffer", 1000, 682, {0xDEAD}, 4096, false},
    };
    for (const Case& c : cases) {
        FpgaRig rig;
        rig.format(kRunLength, c.imageSize, 16);
        // The ten-byte buffer carries no footer at all.
        const std::vector<uint8_t> bytes = frame(c.pixels, c.byteCount == 10 ? std::vector<uint8_t>() : footer(0, 7, 0), 0, c.tail);
        // A byteCount of 0 or 10 means the size actually built. Any other value is passed as is,
        // for example 4096 against a 700-byte buffer.
        const uint32_t byteCount = c.byteCount && c.byteCount != 10 ? c.byteCount : uint32_t(bytes.size());
        // An empty string means the buffer was accepted; otherwise the string is the refusal
        // message.
        const std::string refusal = rig.refusal(bytes, byteCount);
        EXPECT_EQ(refusal.empty(), c.accepted) << c.name << ": " << refusal;
        if (c.accepted) {
            KgrbImage image = rig.create(bytes);
            // The data view holds only the pixels, with the footer and the tail words excluded.
            EXPECT_EQ(image.getDataBuffer().getLength(), c.pixels) << c.name;
        } else {
            // link.last keeps one footer counter per port, and 0xFFFFFFFF in every entry shows
            // that the refused buffer recorded none.
            EXPECT_EQ(rig.link.last, std::vector<uint32_t>(2, 0xFFFFFFFFu)) << c.name;
        }
    }
    FpgaRig rig;
    rig.format(kRunLength, 1000, 16);
    // 680 + 16 + 4 = 700 bytes, so this is the two-filler case again, here checking the exact
    // message text.
    EXPECT_NE(rig.refusal(frame(680, footer(0, 7, 0), 0, {0xBEEF, 0xBEEF}), 700)
                  .find("KgrbFpgaCameraFX2::createImageFromBuffer: Did not find data finished token in RLE mode"),
              std::string::npos);
}

TEST(KgrbFpgaBuffers, PlainPixelsShorterThanTheFormatAreRefused)
{
    struct Case
    {
        uint32_t pixels;
        bool accepted;
    };
    // 16 x 4 Mono8 with a pitch of 16: 64 bytes of rows.
    const Case cases[] = {{64, true}, {80, true}, {63, false}, {16, false}, {0, false}};
    for (const Case& c : cases) {
        FpgaRig rig;
        rig.format(0, 64, 16);
        const std::vector<uint8_t> bytes = frame(c.pixels, footer(0, 4, 0));
        const std::string refusal = rig.refusal(bytes, uint32_t(bytes.size()));
        EXPECT_EQ(refusal.empty(), c.accepted) << c.pixels << ": " << refusal;
        // An accepted buffer stores its footer counter, 4, for port 0; a refused one leaves the
        // entry unset.
        EXPECT_EQ(rig.link.last[0], c.accepted ? 4u : 0xFFFFFFFFu) << c.pixels;
    }
}

TEST(KgrbFpgaBuffers, FooterChecksumMismatchIsRefusedAndLogged)
{
    FpgaRig rig;
    rig.format(0, 64, 16);
    std::vector<uint8_t> foot = footer(0x0102030405060708ull, 9, 0);
    // Equal sums would make the swap a no-op and leave a valid footer.
    ASSERT_NE(foot[14], foot[15]);
    std::swap(foot[14], foot[15]);
    LogCapture log;
    // 80 = 64 pixel bytes + 16 footer bytes.
    const std::string refusal = rig.refusal(frame(64, foot), 80);
    EXPECT_NE(refusal.find("KgrbFpgaCameraFX2::createImageFromBuffer: Footer checksum error"), std::string::npos);
    char expected[80];
    // The bytes are logged in buffer order: ticks 0x0102030405060708 low byte first, counter 9 as
    // 09 00 00 00, flags 00 00, then the swapped checksum pair.
    std::snprintf(expected, sizeof expected,
                  "Footer checksum error: (08 07 06 05 04 03 02 01 09 00 00 00 00 00 %02x %02x)", foot[14], foot[15]);
    EXPECT_TRUE(log.contains(expected)) << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_EQ(rig.link.last, std::vector<uint32_t>(2, 0xFFFFFFFFu));
    // A refused buffer leaves the current port index at 0.
    EXPECT_EQ(rig.grabber->getCurrentPortIndex(), 0u);
}

TEST(KgrbFpgaBuffers, FooterNamesThePort)
{
    struct Case
    {
        std::vector<uint32_t> ports;
        uint16_t flags;
        int32_t index; // -1: refused
    };
    // Bits 2-3 of the flags plus one give the port id, which is looked up among the camera's ids.
    // 0x0004 names id 2 (index 1), 0x000C names id 4, and 0x00F3 has both bits clear, so it names
    // id 1.
    const Case cases[] = {
        {{1, 2}, 0x0000, 0},
        {{1, 2}, 0x0004, 1},          // port bits 0b01: port id 2
        {{1, 2}, 0x00F3, 0},          // other bits are not the port's
        {{1, 2, 3, 4}, 0x000C, 3},
        {{1, 2}, 0x000C, -1},         // port id 4 on a two-port camera
        {{2, 3}, 0x0000, -1},         // port id 1 missing
    };
    for (const Case& c : cases) {
        FpgaRig rig(11, c.ports);
        rig.format(0, 64, 16);
        const std::vector<uint8_t> bytes = frame(64, footer(0, 3, c.flags));
        if (c.index < 0) {
            EXPECT_NE(rig.refusal(bytes, 80).find("footer names a sensor port"), std::string::npos) << c.flags;
            // A refusal leaves every port's counter entry unset, one entry per configured port.
            EXPECT_EQ(rig.link.last, std::vector<uint32_t>(c.ports.size(), 0xFFFFFFFFu));
            continue;
        }
        const KgrbImage image = rig.create(bytes);
        EXPECT_EQ(image.getImageInfo().sensorPortIndex, uint32_t(c.index)) << c.flags;
        EXPECT_EQ(image.getImageInfo().sensorPortId, c.ports[size_t(c.index)]) << c.flags;
        // Only the named port's entry takes the footer counter 3.
        EXPECT_EQ(rig.link.last[size_t(c.index)], 3u);
    }
}

TEST(KgrbFpgaBuffers, FrameCountersFollowTheFooterAcrossTheWrap)
{
    struct Step
    {
        uint32_t counter;
        uint32_t skipped;
    };
    // framesSkipped is the counter minus the previous one minus one, modulo 2^32, starting as if
    // the previous counter were -1. For example, 0xFFFFFFFE - 9 - 1 = 0xFFFFFFF4, and 0 after
    // 0xFFFFFFFF skips nothing.
    const Step steps[] = {{5, 5}, {6, 0}, {9, 2}, {0xFFFFFFFEu, 0xFFFFFFF4u}, {0xFFFFFFFFu, 0}, {0, 0}, {1, 0}};
    FpgaRig rig(10, {1});
    // frameCounter is this base plus the footer counter in 32-bit arithmetic, so counter
    // 0xFFFFFFFE gives 998.
    rig.link.base = 1000;
    rig.format(0, 64, 16);
    for (const Step& s : steps) {
        const KgrbImage image = rig.create(frame(64, footer(0, s.counter, 0)));
        EXPECT_EQ(image.getImageInfo().framesSkipped, s.skipped) << s.counter;
        EXPECT_EQ(image.getImageInfo().frameCounter, 1000u + s.counter) << s.counter;
    }
    // The reset makes the next counter frame 0.
    rig.grabber->resetFrameCounters();
    // The result is 0, not 1002.
    EXPECT_EQ(rig.create(frame(64, footer(0, 2, 0))).getImageInfo().frameCounter, 0u);
}

TEST(KgrbFpgaBuffers, FirstFooterSettlesTheHighWordOfTheTimeBase)
{
    struct Case
    {
        const char* name;
        uint32_t startLow;
        int64_t tickFrequency;
        std::vector<uint64_t> footers;
        std::vector<int64_t> expected; // host ticks after the start (1 tick per FPGA tick)
    };
    // Each expected value is a footer tick count minus the start. Case 1: (2^32 + 1000) - (2^32 -
    // 1000) = 2000, so the start belongs to the word before the footer's. Case 2: the start takes
    // high word 3 from the footer, giving 200 - 100 = 100. Case 3: 200 FPGA ticks at half the host
    // rate count 400 host ticks. Case 4: the expected timestamp is 5000 absolute.
    const uint64_t wrap = 1ull << 32;
    const Case cases[] = {
        {"start before the wrap, footer after it", uint32_t(wrap - 1000), 1000000000, {wrap + 1000, wrap + 5000}, {2000, 6000}},
        {"counter already past 2^32 at the start", 100, 1000000000, {3 * wrap + 200}, {100}},
        {"half the host rate", 100, 500000000, {7 * wrap + 300}, {400}},
        {"no tick frequency: transfer times", 100, 0, {wrap + 300}, {5000 - 70000}},
    };
    for (const Case& c : cases) {
        FpgaRig rig(10, {1});
        rig.format(0, 64, 16);
        // The arguments are the low word of the FPGA start, the host start 70000 and the tick
        // frequency.
        rig.grabber->takeTimeBase(c.startLow, 70000, c.tickFrequency);
        for (size_t i = 0; i < c.footers.size(); ++i) {
            const KgrbImage image = rig.create(frame(64, footer(c.footers[i], uint32_t(i), 0)));
            // Expected values are relative to the host start of 70000.
            EXPECT_EQ(int64_t(image.getImageInfo().timestamp) - 70000, c.expected[i]) << c.name << " #" << i;
        }
    }
}

TEST(KgrbFpgaBuffers, CamerasWithoutFooterRotateOverTheEnabledPorts)
{
    FpgaRig rig(12, {1, 2, 3, 4});
    // Footer size 0: these buffers carry no footer.
    rig.format(0, 64, 0);
    (void)rig.grabber->getBaseConfig(0).getSensorEnable(2)->setValue(false);
    (void)rig.grabber->getBaseConfig(0).getSensorEnable(4)->setValue(false);
    // Ids 2 and 4 are disabled, leaving indices 0 and 2 in the rotation.
    rig.grabber->resetPortRotation();
    const std::vector<uint8_t> bytes(64, 1);
    std::vector<uint32_t> ports;
    for (int i = 0; i < 4; ++i)
        ports.push_back(rig.create(bytes).getImageInfo().sensorPortIndex);
    EXPECT_EQ(ports, (std::vector<uint32_t>{0, 2, 0, 2}));
    rig.create(bytes); // port 0; the rotation stands at 2
    KgrbPipeline::IoBuffer failed = ioBuffer(bytes, 9000, 1);
    // The expected index is 0 although the rotation stands at 2.
    EXPECT_EQ(rig.create(failed, 64).getImageInfo().sensorPortIndex, 0u);
    // No footer: the whole read is pixels, the table of footer counters is not used.
    EXPECT_EQ(rig.create(bytes).getDataBuffer().getLength(), 64u);
    // All four entries stay unset, because without a footer no counter is recorded.
    EXPECT_EQ(rig.link.last, std::vector<uint32_t>(4, 0xFFFFFFFFu));
}

TEST(KgrbFpgaBuffers, ViewsOfTheBufferAndTheLookUpTable)
{
    struct Case
    {
        uint32_t modifier;
        bool lut;
    };
    // Modifiers 0x1000, 0x2000 and 0x0040 attach the look-up table; 0 and 0x0002 do not.
    const Case cases[] = {{0x0000, false}, {0x0002, false}, {0x1000, true}, {0x2000, true}, {0x0040, true}};
    for (const Case& c : cases) {
        FpgaRig rig(10, {1});
        // 82 extra bytes per port, matching the 16 + 82 footer size passed to format.
        rig.link.extraPerPort = 82;
        const KgrbPipeline& pipeline = rig.format(c.modifier, 64, 16 + 82);
        const uint32_t lutSize = pipeline.m_currentFormat.getLutSize();
        // The table is filled with 7s and sized by the current format.
        rig.grabber->getCorrectionLut(0).setExternalLut(KuDataBuffer<unsigned char>(lutSize, uint8_t(7)));
        KgrbPipeline::IoBuffer buffer = ioBuffer(frame(64, footer(0, 1, 0), 82));
        // 162 = 64 pixels + 16 footer + 82 extra bytes.
        const KgrbImage image = rig.create(buffer, 64 + 16 + 82);
        EXPECT_EQ(image.getLutBuffer().getLength(), c.lut ? lutSize : 0u) << std::hex << c.modifier;
        if (c.lut) {
            // The image's table shares storage with the grabber's correction table and is not a
            // copy.
            EXPECT_TRUE(image.getLutBuffer().sharesDataspace(rig.grabber->getCorrectionLut(0).getLutBuffer()));
        }
        // Views, not copies: pixels from offset 0, the extra data after the footer.
        EXPECT_EQ(image.getDataBuffer().getConstPtr(), buffer.data.getConstPtr());
        ASSERT_EQ(image.getFooterBuffer().getLength(), 82u);
        // Offset 80 skips the pixels and the 16-byte footer, so the footer view holds the 82 extra
        // bytes and starts at 0xE0.
        EXPECT_EQ(image.getFooterBuffer().getConstPtr(), buffer.data.getConstPtr() + 80);
        EXPECT_EQ(image.getFooterBuffer().getConstPtr()[0], 0xE0);
    }
}

TEST(KgrbFpgaBuffers, WritesThroughTheImageReachTheIoBuffer)
{
    // A plug-in that repairs pixels or fills the footer writes into the I/O buffer itself: the image
    // keeps sharing it (the grabber finds the buffer again at unlock) and nothing is copied.
    FpgaRig rig(10, {1});
    rig.link.extraPerPort = 82;
    rig.format(0, 64, 16 + 82);
    KgrbPipeline::IoBuffer buffer = ioBuffer(frame(64, footer(0, 1, 0), 82));
    KgrbImage image = rig.create(buffer, 64 + 16 + 82);
    // The storage address is captured before the writes, to show that the buffer is not moved or
    // reallocated.
    const unsigned char* const storage = buffer.data.getConstPtr();

    image.getDataBuffer().getPtr()[63] = 0x5A;
    // Index 0 of the footer view is buffer offset 80, the first extra byte.
    image.getFooterBuffer().getPtr()[0] = 0xA5;
    EXPECT_TRUE(image.getDataBuffer().sharesDataspace(buffer.data));
    EXPECT_TRUE(image.getFooterBuffer().sharesDataspace(buffer.data));
    EXPECT_EQ(image.getDataBuffer().getConstPtr(), storage);
    EXPECT_EQ(buffer.data.getConstPtr(), storage);
    EXPECT_EQ(storage[63], 0x5A);
    EXPECT_EQ(storage[80], 0xA5);
}
