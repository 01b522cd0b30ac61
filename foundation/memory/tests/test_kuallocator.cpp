/*
 * Tests the fixed-size pool against a recording parent that logs every size asked for and given
 * back, and fails on a block returned twice or with another size, so each test reads the pool's
 * traffic from the parent's vectors. The tests cover rounding up to the block size, reuse, the
 * bypass for larger requests, the cap on cached blocks, last-in-first-out order, purging, clearing
 * the parent, null from a failing parent and concurrent use. The last test checks which parents
 * the general heap allocator accepts.
 */
#include "foundation/memory/kudefaultallocator.h"
#include "foundation/memory/kupoolallocator.h"
#include "foundation/memory/tests/recordingallocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>


TEST(KuPoolAllocator, SmallRequestGetsWholeBlockAndIsReused)
{
    RecordingAllocator parent;
    {
        KuPoolAllocator pool(4096, 64);
        EXPECT_TRUE(pool.setParentAllocator(&parent));
        void* block = pool.allocate(100);
        ASSERT_NE(block, nullptr);
        // A 100-byte request asks the parent for the whole block size, 4096, not for 100.
        EXPECT_EQ(parent.allocations, std::vector<uint32_t>{4096});
        std::memset(block, 0xAB, 4096); // the whole block is usable (ASan checks the size)

        pool.deallocate(block, 100);
        EXPECT_TRUE(parent.deallocations.empty()); // cached, not given back
        // 4000 still fits in a 4096 block, so the cached block comes back and the parent sees no
        // second request.
        EXPECT_EQ(pool.allocate(4000), block);
        EXPECT_EQ(parent.allocations.size(), 1u);
        pool.deallocate(block, 4000);
    }
    // The record is read after the inner scope closes, so the pool's destructor has already given
    // the cached block back.
    EXPECT_EQ(parent.deallocations, std::vector<uint32_t>{4096}); // destruction purges
    EXPECT_TRUE(parent.outstanding.empty());
}

TEST(KuPoolAllocator, LargeRequestBypassesThePool)
{
    RecordingAllocator parent;
    KuPoolAllocator pool(4096, 64);
    pool.setParentAllocator(&parent);
    // 4097 is one above the block size, so it is forwarded with its exact size and never rounded.
    void* big = pool.allocate(4097);
    EXPECT_EQ(parent.allocations, std::vector<uint32_t>{4097});
    pool.deallocate(big, 4097);
    EXPECT_EQ(parent.deallocations, std::vector<uint32_t>{4097});
    // Nothing was cached: the next small request goes to the parent.
    void* small = pool.allocate(1);
    // The small request is rounded up to 4096, while the large one kept its 4097.
    EXPECT_EQ(parent.allocations, (std::vector<uint32_t>{4097, 4096}));
    pool.deallocate(small, 1);
}

TEST(KuPoolAllocator, CapOfCachedBlocks)
{
    RecordingAllocator parent;
    std::vector<void*> blocks;
    {
        KuPoolAllocator pool(4096, 64);
        pool.setParentAllocator(&parent);
        // 65 blocks are taken so that giving them back fills the cap of 64 and leaves one over.
        for (int i = 0; i < 65; ++i)
            blocks.push_back(pool.allocate(4096));
        for (int i = 0; i < 64; ++i)
            pool.deallocate(blocks[i], 4096);
        EXPECT_TRUE(parent.deallocations.empty());
        pool.deallocate(blocks[64], 10); // 64 cached already: back to the parent with blockSize
        // The block over the cap goes back as 4096 although 10 was passed: the parent gets the
        // size it handed out, which the recorder checks.
        EXPECT_EQ(parent.deallocations, std::vector<uint32_t>{4096});
        EXPECT_EQ(parent.returned, std::vector<void*>{blocks[64]});
    }
    // Destruction gives each cached block back exactly once (the recorder fails on a double).
    EXPECT_EQ(parent.deallocations.size(), 65u);
    // Comparing as sets checks that every block came back, without depending on the purge order.
    EXPECT_EQ(std::set<void*>(parent.returned.begin(), parent.returned.end()),
              std::set<void*>(blocks.begin(), blocks.end()));
    EXPECT_TRUE(parent.outstanding.empty());
}

TEST(KuPoolAllocator, BlocksAreReusedLastInFirstOut)
{
    KuPoolAllocator pool(64, 8);
    void* a = pool.allocate(64);
    void* b = pool.allocate(64);
    ASSERT_NE(a, b);
    pool.deallocate(a, 64);
    pool.deallocate(b, 64);
    // b was freed last, so it sits at the head of the list and is handed out first.
    EXPECT_EQ(pool.allocate(64), b);
    EXPECT_EQ(pool.allocate(64), a);
    pool.deallocate(a, 64);
    pool.deallocate(b, 64);
}

TEST(KuPoolAllocator, PurgeGivesBackInListOrder)
{
    RecordingAllocator parent;
    KuPoolAllocator pool(32, 8);
    pool.setParentAllocator(&parent);
    void* a = pool.allocate(32);
    void* b = pool.allocate(32);
    pool.deallocate(a, 32);
    pool.deallocate(b, 32);
    pool.purge();
    // Purge walks from the head, so b, cached last, reaches the parent first.
    EXPECT_EQ(parent.returned, (std::vector<void*>{b, a}));
    EXPECT_EQ(parent.deallocations, (std::vector<uint32_t>{32, 32}));
    pool.purge(); // nothing left
    EXPECT_EQ(parent.deallocations.size(), 2u);
    // The next request goes to the parent again.
    void* c = pool.allocate(1);
    // This is the third parent allocation because the purged blocks left the cache empty.
    EXPECT_EQ(parent.allocations.size(), 3u);
    pool.deallocate(c, 1);
}

TEST(KuPoolAllocator, SettingItselfAsParentMeansTheHeap)
{
    RecordingAllocator parent;
    // maxFree 0 lets the pool cache nothing.
    KuPoolAllocator pool(16, 0);
    pool.setParentAllocator(&parent);
    // Passing the pool itself clears the parent, so later calls use the general heap and the
    // recorder stays untouched.
    EXPECT_TRUE(pool.setParentAllocator(&pool));
    void* p = pool.allocate(16);
    ASSERT_NE(p, nullptr);
    pool.deallocate(p, 16); // maxFree 0: straight back to the heap
    EXPECT_TRUE(parent.allocations.empty());
    EXPECT_TRUE(parent.deallocations.empty());
}

TEST(KuPoolAllocator, BlocksSmallerThanALinkAreRaised)
{
    RecordingAllocator parent;
    {
        KuPoolAllocator pool(2, 4);
        pool.setParentAllocator(&parent);
        void* a = pool.allocate(2);
        void* b = pool.allocate(2);
        // A 2-byte block size is raised to a pointer's size, so each request asks the parent for
        // sizeof(void*) bytes.
        EXPECT_EQ(parent.allocations, (std::vector<uint32_t>{sizeof(void*), sizeof(void*)}));
        pool.deallocate(a, 2); // the link fills the whole block (ASan checks)
        pool.deallocate(b, 2);
        EXPECT_EQ(pool.allocate(1), b);
        EXPECT_EQ(pool.allocate(1), a);
        pool.deallocate(a, 1);
        pool.deallocate(b, 1);
    }
    EXPECT_TRUE(parent.outstanding.empty());
}

TEST(KuPoolAllocator, ParentWithoutMemoryGivesNull)
{
    RecordingAllocator parent;
    parent.failing = true;
    KuPoolAllocator pool(64, 4);
    pool.setParentAllocator(&parent);
    // Both the pooled size 10 and the bypass size 100 pass the parent's null on to the caller.
    EXPECT_EQ(pool.allocate(10), nullptr);
    EXPECT_EQ(pool.allocate(100), nullptr);
    pool.deallocate(nullptr, 10); // does nothing
    EXPECT_TRUE(parent.deallocations.empty());
}

// Threads take and return blocks and stamp them while they own them; a block handed to two
// owners at once, or lost or freed twice, shows up as a broken stamp or in the parent's record.
TEST(KuPoolAllocator, ConcurrentUseHandsEachBlockToOneOwner)
{
    RecordingAllocator parent;
    std::atomic<int> broken{0};
    {
        KuPoolAllocator pool(256, 16);
        pool.setParentAllocator(&parent);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 8; ++t) {
            threads.emplace_back([&pool, &broken, t] {
                std::mt19937 random(t);
                std::vector<std::pair<unsigned char*, uint32_t>> held;
                for (int i = 0; i < 20000; ++i) {
                    // A thread holds at most 8 blocks. While it holds some, it takes or returns
                    // with even odds.
                    if (held.size() < 8 && (held.empty() || random() % 2)) {
                        const uint32_t size = random() % 300; // some bypass the pool
                        auto* p = static_cast<unsigned char*>(pool.allocate(size));
                        // Each thread stamps with t+1, a value no other thread writes, so a block
                        // handed to two owners shows a foreign byte when it is checked.
                        std::memset(p, int(t + 1), size);
                        held.emplace_back(p, size);
                    } else {
                        const size_t k = random() % held.size();
                        auto [p, size] = held[k];
                        // The whole requested size is checked before the block goes back.
                        for (uint32_t j = 0; j < size; ++j)
                            if (p[j] != t + 1) {
                                ++broken;
                                break;
                            }
                        pool.deallocate(p, size);
                        held.erase(held.begin() + std::ptrdiff_t(k));
                    }
                }
                // Blocks still held are given back, so the pool's destruction leaves nothing with
                // the threads.
                for (auto [p, size] : held)
                    pool.deallocate(p, size);
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(broken.load(), 0);
    EXPECT_TRUE(parent.outstanding.empty());
    // After the pool is destroyed, each parent allocation has a matching deallocation.
    EXPECT_EQ(parent.allocations.size(), parent.deallocations.size());
}

TEST(KuDefaultAllocator, AcceptsOnlyNullOrItselfAsParent)
{
    KuDefaultAllocator& heap = kuGetDefaultAllocator();
    // Each call returns the same instance.
    EXPECT_EQ(&heap, &kuGetDefaultAllocator());
    KuPoolAllocator other(16, 1);
    EXPECT_TRUE(heap.setParentAllocator(nullptr));
    EXPECT_TRUE(heap.setParentAllocator(&heap));
    // A parent other than null or itself is refused, and the allocator keeps serving from the
    // heap.
    EXPECT_FALSE(heap.setParentAllocator(&other));
    // Still the plain heap afterwards.
    void* p = heap.allocate(40);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, 40);
    heap.deallocate(p, 40);
    // Giving back null with size 0 is expected to be accepted.
    heap.deallocate(nullptr, 0);
}
