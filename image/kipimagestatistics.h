#pragma once
// Brightness of an image on an 8-bit scale: one mean and maximum over all pixels, or one per
// channel. Read in place, row by row, row padding skipped; the image is not changed.

#include <cstdint>

class KipImage;

namespace kip {

// GRAY8, INDEXED8 and the 8-bit Bayer formats (raw bytes, or through the 1-channel 8-to-8 table),
// GRAY10 and the 10-bit Bayer formats (value >> 2, or the high byte of the 1-channel 10-to-16
// table's entry), ARGB, BGR and RGB565 ((R + G + B) / 3 per pixel). A table is used only when
// useLut is set, the modifier names it and the image carries it in full. Other colour formats
// leave mean and max untouched; an image without pixels gives 0 and 0.
void getMeanAndMax(const KipImage& image, uint8_t& mean, uint8_t& max, bool useLut);

// ARGB, BGR and RGB565 per channel; GRAY8 and GRAY10 give the getMeanAndMax results in all three;
// Bayer formats count each pixel for the channel of its tile position (x mod 2, y mod 2), through
// the 4-channel table when useLut allows it, with the red and blue means scaled by 4 and green by
// 2 (a 10-bit image's six results then shifted right by 2). Other colour formats, and images
// without pixels, give six zeros.
void getRgbMeanAndMax(const KipImage& image, uint8_t& meanR, uint8_t& meanG, uint8_t& meanB, uint8_t& maxR,
                      uint8_t& maxG, uint8_t& maxB, bool useLut);

} // namespace kip
