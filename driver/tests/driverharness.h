#pragma once
// Test bench for zelusb: a plug-and-play manager with the simulated USB bus, the driver loaded with
// a recording filter below each of its device objects (between it and the bus's physical device
// object), camera presets, and requests sent straight to a device object for exact statuses.

#include "driver/zelusb.h"
#include "platform/deviceinterfacetable.h"
#include "platform/kernel/kernelclock.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"
#include "sim/usbdevice.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

using namespace platform;

// One request that passed the filter on its way down.
struct SpyRecord
{
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG ioControlCode = 0;
    USHORT urbFunction = 0;
    UCHAR descriptorType = 0;
    UCHAR descriptorIndex = 0;
    ULONG bufferLength = 0;
    NTSTATUS statusOnArrival = 0;
    NTSTATUS finalStatus = STATUS_PENDING; // once the request came back up
    DEVICE_CAPABILITIES capabilities{};     // QUERY_CAPABILITIES: as it went down
    POWER_STATE_TYPE powerType = SystemPowerState;
    ULONG powerState = 0;
    int reportedStateOnArrival = 0; // the device state the driver had reported when it went down
    std::thread::id thread;         // that sent it down
};

class Spy
{
public:
    static std::vector<SpyRecord> records();
    static void clear();
    // Device set-power requests are completed here with this status when it is an error.
    static void failDeviceSetPower(NTSTATUS status);
    static size_t count(UCHAR descriptorType); // get-descriptor requests of a type
};

// sim::UsbDevice with string descriptors given raw (bytes as the device sends them).
class RawStringDevice : public sim::UsbDevice
{
public:
    using sim::UsbDevice::UsbDevice;
    std::map<uint8_t, std::vector<uint8_t>> rawStrings;
    std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t languageId) const override
    {
        auto it = rawStrings.find(index);
        return it != rawStrings.end() ? it->second : sim::UsbDevice::stringDescriptor(index, languageId);
    }
};

// The camera: VID 0x7A3E, one configuration, an interface of class 0xFF alternate 0 with bulk IN
// 0x82, 0x84, 0x86 (512 bytes) and bulk OUT 0x08, strings 1-3.
sim::UsbDevice::tConfig cameraConfig();
std::shared_ptr<RawStringDevice> camera();
// Configuration 0 padded with class-specific descriptors to `total` bytes.
std::vector<uint8_t> paddedConfiguration(size_t total);

constexpr ULONG kWdmTag = 0x206D6457;

class DriverTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device; its physical device object.
    PDEVICE_OBJECT plug(std::shared_ptr<platform::UsbDeviceModel> device, NTSTATUS* status = nullptr);
    static PDEVICE_OBJECT fdoOf(PDEVICE_OBJECT pdo) { return IoGetAttachedDevice(pdo); }
    static zelusb::DeviceExtension* extOf(PDEVICE_OBJECT pdo) { return zelusb::extensionOf(fdoOf(pdo)); }
    static std::string interfacePath(PDEVICE_OBJECT pdo);
    static bool interfaceEnabled(const std::string& path);

    ScopedVirtualClock m_clock;
    int64_t m_devicesBefore = 0;
    int64_t m_irpsBefore = 0;
    std::unique_ptr<PnpManager> m_pnp;
    std::unique_ptr<UsbBus> m_bus;
};

// A file object naming `name` below the device ("" = the device, "\PIPE82" = a pipe), opened with
// or without write sharing.
struct TestFile
{
    explicit TestFile(const std::string& name, bool shareWrite = false);
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;
    std::u16string name;
    FILE_OBJECT object;
};

// Sends one request to `device` and waits for its completion; its final status.
NTSTATUS sendRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, FILE_OBJECT* file,
                     ULONG ioControlCode = 0);

} // namespace zeltest
