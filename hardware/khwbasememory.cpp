/*
 * Shared defaults for every memory: a list write normalises a copy and merges the transfers of
 * each chunk, a one-shot read waits on its transfer, and a buffer write copies its bytes before it
 * reaches the pure write(chunk).
 */
#include "hardware/khwbasememory.h"

KhwBaseMemory::~KhwBaseMemory() = default;

KhwTransfer KhwBaseMemory::writeChunks(const KuMemChunkList& chunks)
{
    // The parameter is const, so the sorting and merging happen on a copy.
    KuMemChunkList normalised(chunks);
    normalised.normalize(0, true);
    KhwTransfer result;
    for (const KuMemChunk& chunk : normalised)
        result += write(chunk);
    return result;
}

KuMemChunk KhwBaseMemory::readChunk(uint32_t address, uint32_t size)
{
    // A zero-filled buffer of size bytes; checkPending waits, so the chunk returned already holds
    // the bytes.
    KuMemChunk chunk(KuDataBuffer<unsigned char>(size, static_cast<unsigned char>(0)), address);
    read(chunk).checkPending();
    return chunk;
}

bool KhwBaseMemory::isResizable() const
{
    return false;
}

void KhwBaseMemory::resize(uint32_t /*size*/) {}

KhwTransfer KhwBaseMemory::write(const KuDataBuffer<unsigned char>& data, uint32_t address)
{
    const KuDataBuffer<unsigned char> copy(data.getLength(), data.getConstPtr());
    return write(KuMemChunk(copy, address));
}
