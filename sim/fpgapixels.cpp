/*
 * Turns a colour sensor's bordered 8-bit mosaic into grey, RGB565 or B-G-R pixels, and encodes
 * bytes in two-byte runs. interpolateMosaic picks a pixel writer for the requested format and runs
 * one template loop with it; each writer supplies its byte count and a put that packs the
 * interpolated red, green and blue. encodeRuns stands alone.
 */
#include "sim/fpgapixels.h"

#include <algorithm>

namespace sim {

namespace {

using ePixels = FpgaGrabEngine::tPort::ePixels;

struct Grey8Pixel
{
    static constexpr uint32_t kBytes = 1;
    // The weights sum to 256, so white stays white: 77·255 + 151·255 + 28·255 = 65280, and 65280
    // >> 8 = 255.
    static void put(uint8_t* out, uint32_t r, uint32_t g, uint32_t b) { *out = uint8_t((77 * r + 151 * g + 28 * b) >> 8); }
};

struct Rgb565Pixel
{
    static constexpr uint32_t kBytes = 2;
    static void put(uint8_t* out, uint32_t r, uint32_t g, uint32_t b)
    {
        // Keeps the top 5, 6 and 5 bits; for example r = g = b = 255 gives 31 << 11 | 63 << 5 | 31
        // = 0xFFFF, stored low byte first.
        const uint32_t word = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
        out[0] = uint8_t(word);
        out[1] = uint8_t(word >> 8);
    }
};

struct Bgr24Pixel
{
    static constexpr uint32_t kBytes = 3;
    static void put(uint8_t* out, uint32_t r, uint32_t g, uint32_t b)
    {
        out[0] = uint8_t(b);
        out[1] = uint8_t(g);
        out[2] = uint8_t(r);
    }
};

template <class Pixel>
void interpolateAs(const uint8_t* mosaic, uint32_t width, uint32_t height, uint32_t border, eColorFilter order,
                   uint8_t* out)
{
    // Rows of the mosaic include the border; shifting by half the border puts image pixel (0, 0)
    // where cy - 1 and cx - 1 still lie inside the mosaic, which needs a border of at least 2.
    const size_t stride = size_t(width) + border;
    const uint32_t half = border / 2;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t cy = y + half;
        const uint8_t* up = mosaic + (cy - 1) * stride;
        const uint8_t* mid = up + stride;
        const uint8_t* down = mid + stride;
        // the colours of the row's even and odd columns, and of the columns of the rows beside it
        const uint32_t here[2] = {SensorScene::filterChannel(order, 0, cy), SensorScene::filterChannel(order, 1, cy)};
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t cx = x + half;
            // The filter colour alternates with the column's parity in mosaic coordinates, so the
            // channel comes from here[] by cx & 1.
            const uint32_t centre = here[cx & 1];
            const uint32_t c = mid[cx];
            const uint32_t across = (uint32_t(mid[cx - 1]) + mid[cx + 1]) >> 1;
            const uint32_t along = (uint32_t(up[cx]) + down[cx]) >> 1;
            uint32_t rgb[3];
            rgb[centre] = c;
            if (centre == 1) {
                // green: its row's neighbours carry one of the others, its column's the other
                rgb[here[(cx + 1) & 1]] = across;
                // Channels 0 and 2 sum to 2, so 2 - c names whichever of red and blue the row's
                // neighbours do not carry.
                rgb[2 - here[(cx + 1) & 1]] = along;
            } else {
                // At a red or blue pixel, green is the mean of the four edge neighbours and the
                // opposite colour the mean of the four diagonals.
                rgb[1] = (uint32_t(mid[cx - 1]) + mid[cx + 1] + up[cx] + down[cx]) >> 2;
                rgb[2 - centre] = (uint32_t(up[cx - 1]) + up[cx + 1] + down[cx - 1] + down[cx + 1]) >> 2;
            }
            Pixel::put(out, rgb[0], rgb[1], rgb[2]);
            out += Pixel::kBytes;
        }
    }
}

} // namespace

void interpolateMosaic(const uint8_t* mosaic, uint32_t width, uint32_t height, uint32_t border, eColorFilter order,
                       ePixels pixels, uint8_t* out)
{
    // SENSOR writes nothing into out.
    switch (pixels) {
    case ePixels::GREY8:
        interpolateAs<Grey8Pixel>(mosaic, width, height, border, order, out);
        break;
    case ePixels::RGB565:
        interpolateAs<Rgb565Pixel>(mosaic, width, height, border, order, out);
        break;
    case ePixels::BGR24:
        interpolateAs<Bgr24Pixel>(mosaic, width, height, border, order, out);
        break;
    case ePixels::SENSOR:
        break;
    }
}

size_t encodeRuns(const uint8_t* data, size_t length, uint8_t* out, size_t capacity)
{
    size_t used = 0;
    size_t i = 0;
    while (i < length) {
        const uint8_t value = data[i];
        // A run is capped at 255 bytes so that its count fits in one byte; 600 equal bytes become
        // runs of 255, 255 and 90.
        const size_t end = std::min(length, i + 255);
        size_t j = i + 1;
        while (j < end && data[j] == value)
            ++j;
        // room for this run and the token that ends the runs
        if (used + 4 > capacity) {
            // With capacity 6 and three different bytes, the first two runs fill bytes 0 to 3, and
            // the third finds 4 + 4 > 6, so 1, 0 takes bytes 4 and 5 and 6 is returned.
            out[used++] = 1;
            out[used++] = 0;
            return used;
        }
        out[used++] = value;
        out[used++] = uint8_t(j - i);
        i = j;
    }
    // Empty input writes only this 0, 0 and returns 2.
    out[used++] = 0;
    out[used++] = 0;
    return used;
}

} // namespace sim
