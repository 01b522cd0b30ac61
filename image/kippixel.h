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
