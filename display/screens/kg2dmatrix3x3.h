#pragma once
// A 3 by 3 matrix of floats stored column by column: element (row r, column c) is number 3c + r.

#include <array>
#include <cstddef>

class Kg2dMatrix3x3
{
public:
    // diag(a, b, c).
    Kg2dMatrix3x3(float a, float b, float c);

    // Rotation by angle (radians) about the axis (x, y, z), counter-clockwise seen from the axis'
    // tip; the axis (0, 0, 0) gives the identity.
    static Kg2dMatrix3x3 rotation(float x, float y, float z, double angle);

    float operator[](int i) const { return m[size_t(i)]; }
    float& operator[](int i) { return m[size_t(i)]; }

    std::array<float, 9> m{};
};
