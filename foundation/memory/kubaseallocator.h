#pragma once
// An exchangeable source of raw memory. Data buffers take their storage from one and give it back
// to the same one with the same size.

#include <cstdint>

class KuBaseAllocator
{
public:
    virtual ~KuBaseAllocator() = default;

    // At least size bytes, or null when no memory could be had. Allocators report no errors of
    // their own; callers that cannot live with null turn it into std::bad_alloc.
    virtual void* allocate(uint32_t size) = 0;
    // ptr with the size that was requested for it.
    virtual void deallocate(void* ptr, uint32_t size) = 0;
    // true when the allocator accepted the parent (null allowed).
    virtual bool setParentAllocator(KuBaseAllocator* parent) = 0;
};
