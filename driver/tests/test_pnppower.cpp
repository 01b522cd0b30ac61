// Handles, the request gate, plug-and-play and power.

#include "driver/tests/driverharness.h"

#include "platform/deviceio/deviceio.h"

#include <gmock/gmock.h>

using namespace platform;
using namespace zeltest;

namespace {

// Exercises device and pipe handles, the gate that turns requests away during removal and stop,
// and the plug-and-play and power paths, all through the harness's simulated bus, plug-and-play
// manager and request spy. Each test plugs a camera and acts through file-style calls or raw
// requests. It then checks the device extension, the spy's records and the counts of live objects
// and pool blocks. At rest these tests expect OutstandingIo to be 1. kSecond is one second of the
// test clock, which counts nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// Exclusive and shared opens differ only in sharing: an exclusive open grants others read sharing
// alone, and the driver counts it in ExclusiveOpen.
HANDLE openDevice(const std::string& path, bool exclusive)
{
    return createFile(path, GENERIC_READ | GENERIC_WRITE,
                      exclusive ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED);
}

// Keeps, in their recorded order, only the spy's power requests with the given minor code and
// power-state type.
std::vector<SpyRecord> powerRecords(UCHAR minor, POWER_STATE_TYPE type)
{
    std::vector<SpyRecord> out;
    for (const SpyRecord& r : Spy::records())
        if (r.major == IRP_MJ_POWER && r.minor == minor && r.powerType == type)
            out.push_back(r);
    return out;
}

} // namespace

// The driver keeps its own exclusive count. A second exclusive open fails with a sharing violation
// while shared opens still succeed, and only an exclusive open resets the idle and queue settings
// preset here.
TEST_F(DriverTest, ExclusiveOpensShareNothingButSharedOpensStillSucceed)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    std::string path = interfacePath(pdo);
    ext->IdleTime = 9;
    ext->PerPipeQueues = 1;
    ext->PerPipeLimit = 2;

    HANDLE shared = openDevice(path, false);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ext->IdleTime, 9u); // a shared open resets nothing
    HANDLE first = openDevice(path, true);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ext->ExclusiveOpen, 1);
    EXPECT_EQ(ext->IdleTime, 5u); // an exclusive open resets idle time and queue mode
    EXPECT_EQ(ext->PerPipeQueues, 0);
    EXPECT_EQ(ext->PerPipeLimit, 1u);

    EXPECT_EQ(openDevice(path, true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), win32ErrorFromNtStatus(STATUS_SHARING_VIOLATION));
    HANDLE second = openDevice(path, false);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ext->OpenDeviceHandles, 3);

    EXPECT_TRUE(closeHandle(first));
    EXPECT_EQ(ext->ExclusiveOpen, 0);
    // Closing the exclusive handle clears ExclusiveOpen, so a new exclusive open succeeds even
    // while shared handles stay open.
    HANDLE again = openDevice(path, true);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    for (HANDLE h : {shared, second, again})
        EXPECT_TRUE(closeHandle(h));
    EXPECT_EQ(ext->OpenDeviceHandles, 0);
    EXPECT_EQ(ext->ExclusiveOpen, 0);
    EXPECT_EQ(ext->OutstandingIo, 1);
}

// The one-second timer runs while a device handle is open: its routine counts the idle countdown.
TEST_F(DriverTest, FirstOpenStartsTheTimerAndLastCloseStopsIt)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    std::string path = interfacePath(pdo);
    // Set by hand so that each second of ticking shows as a drop of one.
    ext->IdleCountdown = 10;
    m_clock.advance(kSecond);
    EXPECT_EQ(ext->IdleCountdown, 10); // no handle: no tick

    HANDLE a = openDevice(path, true);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    m_clock.advance(kSecond);
    EXPECT_EQ(ext->IdleCountdown, 9);
    HANDLE b = openDevice(path, false);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // The timer keeps running because b is still open: two seconds take the countdown from 9 to 7.
    EXPECT_TRUE(closeHandle(a));
    m_clock.advance(2 * kSecond);
    EXPECT_EQ(ext->IdleCountdown, 7); // one handle still open
    EXPECT_TRUE(closeHandle(b));
    // After the last close the timer is stopped, so two more seconds leave the countdown at 7.
    m_clock.advance(2 * kSecond);
    EXPECT_EQ(ext->IdleCountdown, 7);

    ext->IdleCountdown = -1; // stopped: ticks leave it alone
    HANDLE c = openDevice(path, false);
    m_clock.advance(kSecond);
    EXPECT_EQ(ext->IdleCountdown, -1);
    EXPECT_TRUE(closeHandle(c));
}

// PipeFromFileName reads the name's last two characters as hex in either case, counting a non-hex
// character as 0. It returns the pipe with that endpoint address, or null. So "z8" gives 0x08,
// "zz" gives the address-0 entry, "8" is too short, and "E7" and "8a" match no endpoint of the
// camera.
TEST_F(DriverTest, PipeHandlesAreBoundByTheNamesLastTwoCharacters)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    struct
    {
        const char* name;
        int address; // -1: no pipe
    } names[] = {{"\\PIPE82", 0x82}, {"\\pipe84", 0x84}, {"\\PIPE08", 0x08}, {"\\PIPEz8", 0x08},
                 {"\\PIPE00", 0},    {"\\PIPEzz", 0},    {"\\PIPEE7", -1},   {"8", -1},
                 {"x86", 0x86},      {"\\PIPE8a", -1}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        std::u16string wide = toU16(n.name);
        UNICODE_STRING s;
        s.Buffer = wide.data();
        // UNICODE_STRING lengths count bytes, two per UTF-16 character.
        s.Length = s.MaximumLength = USHORT(wide.size() * 2);
        zelusb::PipeEntry* pipe = zelusb::PipeFromFileName(ext, s);
        if (n.address < 0) {
            EXPECT_EQ(pipe, nullptr);
        } else {
            ASSERT_NE(pipe, nullptr);
            EXPECT_EQ(pipe->EndpointAddress, n.address);
        }
    }
    // the default entry is searched last: it is the table's last entry
    std::u16string zero = u"00";
    // Length 4 is two characters: the bare "00" with no prefix.
    UNICODE_STRING s{USHORT(4), USHORT(4), zero.data()};
    EXPECT_EQ(zelusb::PipeFromFileName(ext, s), &ext->Pipes[ext->NumberOfPipes]);

    PDEVICE_OBJECT fdo = fdoOf(pdo);
    TestFile a("\\PIPE82"), b("\\PIPE82"), c("\\PIPE00"), d("\\PIPEE7");
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &a.object), STATUS_SUCCESS);
    EXPECT_EQ(a.object.FsContext, &ext->Pipes[0]);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &b.object), STATUS_ACCESS_DENIED);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &c.object), STATUS_SUCCESS);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &d.object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ext->OpenPipeCount, 2);
    EXPECT_EQ(ext->OpenDeviceHandles, 0); // pipe handles are not device handles
    // no selection while a pipe is open
    EXPECT_EQ(zelusb::SelectConfiguration(ext, 0, -1, 0, -1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ext->Configured);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &a.object), STATUS_SUCCESS);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &c.object), STATUS_SUCCESS);
    EXPECT_EQ(ext->OpenPipeCount, 0);
    EXPECT_EQ(ext->Pipes[0].Open, 0);
    // Once a is closed, Pipes[0].Open is 0, and the handle b that was refused earlier can open the
    // same pipe.
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &b.object), STATUS_SUCCESS);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &b.object), STATUS_SUCCESS);
}

// After an unplug with handles open, the device is marked removed and its interface is disabled.
// New opens, requests on existing handles, reads and power requests all fail with delete pending.
// The stack is torn down only when the last handle closes.
TEST_F(DriverTest, SurpriseRemovalRefusesNewRequestsAndRemovalFollowsTheLastClose)
{
    int64_t devices = liveDeviceObjects();
    PDEVICE_OBJECT pdo = plug(camera());
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    zelusb::DeviceExtension* ext = extOf(pdo);
    std::string path = interfacePath(pdo);
    HANDLE device = openDevice(path, true);
    HANDLE pipe = createFile(path + "\\PIPE82", GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Blocks under kWdmTag are live while the device is present and must all be freed once removal
    // runs.
    EXPECT_GT(poolLiveCount(kWdmTag), 0);

    m_bus->unplug(pdo);
    EXPECT_TRUE(ext->Removed);
    EXPECT_FALSE(interfaceEnabled(path));
    EXPECT_EQ(openDevice(path, false), INVALID_HANDLE_VALUE);

    TestFile file("", true);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &file.object), STATUS_DELETE_PENDING);
    uint8_t busy = 0;
    DWORD bytes = 0;
    EXPECT_FALSE(deviceIoControl(device, zelusb::IOCTL_KUSB_GET_BUSY, nullptr, 0, &busy, 1, &bytes, nullptr));
    EXPECT_EQ(getLastError(), win32ErrorFromNtStatus(STATUS_DELETE_PENDING));
    uint8_t buffer[512];
    EXPECT_FALSE(readFile(pipe, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(getLastError(), win32ErrorFromNtStatus(STATUS_DELETE_PENDING));
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_DELETE_PENDING);

    // Closing the pipe handle alone does not start removal, because the device handle is still
    // open.
    EXPECT_TRUE(closeHandle(pipe));
    // the bus's object, the filter and the driver's object wait for the last close
    EXPECT_EQ(liveDeviceObjects(), devices + 3);
    EXPECT_TRUE(closeHandle(device));            // the removal runs now
    EXPECT_EQ(liveDeviceObjects(), devices);
    EXPECT_EQ(poolLiveCount(kWdmTag), 0);
}

// With no handle open, the unplug removes the stack at once: device objects return to their
// earlier count and no kWdmTag block stays live.
TEST_F(DriverTest, UnplugWithoutHandlesRemovesAtOnce)
{
    int64_t devices = liveDeviceObjects();
    PDEVICE_OBJECT pdo = plug(camera());
    std::string path = interfacePath(pdo);
    m_bus->unplug(pdo);
    EXPECT_FALSE(interfaceEnabled(path));
    EXPECT_EQ(liveDeviceObjects(), devices);
    EXPECT_EQ(poolLiveCount(kWdmTag), 0);
}

// A query remove sets RemovePending, which refuses opens and power requests with delete pending; a
// cancel remove clears it, and opens work again.
TEST_F(DriverTest, QueryRemoveClosesTheGateUntilCancelRemove)
{
    PDEVICE_OBJECT pdo = plug(camera());
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    zelusb::DeviceExtension* ext = extOf(pdo);
    std::string path = interfacePath(pdo);

    EXPECT_EQ(m_pnp->sendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(ext->RemovePending);
    EXPECT_EQ(openDevice(path, false), INVALID_HANDLE_VALUE);
    TestFile refused("", true);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &refused.object), STATUS_DELETE_PENDING);
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_DELETE_PENDING);

    EXPECT_EQ(m_pnp->sendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(ext->RemovePending);
    HANDLE h = openDevice(path, false);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(closeHandle(h));
    EXPECT_EQ(ext->OutstandingIo, 1);

    // an orderly removal: query remove, then remove
    EXPECT_EQ(m_pnp->removeDevice(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(interfaceEnabled(path));
    // Nothing stays attached above the bus's object once removal completes.
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
    EXPECT_EQ(poolLiveCount(kWdmTag), 0);
}

// A query stop changes nothing and can be cancelled. A stop clears Started and refuses opens with
// delete pending but keeps the configuration. A start then reads the device and configuration
// descriptors once each.
TEST_F(DriverTest, StopClosesTheGateAndStartSelectsAgain)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    std::string path = interfacePath(pdo);

    EXPECT_EQ(m_pnp->sendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(ext->StopPending); // a query stop sets nothing
    EXPECT_EQ(m_pnp->sendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp->sendPnp(pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(ext->Started);
    EXPECT_TRUE(ext->Configured); // stop leaves the USB configuration as it is
    EXPECT_EQ(openDevice(path, false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), win32ErrorFromNtStatus(STATUS_DELETE_PENDING));

    Spy::clear();
    EXPECT_EQ(m_pnp->sendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(ext->Started);
    EXPECT_TRUE(ext->Configured);
    EXPECT_EQ(Spy::count(USB_DEVICE_DESCRIPTOR_TYPE), 1u);
    EXPECT_EQ(Spy::count(USB_CONFIGURATION_DESCRIPTOR_TYPE), 1u);
    EXPECT_EQ(Spy::count(USB_STRING_DESCRIPTOR_TYPE), 0u); // cached until removal
    HANDLE h = openDevice(path, false);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(closeHandle(h));
}

// Capabilities come back with surprise removal allowed and D0 for the working state.
TEST_F(DriverTest, CapabilitiesAllowSurpriseRemovalAndSystemControlPassesThrough)
{
    PDEVICE_OBJECT pdo = plug(camera());
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(m_pnp->queryCapabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);

    // The spy sees exactly one system-control request, so the driver forwards the request without
    // sending any of its own.
    Spy::clear();
    // the bus driver does not serve system control: its answer comes back unchanged
    EXPECT_EQ(sendRequest(pdo, IRP_MJ_SYSTEM_CONTROL, 0, nullptr), STATUS_NOT_SUPPORTED);
    std::vector<SpyRecord> records = Spy::records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].major, IRP_MJ_SYSTEM_CONTROL);
    // Once the request has been passed down, OutstandingIo is back at 1.
    EXPECT_EQ(extOf(pdo)->OutstandingIo, 1);
}

// S3 maps to D3 through the capabilities; the device request goes through the power manager and
// the system request completes with its status.
TEST_F(DriverTest, SystemSleepAsksForTheMappedDeviceState)
{
    // Runs once with the lower drivers succeeding and once with them failing the device set-power,
    // on a fresh device each time; in both passes the system request completes with that status.
    for (NTSTATUS lower : {STATUS_SUCCESS, STATUS_DEVICE_DATA_ERROR}) {
        SCOPED_TRACE(lower);
        PDEVICE_OBJECT pdo = plug(camera());
        PDEVICE_OBJECT fdo = fdoOf(pdo);
        zelusb::DeviceExtension* ext = extOf(pdo);
        ASSERT_EQ(ext->DeviceCapabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        Spy::clear();
        // Makes the spy complete device set-power requests with this status.
        Spy::failDeviceSetPower(lower);

        EXPECT_EQ(m_pnp->systemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping3), lower);
        waitForWorkItems(); // the work item releases its count after the request came back
        std::vector<SpyRecord> device = powerRecords(IRP_MN_SET_POWER, DevicePowerState);
        ASSERT_EQ(device.size(), 1u);
        EXPECT_EQ(device[0].powerState, ULONG(PowerDeviceD3));
        // power-down is recorded before the request goes on, by a work item
        EXPECT_EQ(device[0].reportedStateOnArrival, PowerDeviceD3);
        // A thread other than the test's shows that the work item, not the dispatch path, sent the
        // power-down.
        EXPECT_NE(device[0].thread, std::this_thread::get_id());
        // D3 is recorded even when the lower drivers fail the power-down.
        EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
        EXPECT_EQ(fdo->ReportedDevicePowerState.load(), PowerDeviceD3);
        EXPECT_EQ(ext->OutstandingIo, 1);

        // power-up is recorded when the lower drivers have done it, and only then
        Spy::clear();
        EXPECT_EQ(m_pnp->systemPower(pdo, IRP_MN_SET_POWER, PowerSystemWorking), lower);
        device = powerRecords(IRP_MN_SET_POWER, DevicePowerState);
        ASSERT_EQ(device.size(), 1u);
        EXPECT_EQ(device[0].powerState, ULONG(PowerDeviceD0));
        EXPECT_EQ(device[0].reportedStateOnArrival, PowerDeviceD3);
        // Power-up is sent from the test thread with D3 still reported, so no work item is
        // involved.
        EXPECT_EQ(device[0].thread, std::this_thread::get_id());
        // The extension and the reported state move to D0 only when the lower drivers succeed; a
        // failed power-up leaves both at D3.
        DEVICE_POWER_STATE expected = NT_SUCCESS(lower) ? PowerDeviceD0 : PowerDeviceD3;
        EXPECT_EQ(ext->DevicePowerState, expected);
        EXPECT_EQ(fdo->ReportedDevicePowerState.load(), expected);
        EXPECT_EQ(ext->OutstandingIo, 1);
        // Restores success before the unplug and before the next pass, which plugs its own device.
        Spy::failDeviceSetPower(STATUS_SUCCESS);
        m_bus->unplug(pdo);
    }
}

// Only a power-down from D0 uses the work item. From D2, the request for D3 is passed on directly,
// needs no wait, and arrives with D3 already reported.
TEST_F(DriverTest, DevicePowerDownFromD3PassesOnAtOnce)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD2), STATUS_SUCCESS);
    waitForWorkItems(); // from D0: a work item, which releases its count after the request came back
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD2);
    Spy::clear();
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    std::vector<SpyRecord> device = powerRecords(IRP_MN_SET_POWER, DevicePowerState);
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].reportedStateOnArrival, PowerDeviceD3);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
    EXPECT_EQ(ext->OutstandingIo, 1);
}

// While a device handle is open, a device query for D3 is refused with unsuccessful and not passed
// on, but a query for D0 succeeds. Once the handle closes, the D3 query is passed down and
// succeeds.
TEST_F(DriverTest, DeviceQueryPowerRefusesSleepWhileOpen)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    HANDLE h = openDevice(interfacePath(pdo), false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    Spy::clear();
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(powerRecords(IRP_MN_QUERY_POWER, DevicePowerState).empty()); // not passed on
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_QUERY_POWER, PowerDeviceD0), STATUS_SUCCESS);
    // the system query becomes a device query and fails with it
    EXPECT_EQ(m_pnp->systemPower(pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);

    EXPECT_TRUE(closeHandle(h));
    Spy::clear();
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
    std::vector<SpyRecord> passed = powerRecords(IRP_MN_QUERY_POWER, DevicePowerState);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].powerState, ULONG(PowerDeviceD3));
    EXPECT_EQ(m_pnp->systemPower(pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0); // a query changes nothing
    EXPECT_EQ(ext->OutstandingIo, 1);
}

TEST_F(DriverTest, PowerBeforeStartIsPassedOn)
{
    // the stack of a device whose start failed is removed; one that is stopped is not started
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    ASSERT_EQ(m_pnp->sendPnp(pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    Spy::clear();
    EXPECT_EQ(m_pnp->devicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    // The spy sees exactly one device set-power, so the request reached the lower drivers.
    EXPECT_EQ(powerRecords(IRP_MN_SET_POWER, DevicePowerState).size(), 1u);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0); // not recorded: the device is not started
    EXPECT_EQ(ext->OutstandingIo, 1);
}
