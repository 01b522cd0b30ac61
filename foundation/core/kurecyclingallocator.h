#pragma once
// KuRecyclingAllocator<T>: a standard allocator for small objects made and dropped at a high rate
// (transfer records, list nodes of I/O bookkeeping). Single objects of up to kMaxBytes go back to
// a free list of the thread that frees them and are handed out again for the same size class, so
// that a steady stream of such objects stops reaching the heap after warm-up; arrays and larger
// objects go to the general heap. Each thread keeps at most kKeepPerClass blocks per class and
// gives all of them back when it ends. Blocks move freely between threads. Stateless: all
// instances are equal, and containers using it splice freely.

#include <cstddef>
#include <new>

namespace KuRecycling {

inline constexpr std::size_t kGranule = 16;
inline constexpr std::size_t kMaxBytes = 512;
inline constexpr std::size_t kKeepPerClass = 256;

// bytes > 0. Blocks up to kMaxBytes are aligned to kGranule; larger ones come from operator new.
void* allocate(std::size_t bytes);
// With the size given to allocate.
void deallocate(void* block, std::size_t bytes) noexcept;
// Blocks the calling thread keeps for the size class of bytes (for tests).
std::size_t cachedBlocks(std::size_t bytes);

} // namespace KuRecycling

template <typename T>
class KuRecyclingAllocator
{
public:
    using value_type = T;
    static_assert(alignof(T) <= KuRecycling::kGranule, "recycled blocks are aligned to 16 bytes");

    KuRecyclingAllocator() noexcept = default;
    template <typename U>
    KuRecyclingAllocator(const KuRecyclingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n == 1)
            return static_cast<T*>(KuRecycling::allocate(sizeof(T)));
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n == 1)
            KuRecycling::deallocate(p, sizeof(T));
        else
            ::operator delete(p);
    }

    template <typename U>
    bool operator==(const KuRecyclingAllocator<U>&) const noexcept
    {
        return true;
    }
};
