#include "ethernet/kethpayloadallocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Each case takes a block for one size, fills the whole size, gives it back and asks again for
// another size: the same block returns when both are of one class.
TEST(KethPayloadAllocator, BlockReturnsForAnySizeOfItsClass)
{
    KethPayloadAllocator& blocks = KethPayloadAllocator::instance();
    const struct
    {
        uint32_t first;
        uint32_t second;
        bool same;
    } cases[] = {
        {1, 1024, true},          {600, 1000, true},         {1025, 2048, true},
        {2048, 2049, false},      {3000, 4096, true},        {4096, 1024, false},
        {(1u << 20) - 7, 1u << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SCOPED_TRACE(c.second);
        void* block = blocks.allocate(c.first);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, c.first);
        const size_t kept = blocks.getCachedBlocks(c.first);
        blocks.deallocate(block, c.first);
        void* again = blocks.allocate(c.second);
        ASSERT_NE(again, nullptr);
        std::memset(again, 0x5A, c.second);
        EXPECT_EQ(again == block, c.same);
        if (c.same) {
            EXPECT_EQ(blocks.getCachedBlocks(c.first), kept);
        }
        blocks.deallocate(again, c.second);
    }
}

TEST(KethPayloadAllocator, KeepsAtMostItsShareOfAClass)
{
    KethPayloadAllocator& blocks = KethPayloadAllocator::instance();
    constexpr uint32_t size = 70000;
    std::vector<void*> taken;
    for (size_t i = 0; i < KethPayloadAllocator::KEEP_PER_CLASS + 3; ++i)
        taken.push_back(blocks.allocate(size));
    for (void* block : taken)
        blocks.deallocate(block, size);
    EXPECT_EQ(blocks.getCachedBlocks(size), KethPayloadAllocator::KEEP_PER_CLASS);
    // Beyond the largest class nothing is kept.
    blocks.deallocate(blocks.allocate((1u << 20) + 1), (1u << 20) + 1);
    EXPECT_EQ(blocks.getCachedBlocks((1u << 20) + 1), 0u);
}

// A payload read on the grabbing thread may be dropped on another one.
TEST(KethPayloadAllocator, BlocksFreedOnAnotherThreadServeTheNextRequest)
{
    KethPayloadAllocator& blocks = KethPayloadAllocator::instance();
    constexpr uint32_t size = 200000;
    while (blocks.getCachedBlocks(size) != 0)
        ::operator delete(blocks.allocate(size));
    void* block = blocks.allocate(size);
    std::thread([&] { blocks.deallocate(block, size); }).join();
    EXPECT_EQ(blocks.getCachedBlocks(size), 1u);
    EXPECT_EQ(blocks.allocate(size), block);
    blocks.deallocate(block, size);
}

} // namespace
