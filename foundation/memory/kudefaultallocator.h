#pragma once
// The general heap behind the allocator interface; one process-wide instance.

#include "foundation/memory/kubaseallocator.h"

class KuDefaultAllocator : public KuBaseAllocator
{
public:
    void* allocate(uint32_t size) override;
    // A null pointer does nothing.
    void deallocate(void* ptr, uint32_t size) override;
    // The default allocator never forwards: true for null and for itself, false otherwise; stores
    // nothing.
    bool setParentAllocator(KuBaseAllocator* parent) override;
};

// Created on the first call, destroyed at process exit. Callable from any thread.
KuDefaultAllocator& kuGetDefaultAllocator();
