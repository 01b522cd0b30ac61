#pragma once
// Integer colour-space arithmetic shared by the hue-based conversion kernels and the display:
// 8-bit RGB <-> HLS (hue, lightness, saturation, each 0..255) and RGB <-> HDI (hue, distance from
// the grey axis, intensity).

// All divisions truncate toward zero; red is tested before green for the hue sector.
void rgbToHls(int red, int green, int blue, int& hue, int& lightness, int& saturation);
void hlsToRgb(int hue, int lightness, int saturation, int& red, int& green, int& blue);
// One channel of hlsToRgb; h is a hue scaled by 6 (0..1536 plus the channel offset).
int hlsValue(int m1, int m2, int h);

namespace kip {

// Hue as rgbToHls computes it (0 for grey).
int hueOf(int red, int green, int blue);

// Intensity on the grey axis, distance from it, hue; results 0..255.
void rgbToHdi(int red, int green, int blue, int& hue, int& distance, int& intensity);
// Inverse of rgbToHdi; each channel clamped to 0..255.
void hdiToRgb(int hue, int distance, int intensity, int& red, int& green, int& blue);

} // namespace kip
