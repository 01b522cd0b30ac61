#pragma once
// The byte format of a memory file system: the file header and the empty-chain marker.
//
// A file is a header followed at once by its data bytes. Header, byte by byte:
//   0        0x4D ('M')
//   1        0x46 ('F')
//   2        bits 0-1: size width W (0 for size 0, else 1..3 bytes); bits 2-6: name length N
//            (0..31); bit 7: fixed (the file must stay at its address)
//   3        check 1 = (byte 0 + byte 1 + byte 2) mod 256
//   L bytes  link: address of the next header + 1, 0 for the last (absent when L = 0)
//   W bytes  size: number of data bytes
//   N bytes  name, 8-bit characters, no terminator
//   1 byte   check 2 = sum of all preceding header bytes mod 256
// Multi-byte fields are little-endian. The header is L + N + W + 5 bytes long, at most 43. With
// L = 0 the records are contiguous and the link follows from address, header length and size.
// A header with W 0, N 0 and fixed set marks an empty chain (4D 46 80 13), whatever follows it.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunk.h"

#include <cstdint>
#include <string>

class KhwMemFileFormat
{
public:
    static constexpr unsigned char kMagic1 = 0x4D;
    static constexpr unsigned char kMagic2 = 0x46;
    static constexpr uint32_t kMaxLinkWidth = 4;
    static constexpr uint32_t kMaxNameLength = 31;
    static constexpr uint32_t kMaxFileSize = 0xFFFFFF;
    static constexpr uint32_t kMaxHeaderLength = 43;
    static constexpr uint32_t kMarkerLength = 4;

    enum eHeaderKind : uint32_t {
        HEADER_INVALID = 0, // not a header, or a damaged one
        HEADER_NO_FILE = 1, // the empty-chain marker: valid, holds no file
        HEADER_FILE = 2,    // a file (possibly nameless: a header of a later format revision)
    };

    // A header as read from the memory.
    struct tHeader
    {
        uint32_t address = 0;      // of the header
        uint32_t headerLength = 0; // data begin at address + headerLength
        uint32_t size = 0;         // data bytes
        uint32_t link = 0;         // next header + 1, 0 for the last
        bool fixed = false;
        std::string name;
    };

    // Bytes of the size field for a size: 0, 1, 2 or 3; sizes above kMaxFileSize throw
    // KxHwMemFileSystemError.
    static uint32_t getSizeWidth(uint32_t size);
    // linkWidth + nameLength + size width + 5.
    static uint32_t getHeaderSize(uint32_t linkWidth, uint32_t nameLength, uint32_t size);

    // The header of a file as a chunk of exactly its header length at address. The link is
    // written in linkWidth bytes (not at all for 0). Throws KxHwMemFileSystemError for a link
    // width above 4, a name above 31 bytes, a size above kMaxFileSize or a link that does not fit
    // its width.
    static KuMemChunk encodeHeader(uint32_t address, uint32_t size, const std::string& name, bool fixed,
                                   uint32_t link, uint32_t linkWidth);
    // The four marker bytes 4D 46 80 13 at address.
    static KuMemChunk makeEmptyChainMarker(uint32_t address);

    // Parses the header whose bytes were read at bytes.getAddress(): up to kMaxHeaderLength of
    // them, fewer where the memory ends. Reads no byte beyond the chunk. A file fills header; with
    // linkWidth 0 its link is computed: the end of its data + 1, or 0 when its data end at
    // memorySize. A link width above 4 throws KxHwMemFileSystemError.
    static eHeaderKind parseHeader(const KuMemChunk& bytes, uint32_t linkWidth, uint32_t memorySize,
                                   tHeader& header);

    // data begin with a header (magic and check 1 right): the data of a directory, which hold a
    // file system of their own.
    static bool isFileSystemStart(const KuDataBuffer<unsigned char>& data);
};
