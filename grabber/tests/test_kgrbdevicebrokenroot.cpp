// The headers of the camera's own files at the root of its memory, before the configurations (the
// boot image's "FW", "SIZE", the feature file, the board description), each byte inverted in turn on
// the simulated USB cameras of both families: the camera opens through the device every time; the
// configurations load as stored, or their loss is said; a store then is done and is what the next
// start reads; and no file the camera held is written over.
#include "grabber/tests/programrunfixture.h"
#include "grabber/tests/grbtestlog.h"

#include "foundation/core/kxbase.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/tests/testsupport.h"
#include "sim/fx2cameraprofile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using namespace grbtest;

// The chain of the memory's files reads whole, from the first header to the last.
bool chainWhole(const Bytes& image)
{
    EepromRig rig(image, uint32_t(image.size()), 64);
    return rig.mount()->scan();
}

class BrokenRoot : public FamilyMemoryTest
{
};

TEST_P(BrokenRoot, EveryByteOfTheCamerasOwnHeadersBrokenTheCameraOpensAndStores)
{
    // Slots 1 and 2 stored as the user stores them.
    std::map<uint32_t, Bytes> exports;
    Bytes before;
    {
        const std::string folder = m_dir / "stored";
        storeTwoSlots(at(1), folder, "bench B", 9.5f);
        for (uint32_t slot = 1; slot <= 2; ++slot)
            exports[slot] = ProgramRun(at(slot), folder).exported();
        before = fileBytes(memoryFileIn(folder));
    }
    ASSERT_NE(exports[1], exports[2]);
    const std::map<std::string, tRootFile> files = rootFiles(before);
    ASSERT_TRUE(files.count("FW") && files.count("SIZE") && files.count("cfg1") && files.count("cfg2"));

    // The files the camera cannot do without (what it is, what it can): a break that hides one
    // sets the memory aside; any other is read around.
    const sim::CameraSpec spec =
        GetParam().fpga ? sim::CameraSpec::fpgaPreset(GetParam().product) : sim::CameraSpec::preset(GetParam().product);
    std::string failures;
    int headerBytes = 0;
    int readAround = 0;
    int setAside = 0;
    for (const auto& [name, file] : files) {
        if (name.rfind("cfg", 0) == 0)
            continue;
        const bool cameraOwn = spec.files.count(name) != 0;
        for (uint32_t i = 0; i < file.headerLength; ++i) {
            ++headerBytes;
            Bytes image = before;
            image[file.address + i] ^= 0xFF;
            const std::string folder = folderWith(image);
            const std::string where = "\"" + name + "\" header byte " + std::to_string(i) + ": ";
            Bytes stored;
            std::map<std::string, tRootFile> after;
            bool fresh = false;
            try {
                ::testing::internal::CaptureStderr();
                std::unique_ptr<ProgramRun> run;
                try {
                    run = std::make_unique<ProgramRun>(at(2), folder);
                } catch (...) {
                    ::testing::internal::GetCapturedStderr();
                    throw;
                }
                const std::string said = ::testing::internal::GetCapturedStderr();
                fresh = said.find("the camera starts with a fresh memory") != std::string::npos;
                if (fresh != cameraOwn)
                    failures += where + (fresh ? "set aside whole, though the camera's own files can be read\n"
                                               : "read around, though a file the camera needs is lost\n");
                if (fresh) {
                    // The memory was set aside whole, with its bytes, and said so.
                    ++setAside;
                    if (fileBytes(memoryFileOf(folder) + ".unread-1") != image)
                        failures += where + "set aside without its bytes\n";
                } else {
                    ++readAround;
                }
                // Both configurations come back, or their loss is said in the window (slot 1 is
                // opened once this run has ended).
                if (run->exported() != exports[2] && run->device().getConfigurationProblem().empty())
                    failures += where + "slot 2 loads otherwise than stored, and nothing is said\n";
                newSettings(*run);
                run->device().storeConfiguration(2, nullptr, nullptr).checkPending();
                stored = run->exported();
            } catch (const std::exception& e) {
                failures += where + e.what() + "\n";
                continue;
            }
            after = rootFiles(fileBytes(memoryFileOf(folder)));
            // What the camera held beside the stored slot is as it was (a set-aside memory starts
            // from the camera's own files).
            if (!fresh) {
                if (!chainWhole(fileBytes(memoryFileOf(folder))))
                    failures += where + "the store left the chain of files broken\n";
                for (const auto& [other, was] : files) {
                    if (other == "cfg2" || other == "SIZE")
                        continue;
                    if (!after.count(other) || after.at(other).data != was.data)
                        failures += where + "\"" + other + "\" was written over or lost by the store\n";
                }
            }
            {
                ProgramRun next(at(2), folder);
                if (next.exported() != stored)
                    failures += where + "the next start reads another configuration than the store's\n";
                if (!next.device().getConfigurationProblem().empty())
                    failures += where + "the next start says " + next.device().getConfigurationProblem() + "\n";
            }
            ProgramRun first(at(1), folder);
            if (first.exported() != exports[1] && first.device().getConfigurationProblem().empty())
                failures += where + "slot 1 loads otherwise than stored, and nothing is said\n";
        }
    }
    RecordProperty("header bytes", headerBytes);
    RecordProperty("read around", readAround);
    RecordProperty("set aside", setAside);
    EXPECT_EQ(failures, "");
    EXPECT_GT(readAround, 0);
    EXPECT_GT(setAside, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, BrokenRoot,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 2}, tFamily{"Fpga", 0xFC12, true, 2}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

} // namespace
