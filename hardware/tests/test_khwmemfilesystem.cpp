#include "foundation/files/kubasefilesystem.h"
#include "foundation/records/kubitfilebuffer.h"
#include "foundation/records/kuserializableobject.h"
#include "foundation/records/kuserializer.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilehandle.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/kxhwmemfilesystemerror.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/tests/testsupport.h"
#include "sim/fx2cameraprofile.h"
#include "sim/fx2device.h"
#include "sim/memfsimages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Images = sim::MemFsImages;

namespace {

constexpr uint32_t R = KuBaseFileSystem::ACCESS_READ;
constexpr uint32_t W = KuBaseFileSystem::ACCESS_WRITE;
constexpr uint32_t RW = KuBaseFileSystem::ACCESS_READ_WRITE;
constexpr uint32_t CREATE = KuBaseFileSystem::CREATE_OR_TRUNCATE;
constexpr uint32_t EXISTING = KuBaseFileSystem::OPEN_EXISTING_ONLY;
constexpr uint32_t APPEND = KuBaseFileSystem::OPEN_OR_CREATE_APPEND;
constexpr uint32_t HINT = KuBaseFileSystem::HINT_RANDOM;

Bytes bytesOf(const KuDataBuffer<unsigned char>& data)
{
    const unsigned char* p = data.getConstPtr();
    return Bytes(p, p + data.getLength());
}

KuDataBuffer<unsigned char> bufferOf(const Bytes& bytes)
{
    return KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data());
}

Bytes counting(uint32_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

Bytes readFile(KhwMemFileSystem& fs, const std::string& path)
{
    std::unique_ptr<KuBaseFileHandle> h = fs.openFile(path, R, EXISTING, HINT);
    if (!h)
        return {0xDE, 0xAD};
    return bytesOf(h->read(0xFFFFFF));
}

void writeFile(KhwMemFileSystem& fs, const std::string& path, const Bytes& bytes)
{
    std::unique_ptr<KuBaseFileHandle> h = fs.openFile(path, W, CREATE, HINT);
    ASSERT_TRUE(h) << path;
    h->write(bufferOf(bytes));
}

Bytes slice(const Bytes& image, uint32_t at, uint32_t n)
{
    return Bytes(image.begin() + at, image.begin() + at + n);
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The new-format records with two plain files: "big" (200 bytes at 1000, data at 1011) and "w"
// (255 bytes at 2000, data at 2009).
Bytes plainImage()
{
    std::vector<Images::tRecord> records = Images::newFormatRecords(8192);
    records.resize(2);
    records.push_back({1000, "big", counting(200)});
    records.push_back({2000, "w", counting(255, 7)});
    return Images::chain(8192, records, Images::newFormat(8192));
}

// An empty root file system: the boot header and the empty-chain marker at 12.
Bytes emptyRoot()
{
    Bytes image = Images::blank(8192);
    image[0] = 0xC2;
    const Bytes marker = {0x4D, 0x46, 0x80, 0x13};
    std::copy(marker.begin(), marker.end(), image.begin() + 12);
    return image;
}

// Images for tools/check_memfs.py, each with its options; checked in one run of the checker.
class CheckerRun
{
public:
    void add(const Bytes& image, const std::string& options, const Bytes* before = nullptr)
    {
        const std::string path = m_dir / ("image" + std::to_string(m_count++) + ".bin");
        save(path, image);
        std::string line = path + " " + options;
        if (before) {
            const std::string beforePath = path + ".before";
            save(beforePath, *before);
            line += " --before " + beforePath;
        }
        m_manifest += line + "\n";
    }
    // The checker's report; empty when every image held as expected.
    std::string run()
    {
        const std::string manifest = m_dir / "manifest";
        std::ofstream(manifest) << m_manifest;
        const std::string sourceDir = zeltest::sourceDir();
        if (sourceDir.empty())
            return "no source tree (neither ZEL_SOURCE_DIR nor the build tree's CMakeCache.txt): cannot find "
                   "tools/check_memfs.py";
        const std::string command =
            "python3 -S " + sourceDir + "/tools/check_memfs.py --manifest " + manifest + " 2>&1";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return "cannot run python3";
        char line[512];
        while (std::fgets(line, sizeof line, pipe))
            output += line;
        m_output = output;
        return pclose(pipe) == 0 ? std::string() : output;
    }
    const std::string& output() const { return m_output; }

private:
    static void save(const std::string& path, const Bytes& bytes)
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    zeltest::TempDir m_dir;
    int m_count = 0;
    std::string m_manifest;
    std::string m_output;
};

} // namespace

// ---- files and their cache ----

TEST(KhwMemFile, FetchesAre64ByteAlignedAndCachedOnce)
{
    EepromRig rig(plainImage());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    KhwMemFile big = fs->getFile("big");
    ASSERT_TRUE(big.get());
    ASSERT_EQ(big->getAddress() + big->getHeaderLength(), 1011u);

    const struct
    {
        uint32_t offset, count;
        std::vector<std::pair<uint32_t, size_t>> reads; // subaddress, bytes
    } steps[] = {
        {10, 1, {{1011 + 10, 54}}}, // 10..63
        {20, 1, {}},                // cached
        {190, 5, {{1011 + 190, 10}}}, // 190..199: the end is limited to the size
        {0, 200, {{1011, 10}, {1011 + 64, 126}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.offset);
        rig.bus.clearLog();
        EXPECT_EQ(bytesOf(big->readChunk(s.offset, s.count)), slice(counting(200), s.offset, s.count));
        std::vector<std::pair<uint32_t, size_t>> reads;
        for (const sim::I2cOp& op : rig.bus.getLog())
            reads.push_back({op.subaddress, op.bytes.size()});
        EXPECT_EQ(reads, s.reads);
    }
    // Writing what is cached changes nothing.
    big->write(KuMemChunk(bufferOf(slice(counting(200), 30, 20)), 30));
    EXPECT_FALSE(big->isDirty());
    big->write(KuMemChunk(bufferOf({0xAA}), 30));
    EXPECT_TRUE(big->isDirty());
}

TEST(KhwMemFile, ResizeMarksAndClipsRanges)
{
    EepromRig rig(plainImage());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    KhwMemFile big = fs->getFile("big");
    big->resize(100);
    EXPECT_TRUE(big->getDirtyRanges().isEmpty());
    big->resize(150);
    EXPECT_EQ(big->getDirtyRanges().getRanges(), (std::vector<KuRangeSet::tRange>{{100, 50}}));
    EXPECT_TRUE(big->getCachedRanges().contains(100, 50));
    EXPECT_EQ(bytesOf(big->readChunk(100, 50)), Bytes(50, 0)); // new bytes read as 0
    big->resize(50);
    EXPECT_FALSE(big->getDirtyRanges().overlaps(50, 1000));
    EXPECT_FALSE(big->getCachedRanges().overlaps(50, 1000));
}

TEST(KhwMemFile, AWiderSizeFieldMovesARelocatableHeaderDown)
{
    EepromRig rig(plainImage());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    KhwMemFile w = fs->getFile("w");
    ASSERT_EQ(w->getAddress(), 2000u);
    ASSERT_EQ(w->getHeaderLength(), 9u);
    w->resize(256);
    EXPECT_EQ(w->getAddress(), 1999u);
    EXPECT_EQ(w->getHeaderLength(), 10u);
    EXPECT_EQ(w->getAddress() + w->getHeaderLength(), 2009u);
    const Bytes oldRecord = slice(rig.image(), 2000, 9 + 255);
    fs->flush().checkPending();
    // The longer file goes to a record of its own: the old one stays readable until the new one
    // is linked in.
    EXPECT_EQ(slice(rig.image(), 2000, 9 + 255), oldRecord);
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    Bytes expected = counting(255, 7);
    expected.push_back(0);
    EXPECT_EQ(readFile(*again, "w"), expected);
    EXPECT_EQ(again->getFile("w")->getHeaderLength(), 10u);
}

// ---- the file system ----

TEST(KhwMemFileSystem, SystemFilesAreProtected)
{
    EepromRig rig(Images::newFormat(8192));
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    EXPECT_EQ(rig.driver->getType(), KhwMC24LCxx::MC24LC64); // from "SIZE"
    const Bytes fw = readFile(*fs, "FW");
    EXPECT_EQ(fw, Images::newFormatRecords(8192)[0].data);
    for (const char* name : {"FW", "SIZE", "/FW"}) {
        EXPECT_FALSE(fs->openFile(name, W, EXISTING, HINT)) << name;
        EXPECT_FALSE(fs->openFile(name, RW, EXISTING, HINT)) << name;
        EXPECT_FALSE(fs->openFile(name, R, CREATE, HINT)) << name;
        EXPECT_FALSE(fs->remove(name)) << name;
    }
    EXPECT_TRUE(fs->fileExists("FW"));
    EXPECT_EQ(readFile(*fs, "/cfg0/_d"), Bytes({'f', 'a', 'c', 't', 'o', 'r', 'y'}));
    EXPECT_EQ(readFile(*fs, "cfg1/trg"), Images::cfg1Files()["trg"]);
    EXPECT_FALSE(fs->openFile("cfg0/_d/x", R, EXISTING, HINT)); // _d is a plain file
    EXPECT_EQ(rig.chip.getWriteCount(), 0u);
}

TEST(KhwMemFileSystem, PathsCreateDirectoriesAndFiles)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    EXPECT_TRUE(fs->getFileNames().empty());
    writeFile(*fs, "/cfg1/pxc", {1, 2, 3});
    EXPECT_EQ(rig.image()[0], 0xC2);

    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(again->getFileNames(), (std::vector<std::string>{"SIZE", "cfg1"}));
    EXPECT_EQ(readFile(*again, "cfg1/pxc"), Bytes({1, 2, 3}));
    EXPECT_EQ(readFile(*again, "SIZE"), Bytes({0x00, 0x20})); // probed: 8192
    std::vector<KuDirEntry> entries;
    ASSERT_TRUE(again->listDirectory(entries, "cfg1", "//X"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].getPath(), "//X/cfg1/pxc");
    EXPECT_EQ(entries[0].getSize(), 3u);
}

TEST(KhwMemFileSystem, NamesUpTo31Characters)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    EXPECT_TRUE(fs->openFile(std::string(31, 'n'), KhwMemFileSystem::CREATE).get());
    try {
        fs->openFile(std::string(32, 'n'), W, CREATE, HINT);
        FAIL();
    } catch (const KxHwMemFileSystemError& e) {
        EXPECT_STREQ(e.what(), "KhwMemFileSystem::openFile filename too long");
    }
    EXPECT_THROW(fs->openFile("", KhwMemFileSystem::CREATE), KxHwMemFileSystemError);
}

TEST(KhwMemFileSystem, OldHas128ZerosAt8064AndShrinksBackOnClose)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    { auto h = fs->openFile("OLD", W, CREATE, HINT); }
    EXPECT_EQ(slice(rig.image(), 8064, 128), Bytes(128, 0));
    EXPECT_EQ(fs->getFile("OLD")->getAddress(), 8064u - 11);

    KuTestLogCapture log;
    {
        auto h = fs->openFile("OLD", RW, APPEND, HINT);
        h->write(bufferOf(Bytes(172, 0x55)));
        EXPECT_EQ(fs->getFile("OLD")->getSize(), 300u);
    }
    EXPECT_TRUE(hasLine(log.lines, "W KhwMemFileHandle::~KhwMemFileHandle resizing file \"OLD\" to 128 bytes"));
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(readFile(*again, "OLD"), Bytes(128, 0));
    EXPECT_EQ(again->getFile("OLD")->getAddress(), 8064u - 11);
}

TEST(KhwMemFileSystem, OneChangedByteIsOneChunk)
{
    EepromRig rig(plainImage());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    EXPECT_TRUE(fs->commitChanges().empty()); // nothing changed
    auto h = fs->openFile("big", RW, EXISTING, HINT);
    h->seek(7, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    h->write(bufferOf({0xEE}));
    const KuMemChunkList chunks = fs->commitChanges();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks.front().getAddress(), 1011u + 7);
    EXPECT_EQ(bytesOf(chunks.front()), Bytes({0xEE}));
}

TEST(KhwMemFileSystem, DeletingTheLastFileWritesTheMarker)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    writeFile(*fs, "x", {1});
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    again->deleteFile("x");
    again->deleteFile("SIZE");
    const KuMemChunkList chunks = again->commitChanges();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks.front().getAddress(), 12u);
    EXPECT_EQ(bytesOf(chunks.front()), Bytes({0x4D, 0x46, 0x80, 0x13}));
}

TEST(KhwMemFileSystem, RemapsAllFilesWhenOnlyTheGapsFail)
{
    std::vector<Images::tRecord> records = Images::newFormatRecords(8192);
    records.resize(2);
    records.push_back({2000, "a", counting(1000, 3)});
    records.push_back({5000, "b", counting(1000, 9)});
    records.push_back({8064 - 11, "OLD", Bytes(128, 0x42), true});
    EepromRig rig(Images::chain(8192, records, Images::newFormat(8192)));
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    KuTestLogCapture log;
    writeFile(*fs, "c", counting(3000, 5)); // fits in total, in no gap
    EXPECT_TRUE(hasLine(log.lines, "I KhwMemFileSystem::commitChanges remapping of all files required"));
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(readFile(*again, "a"), counting(1000, 3));
    EXPECT_EQ(readFile(*again, "b"), counting(1000, 9));
    EXPECT_EQ(readFile(*again, "c"), counting(3000, 5));
    EXPECT_EQ(readFile(*again, "OLD"), Bytes(128, 0x42));
    EXPECT_EQ(readFile(*again, "FW"), records[0].data);
}

TEST(KhwMemFileSystem, DamagedImages)
{
    const struct
    {
        const char* name;
        Bytes image;
        bool ok;
        std::vector<std::string> files;
        bool readOnly;
    } cases[] = {
        // (the chain goes on past the broken header: cfg1 after it stays readable)
        {"bad check 2", Images::badCheck2(), false, {"FW", "SIZE", "cfg1"}, false},
        {"link loop", Images::linkLoop(), false, {"FW", "SIZE", "cfg0", "cfg1"}, false},
        {"nameless loop", Images::namelessLoop(), false, {"FW", "SIZE"}, false},
        {"future header", Images::futureHeader(), true, {"FW", "SIZE", "cfg0", "cfg1"}, true},
        {"intact", Images::newFormat(8192), true, {"FW", "SIZE", "cfg0", "cfg1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EepromRig rig(c.image);
        auto fs = rig.mount();
        EXPECT_EQ(fs->scan(), c.ok);
        EXPECT_EQ(fs->getFileNames(), c.files);
        EXPECT_EQ(fs->isReadOnly(), c.readOnly);
        // Files before the damage stay usable.
        EXPECT_EQ(readFile(*fs, "FW"), Images::newFormatRecords(8192)[0].data);
        EXPECT_EQ(readFile(*fs, "SIZE"), Bytes({0x00, 0x20}));
        if (c.readOnly) {
            EXPECT_FALSE(fs->openFile("new", W, CREATE, HINT));
            EXPECT_FALSE(fs->remove("cfg1"));
            KuTestLogCapture log;
            fs->getFile("cfg0")->resize(3);
            fs->flush().checkPending();
            EXPECT_EQ(rig.chip.getWriteCount(), 0u);
            EXPECT_TRUE(hasLine(log.lines, "W KhwMemFileSystem::commitChanges ignored (compatibility read-only mode)"));
        }
    }
}

// A broken header in the middle of the chain: the files after it are read, and the broken file's
// bytes are set aside. A commit links the chain around them, lists them in "unread" and leaves
// them as they are; a later mount keeps them too, and a commit that would need their room fails.
TEST(KhwMemFileSystem, TheBytesOfABrokenHeaderAreKeptAndACommitThatNeedsThemFails)
{
    const Bytes image = Images::badCheck2();
    const auto records = Images::newFormatRecords(8192);
    const auto& cfg0 = records[2];
    EepromRig rig(image);
    auto fs = rig.mount();
    EXPECT_FALSE(fs->scan());
    EXPECT_TRUE(fs->isBroken());
    EXPECT_EQ(readFile(*fs, "cfg1"), records[3].data);
    const std::vector<KuRangeSet::tRange> aside = fs->getSetAside().getRanges();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].start, cfg0.address);
    EXPECT_EQ(aside[0].start + aside[0].count, records[3].address);
    const Bytes broken = slice(image, cfg0.address, uint32_t(aside[0].count));
    writeFile(*fs, "new", counting(300));
    EXPECT_FALSE(fs->isBroken());
    EXPECT_EQ(slice(rig.image(), cfg0.address, uint32_t(aside[0].count)), broken);
    auto again = rig.mount();
    EXPECT_TRUE(again->scan()) << "the chain is whole again";
    EXPECT_EQ(again->getFileNames(), (std::vector<std::string>{"FW", "SIZE", "cfg1", "new", "unread"}));
    EXPECT_EQ(readFile(*again, "new"), counting(300));
    EXPECT_EQ(again->getSetAside().getRanges(), aside) << "a later mount does not keep the bytes";
    // (the list is the program's own: no file operation of its users reaches it)
    EXPECT_FALSE(again->remove("unread"));
    EXPECT_EQ(again->openFile("unread", KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                              KuBaseFileSystem::HINT_RANDOM),
              nullptr);
    // Room for a file only where the broken bytes lie: they may hold files that the break hid, so
    // the commit that would need them fails, says why, and leaves them as they are.
    const Bytes whole = rig.image();
    writeFile(*fs, "big", counting(uint32_t(fs->getBytesFree() + aside[0].count - 40)));
    try {
        fs->checkUnreportedFlushes();
        ADD_FAILURE() << "a commit over the broken bytes was taken";
    } catch (const KxHwMemFileSystemError& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(aside[0].count) + " bytes of the memory that could not be read"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(rig.image() == whole) << "the memory changed";
}

// The bytes a scan could not read leave too little room beside a changed file's record: written in
// place, a cut could tear it, and the room they hold is not free. The commit fails, says why,
// and the memory stays as it was.
TEST(KhwMemFileSystem, AChangeWithNoRoomBesideItsRecordFailsWhileBytesAreKept)
{
    EepromRig rig(Images::badCheck2());
    auto fs = rig.mount();
    EXPECT_FALSE(fs->scan());
    ASSERT_FALSE(fs->getSetAside().isEmpty());
    writeFile(*fs, "a", counting(100));
    fs->checkUnreportedFlushes();
    const int64_t free = fs->getBytesFree();
    const uint32_t fill = uint32_t(free) - 50 - fs->getHeaderSize("fill", uint32_t(free) - 63);
    writeFile(*fs, "fill", counting(fill));
    fs->checkUnreportedFlushes();
    ASSERT_EQ(fs->getBytesFree(), 50);
    const Bytes before = rig.image();
    writeFile(*fs, "a", counting(100, 7));
    try {
        fs->checkUnreportedFlushes();
        ADD_FAILURE() << "a change with no room beside its record was written in place";
    } catch (const KxHwMemFileSystemError& e) {
        EXPECT_NE(std::string(e.what()).find(" bytes of the memory that could not be read are kept"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(rig.image() == before) << "the memory changed";
    auto again = rig.mount();
    again->scan();
    EXPECT_EQ(readFile(*again, "a"), counting(100));
}

// A header before "SIZE" is read broken ("FW", or "SIZE" itself), each byte inverted in turn: the
// part's size is read from its aliasing, without a write; "FW" is read from the boot records
// around its header; every other file is read past the break. A commit then writes the chain
// whole, and "FW" keeps its bytes.
TEST(KhwMemFileSystem, ABreakBeforeTheSizeIsReadPastWithTheSizeOfThePart)
{
    const Bytes intact = Images::newFormat(8192);
    const auto records = Images::newFormatRecords(8192);
    std::string failures;
    for (int file = 0; file < 2; ++file) {
        const auto& record = records[size_t(file)];
        const uint32_t headerLength = record.name == "FW" ? 11u : 12u;
        for (uint32_t i = 0; i < headerLength; ++i) {
            Bytes image = intact;
            image[record.address + i] ^= 0xFF;
            const std::string at = "\"" + record.name + "\" header byte " + std::to_string(i) + ": ";
            EepromRig rig(image);
            auto fs = rig.mount();
            fs->scan();
            std::vector<std::string> expected{"FW", "SIZE", "cfg0", "cfg1"};
            if (record.name == "SIZE")
                expected.erase(expected.begin() + 1);
            if (fs->getFileNames() != expected)
                failures += at + "not every file is read past the break\n";
            if (rig.driver->getSize() != 8192u || rig.chip.getWriteCount() != 0)
                failures += at + "the size is not read from the part alone\n";
            if (readFile(*fs, "FW") != records[0].data || readFile(*fs, "cfg1") != records[3].data)
                failures += at + "a file reads otherwise\n";
            writeFile(*fs, "new", counting(100));
            auto again = rig.mount();
            if (!again->scan() || readFile(*again, "FW") != records[0].data || readFile(*again, "cfg0") != records[2].data ||
                readFile(*again, "new") != counting(100))
                failures += at + "the chain is not whole after a commit\n";
            if (!std::equal(intact.begin(), intact.begin() + 12, rig.image().begin()))
                failures += at + "the boot header changed\n";
        }
    }
    EXPECT_EQ(failures, "");
}

// Nothing but what the part answers tells its size: a part whose first bytes are all alike
// (erased) gives none, and one of each size is found by where its start comes back.
TEST(KhwMemFileSystem, ThePartTellsItsSizeByItsAliasing)
{
    for (const uint32_t size : {4096u, 8192u, 16384u, 32768u, 65536u}) {
        SCOPED_TRACE(size);
        EepromRig rig(Images::newFormat(4096), size, 32);
        auto fs = rig.mount();
        EXPECT_TRUE(rig.driver->readMemorySize());
        EXPECT_EQ(rig.driver->getSize(), size);
        EXPECT_EQ(rig.chip.getWriteCount(), 0u);
    }
    EepromRig erased(Bytes(8192, 0xFF));
    erased.mount();
    EXPECT_FALSE(erased.driver->readMemorySize());
    EXPECT_EQ(erased.driver->getType(), KhwMC24LCxx::UNKNOWN_DUALB);
}

// The size is read from the part's aliasing, without a write, and said.
const char* const kSize1000Said =
    "W KhwMemFileSystem::scan SIZE holds 1000, which is not the memory's size (no EEPROM size): the part's size is "
    "taken";

TEST(KhwMemFileSystem, AnUntrustedSizeIsProbedAndTheBootImageSurvives)
{
    EepromRig rig(Images::size1000());
    auto fs = rig.mount();
    KuTestLogCapture log;
    ASSERT_TRUE(fs->scan());
    EXPECT_EQ(rig.driver->getType(), KhwMC24LCxx::MC24LC64);
    EXPECT_EQ(rig.driver->getSize(), 8192u);
    EXPECT_TRUE(hasLine(log.lines, kSize1000Said));
    EXPECT_EQ(rig.chip.getWriteCount(), 0u);
    writeFile(*fs, "big", counting(7000));
    EXPECT_EQ(rig.image()[0], 0xC2);
    EXPECT_EQ(slice(rig.image(), 0, 12), slice(Images::size1000(), 0, 12));
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(readFile(*again, "big"), counting(7000));
    EXPECT_EQ(readFile(*again, "FW"), Images::newFormatRecords(8192)[0].data);
}

TEST(KhwMemFileSystem, AProbedSizeIsStoredSoThatLaterOpensTrustIt)
{
    EepromRig rig(Images::size1000());
    KuTestLogCapture log;
    {
        auto fs = rig.mount();
        ASSERT_TRUE(fs->scan());
        writeFile(*fs, "note", {1, 2, 3}); // the closing flush commits
    }
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        auto fs = rig.mount();
        ASSERT_TRUE(fs->scan());
        EXPECT_EQ(rig.driver->getType(), KhwMC24LCxx::MC24LC64);
        EXPECT_EQ(readFile(*fs, "SIZE"), Bytes({0x00, 0x20}));
        EXPECT_EQ(readFile(*fs, "note"), Bytes({1, 2, 3}));
    }
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), kSize1000Said), 1);
}

namespace {

// A boot EEPROM whose size probe fails: reads beyond its size are not acknowledged, while every
// other access reaches the part as usual, writes that alias onto its lower addresses included.
class ProbeRefusingPart : public sim::I2cChip
{
public:
    explicit ProbeRefusingPart(sim::Eeprom24LC& part) : m_part(part) {}
    eSubaddressMode getSubaddressMode() const override { return m_part.getSubaddressMode(); }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override
    {
        return m_part.write(subaddress, bytes);
    }
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override
    {
        return subaddress < m_part.getSize() && m_part.read(subaddress, bytes);
    }

private:
    sim::Eeprom24LC& m_part;
};

} // namespace

// A converted C2 image on a part that cannot be measured: a file too big for 8 KB would be placed
// against the 65537-byte placeholder and wrap onto the boot image, and "SIZE" would say 1.
TEST(KhwMemFileSystem, NothingIsPlacedOnAPartOfUnknownSize)
{
    const Bytes before = Images::bootImage(8192);
    EepromRig rig(before);
    ProbeRefusingPart refusing(rig.chip);
    rig.bus.detach(0, 0x51);
    rig.bus.attach(0, 0x51, refusing);
    auto fs = rig.mount(true);
    KuTestLogCapture log;
    EXPECT_FALSE(fs->scan());
    EXPECT_TRUE(fs->wasConverted());
    EXPECT_FALSE(fs->fileExists("OLD")); // its place is not known to lie inside the part
    rig.bus.clearLog();
    writeFile(*fs, "big", counting(7500));
    EXPECT_TRUE(hasLine(log.lines, "W KhwMemFileSystem::commitChanges discarding ALL changes"));
    EXPECT_EQ(rig.image()[0], 0xC2);
    EXPECT_EQ(rig.image(), before); // no "SIZE", no file, no boot record changed
    std::vector<std::string> above8k;
    for (const sim::I2cOp& op : rig.bus.getLog()) {
        if (op.kind == sim::I2cOp::WRITE && op.subaddress + op.bytes.size() > 8192)
            above8k.push_back(op.toString());
    }
    EXPECT_TRUE(above8k.empty()) << above8k.size() << " writes, the first " << above8k.front();

    // Once the part answers, the same image converts and takes the file.
    rig.bus.detach(0, 0x51);
    rig.bus.attach(0, 0x51, rig.chip);
    auto again = rig.mount(true);
    again->scan();
    EXPECT_TRUE(again->fileExists("OLD"));
    writeFile(*again, "big", counting(7000));
    auto third = rig.mount();
    ASSERT_TRUE(third->scan());
    EXPECT_EQ(readFile(*third, "SIZE"), Bytes({0x00, 0x20}));
    EXPECT_EQ(readFile(*third, "big"), counting(7000));
    EXPECT_EQ(Images::loadRam(rig.image()), Images::loadRam(before));
}

// On a nearly full part "OLD" cannot get its 128 bytes: the open fails and leaves no entry that a
// commit would place as an empty movable file inside the old configuration area.
TEST(KhwMemFileSystem, AnOldThatDoesNotFitLeavesNoEntry)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    writeFile(*fs, "fill", counting(8100));
    const Bytes before = rig.image();
    const uint32_t used = fs->getUsed();
    try {
        fs->openFile("OLD", W, CREATE, HINT);
        ADD_FAILURE() << "no exception";
    } catch (const KxHwMemFileSystemError& e) {
        EXPECT_STREQ(e.what(), "KhwMemFileImpl::setData would cause memory overflow");
    }
    EXPECT_FALSE(fs->fileExists("OLD"));
    EXPECT_EQ(fs->getUsed(), used);
    EXPECT_TRUE(fs->commitChanges().empty());
    EXPECT_EQ(rig.image(), before);
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(again->getFileNames(), (std::vector<std::string>{"SIZE", "fill"}));
}

TEST(KhwMemFileSystem, OldBootImagesAreConvertedWithoutMovingALoadedByte)
{
    for (uint32_t firstLength : {15u, 20u, 300u}) {
        SCOPED_TRACE(firstLength);
        const Bytes before = Images::bootImage(8192, firstLength);
        EepromRig rig(before);
        auto fs = rig.mount();
        KuTestLogCapture log;
        EXPECT_FALSE(fs->scan());
        EXPECT_TRUE(fs->wasConverted());
        EXPECT_TRUE(hasLine(log.lines, "W KhwMemFileSystem::scan performs config mem format conversion!"));
        fs->flush().checkPending();
        const Bytes after = rig.image();
        EXPECT_EQ(Images::loadRam(after), Images::loadRam(before));
        EXPECT_FALSE(Images::loadRam(after).empty());
        EXPECT_EQ(slice(after, 0, 8), slice(before, 0, 8));
        EXPECT_EQ(slice(after, 8, 6), Bytes({0x00, 0x0B, 0x00, 0x00, 0x4D, 0x46}));
        EXPECT_EQ(slice(after, 8064, 128), slice(before, 8064, 128)); // the old configuration is kept

        auto again = rig.mount();
        ASSERT_TRUE(again->scan());
        EXPECT_EQ(again->getFileNames(), (std::vector<std::string>{"FW", "OLD", "SIZE"}));
        EXPECT_EQ(again->getFile("FW")->getAddress(), 12u);
        EXPECT_EQ(again->getFile("FW")->getHeaderLength(), 11u);
        EXPECT_EQ(readFile(*again, "OLD"), slice(before, 8064, 128));
    }
}

TEST(KhwMemFileSystem, UnsupportedBootImagesAreLeftAlone)
{
    const struct
    {
        const char* name;
        Bytes image;
    } cases[] = {
        {"first record of 14 bytes", Images::bootImage(8192, 14)},
        {"no final record", Images::bootImage(8192, 20, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EepromRig rig(c.image);
        auto fs = rig.mount();
        try {
            fs->scan();
            FAIL();
        } catch (const KxHwMemFileSystemError& e) {
            EXPECT_STREQ(e.what(), "KhwMemFileSystem::reformatFromOld unsupported firmware format");
        }
        EXPECT_FALSE(fs->isScanned());
        EXPECT_TRUE(fs->commitChanges().empty());
        EXPECT_EQ(rig.chip.getWriteCount(), 0u);
        EXPECT_EQ(rig.image(), c.image);
    }
}

// ---- handles ----

TEST(KhwMemFileHandle, PositionAccessAndTruncation)
{
    KuDataBuffer<unsigned char> buffer;
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fs(memory);
    fs.format();
    auto h = fs.openFile("f", RW, CREATE, HINT);
    EXPECT_EQ(h->write(bufferOf(counting(10))), 10u);
    EXPECT_TRUE(h->eof());
    EXPECT_EQ(h->seek(-5, KuBaseFileHandle::SEEK_FROM_BEGINNING), 0u);
    EXPECT_EQ(h->seek(100, KuBaseFileHandle::SEEK_FROM_END), 10u);
    EXPECT_EQ(h->seek(3, KuBaseFileHandle::SEEK_FROM_BEGINNING), 3u);
    EXPECT_TRUE(h->truncate());
    EXPECT_EQ(fs.getFile("f")->getSize(), 3u);
    h.reset();
    EXPECT_EQ(readFile(fs, "f"), counting(3));

    auto writer = fs.openFile("f", W, EXISTING, HINT);
    try {
        writer->read(1);
        FAIL();
    } catch (const KxFileError& e) {
        EXPECT_STREQ(e.what(), "KhwMemFileHandle::read not allowed, file \"f\"");
    }
    auto reader = fs.openFile("f", R, EXISTING, HINT);
    EXPECT_THROW(reader->write(bufferOf({1})), KxFileError);
    EXPECT_EQ(reader->tell(), 0u);
}

TEST(KhwMemFileHandle, GrowingBeyondTheMemoryArrivesWrapped)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    fs->setRootFlags(true, false);
    rig.driver->setMemorySize(8192);
    auto h = fs->openFile("f", W, CREATE, HINT);
    try {
        h->write(bufferOf(Bytes(9000, 1)));
        FAIL();
    } catch (const KxFileError& e) {
        EXPECT_STREQ(e.what(), "KhwMemFileHandle::write failed (KhwMemFileImpl::resize memory overflow), file \"f\"");
    }
    EXPECT_EQ(fs->getFile("f")->getSize(), 0u);
}

// ---- host buffers ----

TEST(KhwMemFileSystem, DirectoriesInAHostBufferEndPacked)
{
    KuDataBuffer<unsigned char> buffer;
    KhwDataBufferMemory memory(buffer);
    KhwMemFileSystem fs(memory);
    fs.format();
    EXPECT_TRUE(fs.makeDirectory("d"));
    writeFile(fs, "d/x", counting(30));
    writeFile(fs, "a", counting(5));
    writeFile(fs, "d/y", counting(300));
    fs.flush().checkPending();
    const Bytes image = bytesOf(buffer);

    KuDataBuffer<unsigned char> copy(buffer.getLength(), buffer.getConstPtr());
    KhwDataBufferMemory memory2(copy);
    KhwMemFileSystem again(memory2);
    ASSERT_TRUE(again.scan());
    EXPECT_EQ(readFile(again, "d/x"), counting(30));
    EXPECT_EQ(readFile(again, "d/y"), counting(300));
    EXPECT_EQ(readFile(again, "a"), counting(5));
    // Deleting "a" packs "d" down to 0.
    EXPECT_TRUE(again.remove("a"));
    again.flush().checkPending();
    EXPECT_EQ(copy[0], 0x4D);
}

// tools/check_memfs.py reads what the file system writes, on its own: root images after creation,
// growth, remapping and conversion, and host buffers with directories; damaged images it rejects.
TEST(KhwMemFileSystem, IndependentCheckerAcceptsEveryImage)
{
    CheckerRun checker;
    const std::string root = "--start 12 --link 2 --root";
    checker.add(Images::newFormat(8192), root);
    {
        EepromRig rig(emptyRoot());
        auto fs = rig.mount();
        ASSERT_TRUE(fs->scan());
        writeFile(*fs, "/cfg1/pxc", {1, 2, 3});
        { auto h = fs->openFile("OLD", W, CREATE, HINT); }
        writeFile(*fs, "/cfg0/_d", {'x'});
        checker.add(rig.image(), root);
    }
    {
        EepromRig rig(plainImage());
        auto fs = rig.mount();
        ASSERT_TRUE(fs->scan());
        fs->getFile("w")->resize(256);
        fs->getFile("big")->resize(3000);
        writeFile(*fs, "c", counting(4000));
        checker.add(rig.image(), root);
    }
    for (uint32_t firstLength : {15u, 300u}) {
        const Bytes before = Images::bootImage(8192, firstLength);
        EepromRig rig(before);
        auto fs = rig.mount();
        fs->scan();
        fs->flush().checkPending();
        checker.add(rig.image(), root, &before);
    }
    {
        KuDataBuffer<unsigned char> buffer;
        KhwDataBufferMemory memory(buffer);
        KhwMemFileSystem fs(memory);
        fs.format();
        fs.makeDirectory("d");
        writeFile(fs, "d/x", counting(30));
        writeFile(fs, "a", counting(5));
        writeFile(fs, "d/y", counting(300));
        fs.flush().checkPending();
        checker.add(bytesOf(buffer), "--start 0 --link 0");
    }
    {
        // the three-port camera as a converted camera has it: "OLD" fixed at its place
        const sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0x00F2);
        const Bytes image = sim::Fx2Device::makeBootImage(sim::Fx2Device::madeUpFirmware(4000, 0x00F2), 16384, 0x7A3E,
                                                          0x00F2, 0x1070, spec.files);
        checker.add(image, root);
        EepromRig rig(image, 16384, 64);
        auto fs = rig.mount();
        ASSERT_TRUE(fs->scan());
        KhwMemFile old = fs->getFile("OLD");
        ASSERT_TRUE(old.get());
        EXPECT_FALSE(old->isRelocatable());
        EXPECT_EQ(old->getAddress() + old->getHeaderLength(), KhwMemFileSystem::kOldDataAddress);
        EXPECT_EQ(slice(image, KhwMemFileSystem::kOldDataAddress, 4), Bytes({'W', 'Q', 'Z', '1'}));
    }
    checker.add(Images::badCheck2(), root + " --damaged");
    checker.add(Images::linkLoop(), root + " --damaged");
    checker.add(Images::size1000(), root + " --damaged");
    EXPECT_EQ(checker.run(), "");
    EXPECT_NE(checker.output().find("rejected as expected"), std::string::npos) << checker.output();
}

// Deleting "OLD" zeroes the first 4 bytes of its data for older firmware; a file that the same
// commit places over them keeps its own bytes.
TEST(KhwMemFileSystem, TheZerosOfADeletedOldNeverOverwriteAFile)
{
    for (bool throughRemove : {false, true}) {
        SCOPED_TRACE(throughRemove ? "remove" : "deleteFile");
        EepromRig rig(emptyRoot());
        auto fs = rig.mount();
        ASSERT_TRUE(fs->scan());
        writeFile(*fs, "a", counting(10, 9));
        { auto h = fs->openFile("OLD", W, CREATE, HINT); }
        auto h = fs->openFile("big", W, CREATE, HINT);
        h->write(bufferOf(counting(7700, 1))); // not flushed yet
        if (throughRemove) {
            ASSERT_TRUE(fs->remove("OLD")); // commits "big" too
        } else {
            fs->deleteFile("OLD");
        }
        h->write(bufferOf(counting(350, 77))); // grows "big" over 8064..8067
        h.reset();                             // commits
        const KhwMemFile big = fs->getFile("big");
        const uint32_t dataStart = big->getAddress() + big->getHeaderLength();
        ASSERT_LT(dataStart, 8064u);
        ASSERT_GT(dataStart + big->getSize(), 8068u);

        auto again = rig.mount();
        ASSERT_TRUE(again->scan());
        Bytes expected = counting(7700, 1);
        const Bytes tail = counting(350, 77);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(readFile(*again, "big"), expected);
        EXPECT_EQ(readFile(*again, "a"), counting(10, 9));
        EXPECT_FALSE(again->fileExists("OLD"));
    }
}

// With no file over it, the deleted "OLD" reads as an empty old configuration memory.
TEST(KhwMemFileSystem, ADeletedOldReadsAsEmptyOldMemory)
{
    std::vector<Images::tRecord> records = Images::newFormatRecords(8192);
    records.resize(2);
    records.push_back({8064 - 11, "OLD", Bytes(128, 0x42), true});
    EepromRig rig(Images::chain(8192, records, Images::newFormat(8192)));
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    ASSERT_TRUE(fs->remove("OLD"));
    EXPECT_EQ(slice(rig.image(), 8064, 6), Bytes({0, 0, 0, 0, 0x42, 0x42}));
}

// A model of the file system's contents against random changes through the interface: handles
// held open across other changes, directories, "OLD" created and deleted amid growth, flushes.
// After every flush a new file system over the same EEPROM reads the model, and a commit without
// changes writes nothing.
TEST(KhwMemFileSystem, RandomChangesAgainstAModel)
{
    EepromRig rig(emptyRoot());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    std::mt19937 random(20240611);
    const auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    const std::vector<std::string> paths = {"f0", "f1", "f2", "f3", "d0/g0", "d0/g1", "d1/g0", "d1/g1", "d1/g2"};
    std::map<std::string, Bytes> model; // plain files by path
    bool old = false;
    std::map<std::string, std::unique_ptr<KuBaseFileHandle>> open;
    // Data bytes that fit with every header, "SIZE" and "OLD" (7400), or without "OLD" (7900): so
    // files reach over 8064 only while "OLD" is gone, also in the commit that deletes it.
    const auto budget = [&] { return old ? 7400u : 7900u; };
    const auto total = [&] {
        uint32_t sum = 0;
        for (const auto& [path, bytes] : model)
            sum += uint32_t(bytes.size());
        return sum;
    };
    const auto randomBytes = [&](uint32_t n) {
        Bytes b(n);
        for (uint8_t& x : b)
            x = uint8_t(random());
        return b;
    };
    const auto verify = [&] {
        open.clear(); // each close flushes what it changed
        fs->flush().checkPending();
        auto again = rig.mount();
        ASSERT_TRUE(again->scan());
        for (const auto& [path, bytes] : model)
            ASSERT_EQ(readFile(*again, path), bytes) << path;
        ASSERT_EQ(again->fileExists("OLD"), old);
        if (old) {
            ASSERT_EQ(readFile(*again, "OLD"), Bytes(128, 0));
        }
        std::vector<KuDirEntry> entries;
        size_t listed = 0;
        for (const char* dir : {"d0", "d1"}) {
            entries.clear();
            if (again->listDirectory(entries, dir, ""))
                listed += entries.size();
        }
        size_t modelled = 0;
        for (const auto& [path, bytes] : model)
            modelled += path.find('/') != std::string::npos;
        ASSERT_EQ(listed, modelled);
        // Nothing changed: nothing to write.
        const uint32_t writes = rig.chip.getWriteCount();
        ASSERT_TRUE(again->commitChanges().empty());
        ASSERT_EQ(rig.chip.getWriteCount(), writes);
        ASSERT_EQ(rig.image()[0], 0xC2);
    };

    for (int step = 0; step < 2500; ++step) {
        const std::string path = paths[pick(uint32_t(paths.size()))];
        const uint32_t op = pick(100);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + path);
        if (op < 40) { // write through a handle that may stay open
            auto& h = open[path];
            if (!h) {
                h = fs->openFile(path, RW, APPEND, HINT);
                ASSERT_TRUE(h);
                model[path]; // created
            }
            Bytes& content = model[path];
            const uint32_t at = pick(uint32_t(content.size()) + 1);
            const uint32_t n = pick(pick(3) == 0 ? 2500 : 60);
            if (total() + n > budget())
                continue;
            h->seek(at, KuBaseFileHandle::SEEK_FROM_BEGINNING);
            const Bytes data = randomBytes(n);
            h->write(bufferOf(data));
            if (at + n > content.size())
                content.resize(at + n);
            std::copy(data.begin(), data.end(), content.begin() + at);
        } else if (op < 45) { // truncate
            auto it = model.find(path);
            if (it == model.end())
                continue;
            auto& h = open[path];
            if (!h)
                h = fs->openFile(path, RW, EXISTING, HINT);
            ASSERT_TRUE(h);
            const uint32_t at = pick(uint32_t(it->second.size()) + 1);
            h->seek(at, KuBaseFileHandle::SEEK_FROM_BEGINNING);
            h->truncate();
            it->second.resize(at);
        } else if (op < 55) { // close one handle: flushes
            open.erase(path);
        } else if (op < 59) { // remove
            open.erase(path);
            const bool exists = model.count(path) != 0;
            EXPECT_EQ(fs->remove(path), exists);
            model.erase(path);
        } else if (op < 60) { // remove a directory with all it holds
            const std::string dir = pick(2) ? "d0" : "d1";
            for (auto it = open.begin(); it != open.end();)
                it = it->first.rfind(dir + "/", 0) == 0 ? open.erase(it) : std::next(it);
            bool any = false;
            for (auto it = model.begin(); it != model.end();) {
                if (it->first.rfind(dir + "/", 0) == 0) {
                    it = model.erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
            const bool exists = fs->fileExists(dir);
            EXPECT_EQ(fs->remove(dir), exists);
            EXPECT_TRUE(exists || !any);
        } else if (op < 72) { // "OLD" comes and goes while other files grow
            if (old && pick(2)) {
                EXPECT_TRUE(fs->remove("OLD")); // commits at once, with what open handles changed
            } else if (old) {
                fs->deleteFile("OLD"); // committed with the changes that follow
            } else {
                if (total() > 7400)
                    continue;
                auto h = fs->openFile("OLD", W, CREATE, HINT);
                ASSERT_TRUE(h);
            }
            old = !old;
        } else if (op < 80) { // a flush with handles still open
            fs->flush().checkPending();
        } else if (op < 83) {
            verify();
        }
    }
    verify();
}

namespace {

// A one-byte record.
struct Level
{
    uint32_t value = 0;

    static std::string serializableName() { return "lvl"; }
    static Level serializableDefault() { return Level{7}; }
    void writeRecord(KuBitFileBuffer& file) { file.getStream().writeBits(value, 8); }
    void readRecord(KuBitFileBuffer& file)
    {
        if (file.hasBits(8))
            value = file.getStream().readBits(8, false);
        else
            file.skipToLimit();
    }
};

} // namespace

// A serialised configuration is a host-buffer file system with one file per object, mounted
// under a "//MEMFS/" path of its own only while it is read or written.
TEST(KhwMemFileSystem, SerialisedBuffersRoundTrip)
{
    KuSerializableObject<Level> first("lvl", Level{1}), second("gain", Level{2});
    KuSerializer serializer;
    serializer.add(&first, "");
    serializer.add(&second, "");
    first.getrConfig(0).value = 0x31;
    second.getrConfig(0).value = 0x42;
    const KuMemChunk buffer = KhwMemFileSystem::serializeToBuffer(serializer, 0);

    KuDataBuffer<unsigned char> copy(buffer.getLength(), buffer.getConstPtr());
    KhwDataBufferMemory memory(copy);
    KhwMemFileSystem image(memory);
    ASSERT_TRUE(image.scan());
    EXPECT_EQ(image.getFileNames(), (std::vector<std::string>{"gain", "lvl"}));

    first.getrConfig(0).value = 0;
    second.getrConfig(0).value = 0;
    std::set<std::string> keys;
    KhwMemFileSystem::deserializeFromBuffer(serializer, buffer, false, &keys);
    EXPECT_EQ(keys, (std::set<std::string>{"gain", "lvl"}));
    EXPECT_EQ(first.getrConfig(0).value, 0x31u);
    EXPECT_EQ(second.getrConfig(0).value, 0x42u);

    KhwMemFileSystem::deserializeFromBuffer(serializer, KuDataBuffer<unsigned char>(), false, &keys);
    EXPECT_TRUE(keys.empty());
    try {
        KhwMemFileSystem::deserializeFromBuffer(serializer, KuDataBuffer<unsigned char>(5, static_cast<unsigned char>(1)),
                                                false, &keys);
        FAIL();
    } catch (const KxHwMemFileSystemError& e) {
        EXPECT_STREQ(e.what(), "KhwMemFileSystem::deserializeFromBuffer format error");
    }
    // Nothing stays mounted.
    std::vector<KuDirEntry> entries;
    KuVirtualFileSystem::listDirectory(entries, "//MEMFS");
    EXPECT_TRUE(entries.empty());
}

TEST(KhwMemFileSystem, FreeBytesOfADirectoryAreThoseOfItsRoot)
{
    EepromRig rig(Images::newFormat(8192));
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    const int64_t free = fs->getBytesFree();
    EXPECT_EQ(free, int64_t(8192) - fs->getUsed() - 12);
    KhwMemFile cfg0 = fs->getFile("cfg0");
    ASSERT_TRUE(cfg0->isDirectory());
    ASSERT_TRUE(cfg0->getDirectoryFileSystem()->scan());
    EXPECT_EQ(cfg0->getDirectoryFileSystem()->getBytesFree(), free);
    KuDataBuffer<unsigned char> buffer;
    KhwDataBufferMemory memory(buffer);
    EXPECT_EQ(KhwMemFileSystem(memory).getBytesFree(), 0); // host buffers grow
    // A handle that changed nothing writes nothing when it closes.
    { auto h = fs->openFile("cfg0/pxc", RW, EXISTING, HINT); h->read(2); h->seek(0, KuBaseFileHandle::SEEK_FROM_END); }
    EXPECT_EQ(rig.chip.getWriteCount(), 0u);
}

// Findings of the fuzz target.
TEST(KhwMemFileSystem, AConvertedImageOnA4KbPartHasNoOld)
{
    const Bytes before = Images::bootImage(4096);
    EepromRig rig(before, 4096, 32);
    auto fs = rig.mount(true);
    fs->scan();
    EXPECT_TRUE(fs->wasConverted());
    EXPECT_FALSE(fs->fileExists("OLD")); // its data would lie beyond the part
    fs->flush().checkPending();
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(again->getFileNames(), (std::vector<std::string>{"FW", "SIZE"}));
    EXPECT_EQ(Images::loadRam(rig.image()), Images::loadRam(before));
}

TEST(KhwMemFileSystem, WideSizeFieldsAreRewrittenShortest)
{
    // "m" movable with a 2-byte size field for 3 bytes; "f" fixed with a 1-byte field for size 0.
    Bytes image = emptyRoot();
    const Bytes m = Images::header("m", 3, false, 3001, 2, 0x06);
    const Bytes f = Images::header("f", 0, true, 0, 2, 0x85);
    std::copy(m.begin(), m.end(), image.begin() + 12);
    const Bytes data = {7, 8, 9};
    std::copy(data.begin(), data.end(), image.begin() + 12 + m.size());
    std::copy(f.begin(), f.end(), image.begin() + 3000);
    EepromRig rig(image);
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    EXPECT_EQ(fs->getFile("m")->getHeaderLength(), 9u);
    EXPECT_EQ(fs->getFile("m")->getAddress(), 12u); // the first header stays at the start
    writeFile(*fs, "n", {1});
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    EXPECT_EQ(readFile(*again, "m"), data);
    EXPECT_EQ(readFile(*again, "f"), Bytes());
    EXPECT_EQ(readFile(*again, "n"), Bytes({1}));
}

namespace {

// Adds device work of its own to each flush, as the USB camera does.
struct FlushSink : KuCallbackSink<KhwMemFileSystemFlushedCallback>
{
    explicit FlushSink(sim::SimIoManager& io) : m_io(io) {}
    KhwTransfer onCallback(const KhwMemFileSystemFlushedCallback& record) override
    {
        senders.push_back(record.sender);
        return KhwTransfer::makeSingle(m_io.issue(7, 0));
    }
    std::vector<KhwMemFileSystem*> senders;
    sim::SimIoManager& m_io;
};

} // namespace

TEST(KhwMemFileSystem, FlushCarriesTheSinksTransfers)
{
    EepromRig rig(plainImage());
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    FlushSink sink(rig.io);
    fs->connect(&sink);
    rig.io.failTag(7, 1);
    fs->getFile("big")->write(KuMemChunk(bufferOf({0x11}), 0));
    const KhwTransfer transfer = fs->flush();
    EXPECT_EQ(sink.senders, std::vector<KhwMemFileSystem*>{fs.get()});
    EXPECT_THROW(transfer.checkPending(), KxIoError); // the sink's failure reaches the caller
    EXPECT_EQ(rig.image()[1011], 0x11);
}

TEST(KhwMemFileSystem, FlushFailuresOfClosesAndRemovalsReachTheOwnerOnce)
{
    EepromRig rig(Images::newFormat(8192));
    auto fs = rig.mount();
    ASSERT_TRUE(fs->scan());
    EXPECT_NO_THROW(fs->checkUnreportedFlushes());

    // a closing handle only logs its failed flush; the file system keeps it for its owner
    rig.chip.setDead(true);
    writeFile(*fs, "note", counting(20));
    EXPECT_THROW(fs->checkUnreportedFlushes(), KxHwMemFileSystemError);
    EXPECT_NO_THROW(fs->checkUnreportedFlushes());
    rig.chip.setDead(false);

    // a removal does not wait for its flush; its failure comes with the next check
    auto again = rig.mount();
    ASSERT_TRUE(again->scan());
    rig.chip.setDead(true);
    EXPECT_TRUE(again->remove("cfg1"));
    EXPECT_THROW(again->checkUnreportedFlushes(), KxIoError);
    EXPECT_NO_THROW(again->checkUnreportedFlushes());
    rig.chip.setDead(false);

    // removals that succeeded leave nothing to report
    auto third = rig.mount();
    ASSERT_TRUE(third->scan());
    EXPECT_TRUE(third->remove("cfg1"));
    EXPECT_NO_THROW(third->checkUnreportedFlushes());
}
