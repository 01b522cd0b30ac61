// The program's exit: when the program returns from its main, every thread it started has ended,
// and the leak check at the end of the process finds nothing. Each case runs the program, as its
// main runs it, in a child process of the test (a process holds one program: its application
// object and its log), lists the threads left once it has returned and ends that process as main
// would, so that the sanitizers' leak check runs where only the main thread lives (the check stops
// every thread of the process, and a thread still running then can make the check itself fail).

#include "app/program/zelbriskoprogram.h"
#include "platform/tests/testsupport.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Every thread of this process but the calling one, as "name (id)".
std::vector<std::string> otherThreads()
{
    std::vector<std::string> threads;
    const std::string self = std::to_string(gettid());
    for (const zeltest::ThreadEntry& thread : zeltest::processThreads())
        if (thread.id != self)
            threads.push_back(thread.name + " (" + thread.id + ")");
    return threads;
}

std::string lines(const std::vector<std::string>& list)
{
    std::string text;
    for (const std::string& entry : list)
        text += "  " + entry + "\n";
    return text;
}

struct Kind
{
    const char* name;
    const char* usbProducts; // empty: the Ethernet camera
    // The camera's memory file holds no memory: the camera starts fresh and the file is set
    // aside, which the log tells (else every camera starts factory-fresh).
    bool unreadMemory = false;
};

// In the child: the program with the one camera of the kind (the Ethernet camera of the server
// that `ethernet` names for discovery), opened and grabbing at the start;
// once it has shown 20 frames, SIGTERM (as a session's end) closes the window and the program
// returns. What went wrong goes to the report file, and the child ends with exit code 1 then.
[[noreturn]] void runChild(const Kind& kind, const zeltest::TempDir& dir, const std::optional<std::string>& ethernet)
{
    std::string report;
    {
        std::optional<std::string> usb;
        if (*kind.usbProducts)
            usb = kind.usbProducts;
        const zeltest::ScopedEnv env[] = {
            {"HOME", dir / "home"},
            {"XDG_CONFIG_HOME", dir / "config"},
            {"XDG_RUNTIME_DIR", dir / "runtime"},
            {"XDG_STATE_HOME", dir / "state"},
            {"ZELBART_REGISTRY_DIR", dir / "registry"},
            {"ZELBART_SIM_USB", usb},
            {"ZELBART_SIM_USB_FRESH", kind.unreadMemory ? std::optional<std::string>() : std::string("1")},
            {"ZELBART_PATHS_FPGAPROGRAMFILES1", dir / "designs/"},
            {"ZELBART_PATHS_KGRBDEVICEINI", dir / "kgrbdevice.ini"},
            {"ZELBART_ETH_DISCOVERY", ethernet},
            {"QT_QPA_PLATFORM", std::string("offscreen")},
        };
        const std::string log = dir / "runtime/zelbart/zelbrisko.log";
        int frames = 0;
        std::thread ender([&] {
            zeltest::waitUntil([&] {
                const std::string text = zeltest::readFile(log);
                frames = 0;
                for (size_t at = text.find("isrdy "); at != std::string::npos; at = text.find("isrdy ", at + 1))
                    ++frames;
                return frames >= 20;
            });
            kill(getpid(), SIGTERM);
        });
        char name[] = "zelbrisko";
        char* argv[] = {name, nullptr};
        if (const int status = zelBriskoProgram(1, argv); status != 0)
            report += "the program returned " + std::to_string(status) + "\n";
        ender.join();
        if (frames < 20)
            report += std::to_string(frames) + " of 20 frames shown before the end\n";
    }

    // What is left belongs to the libraries (Qt names its threads): none of the program's own,
    // which carry the names they were given or, unnamed, this process's name.
    std::string process;
    std::getline(std::ifstream("/proc/self/comm"), process);
    const std::set<std::string> ours = {process, "kulog", "iotimer", "workqueue", "usbbus", "simpacer", "kipbands", "simmemory"};
    std::vector<std::string> left;
    // a joined thread leaves the system's list a moment after its join returned
    zeltest::waitUntil([&] {
        left.clear();
        for (const std::string& thread : otherThreads())
            if (ours.count(thread.substr(0, thread.rfind(" ("))))
                left.push_back(thread);
        return left.empty();
    });
    if (!left.empty())
        report += "the program's threads still running after its main:\n" + lines(left) + "every thread left:\n"
                  + lines(otherThreads());
    zeltest::writeFile(dir / "report", report);
    // as main returns: static objects go, then the leak check runs
    std::exit(report.empty() ? 0 : 1);
}

class ZelBriskoProgramExit : public testing::TestWithParam<Kind>
{
};

TEST_P(ZelBriskoProgramExit, NoThreadOfTheProgramOutlivesItsMainAndNothingLeaks)
{
    const Kind& kind = GetParam();
    zeltest::TempDir dir;
    for (const char* sub : {"home", "registry", "runtime", "state", "designs", "config/Zelbart/BriskoConfig"})
        std::filesystem::create_directories(dir / sub);
    chmod((dir / "runtime").c_str(), 0700);
    zeltest::writeFile(dir / "config/Zelbart/BriskoConfig/zelbrisko.ini",
                       "[ZELBRISKO_PREFERENCES]\r\nAUTO_OPEN_DEVICES_B = true\r\nAUTO_START_GRABBING_B = true\r\n");
    // Mode 4: a timing line per frame in the log
    zeltest::writeFile(dir / "registry/hkcu.reg", "[Software\\Zelbart\\Brisko]\nMode = dword:0x00000004\n");
    zeltest::writeFile(dir / "kgrbdevice.ini",
                       std::string("[KGRBDEVICE_PNP]\nSUPPORT_LOC_B = 0\nSUPPORT_USB_B = ")
                           + (*kind.usbProducts ? "1\nSUPPORT_ETH_B = 0\n" : "0\nSUPPORT_ETH_B = 1\n"));
    if (*kind.usbProducts)
        sim::SimUsbBus::writeDesignFiles(dir / "designs", sim::SimUsbBus::parseProductList(kind.usbProducts));
    const std::string memory = dir / "state/zelbart/simulated-usb/usb-0x0B12-1000.eeprom";
    if (kind.unreadMemory) {
        std::filesystem::create_directories(dir / "state/zelbart/simulated-usb");
        zeltest::writeFile(memory, std::string(100, 'x'));
    }

    // The Ethernet camera: the simulated camera server, as scripts/run starts it; it ends when its
    // input closes.
    std::optional<std::string> ethernet;
    pid_t server = 0;
    int serverInput = -1;
    if (!*kind.usbProducts) {
        int input[2], output[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        char program[] = ZELETHCAMSIM_PROGRAM;
        char* argv[] = {program, nullptr};
        ASSERT_EQ(posix_spawn(&server, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        serverInput = input[1];
        // its first line: "discovery=ADDRESS:PORT control=..."
        std::string line;
        char c = 0;
        while (read(output[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(output[0]);
        const size_t at = line.find("discovery=");
        ASSERT_NE(at, std::string::npos) << line;
        const std::string address = line.substr(at + 10, line.find(' ', at) - at - 10);
        ethernet = "bind=127.0.0.1;target=" + address;
    }
    const auto endServer = [&] {
        if (server > 0) {
            close(serverInput);
            waitpid(server, nullptr, 0);
            server = 0;
        }
    };

    // A process with threads is no safe place for fork: this one has none.
    const std::vector<std::string> before = otherThreads();
    if (!before.empty())
        endServer();
    ASSERT_TRUE(before.empty()) << "threads before the program:\n" << lines(before);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
        runChild(kind, dir, ethernet);
    if (child < 0)
        endServer();
    ASSERT_GE(child, 0);
    int status = 0;
    pid_t ended = 0;
    // the child's own waits (for the frames, for its threads to leave) end first
    zeltest::waitUntil([&] { return (ended = waitpid(child, &status, WNOHANG)) != 0; }, 3 * zeltest::HANG_GUARD);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    endServer();
    const std::string log = zeltest::readFile(dir / "runtime/zelbart/zelbrisko.log");
    const std::string logEnd = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ASSERT_NE(ended, 0) << "the program's process did not end\n" << logEnd;
    // a leak report ends the process with another code (or aborts it)
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << zeltest::readFile(dir / "report") << "the log's end:\n" << logEnd;
    if (kind.unreadMemory) {
        EXPECT_NE(log.find("SimUsbBus: \"" + memory + "\" holds 100 bytes, not the 16384 of the camera's memory: set aside as \"" +
                           memory + ".unread-1\""),
                  std::string::npos)
            << log.substr(0, 3000);
        EXPECT_EQ(zeltest::readFile(memory + ".unread-1"), std::string(100, 'x'));
    }
}

INSTANTIATE_TEST_SUITE_P(EachKind, ZelBriskoProgramExit,
                         testing::Values(Kind{"ethernet", ""}, Kind{"fx2", "0x0B12"}, Kind{"fpga", "0xFC12"},
                                         Kind{"fx2UnreadMemory", "0x0B12", true}),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

} // namespace
