// A configuration stored through the device, the window's store path, on the simulated USB cameras
// of both families: cut after any of the store's EEPROM writes (a kill, an unplug, a power loss),
// the camera plugged again in a new process opens with the slot as it was or as stored, never
// with a slot partly or wholly emptied; and a store that did not reach the memory says so.
//
// The camera keeps its memory in a file between the "processes" (SimUsbBus::keepMemories), as the
// program's simulated cameras do: what a cut leaves is what the next run reads. A store that
// returned is there for the next run even when the process is killed right after it; a store
// whose writes the file cannot take fails; and a second run never undoes a store of the first.
#include "grabber/tests/programrunfixture.h"
#include "grabber/tests/grbtestlog.h"

#include "foundation/core/kxbase.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/filereplace.h"
#include "platform/tests/testsupport.h"
#include "sim/eeprom24lc.h"
#include "sim/tests/memoryfilesteps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Registered before main runs the tests: the folder must be named before the first request.
[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using namespace grbtest;

class StoreThroughTheCamera : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }

    std::string memoryFile() const { return memoryFileIn(m_dir.path()); }
    Bytes memory() const { return fileBytes(memoryFile()); }
    void setMemory(const Bytes& image) const { zeltest::writeFile(memoryFile(), std::string(image.begin(), image.end())); }

    zeltest::TempDir m_dir;
};

TEST_P(StoreThroughTheCamera, ACutAfterAnyWriteLeavesTheSlotOldOrNew)
{
    const tFamily& family = GetParam();
    // The old configuration, stored into the slot.
    {
        ProgramRun run(family, m_dir.path());
        oldSettings(run);
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
    }
    const Bytes before = memory();
    Bytes oldExport;
    {
        ProgramRun run(family, m_dir.path());
        oldExport = run.exported();
    }
    // The new one, uncut: the writes it takes.
    uint32_t writes = 0;
    {
        ProgramRun run(family, m_dir.path());
        newSettings(run);
        const uint32_t start = run.eeprom().getWriteCount();
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        writes = run.eeprom().getWriteCount() - start;
    }
    const Bytes after = memory();
    Bytes newExport;
    {
        ProgramRun run(family, m_dir.path());
        newExport = run.exported();
    }
    ASSERT_GT(writes, 0u);
    ASSERT_NE(oldExport, newExport);
    // Every record the old slot held is changed or gone in the new one.
    const auto oldFiles = slotFiles(before, family.slot);
    const auto newFiles = slotFiles(after, family.slot);
    ASSERT_FALSE(oldFiles.empty());
    // (but the version record, whose date is the store's to the second)
    for (const auto& [path, bytes] : oldFiles)
        if (path != "_v")
            EXPECT_TRUE(!newFiles.count(path) || newFiles.at(path) != bytes) << path << " unchanged";
    // The display name goes (the factory defaults never have one).
    if (family.slot != 0) {
        EXPECT_TRUE(oldFiles.count("_d"));
        EXPECT_FALSE(newFiles.count("_d"));
    }
    RecordProperty("writes", int(writes));

    std::string failures;
    for (uint32_t k = 0; k < writes; ++k) {
        setMemory(before);
        bool reported = false;
        {
            ProgramRun run(family, m_dir.path());
            newSettings(run);
            run.eeprom().cutWritesAfter(k);
            try {
                run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
            } catch (const std::exception&) {
                reported = true;
            }
        }
        ProgramRun next(family, m_dir.path());
        const Bytes found = next.exported();
        const std::string at = "cut after write " + std::to_string(k) + " of " + std::to_string(writes) + ": ";
        if (found != oldExport && found != newExport)
            failures += at + "the slot is neither the old configuration nor the new\n";
        if (found != newExport && !reported)
            failures += at + "the store reported success\n";
    }
    EXPECT_EQ(failures, "");
}

INSTANTIATE_TEST_SUITE_P(Families, StoreThroughTheCamera,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1},
                                           tFamily{"Fx2FactoryDefaults", 0x0B12, false, 0}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

// The folder of the camera's memory, handed by the test to the process it kills (the death test's
// child, started afresh from the test program).
constexpr const char* kKilledRunFolder = "ZEL_TEST_KILLED_RUN_FOLDER";

class StoreThenKill : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }
};

// A store that returned is the camera's, as a real camera keeps what it acknowledged: its memory
// file holds it as the store returns, and the program killed at once (SIGKILL, in a process of its
// own) leaves the new configuration for the next run.
TEST_P(StoreThenKill, AStoreThatReturnedIsThereAfterAKillAtOnce)
{
    const tFamily& family = GetParam();
    // The child is started afresh (no thread of this process in it), and runs this test up to the
    // death test's statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const killedRun = std::getenv(kKilledRunFolder);
    std::optional<zeltest::TempDir> dir;
    std::optional<zeltest::ScopedEnv> toTheChild;
    std::string folder;
    Bytes oldExport;
    Bytes newExport;
    if (killedRun) {
        folder = killedRun;
    } else {
        dir.emplace();
        // (the store's time is printed, for a reader who compares builds; nothing asserts it)
        const auto store = [&family](const std::string& into, void (*settings)(ProgramRun&)) {
            ProgramRun run(family, into);
            settings(run);
            const auto start = std::chrono::steady_clock::now();
            run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            std::printf("store of slot %u of the %s camera: %.1f ms\n", unsigned(family.slot), family.name,
                        took.count());
        };
        const auto exported = [&family](const std::string& from) { return ProgramRun(family, from).exported(); };
        // The same stores without a kill, in a folder of their own: the slot as the new one leaves it.
        const std::string uncut = *dir / "uncut";
        store(uncut, oldSettings);
        store(uncut, newSettings);
        newExport = exported(uncut);
        // The camera that is killed holds the old configuration.
        folder = *dir / "killed";
        store(folder, oldSettings);
        oldExport = exported(folder);
        ASSERT_NE(oldExport, newExport);
        toTheChild.emplace(kKilledRunFolder, folder);
    }
    EXPECT_EXIT(
        {
            ProgramRun run(family, folder);
            newSettings(run);
            // Stores one after another, the last the new configuration: what the camera
            // acknowledged is in its file as each returns (the operating system's copy, which is
            // all that a killed process leaves).
            constexpr int kStores = 8;
            for (int i = 0; i < kStores; ++i) {
                run.set<PROPID_CAM_EXPOSURE_TIME_F>(i + 1 < kStores ? 9.0f + 0.25f * float(i) : 12.0f);
                run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
                if (fileBytes(memoryFileIn(folder)) != run.eeprom().getImage()) {
                    std::fprintf(stderr, "the memory file lacks store %d when it returned\n", i + 1);
                    std::_Exit(3);
                }
            }
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ProgramRun next(family, folder);
    const Bytes found = next.exported();
    EXPECT_NE(found, oldExport) << "the store that returned was lost";
    EXPECT_EQ(found, newExport);
}

INSTANTIATE_TEST_SUITE_P(Families, StoreThenKill,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

using simtest::FileSteps;
using simtest::isMemoryFile;

// For its scope, the file system under the camera's memory file fails the step with the error
// at every replace of the file after the first passing ones (each counted at its rename).
class MemoryFileFault
{
public:
    MemoryFileFault(uint32_t passing, platform::eFileStep failing, int error)
        : m_steps([this, passing, failing, error](const std::string& path, platform::eFileStep step) {
              const std::lock_guard<std::mutex> g(m_lock);
              if (!isMemoryFile(path))
                  return 0;
              if (m_replaced < passing) {
                  m_replaced += step == platform::eFileStep::RENAME;
                  return 0;
              }
              return step == failing ? error : 0;
          })
    {
    }

private:
    std::mutex m_lock;
    uint32_t m_replaced = 0;
    FileSteps m_steps; // (last: the hook is gone before the members it uses)
};

// A failure of the file system under the camera's memory file: the step fails with the error, as
// the system's would, from the store's first write on or from its middle on.
struct tFileFault
{
    const char* what;
    platform::eFileStep step;
    int error;
    bool midway;
};

class StoreTheFileCannotTake : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }

    zeltest::TempDir m_dir;
};

// A store whose writes the camera's memory file cannot take fails as a store into a camera that
// cannot write does, with the error the window shows its box for (KxBase), and leaves the slot as
// it was: the camera holds what its file holds, and the next run finds the old configuration.
// Nothing is reported stored that is not in the file.
TEST_P(StoreTheFileCannotTake, TheStoreFailsAndTheSlotIsAsTheFileHoldsIt)
{
    const tFamily& family = GetParam();
    const std::string folder = m_dir / "camera";
    {
        ProgramRun run(family, folder);
        oldSettings(run);
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
    }
    const std::string file = memoryFileIn(folder);
    const Bytes before = fileBytes(file);
    const Bytes oldExport = ProgramRun(family, folder).exported();
    // The new configuration stored where nothing fails: its export, and the writes it takes.
    const std::string uncut = m_dir / "uncut";
    std::filesystem::create_directory(uncut);
    zeltest::writeFile(uncut + "/" + std::filesystem::path(file).filename().string(), std::string(before.begin(), before.end()));
    uint32_t writes = 0;
    {
        ProgramRun run(family, uncut);
        newSettings(run);
        const uint32_t start = run.eeprom().getWriteCount();
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        writes = run.eeprom().getWriteCount() - start;
    }
    const Bytes newExport = ProgramRun(family, uncut).exported();
    ASSERT_NE(oldExport, newExport);
    ASSERT_GT(writes, 2u);

    const tFileFault faults[] = {
        // (as root, the system lets every write into a folder without write permission)
        {"a read-only folder", platform::eFileStep::CREATE, EROFS, false},
        {"a full file system", platform::eFileStep::WRITE, ENOSPC, false},
        {"a file system that fills up during the store", platform::eFileStep::WRITE, ENOSPC, true},
        {"a disk that cannot take the bytes", platform::eFileStep::SYNC, EIO, false},
    };
    for (const tFileFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        zeltest::writeFile(file, std::string(before.begin(), before.end()));
        bool reported = false;
        {
            ProgramRun run(family, folder);
            newSettings(run);
            const MemoryFileFault broken(fault.midway ? writes / 2 : 0, fault.step, fault.error);
            try {
                run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
            } catch (const KxBase&) {
                reported = true;
            }
            EXPECT_TRUE(fileBytes(file) == run.eeprom().getImage()) << "the camera holds a memory its file lacks";
        }
        EXPECT_TRUE(reported) << "the store reported success";
        EXPECT_EQ(ProgramRun(family, folder).exported(), oldExport) << "the slot is not as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, StoreTheFileCannotTake,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

// The file system under the camera's memory file fills up at one write of a store: that write
// and every one after it cannot replace the file (ENOSPC), as on a disk that is full, until the
// room is back. Whichever write it is, the store says what the camera keeps: it returns exactly
// when the file holds the new configuration, else it fails and the file holds the old one; the
// camera's memory is its file's; and once the disk has room again the same run takes a setting
// and stores it, and the next run finds that store.
class StoreFailsAtEveryWrite : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }

    // The slot's export as the next run reads it from a memory file of these bytes, in a folder
    // of its own (one camera of a serial is plugged at a time in a process).
    Bytes exportOf(const tFamily& family, const Bytes& image)
    {
        const std::string folder = m_dir / ("read-" + std::to_string(m_reads++));
        std::filesystem::create_directory(folder);
        zeltest::writeFile(folder + "/" + sim::SimUsbBus::memoryFileName(family.product, kFirstSerial),
                           std::string(image.begin(), image.end()));
        return ProgramRun(family, folder).exported();
    }

    static constexpr uint16_t kFirstSerial = 1000;
    zeltest::TempDir m_dir;
    int m_reads = 0;
};

// The settings after the new configuration: one more change, stored in the same run.
void nextSettings(ProgramRun& run)
{
    run.set<PROPID_CAM_EXPOSURE_TIME_F>(10.5f);
    run.toggle<PROPID_DEVICE_STATUS_LED_B>();
    run.change<PROPID_CAM_TRIGGER_DELAY_F>(1.0f);
    run.change<PROPID_CAM_PIXEL_CLOCK_F>(24.0f);
    run.change<PROPID_GRAB_USER_ROI_RECT_I>(KuRect<int>(0, 0, 640, 480));
    run.toggle<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B>();
}

TEST_P(StoreFailsAtEveryWrite, TheStoreSaysWhatTheCameraKeepsAndTheCameraGoesOn)
{
    const tFamily& family = GetParam();
    const Bytes before = [&] {
        ProgramRun run(family, m_dir / "old");
        oldSettings(run);
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        return run.eeprom().getImage();
    }();
    // Where nothing fails: the writes of the new configuration's store, and what the next run
    // reads after it and after the next store.
    uint32_t writes = 0;
    Bytes afterNew;
    Bytes afterNext;
    {
        const std::string uncut = m_dir / "uncut";
        std::filesystem::create_directory(uncut);
        zeltest::writeFile(uncut + "/" + sim::SimUsbBus::memoryFileName(family.product, kFirstSerial),
                           std::string(before.begin(), before.end()));
        ProgramRun run(family, uncut);
        newSettings(run);
        const uint32_t start = run.eeprom().getWriteCount();
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        writes = run.eeprom().getWriteCount() - start;
        afterNew = run.eeprom().getImage();
        nextSettings(run);
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        afterNext = run.eeprom().getImage();
    }
    const Bytes oldExport = exportOf(family, before);
    const Bytes newExport = exportOf(family, afterNew);
    const Bytes nextExport = exportOf(family, afterNext);
    ASSERT_NE(oldExport, newExport);
    ASSERT_NE(newExport, nextExport);
    ASSERT_GT(writes, 2u);
    RecordProperty("writes", int(writes));

    std::string failures;
    for (uint32_t failing = 1; failing <= writes; ++failing) {
        const std::string at = "write " + std::to_string(failing) + " of " + std::to_string(writes) + " fails: ";
        const std::string folder = m_dir / ("camera-" + std::to_string(failing));
        std::filesystem::create_directory(folder);
        const std::string file = folder + "/" + sim::SimUsbBus::memoryFileName(family.product, kFirstSerial);
        zeltest::writeFile(file, std::string(before.begin(), before.end()));
        bool reported = false;
        Bytes held;
        std::string next;
        Bytes stored;
        {
            ProgramRun run(family, folder);
            newSettings(run);
            {
                const MemoryFileFault full(failing - 1, platform::eFileStep::WRITE, ENOSPC);
                const grbtest::LogCapture log;
                try {
                    run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
                } catch (const KxBase&) {
                    reported = true;
                }
                // A write failed all the same: what the camera keeps of it is said.
                if (!reported && log.countContaining("could not be written") == 0)
                    failures += at + "the store returned, and its failed write is not said\n";
            }
            // The disk has room again.
            held = fileBytes(file);
            if (held != run.eeprom().getImage())
                failures += at + "the camera's memory is not its file's\n";
            // The same run goes on: a setting, and a store of it.
            try {
                nextSettings(run);
                run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
            } catch (const std::exception& e) {
                next = e.what();
            }
            stored = fileBytes(file);
            if (stored != run.eeprom().getImage())
                failures += at + "after the next store the camera's memory is not its file's\n";
        }
        const Bytes found = exportOf(family, held);
        if (found != oldExport && found != newExport)
            failures += at + "the file holds neither the old configuration nor the new\n";
        else if (reported && found == newExport)
            failures += at + "the store failed, and the file holds the new configuration\n";
        else if (!reported && found != newExport)
            failures += at + "the store returned, and the file lacks the new configuration\n";
        if (!next.empty())
            failures += at + "then a setting and a store: " + next + "\n";
        else if (exportOf(family, stored) != nextExport)
            failures += at + "then a setting and a store returned, and the next run lacks it\n";
    }
    EXPECT_EQ(failures, "");
}

INSTANTIATE_TEST_SUITE_P(Families, StoreFailsAtEveryWrite,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

// The other run's folder of memories, handed by the test to the test program it starts as that run.
constexpr const char* kOtherRunFolder = "ZEL_TEST_OTHER_RUN_FOLDER";
// The other run's slot, and what became of its store (its exit code).
constexpr uint32_t kOtherSlot = 2;
enum eOtherRun { OTHER_STORED = 0, OTHER_FAILED = 1, OTHER_NOT_PLUGGED = 2 };

// The other run, in a process of its own: plugs the product as the program plugs those of
// ZELBART_SIM_USB, and when it has the camera, stores a configuration of its own into another slot;
// the export of that slot goes to "<folder>.other".
[[noreturn]] void otherRun(const tFamily& family, const std::string& folder)
{
    int code = OTHER_FAILED;
    try {
        sim::SimUsbBus bus;
        bus.keepMemories(folder, false);
        if (family.fpga)
            sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {family.product});
        char list[8];
        std::snprintf(list, sizeof(list), "0x%04X", unsigned(family.product));
        const auto devices = bus.plugProducts(list);
        if (devices.empty()) {
            code = OTHER_NOT_PLUGGED;
        } else {
            tFamily other = family;
            other.slot = kOtherSlot;
            std::unique_ptr<KgrbDevice> device = openDevice(other, bus, devices[0]);
            setOn<PROPID_GRAB_CONFIG_DESCRIPTION_S>(*device, "the other run");
            device->storeConfiguration(kOtherSlot, nullptr, nullptr).checkPending();
            const KuDataBuffer<unsigned char> data = device->getConfiguration(true, -1);
            zeltest::writeFile(folder + ".other", std::string(data.getConstPtr(), data.getConstPtr() + data.getLength()));
            code = OTHER_STORED;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the other run: %s\n", e.what());
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

// Starts this test again in a child process as the other run; its exit code and what it said.
std::pair<int, std::string> startOtherRun(const std::string& folder, const std::string& saidFile)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const zeltest::ScopedEnv toTheChild(kOtherRunFolder, folder);
    // (a sharded run would leave the test out)
    const zeltest::ScopedEnv noShards("GTEST_TOTAL_SHARDS", std::nullopt);
    const zeltest::ScopedEnv noShardIndex("GTEST_SHARD_INDEX", std::nullopt);
    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, saidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        return {-1, std::string("cannot start the other run: ") + std::strerror(failed)};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, zeltest::readFile(saidFile)};
}

class TwoRuns : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }
};

// Two runs of the program with the same simulated camera, the second started while the first has
// it plugged: the second meets the camera in use elsewhere, says so, and does not plug it, so no
// store that either acknowledged is undone by the other's writes (each run loads the memory when it
// plugs the camera and replaces the file at each of its writes).
TEST_P(TwoRuns, NeitherUndoesAStoreTheOtherAcknowledged)
{
    tFamily family = GetParam();
    if (const char* folder = std::getenv(kOtherRunFolder))
        otherRun(family, folder);
    zeltest::TempDir dir;
    const std::string folder = dir / "memories";
    {
        ProgramRun run(family, folder);
        oldSettings(run);
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
    }
    tFamily otherSlot = family;
    otherSlot.slot = kOtherSlot;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes ours;
        std::pair<int, std::string> other;
        {
            ProgramRun run(family, folder);
            // started and ended while this run has the camera
            other = startOtherRun(folder, dir / "said");
            run.set<PROPID_CAM_EXPOSURE_TIME_F>(9.0f + 0.25f * float(round));
            run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
            ours = run.exported();
        }
        EXPECT_EQ(ProgramRun(family, folder).exported(), ours) << "this run's store was undone";
        if (other.first == OTHER_STORED) {
            const std::string stored = zeltest::readFile(folder + ".other");
            EXPECT_EQ(ProgramRun(otherSlot, folder).exported(), Bytes(stored.begin(), stored.end()))
                << "the other run's store was undone";
        }
        EXPECT_EQ(other.first, OTHER_NOT_PLUGGED) << other.second;
        EXPECT_NE(other.second.find("is in use by another run"), std::string::npos) << other.second;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TwoRuns,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

// A lock that no run can have, and what each run says of it. Made in the folder of memories (a
// folder or a symbolic link at the lock's path) or, where running as root would let the system's
// own step through, by the file-step hook in each run's process: a lock file this user may not open,
// a read-only folder (where the memory file cannot be replaced either).
struct tLockFault
{
    const char* what;
    enum eKind { FOLDER, SYMLINK, UNOPENABLE, READ_ONLY } kind;
    const char* said;
};

constexpr tLockFault kLockFaults[] = {
    {"a folder at the lock's path", tLockFault::FOLDER, ".lock\" is a folder, not a lock file"},
    {"a symbolic link at the lock's path", tLockFault::SYMLINK, ".lock\" is a symbolic link"},
    {"a lock file this user may not open", tLockFault::UNOPENABLE, ".lock\" cannot be opened (Permission denied)"},
    {"a read-only folder", tLockFault::READ_ONLY, "\" is read-only (Read-only file system): nothing can be stored"},
};

// Which of kLockFaults the other run meets (its index), handed by the test to the child.
constexpr const char* kLockFaultIndex = "ZEL_TEST_LOCK_FAULT";

// The fault's steps in this process, while steps lives (none for the faults made in the folder).
void injectLockFault(std::optional<FileSteps>& steps, const tLockFault& fault)
{
    if (fault.kind == tLockFault::UNOPENABLE)
        steps.emplace([](const std::string&, platform::eFileStep step) {
            return step == platform::eFileStep::LOCK ? EACCES : 0;
        });
    if (fault.kind == tLockFault::READ_ONLY)
        steps.emplace([](const std::string& path, platform::eFileStep step) {
            return step == platform::eFileStep::LOCK || (step == platform::eFileStep::CREATE && isMemoryFile(path))
                       ? EROFS
                       : 0;
        });
}

class TwoRunsWithoutALock : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }
};

// Two runs of the program with the same simulated camera whose lock neither can hold, each storing
// while the other has the camera plugged: no store either acknowledged is lost, as neither stores
// anything into a memory it cannot hold; both say why, naming the lock's fault.
TEST_P(TwoRunsWithoutALock, NoAcknowledgedStoreIsLost)
{
    const tFamily family = GetParam();
    if (const char* folder = std::getenv(kOtherRunFolder)) {
        const char* index = std::getenv(kLockFaultIndex);
        std::optional<FileSteps> steps;
        injectLockFault(steps, kLockFaults[index ? std::atoi(index) : 0]);
        otherRun(family, folder);
    }
    tFamily otherSlot = family;
    otherSlot.slot = kOtherSlot;
    zeltest::TempDir dir;
    for (size_t f = 0; f < std::size(kLockFaults); ++f) {
        const tLockFault& fault = kLockFaults[f];
        SCOPED_TRACE(fault.what);
        const std::string folder = dir / ("memories-" + std::to_string(f));
        // The configuration the slot holds, stored while the lock could be had.
        {
            ProgramRun run(family, folder);
            oldSettings(run);
            run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        }
        const std::string file = memoryFileIn(folder);
        const std::string lock = file + ".lock";
        const Bytes before = fileBytes(file);
        std::filesystem::remove(lock);
        if (fault.kind == tLockFault::FOLDER)
            std::filesystem::create_directory(lock);
        if (fault.kind == tLockFault::SYMLINK) {
            zeltest::writeFile(folder + "/elsewhere", "");
            std::filesystem::create_symlink("elsewhere", lock);
        }
        if (fault.kind == tLockFault::UNOPENABLE)
            zeltest::writeFile(lock, "");
        const zeltest::ScopedEnv toTheChild(kLockFaultIndex, std::to_string(f));
        std::optional<FileSteps> steps;
        injectLockFault(steps, fault);
        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::pair<int, std::string> other;
            std::optional<Bytes> ours;
            std::string said;
            {
                ::testing::internal::CaptureStderr();
                ProgramRun run(family, folder);
                said = ::testing::internal::GetCapturedStderr();
                // started and ended while this run has the camera
                other = startOtherRun(folder, dir / "said");
                run.set<PROPID_CAM_EXPOSURE_TIME_F>(9.0f + 0.25f * float(round));
                try {
                    run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
                    ours = run.exported();
                } catch (const KxBase&) {
                    // refused, as the window's box says
                }
            }
            // What either acknowledged is there for the next run.
            if (ours)
                EXPECT_EQ(ProgramRun(family, folder).exported(), *ours) << "this run's store was undone";
            if (other.first == OTHER_STORED) {
                const std::string stored = zeltest::readFile(folder + ".other");
                EXPECT_EQ(ProgramRun(otherSlot, folder).exported(), Bytes(stored.begin(), stored.end()))
                    << "the other run's store was undone";
            }
            // Neither stores into a memory it cannot hold; both say why.
            EXPECT_FALSE(ours) << "this run stored without its lock";
            EXPECT_EQ(other.first, OTHER_FAILED) << other.second;
            EXPECT_TRUE(fileBytes(file) == before) << "the memory file was written";
            for (const std::string& run : {said, other.second}) {
                EXPECT_NE(run.find(fault.said), std::string::npos) << run;
                EXPECT_NE(run.find("its stores are refused"), std::string::npos) << run;
                EXPECT_EQ(run.find("could undo"), std::string::npos) << run;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TwoRunsWithoutALock,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

class ABrokenMemoryFile : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }
};

// A memory file of the camera's size whose bytes the camera's host cannot read as its memory (16,384
// random bytes) is the user's all the same: said as a warning when the camera is plugged, set aside
// with its bytes before anything replaces it; the camera starts with a fresh memory, and a store
// into it is there for the next run.
TEST_P(ABrokenMemoryFile, IsSetAsideWithItsBytesAndTheCameraStartsFresh)
{
    const tFamily& family = GetParam();
    zeltest::TempDir dir;
    const sim::CameraSpec spec =
        family.fpga ? sim::CameraSpec::fpgaPreset(family.product) : sim::CameraSpec::preset(family.product);
    const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    std::mt19937 random(117);
    std::string garbage(16384, '\0');
    for (char& c : garbage)
        c = char(random());
    ASSERT_NE(uint8_t(garbage[0]), 0xC2) << "the bytes would be taken for a plain boot image";
    zeltest::writeFile(file, garbage);
    const Bytes fresh = family.fpga ? sim::Fx2FpgaGrabCamera(spec).getEepromImage() : sim::Fx2Camera(spec).getEepromImage();
    ASSERT_EQ(fresh.size(), garbage.size());
    Bytes stored;
    {
        ::testing::internal::CaptureStderr();
        ProgramRun run(family, dir.path());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("SimUsbBus: \"" + file + "\" holds no memory file system the camera reads"), std::string::npos)
            << said;
        EXPECT_NE(said.find("set aside as \"" + file + ".unread-1\"; the camera starts with a fresh memory"),
                  std::string::npos)
            << said;
        EXPECT_EQ(zeltest::readFile(file + ".unread-1"), garbage);
        EXPECT_TRUE(run.eeprom().getImage() == fresh) << "the camera did not start fresh";
        run.set<PROPID_CAM_EXPOSURE_TIME_F>(12.0f);
        run.device().storeConfiguration(family.slot, nullptr, nullptr).checkPending();
        stored = run.exported();
    }
    EXPECT_EQ(ProgramRun(family, dir.path()).exported(), stored);
    EXPECT_EQ(zeltest::readFile(file + ".unread-1"), garbage);
}

INSTANTIATE_TEST_SUITE_P(Families, ABrokenMemoryFile,
                         ::testing::Values(tFamily{"Fx2", 0x0B12, false, 1}, tFamily{"Fpga", 0xFC12, true, 1}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return std::string(info.param.name); });

// Each camera's memory file reaches the disk once its own writes pause, while another camera of
// the run stores on.
TEST(StoreWhileAnotherStores, ACamerasFileIsSyncedOnceItsOwnWritesPause)
{
    khwRegisterSensorDrivers();
    zeltest::TempDir dir;
    std::mutex lock;
    std::set<std::string> synced;
    const FileSteps steps([&](const std::string& path, platform::eFileStep step) {
        const std::lock_guard<std::mutex> g(lock);
        if (step == platform::eFileStep::SYNC_FOLDER)
            synced.insert(std::filesystem::path(path).filename().string());
        return 0;
    });
    const auto wasSynced = [&](const std::string& name) {
        const std::lock_guard<std::mutex> g(lock);
        return synced.count(name) != 0;
    };
    const tFamily fx2{"Fx2", 0x0B12, false, 1};
    const tFamily fpga{"Fpga", 0xFC12, true, 1};
    // The cameras as the program plugs them (named by their products). A file is synced once its
    // writes paused for 2 s, a pause the other camera's stores, one after another, never make.
    sim::SimUsbBus bus;
    bus.setMemoryQuietTime(std::chrono::seconds(2));
    bus.keepMemories(dir.path(), false);
    sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {fpga.product});
    const auto fx2Camera = bus.plugCamera(sim::SimUsbBus::productSpec(fx2.product, false));
    const auto fpgaCamera = bus.plugFpgaCamera(sim::SimUsbBus::productSpec(fpga.product, false));
    const std::unique_ptr<KgrbDevice> fx2Device = openDevice(fx2, bus, fx2Camera);
    const std::unique_ptr<KgrbDevice> fpgaDevice = openDevice(fpga, bus, fpgaCamera);
    const std::string fpgaFile = sim::SimUsbBus::memoryFileName(fpga.product, fpgaCamera->getSpec().serial);
    fpgaDevice->storeConfiguration(fpga.slot, nullptr, nullptr).checkPending();
    const uint32_t fpgaWrites = fpgaCamera->getBootEeprom().getWriteCount();
    ASSERT_GT(fpgaWrites, 0u);
    // The FX2 camera stores on, one store after another, until the FPGA camera's file is synced
    // (a generous deadline: the file is due 2 s after its last write).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int stores = 0;
    while (!wasSynced(fpgaFile) && std::chrono::steady_clock::now() < deadline) {
        setOn<PROPID_CAM_EXPOSURE_TIME_F>(*fx2Device, 9.0f + 0.25f * float(stores % 8));
        fx2Device->storeConfiguration(fx2.slot, nullptr, nullptr).checkPending();
        ++stores;
    }
    EXPECT_TRUE(wasSynced(fpgaFile)) << "not synced in " << stores << " stores of the other camera";
    EXPECT_EQ(fpgaCamera->getBootEeprom().getWriteCount(), fpgaWrites) << "the FPGA camera was written meanwhile";
}

} // namespace
