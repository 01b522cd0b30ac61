// Stores into a camera memory with a broken header at its root (a configuration's folder, the boot
// image's "FW", "SIZE"), on the simulated USB cameras of both families, through the device as the
// window stores: the first store after the break, cut after any of its writes, leaves the slot as
// it was or as stored, never a configuration the user had replaced; the bytes the start said it
// keeps stay as they are through the stores of later runs; and no value of "SIZE" keeps the
// camera from opening.
#include "grabber/tests/programrunfixture.h"

#include "foundation/core/kxbase.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using namespace grbtest;

// The bytes of the image that a start cannot read and keeps.
std::vector<KuRangeSet::tRange> keptRanges(const Bytes& image)
{
    EepromRig rig(image, uint32_t(image.size()), 64);
    auto root = rig.mount();
    root->scan();
    return root->getSetAside().getRanges();
}

// The image with a byte of the header of the file inverted (the middle one by default).
Bytes brokenHeader(const Bytes& image, const std::string& name, uint32_t byte = UINT32_MAX)
{
    const tRootFile file = rootFiles(image).at(name);
    Bytes broken = image;
    broken[file.address + (byte == UINT32_MAX ? file.headerLength / 2 : byte)] ^= 0xFF;
    return broken;
}

// One setting changed: the description.
void renamed(ProgramRun& run)
{
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench D");
}

// Slot 2's records as the next start reads them; the version record holds the store's time.
std::map<std::string, Bytes> slotTwo(const Bytes& image)
{
    std::map<std::string, Bytes> files = slotFiles(image, 2);
    files.erase("_v");
    return files;
}

class BrokenHeaderStores : public FamilyMemoryTest
{
protected:
    struct tStored
    {
        Bytes memory;
        // Slot 2 as first stored, then replaced: its records are still in the memory's bytes.
        Bytes replaced;
        Bytes slotTwo;
    };
    // Slot 1 stored, then slot 2 twice (made once per family in a test program).
    const tStored& stored()
    {
        static std::map<uint16_t, tStored> made;
        tStored& stored = made[GetParam().product];
        if (stored.memory.empty()) {
            const std::string folder = m_dir / "stored";
            storeTwoSlots(at(1), folder, "bench A2", 6.5f);
            stored.replaced = fileBytes(memoryFileIn(folder));
            {
                ProgramRun run(at(2), folder);
                run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench B");
                run.set<PROPID_CAM_EXPOSURE_TIME_F>(9.5f);
                run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
            }
            stored.slotTwo = ProgramRun(at(2), folder).exported();
            stored.memory = fileBytes(memoryFileIn(folder));
        }
        return stored;
    }
};

// One byte of a header broken (a configuration's folder, "FW", "SIZE"; a byte of the link in two
// of them), then new settings stored
// into slot 2, where every write takes and where one lands with a byte changed, cut after each of
// the store's writes in turn: the next start finds slot 2's records as the broken memory showed
// them or as stored, never those of the configuration it held before that, and slot 1's as they
// were; a store that did not leave the new one said it failed.
TEST_P(BrokenHeaderStores, TheFirstStoreAfterABreakIsOldOrNewAtEveryCut)
{
    const tStored& made = stored();
    const std::map<std::string, Bytes> replaced = slotTwo(made.replaced);
    ASSERT_NE(replaced, slotTwo(made.memory));
    std::string failures;
    uint32_t cuts = 0;
    uint32_t neither = 0;
    uint32_t older = 0;
    // (a byte of the link, whose other byte still tells where it led, or a byte after it)
    const std::pair<const char*, uint32_t> headers[] = {{"cfg1", 4}, {"cfg2", UINT32_MAX}, {"FW", 5}, {"SIZE", UINT32_MAX}};
    for (const auto& [name, byte] : headers) {
        const Bytes image = brokenHeader(made.memory, name, byte);
        const std::map<std::string, Bytes> oldRecords = slotTwo(image);
        const std::map<std::string, Bytes> slotOne = slotFiles(image, 1);
        for (const bool wrongWrite : {false, true}) {
            const std::string what = std::string("\"") + name + "\" header broken" +
                                     (wrongWrite ? ", a write landing changed" : "") + ": ";
            // The store uncut: its writes, and what it leaves; the byte written wrong is one of
            // the new folder's header (where the same store puts it when every byte takes).
            uint32_t wrongAt = 0;
            if (wrongWrite) {
                const std::string folder = folderWith(image);
                {
                    ProgramRun run(at(2), folder);
                    newSettings(run);
                    run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                }
                const tRootFile written = rootFiles(fileBytes(memoryFileOf(folder))).at("cfg2");
                wrongAt = written.address + written.headerLength / 2;
            }
            uint32_t writes = 0;
            std::map<std::string, Bytes> newRecords;
            {
                const std::string folder = folderWith(image);
                try {
                    ProgramRun run(at(2), folder);
                    newSettings(run);
                    if (wrongWrite)
                        run.camera().corruptEepromWrite(wrongAt, 1);
                    const uint32_t start = run.eeprom().getWriteCount();
                    run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                    writes = run.eeprom().getWriteCount() - start;
                } catch (const std::exception& e) {
                    failures += what + "the store failed: " + e.what() + "\n";
                    continue;
                }
                newRecords = slotTwo(fileBytes(memoryFileOf(folder)));
            }
            if (newRecords == oldRecords || newRecords.empty()) {
                failures += what + "the store left no new configuration\n";
                continue;
            }
            for (uint32_t k = 0; k < writes; ++k, ++cuts) {
                const std::string folder = folderWith(image);
                bool reported = false;
                {
                    ProgramRun run(at(2), folder);
                    newSettings(run);
                    if (wrongWrite)
                        run.camera().corruptEepromWrite(wrongAt, 1);
                    run.eeprom().cutWritesAfter(k);
                    try {
                        run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                    } catch (const std::exception&) {
                        reported = true;
                    }
                }
                const Bytes after = fileBytes(memoryFileOf(folder));
                const std::map<std::string, Bytes> found = slotTwo(after);
                const std::string at = what + "cut after write " + std::to_string(k) + " of " + std::to_string(writes) + ": ";
                if (found == replaced) {
                    ++older;
                    failures += at + "slot 2 holds the configuration it held before the one the memory showed\n";
                } else if (found != oldRecords && found != newRecords) {
                    ++neither;
                    failures += at + "slot 2 is neither the old configuration nor the new\n";
                } else if (found != newRecords && !reported) {
                    failures += at + "the store reported success\n";
                }
                if (slotFiles(after, 1) != slotOne)
                    failures += at + "slot 1 changed\n";
            }
        }
    }
    std::printf("%s: %u cuts, %u neither old nor new, %u an older configuration\n", GetParam().name, cuts, neither, older);
    RecordProperty("cuts", int(cuts));
    EXPECT_GT(cuts, 0u);
    EXPECT_EQ(failures, "");
}

// One byte of the header of slot 1's or slot 2's folder broken: the start says which bytes it
// keeps; two runs then store twice each (slot 2 and slot 3, the second run after the first's
// stores made the chain whole again): the kept bytes are as they were after each run, and a
// start still keeps them.
TEST_P(BrokenHeaderStores, TheBytesSaidKeptStayAsTheyAreInLaterRuns)
{
    const tStored& made = stored();
    std::string failures;
    for (const char* name : {"cfg1", "cfg2"}) {
        const Bytes image = brokenHeader(made.memory, name);
        const std::vector<KuRangeSet::tRange> kept = keptRanges(image);
        ASSERT_FALSE(kept.empty()) << name;
        const std::string folder = folderWith(image);
        const auto changedBytes = [&] {
            const Bytes now = fileBytes(memoryFileOf(folder));
            uint32_t changed = 0;
            for (const KuRangeSet::tRange& r : kept)
                for (uint64_t i = r.start; i < r.start + r.count; ++i)
                    changed += now[i] != image[i];
            return changed;
        };
        for (int runs = 1; runs <= 2; ++runs) {
            const std::string what = std::string("\"") + name + "\" header broken, run " + std::to_string(runs) + ": ";
            ::testing::internal::CaptureStderr();
            bool capturing = true;
            std::string said;
            try {
                ProgramRun run(at(2), folder);
                said = ::testing::internal::GetCapturedStderr();
                capturing = false;
                newSettings(run);
                run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
                renamed(run);
                run.device().storeConfiguration(3, nullptr, nullptr).checkPending();
            } catch (const std::exception& e) {
                if (capturing)
                    ::testing::internal::GetCapturedStderr();
                failures += what + "a store failed: " + e.what() + "\n";
            }
            if (runs == 1) {
                for (const KuRangeSet::tRange& r : kept) {
                    const std::string bytes = "bytes " + std::to_string(r.start) + " to " +
                                              std::to_string(r.start + r.count - 1) + " cannot be read";
                    if (said.find(bytes) == std::string::npos)
                        failures += what + "the start does not say \"" + bytes + "\": " + said + "\n";
                }
            }
            if (const uint32_t changed = changedBytes(); changed != 0)
                failures += what + std::to_string(changed) + " of the bytes said kept were written over\n";
        }
        if (keptRanges(fileBytes(memoryFileOf(folder))) != kept)
            failures += std::string("\"") + name + "\" header broken: the next start does not keep the same bytes\n";
    }
    EXPECT_EQ(failures, "");
}

// Each data byte of "SIZE" set to every value in turn: the camera's memory, mounted as the camera
// mounts it, takes the size of its part and reads every file whole. Through the device, for each
// value that names a part's size (smaller parts than the camera's, which its files run past, and
// larger ones) and a few that name none: the camera opens, and the configuration loads as stored.
TEST_P(BrokenHeaderStores, NoValueOfTheSizeKeepsTheCameraFromOpening)
{
    const tStored& made = stored();
    const tRootFile size = rootFiles(made.memory).at("SIZE");
    const auto withSize = [&](uint32_t byte, uint32_t value) {
        Bytes image = made.memory;
        image[size.address + size.headerLength + byte] = uint8_t(value);
        return image;
    };
    std::string failures;
    for (uint32_t byte = 0; byte < 2; ++byte) {
        for (uint32_t value = 0; value < 256; ++value) {
            const std::string what = "SIZE byte " + std::to_string(byte) + " = " + std::to_string(value) + ": ";
            const Bytes image = withSize(byte, value);
            EepromRig rig(image, uint32_t(image.size()), 64);
            auto root = rig.mount();
            try {
                root->scan();
                if (root->getMemory().getSize() != image.size())
                    failures += what + "the memory is taken as " + std::to_string(root->getMemory().getSize()) + " bytes\n";
                for (const std::string& name : root->getFileNames()) {
                    KhwMemFile file = root->getFile(name);
                    file->readChunk(0, file->getSize());
                }
            } catch (const std::exception& e) {
                failures += what + "a file cannot be read: " + e.what() + "\n";
            }
        }
    }
    const uint32_t opened[][2] = {{1, 0x00}, {1, 0x01}, {1, 0x02}, {1, 0x04}, {1, 0x08}, {1, 0x10},
                                  {1, 0x20}, {1, 0x80}, {0, 0x10}, {0, 0x80}, {1, 0x41}, {1, 0xFF}};
    for (const auto& [byte, value] : opened) {
        const std::string what = "SIZE byte " + std::to_string(byte) + " = " + std::to_string(value) + ": ";
        try {
            ProgramRun run(at(2), folderWith(withSize(byte, value)));
            if (run.exported() != made.slotTwo)
                failures += what + "slot 2 loads otherwise than stored\n";
        } catch (const std::exception& e) {
            failures += what + "the camera does not open: " + e.what() + "\n";
        }
    }
    EXPECT_EQ(failures, "");
}

INSTANTIATE_TEST_SUITE_P(Families, BrokenHeaderStores,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 2}, tFamily{"Fpga", 0xFC12, true, 2}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

} // namespace
