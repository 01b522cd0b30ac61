#include "foundation/memory/kudefaultallocator.h"

#include <cstdlib>

void* KuDefaultAllocator::allocate(uint32_t size)
{
    // malloc(0) may answer null; a zero-byte request still gets a distinct block.
    return std::malloc(size ? size : 1);
}

void KuDefaultAllocator::deallocate(void* ptr, uint32_t /*size*/)
{
    std::free(ptr);
}

bool KuDefaultAllocator::setParentAllocator(KuBaseAllocator* parent)
{
    return parent == nullptr || parent == this;
}

KuDefaultAllocator& kuGetDefaultAllocator()
{
    static KuDefaultAllocator instance;
    return instance;
}
