#include "ethernet/kethpayloadallocator.h"

#include <bit>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned: a use after its payload was dropped is reported as under the heap.
#define KETH_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KETH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KETH_POISON(p, n) ((void)(p), (void)(n))
#define KETH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

size_t classBytes(size_t index)
{
    return size_t(KethPayloadAllocator::SMALLEST_CLASS) << index;
}

} // namespace

KethPayloadAllocator& KethPayloadAllocator::instance()
{
    // Never destroyed: payloads freed by destructors that run at exit still find it.
    static KethPayloadAllocator* const allocator = new KethPayloadAllocator();
    return *allocator;
}

size_t KethPayloadAllocator::classOf(uint32_t size)
{
    if (size > LARGEST_CLASS)
        return CLASSES;
    if (size <= SMALLEST_CLASS)
        return 0;
    return size_t(std::bit_width(size - 1)) - size_t(std::countr_zero(SMALLEST_CLASS));
}

void* KethPayloadAllocator::allocate(uint32_t size)
{
    const size_t c = classOf(size);
    if (c == CLASSES)
        return ::operator new(size, std::nothrow);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_counts[c] != 0) {
            void* block = m_blocks[c][--m_counts[c]];
            KETH_UNPOISON(block, classBytes(c));
            return block;
        }
    }
    // The whole class, so that the block serves any payload of its class later.
    return ::operator new(classBytes(c), std::nothrow);
}

void KethPayloadAllocator::deallocate(void* ptr, uint32_t size)
{
    if (!ptr)
        return;
    const size_t c = classOf(size);
    if (c != CLASSES) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_counts[c] < KEEP_PER_CLASS) {
            KETH_POISON(ptr, classBytes(c));
            m_blocks[c][m_counts[c]++] = ptr;
            return;
        }
    }
    ::operator delete(ptr);
}

size_t KethPayloadAllocator::getCachedBlocks(uint32_t size) const
{
    const size_t c = classOf(size);
    if (c == CLASSES)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts[c];
}
