#pragma once
// Integer colour-space arithmetic shared by the hue-based conversion kernels and the display:
// 8-bit RGB <-> HLS (hue, lightness, saturation, each 0..255) and RGB <-> HDI (hue, distance from
// the grey axis, intensity).

// All divisions truncate toward zero; red is tested before green for the hue sector.
void rgbToHls(int red, int green, int blue, int& hue, int& lightness, int& saturation);
void hlsToRgb(int hue, int lightness, int saturation, int& red, int& green, int& blue);
// One RGB component from the HLS helpers m1 and m2 and a hue h scaled by 6; unit is the span of
// 60 degrees on that scale (256 in every call).
int hlsComponent(int m1, int m2, int h, int unit);
// One channel of hlsToRgb; h is a hue scaled by 6 (0..1536 plus the channel offset): unit 256.
int hlsValue(int m1, int m2, int h);

namespace kip {

// Hue as rgbToHls computes it (0 for grey).
int hueOf(int red, int green, int blue);

// Intensity on the grey axis, distance from it, hue; results 0..255.
void rgbToHdi(int red, int green, int blue, int& hue, int& distance, int& intensity);
// Inverse of rgbToHdi; each channel clamped to 0..255.
void hdiToRgb(int hue, int distance, int intensity, int& red, int& green, int& blue);

} // namespace kip
