// zelm2png and its reader over recordings of the maker's codec made by the AVI writer.

#include "avi/tests/aviwritertest.h"
#include "image/kipimageconverter.h"
#include "tools/zelm2png/zelmavireader.h"

#include <filesystem>
#include <unistd.h>

using namespace avitest;

namespace {

// A camera frame without row padding, as the maker's codec is given it.
KipImage rawImage(uint32_t colorFormat, int width, int height, uint32_t n, uint32_t modifier = 0)
{
    // The buffer holds exactly lineBytes x height bytes and lineBytes is also passed as the pitch,
    // so the image has no row padding and its buffer holds only the frame's pixels; each byte
    // comes from pixelByte with the frame number, its index and the line length, so a frame can be
    // rebuilt later from n alone.
    const KipImageFormat format(colorFormat, modifier, KuSize<int>(width, height));
    const uint32_t lineBytes = uint32_t(format.getLineBytes());
    KuDataBuffer<unsigned char> data(lineBytes * uint32_t(height));
    unsigned char* p = data.getPtr();
    for (uint32_t i = 0; i < data.getLength(); ++i)
        p[i] = pixelByte(n, i, lineBytes);
    return KipImage(format, lineBytes, data);
}

// The tool is found beside the running test binary: /proc/self/exe is resolved to the test's own
// path and zelm2png is joined to its folder, so neither the current folder nor PATH decides which
// program runs.
std::string tool()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelm2png").string();
}

// Each test gets its own temporary folder; path is the recording the tests write, and prefix is
// the picture prefix, so pictures land as frame000000.png, frame000001.png and so on.
class Zelm2Png : public ::testing::Test
{
protected:
    // Records count frames of the format; returns the frames' bytes.
    std::vector<Bytes> record(uint32_t colorFormat, int width, int height, uint32_t count,
                              const std::vector<unsigned char>& configuration, int32_t reduction,
                              uint64_t partLimit = KmmAviWriter::kPartLimit, uint32_t modifier = 0)
    {
        // The part limit bounds how big one RIFF part may grow, so a small limit such as 17000
        // makes the writer split a recording into several parts, which ReaderReadsEveryPart relies
        // on.
        KmmAviWriter writer(&TestClock::counter, partLimit);
        // The configuration bytes and the reduction (the same for both directions) go into the
        // stream format, which the tool reports back, e.g. "reduction 2 configuration 5 bytes".
        writer.setCameraConfiguration(
            KuDataBuffer<unsigned char>(uint32_t(configuration.size()), configuration.data()), {reduction, reduction});
        writer.setCodec(kZelm, noBlock(), false);
        // Configuration and codec are set before the set is created and frames are added, and
        // close finishes the file before anything reads it.
        writer.createAviSet(path, 0);
        std::vector<Bytes> frames;
        for (uint32_t n = 0; n < count; ++n) {
            const KipImage image = rawImage(colorFormat, width, height, n, modifier);
            writer.addFrame(image);
            // The expected bytes are copied from the very image handed to the writer; because
            // rawImage adds no padding, they are exactly what a decoded frame must equal.
            const unsigned char* p = image.getDataBuffer().getConstPtr();
            frames.emplace_back(p, p + image.getDataBuffer().getLength());
        }
        writer.close();
        return frames;
    }

    // The lambda holds file by reference, so the Bytes must outlive the reader, as they do in each
    // test; a read that reaches past the end returns fewer bytes, e.g. 100 bytes, offset 96, count
    // 8 gives 4, and 0 at or beyond the end.
    static ZelmAviReader memoryReader(const Bytes& file)
    {
        return ZelmAviReader(
            [&file](uint64_t offset, uint8_t* out, size_t count) {
                const size_t n = offset < file.size() ? std::min<size_t>(count, file.size() - offset) : 0;
                std::copy_n(file.begin() + std::ptrdiff_t(offset), n, out);
                return n;
            },
            file.size());
    }

    KuTempDir dir;
    std::string path = dir / "rec.avi";
    std::string prefix = dir / "frame";
};

// The pictures hold the source frames: as ffmpeg reads the PNG in the pixel format given.
TEST_F(Zelm2Png, PicturesGiveTheSourceBack)
{
    // The pictures are checked by decoding them with ffmpeg, so without it the test is skipped,
    // not failed.
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case
    {
        uint32_t colorFormat;
        int width;
        int height;
        const char* pixelFormat;
    };
    // Each case pairs a colour format with the ffmpeg pixel format that reads the PNG back as the
    // source's own bytes: 8-bit Bayer mosaics as grey, 16-bit words as gray16le.
    const std::vector<Case> cases = {
        {kip::GRAY_8_BYTE, 24, 10, "gray"},
        {kip::BGR_3X8_BYTE, 13, 7, "bgr24"},
        {kip::BAYER_RGGB_8_BYTE, 16, 8, "gray"},
        {kip::GRAY_16_WORD, 9, 5, "gray16le"},
        {kip::BAYER_GBRG_10_WORD, 6, 4, "gray16le"},
        {kip::YUYV_4X8_BYTE, 8, 4, "gray"}, // its bytes, 16 grey pixels a row
    };
    // Five bytes, so the tool must report "configuration 5 bytes".
    const std::vector<unsigned char> configuration = {5, 4, 3, 2, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelFormat + std::string(" ") + std::to_string(c.colorFormat));
        // Three frames with reduction 2 each time, matching the "reduction 2" and "3 frames" the
        // output check expects.
        const std::vector<Bytes> frames = record(c.colorFormat, c.width, c.height, 3, configuration, 2);
        expectReadable(path, 3, false);
        int status = 0;
        const std::string out = run(tool() + " " + shellQuoted(path) + " " + shellQuoted(prefix), status);
        ASSERT_EQ(status, 0) << out;
        // Reduction, configuration size and frame count must appear together, in this order and on
        // two lines.
        EXPECT_NE(out.find("reduction 2 configuration 5 bytes\n3 frames\n"), std::string::npos) << out;
        for (uint32_t n = 0; n < 3; ++n) {
            char name[32];
            // Pictures are numbered from 0 in six digits after the prefix: frame 2 is prefix +
            // "000002.png".
            std::snprintf(name, sizeof name, "%06u.png", n);
            const std::string scratch = dir / "picture.raw";
            // One scratch file is reused for every decode, since each result is compared before
            // the next picture is read.
            const Bytes decoded = decodeWithFfmpeg(prefix + name, c.pixelFormat, scratch);
            EXPECT_EQ(decoded, frames[n]) << "frame " << n;
        }
        // A three-frame recording gives no fourth picture.
        EXPECT_FALSE(std::filesystem::exists(prefix + "000003.png"));
    }
}

// A frame read out mirrored (the format's mirror bits) is written upright, as the viewer shows it:
// each pixel (of the source's bytes per pixel) from its mirror image; a Bayer frame as its mosaic,
// or with --colour in colour as the program's converter demosaics it.
TEST_F(Zelm2Png, PicturesAreUprightAsTheViewerShowsThem)
{
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case
    {
        uint32_t colorFormat;
        uint32_t modifier;
        bool colour;
        const char* pixelFormat;
    };
    const std::vector<Case> cases = {
        {kip::GRAY_8_BYTE, kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED, false, "gray"},
        {kip::GRAY_8_BYTE, kip::VERTICAL_MIRRORED, false, "gray"},
        {kip::GRAY_8_BYTE, kip::HORIZONTAL_MIRRORED, false, "gray"},
        {kip::BGR_3X8_BYTE, kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED, false, "bgr24"},
        {kip::BAYER_GBRG_10_WORD, kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED, false, "gray16le"},
        {kip::BAYER_RGGB_8_BYTE, kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED, false, "gray"},
        {kip::BAYER_RGGB_8_BYTE, kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED, true, "bgr24"},
        {kip::BAYER_GBRG_8_BYTE, 0, true, "bgr24"},
    };
    const int width = 16;
    const int height = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colour format 0x" << std::hex << c.colorFormat << ", modifier "
                                        << c.modifier << (c.colour ? ", --colour" : ""));
        // No configuration and no reduction here; the modifier's mirror bits reach the recording
        // through rawImage's format.
        const std::vector<Bytes> frames =
            record(c.colorFormat, width, height, 2, {}, 0, KmmAviWriter::kPartLimit, c.modifier);
        int status = 0;
        // --colour is placed before the recording's path when the case asks for colour.
        const std::string out =
            run(tool() + (c.colour ? " --colour " : " ") + shellQuoted(path) + " " + shellQuoted(prefix), status);
        ASSERT_EQ(status, 0) << out;
        for (uint32_t n = 0; n < 2; ++n) {
            const KipImage source = rawImage(c.colorFormat, width, height, n, c.modifier);
            Bytes expected;
            if (c.colour) {
                // the viewer's conversion: the converter's first upright RGB format
                KipImageConverter converter;
                converter.setSourceFormat(source.getFormat());
                // The expected colour picture is the converter's BGR 3x8 result, and the assertion
                // that follows requires its two low modifier bits to be clear before its rows are
                // taken as they are.
                const KipImage shown = converter.convert(source, kip::BGR_3X8_BYTE);
                ASSERT_EQ(shown.getFormat().getModifier() & 3u, 0u);
                // Only line bytes are taken from each row, starting at y x pitch, so any padding
                // of the converted image is dropped, as the PNG holds none.
                const uint32_t line = shown.getFormat().getLineBytes();
                for (uint32_t y = 0; y < shown.getFormat().getHeight(); ++y) {
                    const unsigned char* row = shown.getDataBuffer().getConstPtr() + size_t(y) * shown.getPitch();
                    expected.insert(expected.end(), row, row + line);
                }
            } else {
                // pixel (x, y) is the frame's pixel at the mirror image of its place
                const uint32_t unit = source.getFormat().getBytesPerPixel();
                const Bytes& raw = frames[n];
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        // With both mirror bits, width 16 and height 10, pixel (0, 0) comes from
                        // (15, 9), that is from byte (9 x 16 + 15) x unit of the raw frame.
                        const int sx = c.modifier & kip::HORIZONTAL_MIRRORED ? width - 1 - x : x;
                        const int sy = c.modifier & kip::VERTICAL_MIRRORED ? height - 1 - y : y;
                        const size_t at = (size_t(sy) * size_t(width) + size_t(sx)) * unit;
                        expected.insert(expected.end(), raw.begin() + long(at), raw.begin() + long(at + unit));
                    }
            }
            char name[32];
            std::snprintf(name, sizeof name, "%06u.png", n);
            EXPECT_EQ(decodeWithFfmpeg(prefix + name, c.pixelFormat, dir / "picture.raw"), expected) << "frame " << n;
        }
    }
}

// Every part of a long recording is read, in order, with the stream's configuration.
TEST_F(Zelm2Png, ReaderReadsEveryPart)
{
    // 300 configuration bytes and nine frames of 64 x 32 = 2048 bytes against a part limit of
    // 17000 bytes give a recording of several RIFF parts, as the assertion below requires.
    const std::vector<unsigned char> configuration(300, 0x3C);
    const std::vector<Bytes> frames = record(kip::GRAY_8_BYTE, 64, 32, 9, configuration, 0, 17000);
    const Bytes file = readFile(path);
    ASSERT_GT(walk(file, 0, file.size()).size(), 2u) << "the recording has several parts";
    ZelmAviReader reader = memoryReader(file);
    // open comes first, so the format and source size can be read before any frame.
    reader.open();
    EXPECT_EQ(reader.getFormat().configuration, configuration);
    EXPECT_EQ(reader.getFormat().colorFormat, uint32_t(kip::GRAY_8_BYTE));
    EXPECT_EQ(reader.getSourceWidth(), 64u);
    EXPECT_EQ(reader.getSourceHeight(), 32u);
    std::vector<Bytes> read;
    // The sink checks that numbers run from 0 without gaps across all parts.
    EXPECT_EQ(reader.readFrames([&](uint32_t n, const std::vector<uint8_t>& raw) {
        EXPECT_EQ(n, read.size());
        read.push_back(raw);
    }),
              9u);
    EXPECT_EQ(read, frames);
}

TEST_F(Zelm2Png, BrokenFilesAreRefused)
{
    record(kip::GRAY_8_BYTE, 16, 8, 3, {}, 0);
    const Bytes good = readFile(path);
    const auto top = walk(good, 0, good.size());
    // The second frame chunk of the first RIFF part's movi list is the one damaged below.
    const Chunk& secondFrame = top[0].child("LIST", "movi").children.at(1);
    Bytes corrupt = good;
    // Flipping one byte of its compressed data makes it fail to decode, and the error names frame
    // 1, the zero-based number.
    corrupt[secondFrame.content() + 10] ^= 0xFF;
    // Cutting the file 5 bytes into that frame leaves the first RIFF header claiming more bytes
    // than the file holds, so the top-level walk refuses it before any frame is read.
    Bytes truncated(good.begin(), good.begin() + std::ptrdiff_t(secondFrame.content() + 5));
    Bytes notAvi = good;
    // Byte 8 is the first byte of the RIFF's form type, so the form type is no longer "AVI ".
    notAvi[8] = 'X';

    // A well-formed AVI whose stream format is written by the DIB codec, so only the zelm check
    // can refuse it.
    KmmAviWriter dibWriter;
    dibWriter.setCodec(kDIB, noBlock(), false);
    dibWriter.createAviSet(dir / "dib.avi", 0);
    dibWriter.addFrame(makeImage(kip::GRAY_8_BYTE, 16, 8, 0));
    dibWriter.close();

    const std::vector<std::pair<Bytes, std::string>> cases = {
        {corrupt, "frame 1 does not decode"},
        {truncated, "a chunk crosses its list's end"},
        {notAvi, "not an AVI file"},
        {readFile(dir / "dib.avi"), "the stream format is no zelm format"},
        {Bytes(), "not an AVI file"},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        // readFrames is called without open, so each refusal comes from the open it runs first.
        ZelmAviReader reader = memoryReader(bytes);
        uint32_t frames = 0;
        try {
            reader.readFrames([&](uint32_t, const std::vector<uint8_t>&) { ++frames; });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // The program reports the same and fails.
        const std::string file = dir / "case.avi";
        // The same bytes go through the program, whose output must hold the same message and whose
        // exit status must be non-zero.
        KuTempDir::writeBytes(file, std::string(bytes.begin(), bytes.end()));
        int status = 0;
        const std::string out = run(tool() + " " + shellQuoted(file) + " " + shellQuoted(prefix), status);
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find(message), std::string::npos) << out;
    }
}

// The prefix's folder is made when missing, as in the README's "frames/capture_", relative to the
// current folder too; one that cannot be made is named with the reason, and nothing is written.
TEST_F(Zelm2Png, ThePrefixsFolderIsMade)
{
    record(kip::GRAY_8_BYTE, 16, 8, 2, {}, 0);
    int status = 0;
    // Two missing folder levels are made in one run.
    std::string out =
        run(tool() + " " + shellQuoted(path) + " " + shellQuoted(dir / "frames/deeper/capture_"), status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(std::filesystem::exists(dir / "frames/deeper/capture_000001.png")) << out;

    // A relative prefix is resolved against the folder the tool is started in.
    out = run("cd " + shellQuoted(dir.path()) + " && " + tool() + " rec.avi frames/capture_", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(std::filesystem::exists(dir / "frames/capture_000000.png")) << out;

    // A file named blocker stands where a folder is needed, so blocker/sub cannot be made and the
    // system's reason, "Not a directory", must appear in the output.
    KuTempDir::writeBytes(dir / "blocker", "a file");
    out = run(tool() + " " + shellQuoted(path) + " " + shellQuoted(dir / "blocker/sub/capture_"), status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("cannot create the folder " + (dir / "blocker/sub")), std::string::npos) << out;
    EXPECT_NE(out.find("Not a directory"), std::string::npos) << out;
}

} // namespace
