#pragma once
// A rectangle: top-left corner followed by a size (fields x, y, width, height).
//
// KuRect<int> has inclusive edges: right() is the last column inside, x + width - 1, and bottom()
// the last row, y + height - 1. KuRect<double> has exclusive edges: right() = x + width. Zero and
// negative extents are representable. Integer edge arithmetic wraps around in 32 bits (see
// kuWrapAdd) instead of being undefined.

#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kusize.h"

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>
#include <type_traits>

template <typename T>
class KuRect
{
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, double>, "KuRect<int> or KuRect<double>");
    static constexpr bool kInt = std::is_same_v<T, int>;

public:
    KuRect() = default;
    KuRect(T x, T y, T width, T height) : m_topLeft(x, y), m_size(width, height) {}

    // The size placed at (0, 0).
    explicit KuRect(const KuSize<int>& size)
        requires kInt
        : m_size(size)
    {
    }

    // From two inclusive corners: width = right.x - left.x + 1, height = bottom.y - top.y + 1.
    KuRect(const KuPoint<int>& topLeft, const KuPoint<int>& bottomRight)
        requires kInt
        : m_topLeft(topLeft),
          m_size(kuWrapAdd(kuWrapSub(bottomRight.x(), topLeft.x()), 1),
                 kuWrapAdd(kuWrapSub(bottomRight.y(), topLeft.y()), 1))
    {
    }

    // In the order x, y, width, height.
    explicit KuRect(const std::array<int, 4>& a)
        requires kInt
        : KuRect(a[0], a[1], a[2], a[3])
    {
    }
    explicit operator std::array<int, 4>() const
        requires kInt
    {
        return {x(), y(), width(), height()};
    }

    T x() const { return m_topLeft.x(); }
    T y() const { return m_topLeft.y(); }
    T width() const { return m_size.width(); }
    T height() const { return m_size.height(); }
    void setX(T x) { m_topLeft.setX(x); }
    void setY(T y) { m_topLeft.setY(y); }
    void setWidth(T width) { m_size.setWidth(width); }
    void setHeight(T height) { m_size.setHeight(height); }
    void setSize(const KuSize<T>& size) { m_size = size; }

    KuPoint<T> topLeft() const { return m_topLeft; }

    T right() const
    {
        if constexpr (kInt)
            return kuWrapSub(kuWrapAdd(x(), width()), 1);
        else
            return x() + width();
    }
    T bottom() const
    {
        if constexpr (kInt)
            return kuWrapSub(kuWrapAdd(y(), height()), 1);
        else
            return y() + height();
    }
    KuPoint<int> bottomRight() const
        requires kInt
    {
        return KuPoint<int>(right(), bottom());
    }

    // Moves the left edge to v and keeps the right edge.
    void setLeft(int v)
        requires kInt
    {
        setWidth(kuWrapSub(kuWrapAdd(x(), width()), v));
        setX(v);
    }

    // Moves the top edge to v and keeps the bottom edge.
    void setTop(T v)
    {
        if constexpr (kInt)
            setHeight(kuWrapSub(kuWrapAdd(y(), height()), v));
        else
            setHeight(y() + height() - v);
        setY(v);
    }

    bool isValid() const
        requires kInt
    {
        return m_size.isValid();
    }

    // Zero width or height; a negative extent is not empty (nor valid). For doubles the test is
    // exact, so a NaN extent is not empty.
    bool isEmpty() const { return width() == 0 || height() == 0; }

    // Side 0 top (y), 1 bottom, 2 left (x), 3 right; any other side gives 666.
    int getEdge(int side) const
        requires kInt
    {
        switch (side) {
        case 0:
            return y();
        case 1:
            return bottom();
        case 2:
            return x();
        case 3:
            return right();
        default:
            return 666;
        }
    }

    // Swaps left and right when x > right (width < 1), then top and bottom likewise: the new x is
    // the old right and the new width old x - new x + 1, so width 0 becomes 2 with x one column to
    // the left.
    void normalize()
        requires kInt
    {
        if (x() > right()) {
            const int newX = right();
            setWidth(kuWrapAdd(kuWrapSub(x(), newX), 1));
            setX(newX);
        }
        if (y() > bottom()) {
            const int newY = bottom();
            setHeight(kuWrapAdd(kuWrapSub(y(), newY), 1));
            setY(newY);
        }
    }

    // Bounding rectangle of both; an all-zero rectangle counts as absent.
    KuRect united(const KuRect& r) const
        requires kInt
    {
        if (isAllZero())
            return r;
        if (r.isAllZero())
            return *this;
        return KuRect(KuPoint<int>(std::min(x(), r.x()), std::min(y(), r.y())),
                      KuPoint<int>(std::max(right(), r.right()), std::max(bottom(), r.bottom())));
    }

    bool contains(const KuPoint<int>& p) const
        requires kInt
    {
        return x() <= p.x() && p.x() <= right() && y() <= p.y() && p.y() <= bottom();
    }

    // width x height in 32 bits.
    int area() const
        requires kInt
    {
        return kuWrapMul(width(), height());
    }

    bool operator==(const KuRect& other) const
    {
        return m_topLeft == other.m_topLeft && m_size == other.m_size;
    }
    bool operator!=(const KuRect& other) const { return !(*this == other); }

private:
    bool isAllZero() const { return x() == 0 && y() == 0 && width() == 0 && height() == 0; }

    KuPoint<T> m_topLeft;
    KuSize<T> m_size;
};

// "[" x "," y "," width "," height "]", numbers in the stream's current format.
template <typename T>
std::ostream& operator<<(std::ostream& os, const KuRect<T>& r)
{
    return os << '[' << r.x() << ',' << r.y() << ',' << r.width() << ',' << r.height() << ']';
}

// Reads a character before each of the four numbers and one after the last; the characters are
// not checked. A number that cannot be read leaves the stream failed (the caller tests it) and the
// rectangle unchanged.
inline std::istream& operator>>(std::istream& is, KuRect<int>& r)
{
    char delimiter = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    is >> delimiter >> x >> delimiter >> y >> delimiter >> width >> delimiter >> height >> delimiter;
    if (!is.fail())
        r = KuRect<int>(x, y, width, height);
    return is;
}
