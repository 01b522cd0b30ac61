/*
 * Appends frame chunks straight to the file and counts only their bytes, so the 'movi' list's size
 * covers frames it never holds in memory. A rewrite of the list seeks past them to its index
 * children.
 */
#include "avi/kmmavifilemovilistchunk.h"

#include "avi/kmmaviexception.h"
#include "foundation/files/kufile.h"

#include <cstring>
#include <limits>

KmmAviFileMoviListChunk::KmmAviFileMoviListChunk() : KmmAviFileChunk(kmmFourCC("LIST"))
{
    unsigned char type[4];
    kmmavi::putU32(type, kmmFourCC("movi"));
    setData(type, sizeof type, true);
}

uint32_t KmmAviFileMoviListChunk::getDataSize() const
{
    return m_dataSize + m_framesSize;
}

void KmmAviFileMoviListChunk::writeAll(KuFile& file)
{
    writeHeader(file);
    writeData(file);
    if (m_framesSize)
        file.seek(int64_t(m_framesSize), KuBaseFileHandle::SEEK_FROM_CURRENT);
    writeChildren(file);
    writePadding(file);
}

unsigned char* KmmAviFileMoviListChunk::scratch(uint32_t length)
{
    // A new buffer with a quarter more room is made only when the old one is too small or its
    // storage is shared. Example: 1000 bytes allocate 1250.
    if (m_scratch.getAvailableLength() < length || m_scratch.getDataspaceRefCount() > 1)
        m_scratch = KuDataBuffer<unsigned char>(length + length / 4);
    m_scratch.setActualLength(length);
    return m_scratch.getPtr();
}

uint64_t KmmAviFileMoviListChunk::beginChunk(uint32_t id, KuFile& file, uint32_t size, uint32_t extra)
{
    const uint64_t position = file.tell();
    const uint32_t pad = uint32_t(position & 1);
    // The whole list, with the frame, must stay within its u32 size field.
    const uint64_t framesSize = uint64_t(m_framesSize) + pad + 8 + size;
    // Checks the list's type, children, header and all frames including the new one before
    // anything is counted.
    if (framesSize + m_dataSize + m_childrenSize + 8 > std::numeric_limits<uint32_t>::max())
        throw KmmAviException("KmmAviFileChunk: chunk size exceeds 32 bits");
    m_headerLength = pad + 8;
    unsigned char* bytes = scratch(m_headerLength + extra);
    // With pad 0 the id overwrites this zero; with pad 1 it stays as the pad byte.
    bytes[0] = 0;
    kmmavi::putU32(bytes + pad, id);
    kmmavi::putU32(bytes + pad + 4, size);
    m_framesSize = uint32_t(framesSize);
    return position + pad;
}

uint64_t KmmAviFileMoviListChunk::addChunk(uint32_t id, KuFile& file, const void* data, uint32_t size)
{
    // One write of pad, header and content, copied into the reused buffer.
    const uint32_t before = m_framesSize;
    const uint64_t header = beginChunk(id, file, size, size);
    if (size)
        std::memcpy(m_scratch.getPtr() + m_headerLength, data, size);
    try {
        writeBytes(file, m_scratch);
    } catch (...) {
        // A failed write restores the frame total, so the list's size never counts the lost frame.
        m_framesSize = before;
        throw;
    }
    return header;
}

uint64_t KmmAviFileMoviListChunk::addChunk(uint32_t id, KuFile& file, const KuDataBuffer<unsigned char>& data)
{
    const uint32_t before = m_framesSize;
    const uint64_t header = beginChunk(id, file, data.getLength(), 0);
    try {
        writeBytes(file, m_scratch);
        if (data.getLength())
            writeBytes(file, data);
    } catch (...) {
        m_framesSize = before;
        throw;
    }
    return header;
}
