// What the simulated grabbing designs make of a colour mosaic, and their runs.
#include "sim/fpgapixels.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sim;

namespace {

using ePixels = FpgaGrabEngine::tPort::ePixels;

// A mosaic of width x height pixels under the filter `order` of a scene of one colour.
std::vector<uint8_t> mosaicOf(uint32_t width, uint32_t height, eColorFilter order, const uint8_t (&rgb)[3])
{
    std::vector<uint8_t> m(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            m[size_t(y) * width + x] = rgb[SensorScene::filterChannel(order, x, y)];
    return m;
}

} // namespace

TEST(SimFpgaPixels, AnEvenColourInterpolatesToItselfInEveryOrderAndKind)
{
    const uint8_t rgb[3] = {200, 100, 40};
    for (const eColorFilter order : {eColorFilter::RGGB, eColorFilter::GRBG, eColorFilter::GBRG, eColorFilter::BGGR}) {
        SCOPED_TRACE(int(order));
        for (const uint32_t border : {2u, 4u}) {
            const uint32_t w = 6, h = 4;
            const std::vector<uint8_t> mosaic = mosaicOf(w + border, h + border, order, rgb);
            std::vector<uint8_t> bgr(w * h * 3), words(w * h * 2), grey(w * h);
            interpolateMosaic(mosaic.data(), w, h, border, order, ePixels::BGR24, bgr.data());
            interpolateMosaic(mosaic.data(), w, h, border, order, ePixels::RGB565, words.data());
            interpolateMosaic(mosaic.data(), w, h, border, order, ePixels::GREY8, grey.data());
            const uint16_t word = uint16_t((200 >> 3) << 11 | (100 >> 2) << 5 | (40 >> 3));
            for (uint32_t i = 0; i < w * h; ++i) {
                EXPECT_EQ(bgr[3 * i], 40);
                EXPECT_EQ(bgr[3 * i + 1], 100);
                EXPECT_EQ(bgr[3 * i + 2], 200);
                EXPECT_EQ(words[2 * i] | words[2 * i + 1] << 8, word);
                EXPECT_EQ(grey[i], (77 * 200 + 151 * 100 + 28 * 40) >> 8);
            }
        }
    }
}

TEST(SimFpgaPixels, RunsCountUpTo255AndEndWithTheEndTokenOrTheFillTokenWhenShort)
{
    std::vector<uint8_t> data(300, 7);
    data.push_back(9);
    std::vector<uint8_t> out(16);
    ASSERT_EQ(encodeRuns(data.data(), data.size(), out.data(), out.size()), 8u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), (std::vector<uint8_t>{7, 255, 7, 45, 9, 1, 0, 0}));
    // room for two runs and the token that ends them: the rest of the image is 0
    ASSERT_EQ(encodeRuns(data.data(), data.size(), out.data(), 6), 6u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), (std::vector<uint8_t>{7, 255, 7, 45, 1, 0}));
}
