/*
 * Keeps the super index entries in memory and sizes the content as 24 header bytes plus 16 per
 * entry at each layout. writeAll writes the header and entries in one buffer after the chunk
 * header.
 */
#include "avi/kmmavifilesuperindexchunk.h"

#include "avi/kmmaviexception.h"
#include "foundation/files/kufile.h"

#include <cstring>

KmmAviFileSuperIndexChunk::KmmAviFileSuperIndexChunk(uint32_t frameChunkId, uint32_t maxEntries)
    : KmmAviFileChunk(kmmFourCC("indx")), m_chunkId(frameChunkId), m_maxEntries(maxEntries)
{
}

uint32_t KmmAviFileSuperIndexChunk::layout(uint64_t position)
{
    m_dataSize = kHeaderSize + uint32_t(m_entries.size());
    return KmmAviFileChunk::layout(position);
}

void KmmAviFileSuperIndexChunk::writeAll(KuFile& file)
{
    writeHeader(file);
    const uint32_t length = kHeaderSize + uint32_t(m_entries.size());
    KuDataBuffer<unsigned char> bytes(length, static_cast<unsigned char>(0));
    unsigned char* p = bytes.getPtr();
    kmmavi::putU16(p, 4);   // wLongsPerEntry
    p[2] = 0;               // bIndexSubType
    p[3] = 0;               // bIndexType: index of indexes
    kmmavi::putU32(p + 4, getEntryCount());
    kmmavi::putU32(p + 8, m_chunkId);
    // Bytes 12 to 23 of the header stay zero from the zero-filled buffer.
    if (!m_entries.empty())
        std::memcpy(p + kHeaderSize, m_entries.data(), m_entries.size());
    writeBytes(file, bytes);
}

void KmmAviFileSuperIndexChunk::addEntry(uint64_t offset, uint32_t size, uint32_t duration)
{
    // The check comes first, so a full index throws without adding an entry. The default limit
    // matches the room the 'JUNK' chunk reserves.
    if (getEntryCount() >= m_maxEntries)
        throw KmmAviException("KmmAviFileSuperIndexChunk: too many parts, the header has no room left");
    unsigned char entry[kEntrySize];
    kmmavi::putU64(entry, offset);
    kmmavi::putU32(entry + 8, size);
    kmmavi::putU32(entry + 12, duration);
    m_entries.insert(m_entries.end(), entry, entry + kEntrySize);
}
