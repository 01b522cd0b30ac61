#pragma once
// Bayer demosaicing kernels (8- and 10-bit sources, bilinear 3x3 and gradient-corrected 5x5).

#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

// The kernel for a Bayer source (8- or 10-bit, not run-length encoded) into the target colour
// format, in its plain or horizontally mirrored form; null when the pair has no kernel.
Kernel bayerKernel(bool highQuality, uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored);

} // namespace KipImageConverterFunctions
