// Image statistics: kip::getMeanAndMax and kip::getRgbMeanAndMax on KipImage objects.

#include "image/kipimage.h"
#include "image/kipimagestatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

using namespace kip;

namespace {

using Bytes = std::vector<uint8_t>;

// An image over the given rows (each row padded with 99 up to pitch; pitch 0: no padding).
KipImage image(uint32_t format, uint32_t modifier, int w, const std::vector<Bytes>& rows, uint32_t pitch = 0,
               const Bytes& lut = {})
{
    const KipImageFormat f(format, modifier, KuSize<int>(w, int(rows.size())));
    const uint32_t line = uint32_t(f.getLineBytes());
    if (!pitch)
        pitch = line;
    Bytes data(rows.size() * pitch, 99);
    for (std::size_t y = 0; y < rows.size(); ++y)
        std::copy(rows[y].begin(), rows[y].end(), data.begin() + long(y * pitch));
    return KipImage(f, pitch, KipImage::Buffer(uint32_t(data.size()), data.data()),
                    KipImage::Buffer(uint32_t(lut.size()), lut.data()));
}

std::array<int, 2> meanMax(const KipImage& im, bool useLut, uint8_t preset = 7)
{
    uint8_t mean = preset, max = preset;
    getMeanAndMax(im, mean, max, useLut);
    return {mean, max};
}

std::array<int, 6> rgb(const KipImage& im, bool useLut)
{
    uint8_t v[6] = {7, 7, 7, 7, 7, 7};
    getRgbMeanAndMax(im, v[0], v[1], v[2], v[3], v[4], v[5], useLut);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

// 10-bit samples in two bytes: bits 9..2, then bits 1..0 (upper bits of byte 1 set to show they
// are ignored).
Bytes tenBit(const std::vector<int>& values)
{
    Bytes b;
    for (int v : values) {
        b.push_back(uint8_t(v >> 2));
        b.push_back(uint8_t((v & 3) | 0xA4));
    }
    return b;
}

Bytes invertedTable()
{
    Bytes t(256);
    for (int i = 0; i < 256; ++i)
        t[std::size_t(i)] = uint8_t(255 - i);
    return t;
}

TEST(ImageStatistics, GrayWithAndWithoutTable)
{
    const KipImage plain = image(GRAY_8_BYTE, 0, 4, {{10, 20, 30, 250}});
    EXPECT_EQ(meanMax(plain, true), (std::array<int, 2>{77, 250}));
    const KipImage tabled = image(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8, 4, {{10, 20, 30, 250}}, 0, invertedTable());
    EXPECT_EQ(meanMax(tabled, true), (std::array<int, 2>{177, 245}));
    EXPECT_EQ(meanMax(tabled, false), (std::array<int, 2>{77, 250}));
    EXPECT_EQ(rgb(tabled, true), (std::array<int, 6>{177, 177, 177, 245, 245, 245}));
}

TEST(ImageStatistics, PaddingDoesNotCount)
{
    EXPECT_EQ(meanMax(image(GRAY_8_BYTE, 0, 2, {{10, 20}, {30, 40}}, 4), false), (std::array<int, 2>{25, 40}));
    // wide rows take the vector path; padding of 99 beside values of at most 40
    std::vector<Bytes> rows(3, Bytes(37));
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 37; ++x)
            rows[y][x] = uint8_t((x + 3 * y) % 41);
    uint64_t sum = 0;
    for (const auto& r : rows)
        for (uint8_t v : r)
            sum += v;
    EXPECT_EQ(meanMax(image(GRAY_8_BYTE, 0, 37, rows, 44), false), (std::array<int, 2>{int(sum / 111), 40}));
}

TEST(ImageStatistics, TenBitGray)
{
    const KipImage im = image(GRAY_10_WORD, 0, 4, {tenBit({1023, 512, 4, 300})});
    EXPECT_EQ(meanMax(im, true), (std::array<int, 2>{114, 255}));
    EXPECT_EQ(rgb(im, true), (std::array<int, 6>{114, 114, 114, 255, 255, 255}));
    // through the 1-channel 10-to-16 table: the high byte of each entry, on the 8-bit scale
    Bytes table(2048);
    for (int v = 0; v < 1024; ++v) {
        table[std::size_t(2 * v)] = 0x55;
        table[std::size_t(2 * v + 1)] = uint8_t(255 - v / 4);
    }
    const KipImage tabled = image(GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 4, {tenBit({1023, 512, 4, 300})}, 0, table);
    // high bytes 0, 127, 254, 180
    EXPECT_EQ(meanMax(tabled, true), (std::array<int, 2>{(0 + 127 + 254 + 180) / 4, 254}));
    EXPECT_EQ(meanMax(tabled, false), (std::array<int, 2>{114, 255}));
}

TEST(ImageStatistics, ColourFormats)
{
    const KipImage argb = image(ARGB_4X8_DWORD, 0, 2, {{10, 20, 30, 255, 200, 100, 0, 0}});
    EXPECT_EQ(meanMax(argb, false), (std::array<int, 2>{60, 100}));
    EXPECT_EQ(rgb(argb, false), (std::array<int, 6>{15, 60, 105, 30, 100, 200}));
    const KipImage bgr = image(BGR_3X8_BYTE, 0, 2, {{10, 20, 30, 200, 100, 0}});
    EXPECT_EQ(meanMax(bgr, false), (std::array<int, 2>{60, 100}));
    EXPECT_EQ(rgb(bgr, false), (std::array<int, 6>{15, 60, 105, 30, 100, 200}));
    // RGB565 with the top bits repeated: 0xF800 is red 255, 0x07E0 green 255, 0x0841 is 8, 8, 8
    const KipImage rgb565 = image(RGB_565_WORD, 0, 3, {{0x00, 0xF8, 0xE0, 0x07, 0x41, 0x08}});
    EXPECT_EQ(meanMax(rgb565, false), (std::array<int, 2>{(85 + 85 + 8) / 3, 85}));
    EXPECT_EQ(rgb(rgb565, false), (std::array<int, 6>{(255 + 8) / 3, (255 + 8) / 3, 8 / 3, 255, 255, 8}));
}

TEST(ImageStatistics, UnsupportedFormats)
{
    const KipImage yuyv = image(YUYV_4X8_BYTE, 0, 2, {{1, 2, 3, 4}});
    EXPECT_EQ(meanMax(yuyv, false, 7), (std::array<int, 2>{7, 7}));
    EXPECT_EQ(rgb(yuyv, false), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
    const KipImage hls = image(HLS_3X8_BYTE, 0, 1, {{1, 2, 3}});
    EXPECT_EQ(meanMax(hls, false, 9), (std::array<int, 2>{9, 9}));
    EXPECT_EQ(rgb(image(INDEXED_8_BYTE, 0, 2, {{1, 2}}), false), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
    // indexed and Bayer images measure their raw bytes in getMeanAndMax
    EXPECT_EQ(meanMax(image(INDEXED_8_BYTE, 0, 2, {{10, 30}}), false), (std::array<int, 2>{20, 30}));
    EXPECT_EQ(meanMax(image(BAYER_GBRG_8_BYTE, 0, 2, {{10, 30}}), false), (std::array<int, 2>{20, 30}));
}

TEST(ImageStatistics, BayerChannels)
{
    const std::vector<Bytes> rows = {{100, 50, 100, 50}, {60, 200, 60, 200}};
    EXPECT_EQ(rgb(image(BAYER_RGGB_8_BYTE, 0, 4, rows), false), (std::array<int, 6>{100, 55, 200, 100, 60, 200}));
    const std::vector<Bytes> rows10 = {tenBit({400, 200, 400, 200}), tenBit({240, 800, 240, 800})};
    EXPECT_EQ(rgb(image(BAYER_RGGB_10_WORD, 0, 4, rows10), false), (std::array<int, 6>{100, 55, 200, 100, 60, 200}));
    // a 4-channel 10-to-16 table whose high bytes are the value / 4: the results are shifted again
    Bytes table(8192);
    for (int ch = 0; ch < 4; ++ch)
        for (int v = 0; v < 1024; ++v)
            table[std::size_t(2048 * ch + 2 * v + 1)] = uint8_t(v / 4);
    const KipImage tabled = image(BAYER_RGGB_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, 4, rows10, 0, table);
    EXPECT_EQ(rgb(tabled, true), (std::array<int, 6>{25, 13, 50, 25, 15, 50}));
    EXPECT_EQ(rgb(tabled, false), (std::array<int, 6>{100, 55, 200, 100, 60, 200}));
    // the 8-bit 4-channel table: red through channel 0, green 1, blue 2
    Bytes table8(1024);
    for (int i = 0; i < 256; ++i) {
        table8[std::size_t(i)] = uint8_t(i / 2);
        table8[std::size_t(256 + i)] = uint8_t(i);
        table8[std::size_t(512 + i)] = uint8_t(255 - i);
    }
    const KipImage tabled8 = image(BAYER_RGGB_8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8, 4, rows, 0, table8);
    EXPECT_EQ(rgb(tabled8, true), (std::array<int, 6>{50, 55, 55, 50, 60, 55}));
}

TEST(ImageStatistics, BayerPhaseFollowsThePixelPositionForOddWidths)
{
    // RGGB 3 x 2: R G R / G B G. Counted by the pixel's own tile position on both rows.
    const KipImage im = image(BAYER_RGGB_8_BYTE, 0, 3, {{100, 50, 100}, {50, 200, 50}});
    EXPECT_EQ(rgb(im, false), (std::array<int, 6>{200 * 4 / 6, 150 * 2 / 6, 200 * 4 / 6, 100, 50, 200}));
    // the other three patterns put the same samples on other channels
    const KipImage gbrg = image(BAYER_GBRG_8_BYTE, 0, 3, {{50, 200, 50}, {100, 50, 100}});
    EXPECT_EQ(rgb(gbrg, false), (std::array<int, 6>{200 * 4 / 6, 150 * 2 / 6, 200 * 4 / 6, 100, 50, 200}));
}

TEST(ImageStatistics, ScaledBayerMeansStayWithinTheByte)
{
    // a single red pixel counts as a quarter of the frame: 4 x 255 is held at 255
    EXPECT_EQ(rgb(image(BAYER_RGGB_8_BYTE, 0, 1, {{255}}), false), (std::array<int, 6>{255, 0, 0, 255, 0, 0}));
}

TEST(ImageStatistics, EmptyImageGivesZero)
{
    const KipImage empty(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(0, 5)));
    EXPECT_EQ(meanMax(empty, false, 7), (std::array<int, 2>{0, 0}));
    EXPECT_EQ(rgb(empty, false), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
    const KipImage emptyBayer(KipImageFormat(BAYER_BGGR_10_WORD, 0, KuSize<int>(4, 0)));
    EXPECT_EQ(rgb(emptyBayer, false), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
}

// Sums above 32 bits: a 10-bit frame of 2600 x 1700 at 1023 sums to 4.5e9 (getMeanAndMax) and
// its red samples, scaled by 4, to 4.5e9 as well.
TEST(ImageStatistics, LargeTenBitFramesDoNotOverflow)
{
    for (uint32_t format : {uint32_t(GRAY_10_WORD), uint32_t(BAYER_GRBG_10_WORD)}) {
        KipImage im(KipImageFormat(format, 0, KuSize<int>(2600, 1700)));
        uint8_t* p = im.getDataBuffer().getPtr();
        for (uint32_t i = 0; i < im.getDataBuffer().getLength(); ++i)
            p[i] = 0xFF; // every sample 1023
        EXPECT_EQ(meanMax(im, false), (std::array<int, 2>{255, 255}));
        if (format != GRAY_10_WORD) {
            EXPECT_EQ(rgb(im, false), (std::array<int, 6>{255, 255, 255, 255, 255, 255}));
        }
    }
}

// Pixels that are not in the image's buffer are not read: a data buffer cut below the end of
// the last row, and run-length-encoded data (tokens, not rows), measure as 0.
TEST(ImageStatistics, ImagesWhoseBufferDoesNotHoldTheRowsGiveZero)
{
    KipImage cut = image(GRAY_8_BYTE, 0, 2, {{10, 20}, {30, 40}}, 4);
    cut.getDataBuffer().setLength(5);
    EXPECT_EQ(meanMax(cut, false), (std::array<int, 2>{0, 0}));
    EXPECT_EQ(rgb(cut, false), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
    KipImage exact = image(GRAY_8_BYTE, 0, 2, {{10, 20}, {30, 40}}, 4);
    exact.getDataBuffer().setLength(6); // exactly the two rows without the last padding
    EXPECT_EQ(meanMax(exact, false), (std::array<int, 2>{25, 40}));

    KipImage bayer = image(BAYER_RGGB_8_BYTE, 0, 4, {{100, 50, 100, 50}, {60, 200, 60, 200}});
    bayer.getDataBuffer().setLength(7);
    EXPECT_EQ(rgb(bayer, false), (std::array<int, 6>{0, 0, 0, 0, 0, 0}));

    const KipImage rle = image(GRAY_8_BYTE, RUN_LENGTH_ENCODED, 4, {{10, 2, 30, 2}});
    EXPECT_EQ(meanMax(rle, false), (std::array<int, 2>{0, 0}));
}

TEST(ImageStatistics, TableOnlyWithUseLutBitAndFullTable)
{
    const KipImage noBit = image(GRAY_8_BYTE, 0, 2, {{10, 20}});
    EXPECT_EQ(meanMax(noBit, true), (std::array<int, 2>{15, 20}));
    KipImage shortTable = image(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8, 2, {{10, 20}}, 0, invertedTable());
    shortTable.getLutBuffer().setLength(100);
    EXPECT_EQ(meanMax(shortTable, true), (std::array<int, 2>{15, 20}));
}

} // namespace

// 8-bit Bayer frames are read 16 bytes at a time; the means and maxima must be those of a walk of
// every pixel into the channel of its tile position, for every phase, odd sizes and a padded pitch.
TEST(ImageStatistics, BayerBytesEqualTheWalkOfEveryPixel)
{
    struct Phase
    {
        uint32_t format;
        int tile[4]; // channel at (x mod 2, y mod 2): index 2 (y mod 2) + (x mod 2)
    };
    const Phase phases[] = {{BAYER_GBRG_8_BYTE, {1, 2, 0, 1}},
                            {BAYER_BGGR_8_BYTE, {2, 1, 1, 0}},
                            {BAYER_GRBG_8_BYTE, {1, 0, 2, 1}},
                            {BAYER_RGGB_8_BYTE, {0, 1, 1, 2}}};
    const std::array<int, 3> sizes[] = {{1, 1, 0}, {15, 3, 0}, {16, 2, 0}, {17, 5, 0}, {33, 4, 40}, {67, 9, 80}, {250, 31, 0}};
    uint32_t seed = 3;
    for (const Phase& phase : phases)
        for (const auto& [w, h, pitch] : sizes) {
            SCOPED_TRACE(testing::Message() << std::hex << phase.format << std::dec << " " << w << "x" << h);
            std::vector<Bytes> rows(static_cast<std::size_t>(h), Bytes(static_cast<std::size_t>(w)));
            uint64_t sum[3] = {}, count[3] = {};
            int max[3] = {};
            // Each channel its own range, so that a value counted for the wrong one shows.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    const int ch = phase.tile[2 * (y & 1) + (x & 1)];
                    const int v = int((seed >> 16) % uint32_t(60 + 60 * ch)) + 20 * ch;
                    rows[std::size_t(y)][std::size_t(x)] = uint8_t(v);
                    sum[ch] += uint64_t(v), ++count[ch], max[ch] = std::max(max[ch], v);
                }
            const uint64_t n = uint64_t(w) * uint64_t(h);
            const uint64_t scale[3] = {4, 2, 4};
            std::array<int, 6> expected{};
            for (int ch = 0; ch < 3; ++ch) {
                expected[std::size_t(ch)] = int(std::min<uint64_t>(sum[ch] * scale[ch] / n, 255));
                expected[std::size_t(3 + ch)] = max[ch];
            }
            EXPECT_EQ(rgb(image(phase.format, 0, w, rows, uint32_t(pitch)), false), expected);
        }
}
