// The program as a user starts it, in an empty home.

#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProgramRun
{
    std::string output;
    std::string log;
    std::string ini;
    // the files of the simulated USB cameras' memories in the state folder
    std::vector<std::string> memories;
};

// More of a run: environment entries, the preference file found at the start.
struct RunSetup
{
    std::vector<std::string> env;
    std::string ini;
};

const char* const kIniPath = "config/Zelbart/BriskoConfig/zelbrisko.ini";

// Starts `program` with the arguments in the environment (PATH and a thread-sanitizer run's
// options added), its standard output and error to those files (the same file: error appended);
// in a process group of its own when asked, as a terminal's foreground job, with SIGINT and SIGTERM
// at their default action whatever this process does with them.
pid_t spawnIn(const char* program, const std::vector<std::string>& arguments, std::vector<std::string> env,
              const std::string& out, const std::string& err, bool ownGroup)
{
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    // a thread-sanitizer run hands its options (the suppressions of third-party internals) on
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
        env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name(program);
    std::vector<std::string> args(arguments);
    std::vector<char*> argv = {name.data()};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | (err == out ? O_APPEND : O_TRUNC),
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program, &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t spawnProgram(const std::vector<std::string>& arguments, std::vector<std::string> env, const std::string& out,
                   const std::string& err)
{
    return spawnIn(ZELBRISKO_PROGRAM, arguments, std::move(env), out, err, false);
}

// The wait status of the program once it ended; one that does not end within the hang guard is a
// failure (named by `when`) and is killed.
int waitForExit(pid_t pid, const char* when)
{
    int status = 0;
    pid_t ended = 0;
    zeltest::waitUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; });
    if (ended == 0) {
        ADD_FAILURE() << "the program did not end " << when;
        kill(pid, SIGKILL);
        ended = waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid);
    return status;
}

// Starts the program in the environment, its output into the file, and waits until its window's
// preferences are read.
pid_t startUntilTheWindow(const std::vector<std::string>& env, const std::string& out)
{
    const pid_t pid = spawnProgram({}, env, out, out);
    zeltest::waitUntil([&] { return readFile(out).find("loaded preferences:") != std::string::npos; });
    return pid;
}

// Asks the program to quit with SIGTERM; it ends, with an exit code.
void quitAndWait(pid_t pid, const std::string& out)
{
    kill(pid, SIGTERM);
    EXPECT_TRUE(WIFEXITED(waitForExit(pid, "after SIGTERM"))) << readFile(out);
}

// The folders of an empty home in dir and the environment that points the program at them.
std::vector<std::string> emptyHome(const zeltest::TempDir& dir)
{
    for (const char* sub : {"home", "config", "registry", "runtime", "state"})
        std::filesystem::create_directories(dir / sub);
    chmod((dir / "runtime").c_str(), 0700);
    return {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "config"),
            "ZELBART_REGISTRY_DIR=" + (dir / "registry"),
            "XDG_RUNTIME_DIR=" + (dir / "runtime"), "TMPDIR=" + (dir / "runtime"),
            "XDG_STATE_HOME=" + (dir / "state"),
            "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"};
}

// Starts the program in an empty home (with the given current-user registry text and, when given,
// the grabber's device-family settings), waits until the main window's preferences are read, asks
// it to quit with SIGTERM and collects what it left. The program must end within 5 s, whatever box
// it shows: nobody answers boxes here.
ProgramRun runProgram(const std::string& registry, const std::string& grabberSettings = std::string(),
                      const RunSetup& setup = RunSetup())
{
    ProgramRun run;
    zeltest::TempDir dir;
    std::vector<std::string> env = emptyHome(dir);
    if (!registry.empty())
        std::ofstream(dir / "registry/hkcu.reg") << registry;
    if (!setup.ini.empty()) {
        std::filesystem::create_directories(std::filesystem::path(dir / kIniPath).parent_path());
        std::ofstream(dir / kIniPath) << setup.ini;
    }
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    if (!grabberSettings.empty()) {
        std::ofstream(dir / "kgrbdevice.ini") << grabberSettings;
        env.push_back("ZELBART_PATHS_KGRBDEVICEINI=" + (dir / "kgrbdevice.ini"));
    }
    const std::string out = dir / "stdout.txt";
    const pid_t pid = spawnProgram({}, env, out, out);

    // The log names the window's preferences once the window is built.
    const std::string log = dir / "runtime/zelbart/zelbrisko.log";
    zeltest::waitUntil([&] { return readFile(out).find("loaded preferences:") != std::string::npos; });
    kill(pid, SIGTERM);
    const int status = waitForExit(pid, "after SIGTERM");
    EXPECT_TRUE(WIFEXITED(status)) << readFile(out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    run.output = readFile(out);
    run.log = readFile(log);
    const std::string ini = dir / kIniPath;
    EXPECT_TRUE(std::filesystem::exists(ini)) << run.log;
    run.ini = readFile(ini);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "state/zelbart/simulated-usb", error))
        if (entry.path().extension() != ".lock") // (the run's hold on a file, beside it)
            run.memories.push_back(entry.path().filename().string() + " " + std::to_string(entry.file_size()));
    return run;
}

TEST(ZelBriskoProgram, StartInAnEmptyHomeAndQuit)
{
    const ProgramRun run = runProgram("");
    const std::string& text = run.log;
    EXPECT_NE(text.find("> Zelbart Brisko v2.7.2.7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("loaded preferences:\n"), std::string::npos);
    EXPECT_NE(text.find("ASK_FILENAMES_B=true"), std::string::npos);
    EXPECT_NE(text.find("ZelBrisko::closeEvent"), std::string::npos);
    EXPECT_NE(run.ini.find("CONTROL_WINDOW_POS_POINT_I = [20,20]"), std::string::npos) << run.ini;
    EXPECT_EQ(run.output.find("AllocConsole"), std::string::npos);
}

TEST(ZelBriskoProgram, RegistryModeWord)
{
    // Bit 0 asks for a console; a value of another type is no mode.
    const ProgramRun console = runProgram("[Software\\Zelbart\\Brisko]\nMode = dword:0x00000003\n");
    EXPECT_NE(console.output.find("AllocConsole failed, process already has a console\n"), std::string::npos)
        << console.output;
    const ProgramRun text = runProgram("[Software\\Zelbart\\Brisko]\nMode = sz:\"3\"\n");
    EXPECT_EQ(text.output.find("AllocConsole"), std::string::npos) << text.output;
}

TEST(ZelBriskoProgram, SigtermEndsTheBoxShownWhileTheWindowIsBuilt)
{
    // Both device buses off: the window asks "Quit" or "Ignore" while it is built. The signal ends
    // the box as its escape ("Ignore") would, then the window closes as usual.
    const ProgramRun run =
        runProgram("", "[KGRBDEVICE_PNP]\nSUPPORT_LOC_B = 0\nSUPPORT_USB_B = 0\nSUPPORT_ETH_B = 0\n");
    EXPECT_NE(run.log.find("quit requested by signal"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("ZelBrisko::closeEvent"), std::string::npos) << run.log;
    EXPECT_NE(run.ini.find("CONTROL_WINDOW_POS_POINT_I = [20,20]"), std::string::npos) << run.ini;
}

// A second instance started while the first runs never wipes the first's log: the log holds both
// runs whole, the first's from its banner to its close, without a hole of zero bytes.
TEST(ZelBriskoProgram, ASecondInstanceNeverWipesTheLogOfTheFirst)
{
    zeltest::TempDir dir;
    const std::vector<std::string> env = emptyHome(dir);
    const std::string log = dir / "runtime/zelbart/zelbrisko.log";
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    const std::string firstOut = dir / "first.txt";
    const pid_t first = startUntilTheWindow(env, firstOut);
    const std::string secondOut = dir / "second.txt";
    quitAndWait(startUntilTheWindow(env, secondOut), secondOut);
    quitAndWait(first, firstOut);

    const std::string text = readFile(log);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "zero bytes at " << text.find('\0');
    EXPECT_EQ(count(text, "logfile date time: "), 2u) << text;
    EXPECT_EQ(count(text, "> Zelbart Brisko v2.7.2.7\n"), 2u) << text;
    EXPECT_EQ(count(text, "ZelBrisko::closeEvent"), 2u) << text;
}

// A second run whose cameras have nothing in common with the first's (here: neither has any)
// opens its window beside the first's, which the same preferences put at (20, 20); the first,
// alone at its start, where the preferences say.
TEST(ZelBriskoProgram, ASecondRunOpensBesideTheFirstWhateverItsCameras)
{
    zeltest::TempDir dir;
    const std::vector<std::string> env = emptyHome(dir);
    const std::string firstOut = dir / "first.txt";
    const pid_t first = startUntilTheWindow(env, firstOut);
    const std::string secondOut = dir / "second.txt";
    quitAndWait(startUntilTheWindow(env, secondOut), secondOut);
    quitAndWait(first, firstOut);
    const std::string beside = "the window opens beside another run's, at (68, 68)";
    EXPECT_NE(readFile(secondOut).find(beside), std::string::npos) << readFile(secondOut);
    EXPECT_EQ(readFile(firstOut).find("beside another run"), std::string::npos) << readFile(firstOut);
    // A run after both have ended is alone again.
    const std::string thirdOut = dir / "third.txt";
    quitAndWait(startUntilTheWindow(env, thirdOut), thirdOut);
    EXPECT_EQ(readFile(thirdOut).find("beside another run"), std::string::npos) << readFile(thirdOut);
}

// --help prints the usage and ends: no window, no log, exit code 0.
TEST(ZelBriskoProgram, HelpPrintsTheUsageAndEnds)
{
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        zeltest::TempDir dir;
        std::vector<std::string> env = {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "config"),
                                        "XDG_RUNTIME_DIR=" + dir.path(), "QT_QPA_PLATFORM=offscreen",
                                        "ASAN_OPTIONS=detect_leaks=0"};
        const std::string out = dir / "stdout.txt";
        const std::string err = dir / "stderr.txt";
        const int status = waitForExit(spawnProgram({flag}, env, out, err), "after printing its usage");
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string text = readFile(out);
        EXPECT_EQ(text.rfind("usage: zelbrisko ", 0), 0u) << text;
        EXPECT_NE(text.find("-h, --help"), std::string::npos) << text;
        EXPECT_NE(text.find("ZELBART_SIM_USB"), std::string::npos) << text;
        EXPECT_EQ(readFile(err), "");
        EXPECT_FALSE(std::filesystem::exists(dir / "zelbart/zelbrisko.log")) << "the program started";
    }
}

// Started where the Direct3D 9 library cannot be bound (outside scripts/run), the program falls
// back for this run; the user's stored choice stays in the preference file.
TEST(ZelBriskoProgram, ARendererFallBackLeavesTheStoredChoice)
{
    RunSetup setup;
    setup.ini = "[ZELBRISKO_PREFERENCES]\nRENDERER_E = RENDERER_D3D9\n";
    setup.env = {"ZELBART_LIBRARY_PATH=/nonexistent"};
    const ProgramRun run = runProgram("", "", setup);
    EXPECT_NE(run.ini.find("RENDERER_E = RENDERER_D3D9\r\n"), std::string::npos) << run.ini << run.log;
}

// The simulated USB cameras keep their memories in the state folder, a file per product and
// serial; ZELBART_SIM_USB_FRESH starts them factory-fresh, which writes the files.
TEST(ZelBriskoProgram, SimulatedUsbCamerasKeepTheirMemoriesInTheStateFolder)
{
    RunSetup setup;
    setup.env = {"ZELBART_SIM_USB=0x0B12", "ZELBART_SIM_USB_FRESH=1"};
    const ProgramRun run = runProgram("", "", setup);
    ASSERT_EQ(run.memories.size(), 1u) << run.output;
    EXPECT_EQ(run.memories[0].rfind("usb-0x0B12-", 0), 0u) << run.memories[0];
    EXPECT_NE(run.memories[0].find(".eeprom 16384"), std::string::npos) << run.memories[0];
}

// An exception that ends the application ends the program with exit code 1 and says so on stderr,
// also before the log is open: here the private folder's name is taken by a file.
TEST(ZelBriskoProgram, AnApplicationErrorEndsWithExitCode1AndIsSaid)
{
    zeltest::TempDir dir;
    const std::vector<std::string> env = emptyHome(dir);
    zeltest::writeFile(dir / "runtime/zelbart", "not a folder");
    const std::string out = dir / "stdout.txt";
    const std::string err = dir / "stderr.txt";
    const int status = waitForExit(spawnProgram({}, env, out, err), "after its error");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    const std::string said = readFile(err);
    // the folder and the reason, on a line of its own
    EXPECT_EQ(said, "zelbrisko: the private folder " + (dir / "runtime/zelbart") +
                        " cannot be made: a file is in its place\n");
    EXPECT_EQ(readFile(dir / "runtime/zelbart"), "not a folder");
}

// The child of `parent` that runs `program`, or 0.
pid_t childRunning(pid_t parent, const std::string& program)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent)
            continue;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == std::filesystem::path(program))
            return std::stoi(name);
    }
    return 0;
}

// Whether a thread of process `pid` carries the name.
bool runsThread(pid_t pid, const std::string& name)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name)
            return true;
    }
    return false;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One Ctrl-C on the terminal of scripts/run (its SIGINT to the script's whole process group, the
// terminal's foreground job) is one quit: the program gets one signal, ends cleanly with every end
// run, and the script returns its exit code 0; so while the simulated cameras are plugged (before
// the window) and once the window is open.
class ZelBriskoRunScript : public testing::TestWithParam<bool>
{
};

TEST_P(ZelBriskoRunScript, OneCtrlCIsOneCleanQuit)
{
    const bool windowOpen = GetParam();
    const std::string source = zeltest::sourceDir();
    ASSERT_FALSE(source.empty());
    const std::filesystem::path program = std::filesystem::canonical(ZELBRISKO_PROGRAM);
    const std::string build = program.parent_path().parent_path().string();
    zeltest::TempDir dir;
    std::vector<std::string> env = emptyHome(dir);
    std::filesystem::create_directories(dir / "runtime/zelbart");
    chmod((dir / "runtime/zelbart").c_str(), 0700);
    // the run's memories start fresh, in the state folder of this test
    const std::string out = dir / "out.txt";
    const pid_t script = spawnIn("/bin/bash", {source + "/scripts/run", "--no-build", "--build-dir", build,
                                               "--sim-usb", "0x0B12", "--sim-fresh"},
                                 env, out, out, true);
    ASSERT_GT(script, 0);
    const std::string log = dir / "runtime/zelbart/zelbrisko.log";
    if (windowOpen) {
        ASSERT_TRUE(zeltest::waitUntil([&] { return readFile(out).find("loaded preferences:") != std::string::npos; }))
            << readFile(out);
    } else {
        pid_t running = 0;
        ASSERT_TRUE(zeltest::waitUntil([&] { return (running = childRunning(script, program.string())) != 0; }))
            << readFile(out);
        // the simulated bus runs: the system side is being set up
        ASSERT_TRUE(zeltest::waitUntil([&] { return runsThread(running, "usbbus"); })) << readFile(out);
    }
    kill(-script, SIGINT);
    const int status = waitForExit(script, "after Ctrl-C");
    const std::string said = readFile(out);
    const std::string text = readFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << said;
    EXPECT_EQ(said.find("ended at once"), std::string::npos) << said;
    EXPECT_LE(count(text, "quit requested by signal"), 1u) << text;
    EXPECT_EQ(count(text, "quit requested by signal (SIGINT)"), 0u) << text;
    if (windowOpen) {
        EXPECT_EQ(count(text, "quit requested by signal (SIGTERM)"), 1u) << text;
        EXPECT_NE(text.find("ZelBrisko::closeEvent"), std::string::npos) << text;
    } else {
        EXPECT_TRUE(text.find("quit requested by signal before the window opened") != std::string::npos
                    || text.find("ZelBrisko::closeEvent") != std::string::npos)
            << text;
    }
}

// A file where scripts/run's private folder goes: the script names the folder and the reason, as
// the program says them, and ends with exit code 1 before it starts anything.
TEST(ZelBriskoRunScriptFolder, APrivateFolderTakenByAFileIsNamedWithItsReason)
{
    const std::string source = zeltest::sourceDir();
    ASSERT_FALSE(source.empty());
    const std::filesystem::path program = std::filesystem::canonical(ZELBRISKO_PROGRAM);
    const std::string build = program.parent_path().parent_path().string();
    zeltest::TempDir dir;
    const std::vector<std::string> env = emptyHome(dir);
    zeltest::writeFile(dir / "runtime/zelbart", "a file where the folder goes");
    const std::string out = dir / "out.txt";
    const pid_t script = spawnIn("/bin/bash", {source + "/scripts/run", "--no-build", "--build-dir", build}, env, out,
                                 out, true);
    ASSERT_GT(script, 0);
    const int status = waitForExit(script, "with its private folder taken");
    const std::string said = readFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << said;
    EXPECT_NE(said.find("run: the private folder " + (dir / "runtime/zelbart") +
                        " cannot be made: a file is in its place"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("File exists"), std::string::npos) << said;
    EXPECT_EQ(zeltest::readFile(dir / "runtime/zelbart"), "a file where the folder goes");
}

INSTANTIATE_TEST_SUITE_P(Moments, ZelBriskoRunScript, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WindowOpen" : "CamerasBeingPlugged");
                         });

} // namespace
