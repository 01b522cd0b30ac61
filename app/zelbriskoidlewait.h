#pragma once
// ZelBriskoIdleWait: the main loop's wait while the window has no frame work. It blocks the calling
// thread in its event dispatcher until a Qt event arrives (also one posted or woken by another
// thread), a descriptor of the wait set is ready for its events, the set's deadline passes or the
// bound ends, whichever comes first. The descriptors are watched by socket notifiers, enabled only
// during a wait and kept from one wait to the next while the set stays the same.

#include "hardware/khwgrabinterface.h"

#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <vector>

class ZelBriskoIdleWait
{
public:
    ZelBriskoIdleWait();
    ~ZelBriskoIdleWait();
    ZelBriskoIdleWait(const ZelBriskoIdleWait&) = delete;
    ZelBriskoIdleWait& operator=(const ZelBriskoIdleWait&) = delete;

    // Waits at most boundMs, and not past the set's deadline; returns at once when either has
    // passed. The events that arrived are processed.
    void wait(const KhwWaitSet& set, double boundMs);

private:
    struct tWatch
    {
        int fd;
        QSocketNotifier::Type type;
        std::unique_ptr<QSocketNotifier> notifier;
        bool wanted;
    };
    void watch(int fd, QSocketNotifier::Type type);

    std::vector<tWatch> m_watches;
    QTimer m_bound;
};
