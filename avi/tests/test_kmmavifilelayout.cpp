// Whole files written through the chunk tree, read back with a RIFF walker.

#include "avitestfile.h"

#include <cstdlib>

using namespace avitest;

namespace {

constexpr uint32_t kStrfSize = 40; // a BITMAPINFOHEADER

struct FrameSpec
{
    uint32_t size;
    bool key;
};

// Checks one part's 'movi' frames and both indexes against what the recorder wrote.
// partStart: position of the part's 'RIFF' header; first: index of the part's first frame.
void expectPart(const Bytes& f, const Chunk& riff, const Recorder& rec, uint32_t first, uint32_t count,
                const std::vector<bool>& keys)
{
    SCOPED_TRACE("part at " + std::to_string(riff.pos));
    const Chunk& movi = riff.child("LIST", "movi");
    const Chunk& idx1 = riff.child("idx1");
    EXPECT_GT(idx1.pos, movi.pos) << "idx1 follows the movi list";
    // Frames, then the standard index as the list's last child.
    ASSERT_EQ(movi.children.size(), count + 1);
    const Chunk& ix = movi.children.back();
    EXPECT_EQ(ix.id, "ix00");
    for (uint32_t i = 0; i < count; ++i) {
        const Chunk& frame = movi.children[i];
        const uint32_t n = first + i;
        EXPECT_EQ(frame.id, "00db");
        EXPECT_EQ(frame.pos, rec.frameHeaders[n]);
        EXPECT_EQ(frame.pos % 2, 0u);
        EXPECT_EQ(frame.size, rec.frameSizes[n]) << "the pad byte is in no frame's size";
        for (uint32_t b = 0; b < frame.size; ++b)
            ASSERT_EQ(f[frame.content() + b], frameByte(n, b)) << "frame " << n << " byte " << b;
    }
    // 'ix00': header, entries relative to the part's RIFF header, padding to 16376-byte blocks.
    const uint32_t blocks = (24 + 8 * count + 16375) / 16376;
    EXPECT_EQ(ix.size, blocks * 16376);
    EXPECT_EQ(u16(f, ix.content()), 2u);
    EXPECT_EQ(f[ix.content() + 2], 0u);
    EXPECT_EQ(f[ix.content() + 3], 1u);
    EXPECT_EQ(u32(f, ix.content() + 4), count);
    EXPECT_EQ(fourcc(f, ix.content() + 8), "00db");
    EXPECT_EQ(u64(f, ix.content() + 12), riff.pos);
    EXPECT_EQ(u32(f, ix.content() + 20), 0u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = ix.content() + 24 + 8 * i;
        EXPECT_EQ(u32(f, e), movi.children[i].content() - riff.pos);
        EXPECT_EQ(u32(f, e + 4), rec.frameSizes[first + i] | (keys[first + i] ? 0u : 0x80000000u));
    }
    for (uint64_t p = ix.content() + 24 + 8 * count; p < ix.end(); ++p)
        ASSERT_EQ(f[p], 0) << "ix00 padding at " << p;
    // 'idx1': offsets from the movi list type FourCC.
    ASSERT_EQ(idx1.size, 16 * count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = idx1.content() + 16 * i;
        EXPECT_EQ(fourcc(f, e), "00db");
        EXPECT_EQ(u32(f, e + 4), keys[first + i] ? 0x10u : 0u);
        EXPECT_EQ(u32(f, e + 8), movi.children[i].pos - (movi.pos + 8));
        EXPECT_EQ(u32(f, e + 12), rec.frameSizes[first + i]);
    }
}

class AviLayout : public ::testing::Test
{
protected:
    KuTempDir dir;
    std::string path = dir / "t.avi";
};

TEST_F(AviLayout, OneFrameGivesTheFixedOffsets)
{
    Recorder rec(path, kStrfSize);
    rec.addFrame(40);
    rec.finish();
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 1u);
    const Chunk& riff = top[0];
    EXPECT_EQ(riff.pos, 0u);
    EXPECT_EQ(riff.type, "AVI ");
    EXPECT_EQ(riff.end(), f.size());

    const Chunk& hdrl = riff.child("LIST", "hdrl");
    EXPECT_EQ(hdrl.pos, 12u);
    EXPECT_EQ(hdrl.child("avih").size, 56u);
    const Chunk& strl = hdrl.child("LIST", "strl");
    EXPECT_EQ(strl.child("strh").size, 56u);
    EXPECT_EQ(strl.child("strf").size, kStrfSize);
    EXPECT_EQ(hdrl.child("LIST", "odml").child("dmlh").size, 248u);

    const Chunk& junk = riff.child("JUNK");
    EXPECT_EQ(junk.end(), 8192u);
    const Chunk& movi = riff.child("LIST", "movi");
    EXPECT_EQ(movi.pos, 8192u);
    ASSERT_EQ(movi.children.size(), 2u);
    EXPECT_EQ(movi.children[0].pos, 8204u);
    const Chunk& ix = movi.children[1];
    EXPECT_EQ(ix.pos, 8204u + 8 + 40);
    EXPECT_EQ(ix.size + 8, 16384u);
    const Chunk& idx1 = riff.child("idx1");
    EXPECT_EQ(idx1.pos, movi.end());
    ASSERT_EQ(idx1.size, 16u);
    EXPECT_EQ(u32(f, idx1.content() + 8), 4u);
    EXPECT_EQ(u32(f, ix.content() + 24), 8212u);

    // 'indx' lists the one standard index; 'dmlh' and 'avih' carry the values of the end.
    const Chunk& indx = strl.child("indx");
    EXPECT_EQ(indx.size, 24u + 16);
    EXPECT_EQ(u16(f, indx.content()), 4u);
    EXPECT_EQ(f[indx.content() + 2], 0u);
    EXPECT_EQ(f[indx.content() + 3], 0u);
    EXPECT_EQ(u32(f, indx.content() + 4), 1u);
    EXPECT_EQ(fourcc(f, indx.content() + 8), "00db");
    EXPECT_EQ(u64(f, indx.content() + 24), ix.pos);
    EXPECT_EQ(u32(f, indx.content() + 32), 16384u);
    EXPECT_EQ(u32(f, indx.content() + 36), 1u);
    EXPECT_EQ(u32(f, hdrl.child("LIST", "odml").child("dmlh").content()), 1u);
    EXPECT_EQ(u32(f, hdrl.child("avih").content() + 16), 1u);

    expectPart(f, riff, rec, 0, 1, {true});
}

TEST_F(AviLayout, OddFramesArePaddedInTheListOnly)
{
    Recorder rec(path, kStrfSize);
    rec.addFrame(3);
    rec.addFrame(4);
    rec.finish();
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    const Chunk& movi = top[0].child("LIST", "movi");
    // 8204 + 8 + 3 = 8215 is odd: one zero byte, the next header at 8216.
    EXPECT_EQ(f[8215], 0);
    EXPECT_EQ(movi.children[1].pos, 8216u);
    EXPECT_TRUE(movi.children[1].padded);
    EXPECT_EQ(movi.children[0].size, 3u);
    EXPECT_EQ(movi.size, 4u + (8 + 3) + 1 + (8 + 4) + 16384);
    const Chunk& idx1 = top[0].child("idx1");
    EXPECT_EQ(u32(f, idx1.content() + 16 + 8), 8216u - 8200);
    EXPECT_EQ(u32(f, movi.children[2].content() + 24 + 8), 8224u);
}

// Frame sequences through one part: pads, key-frame marks and both indexes.
TEST_F(AviLayout, FrameSequencesIndexEveryFrame)
{
    const std::vector<std::vector<FrameSpec>> cases = {
        {{1, true}, {1, false}, {1, false}, {1, true}},
        {{3, true}, {4, false}, {5, false}},  // ends odd: the 'ix00' header gets a pad byte
        {{0, true}, {7, true}, {0, false}},
        {{6, false}, {2, false}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        Recorder rec(path, kStrfSize);
        std::vector<bool> keys;
        for (const FrameSpec& spec : cases[c]) {
            rec.addFrame(spec.size, spec.key);
            keys.push_back(spec.key);
        }
        rec.finish();
        const Bytes f = readFile(path);
        const auto top = walk(f, 0, f.size());
        ASSERT_EQ(top.size(), 1u);
        expectPart(f, top[0], rec, 0, uint32_t(keys.size()), keys);
        // 'indx' sizes the standard index without its pad byte and points at its header.
        const Chunk& ix = top[0].child("LIST", "movi").children.back();
        const Chunk& indx = top[0].child("LIST", "hdrl").child("LIST", "strl").child("indx");
        EXPECT_EQ(u64(f, indx.content() + 24), ix.pos);
        EXPECT_EQ(u32(f, indx.content() + 32), ix.size + 8);
    }
}

TEST_F(AviLayout, StandardIndexTakesWholeBlocks)
{
    // 2044 entries fill one 16376-byte block; the 2045th needs a second one.
    for (uint32_t frames : {2044u, 2045u}) {
        Recorder rec(path, kStrfSize);
        for (uint32_t i = 0; i < frames; ++i)
            rec.addFrame(2);
        rec.finish();
        const Bytes f = readFile(path);
        const auto top = walk(f, 0, f.size());
        const Chunk& riff = top[0];
        const Chunk& ix = riff.child("LIST", "movi").children.back();
        EXPECT_EQ(ix.size + 8, frames == 2044 ? 16384u : 32760u) << frames;
        std::vector<bool> keys(frames, true);
        expectPart(f, riff, rec, 0, frames, keys);
    }
}

TEST_F(AviLayout, ThreePartsEachWithTheirIndexes)
{
    Recorder rec(path, kStrfSize);
    const std::vector<uint32_t> partFrames = {3, 2, 4};
    std::vector<bool> keys;
    uint32_t n = 0;
    for (size_t p = 0; p < partFrames.size(); ++p) {
        if (p)
            rec.split();
        for (uint32_t i = 0; i < partFrames[p]; ++i, ++n) {
            rec.addFrame(5 + n, n % 3 == 0);
            keys.push_back(n % 3 == 0);
        }
    }
    rec.finish();
    const Bytes f = readFile(path);
    EXPECT_EQ(f.size(), rec.lengthBeforeHeaderRewrite) << "the final rewrite stays in place";

    const auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].type, "AVI ");
    EXPECT_EQ(top[0].child("LIST", "movi").pos, 8192u);
    uint32_t first = 0;
    for (size_t p = 0; p < top.size(); ++p) {
        if (p) {
            EXPECT_EQ(top[p].type, "AVIX");
            EXPECT_EQ(top[p].pos, top[p - 1].end());
            EXPECT_EQ(top[p].pos % 2, 0u);
            EXPECT_FALSE(top[p].padded);
        }
        expectPart(f, top[p], rec, first, partFrames[p], keys);
        first += partFrames[p];
    }

    const Chunk& hdrl = top[0].child("LIST", "hdrl");
    const Chunk& indx = hdrl.child("LIST", "strl").child("indx");
    ASSERT_EQ(indx.size, 24u + 3 * 16);
    EXPECT_EQ(u32(f, indx.content() + 4), 3u);
    for (size_t p = 0; p < top.size(); ++p) {
        const Chunk& ix = top[p].child("LIST", "movi").children.back();
        const uint64_t e = indx.content() + 24 + 16 * p;
        EXPECT_EQ(u64(f, e), ix.pos);
        EXPECT_EQ(u32(f, e + 8), 16384u);
        EXPECT_EQ(u32(f, e + 12), partFrames[p]);
    }
    EXPECT_EQ(u32(f, hdrl.child("avih").content() + 16), 3u) << "frames of the first part";
    EXPECT_EQ(u32(f, hdrl.child("LIST", "strl").child("strh").content() + 32), 9u);
    EXPECT_EQ(u32(f, hdrl.child("LIST", "odml").child("dmlh").content()), 9u);
}

// A stream format whose length leaves the 'JUNK' chunk only 12 bytes before the 8192 boundary:
// the headers grow by 48 bytes for three parts, so the boundary alone would move the first
// 'movi' list over its frames at the final rewrite. The list goes to the next boundary instead
// and stays there.
TEST_F(AviLayout, SmallJunkMarginKeepsTheFirstMoviInPlace)
{
    // Header bytes before 'JUNK': 472 + strf; its content would be 8192 - (480 + 7700) = 12.
    Recorder rec(path, 7700);
    rec.addFrame(10);
    const uint64_t moviAtStart = rec.firstMovi()->getFilePos();
    EXPECT_EQ(moviAtStart, 16384u);
    const uint32_t junkAtStart = rec.junk()->getTotalSize();
    rec.split();
    rec.addFrame(11);
    rec.split();
    rec.addFrame(12);
    rec.finish();
    EXPECT_EQ(rec.firstMovi()->getFilePos(), moviAtStart);
    EXPECT_EQ(rec.junk()->getTotalSize(), junkAtStart - 3 * 16);

    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].child("LIST", "movi").pos, 16384u);
    const std::vector<bool> keys(3, true);
    for (uint32_t p = 0; p < 3; ++p)
        expectPart(f, top[p], rec, p, 1, keys);
}

// An independent reader's view, when one is installed.
TEST_F(AviLayout, FfprobeReadsTheFile)
{
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffprobe is not installed";
    // Uncompressed 24-bit frames of 4 x 2 pixels (rows of 12 bytes), 25 frames per second.
    std::vector<unsigned char> bih(40, 0);
    kmmavi::putU32(bih.data(), 40);
    kmmavi::putU32(bih.data() + 4, 4);
    kmmavi::putU32(bih.data() + 8, 2);
    kmmavi::putU16(bih.data() + 12, 1);
    kmmavi::putU16(bih.data() + 14, 24);
    kmmavi::putU32(bih.data() + 20, 24);
    Recorder rec(path, bih);
    kmmavi::putU32(rec.avih().data(), 40000);
    kmmavi::putU32(rec.avih().data() + 28, 24);
    kmmavi::putU32(rec.avih().data() + 32, 4);
    kmmavi::putU32(rec.avih().data() + 36, 2);
    kmmavi::putU32(rec.strh().data() + 20, 1);
    kmmavi::putU32(rec.strh().data() + 24, 25);
    kmmavi::putU32(rec.strh().data() + 36, 24);
    for (int i = 0; i < 3; ++i)
        rec.addFrame(24);
    rec.split();
    for (int i = 0; i < 2; ++i)
        rec.addFrame(24);
    rec.finish();
    const std::string out = dir / "probe.txt";
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames,width,height -of csv=p=0 '" +
                                path + "' > '" + out + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes text = readFile(out);
    EXPECT_EQ(std::string(text.begin(), text.end()), "4,2,5\n");
}

} // namespace
