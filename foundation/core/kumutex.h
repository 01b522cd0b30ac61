#pragma once
// Locks over critical sections. Both KuMutex and KuRecursiveMutex may be entered again by the
// thread that holds them (critical-section semantics): the log and provider paths nest.

#include <mutex>

class KuMutexBase
{
public:
    virtual ~KuMutexBase() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

class KuMutex : public KuMutexBase
{
public:
    KuMutex() = default;
    KuMutex(const KuMutex&) = delete;
    KuMutex& operator=(const KuMutex&) = delete;
    void lock() override { m_section.lock(); }
    void unlock() override { m_section.unlock(); }

private:
    std::recursive_mutex m_section;
};

class KuRecursiveMutex : public KuMutexBase
{
public:
    KuRecursiveMutex() = default;
    KuRecursiveMutex(const KuRecursiveMutex&) = delete;
    KuRecursiveMutex& operator=(const KuRecursiveMutex&) = delete;
    void lock() override { m_section.lock(); }
    void unlock() override { m_section.unlock(); }

private:
    std::recursive_mutex m_section;
};

// The lock of the process-wide enum-name tables; a KuMutex with its own type identity.
class KuSafeGlobalEnumStringMapperMutex_type : public KuMutex
{
};

// Holds a lock for a scope; a null mutex makes it a no-op.
class KuScopedLock
{
public:
    explicit KuScopedLock(KuMutexBase* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    explicit KuScopedLock(KuMutexBase& mutex) : KuScopedLock(&mutex) {}
    KuScopedLock(const KuScopedLock&) = delete;
    KuScopedLock& operator=(const KuScopedLock&) = delete;
    virtual ~KuScopedLock()
    {
        if (m_mutex)
            m_mutex->unlock();
    }

private:
    KuMutexBase* m_mutex;
};
