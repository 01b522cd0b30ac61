#include "app/zelbriskoidlewait.h"

#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

uint32_t epollEvents(short events)
{
    return ((events & POLLIN) ? uint32_t(EPOLLIN) : 0u) | ((events & POLLOUT) ? uint32_t(EPOLLOUT) : 0u);
}

} // namespace

ZelBriskoIdleWait::ZelBriskoIdleWait()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        throw KxBase("ZelBriskoIdleWait cannot create its epoll instance");
    m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.fd = m_timer;
    if (m_timer < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &timer) != 0) {
        if (m_timer >= 0)
            ::close(m_timer);
        ::close(m_epoll);
        throw KxBase("ZelBriskoIdleWait cannot create its timer");
    }
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_epoll), QSocketNotifier::Read);
    m_notifier->setEnabled(false);
    // Once per wait: a modal dialog opened by an event of the wait runs a loop of its own, in which
    // a descriptor nobody reads would stay ready.
    QSocketNotifier* notifier = m_notifier.get();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] { notifier->setEnabled(false); });
}

ZelBriskoIdleWait::~ZelBriskoIdleWait()
{
    m_notifier.reset();
    ::close(m_timer);
    ::close(m_epoll);
}

void ZelBriskoIdleWait::watch(const KhwWaitSet& set)
{
    // Descriptors no longer in the set may be closed, or reused for something else.
    std::erase_if(m_watched, [&](const pollfd& watched) {
        const bool kept = std::any_of(set.descriptors.begin(), set.descriptors.end(),
                                      [&](const pollfd& wanted) { return wanted.fd == watched.fd; });
        if (!kept)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, watched.fd, nullptr);
        return !kept;
    });
    for (const pollfd& wanted : set.descriptors) {
        if (wanted.fd < 0 || wanted.fd == m_timer)
            continue;
        epoll_event event{};
        event.events = epollEvents(wanted.events);
        event.data.fd = wanted.fd;
        // Modified every time: a descriptor closed and opened again under its number left the
        // instance when it closed.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, wanted.fd, &event) == 0)
            continue;
        if (errno == ENOENT && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, wanted.fd, &event) == 0) {
            const auto known = std::find_if(m_watched.begin(), m_watched.end(),
                                            [&](const pollfd& watched) { return watched.fd == wanted.fd; });
            if (known == m_watched.end())
                m_watched.push_back(wanted);
        }
    }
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
    watch(set);
    // Rounded up to the microsecond, so that the deadline has passed on waking.
    const auto us = int64_t(std::ceil(boundMs * 1e3));
    itimerspec bound{};
    bound.it_value.tv_sec = time_t(us / 1000000);
    bound.it_value.tv_nsec = long(us % 1000000) * 1000;
    if (::timerfd_settime(m_timer, 0, &bound, nullptr) != 0)
        return;
    m_notifier->setEnabled(true);
    // Events posted before this point, and wake-ups of other threads, end the wait at once; the
    // descriptors are level-triggered, so data that came before the wait ends it too.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    m_notifier->setEnabled(false);
    const itimerspec off{};
    ::timerfd_settime(m_timer, 0, &off, nullptr);
    uint64_t expirations = 0;
    // Non-blocking: clears an expiry that ended the wait.
    [[maybe_unused]] const ssize_t read = ::read(m_timer, &expirations, sizeof(expirations));
}
