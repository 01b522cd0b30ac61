/*
 * Integer conversions between 8-bit RGB and two hue-based spaces, HLS and HDI. hueOf gives the
 * 0..255 hue that both rgbToHls and rgbToHdi store. hlsToRgb derives the helpers m1 and m2, then
 * evaluates each channel by hlsValue at its own hue offset. hdiToRgb rebuilds a direction from the
 * hue sector and scales it to the distance around the grey level m.
 */
#include "image/kipcolormath.h"

#include <algorithm>
#include <cstdint>
#include <cmath>

namespace kip {

int hueOf(int red, int green, int blue)
{
    const int mx = std::max({red, green, blue});
    const int mn = std::min({red, green, blue});
    const int range = mx - mn;
    if (range == 0)
        return 0;
    int hue;
    // A full turn is 256 and each sector 256/6; the bases 3, 515 and 1027 are six times 0.5, 256/3
    // + 0.5 and 512/3 + 0.5. Pure green gives 515 x 255 / 1530 = 85.
    if (red == mx)
        hue = ((green - blue) * 256 + 3 * range) / (6 * range);
    else if (green == mx)
        hue = ((blue - red) * 256 + 515 * range) / (6 * range);
    else
        hue = ((red - green) * 256 + 1027 * range) / (6 * range);
    // Division truncates toward zero: (255, 0, 255) gives -64515 / 1530 = -42, which becomes 214.
    if (hue < 0)
        hue += 256;
    return hue;
}

void rgbToHdi(int red, int green, int blue, int& hue, int& distance, int& intensity)
{
    const double sqrt3 = std::sqrt(3.0);
    // White gives 765 / sqrt(3) + 0.5, truncated to 442, and 442 x 0.57737 truncates to 255.
    const int i0 = int((red + green + blue) / sqrt3 + 0.5);
    const double m = i0 / sqrt3;
    const double dr = red - m, dg = green - m, db = blue - m;
    distance = int(std::sqrt(dr * dr + dg * dg + db * db) + 0.5);
    intensity = int(i0 * 0.5773672055427251); // 1 / 1.732
    hue = hueOf(red, green, blue);
}

void hdiToRgb(int hue, int distance, int intensity, int& red, int& green, int& blue)
{
    // Degrees. The factor is one step below the double nearest 359/255, so hue 255 gives 358.
    const int a = int(hue * 1.4078431372549018);
    const int iScaled = int(intensity * 1.732);
    const int m = int(iScaled / std::sqrt(3.0) + 0.5);
    auto ramp = [](int t) { return int(-4.25 * t + 0.5); };
    // Truncation toward zero makes ramp(60) and fall(0) both -254, not -255.
    auto fall = [](int t) { return int(-(255 - 4.25 * t) + 0.5); };
    int p, q, r;
    if (a <= 60) {
        p = -255, q = ramp(a), r = 0;
    } else if (a <= 120) {
        p = fall(a - 60), q = -255, r = 0;
    } else if (a <= 180) {
        p = 0, q = -255, r = ramp(a - 120);
    } else if (a <= 240) {
        p = 0, q = fall(a - 180), r = -255;
    } else if (a <= 300) {
        p = ramp(a - 240), q = 0, r = -255;
    } else {
        p = -255, q = 0, r = fall(a - 300);
    }
    // |q + r - 2p| <= 765 and m <= 255: the products fit 32 bits, their squares do not.
    const int32_t mm = m * m;
    const int32_t P = (q + r - 2 * p) * mm;
    const int32_t Q = (p + r - 2 * q) * mm;
    const int32_t R = (p + q - 2 * r) * mm;
    const double n = std::sqrt(double(P) * P + double(Q) * Q + double(R) * R);
    // n is 0 only when m is 0, since in every sector p, q and r differ; the result is then black.
    if (n == 0.0) {
        red = green = blue = 0;
        return;
    }
    auto channel = [&](int32_t v) {
        const int c = int(double(v) * distance / n + m + 0.5);
        return std::clamp(c, 0, 255);
    };
    red = channel(P);
    green = channel(Q);
    blue = channel(R);
}

} // namespace kip

void rgbToHls(int red, int green, int blue, int& hue, int& lightness, int& saturation)
{
    const int mx = std::max({red, green, blue});
    const int mn = std::min({red, green, blue});
    const int range = mx - mn;
    const int sum = mx + mn;
    lightness = (sum + 1) >> 1;
    if (range == 0) {
        hue = 0;
        saturation = 0;
        return;
    }
    // Red (255, 0, 0): sum 255 and lightness 128, so (256 x 510 - 255) / 510 = 255.
    if (lightness <= 127)
        saturation = (range * 510 + sum) / (2 * sum);
    else
        saturation = ((range + 1) * 510 - sum) / (2 * (510 - sum));
    hue = kip::hueOf(red, green, blue);
}

int hlsComponent(int m1, int m2, int h, int n)
{
    // Channel offsets push h past 1536: blue at hue 255 gives 2554, wrapped to 1018.
    if (h > 6 * n)
        h -= 6 * n;
    // Rises from m1 to m2 below n, holds m2 up to 3n, falls back until 4n, then stays m1.
    if (h < n)
        return (n + 2 * (m2 - m1) * h) / (2 * n) + m1;
    if (h < 3 * n)
        return m2;
    if (h >= 4 * n)
        return m1;
    return (n + 2 * (m2 - m1) * (4 * n - h)) / (2 * n) + m1;
}

int hlsValue(int m1, int m2, int h)
{
    return hlsComponent(m1, m2, h, 256);
}

void hlsToRgb(int hue, int lightness, int saturation, int& red, int& green, int& blue)
{
    if (saturation == 0) {
        red = green = blue = lightness;
        return;
    }
    const int m2 = lightness <= 127 ? (2 * lightness * (255 + saturation) + 255) / 510
                                    : lightness + saturation - (2 * lightness * saturation + 255) / 510;
    const int m1 = 2 * lightness - m2;
    // Offsets 512 and 1024 are 120 and 240 degrees on the 1536 scale.
    red = hlsValue(m1, m2, 6 * hue + 512);
    green = hlsValue(m1, m2, 6 * hue);
    blue = hlsValue(m1, m2, 6 * hue + 1024);
}
