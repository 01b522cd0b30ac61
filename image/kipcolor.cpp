/*
 * Moves KipColor between float components and bytes: the byte constructor scales each byte by
 * 1/255, toByte clamps, scales and rounds back, and operator<< prints the four bytes of toBytes
 * through printColorBytes.
 */
#include "image/kipcolor.h"

#include <algorithm>
#include <ostream>

std::ostream& printColorBytes(std::ostream& os, const std::array<uint8_t, 4>& bytes)
{
    // The casts make each byte print as a number rather than as a character.
    return os << '[' << unsigned(bytes[0]) << ", " << unsigned(bytes[1]) << ", " << unsigned(bytes[2]) << ", "
              << unsigned(bytes[3]) << ']';
}

namespace {
constexpr float kByteScale = 1.0f / 255.0f; // 0.003921569
}

KipColor::KipColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    : red(r * kByteScale), green(g * kByteScale), blue(b * kByteScale), alpha(a * kByteScale)
{
}

uint8_t KipColor::toByte(float component)
{
    // NaN compares false both ways and would pass the clamp; it reads as 0.
    const double c = component >= 0.0f ? std::min(double(component), 1.0) : 0.0;
    // Rounds half up: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives 255.
    return uint8_t(c * 255.0 + 0.5);
}

bool KipColor::operator==(const KipColor& o) const
{
    return double(red) == double(o.red) && double(green) == double(o.green) && double(blue) == double(o.blue) &&
           double(alpha) == double(o.alpha);
}

std::ostream& operator<<(std::ostream& os, const KipColor& color)
{
    return printColorBytes(os, color.toBytes());
}
