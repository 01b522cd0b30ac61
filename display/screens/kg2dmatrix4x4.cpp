/*
 * Builds 4 by 4 column-ordered matrices for projections, cameras and products, and multiplies them
 * with each other and with vectors. Each builder starts from a diagonal or zero matrix and fills
 * in only the elements it needs, so every other element stays 0.
 */
#include "display/screens/kg2dmatrix4x4.h"

#include <cmath>
#include <numbers>

Kg2dMatrix4x4::Kg2dMatrix4x4(float d)
{
    m[0] = m[5] = m[10] = m[15] = d;
}

Kg2dMatrix4x4::Kg2dMatrix4x4(const Kg2dMatrix3x3& a)
{
    m = {a[0], a[1], a[2], 0.0f, a[3], a[4], a[5], 0.0f, a[6], a[7], a[8], 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
}

Kg2dMatrix4x4 Kg2dMatrix4x4::ortho(float l, float r, float b, float t, float n, float f)
{
    // ortho maps x = l to -1 and x = r to 1, and z = -n to -1 and z = -f to 1. n = 1, f = -1 gives
    // element 10 = 1 and element 14 = 0, so z passes through unchanged.
    Kg2dMatrix4x4 p(0.0f);
    if (l == r || b == t || n == f)
        return p;
    p.m[0] = 2.0f / (r - l);
    p.m[5] = 2.0f / (t - b);
    p.m[10] = -2.0f / (f - n);
    p.m[12] = -(r + l) / (r - l);
    p.m[13] = -(t + b) / (t - b);
    p.m[14] = -(f + n) / (f - n);
    p.m[15] = 1.0f;
    return p;
}

Kg2dMatrix4x4 Kg2dMatrix4x4::frustum(float l, float r, float b, float t, float n, float f)
{
    Kg2dMatrix4x4 p(0.0f);
    if (l == r || b == t || n == f || n <= 0.0f || f <= 0.0f)
        return p;
    p.m[0] = 2.0f * n / (r - l);
    p.m[5] = 2.0f * n / (t - b);
    p.m[8] = (r + l) / (r - l);
    p.m[9] = (t + b) / (t - b);
    p.m[10] = -(f + n) / (f - n);
    // Element 11 = -1 makes the output w equal to -z, the divisor of the perspective divide.
    p.m[11] = -1.0f;
    p.m[14] = -2.0f * f * n / (f - n);
    return p;
}

Kg2dMatrix4x4 Kg2dMatrix4x4::perspective(float fieldOfView, float aspect, float n, float f)
{
    // Half the field of view in radians: 90 degrees gives tan(pi / 4) = 1, so top = n and the
    // frustum half-width is n times the aspect.
    const float top = float(std::tan(double(fieldOfView) * std::numbers::pi / 360.0)) * n;
    return frustum(-top * aspect, top * aspect, -top, top, n, f);
}

namespace {

struct Vec3
{
    float x, y, z;
};

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3 normalised(const Vec3& v)
{
    const float squared = dot(v, v);
    if (squared == 0.0f)
        return v;
    const float length = std::sqrt(squared);
    return {v.x / length, v.y / length, v.z / length};
}

} // namespace

Kg2dMatrix4x4 Kg2dMatrix4x4::lookAt(float eyeX, float eyeY, float eyeZ, float centreX, float centreY, float centreZ,
                                    float upX, float upY, float upZ)
{
    const Vec3 eye{eyeX, eyeY, eyeZ};
    // f points from centre to eye, so the camera looks along -f. When up is parallel to f, the
    // cross product is zero, normalised returns it unchanged, and both s and u come out zero.
    const Vec3 f = normalised({eyeX - centreX, eyeY - centreY, eyeZ - centreZ});
    const Vec3 s = normalised(cross({upX, upY, upZ}, f));
    const Vec3 u = normalised(cross(f, s));
    Kg2dMatrix4x4 v(1.0f);
    // rows 0, 1, 2 of the 3 by 3 block
    v.m[0] = s.x;
    v.m[4] = s.y;
    v.m[8] = s.z;
    v.m[1] = u.x;
    v.m[5] = u.y;
    v.m[9] = u.z;
    v.m[2] = f.x;
    v.m[6] = f.y;
    v.m[10] = f.z;
    v.m[12] = -dot(s, eye);
    v.m[13] = -dot(u, eye);
    v.m[14] = -dot(f, eye);
    return v;
}

Kg2dMatrix4x4 Kg2dMatrix4x4::operator*(const Kg2dMatrix4x4& b) const
{
    Kg2dMatrix4x4 p(0.0f);
    // Element (i, j) is the sum over k of this(i, k) times b(k, j), so (A * B) * v equals A * (B *
    // v): B acts first.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += m[size_t(4 * k + i)] * b.m[size_t(4 * j + k)];
            p.m[size_t(4 * j + i)] = sum;
        }
    return p;
}

Kg2dMatrix4x4& Kg2dMatrix4x4::operator*=(const Kg2dMatrix4x4& other)
{
    *this = *this * other;
    return *this;
}

Kg2dMatrix4x4::tVector Kg2dMatrix4x4::operator*(const tVector& v) const
{
    tVector r{};
    for (int i = 0; i < 4; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k)
            sum += m[size_t(4 * k + i)] * v[size_t(k)];
        r[size_t(i)] = sum;
    }
    return r;
}
