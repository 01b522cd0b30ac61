#include "foundation/memory/kubaserefcountingdataspace.h"

#include <cassert>
#include <new>

KuBaseRefCountingDataspace::KuBaseRefCountingDataspace(void* data, uint32_t size, bool owns,
                                                       uint32_t mode, KuBaseAllocator* allocator)
    : m_data(data), m_size(size), m_owns(owns), m_allocator(allocator)
{
    assert(mode <= REF_MODIFYING);
    m_refs[mode] = 1;
}

KuBaseRefCountingDataspace::~KuBaseRefCountingDataspace() = default;

KuBaseRefCountingDataspace::KuBaseRefCountingDataspace(SharedEmptyTag)
    : m_data(nullptr), m_size(0), m_owns(false), m_allocator(nullptr), m_shared(true)
{
    m_refs[REF_PLAIN] = 1;
}

KuBaseRefCountingDataspace* KuBaseRefCountingDataspace::sharedEmpty()
{
    // Built in static storage and never destroyed: views in other static objects may outlive any
    // destructor that could run at exit.
    alignas(KuBaseRefCountingDataspace) static unsigned char storage[sizeof(KuBaseRefCountingDataspace)];
    static KuBaseRefCountingDataspace* const empty = ::new (storage) KuBaseRefCountingDataspace(SharedEmptyTag{});
    return empty;
}

void KuBaseRefCountingDataspace::destroy()
{
    delete this;
}
