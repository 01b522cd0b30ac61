#pragma once
// Reads a recording of the maker's codec 'zelm': the stream format with its extension and camera
// configuration, and every frame back to the camera's raw bytes. The file is read through a
// function that reads bytes at an offset, so that a file or a block of memory can be the source;
// nothing is read outside the file's size, and sizes in the file are checked against it before
// anything is allocated.

#include "platform/vfw/zelmcompressor.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class ZelmAviReader
{
public:
    // Reads up to count bytes at offset into out; returns the bytes read.
    using tReadAt = std::function<size_t(uint64_t offset, uint8_t* out, size_t count)>;
    // Called per frame in file order with its number and raw bytes.
    using tFrameSink = std::function<void(uint32_t number, const std::vector<uint8_t>& raw)>;

    ZelmAviReader(tReadAt readAt, uint64_t size);

    // Finds the stream format: throws std::runtime_error when the file is no zelm recording.
    void open();
    const platform::ZelmFormat& getFormat() const { return m_format; }
    // The source image's width and height (the stream's size plus the reduction).
    uint32_t getSourceWidth() const { return m_format.width + m_format.reduction; }
    uint32_t getSourceHeight() const { return m_format.height + m_format.reduction; }
    // Bytes of one raw frame: width x height x bytes per pixel.
    uint64_t getRawFrameSize() const;

    // Decodes every frame of every part; returns their number. Throws std::runtime_error at the
    // first frame that does not decode, or when the file's structure is broken.
    uint32_t readFrames(const tFrameSink& sink);

private:
    struct tChunk
    {
        uint32_t id = 0;
        uint32_t listType = 0; // 'RIFF' and 'LIST'
        uint64_t position = 0; // of the header
        uint32_t size = 0;
        uint64_t content() const { return position + 8; }
        uint64_t end() const { return position + 8 + size; }
    };

    // The chunks in [begin, end), each starting at an even position.
    std::vector<tChunk> children(uint64_t begin, uint64_t end) const;
    std::vector<uint8_t> read(uint64_t offset, uint64_t count) const;
    uint32_t readU32(uint64_t offset) const;

    tReadAt m_readAt;
    uint64_t m_size;
    platform::ZelmFormat m_format;
    bool m_open = false;
};
