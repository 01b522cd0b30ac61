#include "foundation/properties/kupropertytypedrules.h"
#include "platform/hexdigit.h"

#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kxpropertyerror.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <locale>
#include <sstream>

namespace {

[[noreturn]] void syntaxError(const KuConstPropertyReference& property)
{
    throw KxPropertyError("KuBaseProperty::scanImplTyped failed: syntax error", property.getProperty());
}

// A formatted extraction into `value`; a failed or bad stream is a syntax error of the property.
template <class T>
KuVariant extract(const KuConstPropertyReference& property, std::istream& is)
{
    T value{};
    is >> value;
    if (is.fail() || is.bad())
        syntaxError(property);
    return KuVariant(value);
}

template <class T>
void clamp(T& value, const T& min, const T& max)
{
    if (value < min)
        value = min;
    if (max < value)
        value = max;
}

// A step component of 0 is no grid; the remainder is that of the signed division (computed in 64
// bits, so that INT_MIN % -1 is 0 instead of a trap).
bool onGrid(int value, int step)
{
    return step == 0 || static_cast<int64_t>(value) % step == 0;
}

// Rounded toward zero to a multiple of the step (no grid for 0).
int toGrid(int value, int step)
{
    if (step == 0)
        return value;
    return static_cast<int>(value - static_cast<int64_t>(value) % step);
}

// The string limits are lengths written as decimal text; text that does not start with a number
// (after white space) gives the fallback.
unsigned long lengthLimit(const std::string& text, unsigned long fallback)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first != last && (*first == ' ' || *first == '\t' || *first == '\n' || *first == '\r' ||
                             *first == '\v' || *first == '\f'))
        ++first;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    (void)end;
    return error == std::errc() ? value : fallback;
}

bool isAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The text forms are file formats (ini files, protocol texts): never a locale's decimal comma.
template <class T>
std::string streamed(const T& value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

} // namespace

// ---- bool ----

template <>
bool checkValueImplTyped<bool>(const KuConstPropertyReference& property, const bool& value)
{
    return !(value < property.getMin<bool>()) && !(property.getMax<bool>() < value);
}

template <>
void clipValueImplTyped<bool>(const KuConstPropertyReference& property, bool& value)
{
    clamp(value, property.getMin<bool>(), property.getMax<bool>());
}

template <>
std::string printImplTyped<bool>(const KuConstPropertyReference&, const bool& value)
{
    return value ? "true" : "false";
}

template <>
KuVariant scanImplTyped<bool>(const KuConstPropertyReference& property, std::istream& is)
{
    std::string word;
    is >> word;
    if (is.fail() || is.bad())
        syntaxError(property);
    if (word == "true")
        return KuVariant(true);
    if (word == "false")
        return KuVariant(false);
    // Otherwise the whole word must be a number, 0 or 1 ("TRUE" and "2" are syntax errors).
    std::istringstream number(word);
    bool value = false;
    number >> value;
    if (number.fail() || number.peek() != std::char_traits<char>::eof())
        syntaxError(property);
    return KuVariant(value);
}

// ---- int ----

template <>
bool checkValueImplTyped<int>(const KuConstPropertyReference& property, const int& value)
{
    return property.getMin<int>() <= value && value <= property.getMax<int>();
}

template <>
void clipValueImplTyped<int>(const KuConstPropertyReference& property, int& value)
{
    clamp(value, property.getMin<int>(), property.getMax<int>());
}

template <>
std::string printImplTyped<int>(const KuConstPropertyReference&, const int& value)
{
    return std::to_string(value);
}

template <>
KuVariant scanImplTyped<int>(const KuConstPropertyReference& property, std::istream& is)
{
    return extract<int>(property, is);
}

// ---- float ----

template <>
bool checkValueImplTyped<float>(const KuConstPropertyReference& property, const float& value)
{
    if (std::isnan(value))
        return false;
    // Tolerance of 1e-5 on both sides; the lower bound is rounded to float, the upper one is not.
    const float lower = static_cast<float>(static_cast<double>(property.getMin<float>()) - 0.00001);
    const double upper = static_cast<double>(property.getMax<float>()) + 0.00001;
    return lower <= value && static_cast<double>(value) <= upper;
}

template <>
void clipValueImplTyped<float>(const KuConstPropertyReference& property, float& value)
{
    // No tolerance here: a value just above the maximum becomes the maximum.
    clamp(value, property.getMin<float>(), property.getMax<float>());
}

template <>
std::string printImplTyped<float>(const KuConstPropertyReference&, const float& value)
{
    return streamed(value);
}

template <>
KuVariant scanImplTyped<float>(const KuConstPropertyReference& property, std::istream& is)
{
    return extract<float>(property, is);
}

// ---- std::string: MIN and MAX are the length limits as decimal text ----

template <>
bool checkValueImplTyped<std::string>(const KuConstPropertyReference& property, const std::string& value)
{
    const unsigned long minLength = lengthLimit(property.getMin<std::string>(), 0);
    const unsigned long maxLength = lengthLimit(property.getMax<std::string>(), 255);
    return minLength <= value.size() && value.size() <= maxLength;
}

template <>
void clipValueImplTyped<std::string>(const KuConstPropertyReference& property, std::string& value)
{
    const unsigned long minLength = lengthLimit(property.getMin<std::string>(), 0);
    const unsigned long maxLength = lengthLimit(property.getMax<std::string>(), 255);
    if (value.size() < minLength)
        value.append(minLength - value.size(), ' ');
    if (value.size() > maxLength)
        value.resize(maxLength);
}

template <>
std::string printImplTyped<std::string>(const KuConstPropertyReference&, const std::string& value)
{
    std::string text;
    text.reserve(value.size() + 2);
    text += '"';
    for (char c : value) {
        if (c == '\\' || c == '"')
            text += '\\';
        text += c;
    }
    text += '"';
    return text;
}

template <>
KuVariant scanImplTyped<std::string>(const KuConstPropertyReference& property, std::istream& is)
{
    // Character by character, white space included. Characters before the opening quote are kept;
    // the closing quote ends the text; \" and \\ inside the quotes stand for " and \, any other
    // backslash is kept with the character after it. The end of the input ends the text.
    std::string text;
    bool inside = false;
    char c = 0;
    while (is.get(c)) {
        if (c == '"') {
            if (inside)
                return KuVariant(text);
            inside = true;
            continue;
        }
        if (c == '\\') {
            char next = 0;
            if (!is.get(next))
                break;
            if (!(inside && (next == '"' || next == '\\')))
                text += '\\';
            text += next;
            continue;
        }
        text += c;
    }
    if (is.bad())
        syntaxError(property);
    // Running into the end of the input is the normal end of an unquoted or unterminated text: only
    // the end-of-file state stays.
    if (is.eof())
        is.clear(std::ios::eofbit);
    return KuVariant(text);
}

// ---- unsigned long: enum value ids, present as enum value objects in the provider ----

template <>
bool checkValueImplTyped<unsigned long>(const KuConstPropertyReference& property, const unsigned long& value)
{
    if (value < property.getMin<unsigned long>() || property.getMax<unsigned long>() < value)
        return false;
    KuPropertyInterface* provider = property.getProvider();
    if (!provider)
        return true;
    return value <= UINT32_MAX && provider->hasProperty(static_cast<uint32_t>(value));
}

template <>
void clipValueImplTyped<unsigned long>(const KuConstPropertyReference& property, unsigned long& value)
{
    clamp(value, property.getMin<unsigned long>(), property.getMax<unsigned long>());
    KuPropertyInterface* provider = property.getProvider();
    if (provider && (value > UINT32_MAX || !provider->hasProperty(static_cast<uint32_t>(value))))
        value = property.getDefault<unsigned long>();
}

template <>
std::string printImplTyped<unsigned long>(const KuConstPropertyReference& property, const unsigned long& value)
{
    KuPropertyInterface* provider = property.getProvider();
    if (!provider)
        return "<indeterminable>";
    const KuConstPropertyReference enumValue =
        value <= UINT32_MAX ? provider->getConstPropertyReference(static_cast<uint32_t>(value))
                            : KuConstPropertyReference();
    if (!enumValue.isValid())
        return "<invalid value>";
    // The enum value's NAME past the enum property's NAME less its final letter: RENDERER_D3D9 of
    // RENDERER_E is D3D9.
    const std::string enumName = property.getName();
    const std::string valueName = enumValue.getName();
    const size_t prefixLength = enumName.empty() ? 0 : enumName.size() - 1;
    if (valueName.size() < prefixLength)
        return valueName;
    return valueName.substr(prefixLength);
}

template <>
KuVariant scanImplTyped<unsigned long>(const KuConstPropertyReference& property, std::istream& is)
{
    KuPropertyInterface* provider = property.getProvider();
    // Without a provider there is nothing to look the word up in, and nothing is read.
    if (!provider)
        throw KxPropertyError("KuBaseProperty::scanImplTyped failed: unknown enum constant ", property.getProperty());
    std::string word;
    is >> word;
    if (is.fail() || is.bad())
        syntaxError(property);
    const std::string enumName = property.getName();
    const std::string prefix = enumName.empty() ? enumName : enumName.substr(0, enumName.size() - 1);
    KuConstPropertyReference found = provider->getConstPropertyReference(prefix + word);
    if (!found.isValid())
        found = provider->getConstPropertyReference(word);
    if (!found.isValid())
        throw KxPropertyError("KuBaseProperty::scanImplTyped failed: unknown enum constant " + word,
                              property.getProperty());
    return KuVariant(found.getId());
}

// ---- KuSize<int> ----

template <>
bool checkValueImplTyped<KuSize<int>>(const KuConstPropertyReference& property, const KuSize<int>& value)
{
    const KuSize<int> min = property.getMin<KuSize<int>>();
    const KuSize<int> max = property.getMax<KuSize<int>>();
    const KuSize<int> step = property.getStep<KuSize<int>>();
    return min.width() <= value.width() && value.width() <= max.width() && min.height() <= value.height() &&
           value.height() <= max.height() && onGrid(value.width(), step.width()) &&
           onGrid(value.height(), step.height());
}

template <>
void clipValueImplTyped<KuSize<int>>(const KuConstPropertyReference& property, KuSize<int>& value)
{
    const KuSize<int> min = property.getMin<KuSize<int>>();
    const KuSize<int> max = property.getMax<KuSize<int>>();
    const KuSize<int> step = property.getStep<KuSize<int>>();
    int width = toGrid(value.width(), step.width());
    int height = toGrid(value.height(), step.height());
    clamp(width, min.width(), max.width());
    clamp(height, min.height(), max.height());
    value = KuSize<int>(width, height);
}

template <>
std::string printImplTyped<KuSize<int>>(const KuConstPropertyReference&, const KuSize<int>& value)
{
    return streamed(value);
}

template <>
KuVariant scanImplTyped<KuSize<int>>(const KuConstPropertyReference& property, std::istream& is)
{
    return extract<KuSize<int>>(property, is);
}

// ---- KuPoint<int> ----

template <>
bool checkValueImplTyped<KuPoint<int>>(const KuConstPropertyReference& property, const KuPoint<int>& value)
{
    const KuPoint<int> min = property.getMin<KuPoint<int>>();
    const KuPoint<int> max = property.getMax<KuPoint<int>>();
    const KuPoint<int> step = property.getStep<KuPoint<int>>();
    return min.x() <= value.x() && value.x() <= max.x() && min.y() <= value.y() && value.y() <= max.y() &&
           onGrid(value.x(), step.x()) && onGrid(value.y(), step.y());
}

template <>
void clipValueImplTyped<KuPoint<int>>(const KuConstPropertyReference& property, KuPoint<int>& value)
{
    const KuPoint<int> min = property.getMin<KuPoint<int>>();
    const KuPoint<int> max = property.getMax<KuPoint<int>>();
    const KuPoint<int> step = property.getStep<KuPoint<int>>();
    int x = toGrid(value.x(), step.x());
    int y = toGrid(value.y(), step.y());
    clamp(x, min.x(), max.x());
    clamp(y, min.y(), max.y());
    value = KuPoint<int>(x, y);
}

template <>
std::string printImplTyped<KuPoint<int>>(const KuConstPropertyReference&, const KuPoint<int>& value)
{
    return streamed(value);
}

template <>
KuVariant scanImplTyped<KuPoint<int>>(const KuConstPropertyReference& property, std::istream& is)
{
    // The point reader's own delimiter error passes through.
    return extract<KuPoint<int>>(property, is);
}

// ---- KuRect<int>: MIN gives the smallest size, MAX the area to stay in (inclusive edges) ----

template <>
bool checkValueImplTyped<KuRect<int>>(const KuConstPropertyReference& property, const KuRect<int>& value)
{
    const KuRect<int> min = property.getMin<KuRect<int>>();
    const KuRect<int> max = property.getMax<KuRect<int>>();
    const KuRect<int> step = property.getStep<KuRect<int>>();
    return value.united(max) == max && value.width() >= min.width() && value.height() >= min.height() &&
           onGrid(value.x(), step.x()) && onGrid(value.y(), step.y()) && onGrid(value.width(), step.width()) &&
           onGrid(value.height(), step.height());
}

template <>
void clipValueImplTyped<KuRect<int>>(const KuConstPropertyReference& property, KuRect<int>& value)
{
    const KuRect<int> min = property.getMin<KuRect<int>>();
    const KuRect<int> max = property.getMax<KuRect<int>>();
    const KuRect<int> step = property.getStep<KuRect<int>>();
    KuRect<int> r(toGrid(value.x(), step.x()), toGrid(value.y(), step.y()), toGrid(value.width(), step.width()),
                  toGrid(value.height(), step.height()));
    // The origin first, leaving room for the smallest size inside MAX, then the size up to MAX's
    // right and bottom edges.
    const int lastX = kuWrapAdd(kuWrapSub(max.right(), min.width()), 1);
    if (r.x() < min.x())
        r.setX(min.x());
    if (r.x() > lastX)
        r.setX(lastX);
    const int lastY = kuWrapAdd(kuWrapSub(max.bottom(), min.height()), 1);
    if (r.y() < min.y())
        r.setY(min.y());
    if (r.y() > lastY)
        r.setY(lastY);
    if (r.width() < min.width())
        r.setWidth(min.width());
    if (r.right() > max.right())
        r.setWidth(kuWrapAdd(kuWrapSub(max.right(), r.x()), 1));
    if (r.height() < min.height())
        r.setHeight(min.height());
    if (r.bottom() > max.bottom())
        r.setHeight(kuWrapAdd(kuWrapSub(max.bottom(), r.y()), 1));
    value = r;
}

template <>
std::string printImplTyped<KuRect<int>>(const KuConstPropertyReference&, const KuRect<int>& value)
{
    return streamed(value);
}

template <>
KuVariant scanImplTyped<KuRect<int>>(const KuConstPropertyReference& property, std::istream& is)
{
    return extract<KuRect<int>>(property, is);
}

// ---- four-character codes ----

std::string printFourccTyped(int code)
{
    static const char digits[] = "0123456789abcdef";
    const auto bits = static_cast<uint32_t>(code);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(bits >> (8 * i));
        if (isAsciiAlnum(byte)) {
            text += static_cast<char>(byte);
        } else {
            text += '\\';
            text += digits[byte >> 4];
            text += digits[byte & 0xF];
        }
    }
    return text;
}

KuVariant scanFourccTyped(const KuConstPropertyReference& property, std::istream& is)
{
    auto fail = [&property]() {
        throw KxPropertyError("KuProperty<PROPID_AVI_CODEC_I>::scanImpl failed: syntax error", property.getProperty());
    };
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        char c = 0;
        if (!(is >> c))
            fail();
        uint32_t byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            char high = 0;
            char low = 0;
            if (!(is >> high >> low) || platform::hexDigitValue(high) < 0 || platform::hexDigitValue(low) < 0)
                fail();
            byte = static_cast<uint32_t>(platform::hexDigitValue(high) * 16 + platform::hexDigitValue(low));
        }
        code |= byte << (8 * i);
    }
    return KuVariant(static_cast<int>(code));
}
