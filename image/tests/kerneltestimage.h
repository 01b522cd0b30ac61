#pragma once
// Test images for calling conversion kernels directly: byte buffers of exactly the size the rows
// need (so that the sanitizer sees every access past the last row), descriptors over them.

#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"
#include "image/tests/testdescriptor.h"

#include <cstdint>
#include <random>
#include <vector>

namespace kiptest {

inline int bytesPerPixel(uint32_t colorFormat)
{
    return int(kip::getBytesPerPixel(colorFormat));
}

struct TestImage
{
    uint32_t width = 0, height = 0, colorFormat = 0, modifier = 0, pitch = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> lut;

    TestImage() = default;
    // pitch 0: the row without padding
    TestImage(uint32_t w, uint32_t h, uint32_t format, uint32_t pitchBytes = 0, uint8_t fill = 0)
        : width(w), height(h), colorFormat(format)
    {
        const uint32_t line = w * uint32_t(bytesPerPixel(format));
        pitch = pitchBytes ? pitchBytes : line;
        data.assign(h ? std::size_t(h - 1) * pitch + line : 0, fill);
    }

    uint8_t* row(uint32_t y) { return data.data() + std::size_t(y) * pitch; }
    const uint8_t* row(uint32_t y) const { return data.data() + std::size_t(y) * pitch; }

    KipImageConverterFunctions::tImageDescriptor descriptor()
    {
        return testDescriptor(width, height, colorFormat, modifier, pitch, data, lut);
    }

    void randomize(std::mt19937& rng)
    {
        for (auto& b : data)
            b = uint8_t(rng());
    }
};

// Runs a kernel with the given vertical-mirror flag; the horizontal flag is set to the opposite
// of what a kernel might wrongly read, to show that only the kernel choice mirrors.
inline const char* runKernel(KipImageConverterFunctions::Kernel k, TestImage& src, TestImage& dst, bool vflip,
                             bool mirroredKernel = false)
{
    auto s = src.descriptor();
    auto t = dst.descriptor();
    KipImageConverterFunctions::g_verticalMirror = vflip ? 1 : 0;
    KipImageConverterFunctions::g_horizontalMirror = mirroredKernel ? 0 : 1;
    return k(s, t);
}

} // namespace kiptest
