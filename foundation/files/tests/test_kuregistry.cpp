/*
 * Tests kuReadRegistryDword and kuReadRegistryString against values written with
 * platform::setRegistryValue while ZELBART_REGISTRY_DIR points at a fresh temporary directory.
 * Before each test the fixture writes three values under the current-user root and one under the
 * local-machine root. The tests check that the boolean argument picks the root, that a value of
 * the wrong type is refused, that key and value names match in any case, and that expandable
 * strings are expanded only when the caller allows it. They also check that every failure leaves
 * the output argument as it was.
 */
#include "foundation/files/kuregistry.h"
#include "platform/registry.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

using platform::Registry;
using platform::RegistryRoot;
using zeltest::ScopedEnv;
using zeltest::TempDir;

namespace {

class KuRegistry : public ::testing::Test
{
protected:
    // SetUp runs after the fixture's members are built, so both environment variables are already
    // set when these values are written.
    void SetUp() override
    {
        // The DWORD 0xFFFFFFFE has its top bit set; ReadsDwordsOfEitherRoot expects it back as the
        // int -2, so the 32 bits come back reinterpreted as a signed value.
        platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode",
                                   Registry::tValue::makeDword(0xFFFFFFFE));
        platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Name",
                                   Registry::tValue::makeString("brisko"));
        // Refers to ZELTEST_BASE, which m_base sets to "/base", so an expanded read yields
        // "/base/sub".
        platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Where",
                                   Registry::tValue::makeExpandString("%ZELTEST_BASE%/sub"));
        // This is the only value under the local-machine root, so reading it with false proves the
        // flag switches roots.
        platform::setRegistryValue(RegistryRoot::LocalMachine, "Software\\Zelbart\\UsbDriver",
                                   "UsbQueueModeOverride", Registry::tValue::makeDword(2));
    }
    // Declared first so its path exists before m_regDir uses it; members are destroyed in reverse
    // order, so the directory outlives both variables.
    TempDir m_dir;
    ScopedEnv m_regDir{"ZELBART_REGISTRY_DIR", m_dir.path()};
    ScopedEnv m_base{"ZELTEST_BASE", std::string("/base")};
};

} // namespace

TEST_F(KuRegistry, ReadsDwordsOfEitherRoot)
{
    int value = 0;
    EXPECT_TRUE(kuReadRegistryDword(true, "Software\\Zelbart\\Brisko", "Mode", value));
    EXPECT_EQ(value, -2);
    EXPECT_TRUE(kuReadRegistryDword(false, "Software\\Zelbart\\UsbDriver", "UsbQueueModeOverride", value));
    EXPECT_EQ(value, 2);
}

TEST_F(KuRegistry, EveryFailureLeavesTheOutputUnchanged)
{
    struct Case
    {
        // true selects the current-user root, false the local-machine root.
        bool currentUser;
        const char* key;
        const char* name;
    } cases[] = {
        {true, "Software\\Zelbart\\Brisko", "Missing"},
        {true, "Software\\Zelbart\\Missing", "Mode"},
        {false, "Software\\Zelbart\\Brisko", "Mode"},   // only in HKEY_CURRENT_USER
        {true, "Software\\Zelbart\\Brisko", "Name"},    // a string, not a DWORD
    };
    // Each case fails a different way: missing value name, missing key, wrong root, and a string
    // read as a DWORD.
    for (const auto& c : cases) {
        // 77 is a sentinel; any write on a failure path would change it.
        int value = 77;
        EXPECT_FALSE(kuReadRegistryDword(c.currentUser, c.key, c.name, value)) << c.name;
        EXPECT_EQ(value, 77);
    }
    std::string text = "unchanged";
    // Mode is a DWORD, so a string read fails even with expansion allowed.
    EXPECT_FALSE(kuReadRegistryString(true, "Software\\Zelbart\\Brisko", "Mode", text, true));
    // Where is an expandable string; with expansion forbidden the read fails rather than returning
    // the raw text.
    EXPECT_FALSE(kuReadRegistryString(true, "Software\\Zelbart\\Brisko", "Where", text, false));
    EXPECT_FALSE(kuReadRegistryString(false, "Software\\Zelbart\\Brisko", "Name", text, true));
    EXPECT_EQ(text, "unchanged");
}

TEST_F(KuRegistry, ReadsStringsAndExpandsExpandableOnesWhenAllowed)
{
    std::string text;
    // Key and name differ in case from how they were written, yet both are found.
    EXPECT_TRUE(kuReadRegistryString(true, "SOFTWARE\\zelbart\\brisko", "name", text, false));
    EXPECT_EQ(text, "brisko");
    EXPECT_TRUE(kuReadRegistryString(true, "Software\\Zelbart\\Brisko", "Where", text, true));
    EXPECT_EQ(text, "/base/sub");
}

TEST_F(KuRegistry, AnExpansionThatFailsIsAFailure)
{
    platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Conf",
                               Registry::tValue::makeExpandString("%APPDATA%/x"));
    // With XDG_CONFIG_HOME and HOME unset, %APPDATA% is expected to have nothing to expand to, and
    // that failed expansion must fail the whole read.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    std::string text = "unchanged";
    EXPECT_FALSE(kuReadRegistryString(true, "Software\\Zelbart\\Brisko", "Conf", text, true));
    EXPECT_EQ(text, "unchanged");
}
