/*
 * Builds EEPROM images byte by byte. put places bytes and throws past the memory's end, putRecord
 * writes load records, header and chain lay out file-system records, and loadRam walks load
 * records back into RAM. Every new-format image is newFormatRecords laid by chain over bootPrefix;
 * each damaged one changes one part of that.
 */
#include "sim/memfsimages.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

using Bytes = MemFsImages::Bytes;

// bootImage fills 128 bytes here only when the memory reaches 8192 bytes.
constexpr uint32_t kOldData = 8064;

// A byte pattern that differs from record to record.
Bytes pattern(uint32_t n, uint32_t seed)
{
    Bytes b(n);
    // The same (n, seed) always gives the same bytes, so tests rebuild expected data by calling
    // pattern again.
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

void put(Bytes& image, uint32_t address, const Bytes& bytes)
{
    if (address + bytes.size() > image.size())
        throw std::out_of_range("sim::MemFsImages record beyond the memory");
    std::copy(bytes.begin(), bytes.end(), image.begin() + address);
}

void putRecord(Bytes& image, uint32_t& offset, uint32_t length, uint32_t loadAddress, const Bytes& data)
{
    // Length and load address, big-endian; the length need not match the data, as the final
    // record's 0x8001 with its one byte shows.
    put(image, offset, {uint8_t(length >> 8), uint8_t(length), uint8_t(loadAddress >> 8), uint8_t(loadAddress)});
    put(image, offset + 4, data);
    offset += 4 + uint32_t(data.size());
}

const Bytes kBootHeader = {0xC2, 0x47, 0x05, 0x10, 0x21, 0x00, 0x00, 0x04};

} // namespace

Bytes MemFsImages::blank(uint32_t size)
{
    return Bytes(size, 0xFF);
}

Bytes MemFsImages::bootImage(uint32_t size, uint32_t firstLength, bool withFinal)
{
    Bytes image(size, 0xFF);
    put(image, 0, kBootHeader);
    uint32_t offset = 8;
    putRecord(image, offset, firstLength, 0x0000, pattern(firstLength, 1));
    putRecord(image, offset, 600, 0x0200, pattern(600, 2));
    // With firstLength 20 the records start at 8, 32 and 636.
    if (withFinal)
        putRecord(image, offset, 0x8001, 0xE600, {0x00});
    if (size >= kOldData + 128)
        put(image, kOldData, pattern(128, 3));
    return image;
}

std::map<uint32_t, uint8_t> MemFsImages::loadRam(const Bytes& image)
{
    std::map<uint32_t, uint8_t> ram;
    uint64_t offset = 8;
    while (offset + 4 <= image.size()) {
        const uint32_t length = uint32_t(image[offset]) << 8 | image[offset + 1];
        const uint32_t address = uint32_t(image[offset + 2]) << 8 | image[offset + 3];
        if (length == 0x8001)
            return ram;
        for (uint32_t i = 0; i < length && offset + 4 + i < image.size(); ++i)
            ram[address + i] = image[offset + 4 + i];
        // Without a final record the erased fill reads as length 0xFFFF, which carries offset past
        // an 8 KB image, so the loop ends and the partial map is dropped.
        offset += 4 + length;
    }
    return {};
}

Bytes MemFsImages::header(const std::string& name, uint32_t size, bool fixed, uint32_t link, uint32_t linkWidth,
                          uint8_t rawByte2)
{
    const uint32_t w = size == 0 ? 0 : size <= 0xFF ? 1 : size <= 0xFFFF ? 2 : 3;
    const uint8_t byte2 = rawByte2 ? rawByte2 : uint8_t(w | name.size() << 2 | (fixed ? 0x80 : 0));
    // Taken from byte2, so a raw byte 2 decides how many size bytes follow.
    const uint32_t width = byte2 & 3u;
    // Check 1 is the low byte of the two magic bytes plus byte 2.
    Bytes h = {0x4D, 0x46, byte2, uint8_t(0x4D + 0x46 + byte2)};
    for (uint32_t i = 0; i < linkWidth; ++i)
        h.push_back(uint8_t(link >> (8 * i)));
    for (uint32_t i = 0; i < width; ++i)
        h.push_back(uint8_t(size >> (8 * i)));
    for (char c : name)
        h.push_back(uint8_t(c));
    // Check 2 is the low byte of the sum of all earlier header bytes. Example: SIZE with 2 data
    // bytes and link width 2 gets byte 2 0x11 and 12 header bytes; fixed FW with 305 gets 0x8A and
    // 11.
    uint8_t sum = 0;
    for (uint8_t b : h)
        sum = uint8_t(sum + b);
    h.push_back(sum);
    return h;
}

Bytes MemFsImages::chain(uint32_t size, const std::vector<tRecord>& records, const Bytes& base)
{
    Bytes image = base;
    // A longer base is cut; the rest is erased fill.
    image.resize(size, 0xFF);
    for (size_t i = 0; i < records.size(); ++i) {
        const tRecord& r = records[i];
        // A link holds the next record's address plus one; the last record's link is 0.
        const uint32_t link = i + 1 < records.size() ? records[i + 1].address + 1 : 0;
        Bytes h = header(r.name, uint32_t(r.data.size()), r.fixed, link, 2, r.rawByte2);
        put(image, r.address, h);
        put(image, r.address + uint32_t(h.size()), r.data);
    }
    return image;
}

Bytes MemFsImages::directory(const std::map<std::string, Bytes>& files)
{
    // A bare header with byte 2 0x80 and its check 1: 0x4D + 0x46 + 0x80 = 0x113, cut to 0x13.
    if (files.empty())
        return {0x4D, 0x46, 0x80, 0x13};
    Bytes data;
    for (const auto& [name, bytes] : files) {
        const Bytes h = header(name, uint32_t(bytes.size()), false, 0, 0);
        data.insert(data.end(), h.begin(), h.end());
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    return data;
}

std::map<std::string, Bytes> MemFsImages::cfg0Files()
{
    return {{"_d", {'f', 'a', 'c', 't', 'o', 'r', 'y'}}, {"lt", pattern(3, 10)}, {"pxc", pattern(5, 11)},
            {"mt9v022", pattern(19, 12)}};
}

std::map<std::string, Bytes> MemFsImages::cfg1Files()
{
    return {{"pxc", pattern(5, 21)}, {"trg", pattern(6, 22)}};
}

std::vector<MemFsImages::tRecord> MemFsImages::newFormatRecords(uint32_t sizeValue)
{
    // FW: the boot image's load records from byte 23 on: 296 bytes to 0x0000, then the final
    // record; 305 bytes, so its size field has 2 bytes and its header 11.
    Bytes fw;
    const Bytes code = pattern(296, 5);
    // A load record of 0x0128 = 296 bytes at 0x0000; with the 5-byte final record fw holds 305
    // bytes.
    fw = {0x01, 0x28, 0x00, 0x00};
    fw.insert(fw.end(), code.begin(), code.end());
    const Bytes final = {0x80, 0x01, 0xE6, 0x00, 0x00};
    fw.insert(fw.end(), final.begin(), final.end());
    std::vector<tRecord> records;
    records.push_back({12, "FW", fw, true});
    const uint32_t sizeAt = 12 + 11 + uint32_t(fw.size());
    records.push_back({sizeAt, "SIZE", {uint8_t(sizeValue), uint8_t(sizeValue >> 8)}, false});
    const auto recordLength = [](const std::string& name, const Bytes& data) {
        return uint32_t(header(name, uint32_t(data.size()), false, 0, 2).size() + data.size());
    };
    // 328 plus SIZE's 12-byte header and 2 data bytes puts cfg0 at 342.
    const uint32_t cfg0At = sizeAt + recordLength("SIZE", records.back().data);
    const Bytes cfg0 = directory(cfg0Files());
    records.push_back({cfg0At, "cfg0", cfg0, false});
    const uint32_t cfg1At = cfg0At + recordLength("cfg0", cfg0);
    records.push_back({cfg1At, "cfg1", directory(cfg1Files()), false});
    return records;
}

namespace {

Bytes bootPrefix(uint32_t size)
{
    Bytes base(size, 0xFF);
    put(base, 0, kBootHeader);
    // A load record of 11 bytes: loadRam, starting at 8, takes FW's header at 12-22 as data and
    // meets its next record at 23, where FW's load records begin.
    put(base, 8, {0x00, 0x0B, 0x00, 0x00});
    return base;
}

} // namespace

Bytes MemFsImages::newFormat(uint32_t size)
{
    return chain(size, newFormatRecords(size), bootPrefix(size));
}

Bytes MemFsImages::badCheck2()
{
    const std::vector<tRecord> records = newFormatRecords(8192);
    Bytes image = chain(8192, records, bootPrefix(8192));
    const tRecord& cfg0 = records[2];
    // Flips bit 0 of cfg0's last header byte, check 2; check 1 stays right.
    image[cfg0.address + header(cfg0.name, uint32_t(cfg0.data.size()), false, 0, 2).size() - 1] ^= 0x01; // check 2
    return image;
}

Bytes MemFsImages::linkLoop()
{
    const std::vector<tRecord> records = newFormatRecords(8192);
    Bytes image = chain(8192, records, bootPrefix(8192));
    // cfg1's header: link at 4..5, back to SIZE; check 2 made right again.
    const tRecord& cfg1 = records[3];
    // Only the link differs, so the header keeps its length and cfg1's data stays in place.
    const Bytes h = header(cfg1.name, uint32_t(cfg1.data.size()), false, records[1].address + 1, 2);
    put(image, cfg1.address, h);
    return image;
}

Bytes MemFsImages::namelessLoop()
{
    std::vector<tRecord> records = newFormatRecords(8192);
    records.resize(2);
    // Two nameless fixed headers of size 0 (size field of one byte, so no marker) that link to
    // each other.
    records.push_back({1000, "", {}, true, 0x81});
    records.push_back({1100, "", {}, true, 0x81});
    Bytes image = chain(8192, records, bootPrefix(8192));
    // Replaces 1100's end-of-chain link 0 with 1000 + 1.
    put(image, 1100, header("", 0, true, 1000 + 1, 2, 0x81));
    return image;
}

Bytes MemFsImages::futureHeader()
{
    std::vector<tRecord> records = newFormatRecords(8192);
    // Moved up to make room: a nameless movable header of 5 data bytes after SIZE.
    const uint32_t at = records[2].address;
    for (size_t i = 2; i < records.size(); ++i)
        records[i].address += 13; // its 8-byte header and 5 data bytes
    // 0x01: movable, size width 1, no name; chain now links SIZE to it and it to cfg0.
    records.insert(records.begin() + 2, tRecord{at, "", {1, 2, 3, 4, 5}, false, 0x01});
    return chain(8192, records, bootPrefix(8192));
}

Bytes MemFsImages::size1000()
{
    return chain(8192, newFormatRecords(1000), bootPrefix(8192));
}

} // namespace sim
