#include "foundation/core/kurecyclingallocator.h"

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A cached block is poisoned: a use after it was freed is reported as under the general heap.
#define KU_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KU_POISON(p, n) ((void)(p), (void)(n))
#define KU_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace KuRecycling {

namespace {

constexpr std::size_t kClasses = kMaxBytes / kGranule;

struct Block
{
    Block* next;
};

// Class i holds blocks of (i + 1) x kGranule bytes.
struct FreeLists
{
    Block* head[kClasses] = {};
    std::size_t count[kClasses] = {};

    ~FreeLists();
};

thread_local FreeLists t_lists;
// Set once the thread's lists are gone (thread end, or process exit for the main thread): blocks
// freed later, by destructors that run after it, go straight to the heap. Trivially destructible,
// so it stays readable to the end.
thread_local bool t_listsGone = false;

std::size_t classOf(std::size_t bytes)
{
    return (bytes - 1) / kGranule;
}

FreeLists::~FreeLists()
{
    t_listsGone = true;
    for (std::size_t i = 0; i < kClasses; ++i) {
        while (Block* block = head[i]) {
            KU_UNPOISON(block, (i + 1) * kGranule);
            head[i] = block->next;
            ::operator delete(block);
        }
        count[i] = 0;
    }
}

} // namespace

void* allocate(std::size_t bytes)
{
    if (bytes == 0)
        bytes = 1;
    if (bytes > kMaxBytes || t_listsGone)
        return ::operator new(bytes);
    const std::size_t c = classOf(bytes);
    FreeLists& lists = t_lists;
    if (Block* block = lists.head[c]) {
        KU_UNPOISON(block, (c + 1) * kGranule);
        lists.head[c] = block->next;
        --lists.count[c];
        return block;
    }
    // The whole class size, so that the block serves any request of its class later.
    return ::operator new((c + 1) * kGranule);
}

void deallocate(void* block, std::size_t bytes) noexcept
{
    if (!block)
        return;
    if (bytes == 0)
        bytes = 1;
    if (bytes > kMaxBytes || t_listsGone) {
        ::operator delete(block);
        return;
    }
    const std::size_t c = classOf(bytes);
    FreeLists& lists = t_lists;
    if (lists.count[c] >= kKeepPerClass) {
        ::operator delete(block);
        return;
    }
    Block* cached = static_cast<Block*>(block);
    cached->next = lists.head[c];
    lists.head[c] = cached;
    ++lists.count[c];
    KU_POISON(cached, (c + 1) * kGranule);
}

std::size_t cachedBlocks(std::size_t bytes)
{
    if (bytes == 0 || bytes > kMaxBytes || t_listsGone)
        return 0;
    return t_lists.count[classOf(bytes)];
}

} // namespace KuRecycling
