#pragma once
// Conversion descriptors over the byte vectors of the test images.

#include "image/kipimageconverterfunctions.h"

#include <cstdint>
#include <vector>

// A descriptor over test bytes and table: capacity and data size are the whole byte vector, no
// table when it is empty.
inline KipImageConverterFunctions::tImageDescriptor testDescriptor(uint32_t width, uint32_t height,
                                                                   uint32_t colorFormat, uint32_t modifier,
                                                                   uint32_t pitch, std::vector<uint8_t>& bytes,
                                                                   std::vector<uint8_t>& lut)
{
    KipImageConverterFunctions::tImageDescriptor d;
    d.width = width;
    d.height = height;
    d.colorFormat = colorFormat;
    d.modifier = modifier;
    d.data = bytes.data();
    d.capacity = uint32_t(bytes.size());
    d.dataSize = uint32_t(bytes.size());
    d.pitch = pitch;
    d.lut = lut.empty() ? nullptr : lut.data();
    d.lutSize = uint32_t(lut.size());
    return d;
}
