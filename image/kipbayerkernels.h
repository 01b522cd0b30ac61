#pragma once
// Bayer demosaicing kernels (8- and 10-bit sources, bilinear 3x3 and gradient-corrected 5x5).

#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

// The kernel for a Bayer source (8- or 10-bit, not run-length encoded) into the target colour
// format, in its plain or horizontally mirrored form; null when the pair has no kernel.
Kernel bayerKernel(bool highQuality, uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored);

// One target row of an 8-bit Bayer conversion, for decoders that keep the source rows themselves.
// rows[0 .. 2k] are the source rows centreRow-k .. centreRow+k (k = 1 bilinear, 2 high quality),
// each readable from column 0 to column pixels + 2k - 1; colorFormat is the 8-bit pattern of the
// source (it names the colour of the pixel at row 0, column 0). Writes target pixels 0 .. pixels-1
// of a row of targetWidth pixels (mirrored: at targetWidth-1-x; YUYV pairs as in the kernels).
// table: the 4-channel 8-to-8 correction table (768 bytes read), or null for none.
using Bayer8RowKernel = void (*)(const uint8_t* const* rows, int centreRow, uint32_t colorFormat,
                                 const uint8_t* table, uint8_t* targetRow, int pixels, int targetWidth);
Bayer8RowKernel bayer8RowKernel(bool highQuality, uint32_t targetColorFormat, bool mirrored);

} // namespace KipImageConverterFunctions
