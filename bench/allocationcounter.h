#pragma once
// Counts the heap allocations of a benchmark program: the global operator new counts, delete frees.
// Include it in exactly one file of the program; read g_allocations before and after the loop.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<uint64_t> g_allocations{0};

// All out of line, so that no inlined new or delete expression pairs malloc or free with the
// other in the compiler's eyes.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
