#pragma once
// The 'LIST' 'movi' of a part. Frames are appended to the end of the file as they come and are
// never rewritten; the list keeps only their total size. Its children (the part's standard
// index) follow the frames.

#include "avi/kmmavifilechunk.h"

class KmmAviFileMoviListChunk : public KmmAviFileChunk
{
public:
    KmmAviFileMoviListChunk();

    // The list type and the frames (so the total size holds them too).
    uint32_t getDataSize() const override;
    // Header and list type, then a seek over the frames already in the file, then the children.
    void writeAll(KuFile& file) override;

    // Appends a frame chunk at the file's current position (its end): a zero byte when that
    // position is odd, id, u32 size, content. Returns the position of the chunk header.
    uint64_t addChunk(uint32_t id, KuFile& file, const void* data, uint32_t size);
    // The same, writing the caller's buffer without a copy.
    uint64_t addChunk(uint32_t id, KuFile& file, const KuDataBuffer<unsigned char>& data);

    // Bytes of all frame chunks with their pad bytes.
    uint32_t getFramesSize() const { return m_framesSize; }

private:
    // Counts a frame chunk of size content bytes and fills the scratch buffer with its pad byte
    // and header; returns the header position.
    uint64_t beginChunk(uint32_t id, KuFile& file, uint32_t size, uint32_t extra);
    unsigned char* scratch(uint32_t length);

    uint32_t m_framesSize = 0;
    uint32_t m_headerLength = 0;             // pad + header bytes at the start of m_scratch
    KuDataBuffer<unsigned char> m_scratch;   // reused for every frame: no allocation per frame
};
