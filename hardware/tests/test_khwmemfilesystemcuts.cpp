// Changes to the camera memory cut off after each of their writes: every file stays readable in
// its old or its new state.

#include "foundation/core/kxbase.h"
#include "foundation/files/kubasefilesystem.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwmemfilehandle.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/cutwrites.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "hardware/kxhwmemfilesystemerror.h"
#include "sim/memfsimages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Images = sim::MemFsImages;

namespace {

Bytes counting(uint32_t n, uint8_t first)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i * 7);
    return b;
}

// Writes the bytes into the file at the path (created or truncated); closing the handle flushes.
void writeFile(KhwMemFileSystem& fs, const std::string& path, const Bytes& bytes)
{
    std::unique_ptr<KuBaseFileHandle> h =
        fs.openFile(path, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                    KuBaseFileSystem::HINT_RANDOM);
    if (!h)
        throw std::runtime_error("cannot open " + path);
    h->write(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data()));
}

std::unique_ptr<KhwMemFileSystem> mounted(EepromRig& rig)
{
    auto fs = rig.mount();
    fs->scan();
    return fs;
}

// The new-format image with a plain file "big" of 700 bytes after cfg1.
Bytes withBigFile()
{
    EepromRig rig(Images::newFormat(8192));
    writeFile(*mounted(rig), "big", counting(700, 3));
    return rig.image();
}

// Files a, k and b after cfg1, with a gap where a deleted file g lay between a and k: 69 bytes,
// room for b grown to 40 bytes but not for a grown to 150.
Bytes filesAroundAGap()
{
    EepromRig rig(Images::newFormat(8192));
    auto fs = mounted(rig);
    writeFile(*fs, "a", counting(100, 1));
    writeFile(*fs, "g", counting(60, 2));
    writeFile(*fs, "k", counting(20, 3));
    writeFile(*fs, "b", counting(30, 4));
    fs->remove("g");
    return rig.image();
}

KuMemChunk chunkOf(const Bytes& bytes)
{
    return KuMemChunk(KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data()), 0);
}

// cfg1's two records changed, to be written in one commit.
void changeCfg1(KhwMemFileSystem& fs)
{
    KhwMemFileSystem* cfg1 = fs.getFile("cfg1")->getDirectoryFileSystem();
    ASSERT_TRUE(cfg1->scan());
    cfg1->getFile("pxc")->write(KuMemChunk(KuDataBuffer<unsigned char>(5, counting(5, 40).data()), 0));
    cfg1->getFile("trg")->write(KuMemChunk(KuDataBuffer<unsigned char>(6, counting(6, 50).data()), 0));
}

void rewriteCfg1(KhwMemFileSystem& fs)
{
    changeCfg1(fs);
    fs.flush().checkPending();
}

struct tChange
{
    const char* what;
    Bytes image;
    std::function<void(EepromRig&)> run;
};

} // namespace

TEST(KhwMemFileSystemCuts, EveryCutLeavesEachFileOldOrNew)
{
    const Bytes image = Images::newFormat(8192);
    const std::vector<tChange> changes = {
        {"a new file of 1,000 bytes", image, [](EepromRig& rig) { writeFile(*mounted(rig), "big", counting(1000, 1)); }},
        {"cfg1's records rewritten", image, [](EepromRig& rig) { rewriteCfg1(*mounted(rig)); }},
        {"cfg0 grows and moves", image,
         [](EepromRig& rig) { writeFile(*mounted(rig), "cfg0/extra", counting(200, 9)); }},
        {"cfg1 deleted", image, [](EepromRig& rig) { mounted(rig)->remove("cfg1"); }},
        {"a large file rewritten and grown", withBigFile(),
         [](EepromRig& rig) { writeFile(*mounted(rig), "big", counting(760, 11)); }},
        {"cfg0 changed before a large file", withBigFile(),
         [](EepromRig& rig) { writeFile(*mounted(rig), "cfg0/lt", counting(3, 77)); }},
        {"a new OLD", image,
         [](EepromRig& rig) {
             auto fs = mounted(rig);
             writeFile(*fs, "OLD", counting(128, 5));
         }},
        {"two files trading segments", filesAroundAGap(),
         [](EepromRig& rig) {
             // a's new record lies behind k, where b's old one is dropped; b's new record lies in
             // the gap before k, behind a's old one: neither splice may drop its old records
             // before the other has linked its new one in
             auto fs = mounted(rig);
             fs->getFile("a")->setData(chunkOf(counting(150, 5)));
             fs->getFile("b")->setData(chunkOf(counting(40, 6)));
             fs->flush().checkPending();
         }},
    };
    for (const tChange& change : changes) {
        SCOPED_TRACE(change.what);
        const cutwrites::tReport report = cutwrites::cutEveryWrite(change.image, change.run);
        EXPECT_GT(report.writes, 0u);
        EXPECT_EQ(report.cutPoints, report.writes);
        EXPECT_EQ(report.failures, "");
    }
}

// A commit that fails part of the way (the part refuses its writes, then answers again) leaves the
// memory with each file old or new; the next commit on the same mount builds on that, and what it
// reports as written a fresh mount reads.
TEST(KhwMemFileSystemCuts, TheCommitAfterAFailedOneBuildsOnWhatTheMemoryHolds)
{
    const Bytes image = Images::newFormat(8192);
    uint32_t writes = 0;
    {
        EepromRig rig(image);
        auto fs = mounted(rig);
        rig.chip.resetCounters();
        rewriteCfg1(*fs);
        writes = rig.chip.getWriteCount();
    }
    ASSERT_GT(writes, 1u);
    const Bytes extra = counting(200, 9);
    for (uint32_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("refused after write " + std::to_string(k));
        EepromRig rig(image);
        auto fs = mounted(rig);
        rig.chip.cutWritesAfter(k);
        EXPECT_ANY_THROW(rewriteCfg1(*fs));
        rig.chip.takeWritesAgain();

        writeFile(*fs, "cfg0/extra", extra);
        EXPECT_NO_THROW(fs->checkUnreportedFlushes());

        EepromRig fresh(rig.image());
        auto again = mounted(fresh);
        ASSERT_TRUE(again->fileExists("cfg0"));
        KhwMemFile stored = again->findFile("cfg0/extra");
        ASSERT_TRUE(stored.get()) << "reported as written";
        const KuMemChunk bytes = stored->readChunk(0, stored->getSize());
        EXPECT_EQ(Bytes(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength()), extra);
        EXPECT_TRUE(again->findFile("cfg1/pxc").get());
    }
}

// A file open while another file's write fails: the memory is read again, which detaches the
// open file. What its handle wrote before or after then never reaches the memory, and that is
// reported, at a write or when the owner checks after the close; never a success for bytes that a
// fresh mount does not read.
TEST(KhwMemFileSystemCuts, AFileOpenWhileAnotherWriteFailsReportsWhatItLost)
{
    const Bytes first = counting(40, 21);
    const Bytes second = counting(40, 61);
    for (const char* path : {"notes", "cfg0/notes"})
        for (const bool writtenBefore : {true, false}) {
            SCOPED_TRACE(std::string(path) + (writtenBefore ? ", half written before the failure" : ""));
            EepromRig rig(Images::newFormat(8192));
            auto fs = mounted(rig);
            bool reported = false;
            {
                std::unique_ptr<KuBaseFileHandle> handle = fs->openFile(
                    path, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE, KuBaseFileSystem::HINT_RANDOM);
                ASSERT_TRUE(handle);
                if (writtenBefore)
                    handle->write(KuDataBuffer<unsigned char>(uint32_t(first.size()), first.data()));
                rig.chip.cutWritesAfter(0);
                EXPECT_ANY_THROW(rewriteCfg1(*fs));
                rig.chip.takeWritesAgain();
                try {
                    if (!writtenBefore)
                        handle->write(KuDataBuffer<unsigned char>(uint32_t(first.size()), first.data()));
                    handle->write(KuDataBuffer<unsigned char>(uint32_t(second.size()), second.data()));
                } catch (const KxFileError& e) {
                    reported = true;
                    EXPECT_NE(std::string(e.what()).find("no longer on the memory"), std::string::npos) << e.what();
                }
            }
            try {
                fs->checkUnreportedFlushes();
            } catch (const KxHwMemFileSystemError& e) {
                reported = true;
                EXPECT_NE(std::string(e.what()).find("notes"), std::string::npos) << e.what();
            }
            EXPECT_TRUE(reported);
            // the mount goes on: a file written now is there
            writeFile(*fs, "later", counting(10, 3));
            EXPECT_NO_THROW(fs->checkUnreportedFlushes());
            EepromRig fresh(rig.image());
            auto again = mounted(fresh);
            KhwMemFile stored = again->findFile(path);
            EXPECT_TRUE(!stored.get() || stored->getSize() < first.size() + second.size());
            EXPECT_TRUE(again->findFile("later").get());
        }
}

// While the memory cannot be read again after a failed write, no commit reports success.
TEST(KhwMemFileSystemCuts, NoCommitSucceedsWhileTheMemoryIsUnknown)
{
    EepromRig rig(Images::newFormat(8192));
    auto fs = mounted(rig);
    changeCfg1(*fs);
    rig.chip.setDead(true); // neither writes nor reads are acknowledged
    EXPECT_ANY_THROW(fs->flush().checkPending());
    EXPECT_TRUE(fs->isMemoryUnknown());
    writeFile(*fs, "cfg0/extra", counting(20, 9));
    EXPECT_ANY_THROW(fs->checkUnreportedFlushes());
    EXPECT_ANY_THROW(fs->flush().checkPending());

    rig.chip.setDead(false);
    // the failed commit read the memory again; the one after it works
    EXPECT_ANY_THROW(fs->flush().checkPending());
    EXPECT_FALSE(fs->isMemoryUnknown());
    writeFile(*fs, "cfg0/extra", counting(20, 9));
    EXPECT_NO_THROW(fs->checkUnreportedFlushes());
    EepromRig fresh(rig.image());
    EXPECT_TRUE(mounted(fresh)->findFile("cfg0/extra").get());
}

// A commit that must write changed records in place, where a cut can tear them, says so once, with
// the file it concerns; one that writes beside the stored records says nothing of it.
TEST(KhwMemFileSystemCuts, WritingInPlaceIsSaidOncePerCommit)
{
    const struct
    {
        const char* what;
        uint32_t size; // of the file "big", rewritten with other bytes of the same size
        const char* line;
    } cases[] = {
        {"room beside the stored records", 3000, nullptr},
        {"a nearly full memory", 6000, "W KhwMemFileSystem::commitChanges writes in place: no room beside the stored records for \"big\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EepromRig rig(Images::newFormat(8192));
        writeFile(*mounted(rig), "big", counting(c.size, 1));
        auto fs = mounted(rig);
        KuTestLogCapture log;
        writeFile(*fs, "big", counting(c.size, 2));
        EXPECT_NO_THROW(fs->checkUnreportedFlushes());
        std::vector<std::string> said;
        for (const std::string& line : log.lines)
            if (line.find("writes in place") != std::string::npos)
                said.push_back(line);
        if (!c.line) {
            EXPECT_TRUE(said.empty());
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said.front(), c.line);
        EepromRig fresh(rig.image());
        auto again = mounted(fresh);
        KhwMemFile big = again->getFile("big");
        ASSERT_TRUE(big.get());
        const KuMemChunk bytes = big->readChunk(0, big->getSize());
        EXPECT_EQ(Bytes(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength()), counting(c.size, 2));
    }
}
