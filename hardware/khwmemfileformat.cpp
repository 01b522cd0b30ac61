/*
 * Encodes and decodes the headers and the empty-chain marker of a memory file system. encodeHeader
 * builds a header chunk from size, name, fixed flag and link. parseHeader checks magic, check 1,
 * length and check 2 of bytes read from the memory, fills a tHeader, and computes the link itself
 * when headers carry none. Damaged bytes never throw while parsing but return HEADER_INVALID; bad
 * arguments to the encoder throw.
 */
#include "hardware/khwmemfileformat.h"

#include "hardware/kxhwmemfilesystemerror.h"

namespace {

constexpr unsigned char kFixedBit = 0x80;

// Check 1 covers byte 2, so a flipped bit in the width, name length or fixed flag is caught before
// byte 2 sizes the rest.
unsigned char check1(unsigned char byte2)
{
    return static_cast<unsigned char>(KhwMemFileFormat::kMagic1 + KhwMemFileFormat::kMagic2 + byte2);
}

// The value of a little-endian field of width bytes.
uint32_t readLittleEndian(const unsigned char* p, uint32_t width)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i)
        value |= uint32_t(p[i]) << (8 * i);
    return value;
}

void writeLittleEndian(unsigned char* p, uint32_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void checkLinkWidth(const char* where, uint32_t linkWidth)
{
    if (linkWidth > KhwMemFileFormat::kMaxLinkWidth)
        throw KxHwMemFileSystemError(std::string(where) + " link width " + std::to_string(linkWidth) +
                                     " out of range");
}

} // namespace

// For example, 300 needs 2 bytes and 0x10000 needs 3; size 0 writes no size field.
uint32_t KhwMemFileFormat::getSizeWidth(uint32_t size)
{
    if (size == 0)
        return 0;
    if (size <= 0xFF)
        return 1;
    if (size <= 0xFFFF)
        return 2;
    if (size <= kMaxFileSize)
        return 3;
    throw KxHwMemFileSystemError("KhwMemFileFormat::getSizeWidth file size " + std::to_string(size) +
                                 " too large");
}

uint32_t KhwMemFileFormat::getHeaderSize(uint32_t linkWidth, uint32_t nameLength, uint32_t size)
{
    return linkWidth + nameLength + getSizeWidth(size) + 5;
}

KuMemChunk KhwMemFileFormat::encodeHeader(uint32_t address, uint32_t size, const std::string& name,
                                          bool fixed, uint32_t link, uint32_t linkWidth)
{
    // The fit test below skips width 4, where every 32-bit link fits and a 32-bit shift would be
    // undefined.
    checkLinkWidth("KhwMemFileFormat::encodeHeader", linkWidth);
    if (name.size() > kMaxNameLength)
        throw KxHwMemFileSystemError("KhwMemFileFormat::encodeHeader name \"" + name + "\" too long");
    // With link width 0 the link is implied by the layout and not written.
    if (linkWidth > 0 && linkWidth < 4 && (link >> (8 * linkWidth)) != 0)
        throw KxHwMemFileSystemError("KhwMemFileFormat::encodeHeader link " + std::to_string(link) +
                                     " does not fit " + std::to_string(linkWidth) + " bytes");
    const uint32_t sizeWidth = getSizeWidth(size);
    const uint32_t nameLength = uint32_t(name.size());
    const uint32_t length = linkWidth + nameLength + sizeWidth + 5;

    KuDataBuffer<unsigned char> bytes(length, static_cast<unsigned char>(0));
    unsigned char* p = bytes.getPtr();
    p[0] = kMagic1;
    p[1] = kMagic2;
    // With size width 2, name length 2 and fixed set this gives 2 | 8 | 0x80 = 0x8A. The 31-byte
    // name limit keeps the length out of bit 7.
    p[2] = static_cast<unsigned char>(sizeWidth | nameLength << 2 | (fixed ? kFixedBit : 0));
    p[3] = check1(p[2]);
    uint32_t at = 4;
    writeLittleEndian(p + at, link, linkWidth);
    at += linkWidth;
    writeLittleEndian(p + at, size, sizeWidth);
    at += sizeWidth;
    for (char c : name)
        p[at++] = static_cast<unsigned char>(c);
    // Check 2 sums every earlier byte and lands in the last byte, since at + 1 equals length.
    unsigned char sum = 0;
    for (uint32_t i = 0; i < at; ++i)
        sum = static_cast<unsigned char>(sum + p[i]);
    p[at] = sum;
    return KuMemChunk(bytes, address);
}

KuMemChunk KhwMemFileFormat::makeEmptyChainMarker(uint32_t address)
{
    // Only four bytes are written; parseHeader accepts them as the marker whatever bytes follow.
    const unsigned char marker[kMarkerLength] = {kMagic1, kMagic2, kFixedBit, check1(kFixedBit)};
    return KuMemChunk(KuDataBuffer<unsigned char>(kMarkerLength, marker), address);
}

KhwMemFileFormat::eHeaderKind KhwMemFileFormat::parseHeader(const KuMemChunk& bytes, uint32_t linkWidth,
                                                            uint32_t memorySize, tHeader& header)
{
    checkLinkWidth("KhwMemFileFormat::parseHeader", linkWidth);
    const uint32_t available = bytes.getLength();
    const unsigned char* p = bytes.getConstPtr();
    if (available < 4 || p[0] != kMagic1 || p[1] != kMagic2 || p[3] != check1(p[2]))
        return HEADER_INVALID;
    const uint32_t sizeWidth = p[2] & 0x03u;
    const uint32_t nameLength = (p[2] >> 2) & 0x1Fu;
    const bool fixed = (p[2] & kFixedBit) != 0;
    // Tested before the length and check 2, because the marker has no check 2 byte.
    if (sizeWidth == 0 && nameLength == 0 && fixed)
        return HEADER_NO_FILE;

    const uint32_t length = linkWidth + nameLength + sizeWidth + 5;
    // The chunk is shorter where the memory ends, and a header reaching past it is invalid.
    if (available < length)
        return HEADER_INVALID;
    unsigned char sum = 0;
    for (uint32_t i = 0; i + 1 < length; ++i)
        sum = static_cast<unsigned char>(sum + p[i]);
    if (p[length - 1] != sum)
        return HEADER_INVALID;

    const uint32_t address = bytes.getAddress();
    uint32_t link = readLittleEndian(p + 4, linkWidth);
    const uint32_t size = readLittleEndian(p + 4 + linkWidth, sizeWidth);
    // Example: a header at 0 with no link field, name "AB" and 300 data bytes has length 0+2+2+5 =
    // 9. Its data end at 309, so the link is 310. Data ending exactly at memorySize make it the
    // last header.
    if (linkWidth == 0) {
        const uint64_t end = uint64_t(address) + length + size;
        if (end == memorySize)
            link = 0;
        else if (end + 1 > UINT32_MAX)
            return HEADER_INVALID; // the next header would lie beyond any 32-bit address
        else
            link = uint32_t(end + 1);
    }
    header.address = address;
    header.headerLength = length;
    header.size = size;
    header.link = link;
    header.fixed = fixed;
    header.name.assign(reinterpret_cast<const char*>(p + 4 + linkWidth + sizeWidth), nameLength);
    return HEADER_FILE;
}

bool KhwMemFileFormat::isFileSystemStart(const KuDataBuffer<unsigned char>& data)
{
    if (data.getLength() < 4)
        return false;
    const unsigned char* p = data.getConstPtr();
    return p[0] == kMagic1 && p[1] == kMagic2 && p[3] == check1(p[2]);
}
