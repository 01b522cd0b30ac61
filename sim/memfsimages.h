#pragma once
// MemFsImages: EEPROM images of a camera for memory file-system tests, built byte by byte here
// (independently of the file system's own code):
// - blank: an erased part (0xFF);
// - plain FX2 C2 boot images (load records, no file system), with a first record long enough to
//   convert and one of 14 bytes that is not, and one whose record chain never ends;
// - the new format: C2 boot header, the record header 00 0B 00 00 at 8, "FW" fixed at 12 (11-byte
//   header) holding the boot image's load records, then "SIZE", directories "cfg0" and "cfg1";
// - damaged variants of the new format.
// Root chains use a link width of 2; directories hold contiguous records without links.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct MemFsImages
{
    using Bytes = std::vector<uint8_t>;

    // One record of a chain: header at address, then the data.
    struct tRecord
    {
        uint32_t address;
        std::string name;
        Bytes data;
        bool fixed = false;
        // Written as a raw header byte 2 when not 0 (nameless and future headers).
        uint8_t rawByte2 = 0;
    };

    static Bytes blank(uint32_t size);
    // A C2 image: boot header, a first record of firstLength bytes loading at 0x0000, a second of
    // 600 bytes at 0x0200, and the final record 80 01 E6 00 00 unless withFinal is false. The
    // bytes at 8064..8191 (the old configuration memory) hold a pattern of their own.
    static Bytes bootImage(uint32_t size, uint32_t firstLength = 20, bool withFinal = true);
    // The FX2 RAM image that the load records of a C2 image build (address -> byte); empty when
    // the chain has no final record within the memory.
    static std::map<uint32_t, uint8_t> loadRam(const Bytes& image);

    // Header bytes of a record: magic, W | N << 2 | fixed << 7, check 1, link in linkWidth
    // bytes, size, name, check 2.
    static Bytes header(const std::string& name, uint32_t size, bool fixed, uint32_t link, uint32_t linkWidth,
                        uint8_t rawByte2 = 0);
    // Records at their addresses on a memory of size bytes (link width 2), chained in address
    // order. The rest of the memory keeps the fill.
    static Bytes chain(uint32_t size, const std::vector<tRecord>& records, const Bytes& base);
    // A directory's data: contiguous records without links; the empty-chain marker when empty.
    static Bytes directory(const std::map<std::string, Bytes>& files);

    // The records of the new-format image (before chaining), in address order: FW, SIZE, cfg0,
    // cfg1. sizeValue is what "SIZE" holds.
    static std::vector<tRecord> newFormatRecords(uint32_t sizeValue);
    static Bytes newFormat(uint32_t size);
    // The files of cfg0 and cfg1 in the new-format image.
    static std::map<std::string, Bytes> cfg0Files();
    static std::map<std::string, Bytes> cfg1Files();

    // Damaged images of an 8 KB part.
    static Bytes badCheck2();        // cfg0's header check 2 wrong: FW and SIZE still readable
    static Bytes linkLoop();         // cfg1 links back to SIZE
    static Bytes namelessLoop();     // after SIZE two nameless headers link to each other
    static Bytes futureHeader();     // a nameless header of 5 data bytes between SIZE and cfg0
    static Bytes size1000();         // SIZE holds 1000
};

} // namespace sim
