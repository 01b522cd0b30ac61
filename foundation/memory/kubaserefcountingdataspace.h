#pragma once
// A reference-counted storage block shared by data-buffer views and shared-data handles.
// Views refer to it in one of two modes: plain (copy-on-write) or modifying (write-through).
// The counts are plain integers: every view of one dataspace belongs to one thread at a time.
// A dataspace lives on the heap and deletes itself when its last view releases it, except the one
// shared empty dataspace (sharedEmpty): it has no storage, is never deleted and counts no
// references, so that views of it on any thread need no lock; it reports one plain reference.

#include "foundation/core/kurecyclingallocator.h"

#include <cassert>
#include <cstddef>
#include <cstdint>

class KuBaseAllocator;

class KuBaseRefCountingDataspace
{
public:
    enum eRefMode : uint32_t { REF_PLAIN = 0, REF_MODIFYING = 1 };

    KuBaseRefCountingDataspace(void* data, uint32_t size, bool owns, uint32_t mode,
                               KuBaseAllocator* allocator);
    KuBaseRefCountingDataspace(const KuBaseRefCountingDataspace&) = delete;
    // Buffers are made and dropped per command and per image: their records are recycled.
    static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
    static void operator delete(void* block, std::size_t bytes) noexcept { KuRecycling::deallocate(block, bytes); }
    KuBaseRefCountingDataspace& operator=(const KuBaseRefCountingDataspace&) = delete;

    // Empty storage of the general heap, shared by every empty view that needs no allocator of its
    // own; it lives until the process ends.
    static KuBaseRefCountingDataspace* sharedEmpty();
    bool isSharedEmpty() const { return m_shared; }

    void addRef(uint32_t mode)
    {
        if (m_shared)
            return;
        ++m_refs[mode];
        ++m_totalRefs;
    }
    // Deletes the dataspace when the last reference goes.
    void release(uint32_t mode)
    {
        if (m_shared)
            return;
        assert(m_refs[mode] > 0 && m_totalRefs > 0);
        if (--m_totalRefs == 0) {
            destroy();
            return;
        }
        --m_refs[mode];
    }
    void changeRefMode(uint32_t from, uint32_t to)
    {
        if (m_shared)
            return;
        // The modes are 0 and 1; the mask shows the optimiser (which cannot see that through the
        // inlined views) that the index stays inside the two counts.
        assert(from <= REF_MODIFYING && to <= REF_MODIFYING && m_refs[from] > 0);
        --m_refs[from & 1u];
        ++m_refs[to & 1u];
    }
    uint32_t getRefCount(uint32_t mode) const { return m_refs[mode]; }
    uint32_t getTotalRefCount() const { return m_totalRefs; }

    void* getData() const { return m_data; }
    // In bytes.
    uint32_t getSize() const { return m_size; }
    bool ownsData() const { return m_owns; }
    // null: the general heap.
    KuBaseAllocator* getAllocator() const { return m_allocator; }

protected:
    // Derived classes free the storage they own here.
    virtual ~KuBaseRefCountingDataspace();
    void setStorage(void* data, uint32_t size, bool owns)
    {
        m_data = data;
        m_size = size;
        m_owns = owns;
    }

private:
    struct SharedEmptyTag
    {
    };
    explicit KuBaseRefCountingDataspace(SharedEmptyTag);
    void destroy();

    void* m_data;
    uint32_t m_size;
    bool m_owns;
    KuBaseAllocator* m_allocator;
    uint32_t m_totalRefs = 1;
    uint32_t m_refs[2] = {0, 0};
    bool m_shared = false;
};
