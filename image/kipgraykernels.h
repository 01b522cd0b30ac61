#pragma once
// Kernels whose source is GRAY8, INDEXED (8-bit copy only) or YUYV.

#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

// GRAY8 into ARGB, RGB565, BGR, YUYV, GRAY8 (copy), INDEXED (copy); INDEXED into INDEXED (copy);
// YUYV into ARGB, RGB565, BGR, GRAY8. Null when the pair has no kernel here.
Kernel graySourceKernel(uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored);

} // namespace KipImageConverterFunctions
