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
};

// Starts the program in an empty home (with the given current-user registry text and, when given,
// the grabber's device-family settings), waits until the main window's preferences are read, asks
// it to quit with SIGTERM and collects what it left. The program must end within 5 s, whatever box
// it shows: nobody answers boxes here.
ProgramRun runProgram(const std::string& registry, const std::string& grabberSettings = std::string())
{
    ProgramRun run;
    zeltest::TempDir dir;
    for (const char* sub : {"home", "config", "registry", "runtime"})
        std::filesystem::create_directories(dir / sub);
    if (!registry.empty())
        std::ofstream(dir / "registry/hkcu.reg") << registry;
    chmod((dir / "runtime").c_str(), 0700);
    std::vector<std::string> env = {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "config"),
                                    "ZELBART_REGISTRY_DIR=" + (dir / "registry"),
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime"), "TMPDIR=" + (dir / "runtime"),
                                    "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"};
    if (!grabberSettings.empty()) {
        std::ofstream(dir / "kgrbdevice.ini") << grabberSettings;
        env.push_back("ZELBART_PATHS_KGRBDEVICEINI=" + (dir / "kgrbdevice.ini"));
    }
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
    char* argv[] = {program, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir / "stdout.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The log names the window's preferences once the window is built.
    const std::string log = dir / "runtime/zelbart/zelbrisko.log";
    zeltest::waitUntil([&] { return readFile(out).find("loaded preferences:") != std::string::npos; });
    kill(pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    zeltest::waitUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; });
    if (ended == 0) {
        ADD_FAILURE() << "the program did not end after SIGTERM";
        kill(pid, SIGKILL);
        ended = waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid);
    EXPECT_TRUE(WIFEXITED(status)) << readFile(out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    run.output = readFile(out);
    run.log = readFile(log);
    const std::string ini = dir / "config/Zelbart/BriskoConfig/zelbrisko.ini";
    EXPECT_TRUE(std::filesystem::exists(ini)) << run.log;
    run.ini = readFile(ini);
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

} // namespace
