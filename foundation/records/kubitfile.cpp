/*
 * Extracts the configuration bitstream from an FPGA bit file. load reads the file and hands its
 * buffer to loadBitFile. loadBitFile has findBitstream check the preamble and walk the keyed
 * header fields, comparing part name, design date and design time with the expectations, until the
 * 'e' field gives the bitstream's offset and length. loadBitFile then moves that range to the
 * buffer's start, reverses the bits of each byte through a table built at compile time when asked,
 * and narrows the buffer to it. Each format error throws KxFileError.
 */
#include "foundation/records/kubitfile.h"

#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kxbase.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kPreamble[13] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                   0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};

// Built at compile time: bit b of v becomes bit 7 - b of the entry, so 0x01 maps to 0x80 and 0x06
// (bits 1 and 2) to 0x60.
constexpr std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (v & (1u << bit))
                r |= 0x80u >> bit;
        table[v] = uint8_t(r);
    }
    return table;
}();

[[noreturn]] void fail(const char* text)
{
    // Every message names loadBitFile, the entry point through which findBitstream's errors reach
    // callers.
    throw KxFileError(std::string("KuBitFile::loadBitFile ") + text);
}

} // namespace

KuBitFile::tBitstream KuBitFile::findBitstream(std::span<const uint8_t> contents,
                                               const std::string& fpgaType,
                                               const std::string& designDate,
                                               const std::string& designTime)
{
    const uint64_t size = contents.size();
    if (size < sizeof kPreamble || std::memcmp(contents.data(), kPreamble, sizeof kPreamble) != 0)
        fail("no valid bit file");
    // Contents that are only the preamble have no key byte to read.
    if (size == sizeof kPreamble)
        fail("parser error");

    // Positions are 64-bit: a length near 2^32 cannot wrap past the end of the contents.
    uint64_t pos = sizeof kPreamble;
    for (;;) {
        const uint8_t key = contents[pos++];
        if (key < 'a' || key > 'e')
            fail("parser error");
        // The 'e' length takes four bytes, the others two; e.g. 00 00 01 00 gives 256 bitstream
        // bytes starting right after the length.
        if (key == 'e') {
            if (pos + 4 > size)
                fail("parser error");
            const uint64_t length = uint64_t(contents[pos]) << 24 | uint64_t(contents[pos + 1]) << 16 |
                                    uint64_t(contents[pos + 2]) << 8 | contents[pos + 3];
            pos += 4;
            if (pos + length > size)
                fail("configuration corrupt");
            return {uint32_t(pos), uint32_t(length)};
        }
        if (pos + 2 > size)
            fail("parser error");
        const uint64_t length = uint64_t(contents[pos]) << 8 | contents[pos + 1];
        pos += 2;
        if (key != 'a') {
            // The text ends at the first NUL of the field; a field cut by the end of the
            // contents is read only as far as the contents go.
            const uint64_t end = pos + length < size ? pos + length : size;
            const auto* first = reinterpret_cast<const char*>(contents.data() + pos);
            const std::string text(first, strnlen(first, size_t(end - pos)));
            const std::string& expected = key == 'b' ? fpgaType : key == 'c' ? designDate : designTime;
            if (!expected.empty() && text != expected)
                fail(key == 'b'   ? "wrong fpga type"
                     : key == 'c' ? "wrong design date"
                                  : "wrong design time");
        }
        pos += length;
        // The next pass reads a key byte at pos, so a field ending exactly at the end of the
        // contents is an error too; this check is what keeps contents[pos++] inside the span.
        if (pos >= size)
            fail("parser error");
    }
}

void KuBitFile::reverseBitOrder(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        data[i] = kReversed[data[i]];
}

KuDataBuffer<unsigned char> KuBitFile::loadBitFile(KuDataBuffer<unsigned char> contents,
                                                   const std::string& fpgaType,
                                                   const std::string& designDate,
                                                   const std::string& designTime, bool reverseBits)
{
    const tBitstream bitstream =
        findBitstream(std::span<const uint8_t>(contents.getConstPtr(), contents.getLength()),
                      fpgaType, designDate, designTime);
    if (bitstream.length) {
        unsigned char* data = contents.getPtr();
        // Source and destination lie in the same buffer and may overlap, hence memmove; the offset
        // is an index, so it stays valid even if getPtr copied a shared buffer.
        std::memmove(data, data + bitstream.offset, bitstream.length);
        if (reverseBits)
            reverseBitOrder(data, bitstream.length);
    }
    // An 'e' field of length 0 skips the move and leaves an empty buffer.
    contents.setActualLength(bitstream.length);
    return contents;
}

KuDataBuffer<unsigned char> KuBitFile::load(const std::string& path, const std::string& fpgaType,
                                            const std::string& designDate,
                                            const std::string& designTime, bool reverseBits)
{
    kuLogI << "KuBitFile: loading " << path << KuLogStream::endLine;
    // The file's buffer is handed over whole and becomes the result.
    return loadBitFile(kuReadFile(path), fpgaType, designDate, designTime, reverseBits);
}
