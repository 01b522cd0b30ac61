#pragma once
// The clock under kernel waits with a time-out and the one-second device timer. By default the
// steady clock; tests install a VirtualClock and move it forward by hand, so that a one-second
// wait or five timer ticks take no real time. The performance counter does not follow it.

#include <cstdint>
#include <memory>

namespace platform {

class KernelClock
{
public:
    virtual ~KernelClock() = default;
    // Nanoseconds since an arbitrary origin.
    virtual int64_t now() const = 0;
    virtual bool isVirtual() const = 0;

    // The clock in use.
    static std::shared_ptr<KernelClock> current();
    // Installs a clock (null: the steady clock again); returns the one it replaces.
    static std::shared_ptr<KernelClock> install(std::shared_ptr<KernelClock> clock);
};

class VirtualClock : public KernelClock
{
public:
    int64_t now() const override;
    bool isVirtual() const override { return true; }

    // Moves time forward, second boundary by second boundary: at each whole second crossed the
    // started device timers tick (on this thread), and every wait whose time-out has passed ends.
    void advance(int64_t nanoseconds);

private:
    int64_t m_now = 0; // guarded by the dispatcher lock
};

// Installs a virtual clock for a scope.
class ScopedVirtualClock
{
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
    VirtualClock& clock() { return *m_clock; }
    void advance(int64_t nanoseconds) { m_clock->advance(nanoseconds); }

private:
    std::shared_ptr<VirtualClock> m_clock;
    std::shared_ptr<KernelClock> m_previous;
};

} // namespace platform
