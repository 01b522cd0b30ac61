#include "platform/registry.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using platform::Registry;
using platform::RegistryRoot;
using zeltest::ScopedEnv;
using zeltest::TempDir;

TEST(PlatformRegistry, ParsesKeysTypesEscapesAndComments)
{
    const Registry reg = Registry::parse("; a comment\r\n"
                                         "# another\n"
                                         "\n"
                                         "[Software\\Zelbart\\Brisko]\n"
                                         "  Mode\t=  dword:0x0000000C \r\n"
                                         "Small = dword:1f\n"
                                         "[Software\\Zelbart\\Paths]\n"
                                         "BriskoConfig = sz:\"C:\\\\Cfg\\\\ \\\"q\\\" \\t\\x41\"\n"
                                         "Expand = expand_sz:\"%TEMP%/x\"\n"
                                         "Empty = sz:\"\"\n");
    ASSERT_TRUE(reg.find("Software\\Zelbart\\Brisko", "Mode"));
    EXPECT_EQ(*reg.find("software\\zelbart\\brisko", "MODE"), Registry::tValue::makeDword(12));
    EXPECT_EQ(*reg.find("Software\\Zelbart\\Brisko", "Small"), Registry::tValue::makeDword(0x1f));
    EXPECT_EQ(*reg.find("Software\\Zelbart\\Paths", "BriskoConfig"),
              Registry::tValue::makeString("C:\\Cfg\\ \"q\" \tA"));
    EXPECT_EQ(*reg.find("Software\\Zelbart\\Paths", "Expand"),
              Registry::tValue::makeExpandString("%TEMP%/x"));
    EXPECT_EQ(*reg.find("Software\\Zelbart\\Paths", "Empty"), Registry::tValue::makeString(""));
    EXPECT_EQ(reg.find("Software\\Zelbart\\Paths", "Mode"), nullptr);
    EXPECT_EQ(reg.find("Software\\Zelbart", "Mode"), nullptr);
}

TEST(PlatformRegistry, MalformedLinesAreReportedWithTheirNumber)
{
    struct Case
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"Name = dword:1\n", "line 1: value outside a key"},
        {"[K]\nName dword:1\n", "line 2: expected name = type:value"},
        {"[K]\n = dword:1\n", "line 2: empty value name"},
        {"[K]\nName = 1\n", "line 2: expected type:value"},
        {"[K]\nName = qword:1\n", "line 2: unknown type \"qword\""},
        {"[K]\nName = dword:0x123456789\n", "line 2: dword needs 1 to 8 hexadecimal digits"},
        {"[K]\nName = dword:0xZZ\n", "line 2: bad hexadecimal digit in dword"},
        {"[K]\nName = sz:text\n", "line 2: string value must start with '\"'"},
        {"[K]\nName = sz:\"open\n", "line 2: unterminated string"},
        {"[K]\nName = sz:\"a\\q\"\n", "line 2: unknown escape"},
        {"[K]\nName = sz:\"a\\x4\"\n", "line 2: bad \\x escape"},
        {"[K]\nName = sz:\"a\" b\n", "line 2: text after the closing quote"},
        {"[K\n", "line 1: key path must end with ']'"},
        {"[ ]\n", "line 1: empty key path"},
    };
    for (const auto& c : cases) {
        try {
            Registry::parse(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Registry::parse ") + c.message) << c.text;
        }
    }
}

TEST(PlatformRegistry, SerializedTextReadsBackToTheSameValues)
{
    Registry reg;
    reg.set("Software\\Zelbart\\Brisko", "Mode", Registry::tValue::makeDword(0xDEADBEEF));
    const std::string awkward = std::string("a\\b\"c\nd\re\tf\x01g\x7fh ünï");
    reg.set("Software\\Zelbart\\Paths", "Odd Name", Registry::tValue::makeString(awkward));
    reg.set("Software\\Zelbart\\Paths", "X", Registry::tValue::makeExpandString("%APPDATA%"));
    const std::string text = reg.serialize();
    EXPECT_NE(text.find("Mode = dword:0xDEADBEEF\n"), std::string::npos) << text;
    const Registry back = Registry::parse(text);
    EXPECT_EQ(*back.find("Software\\Zelbart\\Brisko", "Mode"), Registry::tValue::makeDword(0xDEADBEEF));
    EXPECT_EQ(*back.find("Software\\Zelbart\\Paths", "odd name"), Registry::tValue::makeString(awkward));
    EXPECT_EQ(*back.find("Software\\Zelbart\\Paths", "X"), Registry::tValue::makeExpandString("%APPDATA%"));
    EXPECT_EQ(back.serialize(), text);
}

TEST(PlatformRegistry, SetRefusesNamesTheFileCannotHold)
{
    Registry reg;
    for (const char* name : {"", "a=b", " lead", "trail ", "[x", ";x", "#x", "line\nbreak"})
        EXPECT_THROW(reg.set("K", name, Registry::tValue::makeDword(1)), std::invalid_argument) << name;
    for (const char* key : {"", " K", "K\n"})
        EXPECT_THROW(reg.set(key, "N", Registry::tValue::makeDword(1)), std::invalid_argument) << key;
    EXPECT_TRUE(reg.empty());
}

TEST(PlatformRegistry, FileWrittenReadBackAndSurvivingARewrite)
{
    TempDir dir;
    ScopedEnv regDir("ZELBART_REGISTRY_DIR", dir / "reg");
    EXPECT_EQ(platform::registryFilePath(RegistryRoot::CurrentUser), dir / "reg/hkcu.reg");
    EXPECT_EQ(platform::registryFilePath(RegistryRoot::LocalMachine), dir / "reg/hklm.reg");

    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode",
                               Registry::tValue::makeDword(5));
    platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Paths", "BriskoConfig",
                               Registry::tValue::makeString("/home/u/cfg"));
    EXPECT_EQ(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"),
              Registry::tValue::makeDword(5));

    // a rewrite changes one value and keeps the others, and leaves no temporary file behind
    platform::setRegistryValue(RegistryRoot::CurrentUser, "SOFTWARE\\ZELBART\\BRISKO", "mode",
                               Registry::tValue::makeDword(7));
    EXPECT_EQ(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"),
              Registry::tValue::makeDword(7));
    EXPECT_EQ(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Paths", "BriskoConfig"),
              Registry::tValue::makeString("/home/u/cfg"));
    const std::string text = zeltest::readFile(dir / "reg/hkcu.reg");
    EXPECT_NE(text.find("[Software\\Zelbart\\Brisko]\nMode = dword:0x00000007\n"), std::string::npos) << text;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "reg")) {
        ++files;
        EXPECT_EQ(e.path().filename(), "hkcu.reg");
    }
    EXPECT_EQ(files, 1);
    struct stat st{};
    ASSERT_EQ(stat((dir / "reg/hkcu.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(platform::deleteRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    EXPECT_FALSE(platform::deleteRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    // the two roots are separate files
    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::LocalMachine, "Software\\Zelbart\\Paths", "BriskoConfig"));
}

TEST(PlatformRegistry, AMalformedFileReadsAsEmptyAndIsNotOverwritten)
{
    TempDir dir;
    ScopedEnv regDir("ZELBART_REGISTRY_DIR", dir.path());
    const std::string bad = "[Software\\Zelbart\\Brisko]\nMode = dword:1\ngarbage\n";
    zeltest::writeFile(dir / "hkcu.reg", bad);
    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    EXPECT_THROW(platform::setRegistryValue(RegistryRoot::CurrentUser, "K", "N", Registry::tValue::makeDword(1)),
                 std::runtime_error);
    EXPECT_EQ(zeltest::readFile(dir / "hkcu.reg"), bad);
}

TEST(PlatformRegistry, DefaultLocationsWithoutTheRegistryFolderVariable)
{
    ScopedEnv regDir("ZELBART_REGISTRY_DIR", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::string("/cfg"));
    EXPECT_EQ(platform::registryFilePath(RegistryRoot::CurrentUser), "/cfg/zelbart/hkcu.reg");
    EXPECT_EQ(platform::registryFilePath(RegistryRoot::LocalMachine), "/etc/zelbart/hklm.reg");
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(platform::registryFilePath(RegistryRoot::CurrentUser));
    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::CurrentUser, "K", "N"));
}
