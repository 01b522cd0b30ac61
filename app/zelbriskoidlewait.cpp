#include "app/zelbriskoidlewait.h"

#include "foundation/kusystem.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cmath>

ZelBriskoIdleWait::ZelBriskoIdleWait()
{
    m_bound.setSingleShot(true);
    m_bound.setTimerType(Qt::PreciseTimer);
}

ZelBriskoIdleWait::~ZelBriskoIdleWait() = default;

void ZelBriskoIdleWait::watch(int fd, QSocketNotifier::Type type)
{
    for (tWatch& entry : m_watches) {
        if (entry.fd == fd && entry.type == type) {
            entry.wanted = true;
            return;
        }
    }
    auto notifier = std::make_unique<QSocketNotifier>(qintptr(fd), type);
    notifier->setEnabled(false);
    // Once per wait: a modal dialog opened by an event of the wait runs a loop of its own, in which
    // a descriptor nobody reads would stay ready.
    QSocketNotifier* raw = notifier.get();
    QObject::connect(raw, &QSocketNotifier::activated, raw, [raw] { raw->setEnabled(false); });
    m_watches.push_back(tWatch{fd, type, std::move(notifier), true});
}

void ZelBriskoIdleWait::wait(const KhwWaitSet& set, double boundMs)
{
    if (set.deadline != 0) {
        const double toDeadline =
            double(set.deadline - kuPerformanceCounter()) * 1e3 / double(kuPerformanceFrequency());
        boundMs = std::min(boundMs, toDeadline);
    }
    if (boundMs <= 0.0)
        return;
    for (tWatch& entry : m_watches)
        entry.wanted = false;
    for (const pollfd& descriptor : set.descriptors) {
        if (descriptor.fd < 0)
            continue;
        if (descriptor.events & POLLIN)
            watch(descriptor.fd, QSocketNotifier::Read);
        if (descriptor.events & POLLOUT)
            watch(descriptor.fd, QSocketNotifier::Write);
    }
    // Descriptors no longer in the set may be closed, or reused for something else.
    std::erase_if(m_watches, [](const tWatch& entry) { return !entry.wanted; });
    for (tWatch& entry : m_watches)
        entry.notifier->setEnabled(true);
    // Rounded up, so that the deadline has passed on waking.
    m_bound.start(int(std::ceil(boundMs)));
    // Events posted before this point, and wake-ups of other threads, end the wait at once; the
    // descriptors are level-triggered, so data that came before the wait ends it too.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    m_bound.stop();
    for (tWatch& entry : m_watches)
        entry.notifier->setEnabled(false);
}
