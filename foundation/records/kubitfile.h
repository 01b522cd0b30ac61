#pragma once
// KuBitFile: loads an FPGA configuration file (".bit") and returns its configuration
// bitstream after checking that the file was made for the expected part and design build.
//
// File layout, numbers big-endian: the preamble 00 09 0F F0 0F F0 0F F0 0F F0 00 00 01, then
// fields in any order, each a key byte and its data:
//   'a' u16 L, L bytes   design name (skipped)
//   'b' u16 L, L bytes   part name, text up to the first NUL
//   'c' u16 L, L bytes   design date, text up to the first NUL
//   'd' u16 L, L bytes   design time, text up to the first NUL
//   'e' u32 N, N bytes   the bitstream; parsing ends here

#include "foundation/memory/kudatabuffer.h"

#include <cstdint>
#include <span>
#include <string>

class KuBitFile
{
public:
    // Where the bitstream lies in the file contents.
    struct tBitstream
    {
        uint32_t offset = 0;
        uint32_t length = 0;
    };

    // Logs the loading line, reads the whole file and returns loadBitFile of its contents; a
    // missing or unreadable file throws as the file layer does.
    static KuDataBuffer<unsigned char> load(const std::string& path, const std::string& fpgaType,
                                            const std::string& designDate,
                                            const std::string& designTime, bool reverseBits);

    // The bitstream of the file contents, bit-reversed in every byte when reverseBits is set. An
    // empty expectation is not checked. The result is the contents buffer itself: the bitstream
    // is moved to its start and the view narrowed to it (a contents buffer still shared with
    // other plain views is copied first, as every write to it would be).
    static KuDataBuffer<unsigned char> loadBitFile(KuDataBuffer<unsigned char> contents,
                                                   const std::string& fpgaType,
                                                   const std::string& designDate,
                                                   const std::string& designTime,
                                                   bool reverseBits);

    // Checks the contents against the expectations and finds the bitstream; throws KxFileError
    // with loadBitFile's texts. Reads nothing outside the span.
    static tBitstream findBitstream(std::span<const uint8_t> contents, const std::string& fpgaType,
                                    const std::string& designDate, const std::string& designTime);

    // Exchanges bit 0 with 7, 1 with 6, 2 with 5 and 3 with 4 in every byte.
    static void reverseBitOrder(uint8_t* data, size_t length);
};
