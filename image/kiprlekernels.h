#pragma once
// Run-length-encoded image decoders and encoders.

#include "image/kipimageconverterfunctions.h"

namespace KipImageConverterFunctions {

// Decoder for a run-length-encoded source. sizeStep is the size difference of the branch:
// 0 same size (grey, indexed, BGR), 2 bilinear Bayer, 4 high-quality Bayer. Null when none.
// A decoder returns null or its family's text ("<family> input buffer underrun", "<family> input
// data invalid", "<family> image incomplete"; families GRAYRLEtoX, INDEXEDRLEtoX, BGRRLEtoX,
// BAYER8RLEtoX). Bayer rows wider than 2^20 pixels are refused as invalid data before decoding.
Kernel rleDecodeKernel(int sizeStep, uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored);

// Encoder GRAY8/INDEXED into their run-length form, or BGR into BGR run-length; null when none.
// It sets the target's dataSize to the stream length, or refuses a target whose capacity is below
// the longest stream with "GRAYtoGRAYRLE target buffer too small" / "BGRtoBGRRLE target buffer too
// small", writing nothing.
Kernel rleEncodeKernel(uint32_t colorFormat);

} // namespace KipImageConverterFunctions
