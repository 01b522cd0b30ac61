#pragma once
// KethPayloadAllocator: the storage of received command payloads too long for the recycled small
// blocks of the data buffers. An image reply carries one word per chunk, a few KiB for every frame:
// its block goes back to a short list of its size class when the last view of the payload is gone
// and is handed out again for the next payload of that class, so that a stream of replies stops
// reaching the heap after the first ones.
//
// Classes are the powers of two from 1 KiB to 1 MiB (the longest payload a pipe reads); at most
// KEEP_PER_CLASS blocks of a class are kept, longer requests go to the heap. One process-wide
// instance, never destroyed: payloads may outlive every pipe. Any thread may allocate and free.

#include "foundation/memory/kubaseallocator.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

class KethPayloadAllocator final : public KuBaseAllocator
{
public:
    static constexpr uint32_t SMALLEST_CLASS = 1024;
    static constexpr uint32_t LARGEST_CLASS = 1024 * 1024;
    static constexpr size_t KEEP_PER_CLASS = 8;

    static KethPayloadAllocator& instance();

    void* allocate(uint32_t size) override;
    void deallocate(void* ptr, uint32_t size) override;
    // Works on the heap only: true for null.
    bool setParentAllocator(KuBaseAllocator* parent) override { return parent == nullptr; }

    // Blocks kept for the class of size (for tests).
    size_t getCachedBlocks(uint32_t size) const;

private:
    static constexpr size_t CLASSES = 11; // 2^10 .. 2^20
    KethPayloadAllocator() = default;
    // CLASSES for a size above the largest class.
    static size_t classOf(uint32_t size);

    mutable std::mutex m_mutex;
    void* m_blocks[CLASSES][KEEP_PER_CLASS] = {};
    size_t m_counts[CLASSES] = {};
};
