/*
 * Tests the registry text format and the per-root registry files built on it. Registry::parse
 * reads [key path] sections of name = type:value lines with dword, sz and expand_sz values, and
 * serialize writes text that parses back to the same values. Lookups ignore case in both key paths
 * and names. The platform functions resolve one file per root, then query, set and delete values
 * in it; writers take a lock file beside it and replace the file by renaming a temporary one. The
 * tests cover malformed input, size limits, two concurrent processes, killed writers and files
 * that change under a kept parse.
 */
#include "platform/registry.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::Registry;
using platform::RegistryRoot;
using zeltest::ScopedEnv;
using zeltest::TempDir;

TEST(PlatformRegistry, ParsesKeysTypesEscapesAndComments)
{
    // Blank lines and lines starting with ; or # are skipped, and a CR before the LF is dropped.
    // Spaces and tabs around names and values are trimmed. A dword takes hex digits with or
    // without 0x, so 0x0000000C is 12 and 1f is 31.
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
    // Lookups neither fall back nor nest: a name under another key, or under the parent of an
    // existing key, gives nullptr.
    EXPECT_EQ(reg.find("Software\\Zelbart\\Paths", "Mode"), nullptr);
    EXPECT_EQ(reg.find("Software\\Zelbart", "Mode"), nullptr);
}

TEST(PlatformRegistry, MalformedLinesAreReportedWithTheirNumber)
{
    // Each message is prefixed with Registry::parse and the 1-based line. A dword allows 1 to 8
    // hex digits, so 0x123456789, which has nine, is refused rather than cut.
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
    // ADD_FAILURE runs only when parse returns, so a case that parses without error is reported
    // rather than passing silently.
    for (const auto& c : cases) {
        try {
            Registry::parse(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Registry::parse ") + c.message) << c.text;
        }
    }
}

// The awkward string holds the characters the sz syntax treats specially, plus control bytes, and
// the name contains a space. All values must survive serialize then parse, and a second serialize
// must give identical text.
TEST(PlatformRegistry, SerializedTextReadsBackToTheSameValues)
{
    Registry reg;
    reg.set("Software\\Zelbart\\Brisko", "Mode", Registry::tValue::makeDword(0xDEADBEEF));
    const std::string awkward = std::string("a\\b\"c\nd\re\tf\x01g\x7fh ünï");
    reg.set("Software\\Zelbart\\Paths", "Odd Name", Registry::tValue::makeString(awkward));
    reg.set("Software\\Zelbart\\Paths", "X", Registry::tValue::makeExpandString("%APPDATA%"));
    const std::string text = reg.serialize();
    // DEADBEEF shows that dwords are written as 0x followed by eight upper-case hex digits.
    EXPECT_NE(text.find("Mode = dword:0xDEADBEEF\n"), std::string::npos) << text;
    const Registry back = Registry::parse(text);
    EXPECT_EQ(*back.find("Software\\Zelbart\\Brisko", "Mode"), Registry::tValue::makeDword(0xDEADBEEF));
    EXPECT_EQ(*back.find("Software\\Zelbart\\Paths", "odd name"), Registry::tValue::makeString(awkward));
    EXPECT_EQ(*back.find("Software\\Zelbart\\Paths", "X"), Registry::tValue::makeExpandString("%APPDATA%"));
    EXPECT_EQ(back.serialize(), text);
}

// set throws invalid_argument for a name that would not read back as the same line: empty, holding
// = or a line break, with edge spaces that parsing trims, or starting with [, ; or #. Key paths
// are refused when empty, space-led or holding a line break. No refused call stores anything.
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
    // ZELBART_REGISTRY_DIR sets the folder for both roots, and the file name follows the root.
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
    // The rewrite used upper-case key and lower-case name, yet the text keeps the spelling first
    // stored, Software\Zelbart\Brisko and Mode.
    EXPECT_NE(text.find("[Software\\Zelbart\\Brisko]\nMode = dword:0x00000007\n"), std::string::npos) << text;
    // beside the file only the lock file that writers take
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir / "reg"))
        files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"hkcu.reg", "hkcu.reg.lock"}));
    struct stat st{};
    ASSERT_EQ(stat((dir / "reg/hkcu.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Delete reports whether a value was there, so a second delete of the same value gives false.
    EXPECT_TRUE(platform::deleteRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    EXPECT_FALSE(platform::deleteRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Brisko", "Mode"));
    // the two roots are separate files
    EXPECT_FALSE(platform::queryRegistryValue(RegistryRoot::LocalMachine, "Software\\Zelbart\\Paths", "BriskoConfig"));
}

// A file that fails to parse reads as holding no values. Writing to it throws instead of replacing
// it with a file holding only the new value, and its bytes stay as they were.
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

// Without the override, the user file goes under XDG_CONFIG_HOME/zelbart and the machine file
// under /etc/zelbart. With no configuration base the user path is absent, and a query gives no
// value instead of throwing.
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

namespace {

// Returns bare file names as a set, so a folder's whole content can be compared regardless of
// iteration order.
std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Runs body in a forked child that ends with _exit: 0 when body returned, 1 when it threw.
template <class F>
pid_t forkRunning(F body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            // _exit rather than exit, so the child runs none of the atexit handlers or static
            // destructors it copied from the parent. The parent learns the outcome only from the
            // exit status.
            _exit(1);
        }
        _exit(0);
    }
    return pid;
}

} // namespace

// Two processes, each setting its own values in one file at the same time: the lock beside the
// file serialises every read-modify-write, so no process writes back a file that misses the
// other's last value.
TEST(PlatformRegistry, TwoProcessesLoseNoUpdate)
{
    TempDir dir;
    ScopedEnv regDir("ZELBART_REGISTRY_DIR", dir.path());
    constexpr int kWrites = 60;
    auto writer = [](const std::string& prefix) {
        for (int i = 0; i < kWrites; ++i)
            platform::setRegistryValue(RegistryRoot::CurrentUser, "Software\\Zelbart\\Test", prefix + std::to_string(i),
                                       Registry::tValue::makeDword(uint32_t(i)));
    };
    // The forked child inherits the parent's environment, so both processes write the same
    // hkcu.reg in dir.
    const pid_t child = forkRunning([&] { writer("child"); });
    ASSERT_GT(child, 0);
    writer("parent");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const Registry reg = Registry::load(dir / "hkcu.reg");
    int missing = 0;
    for (const char* prefix : {"parent", "child"})
        for (int i = 0; i < kWrites; ++i) {
            const Registry::tValue* v = reg.find("Software\\Zelbart\\Test", prefix + std::to_string(i));
            // A value counts as missing when it is absent or holds another number, so both lost
            // updates and crossed ones are counted.
            missing += v && *v == Registry::tValue::makeDword(uint32_t(i)) ? 0 : 1;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"hkcu.reg", "hkcu.reg.lock"}));
}

// A writer killed at any moment leaves the file whole, of one version (the rename replaces it at
// once), and at most a temporary file of its own, which the next write removes. The temporary
// file of a process that still runs is left alone.
TEST(PlatformRegistry, KilledWriterLeavesAWholeFileAndNoTemporaryAfterTheNextWrite)
{
    TempDir dir;
    ScopedEnv regDir("ZELBART_REGISTRY_DIR", dir.path());
    const std::string key = "Software\\Zelbart\\Test";
    // Three hundred 40-byte values make the file large, so each rewrite takes longer and a kill
    // has more chances to land inside one.
    Registry filler;
    for (int i = 0; i < 300; ++i)
        filler.set(key, "Filler" + std::to_string(i), Registry::tValue::makeString(std::string(40, char('a' + i % 26))));
    filler.save(dir / "hkcu.reg");

    std::mt19937 rng(41);
    uint32_t lastSeen = 0;
    for (int round = 0; round < 6; ++round) {
        int ready[2];
        // The pipe lets the parent wait until the child has completed one set, so every round
        // kills a writer that has already written.
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = forkRunning([&] {
            close(ready[0]);
            for (uint32_t v = 1;; ++v) {
                platform::setRegistryValue(RegistryRoot::CurrentUser, key, "Counter", Registry::tValue::makeDword(v));
                // If sending the byte or closing fails, the child exits with 2. That is not a
                // kill, so the WIFSIGNALED check fails.
                if (v == 1 && (write(ready[1], "1", 1) != 1 || close(ready[1]) != 0))
                    _exit(2);
            }
        });
        ASSERT_GT(child, 0);
        // Closing the parent's write end means that, if the child dies before writing, read
        // returns 0 instead of waiting forever.
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1); // the writer is past its first write
        close(ready[0]);
        usleep(useconds_t(rng() % 10000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The writer loops forever, so an end other than SIGKILL means it exited on its own, as on
        // the _exit(2) path.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

        const Registry reg = Registry::load(dir / "hkcu.reg"); // throws on a cut file
        for (int i = 0; i < 300; ++i)
            ASSERT_NE(reg.find(key, "Filler" + std::to_string(i)), nullptr) << i;
        if (const Registry::tValue* counter = reg.find(key, "Counter")) {
            EXPECT_EQ(counter->type, Registry::eType::DWORD);
            lastSeen = counter->dword;
        }
        // what a kill between creating and renaming leaves, made certain for this round
        zeltest::writeFile(dir / ("hkcu.reg.tmp-" + std::to_string(child) + "-999999"), "[cut");
        // This write must remove the temporary file planted above, because the process named in
        // it, the killed child, no longer exists.
        platform::setRegistryValue(RegistryRoot::CurrentUser, key, "Round", Registry::tValue::makeDword(uint32_t(round)));
        EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"hkcu.reg", "hkcu.reg.lock"})) << "round " << round;
        EXPECT_EQ(*Registry::load(dir / "hkcu.reg").find(key, "Round"), Registry::tValue::makeDword(uint32_t(round)));
    }
    EXPECT_GT(lastSeen, 0u) << "no writer got as far as one write";

    // A temporary file named with this test's own process id belongs to a running process, so the
    // following write must leave it in place.
    const std::string live = "hkcu.reg.tmp-" + std::to_string(getpid()) + "-888888";
    zeltest::writeFile(dir / live, "in progress");
    platform::setRegistryValue(RegistryRoot::CurrentUser, key, "Round", Registry::tValue::makeDword(99));
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"hkcu.reg", "hkcu.reg.lock", live}));
}

// A file that is no registry of this program: a device without end and a file above the limit
// are refused with an error instead of being read into memory.
TEST(PlatformRegistry, OversizedFilesAreRefused)
{
    TempDir dir;
    const std::string big = dir / "big.reg";
    zeltest::writeFile(big, "");
    // truncate grows the empty file to one byte past kMaxFileSize without writing data, and the
    // added bytes read as NUL.
    ASSERT_EQ(truncate(big.c_str(), off_t(Registry::kMaxFileSize) + 1), 0);
    // /dev/zero never reaches an end of file, so the same message must come from the limit on what
    // is read, not only from a file size.
    for (const std::string& path : {std::string("/dev/zero"), big}) {
        try {
            Registry::load(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Registry::load file too large \"" + path + "\"");
        }
    }
    // at the limit the file is read (and here refused by the parser: it holds NUL bytes)
    ASSERT_EQ(truncate(big.c_str(), off_t(Registry::kMaxFileSize)), 0);
    try {
        Registry::load(big);
        ADD_FAILURE() << "no error for NUL bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Registry::parse line 1: ", 0), 0u) << e.what();
    }
}

// Lookups in a large file, and queries that follow the file as it changes in place and by
// rename (the parsed file is kept between queries).
TEST(PlatformRegistry, LargeFilesAndChangingFiles)
{
    TempDir dir;
    ScopedEnv regDir("ZELBART_REGISTRY_DIR", dir.path());
    std::string text;
    // Each section holds one dword equal to i modulo 10, so K7 holds 7 and K19999 holds 9.
    for (int i = 0; i < 20000; ++i)
        text += "[Software\\K" + std::to_string(i) + "]\nV = dword:" + std::to_string(i % 10) + "\n";
    text += "[software\\k7]\nW = sz:\"same key\"\n"; // a key path again, in other case
    const Registry reg = Registry::parse(text);
    for (int i : {0, 1, 7, 9999, 19999})
        EXPECT_EQ(*reg.find("SOFTWARE\\K" + std::to_string(i), "v"), Registry::tValue::makeDword(uint32_t(i % 10))) << i;
    EXPECT_EQ(*reg.find("Software\\K7", "W"), Registry::tValue::makeString("same key"));
    EXPECT_EQ(reg.find("Software\\K20000", "V"), nullptr);
    // The repeated key in lower case is merged into the first section, so serialize writes no
    // second header for it.
    EXPECT_EQ(reg.serialize().find("[software\\k7]"), std::string::npos); // one section per key

    Registry removal = reg;
    // Removing K5's only value, then adding and removing others, checks that an emptied key can be
    // used again and that removing one value keeps its neighbour.
    EXPECT_TRUE(removal.remove("Software\\K5", "V"));
    removal.set("Software\\K5", "X", Registry::tValue::makeDword(1));
    removal.set("Software\\K5", "Y", Registry::tValue::makeDword(2));
    EXPECT_TRUE(removal.remove("Software\\K5", "X"));
    EXPECT_EQ(*removal.find("Software\\K5", "Y"), Registry::tValue::makeDword(2));
    EXPECT_EQ(removal.find("Software\\K5", "X"), nullptr);

    const std::string path = dir / "hkcu.reg";
    // Each query may use the kept parse. The steps below change the file in place, by a set and by
    // deletion, and every change must be seen.
    const auto query = [] { return platform::queryRegistryValue(RegistryRoot::CurrentUser, "K", "Mode"); };
    zeltest::writeFile(path, "[K]\nMode = dword:0x00000005\n");
    EXPECT_EQ(query(), Registry::tValue::makeDword(5));
    EXPECT_EQ(query(), Registry::tValue::makeDword(5));
    {
        // the same inode and size, other bytes
        std::FILE* f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // The offset lands on the dword's last digit. Writing 6 there keeps the inode and size
        // unchanged but turns 5 into 6.
        std::fseek(f, long(std::string("[K]\nMode = dword:0x0000000").size()), SEEK_SET);
        std::fputc('6', f);
        std::fclose(f);
    }
    EXPECT_EQ(query(), Registry::tValue::makeDword(6));
    // The set replaces the file by rename, giving a new inode, which the next query must notice.
    platform::setRegistryValue(RegistryRoot::CurrentUser, "K", "Mode", Registry::tValue::makeDword(7));
    EXPECT_EQ(query(), Registry::tValue::makeDword(7));
    // Once the file is removed, the kept value must no longer be returned.
    std::filesystem::remove(path);
    EXPECT_FALSE(query());
}
