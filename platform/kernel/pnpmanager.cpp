/*
 * Drives device stacks through their plug-and-play and power life. deviceArrived calls the loaded
 * driver's AddDevice and sends a start, deviceGone sends surprise removal, and the handle counts
 * decide when the final remove goes out. Every request is built by sendRequest, sent to the top of
 * the stack and waited for on an event that the I/O manager completion signals. m_requestLock
 * serialises requests and is recursive so that a failed start or a last close can reach sendPnp
 * while already holding it; m_lock guards only the per-device records. A global map lets callers
 * find the manager of a physical device object.
 */
#include "platform/kernel/pnpmanager.h"
#include "platform/deviceinterfacetable.h"

namespace platform {

namespace {
struct SyncCompletion
{
    KEVENT done;
};

// The I/O manager completion of a synchronous request: it wakes the sender blocked in sendRequest.
void signalDone(PIRP, PVOID context)
{
    KeSetEvent(&static_cast<SyncCompletion*>(context)->done, IO_NO_INCREMENT, FALSE);
}

std::mutex g_managersLock;
// Which manager owns each physical device object's stack; an entry is added once AddDevice
// succeeds and dropped on remove or when its manager is destroyed.
std::map<PDEVICE_OBJECT, PnpManager*> g_managers;

void setManager(PDEVICE_OBJECT pdo, PnpManager* manager)
{
    std::lock_guard<std::mutex> g(g_managersLock);
    if (manager)
        g_managers[pdo] = manager;
    else
        g_managers.erase(pdo);
}
} // namespace

PnpManager* PnpManager::managerOf(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> g(g_managersLock);
    auto it = g_managers.find(pdo);
    return it == g_managers.end() ? nullptr : it->second;
}

PnpManager::~PnpManager()
{
    {
        std::lock_guard<std::mutex> g(g_managersLock);
        // Drops every entry still naming this manager, so managerOf cannot hand out a destroyed
        // object.
        std::erase_if(g_managers, [this](const auto& entry) { return entry.second == this; });
    }
    if (m_driver) {
        // The driver's unload runs before its driver object is deleted.
        if (m_driver->DriverUnload)
            m_driver->DriverUnload(m_driver);
        IoDeleteDriverObject(m_driver);
    }
}

NTSTATUS PnpManager::loadDriver(PDRIVER_INITIALIZE driverEntry, const std::string& name)
{
    PDRIVER_OBJECT driver = IoCreateDriverObject(name);
    UNICODE_STRING registryPath;
    std::u16string path = toU16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name);
    RtlInitUnicodeString(&registryPath, path.c_str());
    NTSTATUS status = driverEntry(driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        IoDeleteDriverObject(driver);
        return status;
    }
    // The old driver object is replaced only after the new entry succeeded; a failed load keeps
    // the old one.
    if (m_driver)
        IoDeleteDriverObject(m_driver);
    m_driver = driver;
    return status;
}

NTSTATUS PnpManager::sendRequest(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                                 const IO_STACK_LOCATION* parameters, ULONG_PTR* information)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    // The IRP gets one stack location per device in the stack, counted by the top device's
    // StackSize.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Plug-and-play requests start as "not supported": a stack that does not handle one passes
    // it down unchanged and the bus leaves the status alone.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (parameters)
        next->Parameters = parameters->Parameters;
    next->MajorFunction = major;
    next->MinorFunction = minor;
    // The event lives in this frame, so the call must wait for completion before the frame and the
    // IRP go away.
    SyncCompletion sync;
    KeInitializeEvent(&sync.done, NotificationEvent, FALSE);
    irp->IoManagerCompletion = signalDone;
    irp->IoManagerContext = &sync;
    IoCallDriver(top, irp);
    // Blocks with no time-out until signalDone runs, whether the stack completed the request at
    // once or pended it.
    KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS PnpManager::sendPnp(PDEVICE_OBJECT pdo, UCHAR minorFunction)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    NTSTATUS status = sendRequest(pdo, IRP_MJ_PNP, minorFunction, nullptr, nullptr);
    // After a remove the stack is gone: the record and the global entry are dropped, so hasStack
    // and managerOf report it absent and later handle calls are ignored.
    if (minorFunction == IRP_MN_REMOVE_DEVICE) {
        std::lock_guard<std::mutex> l(m_lock);
        m_devices.erase(pdo);
        setManager(pdo, nullptr);
    }
    return status;
}

NTSTATUS PnpManager::deviceArrived(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    // the device's interfaces are announced once its start has completed (or failed)
    const DeviceInterfaceTable::Hold held(DeviceInterfaceTable::instance());
    if (!m_driver || !m_driver->DriverExtension->AddDevice)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status = m_driver->DriverExtension->AddDevice(m_driver, pdo);
    if (!NT_SUCCESS(status))
        return status;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Recorded and registered before the start is sent, so the stack counts as present while
        // it starts.
        m_devices[pdo] = tDevice{};
    }
    setManager(pdo, this);
    status = sendRequest(pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        sendPnp(pdo, IRP_MN_REMOVE_DEVICE);
        return status;
    }
    std::lock_guard<std::mutex> l(m_lock);
    m_devices[pdo].started = true;
    return status;
}

void PnpManager::deviceGone(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_devices.find(pdo);
        // A second report for the same device, or a report for an unknown one, does nothing, so
        // surprise removal goes out at most once.
        if (it == m_devices.end() || it->second.gone)
            return;
        it->second.gone = true;
    }
    sendRequest(pdo, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
    // With handles still open, the remove waits until closeHandle brings the count to zero.
    if (openHandles(pdo) == 0)
        finishRemoval(pdo);
}

void PnpManager::finishRemoval(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Returns when the device was already removed, so a remove that both deviceGone and
        // closeHandle could reach is sent once.
        if (!m_devices.count(pdo))
            return;
    }
    sendPnp(pdo, IRP_MN_REMOVE_DEVICE);
}

void PnpManager::openHandle(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_devices.find(pdo);
    if (it != m_devices.end())
        ++it->second.handles;
}

void PnpManager::closeHandle(PDEVICE_OBJECT pdo)
{
    bool remove = false;
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto it = m_devices.find(pdo);
        // A close with no matching open, or one for a removed device, is ignored, so the count
        // never goes below zero.
        if (it == m_devices.end() || it->second.handles == 0)
            return;
        // Removal is due only when the last handle closes on a device already reported gone; e.g.
        // gone with 2 handles: the first close leaves 1 and nothing happens, the second sends the
        // remove.
        remove = --it->second.handles == 0 && it->second.gone;
    }
    if (remove) {
        // Taken here so that the check in finishRemoval and the remove it sends happen under one
        // hold of the request lock, with no other request between them.
        std::lock_guard<std::recursive_mutex> g(m_requestLock);
        finishRemoval(pdo);
    }
}

int PnpManager::openHandles(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_devices.find(pdo);
    return it == m_devices.end() ? 0 : it->second.handles;
}

bool PnpManager::hasStack(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_devices.count(pdo) != 0;
}

NTSTATUS PnpManager::queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    *capabilities = DEVICE_CAPABILITIES{};
    // The structure starts from zero with only Size, Version and all-ones Address and UINumber set
    // before the stack is asked to fill it.
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    IO_STACK_LOCATION parameters;
    parameters.Parameters.DeviceCapabilities.Capabilities = capabilities;
    return sendRequest(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, &parameters, nullptr);
}

NTSTATUS PnpManager::removeDevice(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    // A refusal of the query is answered with cancel remove and returns the query's status, which
    // leaves the stack in place.
    NTSTATUS status = sendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        sendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    return sendPnp(pdo, IRP_MN_REMOVE_DEVICE);
}

NTSTATUS PnpManager::systemPower(PDEVICE_OBJECT pdo, UCHAR minorFunction, SYSTEM_POWER_STATE state)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    IO_STACK_LOCATION parameters;
    // Power requests start out as STATUS_SUCCESS in sendRequest, unlike plug-and-play ones.
    parameters.Parameters.Power.Type = SystemPowerState;
    parameters.Parameters.Power.State.SystemState = state;
    return sendRequest(pdo, IRP_MJ_POWER, minorFunction, &parameters, nullptr);
}

NTSTATUS PnpManager::devicePower(PDEVICE_OBJECT pdo, UCHAR minorFunction, DEVICE_POWER_STATE state)
{
    std::lock_guard<std::recursive_mutex> g(m_requestLock);
    IO_STACK_LOCATION parameters;
    parameters.Parameters.Power.Type = DevicePowerState;
    parameters.Parameters.Power.State.DeviceState = state;
    return sendRequest(pdo, IRP_MJ_POWER, minorFunction, &parameters, nullptr);
}

} // namespace platform
