#include "foundation/core/kurecyclingallocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace {

using KuRecycling::kGranule;
using KuRecycling::kKeepPerClass;
using KuRecycling::kMaxBytes;

void drain(std::size_t bytes)
{
    std::vector<void*> taken;
    while (KuRecycling::cachedBlocks(bytes) != 0)
        taken.push_back(KuRecycling::allocate(bytes));
    for (void* block : taken)
        ::operator delete(block);
}

} // namespace

// A freed block serves the next request of its size class (sizes rounded up to 16 bytes), last in
// first out, aligned and whole.
TEST(KuRecyclingAllocator, AFreedBlockServesTheNextRequestOfItsClass)
{
    // Other code of this thread recycles blocks of these classes too.
    drain(40);
    drain(32);
    void* first = KuRecycling::allocate(40);
    void* second = KuRecycling::allocate(33);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kGranule, 0u);
    KuRecycling::deallocate(first, 40);
    KuRecycling::deallocate(second, 33);
    EXPECT_EQ(KuRecycling::cachedBlocks(48), 2u);
    EXPECT_EQ(KuRecycling::cachedBlocks(32), 0u) << "another class";
    EXPECT_EQ(KuRecycling::allocate(48), second);
    void* again = KuRecycling::allocate(35);
    EXPECT_EQ(again, first);
    std::memset(again, 0xA5, 48); // the whole class size is usable
    KuRecycling::deallocate(again, 35);
    KuRecycling::deallocate(second, 48);
    drain(48);
}

// Blocks beyond the largest class go to the heap and back; a class keeps a bounded number.
TEST(KuRecyclingAllocator, LargeBlocksAreNotKeptAndEachClassIsBounded)
{
    void* large = KuRecycling::allocate(kMaxBytes + 1);
    KuRecycling::deallocate(large, kMaxBytes + 1);
    EXPECT_EQ(KuRecycling::cachedBlocks(kMaxBytes + 1), 0u);

    drain(kMaxBytes);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kKeepPerClass + 10; ++i)
        blocks.push_back(KuRecycling::allocate(kMaxBytes));
    for (void* block : blocks)
        KuRecycling::deallocate(block, kMaxBytes);
    EXPECT_EQ(KuRecycling::cachedBlocks(kMaxBytes), kKeepPerClass);
    drain(kMaxBytes);
}

// Standard containers and shared objects use it; nodes move between containers by splicing, and a
// thread keeps the blocks it frees (also those another thread allocated) until it ends, when it
// gives them back to the heap (the leak check of the test run would see any it lost).
TEST(KuRecyclingAllocator, ContainersSharedObjectsAndThreads)
{
    using List = std::list<int, KuRecyclingAllocator<int>>;
    List a{1, 2, 3};
    List b;
    b.splice(b.end(), a, a.begin());
    EXPECT_EQ(b.front(), 1);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_TRUE(KuRecyclingAllocator<int>() == KuRecyclingAllocator<double>());

    auto shared = std::allocate_shared<std::vector<int>>(KuRecyclingAllocator<std::vector<int>>(), 3, 7);
    EXPECT_EQ(shared->at(2), 7);

    auto* fromMain = new List(100, 5);
    std::size_t keptInThread = 0;
    std::thread worker([&] {
        delete fromMain;
        keptInThread = KuRecycling::cachedBlocks(sizeof(int) + 2 * sizeof(void*));
        List local(10, 1);
    });
    worker.join();
    EXPECT_EQ(keptInThread, 100u);
}
