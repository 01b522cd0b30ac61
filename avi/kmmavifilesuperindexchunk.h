#pragma once
// 'indx': the OpenDML super index of the video stream, one entry per part's standard index.
// Content: u16 wLongsPerEntry 4, u8 subtype 0, u8 type 0 (index of indexes), u32 entries in use,
// u32 chunk id, 12 reserved bytes; then per entry u64 offset of the 'ix..' header, u32 its size
// with header and padding, u32 frames indexed. Not padded.

#include "avi/kmmavifilechunk.h"

class KmmAviFileSuperIndexChunk : public KmmAviFileChunk
{
public:
    // Parts a file may have. The header list grows by 16 bytes per part at the final rewrite;
    // the 'JUNK' chunk after it keeps room for this many entries (KmmAviFileJUNKChunk).
    static constexpr uint32_t kMaxEntries = 256;
    static constexpr uint32_t kEntrySize = 16;
    static constexpr uint32_t kHeaderSize = 24;

    explicit KmmAviFileSuperIndexChunk(uint32_t frameChunkId, uint32_t maxEntries = kMaxEntries);

    uint32_t layout(uint64_t position) override;
    void writeAll(KuFile& file) override;
    // Beyond maxEntries: KmmAviException, nothing added.
    void addEntry(uint64_t offset, uint32_t size, uint32_t duration);
    uint32_t getEntryCount() const { return uint32_t(m_entries.size() / kEntrySize); }

private:
    uint32_t m_chunkId;
    uint32_t m_maxEntries;
    std::vector<unsigned char> m_entries; // the entries' bytes as written
};
