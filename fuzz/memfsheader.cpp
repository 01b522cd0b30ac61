// Memory file system header parser on arbitrary bytes: the first byte picks the link width, the
// rest are the bytes read at the header. The parser must give a file, the empty-chain marker or
// invalid without reading outside the bytes; a file's header lies inside them, and a header in
// canonical form encodes back to the same bytes.
#include "hardware/khwmemfileformat.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 + KhwMemFileFormat::kMaxHeaderLength)
        return 0;
    const uint32_t linkWidth = data[0] % 5;
    const uint32_t n = uint32_t(size - 1);
    // An exact-size heap copy, so that the sanitizer sees any read past the end.
    const KuMemChunk bytes(KuDataBuffer<unsigned char>(n, data + 1), 0x100);
    KhwMemFileFormat::tHeader header;
    switch (KhwMemFileFormat::parseHeader(bytes, linkWidth, 0x1000, header)) {
    case KhwMemFileFormat::HEADER_INVALID:
        break;
    case KhwMemFileFormat::HEADER_NO_FILE:
        if (n < 4 || data[3] != 0x80)
            std::abort();
        break;
    case KhwMemFileFormat::HEADER_FILE: {
        if (header.headerLength > n || header.address != 0x100 || header.name.size() > 31 ||
            header.size > KhwMemFileFormat::kMaxFileSize)
            std::abort();
        const uint32_t end = 0x100 + header.headerLength + header.size;
        if (linkWidth == 0 && header.link != (end == 0x1000 ? 0 : end + 1))
            std::abort();
        if (linkWidth > 0 && KhwMemFileFormat::getSizeWidth(header.size) == (data[3] & 3u)) {
            const KuMemChunk again = KhwMemFileFormat::encodeHeader(header.address, header.size, header.name,
                                                                    header.fixed, header.link, linkWidth);
            if (again.getLength() != header.headerLength ||
                std::memcmp(again.getConstPtr(), data + 1, header.headerLength) != 0)
                std::abort();
        }
        break;
    }
    default:
        std::abort();
    }
    return 0;
}
