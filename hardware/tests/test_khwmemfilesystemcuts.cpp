// Changes to the camera memory cut off after each of their writes: every file stays readable in
// its old or its new state.

#include "foundation/files/kubasefilesystem.h"
#include "hardware/khwmemfilehandle.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/cutwrites.h"
#include "hardware/tests/fixtures/eepromrig.h"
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
        {"cfg1's records rewritten", image,
         [](EepromRig& rig) {
             // both records of the directory in one commit
             auto fs = mounted(rig);
             KhwMemFileSystem* cfg1 = fs->getFile("cfg1")->getDirectoryFileSystem();
             ASSERT_TRUE(cfg1->scan());
             cfg1->getFile("pxc")->write(KuMemChunk(KuDataBuffer<unsigned char>(5, counting(5, 40).data()), 0));
             cfg1->getFile("trg")->write(KuMemChunk(KuDataBuffer<unsigned char>(6, counting(6, 50).data()), 0));
             fs->flush().checkPending();
         }},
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
    };
    for (const tChange& change : changes) {
        SCOPED_TRACE(change.what);
        const cutwrites::tReport report = cutwrites::cutEveryWrite(change.image, change.run);
        EXPECT_GT(report.writes, 0u);
        EXPECT_EQ(report.cutPoints, report.writes);
        EXPECT_EQ(report.failures, "");
    }
}
