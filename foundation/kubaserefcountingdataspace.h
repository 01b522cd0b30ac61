#pragma once
// A reference-counted storage block shared by data-buffer views and shared-data handles.
// Views refer to it in one of two modes: plain (copy-on-write) or modifying (write-through).
// The counts are plain integers: every view of one dataspace belongs to one thread at a time.
// A dataspace lives on the heap and deletes itself when its last view releases it.

#include <cstdint>

class KuBaseAllocator;

class KuBaseRefCountingDataspace
{
public:
    enum eRefMode : uint32_t { REF_PLAIN = 0, REF_MODIFYING = 1 };

    KuBaseRefCountingDataspace(void* data, uint32_t size, bool owns, uint32_t mode,
                               KuBaseAllocator* allocator);
    KuBaseRefCountingDataspace(const KuBaseRefCountingDataspace&) = delete;
    KuBaseRefCountingDataspace& operator=(const KuBaseRefCountingDataspace&) = delete;

    void addRef(uint32_t mode);
    // Deletes the dataspace when the last reference goes.
    void release(uint32_t mode);
    void changeRefMode(uint32_t from, uint32_t to);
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
    void* m_data;
    uint32_t m_size;
    bool m_owns;
    KuBaseAllocator* m_allocator;
    uint32_t m_totalRefs = 1;
    uint32_t m_refs[2] = {0, 0};
};
