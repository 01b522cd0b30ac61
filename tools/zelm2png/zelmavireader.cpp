/*
 * Walks the RIFF tree of a zelm recording through a function that reads bytes at an offset.
 * children lists the chunks between two offsets, checking each header against its list's end and
 * reading each list's type, and read refuses any range outside the file's size. open searches the
 * first RIFF's hdrl and strl lists for the strf chunk and parses it as a zelm format. readFrames,
 * opening first when needed, walks the movi list of every RIFF part in file order, decodes each
 * stream-data chunk and hands the raw bytes to the sink with a running number.
 */
#include "tools/zelm2png/zelmavireader.h"

namespace {

// The first character goes into the lowest byte, the order in which a little-endian file stores an
// id, so "RIFF" compares equal to a header read with getU32.
constexpr uint32_t fourCC(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
           uint32_t(uint8_t(c[3])) << 24;
}

constexpr uint32_t kRunLengthEncoded = 0x10000; // format modifier: a stream of at most 2 x size + 2
// Stream formats longer than this are not taken (a camera configuration is some kilobytes).
constexpr uint32_t kMaxStreamFormat = 16u << 20;

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

} // namespace

ZelmAviReader::ZelmAviReader(tReadAt readAt, uint64_t size) : m_readAt(std::move(readAt)), m_size(size) {}

std::vector<uint8_t> ZelmAviReader::read(uint64_t offset, uint64_t count) const
{
    // Written as count > size - offset so that offset + count cannot overflow; an empty read at
    // the very end passes.
    if (offset > m_size || count > m_size - offset)
        fail("the file ends inside a chunk");
    std::vector<uint8_t> bytes(count);
    // A short read counts as a failure; empty reads never call the function.
    if (count && m_readAt(offset, bytes.data(), count) != count)
        fail("cannot read the file");
    return bytes;
}

uint32_t ZelmAviReader::readU32(uint64_t offset) const
{
    const std::vector<uint8_t> b = read(offset, 4);
    return platform::vfwbytes::getU32(b.data());
}

std::vector<ZelmAviReader::tChunk> ZelmAviReader::children(uint64_t begin, uint64_t end) const
{
    std::vector<tChunk> chunks;
    uint64_t position = begin;
    while (true) {
        // Chunks start at even offsets: a 5-byte chunk at 12 ends at 25, and the next header is
        // read at 26.
        position += position & 1;
        if (position >= end)
            break;
        if (end - position < 8)
            fail("a chunk header crosses its list's end");
        const std::vector<uint8_t> header = read(position, 8);
        tChunk chunk;
        chunk.id = platform::vfwbytes::getU32(header.data());
        chunk.size = platform::vfwbytes::getU32(header.data() + 4);
        chunk.position = position;
        // end() adds in 64 bits, so a size near 4 GiB cannot wrap past the check.
        if (chunk.end() > end)
            fail("a chunk crosses its list's end");
        if (chunk.id == fourCC("RIFF") || chunk.id == fourCC("LIST")) {
            // A list's first 4 content bytes are its type, so a list must have at least 4.
            if (chunk.size < 4)
                fail("a list without a type");
            chunk.listType = readU32(chunk.content());
        }
        chunks.push_back(chunk);
        position = chunk.end();
    }
    return chunks;
}

void ZelmAviReader::open()
{
    const std::vector<tChunk> top = children(0, m_size);
    if (top.empty() || top[0].id != fourCC("RIFF") || top[0].listType != fourCC("AVI "))
        fail("not an AVI file");
    // content() + 4 skips the list type that children has already read.
    for (const tChunk& hdrl : children(top[0].content() + 4, top[0].end())) {
        if (hdrl.listType != fourCC("hdrl"))
            continue;
        for (const tChunk& strl : children(hdrl.content() + 4, hdrl.end())) {
            if (strl.listType != fourCC("strl"))
                continue;
            for (const tChunk& strf : children(strl.content() + 4, strl.end())) {
                if (strf.id != fourCC("strf"))
                    continue;
                // The size is checked before read allocates a buffer of that length.
                if (strf.size > kMaxStreamFormat)
                    fail("the stream format is too long");
                if (!platform::ZelmFormat::parse(read(strf.content(), strf.size), fourCC("zelm"), m_format))
                    fail("the stream format is no zelm format");
                if (m_format.bitCount % 8 != 0 || getRawFrameSize() > platform::kZelmMaxRawSize)
                    fail("the stream format names no frame size");
                m_open = true;
                return;
            }
        }
    }
    fail("no stream format");
}

uint64_t ZelmAviReader::getRawFrameSize() const
{
    // With a stream of 22 x 8, reduction 2 and 8 bits a pixel, the source is 24 x 10, so a raw
    // frame has 240 bytes.
    return uint64_t(getSourceWidth()) * getSourceHeight() * (m_format.bitCount / 8);
}

uint32_t ZelmAviReader::readFrames(const tFrameSink& sink)
{
    if (!m_open)
        open();
    const uint64_t frameSize = getRawFrameSize();
    // A run-length encoded stream may decode to up to twice the frame plus 2: 240 bytes allow 482.
    const uint64_t maxRaw = (m_format.modifier & kRunLengthEncoded) ? 2 * frameSize + 2 : frameSize;
    if (maxRaw > platform::kZelmMaxRawSize)
        fail("the stream format names no frame size");
    uint32_t count = 0;
    std::vector<uint8_t> raw;
    // Every RIFF part is walked, not only the first, so frames of later parts keep their numbers
    // after the earlier ones.
    for (const tChunk& riff : children(0, m_size)) {
        if (riff.id != fourCC("RIFF"))
            continue;
        for (const tChunk& movi : children(riff.content() + 4, riff.end())) {
            if (movi.listType != fourCC("movi"))
                continue;
            for (const tChunk& frame : children(movi.content() + 4, movi.end())) {
                // '##dc' / '##db': a frame of a stream
                const uint32_t kind = frame.id >> 16;
                if (kind != (fourCC("00dc") >> 16) && kind != (fourCC("00db") >> 16))
                    continue;
                if (!platform::decodeZelmFrame(read(frame.content(), frame.size), uint32_t(maxRaw), raw))
                    fail("frame " + std::to_string(count) + " does not decode");
                // The same buffer is passed for every frame, so a sink that keeps the bytes must
                // copy them.
                sink(count++, raw);
            }
        }
    }
    return count;
}
