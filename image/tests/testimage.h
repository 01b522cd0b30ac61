#pragma once
// Raw test images behind conversion descriptors: pixel bytes with padding, a table, and the
// descriptor that points at them.

#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"
#include "image/tests/testdescriptor.h"

#include <cstdint>
#include <random>
#include <vector>

struct TestImage
{
    uint32_t width = 0, height = 0, colorFormat = 0, modifier = 0, pitch = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> lut;

    // pitch 0: the row bytes rounded up to 4, plus 4 bytes of padding to see stray writes.
    TestImage(uint32_t format, uint32_t w, uint32_t h, uint32_t mod = 0, uint32_t p = 0, uint32_t rows = 0)
        : width(w), height(h), colorFormat(format), modifier(mod)
    {
        pitch = p ? p : ((kip::getBytesPerPixel(format) * w + 3) & ~3u) + 4;
        bytes.assign(size_t(pitch) * (rows ? rows : h), 0xCD);
    }

    uint8_t* row(uint32_t y) { return bytes.data() + size_t(y) * pitch; }
    const uint8_t* row(uint32_t y) const { return bytes.data() + size_t(y) * pitch; }

    void randomize(uint32_t seed)
    {
        std::mt19937 gen(seed);
        for (auto& b : bytes)
            b = uint8_t(gen());
    }
    void randomLut(size_t n, uint32_t seed)
    {
        std::mt19937 gen(seed);
        lut.resize(n);
        for (auto& b : lut)
            b = uint8_t(gen());
    }

    KipImageConverterFunctions::tImageDescriptor desc()
    {
        return testDescriptor(width, height, colorFormat, modifier, pitch, bytes, lut);
    }
};

inline const char* convert(TestImage& source, TestImage& target)
{
    auto s = source.desc();
    auto t = target.desc();
    return KipImageConverterFunctions::convertImage(s, t);
}
