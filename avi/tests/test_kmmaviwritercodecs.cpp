// Recordings with each codec, decoded by ffmpeg and compared with the source pixels.

#include "aviwritertest.h"

#include <cmath>

using namespace avitest;

namespace {

class AviWriterCodecs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
    }

    KuTempDir dir;
    std::string path = dir / "rec.avi";
    std::string scratch = dir / "frames.raw";
};

// The picture's rows as ffmpeg gives them (top first, no padding): DIB rows are stored bottom-up,
// 'YUY2' rows top-down. keep: the bytes of each pixel that are compared; repeat: how often
// (grey as RGB).
Bytes expectedPicture(const KipImage& image, uint32_t keep, uint32_t repeat = 1)
{
    const KipImageFormat& format = image.getFormat();
    const uint32_t bytesPerPixel = format.getBytesPerPixel();
    const bool bottomUp = format.getColorFormat() != kip::YUYV_4X8_BYTE;
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    Bytes picture;
    for (uint32_t y = 0; y < format.getHeight(); ++y) {
        // For a bottom-up picture of height 6, output row 0 reads stored row 5 and row 5 reads row
        // 0. The row offset is widened to 64 bits before it is multiplied by the pitch, and
        // stepping by pitch skips any row padding.
        const unsigned char* row = data + uint64_t(bottomUp ? format.getHeight() - 1 - y : y) * image.getPitch();
        // Each pixel gives its first keep bytes, repeat times. Grey with keep 1 and repeat 3
        // yields v v v, which is how rgb24 shows a palette grey. ARGB with keep 3 drops its
        // remaining byte and so compares as bgr24.
        for (uint32_t x = 0; x < format.getWidth(); ++x)
            for (uint32_t r = 0; r < repeat; ++r)
                picture.insert(picture.end(), row + x * bytesPerPixel, row + x * bytesPerPixel + keep);
    }
    return picture;
}

// 'DIB ' and 'FFV1' are lossless: ffmpeg gives back every pixel of every frame.
TEST_F(AviWriterCodecs, LosslessRecordingsDecodeToTheSource)
{
    struct Case
    {
        uint32_t colorFormat;
        const char* pixelFormat; // ffmpeg's name of the compared bytes
        uint32_t keep;
        uint32_t repeat;
    };
    // Grey through its palette: as RGB, each value three times.
    const std::vector<Case> cases = {
        {kip::GRAY_8_BYTE, "rgb24", 1, 3},
        {kip::BGR_3X8_BYTE, "bgr24", 3, 1},
        {kip::ARGB_4X8_DWORD, "bgr24", 3, 1},
        {kip::YUYV_4X8_BYTE, "yuyv422", 2, 1},
    };
    // 8-bit rows of 18 bytes and 24-bit rows of 54 bytes are not multiples of 4, so DIB rows get
    // padded to 20 and 56 bytes. The decoded rows carry no padding.
    constexpr int kWidth = 18; // rows padded for the 8- and 24-bit DIBs
    constexpr int kHeight = 6;
    constexpr uint32_t kFrames = 3;
    // Every codec runs every case, giving eight recordings, each in the same path and overwriting
    // the one before.
    for (uint32_t codec : {kDIB, kFFV1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.pixelFormat) + " " + std::to_string(c.colorFormat) + " codec " +
                         std::to_string(codec));
            KmmAviWriter writer;
            writer.setCodec(codec, noBlock(), false);
            writer.createAviSet(path, 0);
            Bytes expected;
            for (uint32_t n = 0; n < kFrames; ++n) {
                const KipImage image = makeImage(c.colorFormat, kWidth, kHeight, n);
                writer.addFrame(image);
                // The expected bytes come from the same image that was just handed to the writer.
                // Frame n's expected bytes follow frame n-1's, in ffmpeg's output order.
                const Bytes picture = expectedPicture(image, c.keep, c.repeat);
                expected.insert(expected.end(), picture.begin(), picture.end());
            }
            writer.close();
            expectReadable(path, kFrames);
            const Bytes decoded = decodeWithFfmpeg(path, c.pixelFormat, scratch);
            // The size is checked first so the byte loop cannot read past decoded. ASSERT stops at
            // the first differing byte instead of reporting every one after it.
            ASSERT_EQ(decoded.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(decoded[i], expected[i]) << "byte " << i;
        }
    }
}

// A picture without sharp edges, as cameras mostly see.
KipImage smoothImage(uint32_t colorFormat, int width, int height, uint32_t n)
{
    KipImage image(KipImageFormat(colorFormat, 0, KuSize<int>(width, height)));
    unsigned char* p = image.getDataBuffer().getPtr();
    const uint32_t bytesPerPixel = image.getFormat().getBytesPerPixel();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (uint32_t c = 0; c < bytesPerPixel; ++c)
                p[y * image.getPitch() + x * bytesPerPixel + c] = uint8_t(
                    128 + 60 * std::sin((x + 3.0 * n) / (9.0 + 4 * c)) + 50 * std::cos(y / (7.0 + 3 * c)));
    return image;
}

TEST_F(AviWriterCodecs, MjpegAtQuality90KeepsThePicture)
{
    struct Case
    {
        uint32_t colorFormat;
        const char* pixelFormat;
        uint32_t keep;
    };
    for (const Case& c : {Case{kip::GRAY_8_BYTE, "gray", 1}, Case{kip::BGR_3X8_BYTE, "bgr24", 3}}) {
        SCOPED_TRACE(c.pixelFormat);
        KmmAviWriter writer;
        writer.setCodec(kMJPG, settingsBlock(kMJPG, 9000), true);
        writer.createAviSet(path, 0);
        Bytes expected;
        for (uint32_t n = 0; n < 4; ++n) {
            const KipImage image = smoothImage(c.colorFormat, 96, 64, n);
            writer.addFrame(image);
            const Bytes picture = expectedPicture(image, c.keep);
            expected.insert(expected.end(), picture.begin(), picture.end());
        }
        writer.close();
        expectReadable(path, 4);
        const Bytes f = readFile(path);
        const auto top = walk(f, 0, f.size());
        // In AVI, '00dc' tags a compressed video chunk of stream 0. The first entry of the movi
        // list must be a frame of that kind.
        EXPECT_EQ(top.at(0).child("LIST", "movi").children.at(0).id, "00dc");
        const Bytes decoded = decodeWithFfmpeg(path, c.pixelFormat, scratch);
        ASSERT_EQ(decoded.size(), expected.size());
        double squares = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            squares += (double(decoded[i]) - expected[i]) * (double(decoded[i]) - expected[i]);
        // PSNR = 10·log10(255²/MSE). The 35 dB bound allows a mean squared error up to
        // 65025/10^3.5 ≈ 20.6. The 1e-9 floor keeps log10 finite when every byte matches.
        const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squares / double(expected.size()), 1e-9));
        EXPECT_GE(psnr, 35.0);
    }
}

} // namespace
