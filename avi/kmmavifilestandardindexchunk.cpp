/*
 * Keeps one part's standard index as 8-byte entries in memory. writeAll emits the 24-byte index
 * header, the entries and zero padding up to the block multiple. After a write, its position and
 * size can be entered in the super index.
 */
#include "avi/kmmavifilestandardindexchunk.h"

#include "avi/kmmaviexception.h"
#include "avi/kmmavifilesuperindexchunk.h"
#include "foundation/files/kufile.h"

#include <cstring>
#include <limits>

KmmAviFileStandardIndexChunk::KmmAviFileStandardIndexChunk(uint32_t frameChunkId, uint64_t baseOffset)
    : KmmAviFileChunk((kmmFourCC("ix00") & 0xFFFFu) | (frameChunkId & 0xFFFFu) << 16),
      m_chunkId(frameChunkId), m_baseOffset(baseOffset)
{
}

uint32_t KmmAviFileStandardIndexChunk::layout(uint64_t position)
{
    const uint64_t content = uint64_t(kHeaderSize) + m_entries.size();
    // Example: 3 entries give content 48, padded to 16376, so trailing padding is 16328; at an
    // even position the total is 16384.
    const uint64_t padded = (content + kBlockSize - 1) / kBlockSize * kBlockSize;
    if (padded > std::numeric_limits<uint32_t>::max() - 16)
        throw KmmAviException("KmmAviFileChunk: chunk size exceeds 32 bits");
    m_dataSize = uint32_t(content);
    m_trailingPadding = uint32_t(padded - content);
    return KmmAviFileChunk::layout(position);
}

void KmmAviFileStandardIndexChunk::writeAll(KuFile& file)
{
    writeHeader(file);
    const uint32_t length = kHeaderSize + uint32_t(m_entries.size());
    KuDataBuffer<unsigned char> bytes(length, static_cast<unsigned char>(0));
    unsigned char* p = bytes.getPtr();
    kmmavi::putU16(p, 2); // wLongsPerEntry
    p[2] = 0;             // bIndexSubType
    p[3] = 1;             // bIndexType: index of chunks
    kmmavi::putU32(p + 4, getEntryCount());
    kmmavi::putU32(p + 8, m_chunkId);
    kmmavi::putU64(p + 12, m_baseOffset);
    if (!m_entries.empty())
        std::memcpy(p + kHeaderSize, m_entries.data(), m_entries.size());
    writeBytes(file, bytes);
    writePadding(file);
}

void KmmAviFileStandardIndexChunk::addEntry(uint64_t contentOffset, uint32_t size, bool keyFrame)
{
    // Offsets below the base, or more than 32 bits past it, cannot be stored in the u32 field of
    // the entry.
    if (contentOffset < m_baseOffset || contentOffset - m_baseOffset > std::numeric_limits<uint32_t>::max())
        throw KmmAviException("KmmAviFileStandardIndexChunk: offset out of range!");
    unsigned char entry[kEntrySize];
    kmmavi::putU32(entry, uint32_t(contentOffset - m_baseOffset));
    kmmavi::putU32(entry + 4, keyFrame ? size : size | kNotKeyFrame);
    m_entries.insert(m_entries.end(), entry, entry + kEntrySize);
}

void KmmAviFileStandardIndexChunk::addToSuperIndex(KmmAviFileSuperIndexChunk& superIndex) const
{
    if (m_filePos == 0)
        throw KmmAviException("KmmAviFileStandardIndexChunk::m_filePos not initialized!");
    // The size excludes the leading pad byte: header, content and padding.
    superIndex.addEntry(m_filePos, getTotalSize() - m_leadingPad, getEntryCount());
}
