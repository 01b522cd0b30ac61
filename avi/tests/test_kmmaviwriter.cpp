// Recordings through KmmAviWriter: the layout it drives, parts, timing, formats, states and errors.

#include "aviwritertest.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace avitest;

namespace {

class AviWriter : public ::testing::Test
{
protected:
    // Each test starts its frame times from zero. Tests then move the clock with TestClock::setMs
    // before each frame, so the timing a writer measures comes only from those calls.
    void SetUp() override { TestClock::now = 0; }

    // A writer on the test clock with the given part limit.
    static std::unique_ptr<KmmAviWriter> makeWriter(uint64_t partLimit = KmmAviWriter::kPartLimit)
    {
        // The writer reads time through TestClock::counter, so measured timing in these tests
        // depends only on the times the test sets. The part limit is the projected byte count past
        // which a recording opens a new 'AVIX' part, as the split test shows.
        return std::make_unique<KmmAviWriter>(&TestClock::counter, partLimit);
    }

    // Records frames n = 0 .. count-1 of the format, 40 ms apart.
    static void record(KmmAviWriter& writer, const std::string& path, uint32_t codec, uint32_t colorFormat,
                       int width, int height, uint32_t count)
    {
        // The third argument is the use-block flag, here false, so no stored codec settings apply.
        writer.setCodec(codec, noBlock(), false);
        // Flags 0 select measured timing; kTimingFixed instead needs a frame rate set first.
        writer.createAviSet(path, 0);
        for (uint32_t n = 0; n < count; ++n) {
            // Frame n is stamped at 40 n ms, so a recording of count frames spans 40 (count - 1)
            // ms, which is 25 frames per second once measured.
            TestClock::setMs(40.0 * n);
            // The image content depends on n, so checks with pixelByte can tell frames apart and
            // confirm their order in the file.
            writer.addFrame(makeImage(colorFormat, width, height, n));
        }
        // close finishes the file. The tests read the file only after this call.
        writer.close();
    }

    // Records 16 x 4 GRAY8 frames stepMs apart into path, measured timing; the recording time
    // before close.
    double recordGray(uint32_t frames, double stepMs)
    {
        auto writer = makeWriter();
        writer->setCodec(kDIB, noBlock(), false);
        writer->createAviSet(path, 0);
        for (uint32_t n = 0; n < frames; ++n) {
            TestClock::setMs(stepMs * n);
            writer->addFrame(makeImage(kip::GRAY_8_BYTE, 16, 4, n));
        }
        // Read before close: the time from the first to the last frame, e.g. 101 frames 40 ms
        // apart give 4000 ms.
        const double time = writer->getRecordingTime();
        // The timing fields in 'strh' and 'avih' hold their final values only after close, which
        // is when timingOf reads them.
        writer->close();
        return time;
    }

    KuTempDir dir;
    std::string path = dir / "rec.avi";
};

// Walks to the stream list inside the part's 'hdrl' list, where 'strh', 'strf' and 'indx' sit.
const Chunk& strlOf(const Chunk& riff)
{
    return riff.child("LIST", "hdrl").child("LIST", "strl");
}

// The timing fields of a recording's headers.
struct Timing
{
    // scale and rate come from 'strh' at offsets 20 and 24. microSecPerFrame and maxBytesPerSec
    // come from 'avih' at offsets 0 and 4.
    uint32_t scale;
    uint32_t rate;
    uint32_t microSecPerFrame;
    uint32_t maxBytesPerSec;
    // The defaulted comparison compares all four fields, so one EXPECT_EQ checks the whole timing.
    bool operator==(const Timing&) const = default;
};

// Lets gtest print both Timings when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Timing& t)
{
    return os << "scale " << t.scale << " rate " << t.rate << " us/frame " << t.microSecPerFrame << " bytes/s "
              << t.maxBytesPerSec;
}

// Reads only the first RIFF part: the timing fields live in its header list. top.at(0) throws if
// the walk found no chunk.
Timing timingOf(const std::string& path)
{
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    const Chunk& strh = strlOf(top.at(0)).child("strh");
    const Chunk& avih = top.at(0).child("LIST", "hdrl").child("avih");
    return {u32(f, strh.content() + 20), u32(f, strh.content() + 24), u32(f, avih.content()),
            u32(f, avih.content() + 4)};
}

TEST_F(AviWriter, OneUncompressedFrameGivesTheFixedOffsets)
{
    auto writer = makeWriter();
    // One 8 x 4 BGR24 frame: 8 * 3 bytes per row, already a multiple of 4, times 4 rows gives 96
    // bytes.
    record(*writer, path, kDIB, kip::BGR_3X8_BYTE, 8, 4, 1);
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 1u);
    const Chunk& riff = top[0];
    const Chunk& movi = riff.child("LIST", "movi");
    // The first 'movi' list sits at the 8192 boundary, with 'JUNK' filling the space before it.
    EXPECT_EQ(movi.pos, 8192u);
    ASSERT_EQ(movi.children.size(), 2u);
    EXPECT_EQ(movi.children[0].id, "00db");
    // 8192 + 8 for the list header + 4 for the 'movi' type = 8204.
    EXPECT_EQ(movi.children[0].pos, 8204u);
    EXPECT_EQ(movi.children[0].size, 8u * 3 * 4);
    const Chunk& idx1 = riff.child("idx1");
    ASSERT_EQ(idx1.size, 16u);
    EXPECT_EQ(fourcc(f, idx1.content()), "00db");
    // 0x10 marks the frame as a key frame.
    EXPECT_EQ(u32(f, idx1.content() + 4), 0x10u);
    // The offset is relative to the 'movi' type FourCC: 8204 - (8192 + 8) = 4.
    EXPECT_EQ(u32(f, idx1.content() + 8), 4u);
    EXPECT_EQ(u32(f, idx1.content() + 12), 96u);
    // Frame bytes as the image holds them.
    for (uint32_t i = 0; i < 96; ++i)
        ASSERT_EQ(f[8212 + i], pixelByte(0, (i / 24) * 24 + i % 24, 24)) << i;

    // 'strf' is the input format: a 40-byte DIB header of the image.
    const Chunk& strf = strlOf(riff).child("strf");
    ASSERT_EQ(strf.size, 40u);
    // The DIB header is 40 bytes: width 8, height 4, 1 plane, 24 bits, compression 0, image size
    // 96.
    EXPECT_EQ(u32(f, strf.content()), 40u);
    EXPECT_EQ(u32(f, strf.content() + 4), 8u);
    EXPECT_EQ(u32(f, strf.content() + 8), 4u);
    EXPECT_EQ(u16(f, strf.content() + 12), 1u);
    EXPECT_EQ(u16(f, strf.content() + 14), 24u);
    EXPECT_EQ(u32(f, strf.content() + 16), 0u);
    EXPECT_EQ(u32(f, strf.content() + 20), 96u);
    const Chunk& strh = strlOf(riff).child("strh");
    EXPECT_EQ(fourcc(f, strh.content()), "vids");
    EXPECT_EQ(fourcc(f, strh.content() + 4), "DIB ");
    // Offset 32 of 'strh' holds the stream's total frame count.
    EXPECT_EQ(u32(f, strh.content() + 32), 1u);
    // Offset 36 holds the largest frame, here the single 96-byte frame.
    EXPECT_EQ(u32(f, strh.content() + 36), 96u);
    const Chunk& avih = riff.child("LIST", "hdrl").child("avih");
    // The 'avih' flags at offset 12 carry the same 0x10 as the index entry.
    EXPECT_EQ(u32(f, avih.content() + 12), 0x10u);
    // Offset 16 is the frame count. Offset 24 is the stream count, offset 28 the largest frame,
    // and offsets 32 and 36 the width and height.
    EXPECT_EQ(u32(f, avih.content() + 16), 1u);
    EXPECT_EQ(u32(f, avih.content() + 24), 1u);
    EXPECT_EQ(u32(f, avih.content() + 28), 96u);
    EXPECT_EQ(u32(f, avih.content() + 32), 8u);
    EXPECT_EQ(u32(f, avih.content() + 36), 4u);
    // After close the writer is idle again and names no file.
    EXPECT_EQ(writer->getState(), KmmAviWriter::STATE_IDLE);
    EXPECT_EQ(writer->getFileName(), "");
    expectReadable(path, 1);
}

TEST_F(AviWriter, ASplitAtTheThresholdGivesThreeParts)
{
    // 64 x 32 BGR24 frames of 6144 bytes count 6176 each. The first part starts at 24596
    // projected bytes and passes 40000 after 3 frames; an 'AVIX' part starts at 16416 and passes
    // it after 4.
    auto writer = makeWriter(40000);
    // Worked split: part one starts at 24596 projected bytes. It is at 36948 after two frames and
    // 43124 after three, past the 40000 limit. An 'AVIX' part starts at 16416 and reaches 41120
    // after four frames. The last three frames of ten stay in the third part.
    record(*writer, path, kDIB, kip::BGR_3X8_BYTE, 64, 32, 10);
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 3u);
    const std::vector<uint32_t> partFrames = {3, 4, 3};
    const Chunk& indx = strlOf(top[0]).child("indx");
    // 'indx' holds a 24-byte header plus one 16-byte entry per part.
    ASSERT_EQ(indx.size, 24u + 3 * 16);
    EXPECT_EQ(u32(f, indx.content() + 4), 3u);
    EXPECT_EQ(fourcc(f, indx.content() + 8), "00db");
    uint32_t n = 0;
    for (size_t p = 0; p < top.size(); ++p) {
        SCOPED_TRACE("part " + std::to_string(p));
        EXPECT_EQ(top[p].type, p ? "AVIX" : "AVI ");
        if (p) {
            EXPECT_EQ(top[p].pos, top[p - 1].end());
        }
        const Chunk& movi = top[p].child("LIST", "movi");
        ASSERT_EQ(movi.children.size(), partFrames[p] + 1);
        const Chunk& ix = movi.children.back();
        // Each super-index entry gives the part's 'ix00' chunk position, its total size of one
        // 16376-byte block plus 8 header bytes, and the part's frame count.
        EXPECT_EQ(u64(f, indx.content() + 24 + 16 * p), ix.pos);
        EXPECT_EQ(u32(f, indx.content() + 32 + 16 * p), 16384u);
        EXPECT_EQ(u32(f, indx.content() + 36 + 16 * p), partFrames[p]);
        // The base offset of each 'ix00' is the start of its own RIFF part, not of the file.
        EXPECT_EQ(u64(f, ix.content() + 12), top[p].pos);
        const Chunk& idx1 = top[p].child("idx1");
        ASSERT_EQ(idx1.size, 16 * partFrames[p]);
        for (uint32_t i = 0; i < partFrames[p]; ++i, ++n) {
            const Chunk& frame = movi.children[i];
            // The 'idx1' offsets restart in each part, counted from that part's 'movi' type
            // FourCC.
            EXPECT_EQ(u32(f, idx1.content() + 16 * i + 8), frame.pos - (movi.pos + 8));
            EXPECT_EQ(u32(f, ix.content() + 24 + 8 * i), frame.content() - top[p].pos);
            // Byte 100 of a 64 x 32 BGR24 frame, with 192-byte rows, ties the frame to its index n
            // across the parts.
            EXPECT_EQ(f[frame.content() + 100], pixelByte(n, 100, 192)) << "frame " << n;
        }
    }
    const Chunk& hdrl = top[0].child("LIST", "hdrl");
    // 'avih' counts only the first part, while 'strh' and 'dmlh' count all ten frames.
    EXPECT_EQ(u32(f, hdrl.child("avih").content() + 16), 3u) << "frames of the first part";
    EXPECT_EQ(u32(f, strlOf(top[0]).child("strh").content() + 32), 10u);
    EXPECT_EQ(u32(f, hdrl.child("LIST", "odml").child("dmlh").content()), 10u);
    // The header rewrite for three parts must leave the first 'movi' list where the frames were
    // written.
    EXPECT_EQ(top[0].child("LIST", "movi").pos, 8192u);
    expectReadable(path, 10);
}

TEST_F(AviWriter, MeasuredTimingFromTheFirstToTheLastFrame)
{
    // The rate counts the intervals between the first and the last frame, one fewer than frames.
    struct Case
    {
        uint32_t frames;
        double stepMs;
        Timing timing;
    };
    // Frames are 16 x 4 GRAY8, 64 bytes each. The expected maxBytesPerSec is 64 times one more
    // than the whole frames per second: 25 gives 26, 10 gives 11, and 333.3 gives 334. Scale 100
    // over rate 33333 is 3 ms per frame.
    const std::vector<Case> cases = {
        {101, 40.0, {100, 2500, 40000, 26 * 64}}, // 4000 ms
        {7, 40.0, {100, 2500, 40000, 26 * 64}},   // 240 ms, not 29.16 frames per second
        {3, 100.0, {100, 1000, 100000, 11 * 64}},
        {2, 3.0, {100, 33333, 3000, 334 * 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames " + std::to_string(c.stepMs) + " ms apart");
        // The recording time covers frames - 1 intervals, never the span of a last frame.
        EXPECT_DOUBLE_EQ(recordGray(c.frames, c.stepMs), c.stepMs * (c.frames - 1));
        EXPECT_EQ(timingOf(path), c.timing);
        expectReadable(path, c.frames);
    }
}

TEST_F(AviWriter, RecordingsTooShortToMeasureGet25FramesPerSecond)
{
    struct Case
    {
        uint32_t frames;
        double stepMs;
    };
    // One frame, frames 0.5 ms apart, and three frames at the same instant all give too short a
    // span to measure.
    for (const Case& c : {Case{1, 0.0}, Case{2, 0.5}, Case{3, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames " + std::to_string(c.stepMs) + " ms apart");
        recordGray(c.frames, c.stepMs);
        EXPECT_EQ(timingOf(path), (Timing{100, 2500, 40000, 26 * 64}));
        expectReadable(path, c.frames);
    }
}

TEST_F(AviWriter, FixedTimingNeedsAFrameRate)
{
    auto writer = makeWriter();
    writer->setCodec(kDIB, noBlock(), false);
    // A zero scale or a zero rate makes fixed timing fail before any file exists, and the writer
    // stays idle so the next attempt can go ahead.
    for (auto [scale, rate] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 25u}}) {
        writer->setFrameRate(scale, rate);
        EXPECT_THROW(writer->createAviSet(path, KmmAviWriter::kTimingFixed), KmmAviException) << scale << "/" << rate;
        EXPECT_EQ(writer->getState(), KmmAviWriter::STATE_IDLE);
    }
    // A valid rate lets the same writer create the set that it refused just before.
    writer->setFrameRate(1001, 30000);
    writer->createAviSet(path, KmmAviWriter::kTimingFixed);
    for (uint32_t n = 0; n < 3; ++n)
        writer->addFrame(makeImage(kip::GRAY_8_BYTE, 16, 4, n));
    writer->close();
    // 1001 x 1e6 / 30000 and 64 x 30000 / 1001, rounded
    EXPECT_EQ(timingOf(path), (Timing{1001, 30000, 33367, 1918}));
    expectReadable(path, 3);
    // close clears the rate: fixed timing needs it again.
    EXPECT_THROW(writer->createAviSet(path, KmmAviWriter::kTimingFixed), KmmAviException);
}

TEST_F(AviWriter, SupportedFormatsPerCodec)
{
    using F = KipImageFormat;
    const KuSize<int> size(8, 4);
    const std::vector<F> given = {
        F(kip::ARGB_4X8_DWORD, 0, size),
        F(kip::BGR_3X8_BYTE, 0, size),
        F(kip::RGB_565_WORD, 0, size),
        F(kip::GRAY_8_BYTE, 0, size),
        F(kip::YUYV_4X8_BYTE, 0, size),
        F(kip::GRAY_8_BYTE, kip::RUN_LENGTH_ENCODED, size),
        F(kip::GRAY_8_BYTE, kip::LUT_CORRECTION_1CHANNEL_8_TO_8, size),
        F(kip::BGR_3X8_BYTE, kip::LUT_INDEX_8_TO_32, size),
        F(kip::BAYER_GBRG_8_BYTE, 0, size),
        F(kip::GRAY_16_WORD, 0, size),
        F(kip::ARGB_4X8_DWORD, kip::VERTICAL_MIRRORED, size),
    };
    // Flips the VERTICAL_MIRRORED bit, so a given format without it gains it and entry 10, which
    // has it, loses it.
    auto mirrored = [&](size_t i) { return F(given[i].getColorFormat(), given[i].getModifier() ^ kip::VERTICAL_MIRRORED, size); };
    // DIB accepts ARGB, BGR, RGB565 and GRAY8 only as their mirrored forms and keeps YUYV as
    // given. It drops the run-length, LUT, Bayer and 16-bit gray entries.
    const std::vector<F> dib = {mirrored(0), mirrored(1), mirrored(2), mirrored(3), given[4], mirrored(10)};
    // The compressors accept the DIB list minus RGB565. The 'zelm' codec keeps every given format
    // unchanged.
    const std::vector<F> compressors = {mirrored(0), mirrored(1), mirrored(3), given[4], mirrored(10)};
    struct Case
    {
        uint32_t codec;
        std::vector<F> expected;
    };
    for (const Case& c : {Case{kDIB, dib}, Case{kZelm, given}, Case{kMJPG, compressors}, Case{kFFV1, compressors}}) {
        SCOPED_TRACE(c.codec);
        // A writer with no clock is enough here: filtering records nothing and leaves the writer
        // idle.
        KmmAviWriter writer;
        writer.setCodec(c.codec, noBlock(), false);
        const std::vector<F> result = writer.filterSupportedFormats(given);
        ASSERT_EQ(result.size(), c.expected.size());
        for (size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].getColorFormat(), c.expected[i].getColorFormat()) << i;
            EXPECT_EQ(result[i].getModifier(), c.expected[i].getModifier()) << i;
        }
        EXPECT_EQ(writer.getState(), KmmAviWriter::STATE_IDLE);
    }
    // No compressor of that name: nothing, and the codec error state until the next set.
    KmmAviWriter writer;
    writer.setCodec(kmmFourCC("none"), noBlock(), false);
    EXPECT_TRUE(writer.filterSupportedFormats(given).empty());
    // An unknown codec leaves the writer in the codec error state, which the next setCodec clears.
    EXPECT_EQ(writer.getState(), KmmAviWriter::STATE_CODEC_ERROR);
    writer.setCodec(kDIB, noBlock(), false);
    writer.createAviSet(path, 0);
    EXPECT_EQ(writer.getState(), KmmAviWriter::STATE_SET_CREATED);
}

// The input format per colour format, as 'strf' of an uncompressed recording shows it.
TEST_F(AviWriter, InputFormatPerColourFormat)
{
    struct Case
    {
        uint32_t colorFormat;
        std::string compression;
        uint16_t bits;
        uint32_t extra; // bytes after the header
    };
    // GRAY8 carries a 256-entry, 1024-byte palette. RGB565 uses compression 3 with three 4-byte
    // masks after the header.
    const std::vector<Case> cases = {
        {kip::BGR_3X8_BYTE, std::string(4, '\0'), 24, 0},
        {kip::ARGB_4X8_DWORD, std::string(4, '\0'), 32, 0},
        {kip::GRAY_8_BYTE, std::string(4, '\0'), 8, 1024},
        {kip::RGB_565_WORD, std::string("\3\0\0\0", 4), 16, 12},
        {kip::YUYV_4X8_BYTE, "YUY2", 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colorFormat);
        auto writer = makeWriter();
        record(*writer, path, kDIB, c.colorFormat, 10, 3, 2);
        const Bytes f = readFile(path);
        const auto top = walk(f, 0, f.size());
        const Chunk& riff = top.at(0);
        const Chunk& strf = strlOf(riff).child("strf");
        ASSERT_EQ(strf.size, 40 + c.extra);
        // Rows are rounded up to 4 bytes: a 10-pixel BGR row of 30 bytes takes 32, and a 10-pixel
        // gray row of 10 bytes takes 12.
        const uint32_t pitch = (10 * c.bits / 8 + 3) / 4 * 4;
        EXPECT_EQ(u32(f, strf.content()), 40u);
        EXPECT_EQ(u16(f, strf.content() + 14), c.bits);
        EXPECT_EQ(fourcc(f, strf.content() + 16), c.compression);
        EXPECT_EQ(u32(f, strf.content() + 20), 3 * pitch);
        // The second frame is checked: it has the same height x pitch size as the first.
        EXPECT_EQ(riff.child("LIST", "movi").children[1].size, 3 * pitch) << "height x pitch bytes per frame";
        if (c.colorFormat == kip::GRAY_8_BYTE) {
            // Each palette entry repeats the gray level i in its three colour bytes.
            for (uint32_t i = 0; i < 256; ++i)
                ASSERT_EQ(u32(f, strf.content() + 40 + 4 * i), i | i << 8 | i << 16) << i;
        }
        if (c.colorFormat == kip::RGB_565_WORD) {
            EXPECT_EQ(u32(f, strf.content() + 40), 0xF800u);
            EXPECT_EQ(u32(f, strf.content() + 44), 0x07E0u);
            EXPECT_EQ(u32(f, strf.content() + 48), 0x001Fu);
        }
        // RGB565 gets its readback check with the last flag off.
        expectReadable(path, 2, c.colorFormat != kip::RGB_565_WORD);
    }
}

// The maker's codec: the input format with its extension and the camera configuration goes to the
// compressor; its output format and 1024 zero bytes make the 'strf'.
TEST_F(AviWriter, ZelmStreamFormatKeepsTheExtensionThenZeros)
{
    std::vector<unsigned char> configuration(37);
    for (size_t i = 0; i < configuration.size(); ++i)
        configuration[i] = uint8_t(0xA0 + i);
    auto writer = makeWriter();
    // 37 configuration bytes, 0xA0 upward, go into the input format's extension.
    writer->setCameraConfiguration(KuDataBuffer<unsigned char>(37, configuration.data()), {2, 2});
    writer->setCodec(kZelm, noBlock(), false);
    writer->createAviSet(path, 0);
    for (uint32_t n = 0; n < 3; ++n)
        writer->addFrame(makeImage(kip::BAYER_GBRG_8_BYTE, 24, 10, n));
    writer->close();
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    const Chunk& riff = top.at(0);
    const Chunk& strf = strlOf(riff).child("strf");
    // 40 header bytes + 12 extension bytes + 37 configuration bytes = 89. Then 1024 zero bytes
    // fill the rest of 'strf'.
    const uint32_t formatSize = 40 + 12 + 37;
    ASSERT_EQ(strf.size, formatSize + 1024);
    EXPECT_EQ(u32(f, strf.content()), formatSize);
    EXPECT_EQ(u32(f, strf.content() + 4), 22u) << "the converted image's width";
    // The 24 x 10 Bayer input shows up as a 22 x 8 image, both here and in 'avih'.
    EXPECT_EQ(u32(f, strf.content() + 8), 8u);
    EXPECT_EQ(fourcc(f, strf.content() + 16), "zelm");
    EXPECT_EQ(u32(f, strf.content() + 40), uint32_t(kip::BAYER_GBRG_8_BYTE));
    EXPECT_EQ(u32(f, strf.content() + 44), 0u);
    // The extension holds the colour format, a zero word, and the configuration length with
    // 0x82000000 set in its high bits.
    EXPECT_EQ(u32(f, strf.content() + 48), 37u | 0x82000000u);
    for (size_t i = 0; i < 37; ++i)
        EXPECT_EQ(f[strf.content() + 52 + i], configuration[i]);
    for (uint32_t i = formatSize; i < strf.size; ++i)
        ASSERT_EQ(f[strf.content() + i], 0) << "byte " << i << " after the format";
    EXPECT_EQ(fourcc(f, strlOf(riff).child("strh").content() + 4), "zelm");
    // Compressed frames use '00dc', where the uncompressed recordings use '00db'.
    EXPECT_EQ(riff.child("LIST", "movi").children[0].id, "00dc");
    EXPECT_EQ(u32(f, riff.child("LIST", "hdrl").child("avih").content() + 32), 22u);
    expectReadable(path, 3, false);
}

// An image whose rows lie at another pitch than a frame's rows is written row by row: a padded
// camera line loses its padding, an unpadded line gets the DIB's zero padding; nothing is sheared.
TEST_F(AviWriter, RowsAtAnotherPitchAreWrittenRowByRow)
{
    const Tst1Installed tst1;
    struct Case
    {
        const char* name;
        uint32_t codec;
        uint32_t colorFormat;
        int width;
        uint32_t pitch;
        uint32_t stride; // of the rows in the file
    };
    // Worked strides: gray 16 wide at pitch 40 keeps 16-byte rows. BGR 10 wide has 30-byte rows at
    // pitch 30 and takes 32-byte rows in the file. The compressed gray case keeps 16.
    const std::vector<Case> cases = {
        {"padded, uncompressed", kDIB, kip::GRAY_8_BYTE, 16, 40, 16},
        {"unpadded, uncompressed", kDIB, kip::BGR_3X8_BYTE, 10, 30, 32},
        {"padded, compressed", kTST1, kip::GRAY_8_BYTE, 16, 24, 16},
    };
    constexpr int kHeight = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KipImageFormat format(c.colorFormat, 0, KuSize<int>(c.width, kHeight));
        const uint32_t line = uint32_t(format.getLineBytes());
        auto writer = makeWriter();
        writer->setCodec(c.codec, noBlock(), false);
        writer->createAviSet(path, 0);
        for (uint32_t n = 0; n < 2; ++n) {
            // the last row without its padding
            KuDataBuffer<unsigned char> data(c.pitch * (kHeight - 1) + line, static_cast<unsigned char>(0xEE));
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t b = 0; b < line; ++b)
                    data.getPtr()[y * c.pitch + b] = pixelByte(n, y * line + b, line);
            writer->addFrame(KipImage(format, c.pitch, data));
        }
        writer->close();
        const Bytes f = readFile(path);
        const auto top = walk(f, 0, f.size());
        const Chunk& movi = top.at(0).child("LIST", "movi");
        for (uint32_t n = 0; n < 2; ++n) {
            const Chunk& frame = movi.children.at(n);
            // Frame size is stride x height, e.g. 32 x 4 = 128 for the BGR case.
            ASSERT_EQ(frame.size, c.stride * kHeight);
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t b = 0; b < c.stride; ++b)
                    ASSERT_EQ(f[frame.content() + y * c.stride + b], b < line ? pixelByte(n, y * line + b, line) : 0)
                        << "frame " << n << " row " << y << " byte " << b;
        }
        expectReadable(path, 2);
    }
}

TEST_F(AviWriter, OddTestFramesAreNoKeyFrames)
{
    const Tst1Installed tst1;
    auto writer = makeWriter();
    record(*writer, path, kTST1, kip::GRAY_8_BYTE, 16, 4, 5);
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    const Chunk& riff = top.at(0);
    const Chunk& movi = riff.child("LIST", "movi");
    const Chunk& idx1 = riff.child("idx1");
    const Chunk& ix = movi.children.back();
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(movi.children[n].id, "00dc");
        // 'idx1' marks only the even frames as key frames, with 0x10.
        EXPECT_EQ(u32(f, idx1.content() + 16 * n + 4), n % 2 ? 0u : 0x10u) << n;
        // 'ix00' gives each 64-byte frame its size, with 0x80000000 set on the odd, non-key
        // frames.
        EXPECT_EQ(u32(f, ix.content() + 24 + 8 * n + 4), n % 2 ? 64u | 0x80000000u : 64u) << n;
    }
    EXPECT_EQ(fourcc(f, strlOf(riff).child("strh").content() + 4), "TST1");
    expectReadable(path, 5);
}

TEST_F(AviWriter, CodecSettingsBlockGivesStateAndQuality)
{
    // The block's record brings the quality, the bytes after it the compressor's state.
    auto blockWith = [](int32_t quality, std::vector<unsigned char> state) {
        // settingsBlock builds the record with the given quality, then appends the state bytes.
        return settingsBlock(kMJPG, quality, state);
    };
    auto largestFrame = [&](const KuDataBuffer<unsigned char>& block) {
        auto writer = makeWriter();
        writer->setCodec(kMJPG, block, true);
        writer->createAviSet(path, 0);
        writer->addFrame(makeImage(kip::BGR_3X8_BYTE, 64, 48, 0));
        writer->close();
        const Bytes f = readFile(path);
        // Offset 36 of 'strh' is the largest frame's size, which stands in here for the quality
        // used.
        return u32(f, strlOf(walk(f, 0, f.size())[0]).child("strh").content() + 36);
    };
    const uint32_t high = largestFrame(blockWith(9500, {}));
    const uint32_t low = largestFrame(blockWith(1000, {}));
    EXPECT_GT(high, low);
    // Without a quality in the record the state's quality holds.
    const uint32_t fromState = largestFrame(blockWith(-1, {0x6C, 0x07, 0, 0})); // 1900
    EXPECT_LT(fromState, high);
    EXPECT_GT(fromState, low);

    // A state the compressor refuses: the first frame fails, nothing is created.
    auto writer = makeWriter();
    writer->setCodec(kMJPG, blockWith(9000, {1, 2, 3}), true);
    // Creating the set succeeds: the compressor opens, and the file appears, only with the first
    // frame.
    writer->createAviSet(dir / "refused.avi", 0);
    try {
        writer->addFrame(makeImage(kip::BGR_3X8_BYTE, 8, 4, 0));
        FAIL() << "no exception";
    } catch (const KmmAviException& e) {
        EXPECT_STREQ(e.what(), "KmmAviWriter::openCompressor failed to set state");
    }
    EXPECT_EQ(writer->getState(), KmmAviWriter::STATE_CODEC_ERROR);
    // The refused first frame leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.avi"));
    EXPECT_NO_THROW(writer->close());
}

// ---- the chooser

class AviWriterChooser : public AviWriter
{
protected:
    // Clears the presenter so the next test does not pick up this test's choice.
    void TearDown() override { platform::setCompressorChooserPresenter(nullptr); }

    static void choose(uint32_t handler, int32_t quality)
    {
        // The presenter stands in for the chooser dialog. It checks the title, returns the handler
        // and quality, and accepts by returning true.
        platform::setCompressorChooserPresenter([=](platform::CompressorChooserRequest& request) {
            EXPECT_EQ(request.title, "Select Codec");
            request.fccHandler = handler;
            request.quality = quality;
            return true;
        });
    }
    static std::vector<unsigned char> bytes(const KuDataBuffer<unsigned char>& b)
    {
        return std::vector<unsigned char>(b.getConstPtr(), b.getConstPtr() + b.getLength());
    }
};

TEST_F(AviWriterChooser, TheBlockHoldsTheRecordAndTheState)
{
    struct Case
    {
        const char* name;
        uint32_t handler;
        bool useBlock;
        size_t blockSize;   // 0: empty
        int32_t quality;    // in the record
    };
    // With the block in use, a codec with state gives a 64-byte record plus 4 state bytes. With
    // the block not in use, only the 4 state bytes come back. A codec without quality or state
    // gives an empty block, and full frames give the record alone with quality -1.
    const std::vector<Case> cases = {
        {"quality compressor", kMJPG, true, 64 + 4, 9000},
        {"state only", kMJPG, false, 4, 0},
        {"no quality, with state", kZelm, true, 64 + 4, -1},
        {"no quality, no state", kFFV1, true, 0, 0},
        {"full frames", kDIB, true, 64, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choose(c.handler, 9000);
        uint32_t codec = kDIB;
        KuDataBuffer<unsigned char> block;
        int parent = 0;
        ASSERT_TRUE(KmmAviWriter::selectCodecDialog(codec, block, &parent, c.useBlock));
        EXPECT_EQ(codec, c.handler);
        const std::vector<unsigned char> b = bytes(block);
        ASSERT_EQ(b.size(), c.blockSize);
        // The record's fields are checked only when a full 64-byte record was returned.
        if (c.useBlock && c.blockSize >= 64) {
            const platform::COMPVARS cv = platform::COMPVARS::read(b.data());
            EXPECT_EQ(cv.cbSize, 64);
            EXPECT_EQ(cv.fccHandler, c.handler);
            EXPECT_EQ(cv.lQ, c.quality);
            // Slot 2 is the hic and slot 14 the lpState. These and the other listed slots are
            // written as zero, so no handle or pointer is stored.
            for (size_t slot : {2u, 5u, 6u, 7u, 8u, 14u})
                EXPECT_EQ(platform::vfwbytes::getU32(b.data() + 4 * slot), 0u) << "slot " << slot;
        }
        // The block sets the codec up again.
        KmmAviWriter writer;
        // Feeding the block back to setCodec gives the chosen handler.
        writer.setCodec(codec, block, c.useBlock);
        EXPECT_EQ(writer.getCodec(), c.handler);
    }
}

TEST_F(AviWriterChooser, CancelChangesNothing)
{
    platform::setCompressorChooserPresenter([](platform::CompressorChooserRequest&) { return false; });
    uint32_t codec = kZelm;
    const std::vector<unsigned char> before = {1, 2, 3};
    KuDataBuffer<unsigned char> block(3, before.data());
    // A cancelled chooser returns false and leaves both the codec and the block byte for byte as
    // they were.
    EXPECT_FALSE(KmmAviWriter::selectCodecDialog(codec, block, nullptr, true));
    EXPECT_EQ(codec, kZelm);
    EXPECT_EQ(bytes(block), before);
}

// The stored state reaches the chooser's compressor, unless the record names another codec.
TEST_F(AviWriterChooser, TheStoredStateGoesToItsOwnCodec)
{
    for (uint32_t named : {kMJPG, uint32_t(0), kFFV1}) {
        SCOPED_TRACE(named);
        choose(kMJPG, 9000);
        platform::COMPVARS stored;
        stored.fccHandler = named;
        stored.lQ = 9000;
        std::vector<unsigned char> b(64);
        stored.write(b.data());
        // The stored state is 0x1234, i.e. quality 4660.
        for (unsigned char byte : {0x34, 0x12, 0, 0}) // quality 4660
            b.push_back(byte);
        uint32_t codec = kMJPG;
        KuDataBuffer<unsigned char> block(uint32_t(b.size()), b.data());
        ASSERT_TRUE(KmmAviWriter::selectCodecDialog(codec, block, nullptr, true));
        const std::vector<unsigned char> after = bytes(block);
        ASSERT_EQ(after.size(), 68u);
        // A record naming MJPG, or naming no codec, passes its 4660 state to MJPG. A record naming
        // FFV1 does not, and the block comes back with 7500.
        EXPECT_EQ(platform::vfwbytes::getU32(after.data() + 64), named == kFFV1 ? 7500u : 4660u);
    }
}

// A stored record carries handle and pointer slots from when it was written; they name nothing
// now. A record naming a compressor that is open must leave it open.
TEST_F(AviWriterChooser, StaleHandlesOfAStoredRecordAreNotUsed)
{
    const platform::HIC live = platform::ICOpen(platform::ICTYPE_VIDEO, kFFV1, platform::ICMODE_COMPRESS);
    ASSERT_NE(live, 0u);
    // The handle must fit in 32 bits to be written into the record's 4-byte hic slot.
    ASSERT_LE(live, 0xFFFFFFFFu);
    platform::COMPVARS stored;
    stored.fccHandler = kFFV1;
    std::vector<unsigned char> b(64);
    stored.write(b.data());
    platform::vfwbytes::putU32(b.data() + 8, uint32_t(live));        // hic
    platform::vfwbytes::putU32(b.data() + 56, 0x0BADF00D);           // lpState
    // The check is run both for a cancelled choice and for an accepted one.
    for (bool chosen : {false, true}) {
        platform::setCompressorChooserPresenter([=](platform::CompressorChooserRequest& request) {
            request.fccHandler = platform::kFullFramesHandler;
            return chosen;
        });
        uint32_t codec = kFFV1;
        KuDataBuffer<unsigned char> block(64, b.data());
        EXPECT_EQ(KmmAviWriter::selectCodecDialog(codec, block, nullptr, true), chosen);
        platform::ICINFO info;
        // ICGetInfo still answering with the full size shows that the live compressor was not
        // closed.
        EXPECT_EQ(platform::ICGetInfo(live, &info, platform::ICINFO::kSize), platform::LRESULT(platform::ICINFO::kSize))
            << "the open compressor was closed through the stored record";
    }
    // Setting the codec from the record and closing the writer must not close the live handle
    // either.
    KmmAviWriter writer;
    writer.setCodec(kFFV1, KuDataBuffer<unsigned char>(64, b.data()), true);
    writer.close();
    platform::ICINFO info;
    EXPECT_NE(platform::ICGetInfo(live, &info, platform::ICINFO::kSize), 0);
    // The test opened the live compressor itself, so it closes it here.
    platform::ICClose(live);
}

} // namespace
