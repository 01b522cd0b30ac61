/*
 * Collects 16-byte 'idx1' entries in memory and writes them after the header without padding.
 */
#include "avi/kmmavifileoldindexchunk.h"

#include "foundation/files/kufile.h"

KmmAviFileOldIndexChunk::KmmAviFileOldIndexChunk(uint64_t baseOffset)
    : KmmAviFileChunk(kmmFourCC("idx1")), m_baseOffset(baseOffset)
{
}

uint32_t KmmAviFileOldIndexChunk::layout(uint64_t position)
{
    // The data size is the entries' byte count, set again before every layout.
    m_dataSize = uint32_t(m_entries.size());
    return KmmAviFileChunk::layout(position);
}

void KmmAviFileOldIndexChunk::writeAll(KuFile& file)
{
    writeHeader(file);
    if (!m_entries.empty())
        writeBytes(file, m_entries.data(), uint32_t(m_entries.size()));
}

void KmmAviFileOldIndexChunk::addEntry(uint32_t ckid, uint32_t flags, uint64_t offset, uint32_t size)
{
    unsigned char entry[kEntrySize];
    kmmavi::putU32(entry, ckid);
    kmmavi::putU32(entry + 4, flags);
    // Example: base 8200 (the 'movi' header at 8192 plus 8) and a frame header at 8204 give offset
    // 4.
    kmmavi::putU32(entry + 8, uint32_t(offset - m_baseOffset));
    kmmavi::putU32(entry + 12, size);
    m_entries.insert(m_entries.end(), entry, entry + kEntrySize);
}
