#pragma once
// The FX2's boot image in its EEPROM ("C2" format) and the pieces of a compressed firmware.
//
// Boot image, byte by byte: 0xC2; vendor id, product id, device id (each 16-bit little-endian); a
// configuration byte; then load records, each a 16-bit big-endian length, a 16-bit big-endian
// load address and that many data bytes. The last record (length 0x8001, address 0xE600, one byte
// 0x00) releases the 8051 from reset: 80 01 E6 00 00.
//
// In a camera's EEPROM the records lie in the memory file system's system file "FW", fixed at
// offset 12; bytes 8 to 11 are the record header {length = the size of the file's header, address
// 0}, so that the loader takes the file header as a first record and then the firmware's records
// inside the file's data.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunklist.h"

#include <array>
#include <cstdint>

class KhwMemFileSystem;

namespace kusbfx2 {

constexpr uint8_t kBootImageMarker = 0xC2;
constexpr uint32_t kBootHeaderLength = 8;
// The record that ends the image: length 0x8001 at 0xE600.
constexpr uint16_t kEndRecordLength = 0x8001;
constexpr uint16_t kEndRecordAddress = 0xE600;
// Records that writeFirmwareImage writes are at most this long.
constexpr uint32_t kMaxRecordLength = 1023;
// EEPROM offset at which "FW" is fixed.
constexpr uint32_t kFirmwareFileOffset = 12;
// EEPROM bytes that reach the second record's header in a stored firmware (the first record is
// the "FW" file header): what tells whether the firmware is compressed.
constexpr uint32_t kCompressedCheckLength = 27;

// The 8051 start stub of a compressed firmware (at code address 0) and the decompressor (at the
// top of the code memory). The stub's bytes 2 and 5 take the low and high byte of the compressed
// data's address, bytes 70 and 71 the high and low byte of the decompressor's entry.
constexpr uint32_t kStartStubLength = 72;
constexpr uint32_t kDecompressorLength = 156;
// Offset of the decompressor's entry from its start.
constexpr uint32_t kDecompressorEntry = 14;
extern const std::array<uint8_t, kStartStubLength> kStartStub;
extern const std::array<uint8_t, kDecompressorLength> kDecompressor;

// The top of the code memory available to a compressed firmware: where the decompressor goes.
constexpr uint32_t decompressorAddress(bool largeCodeMemory)
{
    return (largeCodeMemory ? 0x4000u : 0x2000u) - kDecompressorLength;
}

} // namespace kusbfx2

// The load records of a boot image, in image order, without the end record. An image shorter
// than 8 bytes or without the 0xC2 marker gives an empty list. The first 8 bytes go to header
// when it is given. A record that runs past the image's end throws KxDataBufferError.
KuMemChunkList disassembleEepromImage(const KuDataBuffer<unsigned char>& image,
                                      std::array<uint8_t, kusbfx2::kBootHeaderLength>* header = nullptr);

// Stores the chunks as the boot records of the file system's "FW" file (sorted, records of at
// most 1023 bytes, then the end record) and queues the raw EEPROM writes of byte 0 (0x00) and of
// the record header at 8; all reach the EEPROM at the file system's next commit.
void writeFirmwareImage(KhwMemFileSystem& fileSystem, const KuMemChunkList& chunks);
