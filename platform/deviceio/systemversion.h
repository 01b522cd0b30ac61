#pragma once
// The Windows version the USB client asks for: one setting, the environment value
// ZELBART_WINDOWS_VERSION as "major.minor.servicepack" (for example "5.1.2"); without it, 6.1
// service pack 1. A malformed value fails the query with ERROR_INVALID_DATA rather than guessing.

#include "platform/deviceio/deviceio.h"

namespace platform {

struct OSVERSIONINFOEXA
{
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    uint16_t wServicePackMajor = 0;
    uint16_t wServicePackMinor = 0;
};

BOOL getVersionEx(OSVERSIONINFOEXA* info);

} // namespace platform
