#pragma once
// 'JUNK': zero bytes that put the next chunk (the first 'movi' list) on an alignment boundary.
//
// At the first layout the content runs to the next multiple of the alignment after the header,
// alignment - ((p + 8) mod alignment) bytes for a header at p; when that leaves less than the
// reserve, one more alignment is added. The end found then stays fixed: when the chunks before
// it grow (the super index gains an entry per part) the content shrinks, so the list after it
// never moves over frames already written.

#include "avi/kmmavifilechunk.h"
#include "avi/kmmavifilesuperindexchunk.h"

class KmmAviFileJUNKChunk : public KmmAviFileChunk
{
public:
    static constexpr uint32_t kDefaultAlignment = 8192;
    // Room for every super index entry a file may gain.
    static constexpr uint32_t kDefaultReserve =
        KmmAviFileSuperIndexChunk::kMaxEntries * KmmAviFileSuperIndexChunk::kEntrySize;

    explicit KmmAviFileJUNKChunk(uint32_t alignment = kDefaultAlignment, uint32_t reserve = kDefaultReserve);

    // Throws KmmAviException when the chunks before it outgrew the reserve.
    uint32_t layout(uint64_t position) override;
    // Header and the zero bytes.
    void writeAll(KuFile& file) override;

    uint32_t getAlignment() const { return m_alignment; }

private:
    uint32_t m_alignment;
    uint32_t m_reserve;
    bool m_placed = false;
    uint64_t m_end = 0; // position after the content, fixed at the first layout
};
