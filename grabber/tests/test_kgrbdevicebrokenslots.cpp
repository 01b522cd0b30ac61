// Stored configurations whose bytes the camera's memory holds broken, on the simulated USB cameras
// of both families: a store over such a slot writes the whole configuration it says it stored, so
// that the next start reads exactly what was stored; a slot whose records cannot be read is said
// when it is loaded, and keeps its bytes until a store replaces them.
#include "grabber/tests/programrunfixture.h"
#include "grabber/tests/grbtestlog.h"

#include "foundation/core/kxbase.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using namespace grbtest;

// A byte range of the camera's memory that belongs to a stored configuration.
struct tRange
{
    std::string what;
    uint32_t begin;
    uint32_t length;
};

// The byte ranges of configuration `slot` in a memory image: the header of its folder, and the
// header and the bytes of each record and sub-folder inside it.
std::vector<tRange> slotRanges(const Bytes& image, uint32_t slot)
{
    EepromRig rig(image, uint32_t(image.size()), 64);
    auto root = rig.mount();
    std::vector<tRange> ranges;
    root->scan();
    const std::string top = "cfg" + std::to_string(slot);
    KhwMemFile folder = root->findFile(top);
    if (!folder.get())
        return ranges;
    ranges.push_back({top + " header", folder->getAddress(), folder->getHeaderLength()});
    struct tFolder
    {
        KhwMemFile file;
        std::string path;
        uint32_t data; // the address of its data in the memory
    };
    std::vector<tFolder> folders{{folder, top, folder->getAddress() + folder->getHeaderLength()}};
    while (!folders.empty()) {
        tFolder directory = folders.back();
        folders.pop_back();
        if (!directory.file->isDirectory() || !directory.file->getDirectoryFileSystem()->scan())
            continue;
        KhwMemFileSystem* inside = directory.file->getDirectoryFileSystem();
        for (const std::string& name : inside->getFileNames()) {
            KhwMemFile file = inside->getFile(name);
            const uint32_t at = directory.data + file->getAddress();
            const std::string path = directory.path + "/" + name;
            ranges.push_back({path + " header", at, file->getHeaderLength()});
            if (file->isDirectory())
                folders.push_back({file, path, at + file->getHeaderLength()});
            else if (file->getSize() > 0)
                ranges.push_back({path + " bytes", at + file->getHeaderLength(), file->getSize()});
        }
    }
    std::sort(ranges.begin(), ranges.end(), [](const tRange& a, const tRange& b) { return a.begin < b.begin; });
    return ranges;
}

// Four bytes of the range flipped, spread over it (every byte of a shorter one).
Bytes broken(Bytes image, const tRange& range)
{
    const uint32_t count = std::min<uint32_t>(4, range.length);
    for (uint32_t i = 0; i < count; ++i)
        image[range.begin + i * range.length / count] ^= 0xFF;
    return image;
}

// Slot 2's settings: those of slot 1 with the description, the exposure and the strobe width of
// their own.
void slotTwoSettings(ProgramRun& run)
{
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench B");
    run.set<PROPID_CAM_EXPOSURE_TIME_F>(9.5f);
    run.change<PROPID_CAM_STROBE_WIDTH_F>(0.5f);
}
// One setting changed: the description.
void renamed(ProgramRun& run)
{
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench B2");
}

class BrokenSlots : public FamilyMemoryTest
{
protected:
    // Configurations in slots 1, 2 and 3, as the user stored them: the memory, and each slot's
    // settings as the next start reads them (by slot number). Made once per family in a test
    // program: the cases only read it.
    Bytes threeSlots(std::map<uint32_t, Bytes>& exports)
    {
        tStored& made = storedFor(GetParam().product);
        if (made.memory.empty()) {
            const std::string folder = m_dir / "stored";
            {
                ProgramRun run(at(1), folder);
                oldSettings(run);
                run.device().storeConfiguration(1, nullptr, nullptr).checkPending();
                slotTwoSettings(run);
                run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench C");
                run.set<PROPID_CAM_EXPOSURE_TIME_F>(4.0f);
                run.device().storeConfiguration(3, nullptr, nullptr).checkPending();
            }
            for (uint32_t slot = 1; slot <= 3; ++slot)
                made.exports[slot] = ProgramRun(at(slot), folder).exported();
            made.memory = fileBytes(memoryFileIn(folder));
        }
        exports = made.exports;
        return made.memory;
    }
    // That memory with the new settings stored into slot 2 where every byte takes (once per family
    // as well).
    Bytes newSlotTwo()
    {
        std::map<uint32_t, Bytes> exports;
        const Bytes before = threeSlots(exports);
        tStored& made = storedFor(GetParam().product);
        if (made.newSlotTwo.empty()) {
            ProgramRun run(at(2), folderWith(before));
            newSettings(run);
            run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
            made.newSlotTwo = run.eeprom().getImage();
        }
        return made.newSlotTwo;
    }

private:
    struct tStored
    {
        Bytes memory;
        std::map<uint32_t, Bytes> exports;
        Bytes newSlotTwo;
    };
    static tStored& storedFor(uint16_t product)
    {
        static std::map<uint16_t, tStored> made;
        return made[product];
    }
};

// Bytes of slot 2 broken at each of its ranges in turn, then a store into slot 2 from a run opened
// at slot 2: of new settings (every record changes) and of one setting changed (the other records
// are what the broken slot loaded); and from a run opened at slot 1, of slot 2's own settings (the
// records they share with slot 1 change, the others are what slot 2 held before its bytes broke). A store that returned is what the next start reads, whatever the broken bytes
// were, and slot 1 is as it was.
TEST_P(BrokenSlots, AStoreOverABrokenSlotIsWhatTheNextStartReads)
{
    std::map<uint32_t, Bytes> exports;
    const Bytes before = threeSlots(exports);
    ASSERT_NE(exports[1], exports[2]);
    const std::vector<tRange> ranges = slotRanges(before, 2);
    ASSERT_GT(ranges.size(), 4u);
    RecordProperty("ranges", int(ranges.size()));
    struct tStore
    {
        const char* what;
        uint32_t openedAt;
        void (*settings)(ProgramRun&);
    };
    const tStore stores[] = {
        {"new settings", 2, newSettings}, {"one setting changed", 2, renamed}, {"slot 2's own settings", 1, slotTwoSettings}};
    std::string failures;
    for (const tStore& store : stores) {
        for (const tRange& range : ranges) {
            const std::string folder = folderWith(broken(before, range));
            bool refused = false;
            Bytes stored;
            {
                ProgramRun run(at(store.openedAt), folder);
                store.settings(run);
                try {
                    run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                } catch (const KxBase&) {
                    refused = true;
                }
                stored = run.exported();
            }
            const std::string where = std::string(store.what) + ", " + range.what + " broken: ";
            if (!refused) {
                const grbtest::LogCapture log;
                ProgramRun next(at(2), folder);
                if (next.exported() != stored)
                    failures += where + "the store returned, and the next start reads another configuration\n";
                if (log.countContaining("out of range, using defaults") != 0 ||
                    !next.device().getConfigurationProblem().empty())
                    failures += where + "the store returned, and the next start still meets broken records\n";
            }
            // (a link of the chain of the memory's files broken: the slot before it must stay)
            if (range.what == "cfg2 header" && ProgramRun(at(1), folder).exported() != exports[1])
                failures += where + "slot 1 changed\n";
        }
    }
    EXPECT_EQ(failures, "");
}

// The bytes of the store do not all take: one write of the store lands with a byte changed, in
// each of the new configuration's ranges in turn (a part that did not keep what it acknowledged).
// The store reads the configuration back as the next start reads it: it writes it again, or fails;
// a store that returned is what the next start reads.
TEST_P(BrokenSlots, AStoreWhoseBytesDoNotTakeIsWrittenAgainOrFails)
{
    std::map<uint32_t, Bytes> exports;
    const Bytes before = threeSlots(exports);
    // Where the new configuration goes: the same store where every byte takes.
    const Bytes after = newSlotTwo();
    const std::vector<tRange> ranges = slotRanges(after, 2);
    ASSERT_GT(ranges.size(), 4u);
    std::string failures;
    size_t rewritten = 0;
    for (const tRange& range : ranges) {
        const std::string folder = folderWith(before);
        bool refused = false;
        Bytes stored;
        {
            ProgramRun run(at(2), folder);
            newSettings(run);
            run.camera().corruptEepromWrite(range.begin + range.length / 2, 1);
            const grbtest::LogCapture log;
            try {
                run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
            } catch (const KxBase&) {
                refused = true;
            }
            rewritten += log.countContaining("written again");
            stored = run.exported();
        }
        if (!refused && ProgramRun(at(2), folder).exported() != stored)
            failures += range.what + " written wrong: the store returned, and the next start reads another configuration\n";
    }
    EXPECT_EQ(failures, "");
    EXPECT_GT(rewritten, 0u) << "no store read a byte back that did not take";
}

// One write of the store lands with a byte changed (in the new folder's header, in a record's
// header, in a record's bytes), and the store is cut after each of its writes in turn, those that
// write again what did not take among them: the slot is the old configuration or the new at every
// cut, as the next start reads it; a store that did not leave the new one said it failed.
TEST_P(BrokenSlots, AStoreThatWritesAgainIsOldOrNewAtEveryCut)
{
    std::map<uint32_t, Bytes> exports;
    const Bytes before = threeSlots(exports);
    const Bytes after = newSlotTwo();
    // The slot's records as the next start reads them; the version record holds the store's time.
    const auto records = [](const Bytes& image) {
        std::map<std::string, Bytes> files = slotFiles(image, 2);
        files.erase("_v");
        return files;
    };
    const std::map<std::string, Bytes> oldRecords = records(before);
    const std::map<std::string, Bytes> newRecords = records(after);
    ASSERT_NE(oldRecords, newRecords);
    const std::vector<tRange> ranges = slotRanges(after, 2);
    ASSERT_GT(ranges.size(), 4u);
    std::vector<tRange> headers;
    std::vector<tRange> data;
    for (const tRange& range : ranges)
        (range.what.find(" header") != std::string::npos ? headers : data).push_back(range);
    ASSERT_GT(headers.size(), 2u);
    ASSERT_FALSE(data.empty());
    const tRange hits[] = {ranges.front(), headers[headers.size() / 2], data[data.size() / 2]};
    std::string failures;
    uint32_t cuts = 0;
    for (const tRange& hit : hits) {
        const uint32_t address = hit.begin + hit.length / 2;
        // The writes of the store whose byte does not take, uncut.
        uint32_t writes = 0;
        {
            ProgramRun run(at(2), folderWith(before));
            newSettings(run);
            run.camera().corruptEepromWrite(address, 1);
            const uint32_t start = run.eeprom().getWriteCount();
            run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
            writes = run.eeprom().getWriteCount() - start;
            EXPECT_EQ(records(run.eeprom().getImage()), newRecords) << hit.what;
        }
        for (uint32_t k = 0; k < writes; ++k, ++cuts) {
            const std::string folder = folderWith(before);
            bool reported = false;
            std::string said;
            {
                ProgramRun run(at(2), folder);
                newSettings(run);
                run.camera().corruptEepromWrite(address, 1);
                run.eeprom().cutWritesAfter(k);
                try {
                    run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                } catch (const std::exception& e) {
                    reported = true;
                    said = e.what();
                }
            }
            const std::map<std::string, Bytes> found = records(fileBytes(memoryFileOf(folder)));
            const std::string at = hit.what + " written wrong, cut after write " + std::to_string(k) + " of " +
                                   std::to_string(writes) + ": ";
            if (found != oldRecords && found != newRecords)
                failures += at + "the slot is neither the old configuration nor the new\n";
            else if (found != newRecords && !reported)
                failures += at + "the store reported success\n";
            else if (reported && said.find(found == oldRecords ? "still holds what was stored before" : "holds this store") ==
                                     std::string::npos)
                failures += at + "the failure does not say what the slot holds: " + said + "\n";
        }
    }
    RecordProperty("cuts", int(cuts));
    EXPECT_EQ(failures, "");
}

// A header inside a stored configuration broken: its records after it cannot be read. Loaded, the
// slot says so (which slot, which records), in the log and to the window; a store into another slot
// keeps its bytes as they are; a store over it replaces them, and then it loads whole.
TEST_P(BrokenSlots, ABrokenConfigurationIsSaidAndKeptUntilStoredOver)
{
    std::map<uint32_t, Bytes> exports;
    const Bytes before = threeSlots(exports);
    const std::vector<tRange> ranges = slotRanges(before, 2);
    // the header of a record in the middle of the folder
    std::vector<tRange> headers;
    for (const tRange& range : ranges)
        if (range.what.find('/') != std::string::npos && range.what.find(" header") != std::string::npos)
            headers.push_back(range);
    ASSERT_GT(headers.size(), 3u);
    const tRange& hit = headers[headers.size() / 2];
    const Bytes image = broken(before, hit);
    const std::string folder = folderWith(image);
    // The bytes of the slot's folder, wherever the memory's commits placed it.
    const auto slotBytes = [](const Bytes& memory) {
        EepromRig rig(memory, uint32_t(memory.size()), 64);
        auto root = rig.mount();
        root->scan();
        KhwMemFile folder = root->findFile("cfg2");
        if (!folder.get())
            return Bytes();
        const KuMemChunk bytes = folder->readChunk(0, folder->getSize());
        return Bytes(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    };
    {
        const grbtest::LogCapture log;
        ProgramRun run(at(2), folder);
        const std::string said = run.device().getConfigurationProblem();
        EXPECT_EQ(said.rfind("Configuration 2 was read in part: ", 0), 0u) << hit.what << ": " << said;
        EXPECT_NE(said.find(" take their defaults, because the camera's memory holds records of it that cannot be read"),
                  std::string::npos)
            << said;
        EXPECT_EQ(log.countContaining("Configuration 2 was read in part: "), 1u);
        // The settings go on, and a store into another slot leaves the broken one's bytes alone.
        run.set<PROPID_CAM_EXPOSURE_TIME_F>(7.0f);
        run.device().storeConfiguration(3, nullptr, nullptr).checkPending();
    }
    ASSERT_FALSE(slotBytes(image).empty());
    EXPECT_TRUE(slotBytes(fileBytes(memoryFileOf(folder))) == slotBytes(image)) << "the broken slot's bytes changed";
    {
        ProgramRun first(at(1), folder);
        EXPECT_EQ(first.exported(), exports[1]);
        EXPECT_EQ(first.device().getConfigurationProblem(), "");
    }
    // Stored over, it loads whole.
    Bytes stored;
    {
        ProgramRun run(at(2), folder);
        newSettings(run);
        run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
        stored = run.exported();
    }
    ProgramRun next(at(2), folder);
    EXPECT_EQ(next.device().getConfigurationProblem(), "");
    EXPECT_EQ(next.exported(), stored);
}

// The header of slot 2's folder broken, a link of the chain of the memory's files: the memory is
// not set aside whole. The file stays as it is when the camera is plugged (a copy of its bytes is
// kept beside it), the configurations around the broken one load as stored, and slot 2 is said to
// be unreadable when it is loaded.
TEST_P(BrokenSlots, ABreakInTheChainKeepsTheIntactConfigurations)
{
    std::map<uint32_t, Bytes> exports;
    const Bytes before = threeSlots(exports);
    const std::vector<tRange> ranges = slotRanges(before, 2);
    ASSERT_EQ(ranges.front().what, "cfg2 header");
    const Bytes image = broken(before, ranges.front());
    const std::string folder = folderWith(image);
    const std::string file = memoryFileOf(folder);
    {
        ::testing::internal::CaptureStderr();
        ProgramRun run(at(1), folder);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("whose chain of files is broken"), std::string::npos) << said;
        EXPECT_EQ(said.find("starts with a fresh memory"), std::string::npos) << said;
        EXPECT_EQ(run.exported(), exports[1]);
        EXPECT_EQ(run.device().getConfigurationProblem(), "");
    }
    EXPECT_TRUE(fileBytes(file) == image) << "the memory file changed";
    EXPECT_TRUE(fileBytes(file + ".unread-1") == image) << "no copy of the bytes beside the file";
    EXPECT_FALSE(std::filesystem::exists(file + ".unread-2")) << "a copy at each plug";
    EXPECT_EQ(ProgramRun(at(3), folder).exported(), exports[3]);
    ProgramRun lost(at(2), folder);
    EXPECT_NE(lost.device().getConfigurationProblem().find("Configuration 2 is not found"), std::string::npos)
        << lost.device().getConfigurationProblem();
}

// The data bytes of each record of slot 2 broken in turn: the records carry no check of their data,
// so a changed value that a setting can still take is read as stored; a value that none can take
// is said at load with the record's other troubles (which slot, which settings took their
// defaults), not in the log alone.
TEST_P(BrokenSlots, AValueThatCannotBeUsedIsSaidAtLoad)
{
    std::map<uint32_t, Bytes> exports;
    const Bytes before = threeSlots(exports);
    std::string failures;
    size_t rejected = 0;
    for (const tRange& range : slotRanges(before, 2)) {
        if (range.what.find(" bytes") == std::string::npos)
            continue;
        const std::string folder = folderWith(broken(before, range));
        const grbtest::LogCapture log;
        ProgramRun run(at(2), folder);
        const std::string said = run.device().getConfigurationProblem();
        const std::string marker = "readBits property \"";
        for (const std::string& line : log.lines) {
            if (line.find("out of range, using defaults") == std::string::npos)
                continue;
            ++rejected;
            const size_t from = line.find(marker) + marker.size();
            const std::string name = line.substr(from, line.find('"', from) - from);
            if (said.find("Configuration 2 holds values that cannot be used") == std::string::npos ||
                said.find(name) == std::string::npos)
                failures += range.what + " broken: " + name + " took its default, and the load says \"" + said + "\"\n";
        }
        if (!said.empty() && log.countContaining(said) != 1)
            failures += range.what + " broken: the problem is not in the log once\n";
    }
    EXPECT_EQ(failures, "");
    EXPECT_GT(rejected, 0u) << "no broken record held a value out of range";
    // An intact slot says nothing.
    EXPECT_EQ(ProgramRun(at(2), folderWith(before)).device().getConfigurationProblem(), "");
}

INSTANTIATE_TEST_SUITE_P(Families, BrokenSlots,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 2}, tFamily{"Fpga", 0xFC12, true, 2}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

} // namespace
