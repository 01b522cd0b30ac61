/*
 * Builds the messages of the screen back ends' exceptions. Each constructor passes its text to
 * KxBase either unchanged or with a library error text or result code appended by the two kg2d
 * helpers.
 */
#include "display/screens/kxg2dscreen.h"

#include <cstdio>

namespace kg2d {

std::string withErrorCode(const std::string& text, uint32_t code)
{
    // Sixteen bytes hold the at most eight hex digits of a 32-bit code and the terminator; for
    // example 0x8876017c gives "8876017c".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", unsigned(code));
    std::string message = text;
    message.append(", ErrorCode=0x");
    message.append(hex);
    return message;
}

std::string withErrorMessage(const std::string& text, const std::string& errorText)
{
    std::string message = text;
    message.append(", ErrorMessage: ");
    message.append(errorText);
    return message;
}

} // namespace kg2d

KxG2dScreen::KxG2dScreen(const std::string& text) : KxBase(text) {}

KxG2dScreen::KxG2dScreen(const std::string& text, const std::string& errorText)
    : KxBase(kg2d::withErrorMessage(text, errorText))
{
}

KxG2dScreen::KxG2dScreen(const std::string& text, uint32_t code) : KxBase(kg2d::withErrorCode(text, code)) {}

KxG2dSurface::KxG2dSurface(const std::string& text, uint32_t code) : KxBase(kg2d::withErrorCode(text, code)) {}

KxG2dSurface::KxG2dSurface(const std::string& text, const std::string& errorText)
    : KxBase(kg2d::withErrorMessage(text, errorText))
{
}
