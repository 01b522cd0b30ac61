#pragma once
// The USB stack under a function driver: host controller, root hub and one physical device object
// (PDO) per plugged device. The PDO serves IOCTL_INTERNAL_USB_SUBMIT_URB (select configuration,
// get descriptor, bulk/interrupt, isochronous, vendor and class requests, reset pipe, abort pipe),
// IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_RESET_PORT and
// IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, and the plug-and-play and power requests a bus driver
// answers. Transfers an endpoint cannot serve yet wait in its queue, in order, cancellable; a stall
// completes STATUS_UNSUCCESSFUL (with the device's words for why in the request's FailureText,
// where it gave them), a device gone STATUS_DEVICE_NOT_CONNECTED, a cancel
// STATUS_CANCELLED.
//
// Requests complete on the bus thread at DISPATCH_LEVEL, or, with inline completion on, in the
// thread that sends them (which lets a driver's completion routine re-enter itself). A request
// that waits for no endpoint (a descriptor, a configuration: what a start asks), sent below
// DISPATCH_LEVEL while no earlier request of its device waits for the bus thread, completes in the
// sending thread at DISPATCH_LEVEL: its answer never waits for the bus thread's turn.

#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "platform/usbstack/usb.h"
#include "platform/usbstack/usbdevicemodel.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class UsbBus
{
public:
    // The plug-and-play manager must outlive the bus.
    explicit UsbBus(PnpManager& pnp, std::string controllerName = "\\\\.\\HCD0");
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a device into the next free port: creates its PDO (instance path
    // "USB\VID_vvvv&PID_pppp\<port>") and reports it to the plug-and-play manager, which builds
    // and starts the device's stack. Returns the PDO; `status` receives the arrival's status.
    PDEVICE_OBJECT plug(std::shared_ptr<UsbDeviceModel> device, NTSTATUS* status = nullptr);
    // Pulls the device: its waiting transfers complete STATUS_DEVICE_NOT_CONNECTED, then the
    // plug-and-play manager learns of it. The PDO is deleted at its removal.
    void unplug(PDEVICE_OBJECT pdo);

    void setInlineCompletion(bool on) { m_inline.store(on); }
    bool inlineCompletion() const { return m_inline.load(); }
    // Tests: a port that is connected but disabled, as after an error on the hub.
    void setPortEnabled(PDEVICE_OBJECT pdo, bool enabled);
    // Tests: returns once the bus thread has nothing left to do.
    void waitIdle();

    // The host controller opens under controllerName() and answers IOCTL_USB_USER_REQUEST with
    // controller information 0; its flavour is EHCI_Generic unless set (OHCI_Generic for an OHCI bus).
    const std::string& controllerName() const { return m_controllerName; }
    void setControllerFlavour(ULONG flavour) { m_controllerFlavour.store(flavour); }
    PnpManager& pnp() { return m_pnp; }

    struct Port;

private:
    static NTSTATUS dispatchInternal(PDEVICE_OBJECT pdo, PIRP irp);
    static NTSTATUS dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
    static NTSTATUS dispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
    static NTSTATUS dispatchController(PDEVICE_OBJECT controller, PIRP irp);
    void post(std::function<void()> task);
    void runThread();

    PnpManager& m_pnp;
    std::string m_controllerName;
    PDRIVER_OBJECT m_driver = nullptr;
    PDRIVER_OBJECT m_controllerDriver = nullptr;
    PDEVICE_OBJECT m_controller = nullptr;
    std::atomic<ULONG> m_controllerFlavour{EHCI_Generic};
    std::atomic<bool> m_inline{false};
    std::mutex m_lock;
    std::map<PDEVICE_OBJECT, std::shared_ptr<Port>> m_ports;
    unsigned m_nextPort = 1;

    std::mutex m_taskLock;
    std::condition_variable m_taskCv;
    std::condition_variable m_idleCv;
    std::deque<std::function<void()>> m_tasks;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace platform
