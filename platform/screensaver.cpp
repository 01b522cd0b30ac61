/*
 * Keeps the screen-saver switch as process-wide state behind one mutex, reached through the
 * function-local static in state() and locked by every entry point. Only the first hold saves the
 * current state and switches off, and only the release that brings the count back to zero restores
 * it. switchTo stands in for the system call and fails exactly once with the code armed by
 * screenSaverFailNextSwitch.
 */
#include "platform/screensaver.h"

#include "platform/lasterror.h"

#include <mutex>

namespace platform {

namespace {

struct ScreenSaverState
{
    std::mutex lock;
    int holds = 0;
    bool active = true;       // the state the system reports now
    bool savedActive = true;  // the state before the first hold
    uint32_t failNext = 0;
};

ScreenSaverState& state()
{
    static ScreenSaverState s;
    return s;
}

// One SPI_SETSCREENSAVEACTIVE call; the caller holds the lock.
bool switchTo(ScreenSaverState& s, bool active)
{
    // An armed failure is used up by this one call and leaves active unchanged.
    if (s.failNext != 0) {
        setLastError(s.failNext);
        s.failNext = 0;
        return false;
    }
    s.active = active;
    return true;
}

} // namespace

bool screenSaverInhibit()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The comparison uses the old count, so only the 0 to 1 step saves and switches, and the count
    // rises even when that switch fails.
    if (s.holds++ > 0)
        return true;
    s.savedActive = s.active;
    return switchTo(s, false);
}

bool screenSaverRelease()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.holds == 0)
        return true;
    if (--s.holds > 0)
        return true;
    return switchTo(s, s.savedActive);
}

int screenSaverInhibitCount()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.holds;
}

bool screenSaverActive()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.active;
}

void screenSaverSetSystemState(bool active)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.active = active;
}

void screenSaverFailNextSwitch(uint32_t errorCode)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failNext = errorCode;
}

} // namespace platform
