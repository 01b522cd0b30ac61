#pragma once
// A point on a sensor or screen: column x, row y. Instantiated for int and double.

#include "foundation/core/kxbase.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>

// Failures of the geometry types' arithmetic.
KX_DECLARE_EXCEPTION(KxGeometryError, KxBase);

// 32-bit integer arithmetic of the geometry types. Sums, differences and products of coordinates
// wrap around in two's complement as 32-bit machine arithmetic does, instead of being undefined.
inline int kuWrapAdd(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int kuWrapSub(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int kuWrapMul(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Rounds half away from zero: v > 0 adds 0.5, otherwise 0.5 is subtracted, then the value is
// truncated toward zero. Values beyond the int range (infinities included) saturate at INT_MIN or
// INT_MAX instead of being undefined. v must not be NaN.
inline int kuRoundToInt(double v)
{
    const double r = std::trunc(v > 0.0 ? v + 0.5 : v - 0.5);
    if (r >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (r <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

template <typename T>
class KuPoint
{
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, double>, "KuPoint<int> or KuPoint<double>");

public:
    KuPoint() = default;
    KuPoint(T x, T y) : m_x(x), m_y(y) {}

    // Element for element: [0] is x, [1] is y.
    explicit KuPoint(const std::array<int, 2>& a)
        requires std::is_same_v<T, int>
        : m_x(a[0]), m_y(a[1])
    {
    }
    explicit operator std::array<int, 2>() const
        requires std::is_same_v<T, int>
    {
        return {m_x, m_y};
    }

    T x() const { return m_x; }
    T y() const { return m_y; }
    void setX(T x) { m_x = x; }
    void setY(T y) { m_y = y; }

    bool isNull() const { return m_x == 0 && m_y == 0; }

    bool operator==(const KuPoint& other) const { return m_x == other.m_x && m_y == other.m_y; }
    bool operator!=(const KuPoint& other) const { return !(*this == other); }

    KuPoint operator+(const KuPoint& other) const
    {
        if constexpr (std::is_same_v<T, int>)
            return KuPoint(kuWrapAdd(m_x, other.m_x), kuWrapAdd(m_y, other.m_y));
        else
            return KuPoint(m_x + other.m_x, m_y + other.m_y);
    }

    KuPoint operator-(const KuPoint& other) const
    {
        if constexpr (std::is_same_v<T, int>)
            return KuPoint(kuWrapSub(m_x, other.m_x), kuWrapSub(m_y, other.m_y));
        else
            return KuPoint(m_x - other.m_x, m_y - other.m_y);
    }

    // Each component times f, rounded half away from zero; components beyond the int range
    // saturate. A NaN factor throws KxGeometryError.
    KuPoint operator*(double f) const
        requires std::is_same_v<T, int>
    {
        if (std::isnan(f))
            throw KxGeometryError("KuPoint::operator* factor is not a number");
        return scaled(f);
    }

    // Each component times 1.0 / d (the reciprocal is taken once), rounded as operator*. A zero or
    // NaN divisor throws KxGeometryError; components beyond the int range saturate.
    KuPoint operator/(double d) const
        requires std::is_same_v<T, int>
    {
        if (d == 0.0)
            throw KxGeometryError("KuPoint::operator/ division by zero");
        if (std::isnan(d))
            throw KxGeometryError("KuPoint::operator/ divisor is not a number");
        return scaled(1.0 / d);
    }

private:
    KuPoint scaled(double f) const
    {
        // 0 * inf is the only product of finite coordinates that can be NaN; it counts as 0.
        const double px = m_x == 0 ? 0.0 : m_x * f;
        const double py = m_y == 0 ? 0.0 : m_y * f;
        return KuPoint(kuRoundToInt(px), kuRoundToInt(py));
    }

    T m_x{};
    T m_y{};
};

// "[" x "," y "]", numbers in the stream's current format.
template <typename T>
std::ostream& operator<<(std::ostream& os, const KuPoint<T>& p)
{
    return os << '[' << p.x() << ',' << p.y() << ']';
}

// Reads "[" x "," y "]" with formatted extraction (leading white space skipped before each item).
// A wrong delimiter, or one that could not be read (also after a number failed), throws KxBase;
// the point changes only when all five items were read and right.
inline std::istream& operator>>(std::istream& is, KuPoint<int>& p)
{
    char open = 0;
    char comma = 0;
    char close = 0;
    int x = 0;
    int y = 0;
    is >> open >> x >> comma >> y >> close;
    if (open != '[' || comma != ',' || close != ']')
        throw KxBase("operator << for KuPoint<> couldn't read values from istream: wrong/missing "
                     "delimiting characters.");
    p = KuPoint<int>(x, y);
    return is;
}
