/*
 * Tests the encoding and parsing of memory file headers against fixed byte strings, size rules,
 * refused inputs, hand-altered headers and random byte strings. Small helpers build chunks from
 * byte vectors, print buffers and headers as strings, and append a check-2 byte that is the sum of
 * the preceding bytes mod 256. The tests rely on how byte 2 of a header is laid out: the size
 * width W sits in its low two bits, the name length N above them, and the fixed flag in bit 7. A
 * header is L + N + W + 5 bytes long for link width L, so "cfg" with L 2 and W 2 takes 2 + 3 + 2 +
 * 5 = 12 bytes. Parse results are compared as kind names and one-line strings, so that a mismatch
 * prints readably.
 */
#include "hardware/khwmemfileformat.h"
#include "hardware/kxhwmemfilesystemerror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using Format = KhwMemFileFormat;

namespace {

// Wraps the vector's bytes in a chunk at the given address, so that parser input can be written as
// plain byte lists.
KuMemChunk chunk(uint32_t address, const std::vector<unsigned char>& values)
{
    return KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(values.size()), values.data()), address);
}

// Uses the buffer's stream operator, whose "(xx xx ...)" form the golden strings below are written
// in.
std::string text(const KuDataBuffer<unsigned char>& buffer)
{
    std::ostringstream os;
    os << buffer;
    return os.str();
}

// Compared with EXPECT_STREQ so that a failing case prints a word rather than an enum number; "?"
// covers a value outside the three kinds.
const char* kindName(Format::eHeaderKind kind)
{
    switch (kind) {
    case Format::HEADER_INVALID:
        return "invalid";
    case Format::HEADER_NO_FILE:
        return "no file";
    case Format::HEADER_FILE:
        return "file";
    }
    return "?";
}

// Puts every parsed field into one string, so that one comparison checks them all and shows every
// field on failure.
std::string describe(const Format::tHeader& h)
{
    return "\"" + h.name + "\" @" + std::to_string(h.address) + " hl " + std::to_string(h.headerLength) +
           " size " + std::to_string(h.size) + " link " + std::to_string(h.link) + (h.fixed ? " fixed" : " movable");
}

// Sum of the bytes mod 256.
unsigned char sum(const std::vector<unsigned char>& bytes)
{
    unsigned char s = 0;
    for (unsigned char b : bytes)
        s = static_cast<unsigned char>(s + b);
    return s;
}

// The bytes with check 2 appended.
std::vector<unsigned char> withCheck2(std::vector<unsigned char> bytes)
{
    bytes.push_back(sum(bytes));
    return bytes;
}

} // namespace

TEST(KhwMemFileFormat, EmptyChainMarker)
{
    const KuMemChunk marker = Format::makeEmptyChainMarker(12);
    EXPECT_EQ(marker.getAddress(), 12u);
    EXPECT_EQ(text(marker), "(4d 46 80 13)");
}

TEST(KhwMemFileFormat, EncodeGoldenHeaders)
{
    const struct
    {
        const char* name;
        uint32_t address, size;
        std::string fileName;
        bool fixed;
        uint32_t link, linkWidth;
        const char* bytes;
    } cases[] = {
        {"cfg, last header", 40, 300, "cfg", false, 0, 2, "(4d 46 0e a1 00 00 2c 01 63 66 67 9f)"},
        {"FW at 12", 12, 0x1234, "FW", true, 0x0101, 2, "(4d 46 8a 1d 01 01 34 12 46 57 1f)"},
        {"size 0, no link", 0, 0, "a", false, 0, 0, "(4d 46 04 97 61 8f)"},
        {"size 0, link in 4 bytes", 0, 0, "a", true, 0x04030201, 4, "(4d 46 84 17 01 02 03 04 61 99)"},
        {"size 255 in 1 byte", 0, 255, "x", false, 0x7F, 1, "(4d 46 05 98 7f ff 78 26)"},
        {"size 256 in 2 bytes", 0, 256, "x", false, 0, 0, "(4d 46 06 99 00 01 78 ab)"},
        {"size 0x10000 in 3 bytes", 0, 0x10000, "x", false, 0, 3, "(4d 46 07 9a 00 00 00 00 00 01 78 ad)"},
        {"largest size", 0, 0xFFFFFF, "x", false, 0, 0, "(4d 46 07 9a ff ff ff 78 a9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case also checks that the encoded length matches getHeaderSize for the same L, name
        // length and size.
        const KuMemChunk header = Format::encodeHeader(c.address, c.size, c.fileName, c.fixed, c.link, c.linkWidth);
        EXPECT_EQ(header.getAddress(), c.address);
        EXPECT_EQ(text(header), c.bytes);
        EXPECT_EQ(header.getLength(), Format::getHeaderSize(c.linkWidth, uint32_t(c.fileName.size()), c.size));
    }
}

TEST(KhwMemFileFormat, HeaderSizeHasNoSizeFieldForAnEmptyFile)
{
    // An empty file has size width 0, so its header is L + 3 + 5 bytes; at size 0xFFFFFF the width
    // is 3, which adds 3 bytes.
    for (uint32_t l = 0; l <= 4; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(Format::getHeaderSize(l, 3, 0), l + 3 + 5);
        EXPECT_EQ(Format::encodeHeader(0, 0, "abc", false, 0, l).getLength(), l + 3 + 5);
        EXPECT_EQ(Format::getHeaderSize(l, 31, 0xFFFFFF), l + 31 + 3 + 5);
    }
    // The largest header is 4 + 31 + 3 + 5 = 43 bytes: a 4-byte link, a 31-byte name and a 3-byte
    // size.
    EXPECT_EQ(Format::getHeaderSize(4, 31, 0xFFFFFF), Format::kMaxHeaderLength);
    const struct
    {
        uint32_t size, width;
    } widths[] = {{0, 0}, {1, 1}, {0xFF, 1}, {0x100, 2}, {0xFFFF, 2}, {0x10000, 3}, {0xFFFFFF, 3}};
    for (const auto& w : widths)
        EXPECT_EQ(Format::getSizeWidth(w.size), w.width) << w.size;
}

TEST(KhwMemFileFormat, EncodeRefusesWhatTheHeaderCannotHold)
{
    const struct
    {
        const char* name;
        uint32_t size;
        std::string fileName;
        uint32_t link, linkWidth;
    } cases[] = {
        {"name of 32 bytes", 1, std::string(32, 'n'), 0, 2},
        {"size above 0xFFFFFF", 0x1000000, "big", 0, 2},
        {"link width 5", 1, "a", 0, 5},
        {"link beyond 1 byte", 1, "a", 0x100, 1},
        {"link beyond 2 bytes", 1, "a", 0x10000, 2},
        {"link beyond 3 bytes", 1, "a", 0x1000000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks for a name, size, link width or link value beyond what the header fields
        // can hold, and encodeHeader throws rather than truncating.
        EXPECT_THROW(Format::encodeHeader(0, c.size, c.fileName, false, c.link, c.linkWidth), KxHwMemFileSystemError);
    }
    EXPECT_THROW(Format::getSizeWidth(0x1000000), KxHwMemFileSystemError);
    // Widths that hold the link, and L 0 where the link is implied.
    EXPECT_NO_THROW(Format::encodeHeader(0, 1, "a", false, 0xFF, 1));
    EXPECT_NO_THROW(Format::encodeHeader(0, 1, "a", false, 0xFFFFFFFF, 4));
    EXPECT_NO_THROW(Format::encodeHeader(0, 1, "a", false, 0x12345, 0));
}

TEST(KhwMemFileFormat, ParseTable)
{
    const std::vector<unsigned char> cfg = {0x4D, 0x46, 0x0E, 0xA1, 0x00, 0x00, 0x2C, 0x01, 0x63, 0x66, 0x67, 0x9F};
    // Takes the vector by value, so each case gets an altered copy while cfg stays intact.
    auto changed = [](std::vector<unsigned char> bytes, size_t at, unsigned char value) {
        bytes[at] = value;
        return bytes;
    };
    auto cut = [](const std::vector<unsigned char>& bytes, size_t n) {
        // The long cast gives the iterator offset a signed type; n never exceeds the vector's
        // length here.
        return std::vector<unsigned char>(bytes.begin(), bytes.begin() + long(n));
    };
    const struct
    {
        const char* name;
        uint32_t address;
        std::vector<unsigned char> bytes;
        uint32_t linkWidth, memorySize;
        Format::eHeaderKind kind;
        const char* header; // for a file
    } cases[] = {
        {"cfg, last", 100, cfg, 2, 8192, Format::HEADER_FILE, "\"cfg\" @100 hl 12 size 300 link 0 movable"},
        {"cfg with more bytes after it", 100, withCheck2(cut(cfg, 11)), 2, 8192, Format::HEADER_FILE,
         "\"cfg\" @100 hl 12 size 300 link 0 movable"},
        {"FW header", 12, withCheck2({0x4D, 0x46, 0x8A, 0x1D, 0x41, 0x01, 0x00, 0x02, 0x46, 0x57}), 2, 8192,
         Format::HEADER_FILE, "\"FW\" @12 hl 11 size 512 link 321 fixed"},
        {"marker", 12, {0x4D, 0x46, 0x80, 0x13}, 2, 8192, Format::HEADER_NO_FILE, ""},
        {"marker with anything after it", 0, {0x4D, 0x46, 0x80, 0x13, 0xFF, 0x00, 0x12}, 0, 64,
         Format::HEADER_NO_FILE, ""},
        {"wrong check 2", 100, changed(cfg, 11, 0x9E), 2, 8192, Format::HEADER_INVALID, ""},
        {"changed name byte", 100, changed(cfg, 9, 0x67), 2, 8192, Format::HEADER_INVALID, ""},
        {"wrong check 1", 100, changed(cfg, 3, 0xA2), 2, 8192, Format::HEADER_INVALID, ""},
        {"wrong magic 1", 100, changed(cfg, 0, 0x4E), 2, 8192, Format::HEADER_INVALID, ""},
        {"wrong magic 2", 100, changed(cfg, 1, 0x47), 2, 8192, Format::HEADER_INVALID, ""},
        {"marker with wrong check 1", 0, {0x4D, 0x46, 0x80, 0x14}, 0, 64, Format::HEADER_INVALID, ""},
        {"nameless, W 1, size 5", 0, withCheck2({0x4D, 0x46, 0x01, 0x94, 0x05}), 0, 64, Format::HEADER_FILE,
         "\"\" @0 hl 6 size 5 link 12 movable"},
        {"nameless, fixed, W 1, size 0", 0, withCheck2({0x4D, 0x46, 0x81, 0x14, 0x00}), 0, 64,
         Format::HEADER_FILE, "\"\" @0 hl 6 size 0 link 7 fixed"},
        {"L 0, link computed", 10, withCheck2({0x4D, 0x46, 0x05, 0x98, 0x14, 0x61}), 0, 100, Format::HEADER_FILE,
         "\"a\" @10 hl 7 size 20 link 38 movable"},
        {"L 0, ends at the memory's end", 10, withCheck2({0x4D, 0x46, 0x05, 0x98, 0x14, 0x61}), 0, 37,
         Format::HEADER_FILE, "\"a\" @10 hl 7 size 20 link 0 movable"},
        {"L 0, runs past the memory's end", 10, withCheck2({0x4D, 0x46, 0x05, 0x98, 0x14, 0x61}), 0, 30,
         Format::HEADER_FILE, "\"a\" @10 hl 7 size 20 link 38 movable"},
        {"L 0, next header beyond 32 bits", 0xFFFFFFF0u, withCheck2({0x4D, 0x46, 0x05, 0x98, 0x14, 0x61}), 0,
         0xFFFFFFFFu, Format::HEADER_INVALID, ""},
        {"nothing", 0, {}, 2, 64, Format::HEADER_INVALID, ""},
        {"3 bytes", 0, {0x4D, 0x46, 0x80}, 2, 64, Format::HEADER_INVALID, ""},
        {"cfg cut to 4", 100, cut(cfg, 4), 2, 8192, Format::HEADER_INVALID, ""},
        {"cfg cut to 11", 100, cut(cfg, 11), 2, 8192, Format::HEADER_INVALID, ""},
        {"cfg read with L 3", 100, cfg, 3, 8192, Format::HEADER_INVALID, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Format::tHeader header;
        // The sentinel name shows that parseHeader leaves the output untouched unless it returns
        // HEADER_FILE.
        header.name = "untouched";
        const Format::eHeaderKind kind = Format::parseHeader(chunk(c.address, c.bytes), c.linkWidth, c.memorySize, header);
        EXPECT_STREQ(kindName(kind), kindName(c.kind));
        if (c.kind == Format::HEADER_FILE)
            EXPECT_EQ(describe(header), c.header);
        else
            EXPECT_EQ(header.name, "untouched");
    }
    Format::tHeader header;
    // An impossible link width is a usage error and throws, whereas damaged bytes only yield
    // HEADER_INVALID.
    EXPECT_THROW(Format::parseHeader(chunk(0, cfg), 5, 8192, header), KxHwMemFileSystemError);
}

TEST(KhwMemFileFormat, ParseCutShortIsInvalidAtEveryLength)
{
    // Builds a header of the maximum length, so that every shorter prefix can be tried.
    const KuMemChunk full = Format::encodeHeader(0, 0x123456, std::string(31, 'q'), true, 0x12345678, 4);
    ASSERT_EQ(full.getLength(), Format::kMaxHeaderLength);
    // n runs only up to length - 1, so each prefix lacks at least the check-2 byte.
    for (uint32_t n = 0; n < full.getLength(); ++n) {
        Format::tHeader header;
        EXPECT_EQ(Format::parseHeader(KuMemChunk(full.getRange(0, n), 0), 4, 0x1000000, header),
                  Format::HEADER_INVALID)
            << n;
    }
}

TEST(KhwMemFileFormat, EncodeAndParseAgree)
{
    const uint32_t sizes[] = {0, 0xAB, 0xBEEF, 0xC0FFEE}; // by size width W
    const uint32_t memorySize = 0x2000000;
    const uint32_t address = 0x1000;
    int checked = 0;
    for (uint32_t l = 0; l <= 4; ++l)
        for (uint32_t w = 0; w <= 3; ++w)
            for (uint32_t n = 1; n <= 31; ++n)
                for (bool fixed : {false, true}) {
                    const uint32_t size = sizes[w];
                    // Keeps the top l bytes of the constant and xors in n (at most 31), so the
                    // link fits in l bytes; for l 2 and n 1 this gives 0xA5C3 ^ 1 = 0xA5C2.
                    const uint32_t link = l ? uint32_t((uint64_t(0xA5C3E7F1u) >> (8 * (4 - l))) ^ n) : 0;
                    std::string name;
                    for (uint32_t i = 0; i < n; ++i)
                        name += char(0x21 + (i * 7 + n) % 0x5D);
                    const KuMemChunk bytes = Format::encodeHeader(address, size, name, fixed, link, l);
                    ASSERT_EQ(bytes.getLength(), l + n + w + 5);
                    ASSERT_LE(bytes.getLength(), Format::kMaxHeaderLength);
                    EXPECT_EQ(bytes[2], w | n << 2 | (fixed ? 0x80u : 0u));
                    Format::tHeader header;
                    ASSERT_EQ(Format::parseHeader(bytes, l, memorySize, header), Format::HEADER_FILE)
                        << "L " << l << " W " << w << " N " << n << " fixed " << fixed;
                    // With L 0 no link is stored, and the parser derives it as address + header
                    // length + size + 1; for the table's "L 0" case that is 10 + 7 + 20 + 1 = 38.
                    const uint32_t expectedLink = l ? link : address + bytes.getLength() + size + 1;
                    EXPECT_EQ(header.address, address);
                    EXPECT_EQ(header.headerLength, bytes.getLength());
                    EXPECT_EQ(header.size, size);
                    EXPECT_EQ(header.link, expectedLink);
                    EXPECT_EQ(header.fixed, fixed);
                    EXPECT_EQ(header.name, name);
                    ++checked;
                }
    // Counts every combination visited: 5 link widths, 4 size widths, 31 name lengths and 2 flags,
    // 1240 in all.
    EXPECT_EQ(checked, 5 * 4 * 31 * 2);
}

TEST(KhwMemFileFormat, AnyBytesParseWithinWhatTheyAre)
{
    // Each byte string lies in an allocation of exactly its length, so that a read beyond it is
    // caught by the address sanitizer. The first bytes are mostly a valid start, so that the
    // parser gets past the magic and check 1.
    std::mt19937 random(20261214);
    int files = 0, noFiles = 0, invalid = 0;
    for (int round = 0; round < 20000; ++round) {
        // Lengths up to 47 cover every cut-short header and strings longer than the 43-byte
        // maximum.
        const uint32_t n = random() % 48;
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        // Seven strings in eight of at least 4 bytes get the magic and a matching check 1, which
        // is the sum of bytes 0 to 2 mod 256.
        if (n >= 4 && random() % 8 != 0) {
            bytes[0] = 0x4D;
            bytes[1] = 0x46;
            bytes[3] = static_cast<unsigned char>(0x4D + 0x46 + bytes[2]);
            // Half of those also end in a correct check 2 over the whole string, so that some
            // parse as files.
            if (random() % 2)
                bytes.back() = sum(std::vector<unsigned char>(bytes.begin(), bytes.end() - 1));
        }
        const uint32_t l = random() % 5;
        Format::tHeader header;
        const KuMemChunk c = chunk(0x100, bytes);
        switch (Format::parseHeader(c, l, 0x200, header)) {
        case Format::HEADER_FILE: {
            ++files;
            // A parsed header never claims more bytes than the string holds.
            ASSERT_LE(header.headerLength, n);
            // A canonical header encodes back to the bytes it was read from.
            if (l > 0 && Format::getSizeWidth(header.size) == (bytes[2] & 3u)) {
                const KuMemChunk again =
                    Format::encodeHeader(header.address, header.size, header.name, header.fixed, header.link, l);
                EXPECT_EQ(text(again), text(KuMemChunk(c.getRange(0, header.headerLength), 0x100)));
            }
            break;
        }
        case Format::HEADER_NO_FILE:
            ++noFiles;
            // The empty-chain marker is recognised only when name length and size width are both
            // zero in byte 2; the fixed bit is not tested.
            EXPECT_EQ(bytes[2] & 0x7Fu, 0u);
            break;
        case Format::HEADER_INVALID:
            ++invalid;
            break;
        default:
            // Catches a return value that lies outside the three kinds.
            FAIL() << "not a kind";
        }
    }
    // The strings reached every outcome.
    EXPECT_GT(files, 100);
    // Markers need byte 2 at 0x00 or 0x80 after a valid start, which makes them rarer than files
    // among random strings.
    EXPECT_GT(noFiles, 10);
    EXPECT_GT(invalid, 1000);
}

TEST(KhwMemFileFormat, FileSystemStart)
{
    const struct
    {
        std::vector<unsigned char> bytes;
        bool start;
    } cases[] = {
        {{0x4D, 0x46, 0x80, 0x13}, true},
        {{0x4D, 0x46, 0x0E, 0xA1, 0x00}, true},
        {{0x4D, 0x46, 0xFF, 0x92}, true},
        {{0x4D, 0x46, 0x80}, false},
        {{}, false},
        {{0x4D, 0x46, 0x80, 0x14}, false},
        {{0x4D, 0x47, 0x80, 0x14}, false},
        {{0x00, 0x46, 0x80, 0x13}, false},
    };
    // A start needs at least 4 bytes with the magic and a matching check 1, whatever follows; for
    // 0x4D, 0x46, 0xFF the check is 0x192 mod 256 = 0x92.
    for (const auto& c : cases)
        EXPECT_EQ(Format::isFileSystemStart(chunk(0, c.bytes)), c.start) << text(chunk(0, c.bytes));
}
