/*
 * Builds 3 by 3 matrices, a diagonal one and a rotation, by writing elements straight into the
 * column-ordered array.
 */
#include "display/screens/kg2dmatrix3x3.h"

#include <cmath>

Kg2dMatrix3x3::Kg2dMatrix3x3(float a, float b, float c)
{
    m[0] = a;
    m[4] = b;
    m[8] = c;
}

Kg2dMatrix3x3 Kg2dMatrix3x3::rotation(float x, float y, float z, double angle)
{
    if (x == 0.0f && y == 0.0f && z == 0.0f)
        return Kg2dMatrix3x3(1.0f, 1.0f, 1.0f);
    const float squared = x * x + y * y + z * z;
    if (squared != 0.0f) {
        const float length = std::sqrt(squared);
        x /= length;
        y /= length;
        z /= length;
    }
    const float c = float(std::cos(angle));
    const float s = float(std::sin(angle));
    const float t = 1.0f - c;
    Kg2dMatrix3x3 r(0.0f, 0.0f, 0.0f);
    // Axis (0, 0, 1) at angle pi/2 gives c = 0, s = 1, t = 1, so column 0 becomes (0, 1, 0) and
    // the x axis turns onto the y axis.
    r.m = {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, // column 0
           t * x * y - s * z, t * y * y + c,     t * y * z + s * x, // column 1
           t * x * z + s * y, t * y * z - s * x, t * z * z + c};    // column 2
    return r;
}
