#pragma once
// A width and height. KuSize<int> is a property value type; KuSize<double> only sets the size of a
// KuRect<double>. Zero and negative extents are representable.

#include <istream>
#include <ostream>
#include <type_traits>

template <typename T>
class KuSize
{
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, double>, "KuSize<int> or KuSize<double>");

public:
    KuSize() = default;
    KuSize(T width, T height) : m_width(width), m_height(height) {}

    T width() const { return m_width; }
    T height() const { return m_height; }
    void setWidth(T width) { m_width = width; }
    void setHeight(T height) { m_height = height; }

    bool isValid() const
        requires std::is_same_v<T, int>
    {
        return m_width >= 1 && m_height >= 1;
    }

    bool operator==(const KuSize& other) const
    {
        return m_width == other.m_width && m_height == other.m_height;
    }
    bool operator!=(const KuSize& other) const { return !(*this == other); }

private:
    T m_width{};
    T m_height{};
};

// "[" width "," height "]", numbers in the stream's current format.
template <typename T>
std::ostream& operator<<(std::ostream& os, const KuSize<T>& s)
{
    return os << '[' << s.width() << ',' << s.height() << ']';
}

// Reads a character, width, a character, height, a character; the characters are not checked, so
// "<1x2>" reads as width 1, height 2. A number that cannot be read leaves the stream failed (the
// caller tests it) and the size unchanged.
inline std::istream& operator>>(std::istream& is, KuSize<int>& s)
{
    char delimiter = 0;
    int width = 0;
    int height = 0;
    is >> delimiter >> width >> delimiter >> height >> delimiter;
    if (!is.fail())
        s = KuSize<int>(width, height);
    return is;
}
