/*
 * Reports the Windows version from one environment setting, read as "major.minor" with an optional
 * ".servicepack", each part a decimal number no larger than 0xFFFF. Without the setting it reports
 * 6.1 service pack 1.
 */
#include "platform/deviceio/systemversion.h"

#include "platform/environment.h"

#include <charconv>
#include <string_view>

namespace platform {

namespace {

// Reads a decimal number from the front of text and consumes it. It returns false, leaving text as
// it was, when there are no digits, when the number overflows uint32_t, or when it exceeds limit.
// Example: "5.1" with limit 0xFFFF gives 5 and leaves ".1".
bool readNumber(std::string_view& text, uint32_t limit, uint32_t* value)
{
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, *value);
    if (error != std::errc() || stop == text.data() || *value > limit)
        return false;
    text.remove_prefix(size_t(stop - text.data()));
    return true;
}

} // namespace

BOOL getVersionEx(OSVERSIONINFOEXA* info)
{
    if (!info) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::string> setting = getEnvironmentVariable("ZELBART_WINDOWS_VERSION");
    uint32_t major = 6, minor = 1, servicePack = 1;
    if (setting) {
        std::string_view text = *setting;
        bool ok = readNumber(text, 0xFFFF, &major) && !text.empty() && text.front() == '.';
        if (ok) {
            text.remove_prefix(1);
            ok = readNumber(text, 0xFFFF, &minor);
        }
        // When the setting has only two parts, the service pack is 0, so "5.1" gives 5.1 with
        // service pack 0, while "5.1." and "5.1x" fail.
        servicePack = 0;
        if (ok && !text.empty()) {
            ok = text.front() == '.';
            text.remove_prefix(ok ? 1 : 0);
            ok = ok && readNumber(text, 0xFFFF, &servicePack) && text.empty();
        }
        if (!ok) {
            setLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
    }
    *info = OSVERSIONINFOEXA{};
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->wServicePackMajor = uint16_t(servicePack);
    return TRUE;
}

} // namespace platform
