// The program's exit: when the program returns from its main, every thread it started has ended.
// The program runs here in this test process, as its main runs it, so that the threads left can be
// listed once it has returned (the leak check at a process's exit stops every thread, and one of
// the program's own still running then can make the check itself fail).

#include "app/program/zelbriskoprogram.h"
#include "platform/tests/testsupport.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

// The FPGA camera, opened and grabbing at the start, shows frames; SIGTERM (as a session's end)
// closes the window, and the program returns.
TEST(ZelBriskoProgramExit, NoThreadOfTheProgramOutlivesItsMain)
{
    zeltest::TempDir dir;
    for (const char* sub : {"home", "registry", "runtime", "state", "designs", "config/Zelbart/BriskoConfig"})
        std::filesystem::create_directories(dir / sub);
    chmod((dir / "runtime").c_str(), 0700);
    zeltest::writeFile(dir / "config/Zelbart/BriskoConfig/zelbrisko.ini",
                       "[ZELBRISKO_PREFERENCES]\r\nAUTO_OPEN_DEVICES_B = true\r\nAUTO_START_GRABBING_B = true\r\n");
    // Mode 4: a timing line per frame in the log
    zeltest::writeFile(dir / "registry/hkcu.reg", "[Software\\Zelbart\\Brisko]\nMode = dword:0x00000004\n");
    sim::SimUsbBus::writeDesignFiles(dir / "designs", {0xFC12});
    const zeltest::ScopedEnv env[] = {
        {"HOME", dir / "home"},
        {"XDG_CONFIG_HOME", dir / "config"},
        {"XDG_RUNTIME_DIR", dir / "runtime"},
        {"XDG_STATE_HOME", dir / "state"},
        {"ZELBART_REGISTRY_DIR", dir / "registry"},
        {"ZELBART_SIM_USB", std::string("0xFC12")},
        {"ZELBART_SIM_USB_FRESH", std::string("1")},
        {"ZELBART_PATHS_FPGAPROGRAMFILES1", dir / "designs/"},
        {"ZELBART_PATHS_KGRBDEVICEINI", std::nullopt},
        {"ZELBART_ETH_DISCOVERY", std::nullopt},
        {"QT_QPA_PLATFORM", std::string("offscreen")},
    };

    const std::vector<std::string> before = otherThreads();
    ASSERT_TRUE(before.empty()) << "threads before the program:\n" << lines(before);

    // Ends the program once frames have been shown (or at the hang guard, failing the count below).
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
    const int status = zelBriskoProgram(1, argv);
    ender.join();
    EXPECT_EQ(status, 0);
    EXPECT_GE(frames, 20) << zeltest::readFile(log);

    // What is left belongs to the libraries (Qt names its threads): none of the program's own,
    // which carry the names they were given or, unnamed, this process's name.
    std::string process;
    std::getline(std::ifstream("/proc/self/comm"), process);
    const std::set<std::string> ours = {process, "kulog", "iotimer", "workqueue",
                                        "usbbus", "simpacer", "kipbands"};
    std::vector<std::string> left;
    // a joined thread leaves the system's list a moment after its join returned
    zeltest::waitUntil([&] {
        left.clear();
        for (const std::string& thread : otherThreads())
            if (ours.count(thread.substr(0, thread.rfind(" ("))))
                left.push_back(thread);
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << "the program's threads still running after its main:\n"
                              << lines(left) << "every thread left:\n" << lines(otherThreads());
}

} // namespace
