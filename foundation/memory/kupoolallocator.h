#pragma once
// Caches freed blocks of one fixed size for reuse; every request up to the block size is served
// with a whole block, larger ones go to the parent allocator (or the general heap without one).
// The pool may be shared between threads once its parent is set.

#include "foundation/memory/kubaseallocator.h"
#include "foundation/core/kumutex.h"

#include <memory>

class KuPoolAllocator : public KuBaseAllocator
{
public:
    // blockSize is raised to the size of a pointer when smaller: a cached block carries the link to
    // the next free block in its first bytes.
    KuPoolAllocator(uint32_t blockSize, uint32_t maxFree);
    KuPoolAllocator(const KuPoolAllocator&) = delete;
    KuPoolAllocator& operator=(const KuPoolAllocator&) = delete;
    // Gives back the cached blocks only: blocks still out with callers must be returned first.
    ~KuPoolAllocator() override;

    void* allocate(uint32_t size) override;
    void deallocate(void* ptr, uint32_t size) override;
    // Always true; the pool itself is stored as null so that it never forwards to itself. Set it
    // before the pool is shared.
    bool setParentAllocator(KuBaseAllocator* parent) override;
    // Gives every cached block back to the parent (called under the lock).
    void purge();

private:
    void* allocateFromParent(uint32_t size);
    void deallocateToParent(void* ptr, uint32_t size);
    static void* nextOf(void* block);

    KuBaseAllocator* m_parent = nullptr;
    uint32_t m_blockSize;
    uint32_t m_maxFree;
    std::unique_ptr<KuMutex> m_lock;
    void* m_freeHead = nullptr; // last in, first out
    uint32_t m_freeCount = 0;
};
