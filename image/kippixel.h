#pragma once
// Pixel encoders every conversion kernel shares, so that all routes to one target format give the
// same bytes (colour-space, Bayer, grey/YUYV and run-length kernels).

#include <cstdint>
#include <cstring>

namespace kip::pixel {

inline void putArgb(uint8_t* d, int r, int g, int b)
{
    d[0] = uint8_t(b);
    d[1] = uint8_t(g);
    d[2] = uint8_t(r);
    d[3] = 255;
}

inline uint16_t rgb565(int r, int g, int b)
{
    return uint16_t(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | ((b & 0xFF) >> 3));
}

inline void put565(uint8_t* d, int r, int g, int b)
{
    uint16_t w = rgb565(r, g, b);
    std::memcpy(d, &w, 2); // little-endian word
}

inline void putBgr(uint8_t* d, int r, int g, int b)
{
    d[0] = uint8_t(b);
    d[1] = uint8_t(g);
    d[2] = uint8_t(r);
}

inline uint8_t gray8(int r, int g, int b)
{
    return uint8_t((77 * r + 151 * g + 28 * b) >> 8);
}

inline uint8_t yuvY(int r, int g, int b)
{
    return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// One YUYV macropixel Y0 U Y1 V from two pixels; shifts are arithmetic, results stored as low byte.
inline void putYuyvPair(uint8_t* d, int r0, int g0, int b0, int r1, int g1, int b1)
{
    d[0] = yuvY(r0, g0, b0);
    d[1] = uint8_t(((112 * (b0 + b1) - 74 * (g0 + g1) - 38 * (r0 + r1) + 256) >> 9) + 128);
    d[2] = yuvY(r1, g1, b1);
    d[3] = uint8_t(((112 * (r0 + r1) - 94 * (g0 + g1) - 18 * (b0 + b1) + 256) >> 9) + 128);
}

} // namespace kip::pixel

namespace kip::pixel {

// Row placement of the same-width conversions of grey and YUYV sources: where source row y lands
// in the target. A woven frame (INTERLACED_FRAME with exactly one of ORDER_TFF / ORDER_BFF) has
// its first field in the upper rows of the source; TFF sends it to the even target rows, BFF to
// the odd ones. For an odd height the field that goes to the even rows is the longer one, so the
// rows stay a permutation of 0..h-1. A target of exactly 2h rows doubles every row of an unwoven
// source. The vertical flip mirrors the result (row r -> rows - 1 - r).
class RowPlacement
{
public:
    RowPlacement(uint32_t sourceModifier, int sourceHeight, uint32_t targetHeight, bool verticalFlip)
        : m_flip(verticalFlip)
    {
        constexpr uint32_t frame = 0x20, tff = 0x80000, bff = 0x100000;
        const bool isFrame = (sourceModifier & frame) != 0;
        const bool hasTff = (sourceModifier & tff) != 0, hasBff = (sourceModifier & bff) != 0;
        m_rows = sourceHeight;
        if (isFrame && hasTff && !hasBff) {
            m_mode = TopFieldFirst;
            m_split = (sourceHeight + 1) / 2;
        } else if (isFrame && hasBff && !hasTff) {
            m_mode = BottomFieldFirst;
            m_split = sourceHeight / 2;
        } else if (sourceHeight > 0 && uint64_t(targetHeight) == 2 * uint64_t(sourceHeight)) {
            m_mode = Doubled;
            m_rows = 2 * sourceHeight;
        }
    }

    bool doubled() const { return m_mode == Doubled; }
    // Rows the placement writes: h, or 2h when doubling.
    int targetRows() const { return m_rows; }

    // Target row of source row y (the first of the two rows when doubling).
    int row(int y) const
    {
        int r = y;
        switch (m_mode) {
        case Plain: break;
        case TopFieldFirst: r = y < m_split ? 2 * y : 2 * (y - m_split) + 1; break;
        case BottomFieldFirst: r = y < m_split ? 2 * y + 1 : 2 * (y - m_split); break;
        case Doubled: r = 2 * y; break;
        }
        return m_flip ? m_rows - 1 - r : r;
    }
    // The second target row of source row y when doubling.
    int secondRow(int y) const { return m_flip ? row(y) - 1 : row(y) + 1; }

private:
    enum Mode { Plain, TopFieldFirst, BottomFieldFirst, Doubled };
    Mode m_mode = Plain;
    bool m_flip;
    int m_split = 0;
    int m_rows = 0;
};

} // namespace kip::pixel
