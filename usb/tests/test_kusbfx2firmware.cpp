/*
 * Checks how FX2 boot images are read, written and compressed, using small helpers that turn byte
 * vectors into data buffers and memory chunk lists and back. In a boot image, an 8-byte header
 * starting with 0xC2 is followed by records of a 2-byte big-endian length, a 2-byte address and
 * data, and a record whose length has the top bit set ends the list. One group of tests parses
 * hand-built images with disassembleEepromImage and KusbFX2::isFirmwareCompressed. The others
 * write firmware into a freshly formatted in-memory EEPROM file system, or run
 * KusbFX2::compressFirmware and decode its result in place.
 */
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/records/tests/lz77rletestdecoder.h"

#include "foundation/memory/kudatabuffer.h"
#include "foundation/records/kulz77rle.h"
#include "foundation/memory/kumemchunklist.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "sim/fx2device.h"
#include "sim/memfsimages.h"
#include "usb/kusbfx2.h"
#include "usb/kusbfx2firmware.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

KuDataBuffer<unsigned char> buffer(const Bytes& bytes)
{
    return KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data());
}

Bytes bytesOf(const KuDataBuffer<unsigned char>& b)
{
    // A zero-length buffer gives an empty vector without reading its pointer.
    return b.getLength() ? Bytes(b.getConstPtr(), b.getConstPtr() + b.getLength()) : Bytes();
}

KuMemChunk chunk(const Bytes& bytes, uint32_t address)
{
    return KuMemChunk(buffer(bytes), address);
}

// Chunks are appended in the order given, so a test can pass them out of address order.
KuMemChunkList list(std::initializer_list<KuMemChunk> chunks)
{
    KuMemChunkList l;
    for (const KuMemChunk& c : chunks)
        l.append(c);
    return l;
}

// Chunks as {address, bytes}, for comparisons.
std::vector<std::pair<uint32_t, Bytes>> contents(const KuMemChunkList& chunks)
{
    std::vector<std::pair<uint32_t, Bytes>> out;
    for (const KuMemChunk& c : chunks)
        out.emplace_back(c.getAddress(), bytesOf(c));
    return out;
}

// The same seed always gives the same bytes. The cast keeps the low 8 bits of each 32-bit draw.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(random());
    return b;
}

// A 1000-byte firmware whose compressed form has exactly `target` bytes: a random head, then a
// pattern; the head's length and seed are searched.
Bytes firmwareCompressingTo(uint32_t target)
{
    // For each seed, the random head grows from 500 bytes and a fixed filler of 0x22 at every
    // seventh index and 0xE4 elsewhere pads it to 1000. The inner loop stops once the compressed
    // size passes the target, which treats a longer random head as a larger compressed size.
    for (uint32_t seed = 1; seed < 64; ++seed) {
        const Bytes head = randomBytes(1000, seed);
        for (uint32_t k = 500; k < 1000; ++k) {
            Bytes in(head.begin(), head.begin() + k);
            while (in.size() < 1000)
                in.push_back(uint8_t(in.size() % 7 == 0 ? 0x22 : 0xE4));
            const uint32_t size = uint32_t(KuLz77Rle::compressBytes(in).size());
            if (size == target)
                return in;
            if (size > target)
                break;
        }
    }
    // An empty result means no seed and head length hit the target, and callers assert on the
    // size.
    return {};
}

// An EEPROM of size bytes holding a fresh root file system, as a camera's.
struct Eeprom
{
    // The bytes start at 0xFF, and the file system is formatted over them. The members are built
    // in declaration order (bytes, memory, fs), and each takes the one before, so reordering the
    // fields would hand a later member an unbuilt one.
    explicit Eeprom(uint32_t size) : bytes(size, static_cast<unsigned char>(0xFF)), memory(bytes), fs(memory, 12, 2)
    {
        fs.setRootFlags(true, false);
        fs.format();
    }
    // The file system's pending changes only reach the bytes here, and image() reads stale data
    // until commit() runs.
    void commit() { memory.writeChunks(fs.commitChanges()).checkPending(); }
    Bytes image() const { return bytesOf(bytes); }

    KuDataBuffer<unsigned char> bytes;
    KhwDataBufferMemory memory;
    KhwMemFileSystem fs;
};

} // namespace

TEST(Fx2BootImage, DisassemblyGivesTheLoadRecordsInImageOrder)
{
    const Bytes image = {0xC2, 0x3E, 0x7A, 0x12, 0x0B, 0x00, 0x10, 0x40, // header
                         0x00, 0x03, 0x00, 0x00, 0x02, 0x00, 0x80,       // 3 bytes at 0
                         0x00, 0x02, 0x12, 0x34, 0xAA, 0xBB,             // 2 bytes at 0x1234
                         0x00, 0x00, 0x40, 0x00,                         // empty at 0x4000
                         0x80, 0x01, 0x00, 0x10, 0x77,                   // 0x8001 bytes? no: not at 0xE600
                         0x80, 0x01, 0xE6, 0x00, 0x00, 0x55, 0x66};
    // The record of length 0x8001 at 0x0010 is data that runs past the end.
    EXPECT_THROW(disassembleEepromImage(buffer(image)), KxDataBufferError);

    // Keeps the header and the three good records (8 + 7 + 6 + 4 = 25 bytes) and ends them with a
    // proper end record addressed 0xE600.
    Bytes good(image.begin(), image.begin() + 25);
    good.insert(good.end(), {0x80, 0x01, 0xE6, 0x00, 0x00, 0x55, 0x66});
    std::array<uint8_t, 8> header{};
    // Passing a header array also copies out the image's first 8 bytes.
    const KuMemChunkList chunks = disassembleEepromImage(buffer(good), &header);
    const std::vector<std::pair<uint32_t, Bytes>> expected = {
        {0x0000, {0x02, 0x00, 0x80}}, {0x1234, {0xAA, 0xBB}}, {0x4000, {}}};
    // The end record yields no chunk, while the zero-length record at 0x4000 does.
    EXPECT_EQ(contents(chunks), expected);
    EXPECT_EQ(Bytes(header.begin(), header.end()), Bytes(good.begin(), good.begin() + 8));
}

TEST(Fx2BootImage, ImagesThatAreNoBootImageOrEndEarly)
{
    // An image that is too short or lacks the 0xC2 marker gives an empty list. A marked image that
    // is cut off, or has no end record, throws.
    const Bytes head = {0xC2, 0x3E, 0x7A, 0x12, 0x0B, 0x00, 0x10, 0x40};
    const struct
    {
        const char* name;
        Bytes image;
        bool throws;
    } cases[] = {
        {"empty", {}, false},
        {"seven bytes", Bytes(head.begin(), head.begin() + 7), false},
        {"other marker", {0xC0, 0x3E, 0x7A, 0x12, 0x0B, 0x00, 0x10, 0x40, 0x80, 0x01, 0xE6, 0x00, 0x00}, false},
        {"header only", head, true},
        {"record header cut", {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00}, true},
        {"record data cut", {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00, 1, 2, 3}, true},
        {"no end record", {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.throws) {
            EXPECT_THROW(disassembleEepromImage(buffer(c.image)), KxDataBufferError);
        } else {
            EXPECT_TRUE(disassembleEepromImage(buffer(c.image)).empty());
        }
    }
}

TEST(Fx2BootImage, WriteFirmwareImageStoresRecordsInFwAtOffset12)
{
    Eeprom eeprom(8192);
    const Bytes low = sim::Fx2Device::madeUpFirmware(2500, 3);
    const Bytes high = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // given out of order: the records are sorted
    writeFirmwareImage(eeprom.fs, list({chunk(high, 0x1000), chunk(low, 0)}));
    eeprom.commit();
    Bytes image = eeprom.image();

    EXPECT_EQ(image[0], 0x00) << "not bootable until verified";
    // At offset 8 sits a record of 11 bytes for address 0, which covers the FW file's 11-byte
    // header at 12..22.
    EXPECT_EQ(Bytes(image.begin() + 8, image.begin() + 12), (Bytes{0x00, 0x0B, 0x00, 0x00}));
    const KhwMemFile fw = eeprom.fs.getFile("FW");
    ASSERT_TRUE(fw.get());
    EXPECT_EQ(fw->getAddress(), 12u);
    EXPECT_EQ(fw->getHeaderLength(), 11u);
    // The low firmware is split into 1023-byte records (1023 + 1023 + 454), and high takes a
    // fourth. Each record adds a 4-byte header and the end record adds 5, giving 2531. The header
    // record's own 4 bytes lie before the file and are not counted.
    EXPECT_EQ(fw->getSize(), 2500u + 10 + 4 * 4 + 5) << "four records and the end record";

    // The marker is set only so the loader accepts the image. The 11 header bytes load at address
    // 0 and are then overwritten by low.
    image[0] = 0xC2;
    std::map<uint32_t, uint8_t> ram;
    for (uint32_t i = 0; i < low.size(); ++i)
        ram[i] = low[i];
    for (uint32_t i = 0; i < high.size(); ++i)
        ram[0x1000 + i] = high[i];
    EXPECT_EQ(sim::MemFsImages::loadRam(image), ram) << "the loader builds the firmware";

    std::vector<std::pair<uint32_t, uint32_t>> records; // address, length
    for (const KuMemChunk& c : disassembleEepromImage(buffer(image)))
        records.emplace_back(c.getAddress(), c.getLength());
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 11}, {0, 1023}, {1023, 1023}, {2046, 454}, {0x1000, 10}};
    EXPECT_EQ(records, expected);
    // File data starts at 23 (12 + 11), so the end record fills bytes 2549..2553.
    EXPECT_EQ(Bytes(image.begin() + 23 + fw->getSize() - 5, image.begin() + 23 + fw->getSize()),
              (Bytes{0x80, 0x01, 0xE6, 0x00, 0x00}));

    // a file system read from the memory finds the same file
    KhwDataBufferMemory again(eeprom.bytes);
    // The same constructor arguments and root flags as the writer are needed for scan() to find
    // the file.
    KhwMemFileSystem read(again, 12, 2);
    read.setRootFlags(true, false);
    EXPECT_TRUE(read.scan());
    ASSERT_TRUE(read.fileExists("FW"));
    EXPECT_EQ(read.getFile("FW")->getSize(), fw->getSize());
}

TEST(Fx2BootImage, IsFirmwareCompressedLooksForTheStartStubAsSecondRecord)
{
    const Bytes head = {0xC2, 0x3E, 0x7A, 0x12, 0x0B, 0x00, 0x10, 0x40, 0x00, 0x0B, 0x00, 0x00};
    // Builds the marker, the 11-byte header record, then a second record header for address 0 of
    // the given length, padded to size. At size 27 no byte of the second record's data exists, so
    // the result rests on that record's header alone.
    const auto image = [&head](uint16_t secondLength, size_t size) {
        Bytes b = head;
        b.resize(23, 0x4D);
        b.insert(b.end(), {uint8_t(secondLength >> 8), uint8_t(secondLength), 0x00, 0x00});
        b.resize(size, 0x75);
        return b;
    };
    const struct
    {
        const char* name;
        Bytes image;
        bool compressed;
    } cases[] = {
        {"stub", image(72, 27), true},
        {"shorter first record", image(40, 27), true},
        {"firmware record", image(73, 27), false},
        {"end record", image(0x8001, 27), false},
        {"11 bytes", Bytes(head.begin(), head.begin() + 11), false},
        {"second header cut", image(72, 26), false},
        {"not a boot image", [&] { Bytes b = image(72, 27); b[0] = 0xC0; return b; }(), false},
        {"empty", {}, false},
    };
    // A second record of length 40 or 72 counts as the start stub. A length of 73 or the
    // end-record length does not, and nor does an image too short to hold the full second header.
    for (const auto& c : cases)
        EXPECT_EQ(KusbFX2::isFirmwareCompressed(buffer(c.image)), c.compressed) << c.name;
}

TEST(Fx2FirmwareCompression, TheLayoutIsStubCompressedFirmwareAndDecompressor)
{
    for (bool large : {false, true}) {
        SCOPED_TRACE(large);
        const Bytes firmware = sim::Fx2Device::madeUpFirmware(5000, 11);
        // the header record that a stored firmware starts with is overwritten by the firmware
        const KuMemChunkList in = list({chunk(Bytes(11, 0x4D), 0), chunk(firmware, 0)});
        const KuMemChunkList out = KusbFX2::compressFirmware(in, large);
        ASSERT_EQ(out.size(), 3u);
        // The decompressor sits at the limit. With an invented 3000-byte stream on the small
        // memory, the gap would be 0x1F64 - 3000 = 5036, so the stream ends right where the
        // decompressor begins.
        const uint32_t limit = large ? 0x3F64 : 0x1F64;
        auto it = out.begin();
        const KuMemChunk& stub = *it++;
        const KuMemChunk& data = *it++;
        const KuMemChunk& decompressor = *it;

        uint32_t minStart = 0;
        const Bytes compressed = KuLz77Rle::compressBytes(firmware, &minStart);
        const uint32_t gap = limit - uint32_t(compressed.size());
        EXPECT_EQ(data.getAddress(), gap);
        EXPECT_EQ(bytesOf(data), compressed);
        // minStart, as reported by compressBytes, is the lowest start at which the stream can
        // still be expanded over itself. The test requires the gap to be at least that.
        EXPECT_GE(gap, minStart);

        EXPECT_EQ(stub.getAddress(), 0u);
        Bytes expectedStub(kusbfx2::kStartStub.begin(), kusbfx2::kStartStub.end());
        // The stub is patched with the stream's start: the low byte of the gap at index 2, the
        // high byte at index 5, and limit + 14 big-endian at indexes 70 and 71.
        expectedStub[2] = uint8_t(gap);
        expectedStub[5] = uint8_t(gap >> 8);
        expectedStub[70] = uint8_t((limit + 14) >> 8);
        expectedStub[71] = uint8_t(limit + 14);
        EXPECT_EQ(bytesOf(stub), expectedStub);
        EXPECT_EQ(Bytes(kusbfx2::kStartStub.begin(), kusbfx2::kStartStub.begin() + 2), (Bytes{0x75, 0x9B}));

        EXPECT_EQ(decompressor.getAddress(), limit);
        EXPECT_EQ(bytesOf(decompressor), Bytes(kusbfx2::kDecompressor.begin(), kusbfx2::kDecompressor.end()));
        // 0x2000 - 0x1F64 = 0x9C, so the decompressor is 156 bytes long and fills the code memory
        // to its end.
        EXPECT_EQ(limit + decompressor.getLength(), large ? 0x4000u : 0x2000u);

        // expanded in place, as the 8051 does it: output from address 0, stream at gap
        lz77rletest::InPlaceResult r;
        // Decoding must not overwrite stream bytes not yet read. It must give back the firmware
        // alone, without the 11-byte header chunk that the input began with.
        ASSERT_NO_THROW(r = lz77rletest::decodeInPlace(compressed, gap));
        EXPECT_FALSE(r.clobbered);
        EXPECT_TRUE(r.out == firmware);
    }
}

TEST(Fx2FirmwareCompression, RefusalsReturnTheInputUnchanged)
{
    // 0x1F65 bytes from address 0 end one byte past the small memory's limit of 0x1F64.
    const Bytes firmware = sim::Fx2Device::madeUpFirmware(0x1F65, 5);
    const struct
    {
        const char* name;
        KuMemChunkList in;
        bool large;
        int level;
        const char* line;
    } cases[] = {
        {"two chunks", list({chunk(Bytes(300, 1), 0), chunk(Bytes(300, 2), 0x400)}), true, KULOG_WARNING,
         "KusbFX2::compressFirmware multi-chunk firmwares not supported"},
        {"ends at 0x1F65 on a small code memory", list({chunk(firmware, 0)}), false, KULOG_WARNING,
         "KusbFX2::compressFirmware uncompressed firmware would overwrite decompressor"},
        {"ends at 0x3F65", list({chunk(Bytes(0x100, 0), 0x3E65)}), true, KULOG_WARNING,
         "KusbFX2::compressFirmware uncompressed firmware would overwrite decompressor"},
        {"random bytes", list({chunk(randomBytes(3000, 2), 0)}), false, KULOG_INFO,
         "KusbFX2::compressFirmware gain is <5% => compression skipped"},
        {"empty", KuMemChunkList(), false, KULOG_INFO,
         "KusbFX2::compressFirmware gain is <5% => compression skipped"},
        {"ends at the decompressor", list({chunk(sim::Fx2Device::madeUpFirmware(0x1F64, 5), 0)}), false,
         KULOG_WARNING, "KusbFX2::compressFirmware not enough decompression overhead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelLogCapture log(KULOG_INFO);
        // Every refusal hands back the input chunks unchanged. The overwrite and overhead cases
        // log a warning, and a too-small gain, including empty input, logs at info level.
        const KuMemChunkList out = KusbFX2::compressFirmware(c.in, c.large);
        EXPECT_EQ(contents(out), contents(c.in));
        EXPECT_EQ(log.levelOf(c.line), c.level);
    }
    // the firmware that ends at 0x1F65 fits below a large code memory's decompressor
    EXPECT_EQ(KusbFX2::compressFirmware(list({chunk(firmware, 0)}), true).size(), 3u);
}

TEST(Fx2FirmwareCompression, AGainOfAtLeastFivePercentIncludingStubAndDecompressor)
{
    // (720 + 228) / 1000 = 0.948 is compressed, (723 + 228) / 1000 = 0.951 is not
    const struct
    {
        uint32_t compressedSize;
        bool compressed;
    } cases[] = {{720, true}, {723, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compressedSize);
        const Bytes firmware = firmwareCompressingTo(c.compressedSize);
        ASSERT_EQ(firmware.size(), 1000u) << "no input of that compressed size found";
        LevelLogCapture log(KULOG_INFO);
        const KuMemChunkList out = KusbFX2::compressFirmware(list({chunk(firmware, 0)}), false);
        EXPECT_EQ(out.size(), c.compressed ? 3u : 1u);
        EXPECT_EQ(log.count("gain is <5%"), c.compressed ? 0u : 1u);
    }
}
