/*
 * Fixes the end of the 'JUNK' content at the first layout; later layouts only change how many zero
 * bytes lead up to that end.
 */
#include "avi/kmmavifilejunkchunk.h"

#include "avi/kmmaviexception.h"
#include "foundation/files/kufile.h"

KmmAviFileJUNKChunk::KmmAviFileJUNKChunk(uint32_t alignment, uint32_t reserve)
    : KmmAviFileChunk(kmmFourCC("JUNK")), m_alignment(alignment ? alignment : 1), m_reserve(reserve)
{
}

uint32_t KmmAviFileJUNKChunk::layout(uint64_t position)
{
    // Example: position 200 puts the content at 208, so with alignment 8192 it holds 7984 bytes
    // and ends at 8192. A later layout at 216 leaves 7968.
    const uint64_t contentStart = position + (position & 1) + 8;
    if (!m_placed) {
        uint64_t content = m_alignment - contentStart % m_alignment;
        while (content < m_reserve)
            content += m_alignment;
        m_end = contentStart + content;
        m_placed = true;
    }
    if (contentStart > m_end)
        throw KmmAviException("KmmAviFileJUNKChunk: the headers outgrew the space reserved for them");
    m_dataSize = uint32_t(m_end - contentStart);
    return KmmAviFileChunk::layout(position);
}

void KmmAviFileJUNKChunk::writeAll(KuFile& file)
{
    writeHeader(file);
    writeZeros(file, m_dataSize);
}
