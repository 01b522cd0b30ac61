#pragma once
// The colour value of colour properties: four floats, nominally 0.0 to 1.0.

#include <array>
#include <cstdint>
#include <iosfwd>

// Writes "[b0, b1, b2, b3]", each byte in unsigned decimal (for KipColor red, green, blue, alpha).
std::ostream& printColorBytes(std::ostream& os, const std::array<uint8_t, 4>& bytes);

class KipColor
{
public:
    KipColor() = default;
    // Each component byte / 255 (the float 0.003921569 times the byte).
    KipColor(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);

    // Clamped to 0.0..1.0, times 255, plus 0.5, truncated.
    uint8_t getRed8() const { return toByte(red); }
    uint8_t getGreen8() const { return toByte(green); }
    uint8_t getBlue8() const { return toByte(blue); }
    uint8_t getAlpha8() const { return toByte(alpha); }
    // Red, green, blue, alpha.
    std::array<uint8_t, 4> toBytes() const { return {getRed8(), getGreen8(), getBlue8(), getAlpha8()}; }

    // Components compared as doubles.
    bool operator==(const KipColor& other) const;
    bool operator!=(const KipColor& other) const { return !(*this == other); }

    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 0.0f;

private:
    static uint8_t toByte(float component);
};

// The colour's bytes by printColorBytes, e.g. "[255, 128, 0, 255]".
std::ostream& operator<<(std::ostream& os, const KipColor& color);
