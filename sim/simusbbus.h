#pragma once
// SimUsbBus: a process's simulated USB: a plug-and-play manager, the USB bus stand-in and zelusb
// loaded on it, into which simulated devices (FX2 cameras from their CameraSpec) are plugged. The
// tools and the benchmarks that run without a camera share it; the program builds one on its own
// manager (whose driver it loaded itself) when ZELBART_SIM_USB names simulated cameras.
//
// A plugged FX2 device that is told to switch its USB speed re-enumerates as the hardware does:
// once the request has completed it leaves the bus, stays away for the re-enumeration time and
// comes back at the new speed, with a new device object; the enumerator and the plug-and-play
// manager above see a removal and then an arrival of the same key.
//
// A camera keeps its memory while unplugged and powered off: with keepMemories, the cameras the
// bus makes from a CameraSpec keep their boot EEPROM (the memory file system with the stored
// configurations; the FPGA cameras keep theirs there too, their FPGA holding nothing over a power
// cycle) in a file per product id and serial number, so that a camera of the same list in the
// next process finds what it held. Every write a camera takes replaces its file whole before the
// camera acknowledges it (MemoryFiles), on the bus's thread; a write the file cannot take is not
// acknowledged. The folder's entry reaches the disk later, on a thread of the SimUsbBus. A kill
// leaves the memory as the last acknowledged write left it. A bus holds the file of each camera
// it plugged: a camera whose file another run (or bus) holds is in use there, and not plugged
// here for use (the program's list shows it busy); one whose file no run can hold here takes no
// store.
//
// Used from one thread; the bus completes requests on its own thread, and re-enumerations run and
// the memories' files are synced on threads of the SimUsbBus, which its destructor ends.

#include "foundation/devices/khwdevicekey.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"
#include "sim/fx2camera.h"
#include "sim/fx2fpgagrabcamera.h"
#include "sim/usbdevice.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

class MemoryFiles;

// Thrown by the plugging of a camera whose memory file another run holds (keepMemories): the
// camera is in use there and is not plugged here.
class CameraInUse : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class SimUsbBus
{
public:
    // Loads the driver; std::runtime_error when it does not load.
    SimUsbBus();
    // A bus on the caller's manager, which has loaded the driver and outlives the bus.
    explicit SimUsbBus(platform::PnpManager& pnp);
    // Ends the re-enumerations (a device that is away stays unplugged), unplugs every device, and
    // syncs the memories' files still due.
    ~SimUsbBus();
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;

    void plug(const std::shared_ptr<UsbDevice>& device);
    std::shared_ptr<Fx2Camera> plugCamera(const CameraSpec& spec);
    // A camera with FPGA whose running design sends images of the window the host reads.
    std::shared_ptr<Fx2FpgaGrabCamera> plugFpgaCamera(const CameraSpec& spec);
    // The simulated camera of the product (productSpec), plugged.
    // std::invalid_argument for a product that has no simulation.
    std::shared_ptr<UsbDevice> plugProduct(uint16_t productId, bool asSeen = true);
    // The board plugProduct plugs: the product's preset, named "FX2 camera 0x0B12" or "FPGA camera
    // 0xFC12" (by its kind and product id), with a serial number no camera made here before had;
    // asSeen: sending the scene at the sensor's frame period (0xFC12 and 0x0C12 through their colour
    // filters), as a user sees it; else the byte pattern whenever a read asks (the benchmarks).
    // std::invalid_argument for a product that has no simulation.
    static CameraSpec productSpec(uint16_t productId, bool asSeen = true);
    // The products of a list such as "0x0B12,0xFC12" (numbers in C notation, separated by commas
    // or blanks); std::invalid_argument naming the first bad entry.
    static std::vector<uint16_t> parseProductList(const std::string& list);
    // Writes the FPGA design files (".bit") that the FPGA cameras among the products load into the
    // folder; the other products need none.
    static void writeDesignFiles(const std::string& folder, const std::vector<uint16_t>& products);
    // Plugs the cameras the list names, in its order. One in use by another run is said, as the
    // notes of the memories are, and left out of the result; it is on the bus as that run's, open
    // there: the USB enumerator lists it busy and no open of this run has it (its memory is not
    // read, nor written). Serials were once counted
    // across the list (the n-th entry had 1000 + n - 1, whatever its product): a camera whose
    // memory file is absent while the one of its serial under that numbering is there (and held by
    // no run) takes that file over (renamed, and said as the other notes of the memories are).
    std::vector<std::shared_ptr<UsbDevice>> plugProducts(const std::string& list);

    // From now on, a camera that plugCamera, plugFpgaCamera or plugProduct makes takes its memory
    // from the file memoryFileName names in the folder (created with its parents) when one of the
    // EEPROM's size is there, and stores every write into it before acknowledging it (a symbolic
    // link there is followed: its target is read and written); temporaries that a killed writer
    // left beside the file are removed when the camera is plugged;
    // factoryFresh: it starts with the memory it is made with, which replaces the file.
    // The bus holds the file of each camera it plugged (a lock beside it) while the camera's memory
    // is kept there: a camera whose file another run holds is said and not plugged (CameraInUse).
    // A camera whose lock cannot be had otherwise (a read-only folder; a folder, a symbolic link or
    // a file this user may not open at the lock's path) is plugged with its memory as the file
    // holds it, and refuses every write: its stores fail, and nothing here writes the file.
    // A write that the file cannot take is not acknowledged by the camera (the store that made it
    // fails; the camera's memory stays as its file holds it).
    // A file that holds no memory of the camera's size, cannot be read, or holds bytes the
    // camera's host cannot read as its memory (Fx2Device::unreadableBootImage; an erased memory it
    // can) is set aside with its bytes under the first free name "<file>.unread-<n>" before
    // anything replaces it, and the camera starts fresh; a folder at the file's path, or a file
    // that cannot be set aside, is left alone and the camera refuses every write. Each is said on
    // standard error and in the log when the camera is plugged; a failed or refused write is said
    // once per camera (until one succeeds).
    void keepMemories(const std::string& folder, bool factoryFresh);
    // Returns once the memories' files written so far have reached the disk.
    void flushMemories();
    // How long a camera's writes pause before its file is synced (100 ms unless set).
    void setMemoryQuietTime(std::chrono::milliseconds quiet);
    // What was said of the memories' files since the last call (for a log begun after the cameras
    // were plugged).
    std::vector<std::string> takeMemoryNotes();
    // The cameras met in use by another run so far (plugged or not).
    size_t camerasInUseElsewhere() const;
    // "usb-0x0B12-1000.eeprom": the file of the camera of that product and serial number.
    static std::string memoryFileName(uint16_t productId, uint32_t serial);
    // The folder the program keeps them in: "zelbart/simulated-usb" in the user's state folder
    // ($XDG_STATE_HOME, else ~/.local/state); nullopt without both.
    static std::optional<std::string> memoryFolder();
    void unplug(const std::shared_ptr<UsbDevice>& device);
    // The device key of a plugged device from a scan of the process's USB enumerator; an empty key
    // when the enumerator does not list it.
    KhwDeviceKey keyOf(const std::shared_ptr<UsbDevice>& device);
    // The same for the physical device object of a device that zelusb drives.
    static KhwDeviceKey keyOfPdo(platform::PDEVICE_OBJECT pdo);

    // How long a re-enumerating device stays away from the bus (300 ms unless set).
    void setRenumerationTime(std::chrono::milliseconds away);
    // While held, a re-enumerating device stays away past that time, until the hold ends (for a
    // caller that must see it gone first).
    void holdRenumerations(bool hold);
    // Re-enumerations finished so far (the device back on the bus, or failing to start there).
    size_t renumerationCount() const;
    // Returns once no re-enumeration is waiting or running (call it without a hold).
    void waitForRenumerations();

private:
    struct tRenumeration
    {
        std::weak_ptr<UsbDevice> device;
        platform::eUsbSpeed speed;
    };
    // Called on the bus's thread while the speed request completes.
    void requestRenumeration(const std::weak_ptr<UsbDevice>& device, platform::eUsbSpeed speed);
    void runRenumerations();
    void renumerate(const tRenumeration& work);
    platform::PDEVICE_OBJECT pdoOf(const std::shared_ptr<UsbDevice>& device) const;
    // A camera of the product's preset, plugged; listIndex: its place in the list plugProducts
    // plugs.
    std::shared_ptr<UsbDevice> plugProductAt(uint16_t productId, bool asSeen, std::optional<size_t> listIndex);
    // showHeld: a camera another run holds is plugged as held there (plugHeldElsewhere) before
    // CameraInUse is thrown.
    template <class Camera>
    std::shared_ptr<Camera> plugKeeping(const CameraSpec& spec, std::optional<uint32_t> earlierSerial, bool showHeld);
    // A camera that another run holds, on the bus as open there: false when it cannot be.
    bool plugHeldElsewhere(const std::shared_ptr<Fx2Device>& camera);
    enum class eMemory { NOT_KEPT, KEPT, REFUSED, IN_USE };
    // Before the device is plugged: its memory from the file, its writes into it (keepMemories);
    // earlierSerial: the camera's serial when serials were counted across the list. IN_USE:
    // another run holds the file, and nothing was read (nor said).
    eMemory keepMemory(Fx2Device& device, const CameraSpec& spec, std::optional<uint32_t> earlierSerial);
    // The memory of the file at path into the EEPROM; why it cannot be, with the EEPROM left as
    // it was.
    static std::string readMemory(Eeprom24LC& eeprom, const std::string& path, const CameraSpec& spec);
    // The camera's file under the earlier numbering, renamed path (absent), unless another run
    // holds it.
    void takeOver(const std::string& earlier, const std::string& path);
    // Said on the terminal, where the user started the program, and in its log; kept for
    // takeMemoryNotes.
    void sayOfMemory(const std::string& text);

    std::unique_ptr<platform::PnpManager> m_ownPnp;
    platform::PnpManager& m_pnp;
    std::unique_ptr<platform::UsbBus> m_bus;
    mutable std::mutex m_pluggedLock; // guards m_plugged and m_heldElsewhere
    std::vector<std::pair<std::shared_ptr<UsbDevice>, platform::PDEVICE_OBJECT>> m_plugged;
    // The cameras another run holds, with the handle that stands for its open (a device I/O
    // HANDLE), closed as they leave the bus.
    std::vector<std::pair<std::shared_ptr<UsbDevice>, void*>> m_heldElsewhere;
    size_t m_inUseElsewhere = 0;
    std::string m_memoryFolder; // empty: the cameras' memories are not kept
    std::vector<std::string> m_memoryNotes;
    bool m_factoryFresh = false;

    mutable std::mutex m_renumerationLock; // guards the members down to m_stopping
    std::condition_variable m_renumerationCv;
    std::deque<tRenumeration> m_renumerations;
    bool m_renumerating = false;
    size_t m_renumerationCount = 0;
    std::chrono::milliseconds m_awayTime{300};
    bool m_hold = false;
    bool m_stopping = false;
    std::thread m_renumerationThread;

    // Syncs the memories' files (keepMemories); the cameras' write handlers, which may outlive
    // the bus, hold it weakly.
    std::shared_ptr<MemoryFiles> m_memoryFiles;
    std::chrono::milliseconds m_memoryQuiet{100};
};

} // namespace sim
