/*
 * Tests the screen-saver hold counter. screenSaverInhibit and screenSaverRelease keep a count of
 * holds: the first hold switches the saver off, and the last release restores the state set by
 * screenSaverSetSystemState. screenSaverFailNextSwitch makes the next switch fail with a given
 * code, which must show through getLastError while the count still moves. The fixture resets the
 * count, the injected failure and the state before each case, so no case depends on what an
 * earlier one left.
 */
#include "platform/lasterror.h"
#include "platform/screensaver.h"

#include <gtest/gtest.h>

namespace {

// Every case starts with no hold and an active screen saver.
struct PlatformScreenSaver : ::testing::Test
{
    void SetUp() override
    {
        // Releases until the count reaches zero, so holds left by an earlier case, for example one
        // that stopped at a failed expectation, do not carry over.
        while (platform::screenSaverInhibitCount() > 0)
            platform::screenSaverRelease();
        // Code 0 clears any failure a previous case injected but did not use up.
        platform::screenSaverFailNextSwitch(0);
        platform::screenSaverSetSystemState(true);
    }
};

} // namespace

TEST_F(PlatformScreenSaver, HoldsAreCountedAndTheLastRestoresTheSavedState)
{
    struct Case
    {
        bool before;  // the state the user had
        int holds;
    } cases[] = {{true, 1}, {true, 2}, {false, 1}, {false, 3}};
    for (const auto& c : cases) {
        platform::screenSaverSetSystemState(c.before);
        for (int i = 0; i < c.holds; ++i) {
            EXPECT_TRUE(platform::screenSaverInhibit());
            EXPECT_FALSE(platform::screenSaverActive());
        }
        EXPECT_EQ(platform::screenSaverInhibitCount(), c.holds);
        // closing all but one changes nothing
        for (int i = 1; i < c.holds; ++i) {
            EXPECT_TRUE(platform::screenSaverRelease());
            EXPECT_FALSE(platform::screenSaverActive()) << "hold " << i << " of " << c.holds;
        }
        EXPECT_TRUE(platform::screenSaverRelease());
        EXPECT_EQ(platform::screenSaverActive(), c.before);
        EXPECT_EQ(platform::screenSaverInhibitCount(), 0);
    }
}

TEST_F(PlatformScreenSaver, ReleaseWithoutHoldChangesNothing)
{
    platform::screenSaverSetSystemState(false);
    EXPECT_TRUE(platform::screenSaverRelease());
    EXPECT_EQ(platform::screenSaverInhibitCount(), 0);
    EXPECT_FALSE(platform::screenSaverActive());
}

TEST_F(PlatformScreenSaver, FailedSwitchReportsItsCodeAndKeepsTheCount)
{
    platform::screenSaverFailNextSwitch(platform::ERROR_ACCESS_DENIED);
    // The failed switch still counts the hold, so the count is 1 while the saver stays active.
    EXPECT_FALSE(platform::screenSaverInhibit());
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::screenSaverInhibitCount(), 1);
    EXPECT_TRUE(platform::screenSaverActive());  // the switch did not happen
    platform::screenSaverFailNextSwitch(platform::ERROR_GEN_FAILURE);
    // A failed release still counts down, so the count goes from 1 to 0 even though the switch
    // reported an error.
    EXPECT_FALSE(platform::screenSaverRelease());
    EXPECT_EQ(platform::getLastError(), platform::ERROR_GEN_FAILURE);
    EXPECT_EQ(platform::screenSaverInhibitCount(), 0);
}
