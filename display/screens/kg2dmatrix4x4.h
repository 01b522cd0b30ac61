#pragma once
// A 4 by 4 matrix of floats stored column by column: element (row r, column c) is number 4c + r,
// the translation in elements 12, 13 and 14. It acts on column vectors; stored this way it is the
// matrix Direct3D's SetTransform expects for its row vectors.

#include "display/screens/kg2dmatrix3x3.h"

#include <array>

class Kg2dMatrix4x4
{
public:
    using tVector = std::array<float, 4>;

    // d on the diagonal, 0 elsewhere: 1 gives the identity.
    explicit Kg2dMatrix4x4(float d = 1.0f);
    // The 3 by 3 block from m, element 15 = 1, the rest 0.
    explicit Kg2dMatrix4x4(const Kg2dMatrix3x3& m);

    // Parallel projection of the box onto [-1, 1]^3; the zero matrix when l = r, b = t or n = f.
    static Kg2dMatrix4x4 ortho(float l, float r, float b, float t, float n, float f);
    // Perspective projection of the frustum; the zero matrix when l = r, b = t, n = f, n <= 0 or
    // f <= 0.
    static Kg2dMatrix4x4 frustum(float l, float r, float b, float t, float n, float f);
    // frustum of the vertical field of view (degrees) and aspect (width / height).
    static Kg2dMatrix4x4 perspective(float fieldOfView, float aspect, float n, float f);
    // A camera at eye looking at centre with up as its up direction.
    static Kg2dMatrix4x4 lookAt(float eyeX, float eyeY, float eyeZ, float centreX, float centreY, float centreZ,
                                float upX, float upY, float upZ);

    Kg2dMatrix4x4 operator*(const Kg2dMatrix4x4& other) const;
    Kg2dMatrix4x4& operator*=(const Kg2dMatrix4x4& other);
    tVector operator*(const tVector& v) const;

    float operator[](int i) const { return m[size_t(i)]; }
    float& operator[](int i) { return m[size_t(i)]; }
    const float* data() const { return m.data(); }

    std::array<float, 16> m{};
};
