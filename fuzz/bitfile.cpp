// Bit-file parser on arbitrary contents: it must either return a bitstream that lies inside the
// contents or throw KxFileError, and never read outside them.
#include "foundation/records/kubitfile.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    // An exact-size heap copy, so that the sanitizer sees any read past the end.
    const KuDataBuffer<unsigned char> contents(uint32_t(size), data);
    for (int pass = 0; pass < 2; ++pass) {
        try {
            const bool reverse = pass == 1;
            KuDataBuffer<unsigned char> result = KuBitFile::loadBitFile(
                contents, pass ? "3s1000fg320" : "", pass ? "2009/03/17" : "", "", reverse);
            const KuBitFile::tBitstream where = KuBitFile::findBitstream(
                std::span<const uint8_t>(data, size), "", "", "");
            if (result.getLength() != where.length || uint64_t(where.offset) + where.length > size)
                std::abort();
            if (!reverse && where.length &&
                std::memcmp(result.getConstPtr(), data + where.offset, where.length) != 0)
                std::abort();
        } catch (const KxFileError&) {
        }
    }
    return 0;
}
