#pragma once
// Device-change notification: device-interface arrivals and removals of watched interface classes,
// and chosen registered window messages, turned into callbacks.
//
// Every attached thread has a hidden window (platform/window.h) whose queue receives the
// notifications of every watched class (platform/devicenotification.h) and the registered messages;
// the thread delivers them to the sinks when it calls processMessages. Sinks are called with the
// object's mutex held, on the thread that pumps. A thread is attached from its first
// attachToCurrentThread (the constructing thread at once, a pumping thread on its first
// processMessages) until it is detached, found dead by a later attach, or the object is destroyed.

#include "foundation/core/kucallback.h"
#include "foundation/core/kumutex.h"
#include "foundation/variants/kuvarianttypes.h"
#include "platform/devicenotification.h"
#include "platform/guid.h"
#include "platform/window.h"

#include <cstdint>
#include <map>
#include <set>

class KuDeviceChangesWin32;

struct KuDeviceChangesWin32Payload
{
    enum eChange : uint32_t {
        CHANGE_ARRIVAL = 1,
        CHANGE_REMOVAL = 2,
        CHANGE_BUSY = 3,
        CHANGE_INIT = 4,
    };
    uint32_t change = 0;
    // The interface class of the change, or the GUID registered with the message.
    platform::Guid guid;
};

struct KuDeviceChangesWin32Callback
    : KuCallbackRecord<KuDeviceChangesWin32, KuDeviceChangesWin32Payload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KuDeviceChangesWin32 : public KuCallbackSource<KuDeviceChangesWin32Callback>
{
public:
    // Attaches the constructing thread.
    KuDeviceChangesWin32();
    // Detaches every attached thread; windows of other threads are only cleared, never destroyed.
    ~KuDeviceChangesWin32() override;
    KuDeviceChangesWin32(const KuDeviceChangesWin32&) = delete;
    KuDeviceChangesWin32& operator=(const KuDeviceChangesWin32&) = delete;

    // The calling thread's hidden window, created (with CHANGE_INIT for every watched class and for
    // every registered message's GUID that is not a watched class) on the first call.
    platform::Hwnd attachToCurrentThread();
    void detachFromThread(uint32_t threadId);
    // Watches an interface class on every attached thread (no CHANGE_INIT).
    void registerInterfaceClass(const platform::Guid& interfaceClass);
    // Reports the message as CHANGE_BUSY with the GUID.
    void registerMessage(const platform::Guid& guid, uint32_t message);
    // Delivers the calling thread's pending notifications.
    void processMessages();

    // Throws KxBase "KuDeviceChangesWin32::registerDeviceNotification failed, ErrorCode=0x<hex>".
    static platform::DeviceNotifyHandle registerDeviceNotification(platform::Hwnd window,
                                                                   const platform::Guid& interfaceClass);
    // A failure is logged at W.
    static void unregisterDeviceNotification(platform::DeviceNotifyHandle handle);

private:
    struct tThreadEntry
    {
        platform::Hwnd window = 0;
        uintptr_t classProcedure = 0;   // restored when the window is detached
        std::map<platform::Guid, platform::DeviceNotifyHandle> notifications;
    };

    void detachDeadThreads();
    bool isOurs(platform::Hwnd window) const;
    void send(uint32_t change, const platform::Guid& guid);
    static intptr_t windowProcedure(const platform::WindowMessage& message);

    KuMutex m_mutex;   // guards the three tables
    std::map<uint32_t, tThreadEntry> m_threads;
    std::set<platform::Guid> m_classes;
    std::map<uint32_t, platform::Guid> m_messages;
};
