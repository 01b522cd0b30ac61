#pragma once
// The value of one hexadecimal digit, for the text forms and file parsers that read hex bytes.

namespace platform {

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character, EOF included.
constexpr int hexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static_assert(hexDigitValue('0') == 0 && hexDigitValue('f') == 15 && hexDigitValue('F') == 15 &&
              hexDigitValue('g') == -1 && hexDigitValue(-1) == -1);

} // namespace platform
