// A simulated USB camera of either family started through the device as the program starts it:
// plugged with its memory kept in a file, opened, an image grabbed, its settings stored, closed;
// then started again on the memory the first start left. Run with --gtest_repeat, the test counts starts by the thousand.
#include "grabber/tests/programrunfixture.h"

#include "grabber/kgrbbase.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Registered before main runs the tests: the folder must be named before the first request.
[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using namespace grbtest;

class FreshStart : public FamilyMemoryTest
{
};

TEST_P(FreshStart, TheCameraOpensGrabsAndClosesOnAFreshAndOnAKeptMemory)
{
    for (const char* start : {"fresh memory", "kept memory"}) {
        SCOPED_TRACE(start);
        ProgramRun run(GetParam(), m_dir.path());
        const auto [rows, format] = firstPortImage(*run.device().getGrabber());
        EXPECT_GT(format.getWidth(), 0u);
        EXPECT_EQ(rows.size(), size_t(format.getLineBytes()) * format.getHeight());
        EXPECT_FALSE(run.device().isConfigurationModified());
        run.device().storeConfiguration(1, nullptr, nullptr).checkPending();
    }
    EXPECT_FALSE(memoryFileIn(m_dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Families, FreshStart,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

} // namespace
