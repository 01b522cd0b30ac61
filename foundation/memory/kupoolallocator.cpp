/*
 * Keeps freed blocks of one fixed size on a singly linked free list, at most maxFree of them, and
 * hands them out again before asking the parent allocator, or malloc when no parent is set.
 * Requests larger than the block size bypass the pool in both directions. The mutex guards only
 * the list head and count; the destructor returns the pooled blocks through purge.
 */
#include "foundation/memory/kupoolallocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

KuPoolAllocator::KuPoolAllocator(uint32_t blockSize, uint32_t maxFree)
    : m_blockSize(std::max<uint32_t>(blockSize, sizeof(void*))), m_maxFree(maxFree),
      m_lock(std::make_unique<KuMutex>())
{
}

KuPoolAllocator::~KuPoolAllocator()
{
    purge();
}

void* KuPoolAllocator::allocateFromParent(uint32_t size)
{
    if (m_parent)
        return m_parent->allocate(size);
    return std::malloc(size);
}

void KuPoolAllocator::deallocateToParent(void* ptr, uint32_t size)
{
    if (m_parent)
        m_parent->deallocate(ptr, size);
    else
        std::free(ptr);
}

// The link is a whole pointer copied bytewise: the block's first sizeof(void*) bytes.
void* KuPoolAllocator::nextOf(void* block)
{
    void* next;
    std::memcpy(&next, block, sizeof next);
    return next;
}

void* KuPoolAllocator::allocate(uint32_t size)
{
    // The size passed to deallocate must fall on the same side of m_blockSize as here, because it
    // alone picks the path a block is returned by.
    if (size > m_blockSize)
        return allocateFromParent(size);
    {
        KuScopedLock lock(m_lock.get());
        if (m_freeHead) {
            void* block = m_freeHead;
            m_freeHead = nextOf(block);
            --m_freeCount;
            return block;
        }
    }
    // The parent is not called under the lock here.
    return allocateFromParent(m_blockSize);
}

void KuPoolAllocator::deallocate(void* ptr, uint32_t size)
{
    if (!ptr)
        return;
    if (size > m_blockSize) {
        deallocateToParent(ptr, size);
        return;
    }
    {
        KuScopedLock lock(m_lock.get());
        // With the list full the block goes to the parent, sized as the full block.
        if (m_freeCount < m_maxFree) {
            std::memcpy(ptr, &m_freeHead, sizeof m_freeHead);
            m_freeHead = ptr;
            ++m_freeCount;
            return;
        }
    }
    deallocateToParent(ptr, m_blockSize);
}

bool KuPoolAllocator::setParentAllocator(KuBaseAllocator* parent)
{
    // Passing the pool itself clears the parent, so blocks never come back to this pool; null
    // means malloc and free.
    m_parent = parent == this ? nullptr : parent;
    return true;
}

void KuPoolAllocator::purge()
{
    KuScopedLock lock(m_lock.get());
    while (m_freeHead) {
        void* block = m_freeHead;
        m_freeHead = nextOf(block);
        --m_freeCount;
        deallocateToParent(block, m_blockSize);
    }
}
