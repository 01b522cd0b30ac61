#pragma once
// 'idx1': the classic index of one part's frames. Per frame 16 bytes: chunk id, flags, offset of
// the frame's chunk header from the 'movi' list type FourCC, content size.

#include "avi/kmmavifilechunk.h"

class KmmAviFileOldIndexChunk : public KmmAviFileChunk
{
public:
    static constexpr uint32_t kFlagKeyFrame = 0x10; // AVIIF_KEYFRAME
    static constexpr uint32_t kEntrySize = 16;

    // baseOffset: position of the part's 'movi' list header + 8.
    explicit KmmAviFileOldIndexChunk(uint64_t baseOffset);

    uint32_t layout(uint64_t position) override;
    void writeAll(KuFile& file) override;
    // offset: position of the frame's chunk header; the entry keeps the low 32 bits of
    // offset - base.
    void addEntry(uint32_t ckid, uint32_t flags, uint64_t offset, uint32_t size);
    uint32_t getEntryCount() const { return uint32_t(m_entries.size() / kEntrySize); }
    uint64_t getBaseOffset() const { return m_baseOffset; }

private:
    uint64_t m_baseOffset;
    std::vector<unsigned char> m_entries; // the entries' bytes as written
};
