#pragma once
// KhwDataBufferMemory: a resizable memory over a byte buffer that the caller owns. Reads and
// writes work on the caller's buffer in place and complete at once (empty transfers); addresses
// outside the buffer fail with the buffer's own KxDataBufferError. The memory must not outlive the
// buffer.

#include "hardware/khwbasememory.h"

#include "foundation/memory/kudatabuffer.h"

#include <cstdint>

class KhwDataBufferMemory : public KhwBaseMemory
{
public:
    explicit KhwDataBufferMemory(KuDataBuffer<unsigned char>& buffer);
    ~KhwDataBufferMemory() override;

    using KhwBaseMemory::write;

    // Writes every chunk in list order, without sorting or merging.
    KhwTransfer writeChunks(const KuMemChunkList& chunks) override;
    // Copies the chunk's bytes into the buffer at the chunk's address.
    KhwTransfer write(const KuMemChunk& chunk) override;
    // A view of the buffer's bytes (shared, copy on write) with that address; size 0 gives an
    // empty chunk at address wherever address lies.
    KuMemChunk readChunk(uint32_t address, uint32_t size) override;
    // Copies the buffer's bytes at the chunk's address into the chunk.
    KhwTransfer read(KuMemChunk& chunk) override;
    uint32_t getSize() const override;
    bool isResizable() const override;
    // Keeps the bytes up to the smaller length; new bytes are 0.
    void resize(uint32_t size) override;

private:
    KuDataBuffer<unsigned char>* m_buffer; // never null
};
