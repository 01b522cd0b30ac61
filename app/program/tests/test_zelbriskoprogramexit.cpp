// The program's exit: when the program returns from its main, every thread it started has ended,
// and the leak check at the end of the process finds nothing. Each case runs the program, as its
// main runs it, in a child process of the test (a process holds one program: its application
// object and its log), lists the threads left once it has returned and ends that process as main
// would, so that the sanitizers' leak check runs where only the main thread lives (the check stops
// every thread of the process, and a thread still running then can make the check itself fail).
// The ways out: SIGTERM once the camera shows frames, SIGTERM while the simulated cameras are
// plugged (before the application runs), an exception from the application (its private folder
// cannot be had), and a second signal while the program's end is held up, which ends the process
// at once; signals after the program returned change nothing.

#include "app/program/zelbriskoprogram.h"
#include "platform/kernel/wdm.h"
#include "platform/tests/testsupport.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// When the SIGTERM that ends the run comes.
enum class Quit
{
    OnceFramesShow,
    // as soon as the simulated bus's thread runs: the system side is being set up
    WhileTheCamerasArePlugged,
    // once frames show, and two more once the program has returned
    OnceFramesShowAndAfterTheReturn,
};

struct Kind
{
    const char* name;
    const char* usbProducts; // empty: the Ethernet camera
    // The camera's memory file holds no memory: the camera starts fresh and the file is set
    // aside, which the log tells (else every camera starts factory-fresh).
    bool unreadMemory = false;
    // The application fails with an exception before its log opens, once the system side is up
    // (the simulated bus and its cameras running): the private folder's name is taken by a file.
    // The program says so on stderr and ends with exit code 1.
    bool privateFolderTaken = false;
    // The program's end is held up (by a work item of the kernel that does not return, as a device
    // that does not let go): a second SIGTERM while it ends ends the process at once.
    bool heldAtItsEnd = false;
    Quit quit = Quit::OnceFramesShow;
    // the child's exit code: 128 + SIGTERM for a process ended by the second signal
    int exitCode = 0;
};

// Whether a thread of this process carries the name.
bool threadRuns(const std::string& name)
{
    return zeltest::threadsNamed(name) > 0;
}

struct HeldItem
{
    platform::PIO_WORKITEM item = nullptr;
    std::atomic<bool> release{false};
};

void holdWork(platform::PDEVICE_OBJECT, void* context)
{
    auto* held = static_cast<HeldItem*>(context);
    while (!held->release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::IoFreeWorkItem(held->item);
}

// In the child, which ends with exit: the environment of a run in `dir` with the one camera of the
// kind.
void enterChildEnvironment(const Kind& kind, const zeltest::TempDir& dir, const std::optional<std::string>& ethernet)
{
    const auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    };
    set("HOME", dir / "home");
    set("XDG_CONFIG_HOME", dir / "config");
    set("XDG_RUNTIME_DIR", dir / "runtime");
    set("XDG_STATE_HOME", dir / "state");
    set("ZELBART_REGISTRY_DIR", dir / "registry");
    set("ZELBART_SIM_USB", *kind.usbProducts ? std::optional<std::string>(kind.usbProducts) : std::nullopt);
    set("ZELBART_SIM_USB_FRESH", kind.unreadMemory ? std::optional<std::string>() : std::string("1"));
    set("ZELBART_PATHS_FPGAPROGRAMFILES1", dir / "designs/");
    set("ZELBART_PATHS_KGRBDEVICEINI", dir / "kgrbdevice.ini");
    set("ZELBART_ETH_DISCOVERY", ethernet);
    set("QT_QPA_PLATFORM", std::string("offscreen"));
}

// The number of frames the log of the run in `dir` shows (a timing line per frame).
int framesShown(const zeltest::TempDir& dir)
{
    const std::string text = zeltest::readFile(dir / "runtime/zelbart/zelbrisko.log");
    int frames = 0;
    for (size_t at = text.find("isrdy "); at != std::string::npos; at = text.find("isrdy ", at + 1))
        ++frames;
    return frames;
}

// In the child, once the program has returned: what is left belongs to the libraries (Qt names
// its threads), none of the program's own, which carry the names they were given or, unnamed, this
// process's name. Writes the report and ends the child as main returns: static objects go, then
// the leak check runs.
[[noreturn]] void finishChild(std::string report, const zeltest::TempDir& dir)
{
    std::string process;
    std::getline(std::ifstream("/proc/self/comm"), process);
    const std::set<std::string> ours = {process,   "kulog",    "iotimer",   "workqueue", "usbbus",
                                        "simpacer", "kipbands", "simmemory", "zelend"};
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
    std::exit(report.empty() ? 0 : 1);
}

// In the child: the program with the one camera of the kind (the Ethernet camera of the server
// that `ethernet` names for discovery), opened and grabbing at the start;
// once it has shown 20 frames, SIGTERM (as a session's end) closes the window and the program
// returns. What went wrong goes to the report file, and the child ends with exit code 1 then.
[[noreturn]] void runChild(const Kind& kind, const zeltest::TempDir& dir, const std::optional<std::string>& ethernet)
{
    std::string report;
    {
        enterChildEnvironment(kind, dir, ethernet);
        char name[] = "zelbrisko";
        char* argv[] = {name, nullptr};
        if (kind.privateFolderTaken) {
            // what the program says goes to a file the test reads
            const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(err, STDERR_FILENO);
            close(err);
            try {
                if (const int status = zelBriskoProgram(1, argv); status != 1)
                    report += "the program returned " + std::to_string(status) + " after an exception, not 1\n";
            } catch (const std::exception& e) {
                // as main would pass it on: the process ends without unwinding
                report += std::string("the exception left the program: ") + e.what() + "\n";
            }
            finishChild(report, dir);
        }
        if (kind.quit == Quit::WhileTheCamerasArePlugged) {
            std::thread signaller([] {
                zeltest::waitUntil([] { return threadRuns("usbbus"); });
                kill(getpid(), SIGTERM);
            });
            if (const int status = zelBriskoProgram(1, argv); status != 0)
                report += "the program returned " + std::to_string(status) + "\n";
            signaller.join();
            finishChild(report, dir);
        }
        if (kind.heldAtItsEnd) {
            HeldItem held;
            held.item = platform::IoAllocateWorkItem(nullptr);
            std::thread signaller([&] {
                zeltest::waitUntil([&] { return framesShown(dir) >= 5; });
                platform::IoQueueWorkItem(held.item, &holdWork, platform::DelayedWorkQueue, &held);
                // The first signal closes the window; once the program ends (its end thread runs),
                // a second must end the process with the log's last lines. One signal each, as a
                // user's: a third would end it at once, without them.
                kill(getpid(), SIGTERM);
                if (zeltest::waitUntil([] { return threadRuns("zelend"); }, zeltest::HANG_GUARD))
                    kill(getpid(), SIGTERM);
                // the process ends here; if it does not, the program returns once the hold goes, and
                // the report says so
                std::this_thread::sleep_for(zeltest::HANG_GUARD);
                held.release = true;
            });
            zelBriskoProgram(1, argv);
            signaller.join();
            report += "the program was not ended by the signals that came while it ended\n";
            finishChild(report, dir);
        }
        int frames = 0;
        std::thread ender([&] {
            zeltest::waitUntil([&] { return (frames = framesShown(dir)) >= 20; });
            kill(getpid(), SIGTERM);
        });
        if (const int status = zelBriskoProgram(1, argv); status != 0)
            report += "the program returned " + std::to_string(status) + "\n";
        ender.join();
        if (frames < 20)
            report += std::to_string(frames) + " of 20 frames shown before the end\n";
        if (kind.quit == Quit::OnceFramesShowAndAfterTheReturn) {
            // as a signal in the static objects' end after main: handled here, it changes nothing
            kill(getpid(), SIGTERM);
            kill(getpid(), SIGINT);
        }
    }

    finishChild(report, dir);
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
    if (kind.privateFolderTaken)
        zeltest::writeFile(dir / "runtime/zelbart", "not a folder");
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kind.exitCode)
        << "status " << status << "\n" << zeltest::readFile(dir / "report") << "the log's end:\n" << logEnd;
    if (kind.unreadMemory) {
        EXPECT_NE(log.find("SimUsbBus: \"" + memory + "\" holds 100 bytes, not the 16384 of the camera's memory: set aside as \"" +
                           memory + ".unread-1\""),
                  std::string::npos)
            << log.substr(0, 3000);
        EXPECT_EQ(zeltest::readFile(memory + ".unread-1"), std::string(100, 'x'));
    }
    if (kind.privateFolderTaken) {
        // a line of its own that names the failure
        const std::string said = zeltest::readFile(dir / "stderr");
        EXPECT_NE(said.find("zelbrisko: the private folder " + (dir / "runtime/zelbart") +
                            " cannot be made: a file is in its place\n"),
                  std::string::npos)
            << said;
    }
    if (kind.quit == Quit::WhileTheCamerasArePlugged) {
        // the run ended before its window or, when the signal came late, as the window closed
        EXPECT_TRUE(log.find("quit requested by signal before the window opened") != std::string::npos
                    || log.find("ZelBrisko::closeEvent") != std::string::npos)
            << log;
    }
    if (kind.heldAtItsEnd) {
        // the forced end writes the log's last lines, its own the last
        EXPECT_NE(logEnd.find("a second signal while the program ends (SIGTERM): ended at once\n"), std::string::npos)
            << logEnd;
        EXPECT_EQ(logEnd.size() - logEnd.rfind("ended at once\n"), std::string("ended at once\n").size()) << logEnd;
    }
}

INSTANTIATE_TEST_SUITE_P(EachKind, ZelBriskoProgramExit,
                         testing::Values(Kind{.name = "ethernet", .usbProducts = ""},
                                         Kind{.name = "fx2", .usbProducts = "0x0B12"},
                                         Kind{.name = "fpga", .usbProducts = "0xFC12"},
                                         Kind{.name = "fx2UnreadMemory", .usbProducts = "0x0B12", .unreadMemory = true},
                                         Kind{.name = "fx2ApplicationThrowsBeforeItsLog", .usbProducts = "0x0B12",
                                              .privateFolderTaken = true},
                                         Kind{.name = "fx2SignalWhileTheCamerasArePlugged", .usbProducts = "0x0B12",
                                              .quit = Quit::WhileTheCamerasArePlugged},
                                         Kind{.name = "fx2SignalsAfterItReturned", .usbProducts = "0x0B12",
                                              .quit = Quit::OnceFramesShowAndAfterTheReturn},
                                         Kind{.name = "fx2SecondSignalWhileItEnds", .usbProducts = "0x0B12",
                                              .heldAtItsEnd = true, .exitCode = 128 + SIGTERM}),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

} // namespace
