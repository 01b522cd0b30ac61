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

TEST(ZelBriskoProgram, StartInAnEmptyHomeAndQuit)
{
    zeltest::TempDir dir;
    for (const char* sub : {"home", "config", "registry", "runtime"})
        std::filesystem::create_directories(dir / sub);
    chmod((dir / "runtime").c_str(), 0700);
    std::vector<std::string> env = {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "config"),
                                    "ZELBART_REGISTRY_DIR=" + (dir / "registry"),
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime"), "TMPDIR=" + (dir / "runtime"),
                                    "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"};
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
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
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The log names the window's preferences once the window is built.
    const std::string log = dir / "runtime/zelbart/zelbrisko.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readFile(out).find("loaded preferences:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << readFile(out);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string text = readFile(log);
    EXPECT_NE(text.find("> Zelbart Brisko v2.7.2.7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("loaded preferences:\n"), std::string::npos);
    EXPECT_NE(text.find("ASK_FILENAMES_B=true"), std::string::npos);
    EXPECT_NE(text.find("ZelBrisko::closeEvent"), std::string::npos);
    const std::string ini = dir / "config/Zelbart/BriskoConfig/zelbrisko.ini";
    ASSERT_TRUE(std::filesystem::exists(ini)) << text;
    EXPECT_NE(readFile(ini).find("CONTROL_WINDOW_POS_POINT_I = [20,20]"), std::string::npos) << readFile(ini);
}

} // namespace
