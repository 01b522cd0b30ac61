#pragma once
// ZelBriskoIdleWait: the main loop's wait while the window has no frame work. It blocks the calling
// thread in its event dispatcher until a Qt event arrives (also one posted or woken by another
// thread), a descriptor of the wait set is ready for its events, the set's deadline passes or the
// bound ends, whichever comes first.
//
// The descriptors and a timer for the bound are gathered in one epoll instance, which the dispatcher
// watches through one socket notifier enabled only during a wait: a wait costs a few system calls
// and no allocation, however many descriptors the device has.

#include "hardware/khwgrabinterface.h"

#include <QSocketNotifier>

#include <memory>
#include <vector>

class ZelBriskoIdleWait
{
public:
    // KxBase "ZelBriskoIdleWait cannot create its epoll instance" (or timer) without them.
    ZelBriskoIdleWait();
    ~ZelBriskoIdleWait();
    ZelBriskoIdleWait(const ZelBriskoIdleWait&) = delete;
    ZelBriskoIdleWait& operator=(const ZelBriskoIdleWait&) = delete;

    // Waits at most boundMs, and not past the set's deadline; returns at once when either has
    // passed. The events that arrived are processed.
    void wait(const KhwWaitSet& set, double boundMs);

private:
    // Makes the epoll instance watch exactly the set's descriptors.
    void watch(const KhwWaitSet& set);

    int m_epoll = -1;
    int m_timer = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // The descriptors the epoll instance watches besides the timer, with their events.
    std::vector<pollfd> m_watched;
};
