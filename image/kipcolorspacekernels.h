#pragma once
// Same-size colour-space kernels: ARGB, RGB565, BGR, INDEXED (palette) and GRAY10 (10-to-16 table)
// sources into ARGB, RGB565, BGR, YUYV, GRAY8 (and GRAY16, BGR_3X16 from GRAY10), RGB565 into
// INDEXED (16-to-8 table), the YUYV copy with field weaving and line doubling, and ARGB to and
// from the hue-based formats HLS, HSV, HSL and HDI.

#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

// The kernel for the pair, plain or horizontally mirrored; null when the pair has no kernel here.
// The hue-based sources into ARGB have no mirrored twin: both forms give the same kernel.
Kernel colorSpaceKernel(uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored);

// The kernels run AVX2 or SSE4.1 row code where the processor has it; false keeps them on the
// portable path (the tests compare both). Set before converting, on the converting thread.
void setColorSpaceVectorCode(bool enabled);
// The same by level: 0 portable, 1 up to SSE4.1, 2 up to AVX2. Returns the level in effect (no
// higher than the processor has).
int setColorSpaceVectorLevel(int highest);
// The level in effect; the grey, YUYV and Bayer kernels follow it too.
int colorSpaceVectorLevel();

} // namespace KipImageConverterFunctions
