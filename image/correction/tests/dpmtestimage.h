#pragma once
// Images for the defective pixel tests: a gray or Bayer image of the filter's formats with pixel
// values set and read as the filter sees them (8-bit bytes or 10-bit words (b0 << 2) | (b1 & 3)).

#include "image/kipimage.h"

#include <cstdint>
#include <functional>

namespace zeltest {

inline bool isTenBit(uint32_t colorFormat)
{
    return kip::getBytesPerPixel(colorFormat) == 2;
}

inline void setPixel(KipImage& image, int x, int y, uint32_t v)
{
    unsigned char* p = image.getDataBuffer().getPtr() + size_t(y) * image.getPitch();
    if (isTenBit(image.getColorFormat())) {
        p[2 * x] = uint8_t(v >> 2);
        p[2 * x + 1] = uint8_t(v & 3);
    } else {
        p[x] = uint8_t(v);
    }
}

inline uint32_t getPixel(const KipImage& image, int x, int y)
{
    const unsigned char* p = image.getDataBuffer().getConstPtr() + size_t(y) * image.getPitch();
    return isTenBit(image.getColorFormat()) ? (uint32_t(p[2 * x]) << 2) | (p[2 * x + 1] & 3u) : p[x];
}

inline KipImage makeImage(uint32_t colorFormat, int w, int h, const std::function<uint32_t(int, int)>& value,
                          uint32_t modifier = 0)
{
    KipImage image(KipImageFormat(colorFormat, modifier, KuSize<int>(w, h)));
    // the pitch's padding bytes get a pattern the filter must never read as pixels
    unsigned char* p = image.getDataBuffer().getPtr();
    for (uint32_t i = 0; i < image.getDataBuffer().getLength(); ++i)
        p[i] = 0xA5;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            setPixel(image, x, y, value(x, y));
    return image;
}

} // namespace zeltest
