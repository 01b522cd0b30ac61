/*
 * Keeps per-mode counts beside a total. A new dataspace starts with one reference in its mode,
 * changing mode moves a count without touching the total, and the release that brings the total to
 * zero deletes the object, so it must have been created with new.
 */
#include "foundation/kubaserefcountingdataspace.h"

#include <cassert>

KuBaseRefCountingDataspace::KuBaseRefCountingDataspace(void* data, uint32_t size, bool owns,
                                                       uint32_t mode, KuBaseAllocator* allocator)
    : m_data(data), m_size(size), m_owns(owns), m_allocator(allocator)
{
    assert(mode <= REF_MODIFYING);
    m_refs[mode] = 1;
}

KuBaseRefCountingDataspace::~KuBaseRefCountingDataspace() = default;

void KuBaseRefCountingDataspace::addRef(uint32_t mode)
{
    ++m_refs[mode];
    ++m_totalRefs;
}

void KuBaseRefCountingDataspace::release(uint32_t mode)
{
    assert(m_refs[mode] > 0 && m_totalRefs > 0);
    --m_refs[mode];
    if (--m_totalRefs == 0)
        delete this;
}

void KuBaseRefCountingDataspace::changeRefMode(uint32_t from, uint32_t to)
{
    assert(m_refs[from] > 0);
    --m_refs[from];
    ++m_refs[to];
}
