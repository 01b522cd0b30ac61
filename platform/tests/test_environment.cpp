/*
 * Tests the environment and folder helpers: variable lookup that ignores letter case,
 * Windows-style %NAME% expansion, the mapping of Windows folder names onto the configuration, data
 * and private folders, and creation of the per-user private folder. Each test sets or clears every
 * variable it relies on through ScopedEnv, and uses a TempDir where it needs a real folder.
 */
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using zeltest::ScopedEnv;
using zeltest::TempDir;

namespace {

// Uses lstat rather than stat so a symbolic link reports its own type, not its target's. A failed
// call is recorded as a test failure and the zeroed mode is returned, so the checks that follow
// fail too.
mode_t modeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

} // namespace

// One mixed-case variable is read back in three spellings. A name set nowhere and the empty name
// both give an empty optional.
TEST(PlatformEnvironment, VariablesAreFoundIgnoringLetterCase)
{
    ScopedEnv a("ZelTestMixedCase", std::string("value-1"));
    EXPECT_EQ(platform::getEnvironmentVariable("ZelTestMixedCase"), "value-1");
    EXPECT_EQ(platform::getEnvironmentVariable("ZELTESTMIXEDCASE"), "value-1");
    EXPECT_EQ(platform::getEnvironmentVariable("zeltestmixedcase"), "value-1");
    EXPECT_FALSE(platform::getEnvironmentVariable("ZELTEST_NOT_SET_ANYWHERE"));
    EXPECT_FALSE(platform::getEnvironmentVariable(""));
}

TEST(PlatformEnvironment, ExpandsReferencesAsWindowsDoes)
{
    ScopedEnv a("ZELTEST_A", std::string("alpha"));
    ScopedEnv b("ZELTEST_B", std::string("b%ZELTEST_A%"));   // values are not expanded again
    ScopedEnv u("ZELTEST_UNSET", std::nullopt);
    // Expansion scans left to right, and an unset reference keeps its text without its closing
    // percent being reused. So %ZELTEST_UNSET%ZELTEST_A% is left whole, because after the unset
    // pair only a dangling A% remains. %ZELTEST_UNSET%%ZELTEST_A% holds a second full pair and
    // becomes %ZELTEST_UNSET%alpha. A lone percent, %% (whose empty name is never set) and an
    // unclosed reference stay as written.
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"%ZELTEST_A%", "alpha"},
        {"x%zeltest_a%y", "xalphay"},
        {"%ZELTEST_A%%ZELTEST_A%", "alphaalpha"},
        {"%ZELTEST_B%", "b%ZELTEST_A%"},
        {"%ZELTEST_UNSET%/x", "%ZELTEST_UNSET%/x"},
        {"%ZELTEST_UNSET%ZELTEST_A%", "%ZELTEST_UNSET%ZELTEST_A%"},
        {"%ZELTEST_UNSET%%ZELTEST_A%", "%ZELTEST_UNSET%alpha"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"a%ZELTEST_A", "a%ZELTEST_A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::expandEnvironmentStrings(c.in), std::string(c.out)) << c.in;
}

// TEMP and TMP resolve to the private folder under XDG_RUNTIME_DIR, APPDATA to the configuration
// folder and CommonProgramFiles to the data folder. Each of these names is matched in any letter
// case.
TEST(PlatformEnvironment, WindowsFolderNamesMapToThePlatformFolders)
{
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    ScopedEnv data("ZELBART_DATA_DIR", dir / "data");
    ScopedEnv temp("TEMP", std::string("/tmp"));   // never used: the private folder wins
    EXPECT_EQ(platform::expandEnvironmentStrings("%temp%"), dir / "zelbart");
    EXPECT_EQ(platform::expandEnvironmentStrings("%TMP%/x"), dir / "zelbart/x");
    EXPECT_EQ(platform::expandEnvironmentStrings("%APPDATA%"), dir / "config");
    EXPECT_EQ(platform::expandEnvironmentStrings("%CommonProgramFiles%"), dir / "data");
}

// With XDG_CONFIG_HOME and HOME both cleared, APPDATA has no folder, so its expansion fails and
// explains why through the out string. Text without references still expands, since it asks for no
// folder.
TEST(PlatformEnvironment, ExpansionFailsWhenAFolderCannotBeDetermined)
{
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(platform::userConfigBase());
    std::string problem;
    EXPECT_FALSE(platform::expandEnvironmentStrings("%APPDATA%", &problem));
    EXPECT_EQ(problem, "the configuration folder cannot be found: neither XDG_CONFIG_HOME nor HOME is set");
    EXPECT_EQ(platform::expandEnvironmentStrings("no reference"), "no reference");
}

TEST(PlatformFolders, PrivateFolderIsCreatedForTheUserAlone)
{
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    const auto folder = platform::privateUserFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, dir / "zelbart");
    EXPECT_TRUE(S_ISDIR(modeOf(*folder)));
    EXPECT_EQ(modeOf(*folder) & 0777, 0700u);

    // an existing folder of ours with a loose mode is narrowed
    ASSERT_EQ(chmod(folder->c_str(), 0755), 0);
    ASSERT_TRUE(platform::privateUserFolder());
    EXPECT_EQ(modeOf(*folder) & 0777, 0700u);
}

// The name is accepted only as a real directory. A symbolic link and a regular file in its place
// are each refused with their own reason.
TEST(PlatformFolders, PrivateFolderRefusesALinkOrAFile)
{
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    // The link points at a real 0700 directory, so the refusal must come from the link itself, not
    // from its target.
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "zelbart").c_str()), 0);
    std::string problem;
    EXPECT_FALSE(platform::privateUserFolder(&problem));
    EXPECT_EQ(problem, "the private folder " + (dir / "zelbart") + " cannot be made: a symbolic link is in its place");
    ASSERT_EQ(unlink((dir / "zelbart").c_str()), 0);
    zeltest::writeFile(dir / "zelbart", "not a folder");
    EXPECT_FALSE(platform::privateUserFolder(&problem));
    EXPECT_EQ(problem, "the private folder " + (dir / "zelbart") + " cannot be made: a file is in its place");
    // a runtime folder that is not there: the system's reason
    ScopedEnv missing("XDG_RUNTIME_DIR", dir / "missing");
    EXPECT_FALSE(platform::privateUserFolder(&problem));
    EXPECT_EQ(problem, "the private folder " + (dir / "missing/zelbart") + " cannot be made: No such file or directory");
}

// A relative XDG_RUNTIME_DIR is ignored. The fallback in /tmp carries the effective user id, so
// each user gets a separate folder, also with mode 0700.
TEST(PlatformFolders, WithoutARuntimeFolderTheUserFolderInTmpIsUsed)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::string("relative/path"));
    const auto folder = platform::privateUserFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, "/tmp/zelbart-" + std::to_string(geteuid()));
    EXPECT_EQ(modeOf(*folder) & 0777, 0700u);
}

TEST(PlatformFolders, ConfigurationAndDataFolders)
{
    {
        ScopedEnv config("XDG_CONFIG_HOME", std::string("/cfg"));
        EXPECT_EQ(platform::userConfigBase(), "/cfg");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv home("HOME", std::string("/home/u"));
        EXPECT_EQ(platform::userConfigBase(), "/home/u/.config");
    }
    // the state that outlives a run: an absolute XDG_STATE_HOME, else below HOME, else none
    struct StateCase
    {
        std::optional<std::string> state, home, expected;
    } stateCases[] = {
        {"/st", "/home/u", "/st"},
        {std::nullopt, "/home/u", "/home/u/.local/state"},
        {"relative", "/home/u", "/home/u/.local/state"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // A relative XDG_STATE_HOME counts as unset. With neither variable set the result is an empty
    // optional, which compares equal to the nullopt expected.
    for (const StateCase& c : stateCases) {
        ScopedEnv state("XDG_STATE_HOME", c.state);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::userStateBase(), c.expected) << c.state.value_or("(unset)");
    }
    {
        ScopedEnv data("ZELBART_DATA_DIR", std::nullopt);
        const std::string d = platform::dataFolder();
        // Only the share/zelbart ending is fixed when ZELBART_DATA_DIR is unset, so only that
        // ending is checked.
        EXPECT_TRUE(d.ends_with("/share/zelbart")) << d;
    }
}
