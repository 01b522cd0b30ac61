/*
 * Converts Guid values to and from the braced text form. parse reads the dashed hex groups as
 * big-endian numbers and hands them to fromFields, which stores Data1 to Data3 little-endian.
 * toString reverses that byte order when it prints those three fields, and it prints the Data4
 * bytes in their stored order.
 */
#include "platform/guid.h"
#include "platform/hexdigit.h"

namespace platform {

namespace {

// Reads 2*n hex digits as a big-endian number of n bytes.
bool readHex(std::string_view& text, int n, uint64_t& value)
{
    // Fails without consuming anything when fewer than 2*n characters remain, so a short last
    // group makes parse fail.
    if (text.size() < size_t(2 * n))
        return false;
    value = 0;
    for (int i = 0; i < 2 * n; ++i) {
        const int d = hexDigitValue(text[size_t(i)]);
        if (d < 0)
            return false;
        // Each digit shifts in at the low end, so the first digit read is the most significant:
        // "0A1B" with n=2 gives 0x0A1B. n is at most 6 here, so the 48 bits fit in the 64-bit
        // value.
        value = value << 4 | uint64_t(d);
    }
    text.remove_prefix(size_t(2 * n));
    return true;
}

bool readDash(std::string_view& text)
{
    if (text.empty() || text.front() != '-')
        return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

std::optional<Guid> Guid::parse(std::string_view text)
{
    // The braces must come as a pair: a leading '{' without a trailing '}' fails here, and a lone
    // trailing '}' stays in the text and fails the final check.
    if (!text.empty() && text.front() == '{') {
        if (text.back() != '}')
            return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    uint64_t d1, d2, d3, d4a, d4b;
    if (!readHex(text, 4, d1) || !readDash(text) || !readHex(text, 2, d2) || !readDash(text)
        || !readHex(text, 2, d3) || !readDash(text) || !readHex(text, 2, d4a) || !readDash(text)
        || !readHex(text, 6, d4b) || !text.empty())
        return std::nullopt;
    std::array<uint8_t, 8> data4{};
    // The fourth group holds two Data4 bytes and the fifth holds six; each is split high byte
    // first so the bytes keep their text order, e.g. 0x1234 gives data4[0]=0x12 and data4[1]=0x34.
    data4[0] = uint8_t(d4a >> 8);
    data4[1] = uint8_t(d4a);
    for (int i = 0; i < 6; ++i)
        data4[size_t(2 + i)] = uint8_t(d4b >> (8 * (5 - i)));
    return fromFields(uint32_t(d1), uint16_t(d2), uint16_t(d3), data4);
}

std::string Guid::toString() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "{";
    auto put = [&](uint8_t b) {
        out += digits[b >> 4];
        out += digits[b & 15];
    };
    // Data1 sits little-endian in bytes 0..3, so printing from byte 3 down restores the text
    // order; Data2 and Data3 likewise print their high byte first.
    for (int i = 3; i >= 0; --i)
        put(bytes[size_t(i)]);
    out += '-';
    put(bytes[5]);
    put(bytes[4]);
    out += '-';
    put(bytes[7]);
    put(bytes[6]);
    out += '-';
    put(bytes[8]);
    put(bytes[9]);
    out += '-';
    for (size_t i = 10; i < 16; ++i)
        put(bytes[i]);
    out += '}';
    return out;
}

} // namespace platform
