// The program as a user starts it, in an empty home.

#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

// Starts the program with the arguments in the environment (PATH and a thread-sanitizer run's
// options added), its standard output and error to those files (the same file: error appended).
pid_t spawnProgram(const std::vector<std::string>& arguments, std::vector<std::string> env, const std::string& out,
                   const std::string& err)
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
    char program[] = ZELBRISKO_PROGRAM;
    std::vector<std::string> args(arguments);
    std::vector<char*> argv = {program};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | (err == out ? O_APPEND : O_TRUNC),
                                     0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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
    const pid_t first = spawnProgram({}, env, firstOut, firstOut);
    zeltest::waitUntil([&] { return readFile(firstOut).find("loaded preferences:") != std::string::npos; });
    const std::string secondOut = dir / "second.txt";
    const pid_t second = spawnProgram({}, env, secondOut, secondOut);
    zeltest::waitUntil([&] { return readFile(secondOut).find("loaded preferences:") != std::string::npos; });
    kill(second, SIGTERM);
    EXPECT_TRUE(WIFEXITED(waitForExit(second, "after SIGTERM"))) << readFile(secondOut);
    kill(first, SIGTERM);
    EXPECT_TRUE(WIFEXITED(waitForExit(first, "after SIGTERM"))) << readFile(firstOut);

    const std::string text = readFile(log);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "zero bytes at " << text.find('\0');
    EXPECT_EQ(count(text, "logfile date time: "), 2u) << text;
    EXPECT_EQ(count(text, "> Zelbart Brisko v2.7.2.7\n"), 2u) << text;
    EXPECT_EQ(count(text, "ZelBrisko::closeEvent"), 2u) << text;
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

} // namespace
