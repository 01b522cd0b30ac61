/*
 * Tests how kuSpecialDir builds the path for a kind of file from a base name, an extension and an
 * override name. An override variable gives the complete path, a registry value gives the folder,
 * and otherwise each kind has its own fall-back folder. The fixture points the registry storage
 * and the runtime, configuration and data folders into a temporary folder, and unsets two override
 * variables, so the host's settings cannot change the results. It also checks that environment
 * lookups give an empty string for unset variables.
 */
#include "foundation/files/kuprogrampaths.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/log/tests/logcapture.h"
#include "platform/registry.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

using platform::Registry;
using platform::RegistryRoot;
using zeltest::ScopedEnv;
using zeltest::TempDir;

namespace {

// A world of its own: registry, runtime, configuration and data folders in a temporary folder.
class KuSpecialDir : public ::testing::Test
{
protected:
    // Stores the value under the program's paths key in the given registry root. An expandable
    // value has its %VAR% references expanded when read, as the per-user case below shows.
    void setRegistryPath(RegistryRoot root, const std::string& name, const std::string& folder,
                         bool expandable = false)
    {
        platform::setRegistryValue(root, "Software\\Zelbart\\Paths", name,
                                   expandable ? Registry::tValue::makeExpandString(folder)
                                              : Registry::tValue::makeString(folder));
    }
    TempDir m_dir;
    ScopedEnv m_regDir{"ZELBART_REGISTRY_DIR", m_dir / "reg"};
    ScopedEnv m_runtime{"XDG_RUNTIME_DIR", m_dir.path()};
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_dir / "config"};
    ScopedEnv m_data{"ZELBART_DATA_DIR", m_dir / "data"};
    // std::nullopt leaves the variable unset for the test.
    ScopedEnv m_env1{"ZELBART_PATHS_KGRBDEVICEINI", std::nullopt};
    ScopedEnv m_env2{"ZELBART_PATHS_BRISKOCONFIG", std::nullopt};
};

} // namespace

TEST_F(KuSpecialDir, OverrideVariableNamesUpperCaseAndReplaceOtherCharacters)
{
    EXPECT_EQ(kuSpecialDir::overrideVariableName("a-b c"), "ZELBART_PATHS_A_B_C");
    EXPECT_EQ(kuSpecialDir::overrideVariableName("FPGAProgramFiles1"), "ZELBART_PATHS_FPGAPROGRAMFILES1");
    // Each character that is not a letter or digit becomes '_', byte by byte. The '.' gives one
    // '_' and the two-byte sequence gives two, hence "X___".
    EXPECT_EQ(kuSpecialDir::overrideVariableName("x.\xC3\xA4"), "ZELBART_PATHS_X___");
}

TEST_F(KuSpecialDir, AnEnvironmentOverrideIsTheCompletePath)
{
    ScopedEnv over("ZELBART_PATHS_A_B_C", std::string("/exact/file.name"));
    // The variable's value is returned exactly as it is, with no base name or extension added.
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(0x1000002, "kgrbdevice", "ini", "a-b c"), "/exact/file.name");
    setRegistryPath(RegistryRoot::LocalMachine, "KgrbDeviceIni", "/from/registry");
    ScopedEnv ini("ZELBART_PATHS_KGRBDEVICEINI", std::string("/env/kgrb.ini"));
    // The override variable is preferred over the registry value set just before.
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(2, "kgrbdevice", "ini", "KgrbDeviceIni"), "/env/kgrb.ini");
    // set but empty counts as not set
    ScopedEnv empty("ZELBART_PATHS_KGRBDEVICEINI", std::string(""));
    // Falling through to the registry, its folder gets "kgrbdevice.ini" appended.
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(2, "kgrbdevice", "ini", "KgrbDeviceIni"),
              "/from/registry/kgrbdevice.ini");
}

TEST_F(KuSpecialDir, ARegistryOverrideIsTheFolderOfTheRootTheKindSelects)
{
    setRegistryPath(RegistryRoot::LocalMachine, "KgrbDeviceIni", "/cfg/");
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(2, "kgrbdevice", "ini", "KgrbDeviceIni"), "/cfg/kgrbdevice.ini");
    // A folder with or without a trailing '/' gives the same path.
    setRegistryPath(RegistryRoot::LocalMachine, "KgrbDeviceIni", "/cfg");
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(2, "kgrbdevice", "ini", "KgrbDeviceIni"), "/cfg/kgrbdevice.ini");

    // BriskoConfig is per user: a machine-wide value is not seen
    setRegistryPath(RegistryRoot::LocalMachine, "BriskoConfig", "/machine");
    // The value set for the whole machine is ignored, and the fall-back folder under
    // XDG_CONFIG_HOME is used.
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(0x10002, "", "", "BriskoConfig"), m_dir / "config/Zelbart");
    ScopedEnv base("ZELTEST_BASE", std::string("/home/u"));
    setRegistryPath(RegistryRoot::CurrentUser, "BriskoConfig", "%ZELTEST_BASE%/briskocfg", true);
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(0x10002, "", "", "BriskoConfig"), "/home/u/briskocfg");
}

TEST_F(KuSpecialDir, FallBackFoldersOfEachKind)
{
    const std::string tid = std::to_string(kuCurrentThreadId());
    struct Case
    {
        uint32_t kind;
        const char* base;
        const char* extension;
        const char* override;
        std::string expected;
    } cases[] = {
        {0x10003, "zelbrisko", "log", "", m_dir / "zelbart/zelbrisko.log"},
        {0x10004, "report", "", "", m_dir / "zelbart/report"},
        {0x1010003, "zelbrisko", "log", "", m_dir / "zelbart/zelbrisko." + tid + ".log"},
        {0x10002, "", "", "BriskoConfig", m_dir / "config/Zelbart"},
        {0x10002, "", "", "GrabberPluginFiles", m_dir / "config/Zelbart"},
        {1, "FPGAProgramFiles", "", "FPGAProgramFiles1", m_dir / "data/FPGAProgramFiles"},
        {2, "kgrbdevice", "ini", "KgrbDeviceIni", m_dir / "data/kgrbdevice.ini"},
        {3, "x", "y", "", "/var/tmp/x.y"},
        {4, "x", "", "", "/var/tmp/x"},
        {7, "other", "txt", "", "other.txt"},
        {0x10007, "other", "", "", "other"},
    };
    // An empty extension adds no dot ("report", "x", "other"). Kind 0x1010003 puts the current
    // thread id between the base name and the extension. Kinds 3 and 4 use /var/tmp, and kinds 7
    // and 0x10007 return the bare file name.
    for (const auto& c : cases)
        EXPECT_EQ(kuSpecialDir::makeSpecialPath(c.kind, c.base, c.extension, c.override), c.expected)
            << std::hex << c.kind;
}

TEST_F(KuSpecialDir, AFallBackThatCannotBeDeterminedThrows)
{
    zeltest::LogCapture log(1);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // With neither variable set, the configuration fall-back throws, and it also logs one line
    // naming the base name.
    try {
        kuSpecialDir::makeSpecialPath(0x10002, "plugins", "", "GrabberPluginFiles");
        ADD_FAILURE() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "the configuration folder cannot be found: neither XDG_CONFIG_HOME nor HOME is set");
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"A no path for plugins: the configuration folder cannot be found: "
                                                     "neither XDG_CONFIG_HOME nor HOME is set"}));
    // kinds whose fall-back needs no home still work
    EXPECT_EQ(kuSpecialDir::makeSpecialPath(3, "x", "", ""), "/var/tmp/x");
}

TEST_F(KuSpecialDir, EnvironmentVariablesAreEmptyWhenNotSet)
{
    ScopedEnv a("ZELTEST_SET", std::string("v"));
    ScopedEnv b("ZELTEST_EMPTY", std::string(""));
    ScopedEnv c("ZELTEST_UNSET", std::nullopt);
    EXPECT_EQ(kuGetEnvironmentVariable("ZELTEST_SET"), "v");
    // The lower-case name still finds the variable.
    EXPECT_EQ(kuGetEnvironmentVariable("zeltest_set"), "v");
    EXPECT_EQ(kuGetEnvironmentVariable("ZELTEST_EMPTY"), "");
    // An empty variable and an unset one both read as "".
    EXPECT_EQ(kuGetEnvironmentVariable("ZELTEST_UNSET"), "");
}
