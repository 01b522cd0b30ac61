#pragma once
// Exceptions of the screen back ends. A message has one of three forms: the text alone; the text,
// ", ErrorMessage: " and the library's own error text; or the text, ", ErrorCode=0x" and the
// library's 32-bit result code in lower-case hexadecimal without leading zeros.

#include "foundation/core/kxbase.h"

#include <cstdint>
#include <string>

namespace kg2d {
// text + ", ErrorCode=0x" + code in lower-case hexadecimal.
std::string withErrorCode(const std::string& text, uint32_t code);
// text + ", ErrorMessage: " + error text.
std::string withErrorMessage(const std::string& text, const std::string& errorText);
} // namespace kg2d

// Failures of screen operations.
class KxG2dScreen : public KxBase
{
public:
    explicit KxG2dScreen(const std::string& text);
    KxG2dScreen(const std::string& text, const std::string& errorText);
    KxG2dScreen(const std::string& text, uint32_t code);
    KxG2dScreen(const KxG2dScreen& other) = default;
};

// Failures of Kg2dSurface::lock and unlock.
class KxG2dSurface : public KxBase
{
public:
    KxG2dSurface(const std::string& text, uint32_t code);
    KxG2dSurface(const std::string& text, const std::string& errorText);
    KxG2dSurface(const KxG2dSurface& other) = default;
};
