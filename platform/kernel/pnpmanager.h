#pragma once
// The plug-and-play manager: builds device stacks on the physical device objects that a bus
// reports and sends them the plug-and-play and power requests of their life. Requests go one at a
// time, synchronously, from the calling thread at PASSIVE_LEVEL, to the top of the stack.
//
// Arrival: the function driver's AddDevice, then IRP_MN_START_DEVICE (a failed start is followed by
// IRP_MN_REMOVE_DEVICE). Disappearance: IRP_MN_SURPRISE_REMOVAL at once, IRP_MN_REMOVE_DEVICE when
// the last handle to the device has closed.

#include "platform/kernel/wdm.h"

#include <map>
#include <mutex>
#include <string>

namespace platform {

class PnpManager
{
public:
    PnpManager() = default;
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Creates the driver object and calls the driver's entry; the driver serves every device that
    // arrives from then on. Returns the entry's status.
    NTSTATUS loadDriver(PDRIVER_INITIALIZE driverEntry, const std::string& name);
    PDRIVER_OBJECT functionDriver() const { return m_driver; }

    // Called by a bus for a new physical device object: AddDevice and start. Returns the status of
    // AddDevice or of the start.
    NTSTATUS deviceArrived(PDEVICE_OBJECT pdo);
    // Called by a bus when the device has gone: surprise removal, then removal once no handle is open.
    void deviceGone(PDEVICE_OBJECT pdo);

    // Handle accounting of the device I/O layer: removal after surprise removal waits for the last close.
    void openHandle(PDEVICE_OBJECT pdo);
    void closeHandle(PDEVICE_OBJECT pdo);
    int openHandles(PDEVICE_OBJECT pdo) const;

    // Orderly requests on demand; each returns the status the stack completed the request with.
    NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minorFunction);
    NTSTATUS queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);
    // Query remove, then remove on success (else cancel remove).
    NTSTATUS removeDevice(PDEVICE_OBJECT pdo);
    NTSTATUS systemPower(PDEVICE_OBJECT pdo, UCHAR minorFunction, SYSTEM_POWER_STATE state);
    NTSTATUS devicePower(PDEVICE_OBJECT pdo, UCHAR minorFunction, DEVICE_POWER_STATE state);

    // Whether the device's stack still exists (not yet removed).
    bool hasStack(PDEVICE_OBJECT pdo) const;

    // The manager that built the stack on `pdo` and has not removed it yet; null otherwise. The
    // device I/O layer counts its handles there.
    static PnpManager* managerOf(PDEVICE_OBJECT pdo);

private:
    struct tDevice
    {
        int handles = 0;
        bool gone = false;
        bool started = false;
    };
    NTSTATUS sendRequest(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                         const IO_STACK_LOCATION* parameters, ULONG_PTR* information);
    void finishRemoval(PDEVICE_OBJECT pdo);

    PDRIVER_OBJECT m_driver = nullptr;
    std::recursive_mutex m_requestLock; // one plug-and-play request at a time
    mutable std::mutex m_lock;          // guards m_devices
    std::map<PDEVICE_OBJECT, tDevice> m_devices;
};

} // namespace platform
