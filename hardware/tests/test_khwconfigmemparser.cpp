// The old configuration memory: records found, completed and replaced in a 128-byte memory like
// the file "OLD", and bad record headers that end the list instead of hanging a walk or reading
// beyond the memory.
#include "hardware/khwconfigmemparser.h"

#include "foundation/core/kxbase.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "sim/memfsimages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Records are matched by this id, the one the template carries: a header with any other id ends
// the record list, as the "other id" case shows.
constexpr uint32_t kId = 0x31515A57; // "WZQ1" little-endian

// A record: id, length (LE32), then payload bytes fill, fill + 1, ... up to length.
Bytes record(uint32_t length, uint8_t fill, uint32_t id = kId, uint32_t lengthField = 0xFFFFFFFF)
{
    // 0xFFFFFFFF means "use length", so the header's length field equals the bytes built unless a
    // test forces a false one; passing 0xFFFFFFFF itself therefore also gives a field of length.
    const uint32_t field = lengthField == 0xFFFFFFFF ? length : lengthField;
    Bytes r{uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24),
            uint8_t(field), uint8_t(field >> 8), uint8_t(field >> 16), uint8_t(field >> 24)};
    // The length counts the 8-byte header, so the loop starts at 8: record(16, 0x10) is a header
    // plus payload bytes 0x18 to 0x1F, and any length of 8 or less gives the header alone.
    for (uint32_t i = 8; i < length; ++i)
        r.push_back(uint8_t(fill + i));
    return r;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

KuDataBuffer<unsigned char> bufferOf(const Bytes& bytes)
{
    // The buffer is built from the vector's bytes, so the vector must outlive nothing beyond this
    // call's use by the parser in the same expression.
    return KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data());
}

Bytes bytesOf(const KuDataBuffer<unsigned char>& data)
{
    const unsigned char* p = data.getConstPtr();
    return Bytes(p, p + data.getLength());
}

// A fixed memory of size bytes (erased: 0xFF) holding content from address 0; counts the calls
// that write.
struct OldMemoryBytes
{
    // The whole memory starts erased to 0xFF, so bytes past the content read as 0xFF; a header
    // there has neither the template's id nor a usable length.
    explicit OldMemoryBytes(uint32_t size) : m_bytes(size, 0xFF) {}
    KuDataBuffer<unsigned char> m_bytes;
};

// The bytes base is listed first so it is built before KhwDataBufferMemory, which is handed
// m_bytes in the constructor; swapping the bases would pass an unbuilt buffer.
class OldMemory : private OldMemoryBytes, public KhwDataBufferMemory
{
public:
    // Content is copied from address 0 and must fit in size; the default 128 matches the size of
    // the file "OLD" on a camera's root.
    explicit OldMemory(const Bytes& content, uint32_t size = 128)
        : OldMemoryBytes(size), KhwDataBufferMemory(m_bytes)
    {
        std::copy(content.begin(), content.end(), m_bytes.getPtr());
    }

    using KhwDataBufferMemory::write;
    // The using declaration keeps the other write overloads visible; this override logs each
    // single write as (address, length) before passing it on, so tests can check exactly which
    // ranges were touched.
    KhwTransfer write(const KuMemChunk& chunk) override
    {
        writes.push_back({chunk.getAddress(), chunk.getLength()});
        return KhwDataBufferMemory::write(chunk);
    }
    // Counts chunk-list writes and their chunk counts separately from single writes, which is how
    // the move tests tell one combined write from several.
    KhwTransfer writeChunks(const KuMemChunkList& chunks) override
    {
        ++chunkListWrites;
        chunkListSizes.push_back(uint32_t(chunks.size()));
        return KhwDataBufferMemory::writeChunks(chunks);
    }
    // A fixed size stops the parser from growing the memory, so a store that does not fit has to
    // throw instead.
    bool isResizable() const override { return false; }
    void resize(uint32_t) override {}

    Bytes at(uint32_t address, uint32_t n) const
    {
        const unsigned char* p = m_bytes.getConstPtr() + address;
        return Bytes(p, p + n);
    }

    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t chunkListWrites = 0;
    std::vector<uint32_t> chunkListSizes;
};

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- loading ----

TEST(KhwConfigMemParser, MissingConfigurationFallsBackToRecordZero)
{
    OldMemory memory(concat({record(16, 0x10), record(16, 0x20)}));
    KhwConfigMemParser parser(&memory, 0);
    const Bytes templ = record(16, 0x90);

    KuTestLogCapture log;
    // Config 2 lies past the two stored records, so record 0 is returned and logged as not found;
    // defaults are not used because a stored record stood in.
    const KuMemChunk two = parser.loadConfiguration(2, bufferOf(templ), false);
    EXPECT_EQ(bytesOf(two), record(16, 0x10));
    EXPECT_FALSE(parser.getDefaultsUsed());
    EXPECT_EQ(log.lines, std::vector<std::string>{"W KhwConfigMemParser:loadConfiguration config 2 not found"});

    const KuMemChunk one = parser.loadConfiguration(1, bufferOf(templ), false);
    EXPECT_EQ(bytesOf(one), record(16, 0x20));
    // Record 1 starts where record 0's 16 bytes end.
    EXPECT_EQ(one.getAddress(), 16u);
    EXPECT_TRUE(hasLine(log.lines, "I KhwConfigMemParser:loadConfiguration loading config 1"));

    // quiet: no line for 5, and record 0 stands in with its own line
    log.lines.clear();
    // The quiet flag drops the not-found warning but still logs which record was loaded in its
    // place.
    EXPECT_EQ(bytesOf(parser.loadConfiguration(5, bufferOf(templ), true)), record(16, 0x10));
    EXPECT_EQ(log.lines, std::vector<std::string>{"I KhwConfigMemParser:loadConfiguration loading config 0"});
}

TEST(KhwConfigMemParser, EmptyMemoryGivesTheTemplate)
{
    // Both the first and a later index find nothing in an erased memory and get the template
    // unchanged, with defaults reported as used.
    for (uint32_t n : {0u, 3u}) {
        SCOPED_TRACE(n);
        OldMemory memory({});
        KhwConfigMemParser parser(&memory, 0);
        const Bytes templ = record(32, 0x90);
        KuTestLogCapture log;
        EXPECT_EQ(bytesOf(parser.loadConfiguration(n, bufferOf(templ), false)), templ);
        EXPECT_TRUE(parser.getDefaultsUsed());
        EXPECT_EQ(log.lines, std::vector<std::string>{"W KhwConfigMemParser:loadConfiguration config " +
                                                      std::to_string(n) + " not found"});
    }
}

TEST(KhwConfigMemParser, RecordsAreCutOrCompletedToTheTemplateLength)
{
    const Bytes templ = record(32, 0x90);
    {
        // 24 stored bytes: they, then the template's bytes 24 to 31
        OldMemory memory(record(24, 0x10));
        KhwConfigMemParser parser(&memory, 0);
        Bytes expected = record(24, 0x10);
        // The result always has the template's length: a shorter record is completed from the
        // template at the same offsets, here bytes 24 to 31.
        expected.insert(expected.end(), templ.begin() + 24, templ.end());
        EXPECT_EQ(bytesOf(parser.loadConfiguration(0, bufferOf(templ), false)), expected);
        EXPECT_FALSE(parser.getDefaultsUsed());
    }
    {
        // 40 stored bytes: the first 32; the next record is still found after all 40
        OldMemory memory(concat({record(40, 0x10), record(32, 0x50)}));
        KhwConfigMemParser parser(&memory, 0);
        const Bytes longer = record(40, 0x10);
        // A longer record is cut to 32 bytes, but the walk still steps by its stored 40, so record
        // 1 is found at address 40.
        EXPECT_EQ(bytesOf(parser.loadConfiguration(0, bufferOf(templ), false)), Bytes(longer.begin(), longer.begin() + 32));
        EXPECT_EQ(bytesOf(parser.loadConfiguration(1, bufferOf(templ), false)), record(32, 0x50));
    }
}

TEST(KhwConfigMemParser, BadLengthsEndTheRecordList)
{
    const Bytes templ = record(16, 0x90);
    const struct
    {
        const char* name;
        // Record 0 fills 0 to 15, so each bad header sits at 16; 0 and 4 are below the 8-byte
        // header, 0x7FFFFFFF is huge, and 113 runs one byte past 128.
        Bytes second; // the header at address 16
    } cases[] = {
        {"length 0", record(8, 0, kId, 0)},
        {"length 4", record(8, 0, kId, 4)},
        {"length 0x7FFFFFFF", record(8, 0, kId, 0x7FFFFFFF)},
        {"past the end", record(8, 0, kId, 113)}, // 16 + 113 > 128
        {"other id", record(16, 0x20, 0x12345678)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OldMemory memory(concat({record(16, 0x10), c.second}));
        KhwConfigMemParser parser(&memory, 0);
        KuTestLogCapture log;
        EXPECT_EQ(bytesOf(parser.loadConfiguration(1, bufferOf(templ), false)), record(16, 0x10));
        EXPECT_TRUE(hasLine(log.lines, "W KhwConfigMemParser:loadConfiguration config 1 not found"));

        // storing 2 pads 1 over the bad header and appends 2
        const KhwTransfer t = parser.storeConfiguration(2, bufferOf(record(16, 0x60)), bufferOf(templ));
        t.checkPending();
        EXPECT_TRUE(hasLine(log.lines, "I KhwConfigMemParser:storeConfiguration padding config 1"));
        EXPECT_TRUE(hasLine(log.lines, "I KhwConfigMemParser:storeConfiguration storing config 2"));
        EXPECT_EQ(memory.at(16, 16), templ);
        EXPECT_EQ(memory.at(32, 16), record(16, 0x60));
    }
    {
        // a record of length 0 first: nothing is found, and replacing 0 by a longer record moves
        // nothing after a bad header
        OldMemory memory(concat({record(16, 0x10), record(8, 0, kId, 0)}));
        KhwConfigMemParser parser(&memory, 0);
        parser.storeConfiguration(0, bufferOf(record(24, 0x70)), bufferOf(templ)).checkPending();
        EXPECT_EQ(memory.at(0, 24), record(24, 0x70));
        // With nothing valid after record 0 there is nothing to move, so the grown record goes out
        // as one chunk list of a single chunk.
        EXPECT_EQ(memory.chunkListSizes, std::vector<uint32_t>{1});
    }
}

// ---- storing ----

TEST(KhwConfigMemParser, StoringPadsMissingConfigurationsWithTheTemplate)
{
    OldMemory memory(concat({record(16, 0x10), record(16, 0x20)}));
    KhwConfigMemParser parser(&memory, 0);
    const Bytes templ = record(16, 0x90);
    const Bytes data = record(16, 0x60);
    KuTestLogCapture log;
    parser.storeConfiguration(3, bufferOf(data), bufferOf(templ)).checkPending();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"I KhwConfigMemParser:storeConfiguration padding config 2",
                                                   "I KhwConfigMemParser:storeConfiguration storing config 3"}));
    EXPECT_EQ(memory.at(0, 64), concat({record(16, 0x10), record(16, 0x20), templ, data}));
    // Padding and the new record are separate single writes, in address order, and the two stored
    // records are not rewritten.
    EXPECT_EQ(memory.writes, (std::vector<std::pair<uint32_t, uint32_t>>{{32, 16}, {48, 16}}));
}

TEST(KhwConfigMemParser, ReplacingWithTheSameLengthWritesOnlyTheRecord)
{
    OldMemory memory(concat({record(16, 0x10), record(16, 0x20)}));
    KhwConfigMemParser parser(&memory, 0);
    KuTestLogCapture log;
    parser.storeConfiguration(1, bufferOf(record(16, 0x70)), bufferOf(record(16, 0x90))).checkPending();
    EXPECT_TRUE(hasLine(log.lines, "I KhwConfigMemParser:storeConfiguration replacing config 1"));
    // Same length means the records after it stay put, so only the 16 bytes at 16 are written.
    EXPECT_EQ(memory.writes, (std::vector<std::pair<uint32_t, uint32_t>>{{16, 16}}));
    EXPECT_EQ(memory.at(0, 32), concat({record(16, 0x10), record(16, 0x70)}));
}

TEST(KhwConfigMemParser, ReplacingWithAnotherLengthMovesTheFollowingRecordsInOneWrite)
{
    const Bytes templ = record(16, 0x90);
    for (uint32_t length : {28u, 12u}) {
        SCOPED_TRACE(length);
        OldMemory memory(concat({record(16, 0x10), record(20, 0x20), record(16, 0x30)}));
        KhwConfigMemParser parser(&memory, 0);
        // Lengths 28 and 12 grow record 0 by 12 and shrink it by 4; the 36 bytes of records 1 and
        // 2 must move to follow it.
        parser.storeConfiguration(0, bufferOf(record(length, 0x70)), bufferOf(templ)).checkPending();
        EXPECT_EQ(memory.chunkListWrites, 1u);
        // The new record and the moved records are joined into one chunk, so the store is a single
        // chunk-list write.
        EXPECT_EQ(memory.chunkListSizes, std::vector<uint32_t>{1});
        EXPECT_EQ(memory.at(0, length + 36), concat({record(length, 0x70), record(20, 0x20), record(16, 0x30)}));
        // After the move, record 2 is found again at length + 20, so the walk follows the new
        // lengths.
        EXPECT_EQ(bytesOf(parser.loadConfiguration(2, bufferOf(templ), true)), record(16, 0x30));
    }
}

TEST(KhwConfigMemParser, WalkingPastTheEndOfTheMemoryThrows)
{
    const Bytes templ = record(16, 0x90);
    const std::string overflow =
        "KhwConfigMemParser::storeConfiguration could not store configuration. memory overflow";
    {
        // The two records fill all 32 bytes, so padding index 2 at 32 already runs past the end;
        // the store throws before any write.
        OldMemory memory(concat({record(16, 0x10), record(16, 0x20)}), 32);
        KhwConfigMemParser parser(&memory, 0);
        try {
            parser.storeConfiguration(3, bufferOf(record(16, 0x60)), bufferOf(templ));
            FAIL() << "no exception";
        } catch (const KxBase& e) {
            EXPECT_EQ(e.what(), overflow);
        }
        EXPECT_TRUE(memory.writes.empty());
    }
    {
        OldMemory memory({}, 32);
        // A start equal to the memory size leaves no room for even a header.
        KhwConfigMemParser parser(&memory, 32);
        try {
            parser.storeConfiguration(0, bufferOf(record(16, 0x60)), bufferOf(templ));
            FAIL() << "no exception";
        } catch (const KxBase& e) {
            EXPECT_EQ(e.what(), overflow);
        }
        // loading from such a start finds nothing and reads nothing beyond the memory
        EXPECT_EQ(bytesOf(parser.loadConfiguration(0, bufferOf(templ), true)), templ);
    }
}

// Every write of a store is decided first: a record, a template copy or moved records that would
// run past the end refuse the whole store, and nothing reaches the memory.
TEST(KhwConfigMemParser, AStoreThatWouldNotFitWritesNothing)
{
    const std::string overflow =
        "KhwConfigMemParser::storeConfiguration could not store configuration. memory overflow";
    const struct
    {
        const char* name;
        Bytes content;
        uint32_t size;
        uint32_t n;
        Bytes data;
        Bytes templ;
    } cases[] = {
        {"appended record", record(16, 0x10), 32, 1, record(24, 0x60), record(16, 0x90)},
        {"record after a template copy", record(16, 0x10), 48, 2, record(24, 0x60), record(16, 0x90)},
        {"template copy", record(16, 0x10), 40, 2, record(8, 0x60), record(32, 0x90)},
        {"moved records", concat({record(16, 0x10), record(16, 0x20), record(16, 0x30)}), 48, 0, record(24, 0x60),
         record(16, 0x90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OldMemory memory(c.content, c.size);
        // Snapshot of the whole memory, compared afterwards to show no byte changed.
        const Bytes before = memory.at(0, c.size);
        KhwConfigMemParser parser(&memory, 0);
        KuTestLogCapture log;
        try {
            parser.storeConfiguration(c.n, bufferOf(c.data), bufferOf(c.templ)).checkPending();
            ADD_FAILURE() << "no exception";
        } catch (const KxBase& e) {
            EXPECT_EQ(e.what(), overflow);
        }
        EXPECT_TRUE(memory.writes.empty());
        EXPECT_EQ(memory.chunkListWrites, 0u);
        EXPECT_EQ(memory.at(0, c.size), before);
        // An empty log shows the overflow was found before any padding, storing or replacing step
        // ran.
        EXPECT_TRUE(log.lines.empty()); // no padding, storing or replacing was done
    }
}

// As the cameras use it: on the file "OLD" of a camera's root file system, from start 0.
TEST(KhwConfigMemParser, RecordsInTheOldFileReachTheEeprom)
{
    EepromRig rig(sim::MemFsImages::newFormat(8192));
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    { auto created = fs->openFile("OLD", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                                  KuBaseFileSystem::HINT_RANDOM); }
    KhwMemFile old = fs->getFile("OLD");
    ASSERT_TRUE(old.get());
    ASSERT_EQ(old->getSize(), 128u);
    KhwConfigMemParser parser(old.get(), 0);
    const Bytes templ = record(40, 0x90);
    // Index 0 is missing in the new file, so it is padded with the template first and record 1
    // follows at 40.
    parser.storeConfiguration(1, bufferOf(record(40, 0x10)), bufferOf(templ)).checkPending();
    // The flush pushes the file system's pending writes to the EEPROM, so the second mount reads
    // them.
    fs->flush().checkPending();

    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    KhwMemFile stored = again->getFile("OLD");
    ASSERT_TRUE(stored.get());
    KhwConfigMemParser reader(stored.get(), 0);
    EXPECT_EQ(bytesOf(reader.loadConfiguration(1, bufferOf(templ), true)), record(40, 0x10));
    EXPECT_EQ(bytesOf(reader.loadConfiguration(0, bufferOf(templ), true)), templ);
    EXPECT_FALSE(reader.getDefaultsUsed()); // the template copy is a stored record now
    // The 80 bytes from 8064, 128 below the image's end, hold the template copy then record 1,
    // matching the file's first 80 bytes.
    const Bytes image(rig.image().begin() + 8064, rig.image().begin() + 8144);
    EXPECT_EQ(image, concat({templ, record(40, 0x10)}));
}

// Any bytes: records chained from random headers (the template's id most of the time, lengths
// around the record sizes, and some of 0, below 8 or huge). Every load gives a record or the
// template; every store returns or throws the overflow error; nothing hangs or reads outside.
TEST(KhwConfigMemParser, AnyMemoryContentGivesARecordOrTheTemplate)
{
    // A fixed seed makes every round's content repeat from run to run.
    std::mt19937 random(24);
    const Bytes templ = record(24, 0x90);
    const uint32_t lengths[] = {0, 4, 7, 8, 16, 24, 40, 127, 128, 129, 0x7FFFFFFF, 0xFFFFFFFF};
    for (int round = 0; round < 400; ++round) {
        Bytes content(128);
        for (uint8_t& b : content)
            b = uint8_t(random());
        // Headers are laid 8 to 31 bytes apart over random bytes, never overlapping, until fewer
        // than 8 bytes remain.
        for (uint32_t at = 0; at + 8 <= 128;) {
            const Bytes header = record(8, 0, random() % 4 ? kId : uint32_t(random()),
                                        lengths[random() % std::size(lengths)]);
            std::copy(header.begin(), header.end(), content.begin() + at);
            at += 8 + random() % 24;
        }
        OldMemory memory(content);
        // Starting at 8 instead of 0 makes the walk begin in the middle of the first record.
        KhwConfigMemParser parser(&memory, random() % 2 ? 0 : 8);
        for (uint32_t n = 0; n < 6; ++n) {
            const KuMemChunk loaded = parser.loadConfiguration(n, bufferOf(templ), true);
            // A loaded record always has the template's length, whether found, cut, completed or
            // replaced by the template.
            ASSERT_EQ(loaded.getLength(), templ.size());
            // A record found in memory must carry the template's id in its first four bytes.
            if (parser.getDefaultsUsed())
                EXPECT_EQ(bytesOf(loaded), templ);
            else
                EXPECT_EQ(Bytes(loaded.getConstPtr(), loaded.getConstPtr() + 4), Bytes(templ.begin(), templ.begin() + 4));
        }
        try {
            // Only KxBase is caught, so any other exception, or a hang, fails the test.
            parser.storeConfiguration(random() % 6, bufferOf(record(16 + random() % 24, 0x40)), bufferOf(templ))
                .checkPending();
        } catch (const KxBase&) {
            // overflow, or a record that does not fit the memory
        }
    }
}

} // namespace
