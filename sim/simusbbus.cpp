#include "sim/simusbbus.h"

#include "driver/zelusb.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "sim/fpgadesigns.h"
#include "sim/fx2device.h"
#include "sim/memoryfiles.h"
#include "foundation/log/kulog.h"
#include "platform/deviceio/deviceio.h"
#include "platform/filereplace.h"
#include "platform/folders.h"
#include "platform/kernel/wdm.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

bool sameBytes(const std::string& a, const std::string& b)
{
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    return first && second &&
           std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

// The file moved (or, with copy, copied) to the first free "<path>.unread-<n>"; the new path, or
// empty when it cannot be.
std::string setAside(const std::string& path, bool copy = false)
{
    for (unsigned n = 1; n < 1000; ++n) {
        const std::string aside = path + ".unread-" + std::to_string(n);
        std::error_code error;
        if (std::filesystem::symlink_status(aside, error).type() != std::filesystem::file_type::not_found) {
            // (a copy of the same bytes is there already: a camera plugged again makes none)
            if (copy && sameBytes(path, aside))
                return aside;
            continue;
        }
        if (copy)
            std::filesystem::copy_file(path, aside, error);
        else
            std::filesystem::rename(path, aside, error);
        return error ? std::string() : aside;
    }
    return std::string();
}

// The file a symbolic link at path leads to (the link is kept, its target written); path itself
// when it is no link.
std::string followLinks(const std::string& path)
{
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, error)))
            break;
        const std::filesystem::path target = std::filesystem::read_symlink(at, error);
        if (error)
            break;
        at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    return at.string();
}

// "FX2 camera 0x0B12 with serial 1000"
std::string cameraOf(const CameraSpec& spec)
{
    char product[32];
    std::snprintf(product, sizeof(product), "camera 0x%04X", unsigned(spec.productId));
    return (spec.productName.empty() ? product : spec.productName) + " with serial " + std::to_string(spec.serial);
}

} // namespace

SimUsbBus::SimUsbBus()
    : m_ownPnp(std::make_unique<platform::PnpManager>()), m_pnp(*m_ownPnp),
      m_bus(std::make_unique<platform::UsbBus>(m_pnp))
{
    if (zelusb::loadDriver(m_pnp) != platform::STATUS_SUCCESS)
        throw std::runtime_error("SimUsbBus: the driver did not load");
    m_renumerationThread = std::thread([this] { runRenumerations(); });
}

SimUsbBus::SimUsbBus(platform::PnpManager& pnp) : m_pnp(pnp), m_bus(std::make_unique<platform::UsbBus>(m_pnp))
{
    m_renumerationThread = std::thread([this] { runRenumerations(); });
}

SimUsbBus::~SimUsbBus()
{
    {
        const std::lock_guard<std::mutex> g(m_renumerationLock);
        m_stopping = true;
    }
    m_renumerationCv.notify_all();
    m_renumerationThread.join();
    for (;;) {
        std::shared_ptr<UsbDevice> device;
        {
            const std::lock_guard<std::mutex> g(m_pluggedLock);
            if (m_plugged.empty())
                break;
            device = m_plugged.back().first;
        }
        unplug(device);
        // no longer reaches this bus
        if (auto* fx2 = dynamic_cast<Fx2Device*>(device.get()))
            fx2->setReplugHandler(nullptr);
    }
    m_bus.reset();
    // The memories' files still due reach the disk before the thread ends.
    m_memoryFiles.reset();
}

void SimUsbBus::plug(const std::shared_ptr<UsbDevice>& device)
{
    if (auto fx2 = std::dynamic_pointer_cast<Fx2Device>(device)) {
        const std::weak_ptr<UsbDevice> weak = device;
        fx2->setReplugHandler([this, weak](platform::eUsbSpeed speed) { requestRenumeration(weak, speed); });
    }
    platform::NTSTATUS status = platform::STATUS_UNSUCCESSFUL;
    platform::PDEVICE_OBJECT pdo = m_bus->plug(device, &status);
    if (status != platform::STATUS_SUCCESS)
        throw std::runtime_error("SimUsbBus: the device did not start");
    const std::lock_guard<std::mutex> g(m_pluggedLock);
    m_plugged.emplace_back(device, pdo);
}

template <class Camera>
std::shared_ptr<Camera> SimUsbBus::plugKeeping(const CameraSpec& spec, std::optional<uint32_t> earlierSerial,
                                               bool showHeld)
{
    auto camera = std::make_shared<Camera>(spec);
    if (keepMemory(*camera, spec, earlierSerial) == eMemory::IN_USE) {
        const std::string text = cameraOf(spec) + " is in use by another run, which holds its memory \"" +
                                 followLinks(m_memoryFolder + "/" + memoryFileName(spec.productId, spec.serial)) +
                                 (showHeld && plugHeldElsewhere(camera)
                                      ? "\": listed here as busy (open in another program), and not opened"
                                      : "\": not plugged here");
        sayOfMemory(text);
        ++m_inUseElsewhere;
        throw CameraInUse("SimUsbBus: " + text);
    }
    plug(camera);
    return camera;
}

bool SimUsbBus::plugHeldElsewhere(const std::shared_ptr<Fx2Device>& camera)
{
    // Its memory is the other run's: nothing of this run writes it.
    camera->getBootEeprom().setWriteHandler(
        [](const std::vector<uint8_t>&) { return std::string("the camera's memory is held by another run"); });
    try {
        plug(camera);
    } catch (const std::runtime_error&) {
        return false;
    }
    // The other run's open handle, shared with no writer: zelusb reports the camera busy, and an
    // open by this run fails as an open of a camera another program has.
    const platform::PDEVICE_OBJECT pdo = pdoOf(camera);
    const std::string path =
        platform::interfacePathFromLinkName(zelusb::extensionOf(pdo->AttachedDevice)->InterfaceName);
    const platform::HANDLE handle = platform::createFile(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                         platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        unplug(camera);
        return false;
    }
    const std::lock_guard<std::mutex> g(m_pluggedLock);
    m_heldElsewhere.emplace_back(camera, handle);
    return true;
}

size_t SimUsbBus::camerasInUseElsewhere() const
{
    return m_inUseElsewhere;
}

std::shared_ptr<Fx2Camera> SimUsbBus::plugCamera(const CameraSpec& spec)
{
    return plugKeeping<Fx2Camera>(spec, std::nullopt, false);
}

std::shared_ptr<Fx2FpgaGrabCamera> SimUsbBus::plugFpgaCamera(const CameraSpec& spec)
{
    return plugKeeping<Fx2FpgaGrabCamera>(spec, std::nullopt, false);
}

CameraSpec SimUsbBus::productSpec(uint16_t productId, bool asSeen)
{
    const KhwDeviceKey key(KhwDeviceKey::USB, kuZelbartVendorId, productId, "", "", 0, 0, 0);
    const bool fpga = isFpgaCameraDeviceKey(key);
    if (!fpga && !isFx2CameraDeviceKey(key)) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%04X", unsigned(productId));
        throw std::invalid_argument(std::string("SimUsbBus: no simulated camera for product ") + text);
    }
    CameraSpec spec = fpga ? CameraSpec::fpgaPreset(productId) : CameraSpec::preset(productId);
    // Serials count up per product across the process: no two cameras plugged here share a key,
    // and the n-th camera of a product has the same serial, and with it the same memory, whatever
    // other products the list holds.
    {
        static std::mutex lock;
        static std::map<uint16_t, uint32_t> plugged;
        const std::lock_guard<std::mutex> g(lock);
        spec.serial += plugged[productId]++;
    }
    char name[32];
    std::snprintf(name, sizeof(name), "%s camera 0x%04X", fpga ? "FPGA" : "FX2", unsigned(productId));
    spec.productName = name;
    if (!asSeen)
        return spec;
    // What a user sees: the scene through the sensor, at the sensor's frame rate.
    spec.image = CameraSpec::eImage::SCENE;
    spec.pacedBySensor = true;
    if (productId == 0xFC12) {
        // its colour MT9V022, the sensor of the FX2 camera 0x0C12, whose pixels answer alike in
        // every channel there and here; the filter on its array, which its first window, read out
        // turned, shows as GBRG
        spec.colorFilter = eColorFilter::RGGB;
    } else if (productId == 0x0C12) {
        // the colour model of the FX2 camera (0x0B12 is the grey one): its colour MT9V022's filter
        spec.colorFilter = eColorFilter::BGGR;
    }
    return spec;
}

std::shared_ptr<UsbDevice> SimUsbBus::plugProduct(uint16_t productId, bool asSeen)
{
    return plugProductAt(productId, asSeen, std::nullopt);
}

std::shared_ptr<UsbDevice> SimUsbBus::plugProductAt(uint16_t productId, bool asSeen, std::optional<size_t> listIndex)
{
    const CameraSpec spec = productSpec(productId, asSeen);
    const KhwDeviceKey key(KhwDeviceKey::USB, kuZelbartVendorId, productId, "", "", 0, 0, 0);
    const bool fpga = isFpgaCameraDeviceKey(key);
    // Serials once counted across the list, whatever the product: the camera's file under that
    // numbering.
    std::optional<uint32_t> earlierSerial;
    if (listIndex)
        earlierSerial = (fpga ? CameraSpec::fpgaPreset(productId) : CameraSpec::preset(productId)).serial +
                        uint32_t(*listIndex);
    // (the cameras of the program's list that another run holds are listed busy)
    if (fpga)
        return plugKeeping<Fx2FpgaGrabCamera>(spec, earlierSerial, listIndex.has_value());
    return plugKeeping<Fx2Camera>(spec, earlierSerial, listIndex.has_value());
}

void SimUsbBus::keepMemories(const std::string& folder, bool factoryFresh)
{
    m_memoryFolder = folder;
    m_factoryFresh = factoryFresh;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        std::fprintf(stderr, "SimUsbBus: cannot create \"%s\": %s\n", folder.c_str(), error.message().c_str());
    if (!m_memoryFiles) {
        m_memoryFiles = std::make_shared<MemoryFiles>();
        m_memoryFiles->setQuietTime(m_memoryQuiet);
    }
}

void SimUsbBus::setMemoryQuietTime(std::chrono::milliseconds quiet)
{
    m_memoryQuiet = quiet;
    if (m_memoryFiles)
        m_memoryFiles->setQuietTime(quiet);
}

void SimUsbBus::flushMemories()
{
    if (m_memoryFiles)
        m_memoryFiles->flush();
}

std::string SimUsbBus::memoryFileName(uint16_t productId, uint32_t serial)
{
    char name[48];
    std::snprintf(name, sizeof(name), "usb-0x%04X-%u.eeprom", unsigned(productId), unsigned(serial));
    return name;
}

std::optional<std::string> SimUsbBus::memoryFolder()
{
    const std::optional<std::string> state = platform::userStateBase();
    if (!state)
        return std::nullopt;
    return *state + "/zelbart/simulated-usb";
}

void SimUsbBus::sayOfMemory(const std::string& text)
{
    const std::string line = "SimUsbBus: " + text;
    std::fprintf(stderr, "%s\n", line.c_str());
    kuLogW << line << KuLogStream::endLine;
    m_memoryNotes.push_back(line);
}

std::vector<std::string> SimUsbBus::takeMemoryNotes()
{
    return std::exchange(m_memoryNotes, {});
}

std::string SimUsbBus::readMemory(Eeprom24LC& eeprom, const std::string& path, const CameraSpec& spec)
{
    std::error_code error;
    const uintmax_t stored = std::filesystem::file_size(path, error);
    if (error)
        return "cannot be read (" + error.message() + ")";
    if (stored != eeprom.getSize())
        return "holds " + std::to_string(stored) + " bytes, not the " + std::to_string(eeprom.getSize()) +
               " of the camera's memory";
    const std::vector<uint8_t> fresh = eeprom.getImage();
    try {
        eeprom.loadImage(path);
    } catch (const std::exception& e) {
        eeprom.setImage(fresh);
        return std::string("cannot be read (") + e.what() + ")";
    }
    // A memory the camera's host cannot read would be formatted by its first store.
    std::vector<std::string> ownFiles;
    for (const auto& [name, bytes] : spec.files)
        ownFiles.push_back(name);
    std::string why = Fx2Device::unreadableBootImage(eeprom.getImage(), ownFiles);
    if (!why.empty())
        eeprom.setImage(fresh);
    return why;
}

SimUsbBus::eMemory SimUsbBus::keepMemory(Fx2Device& device, const CameraSpec& spec,
                                         std::optional<uint32_t> earlierSerial)
{
    if (m_memoryFolder.empty())
        return eMemory::NOT_KEPT;
    const std::string path = followLinks(m_memoryFolder + "/" + memoryFileName(spec.productId, spec.serial));
    // Held before anything reads or replaces the file; by the camera's write handler from then on.
    auto lock = std::make_shared<const MemoryFileLock>(path);
    if (lock->inUse())
        return eMemory::IN_USE;
    Eeprom24LC& eeprom = device.getBootEeprom();
    std::error_code error;
    if (!lock->held()) {
        // Another run may hold the file unseen: this one neither writes it nor sets it aside, and
        // the camera takes no store (as a camera that cannot write), the memory as the file has it.
        std::string why = lock->state() == MemoryFileLock::eState::READ_ONLY_FOLDER
                              ? lock->failure() + ": nothing can be stored into \"" + path + "\""
                              : lock->failure() + ": this run cannot hold \"" + path +
                                    "\" against another run, and stores nothing there";
        sayOfMemory(cameraOf(spec) + ": " + why + "; its stores are refused");
        if (!m_factoryFresh && std::filesystem::is_regular_file(std::filesystem::status(path, error))) {
            if (const std::string unread = readMemory(eeprom, path, spec); !unread.empty())
                sayOfMemory("\"" + path + "\" " + unread + ": left as it is; the camera starts with a fresh memory");
        }
        const std::string cause = lock->state() == MemoryFileLock::eState::READ_ONLY_FOLDER
                                      ? lock->failure()
                                      : "its lock " + lock->failure() +
                                            ", so this run cannot hold the camera's memory against another run";
        eeprom.setWriteHandler(
            MemoryFiles::refusingHandler("SimUsbBus: " + cameraOf(spec) + " refuses a store: " + why, cause));
        return eMemory::REFUSED;
    }
    // What a write cut short by a kill left beside the file.
    platform::removeStaleTemporaries(path);
    if (earlierSerial && *earlierSerial != spec.serial && !m_factoryFresh &&
        std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found)
        takeOver(m_memoryFolder + "/" + memoryFileName(spec.productId, *earlierSerial), path);
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // Where the memory cannot be kept, the camera refuses every store: none is said done that the
    // next run would not find.
    const auto refuse = [&](const std::string& why) {
        sayOfMemory(why + "; the camera's stores are refused");
        eeprom.setWriteHandler(MemoryFiles::refusingHandler("SimUsbBus: " + cameraOf(spec) + " refuses a store: " + why, why));
        return eMemory::REFUSED;
    };
    if (std::filesystem::is_directory(status))
        return refuse("\"" + path + "\" is a folder, not a camera's memory: the memory of this camera is not kept");
    if (m_factoryFresh) {
        try {
            eeprom.saveImage(path);
        } catch (const std::exception& e) {
            sayOfMemory(e.what());
        }
    } else if (std::filesystem::exists(status)) {
        if (const std::string why = readMemory(eeprom, path, spec); !why.empty()) {
            // The user's file is kept, with its bytes: the camera's first write would replace it.
            const std::string aside = setAside(path);
            if (aside.empty())
                return refuse("\"" + path + "\" " + why +
                              " and cannot be set aside: the memory of this camera is not kept");
            // The configurations that can be read in it are taken into the fresh memory: the user
            // finds them as stored (a broken one is said when it is loaded).
            std::string taken;
            std::vector<uint8_t> image = eeprom.getImage();
            std::ifstream kept(aside, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()};
            if (bytes.size() == image.size()) {
                for (const std::string& name : Fx2Device::takeConfigurations(bytes, image))
                    taken += (taken.empty() ? "" : ", ") + ("configuration " + name.substr(3));
            }
            if (!taken.empty()) {
                eeprom.setImage(image);
                try {
                    eeprom.saveImage(path);
                } catch (const std::exception& e) {
                    sayOfMemory(e.what());
                }
            }
            sayOfMemory("\"" + path + "\" " + why + ": set aside as \"" + aside +
                        "\"; the camera starts with a fresh memory" +
                        (taken.empty() ? std::string() : " holding what it could read of it: " + taken));
        } else if (const std::string broken = Fx2Device::brokenBootImage(eeprom.getImage()); !broken.empty()) {
            // The camera reads what it can; its writes keep the bytes it cannot read while it has
            // room elsewhere, and a copy of the whole file is kept beside it all the same.
            const std::string copy = setAside(path, true);
            sayOfMemory("\"" + path + "\" " + broken + ": the camera reads the files it finds, the file is kept" +
                        (copy.empty() ? std::string(" (no copy of it could be made)")
                                      : "; a copy of its bytes is kept as \"" + copy + "\""));
        }
    }
    // Called on the bus's thread with the device locked, before the write is acknowledged.
    eeprom.setWriteHandler(MemoryFiles::writeHandler(m_memoryFiles, path, std::move(lock)));
    return eMemory::KEPT;
}

void SimUsbBus::takeOver(const std::string& earlier, const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(earlier, error)))
        return;
    // A camera of another run's list may have that serial now (and hold the file: a run makes the
    // lock before it reads the file).
    if (std::filesystem::exists(earlier + ".lock", error) && MemoryFileLock(earlier).inUse())
        return;
    std::filesystem::rename(earlier, path, error);
    if (error) {
        sayOfMemory("\"" + earlier + "\" held this camera's memory before the serials were counted per product, and "
                    "cannot be renamed \"" + path + "\" (" + error.message() + "): rename it so to keep it");
        return;
    }
    sayOfMemory("\"" + earlier + "\" held this camera's memory before the serials were counted per product: "
                "renamed \"" + path + "\"");
    try {
        platform::syncFolderEntry(path, "SimUsbBus");
    } catch (const std::exception& e) {
        sayOfMemory(e.what());
    }
}

std::vector<uint16_t> SimUsbBus::parseProductList(const std::string& list)
{
    std::vector<uint16_t> products;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find_first_of(", \t", at);
        const std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty())
            continue;
        char* stop = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(entry.c_str(), &stop, 0);
        if (*stop != '\0' || errno != 0 || value == 0 || value > 0xFFFF || entry[0] == '-' || entry[0] == '+')
            throw std::invalid_argument("SimUsbBus: \"" + entry + "\" is no product id");
        products.push_back(uint16_t(value));
    }
    return products;
}

std::vector<std::shared_ptr<UsbDevice>> SimUsbBus::plugProducts(const std::string& list)
{
    std::vector<std::shared_ptr<UsbDevice>> devices;
    const std::vector<uint16_t> products = parseProductList(list);
    for (size_t i = 0; i < products.size(); ++i) {
        try {
            devices.push_back(plugProductAt(products[i], true, i));
        } catch (const CameraInUse&) {
            // (said) the others are plugged
        }
    }
    return devices;
}

void SimUsbBus::writeDesignFiles(const std::string& folder, const std::vector<uint16_t>& products)
{
    const std::string directory = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const uint16_t product : products) {
        const KhwDeviceKey key(KhwDeviceKey::USB, kuZelbartVendorId, product, "", "", 0, 0, 0);
        if (!isFpgaCameraDeviceKey(key))
            continue;
        for (const CameraSpec::tDesignFile& file : CameraSpec::fpgaDesignFiles(product))
            writeDesignBitFile(directory, file.name, file.part, file.date);
    }
}

void SimUsbBus::unplug(const std::shared_ptr<UsbDevice>& device)
{
    platform::PDEVICE_OBJECT pdo = nullptr;
    platform::HANDLE held = nullptr;
    {
        const std::lock_guard<std::mutex> g(m_pluggedLock);
        for (auto it = m_heldElsewhere.begin(); it != m_heldElsewhere.end(); ++it) {
            if (it->first == device) {
                held = it->second;
                m_heldElsewhere.erase(it);
                break;
            }
        }
        for (auto it = m_plugged.begin(); it != m_plugged.end(); ++it) {
            if (it->first == device) {
                pdo = it->second;
                m_plugged.erase(it);
                break;
            }
        }
    }
    // (the other run lets go of a camera that leaves the bus)
    if (held)
        platform::closeHandle(held);
    if (pdo)
        m_bus->unplug(pdo);
}

platform::PDEVICE_OBJECT SimUsbBus::pdoOf(const std::shared_ptr<UsbDevice>& device) const
{
    const std::lock_guard<std::mutex> g(m_pluggedLock);
    for (const auto& [plugged, pdo] : m_plugged)
        if (plugged == device)
            return pdo;
    return nullptr;
}

KhwDeviceKey SimUsbBus::keyOf(const std::shared_ptr<UsbDevice>& device)
{
    platform::PDEVICE_OBJECT pdo = pdoOf(device);
    return pdo ? keyOfPdo(pdo) : KhwDeviceKey();
}

KhwDeviceKey SimUsbBus::keyOfPdo(platform::PDEVICE_OBJECT pdo)
{
    // zelusb's device object is the first one attached to the PDO
    const std::string path = platform::interfacePathFromLinkName(zelusb::extensionOf(pdo->AttachedDevice)->InterfaceName);
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    enumerator.scan();
    for (const KhwDeviceKey& key : enumerator.getDeviceKeyList()) {
        auto* data = dynamic_cast<const KusbDeviceKeyData*>(key.getKeyData());
        if (data && data->devicePath == path)
            return key;
    }
    return KhwDeviceKey();
}

void SimUsbBus::setRenumerationTime(std::chrono::milliseconds away)
{
    const std::lock_guard<std::mutex> g(m_renumerationLock);
    m_awayTime = away;
}

void SimUsbBus::holdRenumerations(bool hold)
{
    {
        const std::lock_guard<std::mutex> g(m_renumerationLock);
        m_hold = hold;
    }
    m_renumerationCv.notify_all();
}

size_t SimUsbBus::renumerationCount() const
{
    const std::lock_guard<std::mutex> g(m_renumerationLock);
    return m_renumerationCount;
}

void SimUsbBus::waitForRenumerations()
{
    std::unique_lock<std::mutex> g(m_renumerationLock);
    m_renumerationCv.wait(g, [this] { return m_stopping || (m_renumerations.empty() && !m_renumerating); });
}

void SimUsbBus::requestRenumeration(const std::weak_ptr<UsbDevice>& device, platform::eUsbSpeed speed)
{
    {
        const std::lock_guard<std::mutex> g(m_renumerationLock);
        if (m_stopping)
            return;
        m_renumerations.push_back({device, speed});
    }
    m_renumerationCv.notify_all();
}

void SimUsbBus::runRenumerations()
{
    std::unique_lock<std::mutex> g(m_renumerationLock);
    for (;;) {
        m_renumerationCv.wait(g, [this] { return m_stopping || !m_renumerations.empty(); });
        if (m_stopping)
            return;
        const tRenumeration work = m_renumerations.front();
        m_renumerations.pop_front();
        m_renumerating = true;
        g.unlock();
        renumerate(work);
        g.lock();
        m_renumerating = false;
        ++m_renumerationCount;
        m_renumerationCv.notify_all();
    }
}

void SimUsbBus::renumerate(const tRenumeration& work)
{
    const std::shared_ptr<UsbDevice> device = work.device.lock();
    const platform::PDEVICE_OBJECT old = device ? pdoOf(device) : nullptr;
    if (!old)
        return;
    // The speed request that asked for this may still be completing: the bus answers it all the
    // same, since a request in progress is not cancelled by the unplug.
    unplug(device);
    {
        // The device model serves one device object at a time: it comes back once the old one is
        // removed too (its last handle closed).
        const auto stopping = [this] { return m_stopping; };
        std::unique_lock<std::mutex> g(m_renumerationLock);
        if (m_renumerationCv.wait_for(g, m_awayTime, stopping))
            return;
        m_renumerationCv.wait(g, [this] { return m_stopping || !m_hold; });
        if (m_stopping)
            return;
        while (m_pnp.hasStack(old))
            if (m_renumerationCv.wait_for(g, std::chrono::milliseconds(10), stopping))
                return;
    }
    device->setSpeed(work.speed);
    try {
        plug(device);
    } catch (const std::runtime_error&) {
        // it stays away, as a device that fails to start after re-enumerating
    }
}

} // namespace sim
