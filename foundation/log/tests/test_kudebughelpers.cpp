/*
 * Tests the crash reports: the dump-name format, and forked children that install the fault
 * handler and then fault, so the test process survives each crash. Each test points
 * XDG_RUNTIME_DIR at a fresh temporary folder, where reports are expected under "zelbart". The
 * parent checks how the child ended and reads the report's name, mode and text. Enabling is done
 * only inside children, since once enabled it lasts for the life of the process.
 */
#include "foundation/log/kudebughelpers.h"
#include "platform/folders.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using zeltest::ScopedEnv;
using zeltest::TempDir;

namespace {

// "<prefix> <at least 4 upper-case hex digits>_<1 or 2 upper-case hex digits>.dmp"
bool isReportName(const std::string& name, const std::string& prefix)
{
    // Advances pos, which is taken by reference, over upper-case hex digits only, and returns how
    // many it consumed, so callers continue right after the run.
    auto hexRun = [&](size_t& pos) {
        const size_t start = pos;
        while (pos < name.size() && std::isxdigit((unsigned char)name[pos]) && !std::islower((unsigned char)name[pos]))
            ++pos;
        return pos - start;
    };
    // rfind at position 0 equals 0 only when the name starts with the prefix and a space.
    if (name.rfind(prefix + " ", 0) != 0)
        return false;
    size_t pos = prefix.size() + 1;
    // Checking pos against the size before reading the underscore keeps the index in range; e.g.
    // "Case 0FA0_7.dmp" gives a 4-digit run, then '_'.
    if (hexRun(pos) < 4 || pos >= name.size() || name[pos++] != '_')
        return false;
    const size_t randomDigits = hexRun(pos);
    // The random part has one or two digits because the byte is printed without padding; the
    // lower-case 'd' ends the run before ".dmp".
    return randomDigits >= 1 && randomDigits <= 2 && name.substr(pos) == ".dmp";
}

std::vector<std::string> reportsIn(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> out;
    // is_regular_file follows links, so the is_symlink check is what keeps planted links out of
    // the result.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file() && !e.is_symlink() && isReportName(e.path().filename().string(), prefix))
            out.push_back(e.path().string());
    return out;
}

// Kept in volatile globals so that the compiler cannot see the faults coming.
volatile uintptr_t g_nullAddress = 0;
// The WriteLow case expects this value to appear as "0x10" in its report.
volatile uintptr_t g_lowAddress = 0x10;
volatile int g_zero = 0;
volatile int g_dividend = 7;
volatile int g_sink = 0;
// A limit so large that the stack runs out long before recursion stops; being volatile, it cannot
// be folded away.
volatile int g_depthLimit = 1 << 30;

// The faults are hidden from the sanitizers, which would otherwise report them first.
__attribute__((no_sanitize("address", "undefined"), noinline)) int readAt(uintptr_t address)
{
    return *reinterpret_cast<volatile int*>(address);
}

__attribute__((no_sanitize("address", "undefined"), noinline)) void writeAt(uintptr_t address)
{
    *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int divide()
{
    return g_dividend / g_zero;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) int recurse(int depth)
{
    // The large pad makes every frame big, and adding pad[0] after the recursive call keeps it
    // from becoming a tail call.
    volatile char pad[512];
    pad[0] = char(depth);
    if (depth > g_depthLimit)
        return 0;
    return recurse(depth + 1) + pad[0];
}

enum class Fault { NullRead, WriteLow, DivideByZero, Trap, StackOverflow };

[[noreturn]] void crash(Fault fault)
{
    switch (fault) {
    case Fault::NullRead: readAt(g_nullAddress); break;
    case Fault::WriteLow: writeAt(g_lowAddress); break;
    case Fault::DivideByZero: g_sink = divide(); break;
    // The test expects this to end the child with SIGILL.
    case Fault::Trap: __builtin_trap();
    case Fault::StackOverflow: g_sink = recurse(0); break;
    }
    // Reached only when no fault occurred; exiting normally makes the parent's WIFSIGNALED check
    // fail.
    _exit(3);   // the fault did not happen
}

struct Outcome
{
    int signal = 0;
};

// Runs a fault in a child that installed the handler; the parent collects how it ended and its report.
Outcome runFaultingChild(Fault fault, const std::string& prefix, bool enable)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A zero core limit keeps the crashing child from leaving a core file.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (enable)
            KuDebugHelpers::enableCrashDumps("%temp%", prefix);
        KuDebugHelpers::installSeTranslator();
        crash(fault);
    }
    Outcome out;
    int status = 0;
    // The parent expects the child to be ended by a signal and records which one.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    if (WIFSIGNALED(status))
        out.signal = WTERMSIG(status);
    return out;
}

} // namespace

// Time prints as upper-case hex of at least 4 digits and the byte without padding: 0xFA0 becomes
// "0FA0" and 0 becomes "0000_0". A 5-byte buffer holds 4 characters plus the NUL, and 4 is
// returned.
TEST(KuDebugHelpers, DumpNameHasHexTimeAndRandomByte)
{
    struct Case
    {
        uint64_t time;
        uint8_t random;
        const char* name;
    } cases[] = {
        {0x4D271E33, 0xA7, "4D271E33_A7.dmp"},
        {0xFA0, 0x07, "0FA0_7.dmp"},
        {0, 0, "0000_0.dmp"},
        {0x1234567890ULL, 0x10, "1234567890_10.dmp"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_EQ(KuDebugHelpers::formatDumpName(c.time, c.random, buffer, sizeof buffer), std::strlen(c.name));
        EXPECT_STREQ(buffer, c.name);
    }
    char small[5];
    EXPECT_EQ(KuDebugHelpers::formatDumpName(0x4D271E33, 0xA7, small, sizeof small), 4u);
    EXPECT_STREQ(small, "4D27");
}

TEST(KuDebugHelpers, ForkedChildDereferencingNullLeavesAReportNamingTheFault)
{
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    const Outcome out = runFaultingChild(Fault::NullRead, "CrashDump Test", true);
    EXPECT_EQ(out.signal, SIGSEGV);
    const auto reports = reportsIn(dir / "zelbart", "CrashDump Test");
    ASSERT_EQ(reports.size(), 1u);
    struct stat st{};
    // lstat inspects the entry itself, so a link would not pass for the report; the mode must be
    // exactly 0600.
    ASSERT_EQ(lstat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = zeltest::readFile(reports[0]);
    EXPECT_NE(text.find("Noncontinuable Windows Exception raised at 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("The thread tried to read from virtual address 0x0 for which it does not have "
                        "the appropriate access."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Signal 11 (SIGSEGV)"), std::string::npos) << text;
    EXPECT_NE(text.find("Registers:"), std::string::npos) << text;
    // a backtrace of at least a few frames follows its header
    const size_t bt = text.find("Backtrace:\n");
    ASSERT_NE(bt, std::string::npos) << text;
    // At least four newlines must follow the backtrace header.
    EXPECT_GE(std::count(text.begin() + long(bt), text.end(), '\n'), 4) << text;
}

TEST(KuDebugHelpers, EachFaultIsReportedWithItsOwnSentence)
{
    struct Case
    {
        Fault fault;
        int signal;
        const char* sentence;
    } cases[] = {
        {Fault::WriteLow, SIGSEGV, "The thread tried to write to virtual address 0x10 for which it does not have the appropriate access."},
#if defined(__x86_64__)
        {Fault::DivideByZero, SIGFPE, "The thread tried to divide an integer value by an integer divisor of zero."},
#endif
        {Fault::Trap, SIGILL, "The thread tried to execute an invalid instruction."},
        {Fault::StackOverflow, SIGSEGV, "The thread used up its stack."},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so each case finds exactly its own single report.
        TempDir dir;
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
        const Outcome out = runFaultingChild(c.fault, "Case", true);
        EXPECT_EQ(out.signal, c.signal) << c.sentence;
        const auto reports = reportsIn(dir / "zelbart", "Case");
        ASSERT_EQ(reports.size(), 1u) << c.sentence;
        const std::string text = zeltest::readFile(reports[0]);
        EXPECT_NE(text.find(c.sentence), std::string::npos) << text;
    }
}

TEST(KuDebugHelpers, WithoutEnablingTheFaultStillEndsTheProcessButWritesNoReport)
{
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    const Outcome out = runFaultingChild(Fault::NullRead, "Disabled", false);
    EXPECT_EQ(out.signal, SIGSEGV);
    // Without enabling, the fault still ends the child by SIGSEGV, but the report folder is never
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir / "zelbart")) << "nothing was written";
}

TEST(KuDebugHelpers, ReportsNeverFollowALinkAndTakeAFreeName)
{
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    // The links planted below need this folder to exist.
    ASSERT_TRUE(platform::privateUserFolder());
    const std::string folder = dir / "zelbart";
    const std::string victim = dir / "victim";
    zeltest::writeFile(victim, "precious");

    // Links under every name with an even random byte for this second and the next two.
    const auto now = uint64_t(time(nullptr));
    // Covering this second and the next two lets time pass before the child writes; only even
    // random bytes are taken, so a free name must use an odd byte.
    for (uint64_t t = now; t < now + 3; ++t)
        for (int r = 0; r < 256; r += 2) {
            char name[64];
            KuDebugHelpers::formatDumpName(t, uint8_t(r), name, sizeof name);
            ASSERT_EQ(symlink(victim.c_str(), (folder + "/Planted " + name).c_str()), 0);
        }
    // In a child: reports once enabled stay enabled for the life of the process.
    const pid_t pid = fork();
    if (pid == 0) {
        // Before enabling, reports must be off and generating one must fail; exit code 2 marks a
        // violation.
        if (KuDebugHelpers::crashDumpsEnabled() || KuDebugHelpers::generateCrashDump(nullptr))
            _exit(2);   // nothing may be written before reports are enabled
        // "%TEMP%" here and "%temp%" above both lead to the same "zelbart" folder, as the checks
        // below show.
        KuDebugHelpers::enableCrashDumps("%TEMP%", "Planted");
        KuFaultRecord record;
        record.code = KuFaultRecord::BREAKPOINT;
        // Exit code 0 only when reports are on and this one was written.
        _exit(KuDebugHelpers::crashDumpsEnabled() && KuDebugHelpers::generateCrashDump(&record) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // An unchanged victim file shows that no planted link was written through.
    EXPECT_EQ(zeltest::readFile(victim), "precious");
    const auto reports = reportsIn(folder, "Planted");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(zeltest::readFile(reports[0]).find("A breakpoint was encountered."), std::string::npos);
    const std::string name = std::filesystem::path(reports[0]).filename().string();
    // stoi reads the hex byte after '_' and stops at ".dmp".
    const int randomByte = std::stoi(name.substr(name.find('_') + 1), nullptr, 16);
    EXPECT_EQ(randomByte % 2, 1) << name;
}

TEST(KuDebugHelpers, ADirectoryThatCannotBeExpandedLeavesReportsDisabled)
{
    // In a child: reports once enabled stay enabled for the life of the process.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    // With both variables cleared, "%APPDATA%" cannot be expanded, so the child must find reports
    // still off and exit 0.
    ScopedEnv home("HOME", std::nullopt);
    const pid_t pid = fork();
    if (pid == 0) {
        KuDebugHelpers::enableCrashDumps("%APPDATA%/dumps", "X");
        _exit(KuDebugHelpers::crashDumpsEnabled() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
