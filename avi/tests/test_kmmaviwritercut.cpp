// Recordings cut off before close (a killed program, a lost machine): what reached the disk opens
// in ffprobe and ffmpeg, which decode every whole frame in it.

#include "aviwritertest.h"

#include <filesystem>

using namespace avitest;

namespace {

class AviWriterCut : public ::testing::Test
{
protected:
    void SetUp() override { TestClock::now = 0; }

    // A copy of the recording as it stands, cut to length bytes (all of it when 0).
    std::string cutCopy(const std::string& name, uint64_t length)
    {
        const std::string copy = dir / name;
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        if (length)
            std::filesystem::resize_file(copy, length);
        return copy;
    }

    KuTempDir dir;
    std::string path = dir / "rec.avi";
};

// The frames ffprobe decodes from the file, or -1 when it fails.
int framesDecoded(const std::string& file)
{
    int status = 0;
    const std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 " + shellQuoted(file), status);
    EXPECT_EQ(status, 0) << probe;
    return status == 0 ? std::atoi(probe.c_str()) : -1;
}

// The pixels of the frames ffmpeg decodes are those written, frame by frame.
void expectPixels(const std::string& file, uint32_t frames, const std::string& scratch)
{
    constexpr uint32_t kLine = 64 * 3, kFrame = kLine * 32;
    const Bytes pixels = decodeWithFfmpeg(file, "bgr24", scratch);
    ASSERT_EQ(pixels.size(), uint64_t(frames) * kFrame);
    for (uint32_t n = 0; n < frames; ++n)
        for (uint32_t i : {0u, 1000u, kFrame - 1}) {
            // the DIB is stored bottom-up: ffmpeg's first row is the image's last
            const uint32_t y = i / kLine, b = i % kLine;
            EXPECT_EQ(pixels[n * kFrame + i], pixelByte(n, (31 - y) * kLine + b, kLine)) << "frame " << n << " byte " << i;
        }
}

// Stream and main headers carry the stream's handler, format and a rate from the first write on.
TEST_F(AviWriterCut, TheHeadersHoldRealValuesFromTheFirstFrame)
{
    KmmAviWriter writer(&TestClock::counter, KmmAviWriter::kPartLimit);
    writer.setCodec(kDIB, noBlock(), false);
    writer.createAviSet(path, 0);
    writer.addFrame(makeImage(kip::GRAY_8_BYTE, 64, 32, 0));
    const Bytes f = readFile(path);
    const auto top = walk(f, 0, f.size());
    const Chunk& hdrl = top.at(0).child("LIST", "hdrl");
    const Chunk& strh = hdrl.child("LIST", "strl").child("strh");
    EXPECT_EQ(fourcc(f, strh.content()), "vids");
    EXPECT_EQ(fourcc(f, strh.content() + 4), "DIB ");
    EXPECT_EQ(u32(f, strh.content() + 20), 100u) << "scale";
    EXPECT_EQ(u32(f, strh.content() + 24), 2500u) << "provisional rate";
    EXPECT_EQ(u32(f, strh.content() + 36), 2048u) << "suggested buffer";
    const Chunk& avih = hdrl.child("avih");
    EXPECT_EQ(u32(f, avih.content()), 40000u) << "us per frame";
    EXPECT_EQ(u32(f, avih.content() + 24), 1u) << "streams";
    EXPECT_EQ(u32(f, avih.content() + 32), 64u);
    EXPECT_EQ(u32(f, avih.content() + 36), 32u);
    writer.close();
}

// Copies taken while the recording runs, whole and cut inside the last frame, within the first
// part and after part boundaries: each opens and decodes the whole frames it holds.
TEST_F(AviWriterCut, ACutRecordingDecodesTheFramesOnDisk)
{
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // 64 x 32 BGR24 frames: 6144 bytes, 6176 projected. A part limit of 40000 closes the first
    // part after 3 frames and later parts after 4.
    struct Case
    {
        uint64_t partLimit;
        uint32_t frames;
    };
    const std::vector<Case> cases = {
        {KmmAviWriter::kPartLimit, 1},
        {KmmAviWriter::kPartLimit, 12},
        {40000, 5},  // in the second part
        {40000, 13}, // in the fourth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, part limit " + std::to_string(c.partLimit));
        KmmAviWriter writer(&TestClock::counter, c.partLimit);
        writer.setCodec(kDIB, noBlock(), false);
        writer.createAviSet(path, 0);
        for (uint32_t n = 0; n < c.frames; ++n) {
            TestClock::setMs(40.0 * n);
            writer.addFrame(makeImage(kip::BGR_3X8_BYTE, 64, 32, n));
        }
        const uint64_t size = std::filesystem::file_size(path);
        const std::string whole = cutCopy("whole.avi", 0);
        EXPECT_EQ(framesDecoded(whole), int(c.frames));
        expectPixels(whole, c.frames, dir / "whole.raw");
        const std::string cut = cutCopy("cut.avi", size - 1000);
        EXPECT_EQ(framesDecoded(cut), int(c.frames - 1));
        writer.close();
        expectReadable(path, c.frames);
    }
}

} // namespace
