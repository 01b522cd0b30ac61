#pragma once
// Run-length-encoded image decoders and encoders.

#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

// Decoder for a run-length-encoded source. sizeStep is the size difference of the branch:
// 0 same size (grey, indexed, BGR), 2 bilinear Bayer, 4 high-quality Bayer. Null when none.
Kernel rleDecodeKernel(int sizeStep, uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored);

// Encoder GRAY8/INDEXED into their run-length form, or BGR into BGR run-length; null when none.
Kernel rleEncodeKernel(uint32_t colorFormat);

} // namespace KipImageConverterFunctions
