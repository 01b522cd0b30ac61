#pragma once
// 'ix..': the OpenDML standard index of one part's frames, the last child of its 'movi' list.
// Content: u16 wLongsPerEntry 2, u8 subtype 0, u8 type 1 (index of chunks), u32 entries in use,
// u32 chunk id, u64 base offset (the part's 'RIFF' header), u32 reserved; then per frame u32
// content offset from the base and u32 content size, bit 31 set for a frame that is not a key
// frame. Zero-padded to a multiple of 16376 content bytes (16384 with the header per block).

#include "avi/kmmavifilechunk.h"

class KmmAviFileSuperIndexChunk;

class KmmAviFileStandardIndexChunk : public KmmAviFileChunk
{
public:
    static constexpr uint32_t kBlockSize = 16376;
    static constexpr uint32_t kHeaderSize = 24;
    static constexpr uint32_t kEntrySize = 8;
    static constexpr uint32_t kNotKeyFrame = 0x80000000u;

    // Id 'ix' and the first two characters of the frame chunk id ('00db' -> 'ix00').
    KmmAviFileStandardIndexChunk(uint32_t frameChunkId, uint64_t baseOffset);

    // Data size 24 + 8 x entries and the padding to the block multiple.
    uint32_t layout(uint64_t position) override;
    void writeAll(KuFile& file) override;
    // contentOffset: file position of the frame's content. Throws KmmAviException
    // "KmmAviFileStandardIndexChunk: offset out of range!" unless it lies within 32 bits from the
    // base.
    void addEntry(uint64_t contentOffset, uint32_t size, bool keyFrame);
    // Enters this index, as last written, in the super index. Throws KmmAviException
    // "KmmAviFileStandardIndexChunk::m_filePos not initialized!" before the first write.
    void addToSuperIndex(KmmAviFileSuperIndexChunk& superIndex) const;
    uint32_t getEntryCount() const { return uint32_t(m_entries.size() / kEntrySize); }
    uint64_t getBaseOffset() const { return m_baseOffset; }

private:
    uint32_t m_chunkId;
    uint64_t m_baseOffset;
    std::vector<unsigned char> m_entries; // the entries' bytes as written
};
