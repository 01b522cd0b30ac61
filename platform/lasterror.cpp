/*
 * Keeps each thread's own last error code, starting at zero, and returns the kernel's thread id.
 */
#include "platform/lasterror.h"

#include <unistd.h>

namespace platform {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t getLastError()
{
    return t_lastError;
}

void setLastError(uint32_t code)
{
    t_lastError = code;
}

uint32_t currentThreadId()
{
    return uint32_t(gettid());
}

} // namespace platform
