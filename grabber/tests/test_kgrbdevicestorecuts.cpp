// A configuration stored through the device, the window's store path, on the simulated USB cameras
// of both families: cut after any of the store's EEPROM writes (a kill, an unplug, a power loss),
// the camera plugged again in a new process opens with the slot as it was or as stored, never
// with a slot partly or wholly emptied; and a store that did not reach the memory says so.
//
// The camera keeps its memory in a file between the "processes" (SimUsbBus::keepMemories), as the
// program's simulated cameras do: what a cut leaves is what the next run reads. A store that
// returned is there for the next run even when the process is killed right after it.
#include "grabber/tests/usbdevicefixture.h"

#include "foundation/devices/kucameradevicekeys.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/tests/testsupport.h"
#include "sim/eeprom24lc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Registered before main runs the tests: the folder must be named before the first request.
[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

using Bytes = std::vector<uint8_t>;

struct tFamily
{
    const char* name;
    uint16_t product;
    bool fpga;
    // The slot stored into and opened (0: the factory defaults, which service mode stores).
    uint32_t slot;
};

void PrintTo(const tFamily& family, std::ostream* out)
{
    *out << family.name;
}

// One run of the program with the camera plugged: a bus that keeps the camera's memory in the
// folder, the camera, and the device opened at the slot.
class ProgramRun
{
public:
    ProgramRun(const tFamily& family, const std::string& folder)
    {
        m_bus = std::make_unique<sim::SimUsbBus>();
        m_bus->keepMemories(folder, false);
        KhwDeviceKey key;
        if (family.fpga) {
            sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {family.product});
            auto camera = m_bus->plugFpgaCamera(sim::CameraSpec::fpgaPreset(family.product));
            m_eeprom = &camera->getBootEeprom();
            key = m_bus->keyOf(camera);
            m_camera = camera;
        } else {
            auto camera = m_bus->plugCamera(sim::CameraSpec::preset(family.product));
            m_eeprom = &camera->getBootEeprom();
            key = m_bus->keyOf(camera);
            m_camera = camera;
        }
        m_device = std::make_unique<KgrbDevice>("", key, family.slot, nullptr);
        // The program loads the grabber's design into an FPGA that runs none.
        if (m_device->hasProperty(PROPID_CAM_FPGA_DESIGN_E) &&
            m_device->getValue<PROPID_CAM_FPGA_DESIGN_E>() == PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED)
            m_device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    }
    ~ProgramRun()
    {
        m_device.reset();
        m_bus.reset();
    }

    KgrbDevice& device() { return *m_device; }
    sim::Eeprom24LC& eeprom() { return *m_eeprom; }

    template <uint32_t ID>
    void set(const typename KuPropIdTraits<ID>::tValue& v)
    {
        KhwTransfer done;
        done.appendVariant(m_device->getPropertyReference(ID).set(v));
        done.checkPending();
    }
    // Sets the value where the device has the property.
    template <uint32_t ID>
    void change(const typename KuPropIdTraits<ID>::tValue& v)
    {
        if (m_device->hasProperty(ID))
            set<ID>(v);
    }
    template <uint32_t ID>
    void toggle()
    {
        if (m_device->hasProperty(ID))
            set<ID>(!m_device->getValue<ID>());
    }
    // The slot's settings as the device exports them.
    Bytes exported()
    {
        const KuDataBuffer<unsigned char> data = m_device->getConfiguration(true, -1);
        return Bytes(data.getConstPtr(), data.getConstPtr() + data.getLength());
    }

private:
    std::unique_ptr<sim::SimUsbBus> m_bus;
    std::shared_ptr<sim::UsbDevice> m_camera;
    sim::Eeprom24LC* m_eeprom = nullptr;
    std::unique_ptr<KgrbDevice> m_device;
};

// The files of the slot in a memory image, by path ("cam0/cv"), as a fresh mount reads them.
std::map<std::string, Bytes> slotFiles(const Bytes& image, uint32_t slot)
{
    EepromRig rig(image, uint32_t(image.size()), 64);
    auto root = rig.mount();
    std::map<std::string, Bytes> files;
    if (!root->scan())
        return files;
    const std::string top = "cfg" + std::to_string(slot);
    std::vector<std::string> directories{top};
    while (!directories.empty()) {
        const std::string directory = directories.back();
        directories.pop_back();
        KhwMemFile folder = root->findFile(directory);
        if (!folder.get() || !folder->isDirectory() || !folder->getDirectoryFileSystem()->scan())
            continue;
        for (const std::string& name : folder->getDirectoryFileSystem()->getFileNames()) {
            const std::string path = directory + "/" + name;
            KhwMemFile file = root->findFile(path);
            if (file->isDirectory()) {
                directories.push_back(path);
                continue;
            }
            const KuMemChunk bytes = file->readChunk(0, file->getSize());
            files[path.substr(top.size() + 1)] = Bytes(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
        }
    }
    return files;
}

// The settings of the old configuration: every record of the slot is written, the display
// name among them.
void oldSettings(ProgramRun& run)
{
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench A");
    run.set<PROPID_CAM_EXPOSURE_TIME_F>(8.0f);
}
// The new one: a setting of every record changed, and the display name emptied (its record
// goes).
void newSettings(ProgramRun& run)
{
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("");
    run.set<PROPID_CAM_EXPOSURE_TIME_F>(12.0f);
    run.toggle<PROPID_DEVICE_STATUS_LED_B>();
    run.change<PROPID_CAM_TRIGGER_DELAY_F>(2.0f);
    run.change<PROPID_CAM_STROBE_WIDTH_F>(3.0f);
    run.change<PROPID_CAM_PIXEL_CLOCK_F>(20.0f);
    run.change<PROPID_FILTER_MASTER_GAMMA_F>(1.5f);
    run.change<PROPID_FILTER_RED_GAMMA_F>(1.25f);
    run.change<PROPID_GRAB_TRIGGER_TIMEOUT_F>(2500.0f);
    run.change<PROPID_GRAB_USER_ROI_RECT_I>(KuRect<int>(16, 8, 320, 240));
    run.toggle<PROPID_CONVERTER_FLIP_H_B>();
    run.change<PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I>(100);
    run.toggle<PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B>();
    run.toggle<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B>();
    run.toggle<PROPID_IMAGEPROC_DPM_B>();
    run.change<PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I>(6);
}

class StoreThroughTheCamera : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }

    std::string memoryFile() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
            return entry.path().string();
        return std::string();
    }
    Bytes memory() const
    {
        const std::string bytes = zeltest::readFile(memoryFile());
        return Bytes(bytes.begin(), bytes.end());
    }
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
                for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                    if (entry.path().extension() != ".eeprom")
                        continue;
                    const std::string bytes = zeltest::readFile(entry.path().string());
                    if (Bytes(bytes.begin(), bytes.end()) != run.eeprom().getImage()) {
                        std::fprintf(stderr, "the memory file lacks store %d when it returned\n", i + 1);
                        std::_Exit(3);
                    }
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

} // namespace
