#pragma once
// Test helper: a heap-backed allocator that records every call and checks that each block comes
// back once with the size it was requested with. Safe to share between threads.

#include "foundation/memory/kubaseallocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

class RecordingAllocator : public KuBaseAllocator
{
public:
    void* allocate(uint32_t size) override
    {
        void* p = failing ? nullptr : std::malloc(size);
        std::lock_guard<std::mutex> lock(m_mutex);
        allocations.push_back(size);
        if (p)
            outstanding[p] = size;
        return p;
    }
    void deallocate(void* ptr, uint32_t size) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        deallocations.push_back(size);
        auto it = outstanding.find(ptr);
        ASSERT_NE(it, outstanding.end()) << "block given back twice or never handed out";
        EXPECT_EQ(it->second, size) << "block given back with another size";
        outstanding.erase(it);
        returned.push_back(ptr);
        std::free(ptr);
    }
    bool setParentAllocator(KuBaseAllocator*) override { return false; }

    std::vector<uint32_t> allocations;
    std::vector<uint32_t> deallocations;
    std::vector<void*> returned;
    std::map<void*, uint32_t> outstanding;
    bool failing = false;

private:
    std::mutex m_mutex;
};

