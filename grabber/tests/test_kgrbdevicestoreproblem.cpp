// What a failed store says, through the device's store path on the simulated USB cameras of both
// families: the reason the camera's memory gave for refusing a write (its lock, its read-only
// folder, its full disk) comes with the failure of that very write, in words, after what the slot
// holds; a later failure of another kind says its own reason, never the earlier one.
#include "grabber/tests/programrunfixture.h"

#include "foundation/core/kxbase.h"
#include "platform/filereplace.h"
#include "platform/tests/testsupport.h"
#include "sim/eeprom24lc.h"
#include "sim/fx2cameraprofile.h"
#include "sim/simusbbus.h"
#include "sim/tests/memoryfilesteps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace {

[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using namespace grbtest;
using simtest::FileSteps;
using simtest::isMemoryFile;
using simtest::tMemoryFault;

class StoreProblem : public FamilyMemoryTest
{
protected:
    // The store's failure as raised, and what the device says of it ("" when it was done).
    static std::pair<std::string, std::string> store(ProgramRun& run, float exposure, uint32_t slot)
    {
        run.set<PROPID_CAM_EXPOSURE_TIME_F>(exposure);
        std::string raised;
        try {
            run.device().storeConfiguration(int(slot), nullptr, nullptr).checkPending();
        } catch (const KxBase& e) {
            raised = e.what();
        }
        EXPECT_EQ(raised.empty(), run.device().getStoreProblem().empty()) << raised;
        return {raised, run.device().getStoreProblem()};
    }
};

// Each refusal is said with its real reason at every store, the slot's state first.
TEST_P(StoreProblem, ARefusedStoreNamesItsRealReason)
{
    const tFamily& family = GetParam();
    for (size_t r = 0; r < std::size(simtest::kMemoryFaults); ++r) {
        const tMemoryFault& refusal = simtest::kMemoryFaults[r];
        SCOPED_TRACE(refusal.what);
        const std::string folder = m_dir / ("memories-" + std::to_string(r));
        std::filesystem::create_directories(folder);
        const sim::CameraSpec spec =
            family.fpga ? sim::CameraSpec::fpgaPreset(family.product) : sim::CameraSpec::preset(family.product);
        const std::string file = folder + "/" + sim::SimUsbBus::memoryFileName(family.product, spec.serial);
        const std::optional<FileSteps> steps = simtest::induceMemoryFault(refusal, file);
        ProgramRun run(family, folder);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("store " + std::to_string(round + 1));
            const auto [raised, problem] = store(run, 9.0f + float(round), family.slot);
            const std::string because = ": the camera's memory did not take a write, because ";
            EXPECT_EQ(problem.rfind("Configuration " + std::to_string(family.slot) + " ", 0), 0u) << problem;
            EXPECT_EQ(problem.find(because + refusal.said), problem.find(because)) << problem;
            EXPECT_NE(problem.find(because), std::string::npos) << problem;
            EXPECT_NE(problem.find(refusal.meaning), std::string::npos) << problem;
            EXPECT_EQ(problem.find("::"), std::string::npos) << problem;
            EXPECT_EQ(problem.find("code"), std::string::npos) << problem;
            // (the log's text keeps the details, with the same reason)
            EXPECT_NE(raised.find(refusal.meaning), std::string::npos) << raised;
        }
    }
}

// A store refused for a full disk, then one that fails for another cause once the disk has room
// (the memory's part takes no more writes, without a word of why): the second says no full disk;
// a store that is done afterwards says nothing.
TEST_P(StoreProblem, AFailureOfAnotherKindAfterARefusalCarriesNotItsReason)
{
    const tFamily& family = GetParam();
    ProgramRun run(family, m_dir.path());
    {
        const FileSteps full([](const std::string& path, platform::eFileStep step) {
            return step == platform::eFileStep::WRITE && isMemoryFile(path) ? ENOSPC : 0;
        });
        const auto [raised, problem] = store(run, 9.0f, family.slot);
        ASSERT_NE(problem.find("\" is full"), std::string::npos) << problem;
        ASSERT_NE(raised.find("is full"), std::string::npos) << raised;
    }
    run.eeprom().cutWritesAfter(0);
    const auto [raised, problem] = store(run, 10.0f, family.slot);
    run.eeprom().takeWritesAgain();
    ASSERT_FALSE(raised.empty()) << "the store with writes refused returned";
    for (const std::string& said : {raised, problem}) {
        EXPECT_EQ(said.find("full"), std::string::npos) << "the earlier reason came with a later failure: " << said;
        EXPECT_EQ(said.find("No space"), std::string::npos) << said;
    }
    EXPECT_NE(problem.find(": the camera's memory did not take a write, because the device refused the request."),
              std::string::npos)
        << problem;
    const auto [doneRaised, doneProblem] = store(run, 11.0f, family.slot);
    EXPECT_EQ(doneRaised, "");
    EXPECT_EQ(doneProblem, "");
}

INSTANTIATE_TEST_SUITE_P(Families, StoreProblem,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

} // namespace
