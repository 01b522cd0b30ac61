/*
 * Forwards memory reads and writes to a referenced byte buffer. Data is copied synchronously, so
 * every returned transfer is empty, and resize changes the buffer's own length.
 */
#include "hardware/khwdatabuffermemory.h"

KhwDataBufferMemory::KhwDataBufferMemory(KuDataBuffer<unsigned char>& buffer) : m_buffer(&buffer) {}

KhwDataBufferMemory::~KhwDataBufferMemory() = default;

KhwTransfer KhwDataBufferMemory::writeChunks(const KuMemChunkList& chunks)
{
    // Each write's transfer is discarded; if one chunk throws, the chunks before it are already
    // written.
    for (const KuMemChunk& chunk : chunks)
        write(chunk);
    return KhwTransfer();
}

KhwTransfer KhwDataBufferMemory::write(const KuMemChunk& chunk)
{
    // An empty chunk covers no address: nothing to write, wherever it lies.
    if (chunk.getLength())
        m_buffer->copyFrom(chunk.getAddress(), chunk);
    return KhwTransfer();
}

KuMemChunk KhwDataBufferMemory::readChunk(uint32_t address, uint32_t size)
{
    // With size 0, getRange is never called, so even an address past the buffer's end gives an
    // empty chunk.
    if (size == 0)
        return KuMemChunk(KuDataBuffer<unsigned char>(), address);
    return KuMemChunk(m_buffer->getRange(address, size), address);
}

KhwTransfer KhwDataBufferMemory::read(KuMemChunk& chunk)
{
    // Empty chunks are skipped the same way, so their address is never checked.
    if (chunk.getLength())
        chunk.copyFrom(0, m_buffer->getRange(chunk.getAddress(), chunk.getLength()));
    return KhwTransfer();
}

uint32_t KhwDataBufferMemory::getSize() const
{
    return m_buffer->getLength();
}

bool KhwDataBufferMemory::isResizable() const
{
    return true;
}

void KhwDataBufferMemory::resize(uint32_t size)
{
    m_buffer->setLength(size, static_cast<unsigned char>(0));
}
