#pragma once
// Holder of one process-wide object of type T: built with T's default constructor on first access,
// destroyed at process exit (in reverse order of first access, like any function-local static).
// After destruction get() yields null and instance() throws; code that may run during process exit
// tests get() instead of using instance().

#include "foundation/core/kxbase.h"

#include <atomic>
#include <memory>

template <class T>
class KuSafeGlobalInstance
{
public:
    // Plain accessor: the object, or null once it has been destroyed.
    static T* get()
    {
        // The flag is trivially destructible and so still readable after the holder is gone.
        if (s_destroyed.load(std::memory_order_acquire))
            return nullptr;
        static Holder holder;
        return s_object.load(std::memory_order_acquire);
    }

    // Guarded accessor.
    static T& instance()
    {
        T* object = get();
        if (!object)
            throw KxBase("KuSafeGlobalInstance: reference to invalid global object");
        return *object;
    }

private:
    struct Holder
    {
        Holder() : object(std::make_unique<T>()) { s_object.store(object.get(), std::memory_order_release); }
        ~Holder()
        {
            s_object.store(nullptr, std::memory_order_release);
            s_destroyed.store(true, std::memory_order_release);
            object.reset();
        }
        std::unique_ptr<T> object;
    };

    static constinit inline std::atomic<T*> s_object{nullptr};
    static constinit inline std::atomic<bool> s_destroyed{false};
};
