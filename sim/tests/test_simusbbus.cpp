// SimUsbBus: the product lists that name simulated cameras, cameras plugged from them on a
// manager whose driver the caller loaded (as the program does), and the re-enumeration of a camera
// told to switch its USB speed.
#include "sim/simusbbus.h"

#include "driver/zelusb.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbfx2.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwmemfilesystem.h"
#include "foundation/log/tests/logcapture.h"
#include "platform/tests/testsupport.h"
#include "sim/eeprom24lc.h"
#include "sim/memfsimages.h"
#include "sim/memoryfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

TEST(SimUsbBusList, ProductListsParse)
{
    struct Case
    {
        const char* list;
        std::vector<uint16_t> products;
    } cases[] = {
        {"0x0B12,0xFC12", {0x0B12, 0xFC12}},
        {" 0x0b12 , 0xfc12 ", {0x0B12, 0xFC12}},
        {"2834", {0x0B12}},
        {"", {}},
        {",,", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(sim::SimUsbBus::parseProductList(c.list), c.products);
    }
    for (const char* bad : {"0x0B12;0xFC12", "0x10000", "fc12", "-1", "0", "0x0B12,x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(sim::SimUsbBus::parseProductList(bad), std::invalid_argument);
    }
}

TEST(SimUsbBusList, CamerasOfAListArePluggedOnTheCallersManager)
{
    platform::PnpManager pnp;
    ASSERT_EQ(zelusb::loadDriver(pnp), platform::STATUS_SUCCESS);
    sim::SimUsbBus bus(pnp);
    const auto devices = bus.plugProducts("0x0B12, 0x0C03");
    ASSERT_EQ(devices.size(), 2u);
    const KhwDeviceKey first = bus.keyOf(devices[0]);
    const KhwDeviceKey second = bus.keyOf(devices[1]);
    EXPECT_EQ(first.getProductId(), 0x0B12);
    EXPECT_EQ(second.getProductId(), 0x0C03);
    EXPECT_TRUE(isFx2CameraDeviceKey(first));
    EXPECT_THROW(bus.plugProduct(0x1234), std::invalid_argument);
}

TEST(SimUsbBusList, PluggedCamerasAreToldApartByProductAndSerial)
{
    platform::PnpManager pnp;
    ASSERT_EQ(zelusb::loadDriver(pnp), platform::STATUS_SUCCESS);
    sim::SimUsbBus bus(pnp);
    const auto devices = bus.plugProducts("0x0B12,0xFC12,0x0B12");
    ASSERT_EQ(devices.size(), 3u);
    std::vector<KhwDeviceKey> keys;
    for (const auto& device : devices)
        keys.push_back(bus.keyOf(device));
    EXPECT_EQ(keys[0].getProductName(), "FX2 camera 0x0B12");
    EXPECT_EQ(keys[1].getProductName(), "FPGA camera 0xFC12");
    EXPECT_EQ(keys[2].getProductName(), "FX2 camera 0x0B12");
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j)
            EXPECT_NE(keys[i].toString(), keys[j].toString()) << i << " " << j;
    EXPECT_NE(keys[0].getSerialNumber(), keys[2].getSerialNumber());
    // Opening one changes neither its name nor the others'.
    {
        KusbFX2 opened(nullptr, keys[1]);
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(bus.keyOf(devices[i]).toString(), keys[i].toString()) << i;
    }
}

// Serials count per product: the FPGA camera of "0x0B12,0xFC12" is the first of its product, as
// it is in "0xFC12" alone, and finds the same memory.
TEST(SimUsbBusList, TheNthCameraOfAProductHasItsSerialWhateverElseTheListHolds)
{
    const uint32_t first = sim::SimUsbBus::productSpec(0xFC12).serial;
    sim::SimUsbBus::productSpec(0x0B12);
    sim::SimUsbBus::productSpec(0x0B12);
    EXPECT_EQ(sim::SimUsbBus::productSpec(0xFC12).serial, first + 1);
    const uint32_t fx2 = sim::SimUsbBus::productSpec(0x0B12).serial;
    sim::SimUsbBus::productSpec(0xFC12);
    EXPECT_EQ(sim::SimUsbBus::productSpec(0x0B12).serial, fx2 + 1);
}

// Five hundred starts of the program's simulated cameras, both families in turn: each start makes
// its bus (whose thread has not run yet) and plugs the camera as the program does, and the camera
// starts and is listed, whatever turn the threads get on a busy machine.
TEST(SimUsbBusList, FiveHundredCamerasStartEachOnAFreshBus)
{
    platform::PnpManager pnp;
    ASSERT_EQ(zelusb::loadDriver(pnp), platform::STATUS_SUCCESS);
    for (int i = 0; i < 500; ++i) {
        const uint16_t product = i % 2 ? 0xFC12 : 0x0B12;
        sim::SimUsbBus bus(pnp);
        std::shared_ptr<sim::UsbDevice> camera;
        ASSERT_NO_THROW(camera = bus.plugProduct(product)) << "camera " << i << " of product " << product;
        EXPECT_EQ(bus.keyOf(camera).getProductId(), product) << "camera " << i;
    }
}

// A camera plugged while the bus's thread is held longer than the start's one-second time-out (here
// by another camera's memory write that waits, as a starved thread's turn waits on a loaded
// machine) starts all the same: the device answers what a start asks when it is asked.
TEST(SimUsbBusList, ACameraStartsWhileTheBusThreadIsHeldPastTheStartsTimeOut)
{
    sim::SimUsbBus bus;
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    const auto busy = bus.plugCamera(spec);
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    busy->getBootEeprom().setWriteHandler([&](const std::vector<uint8_t>&) {
        std::unique_lock<std::mutex> g(lock);
        holding = true;
        changed.notify_all();
        changed.wait_for(g, std::chrono::seconds(30), [&] { return released; });
        return std::string(); // kept
    });
    std::thread writer([&] {
        KusbFX2 device(nullptr, bus.keyOf(busy));
        device.mountBootEeprom(spec.eepromPort);
        KhwMemFile user = device.getMemFileSystem()->openFile("user", KhwMemFileSystem::CREATE);
        user->setData(KuMemChunk(KuDataBuffer<unsigned char>(64, static_cast<unsigned char>(0x5A)), 0));
        device.getMemFileSystem()->flush().checkPending();
    });
    const auto release = [&] {
        {
            const std::lock_guard<std::mutex> g(lock);
            released = true;
        }
        changed.notify_all();
        writer.join();
    };
    bool held = false;
    {
        std::unique_lock<std::mutex> g(lock);
        held = changed.wait_for(g, std::chrono::seconds(30), [&] { return holding; });
    }
    if (!held) {
        release();
        FAIL() << "the memory write never reached the bus's thread within 30 s";
    }
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<sim::Fx2FpgaGrabCamera> camera;
    EXPECT_NO_THROW(camera = bus.plugFpgaCamera(sim::CameraSpec::fpgaPreset(0xFC12)));
    const bool stillHeld = [&] {
        const std::lock_guard<std::mutex> g(lock);
        return !released;
    }();
    release();
    EXPECT_TRUE(stillHeld);
    ASSERT_NE(camera, nullptr) << "not started after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started).count()
                               << " ms";
    EXPECT_EQ(bus.keyOf(camera).getProductId(), 0xFC12);
}

std::string devicePathOf(const KhwDeviceKey& key)
{
    auto* data = dynamic_cast<const KusbDeviceKeyData*>(key.getKeyData());
    return data ? data->devicePath : std::string();
}

TEST(SimUsbBusRenumeration, ASpeedSwitchBringsTheCameraBackAtThatSpeed)
{
    using platform::eUsbSpeed;
    struct Case
    {
        eUsbSpeed from;
        uint32_t asked;
        eUsbSpeed to;
        uint16_t packet;
    } cases[] = {{eUsbSpeed::FULL, 2, eUsbSpeed::HIGH, 512}, {eUsbSpeed::HIGH, 1, eUsbSpeed::FULL, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        sim::SimUsbBus bus;
        bus.setRenumerationTime(std::chrono::milliseconds(20));
        sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
        spec.speed = c.from;
        const auto camera = bus.plugCamera(spec);
        const KhwDeviceKey before = bus.keyOf(camera);
        ASSERT_NE(before.getKeyData(), nullptr);
        KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
        {
            KusbFX2 device(nullptr, before);
            device.requestSpeedSwitchOnClose(true, c.asked);
        }
        bus.waitForRenumerations();
        EXPECT_EQ(bus.renumerationCount(), 1u);
        EXPECT_EQ(camera->speed(), c.to);
        const uint32_t seen = enumerator.getChangeFlags();
        EXPECT_TRUE(seen & KusbPnpWin32::CHANGE_REMOVAL) << seen;
        EXPECT_TRUE(seen & KusbPnpWin32::CHANGE_ARRIVAL) << seen;

        // the same camera under a new device object, reachable at its new speed
        const KhwDeviceKey after = bus.keyOf(camera);
        EXPECT_EQ(after, before);
        EXPECT_NE(devicePathOf(after), devicePathOf(before));
        KusbFX2 device(nullptr, after);
        EXPECT_EQ(device.getUsbInterface().getMaxPacketSize(0x82), c.packet);
    }
}

std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of the file of that name in the camera's memory file system as the host reads it; -1
// when there is none.
int64_t storedFileSize(sim::SimUsbBus& bus, const std::shared_ptr<sim::UsbDevice>& camera, uint32_t eepromPort,
                       const std::string& name)
{
    KusbFX2 device(nullptr, bus.keyOf(camera));
    device.mountBootEeprom(eepromPort);
    KhwMemFileSystem& fileSystem = *device.getMemFileSystem();
    return fileSystem.fileExists(name) ? int64_t(fileSystem.getFile(name)->getSize()) : -1;
}

TEST(SimUsbBusMemory, WhatACameraStoresIsThereWhenItIsPluggedAgain)
{
    struct Case
    {
        const char* kind;
        sim::CameraSpec spec;
        bool fpga;
    } cases[] = {{"FX2", sim::CameraSpec::preset(0x0B12), false},
                 {"FPGA", sim::CameraSpec::fpgaPreset(0xFC12), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        zeltest::TempDir dir;
        const std::string folder = dir / "state/zelbart/simulated-usb";
        const std::string file = folder + "/" + sim::SimUsbBus::memoryFileName(c.spec.productId, c.spec.serial);
        const auto plug = [&c](sim::SimUsbBus& bus, const sim::CameraSpec& spec) -> std::shared_ptr<sim::Fx2Camera> {
            if (c.fpga)
                return bus.plugFpgaCamera(spec);
            return bus.plugCamera(spec);
        };
        std::vector<uint8_t> factory;
        std::vector<uint8_t> stored;
        {
            sim::SimUsbBus bus;
            bus.keepMemories(folder, false);
            const auto camera = plug(bus, c.spec);
            factory = camera->getEepromImage();
            KusbFX2 device(nullptr, bus.keyOf(camera));
            device.mountBootEeprom(c.spec.eepromPort);
            KhwMemFileSystem& fileSystem = *device.getMemFileSystem();
            KhwMemFile user = fileSystem.openFile("user", KhwMemFileSystem::CREATE);
            user->setData(KuMemChunk(KuDataBuffer<unsigned char>(300, static_cast<unsigned char>(0x5A)), 0));
            fileSystem.flush().checkPending();
            stored = camera->getEepromImage();
            ASSERT_NE(stored, factory);
            bus.flushMemories();
            EXPECT_EQ(fileBytes(file), stored) << "every write reaches the file";
        }
        {
            // the next run: the same camera finds its memory; another one (its serial) has its own
            sim::SimUsbBus bus;
            bus.keepMemories(folder, false);
            const auto camera = plug(bus, c.spec);
            EXPECT_EQ(camera->getEepromImage(), stored);
            EXPECT_EQ(storedFileSize(bus, camera, c.spec.eepromPort, "user"), 300);
            sim::CameraSpec otherSpec = c.spec;
            ++otherSpec.serial;
            const auto other = plug(bus, otherSpec);
            EXPECT_EQ(other->getEepromImage(), factory);
            EXPECT_EQ(storedFileSize(bus, other, c.spec.eepromPort, "user"), -1);
        }
        {
            // factory fresh: the camera's memory as made, and the file with it
            sim::SimUsbBus bus;
            bus.keepMemories(folder, true);
            const auto camera = plug(bus, c.spec);
            EXPECT_EQ(camera->getEepromImage(), factory);
            EXPECT_EQ(fileBytes(file), factory);
            EXPECT_EQ(storedFileSize(bus, camera, c.spec.eepromPort, "user"), -1);
        }
        {
            // a bus that keeps no memories neither reads nor writes the files
            sim::SimUsbBus bus;
            const auto camera = plug(bus, c.spec);
            EXPECT_EQ(camera->getEepromImage(), factory);
        }
    }
}

// Stores a file of count bytes of value into the camera's memory file system, through the host's
// driver as a user's store goes.
void storeUserFile(sim::SimUsbBus& bus, const std::shared_ptr<sim::Fx2Camera>& camera, const std::string& name,
                   size_t count, unsigned char value)
{
    KusbFX2 device(nullptr, bus.keyOf(camera));
    device.mountBootEeprom(camera->getSpec().eepromPort);
    KhwMemFileSystem& fileSystem = *device.getMemFileSystem();
    KhwMemFile file = fileSystem.openFile(name, KhwMemFileSystem::CREATE);
    file->setData(KuMemChunk(KuDataBuffer<unsigned char>(count, value), 0));
    fileSystem.flush().checkPending();
}

// 16,384 bytes from a fixed seed: no memory a camera's host reads.
std::string randomBytes()
{
    std::mt19937 random(117);
    std::string bytes(16384, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// The memory file system image of an 8 KB part whose chain breaks after "FW" and "SIZE", on the
// camera's 16 KB (the rest erased).
std::string brokenChain()
{
    std::vector<uint8_t> image = sim::MemFsImages::badCheck2();
    image.resize(16384, 0xFF);
    return std::string(image.begin(), image.end());
}

// The bytes of a file at the root of a camera memory image; empty where it holds none.
std::vector<uint8_t> rootFileOf(const std::vector<uint8_t>& image, const std::string& name)
{
    KuDataBuffer<unsigned char> bytes(uint32_t(image.size()), image.data());
    KhwDataBufferMemory memory(bytes);
    KhwMemFileSystem root(memory, 12, 2);
    root.setRootFlags(true, false);
    root.scan();
    KhwMemFile file = root.getFile(name);
    if (!file.get())
        return {};
    const KuMemChunk data = file->readChunk(0, file->getSize());
    return std::vector<uint8_t>(data.getConstPtr(), data.getConstPtr() + data.getLength());
}

// A file that holds no memory of the camera is the user's all the same: it is set aside, and said
// on the terminal and in the log as a warning, before the camera's first write replaces the file;
// the camera starts fresh, with the configurations that can be read in it.
TEST(SimUsbBusMemory, AFileThatHoldsNoMemoryIsSetAsideBeforeAnythingReplacesIt)
{
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    EXPECT_EQ(sim::SimUsbBus::memoryFileName(0x0B12, 1000), "usb-0x0B12-1000.eeprom");
    struct Case
    {
        const char* what;
        std::string bytes;
        const char* said;
    } cases[] = {
        {"shorter", std::string(100, 'x'), "holds 100 bytes, not the 16384 of the camera's memory"},
        {"empty", std::string(), "holds 0 bytes"},
        {"longer", std::string(16385, 'y'), "holds 16385 bytes"},
        {"random bytes of the memory's size", randomBytes(),
         "holds no memory file system the camera reads (no file where its first belongs)"},
        // (read around the break, it lacks the camera's own "feat")
        {"a chain that breaks where the camera's own files lie", brokenChain(),
         "holds a memory file system whose chain of files is broken where the camera's own files lie (\"feat\" cannot "
         "be read)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeltest::TempDir dir;
        const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
        zeltest::writeFile(file, c.bytes);
        zeltest::writeFile(file + ".unread-1", "an earlier one");
        zeltest::LogCapture log(KULOG_WARNING);
        sim::SimUsbBus bus;
        bus.keepMemories(dir.path(), false);
        ::testing::internal::CaptureStderr();
        const auto camera = bus.plugCamera(spec);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("\"" + file + "\" " + c.said), std::string::npos) << said;
        EXPECT_NE(said.find("set aside as \"" + file + ".unread-2\""), std::string::npos) << said;
        // said once, as a warning, and kept for the log
        const std::vector<std::string> notes = bus.takeMemoryNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0] + "\n", said);
        const std::vector<std::string> logged = log.lines();
        EXPECT_NE(std::find(logged.begin(), logged.end(), "W " + notes[0]), logged.end()) << said;
        const std::vector<uint8_t> image = camera->getEepromImage();
        const std::vector<uint8_t> fresh = sim::Fx2Camera(spec).getEepromImage();
        if (c.bytes == brokenChain()) {
            // (its configuration read past the break is taken into the fresh memory)
            EXPECT_NE(said.find("; the camera starts with a fresh memory holding what it could read of it: "
                                "configuration 1"),
                      std::string::npos)
                << said;
            EXPECT_EQ(rootFileOf(image, "cfg1"), sim::MemFsImages::newFormatRecords(8192)[3].data);
            EXPECT_EQ(rootFileOf(image, "feat"), rootFileOf(fresh, "feat")) << "the camera did not start fresh";
            EXPECT_EQ(fileBytes(file), image) << "the memory that holds it is not kept";
        } else {
            EXPECT_EQ(image, fresh) << "the camera did not start fresh";
        }
        // the camera's first write makes its file; the user's bytes stay where they were set
        storeUserFile(bus, camera, "user", 30, 0x5A);
        bus.flushMemories();
        EXPECT_EQ(fileBytes(file), camera->getEepromImage());
        const std::vector<uint8_t> kept = fileBytes(file + ".unread-2");
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == c.bytes) << "the file set aside lacks its bytes";
        const std::vector<uint8_t> earlier = fileBytes(file + ".unread-1");
        EXPECT_EQ(std::string(earlier.begin(), earlier.end()), "an earlier one");
    }
}

// A memory file system whose chain of files breaks is read in part: the file stays as it is and
// the camera holds its bytes (the host reads the files around the break and keeps the bytes it
// cannot read), said as a warning; a copy of the bytes is kept beside it, once.
TEST(SimUsbBusMemory, AFileWhoseChainBreaksIsKeptWithACopy)
{
    // (a camera made without files of its own: the break costs it none)
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    spec.files.clear();
    zeltest::TempDir dir;
    const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    const std::string bytes = brokenChain();
    zeltest::writeFile(file, bytes);
    for (int plug = 0; plug < 2; ++plug) {
        SCOPED_TRACE("plug " + std::to_string(plug));
        sim::SimUsbBus bus;
        bus.keepMemories(dir.path(), false);
        ::testing::internal::CaptureStderr();
        const auto camera = bus.plugCamera(spec);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("\"" + file + "\" holds a memory file system whose chain of files is broken"), std::string::npos)
            << said;
        EXPECT_NE(said.find("a copy of its bytes is kept as \"" + file + ".unread-1\""), std::string::npos) << said;
        const std::vector<uint8_t> image = camera->getEepromImage();
        EXPECT_TRUE(std::string(image.begin(), image.end()) == bytes) << "the camera does not hold the file's bytes";
        const std::vector<uint8_t> kept = fileBytes(file + ".unread-1");
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == bytes);
        EXPECT_FALSE(std::filesystem::exists(file + ".unread-2"));
    }
}

// A memory the camera's host reads is the camera's as it is, without a word: an erased part (whose
// file system the first store makes), a plain boot image (which the host converts), a memory file
// system with files.
TEST(SimUsbBusMemory, AMemoryTheHostReadsIsTakenAsItIs)
{
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    std::vector<uint8_t> withFiles;
    {
        zeltest::TempDir dir;
        sim::SimUsbBus bus;
        bus.keepMemories(dir.path(), false);
        const auto camera = bus.plugCamera(spec);
        storeUserFile(bus, camera, "user", 300, 0x5A);
        withFiles = camera->getEepromImage();
    }
    const struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"erased", sim::MemFsImages::blank(16384)},
        {"a plain boot image", sim::MemFsImages::bootImage(16384)},
        {"a memory file system with files", withFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeltest::TempDir dir;
        const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
        zeltest::writeFile(file, std::string(c.bytes.begin(), c.bytes.end()));
        sim::SimUsbBus bus;
        bus.keepMemories(dir.path(), false);
        ::testing::internal::CaptureStderr();
        const auto camera = bus.plugCamera(spec);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(bus.takeMemoryNotes().empty());
        EXPECT_TRUE(camera->getEepromImage() == c.bytes) << "the camera's memory is not its file";
        EXPECT_FALSE(std::filesystem::exists(file + ".unread-1"));
    }
}

// A folder where the camera's memory belongs is said when the camera is plugged, not at its first
// write, and is left as it is; the camera, whose memory is not kept, takes no store.
TEST(SimUsbBusMemory, AFolderAtTheFilesPathIsSaidWhenTheCameraIsPlugged)
{
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    zeltest::TempDir dir;
    const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    std::filesystem::create_directory(file);
    zeltest::writeFile(file + "/inside", "kept");
    sim::SimUsbBus bus;
    bus.keepMemories(dir.path(), false);
    ::testing::internal::CaptureStderr();
    const auto camera = bus.plugCamera(spec);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("\"" + file + "\" is a folder"), std::string::npos) << said;
    EXPECT_NE(said.find("the camera's stores are refused"), std::string::npos) << said;
    EXPECT_EQ(bus.takeMemoryNotes().size(), 1u);
    // a store the next run would not find is refused
    const std::vector<uint8_t> memory = camera->getEepromImage();
    EXPECT_ANY_THROW(storeUserFile(bus, camera, "user", 30, 0x5A));
    EXPECT_EQ(camera->getEepromImage(), memory);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    const std::vector<uint8_t> inside = fileBytes(file + "/inside");
    EXPECT_EQ(std::string(inside.begin(), inside.end()), "kept");
}

// The FPGA camera 0xFC12 under the serial the list-wide numbering gave it after an FX2 camera
// (1001), its memory kept in the folder, with a user file stored.
std::shared_ptr<sim::Fx2FpgaGrabCamera> plugTheEarlierFpgaCamera(sim::SimUsbBus& bus, const zeltest::TempDir& dir)
{
    bus.keepMemories(dir.path(), false);
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
    spec.serial = 1001;
    const auto camera = bus.plugFpgaCamera(spec);
    storeUserFile(bus, camera, "user", 300, 0x5A);
    return camera;
}

// Serials were once counted across the list: with "0x0B12,0xFC12" the FPGA camera's memory was
// "usb-0xFC12-1001.eeprom". A camera whose file is absent takes that one over, and says so.
TEST(SimUsbBusMemory, TheFileOfACameraUnderTheEarlierSerialsIsTakenOver)
{
    zeltest::TempDir dir;
    const std::string earlier = dir / "usb-0xFC12-1001.eeprom";
    std::vector<uint8_t> stored;
    {
        sim::SimUsbBus bus;
        stored = plugTheEarlierFpgaCamera(bus, dir)->getEepromImage();
    }
    ASSERT_EQ(fileBytes(earlier), stored);
    // Serials count up across the process: the camera plugged here must not have 1001 already.
    if (sim::SimUsbBus::productSpec(0xFC12).serial + 1 == 1001)
        sim::SimUsbBus::productSpec(0xFC12);
    sim::SimUsbBus bus;
    bus.keepMemories(dir.path(), false);
    ::testing::internal::CaptureStderr();
    const auto devices = bus.plugProducts("0x0B12,0xFC12");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(devices.size(), 2u);
    const auto fpga = std::dynamic_pointer_cast<sim::Fx2Camera>(devices[1]);
    ASSERT_TRUE(fpga);
    const std::string file = dir / sim::SimUsbBus::memoryFileName(0xFC12, fpga->getSpec().serial);
    ASSERT_NE(file, earlier);
    EXPECT_EQ(fpga->getEepromImage(), stored);
    EXPECT_EQ(storedFileSize(bus, fpga, fpga->getSpec().eepromPort, "user"), 300);
    EXPECT_EQ(fileBytes(file), stored);
    EXPECT_FALSE(std::filesystem::exists(earlier));
    // said once, and kept for the log
    const std::vector<std::string> notes = bus.takeMemoryNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0] + "\n", said);
    EXPECT_NE(said.find("\"" + earlier + "\""), std::string::npos) << said;
    EXPECT_NE(said.find("renamed \"" + file + "\""), std::string::npos) << said;
    // the FX2 camera, first in the list, had its serial under either numbering: it takes nothing
    const auto fx2 = std::dynamic_pointer_cast<sim::Fx2Camera>(devices[0]);
    ASSERT_TRUE(fx2);
    EXPECT_EQ(storedFileSize(bus, fx2, fx2->getSpec().eepromPort, "user"), -1);
}

// The file under the earlier serials that another run holds as its camera's (of a list where that
// serial is the camera's own) is left to that run: nothing takes it over.
TEST(SimUsbBusMemory, AFileAnotherRunHoldsIsNotTakenOver)
{
    zeltest::TempDir dir;
    const std::string earlier = dir / "usb-0xFC12-1001.eeprom";
    sim::SimUsbBus holder;
    const auto held = plugTheEarlierFpgaCamera(holder, dir);
    const std::vector<uint8_t> stored = held->getEepromImage();
    ASSERT_EQ(fileBytes(earlier), stored);
    // (the camera plugged here must not have 1001 itself)
    if (sim::SimUsbBus::productSpec(0xFC12).serial + 1 == 1001)
        sim::SimUsbBus::productSpec(0xFC12);
    sim::SimUsbBus bus;
    bus.keepMemories(dir.path(), false);
    const auto devices = bus.plugProducts("0x0B12,0xFC12");
    ASSERT_EQ(devices.size(), 2u);
    const auto fpga = std::dynamic_pointer_cast<sim::Fx2Camera>(devices[1]);
    ASSERT_TRUE(fpga);
    EXPECT_EQ(storedFileSize(bus, fpga, fpga->getSpec().eepromPort, "user"), -1);
    EXPECT_EQ(fileBytes(earlier), stored);
    EXPECT_TRUE(bus.takeMemoryNotes().empty());
}

// A symbolic link where a camera's memory belongs is followed: the camera reads its target, and
// its writes go there; the link stays.
TEST(SimUsbBusMemory, ALinkAtTheFilesPathIsFollowed)
{
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    const std::string name = sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    zeltest::TempDir dir;
    std::vector<uint8_t> first;
    {
        sim::SimUsbBus bus;
        bus.keepMemories(dir / "kept", false);
        const auto camera = bus.plugCamera(spec);
        storeUserFile(bus, camera, "user", 300, 0x5A);
        first = camera->getEepromImage();
    }
    const std::string target = dir / ("kept/" + name);
    ASSERT_EQ(fileBytes(target), first);
    std::filesystem::create_directory(dir / "linked");
    const std::string link = dir / ("linked/" + name);
    std::filesystem::create_symlink("../kept/" + name, link);
    sim::SimUsbBus bus;
    bus.keepMemories(dir / "linked", false);
    const auto camera = bus.plugCamera(spec);
    EXPECT_EQ(camera->getEepromImage(), first);
    storeUserFile(bus, camera, "more", 40, 0x33);
    const std::vector<uint8_t> second = camera->getEepromImage();
    ASSERT_NE(second, first);
    bus.flushMemories();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(fileBytes(target), second);
    // nothing else beside the link, nor beside its target but the lock of the file written
    const auto names = [](const std::string& folder) {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            found.insert(entry.path().filename().string());
        return found;
    };
    EXPECT_EQ(names(dir / "linked"), std::set<std::string>{name});
    EXPECT_EQ(names(dir / "kept"), (std::set<std::string>{name, name + ".lock"}));
}

// A temporary that a writer killed during the file's write left beside it is removed when the
// camera is plugged; one of a writer still running is not.
TEST(SimUsbBusMemory, TemporariesOfAKilledWriterAreRemovedWhenTheCameraIsPlugged)
{
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    zeltest::TempDir dir;
    const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    // (no process runs with a pid that large)
    const std::string stale = file + ".tmp-999999999-0";
    const std::string running = file + ".tmp-" + std::to_string(::getpid()) + "-999";
    zeltest::writeFile(stale, std::string(16384, 'x'));
    zeltest::writeFile(running, "written");
    sim::SimUsbBus bus;
    bus.keepMemories(dir.path(), false);
    const auto camera = bus.plugCamera(spec);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(running));
}

// A camera whose memory file another run (here: another bus) holds is in use there: it is not
// plugged, which is said on the terminal and kept for the log; the file is left as that run has it.
// Once that run's camera is gone, the camera is plugged here.
TEST(SimUsbBusMemory, ACameraWhoseFileAnotherRunHoldsIsNotPlugged)
{
    zeltest::TempDir dir;
    const sim::CameraSpec spec = sim::SimUsbBus::productSpec(0x0B12);
    const std::string file = dir / sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    auto first = std::make_unique<sim::SimUsbBus>();
    first->keepMemories(dir.path(), false);
    auto held = first->plugCamera(spec);
    storeUserFile(*first, held, "user", 300, 0x5A);
    const std::vector<uint8_t> stored = held->getEepromImage();
    {
        sim::SimUsbBus second;
        second.keepMemories(dir.path(), false);
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(second.plugCamera(spec), sim::CameraInUse);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("with serial " + std::to_string(spec.serial) + " is in use by another run, which holds "
                            "its memory \"" + file + "\": not plugged here"),
                  std::string::npos)
            << said;
        const std::vector<std::string> notes = second.takeMemoryNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0] + "\n", said);
        EXPECT_EQ(fileBytes(file), stored);
    }
    held.reset();
    first.reset();
    sim::SimUsbBus third;
    third.keepMemories(dir.path(), false);
    const auto camera = third.plugCamera(spec);
    EXPECT_EQ(camera->getEepromImage(), stored);
    EXPECT_TRUE(third.takeMemoryNotes().empty());
}

// The program's list plugs a camera that another run holds as that run's: on the bus, open there,
// so that the USB enumerator lists it busy and an open here fails as an open of a camera another
// program has; its memory is neither read nor written here. It is said and left out of the result.
TEST(SimUsbBusMemory, ACameraOfTheListThatAnotherRunHoldsIsListedBusy)
{
    zeltest::TempDir dir;
    // (serials count up across the process: the next camera of the product has the one after)
    const uint32_t serial = sim::SimUsbBus::productSpec(0x0B12).serial + 1;
    const std::string file = dir / sim::SimUsbBus::memoryFileName(0x0B12, serial);
    const sim::MemoryFileLock otherRun(file);
    ASSERT_TRUE(otherRun.held());
    std::string said;
    {
        sim::SimUsbBus bus;
        bus.keepMemories(dir.path(), false);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(bus.plugProducts("0x0B12").empty());
        said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(bus.camerasInUseElsewhere(), 1u);
        KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
        enumerator.scan();
        std::vector<KhwDeviceKey> held;
        for (const KhwDeviceKey& key : enumerator.getDeviceKeyList())
            if (key.getProductId() == 0x0B12 && key.getSerialNumber() == serial)
                held.push_back(key);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(held[0].isBusy());
        EXPECT_ANY_THROW(KusbFX2(nullptr, held[0]));
    }
    EXPECT_NE(said.find("with serial " + std::to_string(serial) + " is in use by another run, which holds its "
                        "memory \"" + file + "\": listed here as busy (open in another program), and not opened"),
              std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(file));
    // gone with the bus
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    enumerator.scan();
    for (const KhwDeviceKey& key : enumerator.getDeviceKeyList())
        EXPECT_FALSE(key.getProductId() == 0x0B12 && key.getSerialNumber() == serial) << key;
}

// A memory file that cannot be written is said once per camera (until a write succeeds), not at
// every write, and once: in the log when one runs (the program's writes the terminal too), not
// on the terminal besides; also for a camera that outlives its bus. The writes are refused.
TEST(SimUsbBusMemory, AFailingWriteIsSaidOncePerCamera)
{
    zeltest::LogCapture log(KULOG_WARNING);
    const auto failures = [&log](const std::string& file) {
        size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find("cannot create \"" + file + "\"") != std::string::npos;
        return n;
    };
    const sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    zeltest::TempDir dir;
    const std::string folder = dir / "gone";
    const std::string file = folder + "/" + sim::SimUsbBus::memoryFileName(spec.productId, spec.serial);
    std::shared_ptr<sim::Fx2Camera> camera;
    {
        sim::SimUsbBus bus;
        bus.keepMemories(folder, false);
        camera = bus.plugCamera(spec);
        std::filesystem::remove_all(folder);
        ::testing::internal::CaptureStderr();
        EXPECT_ANY_THROW(storeUserFile(bus, camera, "user", 300, 0x5A));
        bus.flushMemories();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(failures(file), 1u);
    }
    // The bus is gone; the camera writes its file on its own: a write that succeeds, then failing
    // ones, said once.
    sim::Eeprom24LC& eeprom = camera->getBootEeprom();
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(eeprom.write(0x3000, {1, 2, 3}));
    EXPECT_EQ(fileBytes(file), eeprom.getImage());
    std::filesystem::remove_all(folder);
    ::testing::internal::CaptureStderr();
    for (uint8_t n = 0; n < 3; ++n)
        EXPECT_FALSE(eeprom.write(0x3000, {n}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures(file), 2u);
    EXPECT_EQ(eeprom.getImage()[0x3000], 1);
}

} // namespace
