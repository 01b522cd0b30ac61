#pragma once
// Runs of the program with a simulated USB camera whose memory is kept in a file between them, as
// the program's simulated cameras keep it: a run plugs the camera, opens the device at a slot as
// the program does, takes settings and stores; the next run reads what the file holds.
#include "grabber/tests/usbdevicefixture.h"

#include "foundation/devices/kucameradevicekeys.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/tests/fixtures/eepromrig.h"
#include "platform/tests/testsupport.h"
#include "sim/eeprom24lc.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace grbtest {

using Bytes = std::vector<uint8_t>;

struct tFamily
{
    const char* name;
    uint16_t product;
    bool fpga;
    // The slot stored into and opened (0: the factory defaults, which service mode stores).
    uint32_t slot;
};

inline void PrintTo(const tFamily& family, std::ostream* out)
{
    *out << family.name;
}

template <uint32_t ID>
inline void setOn(KgrbDevice& device, const typename KuPropIdTraits<ID>::tValue& v)
{
    KhwTransfer done;
    done.appendVariant(device.getPropertyReference(ID).set(v));
    done.checkPending();
}

// The device opened at the family's slot on a plugged camera, as the program opens it.
inline std::unique_ptr<KgrbDevice> openDevice(const tFamily& family, sim::SimUsbBus& bus,
                                       const std::shared_ptr<sim::UsbDevice>& camera)
{
    auto device = std::make_unique<KgrbDevice>("", bus.keyOf(camera), family.slot, nullptr);
    // The program loads the grabber's design into an FPGA that runs none.
    if (device->hasProperty(PROPID_CAM_FPGA_DESIGN_E) &&
        device->getValue<PROPID_CAM_FPGA_DESIGN_E>() == PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED)
        device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    return device;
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
        std::shared_ptr<sim::Fx2Camera> camera;
        if (family.fpga) {
            sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {family.product});
            camera = m_bus->plugFpgaCamera(sim::CameraSpec::fpgaPreset(family.product));
        } else {
            camera = m_bus->plugCamera(sim::CameraSpec::preset(family.product));
        }
        m_eeprom = &camera->getBootEeprom();
        m_fx2 = camera.get();
        m_camera = camera;
        m_device = openDevice(family, *m_bus, camera);
    }
    ~ProgramRun()
    {
        m_device.reset();
        m_bus.reset();
    }

    KgrbDevice& device() { return *m_device; }
    sim::Eeprom24LC& eeprom() { return *m_eeprom; }
    sim::Fx2Device& camera() { return *m_fx2; }

    template <uint32_t ID>
    void set(const typename KuPropIdTraits<ID>::tValue& v)
    {
        setOn<ID>(*m_device, v);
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
    sim::Fx2Device* m_fx2 = nullptr;
    std::unique_ptr<KgrbDevice> m_device;
};

// The serial number of the first camera a simulated bus plugs: the name of its memory file.
inline constexpr uint16_t kFirstSerial = 1000;

// Cases of a family that each run the program on memories of their own: a folder per memory, in
// one temporary folder of the case.
class FamilyMemoryTest : public ::testing::TestWithParam<tFamily>
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }

    // The family, opened at the slot.
    tFamily at(uint32_t slot) const
    {
        tFamily family = GetParam();
        family.slot = slot;
        return family;
    }
    // A folder of its own holding a memory file of these bytes, for the runs of one case.
    std::string folderWith(const Bytes& image)
    {
        const std::string folder = m_dir / ("camera-" + std::to_string(m_folders++));
        std::filesystem::create_directory(folder);
        zeltest::writeFile(memoryFileOf(folder), std::string(image.begin(), image.end()));
        return folder;
    }
    std::string memoryFileOf(const std::string& folder) const
    {
        return folder + "/" + sim::SimUsbBus::memoryFileName(GetParam().product, kFirstSerial);
    }

    zeltest::TempDir m_dir;
    int m_folders = 0;
};

// The camera's memory file in the folder (beside it: its lock).
inline std::string memoryFileIn(const std::string& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".eeprom")
            return entry.path().string();
    return std::string();
}

inline Bytes fileBytes(const std::string& path)
{
    const std::string bytes = zeltest::readFile(path);
    return Bytes(bytes.begin(), bytes.end());
}

// A file at the root of a memory image, as a fresh mount reads it.
struct tRootFile
{
    uint32_t address = 0;
    uint32_t headerLength = 0;
    Bytes data;
};

inline std::map<std::string, tRootFile> rootFiles(const Bytes& image)
{
    EepromRig rig(image, uint32_t(image.size()), 64);
    auto root = rig.mount();
    root->scan();
    std::map<std::string, tRootFile> files;
    for (const std::string& name : root->getFileNames()) {
        KhwMemFile file = root->getFile(name);
        const KuMemChunk bytes = file->readChunk(0, file->getSize());
        files[name] = {file->getAddress(), file->getHeaderLength(),
                       Bytes(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength())};
    }
    return files;
}

// The files of the slot in a memory image, by path ("cam0/cv"), as a fresh mount reads them.
inline std::map<std::string, Bytes> slotFiles(const Bytes& image, uint32_t slot)
{
    EepromRig rig(image, uint32_t(image.size()), 64);
    auto root = rig.mount();
    std::map<std::string, Bytes> files;
    // (a broken chain is read around its break, as a start reads it)
    root->scan();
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
inline void oldSettings(ProgramRun& run)
{
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>("bench A");
    run.set<PROPID_CAM_EXPOSURE_TIME_F>(8.0f);
}
// Slot 1 stored with the old settings, then slot 2 named `description` with the exposure, in one
// run of the family's camera on the folder, as a user stores them.
inline void storeTwoSlots(const tFamily& family, const std::string& folder, const char* description, float exposureMs)
{
    ProgramRun run(family, folder);
    oldSettings(run);
    run.device().storeConfiguration(1, nullptr, nullptr).checkPending();
    run.set<PROPID_GRAB_CONFIG_DESCRIPTION_S>(description);
    run.set<PROPID_CAM_EXPOSURE_TIME_F>(exposureMs);
    run.device().storeConfiguration(2, nullptr, nullptr).checkPending();
}
// The new one: a setting of every record changed, and the display name emptied (its record
// goes).
inline void newSettings(ProgramRun& run)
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

} // namespace grbtest
