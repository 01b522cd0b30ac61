/*
 * Turns device-interface arrivals and removals, and chosen registered window messages, into
 * callbacks through one hidden window per attached thread. m_threads maps a thread id to its
 * window, the window's previous procedure and one notification handle per watched class; m_classes
 * and m_messages say what every window reports, and all three tables are read and changed under
 * m_mutex. attachToCurrentThread swaps windowProcedure into a new window and stores this object in
 * the window's user data; windowProcedure finds the object there and calls send, which hands a
 * payload to the sinks. detachFromThread restores the procedure, clears the user data, releases
 * the handles and destroys the window only when called from its own thread.
 */
#include "foundation/devices/kudevicechangeswin32.h"

#include "foundation/log/kulog.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "platform/lasterror.h"

#include <exception>
#include <sstream>
#include <vector>

namespace {

// Lowercase hex digits with no prefix and no padding, e.g. 1450 gives "5aa"; callers put "0x" in
// front.
std::string hexError(uint32_t code)
{
    std::ostringstream s;
    s << std::hex << code;
    return s.str();
}

// The procedure pointer as the integer that setWindowLongPtr stores for GWLP_WNDPROC.
uintptr_t procedureValue(platform::WindowProc procedure)
{
    return reinterpret_cast<uintptr_t>(procedure);
}

} // namespace

KuDeviceChangesWin32::KuDeviceChangesWin32()
{
    attachToCurrentThread();
}

KuDeviceChangesWin32::~KuDeviceChangesWin32()
{
    // One thread per round: the id is picked under the mutex, which is released before
    // detachFromThread takes it again.
    for (;;) {
        uint32_t threadId;
        {
            KuScopedLock lock(m_mutex);
            if (m_threads.empty())
                break;
            threadId = m_threads.begin()->first;
        }
        // If detachFromThread throws, the entry is erased in the handler, so m_threads still
        // shrinks and the loop ends.
        try {
            detachFromThread(threadId);
        } catch (const std::exception& e) {
            kuLogE.printf("KuDeviceChangesWin32::~KuDeviceChangesWin32 %s", e.what());
            KuScopedLock lock(m_mutex);
            m_threads.erase(threadId);
        }
    }
}

platform::DeviceNotifyHandle KuDeviceChangesWin32::registerDeviceNotification(
    platform::Hwnd window, const platform::Guid& interfaceClass)
{
    // A null handle is the only failure sign; the error code is read at once, before another
    // platform call can overwrite it.
    const platform::DeviceNotifyHandle handle = platform::registerDeviceNotification(window, interfaceClass);
    if (!handle)
        throw KxBase("KuDeviceChangesWin32::registerDeviceNotification failed, ErrorCode=0x"
                     + hexError(platform::getLastError()));
    return handle;
}

void KuDeviceChangesWin32::unregisterDeviceNotification(platform::DeviceNotifyHandle handle)
{
    // A failure is only logged, so detach and replacement paths go on releasing the remaining
    // handles.
    if (!platform::unregisterDeviceNotification(handle))
        kuLogW << "KuDeviceChangesWin32::unregisterDeviceNotification failed, ErrorCode=0x"
               << hexError(platform::getLastError()) << KuLogStream::endLine;
}

bool KuDeviceChangesWin32::isOurs(platform::Hwnd window) const
{
    // A window counts as ours only while its user data holds this object's address; detach clears
    // it to 0, so a cleared window fails the test.
    return platform::getWindowLongPtr(window, platform::GWLP_USERDATA) == reinterpret_cast<uintptr_t>(this);
}

platform::Hwnd KuDeviceChangesWin32::attachToCurrentThread()
{
    const uint32_t self = kuCurrentThreadId();
    {
        KuScopedLock lock(m_mutex);
        auto it = m_threads.find(self);
        // An entry whose window no longer carries this object falls through and gets a new window.
        if (it != m_threads.end() && isOurs(it->second.window))
            return it->second.window;
    }
    // Also drops an entry of a dead thread whose id this thread now carries.
    detachDeadThreads();

    // The window is built and registered under the mutex, so that a class registered meanwhile
    // reaches it too.
    KuScopedLock lock(m_mutex);
    const platform::Hwnd window = platform::createWindow("Static");
    if (!window)
        throw KxBase("KuDeviceChangesWin32::attachToCurrentThread CreateWindow failed ErrorCode=0x"
                     + hexError(platform::getLastError()));
    tThreadEntry entry;
    entry.window = window;
    try {
        // setWindowLongPtr returns the previous value, which may be 0; clearing the last error
        // first lets a 0 with error 0 count as success.
        platform::setLastError(0);
        // The window's previous procedure is kept so that detachFromThread can put it back.
        entry.classProcedure =
            platform::setWindowLongPtr(window, platform::GWLP_WNDPROC, procedureValue(&windowProcedure));
        if (entry.classProcedure == 0 && platform::getLastError() != 0)
            throw KxBase("KuDeviceChangesWin32::attachToCurrentThread SetWindowLongPtr failed ErrorCode=0x"
                         + hexError(platform::getLastError()));
        // One notification handle per watched class, kept in the entry for unregistering later.
        for (const platform::Guid& cls : m_classes)
            entry.notifications[cls] = registerDeviceNotification(window, cls);
        platform::setLastError(0);
        // The user data is set last: until then windowProcedure reads null and returns 0 for this
        // window's messages.
        if (platform::setWindowLongPtr(window, platform::GWLP_USERDATA, reinterpret_cast<uintptr_t>(this)) == 0
            && platform::getLastError() != 0)
            throw KxBase("KuDeviceChangesWin32::attachToCurrentThread SetWindowLongPtr failed ErrorCode=0x"
                         + hexError(platform::getLastError()));
    } catch (...) {
        // The thread stays unattached: nothing of the half-built window is kept.
        for (const auto& [cls, handle] : entry.notifications)
            platform::unregisterDeviceNotification(handle);
        platform::destroyWindow(window);
        throw;
    }
    // The entry enters m_threads only after every step has succeeded.
    m_threads[self] = std::move(entry);
    // Sinks run here with the mutex still held. Example: with class A watched and messages 0xC001
    // mapped to A and 0xC002 to B, this loop sends one CHANGE_INIT for A and the next sends one
    // for B.
    for (const platform::Guid& cls : m_classes)
        send(KuDeviceChangesWin32Payload::CHANGE_INIT, cls);
    for (const auto& [number, guid] : m_messages)
        if (!m_classes.count(guid))
            send(KuDeviceChangesWin32Payload::CHANGE_INIT, guid);
    return window;
}

void KuDeviceChangesWin32::detachDeadThreads()
{
    // A snapshot is taken under the mutex, and the windows are checked after the lock is released,
    // because detachFromThread takes the mutex itself.
    std::vector<std::pair<uint32_t, platform::Hwnd>> attached;
    {
        KuScopedLock lock(m_mutex);
        for (const auto& [threadId, entry] : m_threads)
            attached.emplace_back(threadId, entry.window);
    }
    for (const auto& [threadId, window] : attached)
        if (platform::getWindowLongPtr(window, platform::GWLP_USERDATA) == 0)
            detachFromThread(threadId);
}

void KuDeviceChangesWin32::detachFromThread(uint32_t threadId)
{
    KuScopedLock lock(m_mutex);
    auto it = m_threads.find(threadId);
    if (it == m_threads.end())
        return;
    tThreadEntry& entry = it->second;
    // Only the own thread's window is destroyed; windows of other threads are only reset.
    const bool self = threadId == kuCurrentThreadId();
    // A thread's windows go with the thread's end, before the objects of the program's exit: the own
    // thread's window gone means there is nothing to give back and nothing to report.
    const bool ownWindowGone = self && !platform::isWindow(entry.window);

    // The window gets the class's own procedure back and forgets this object.
    bool failed = false;
    uint32_t error = 0;
    // WNDPROC is restored first, then the user data is cleared; error keeps the code of the last
    // failing call.
    for (const auto& [index, value] : {std::pair{platform::GWLP_WNDPROC, entry.classProcedure},
                                       std::pair{platform::GWLP_USERDATA, uintptr_t(0)}}) {
        if (ownWindowGone)
            break;
        platform::setLastError(0);
        if (platform::setWindowLongPtr(entry.window, index, value) == 0 && platform::getLastError() != 0) {
            failed = true;
            error = platform::getLastError();
        }
    }
    // Only the own thread reports a failed reset here; for other threads it surfaces as the
    // "already gone?" warning below.
    if (failed && self)
        kuLogW << "KuDeviceChangesWin32::detachFromThread SetWindowLongPtr failed ErrorCode=0x"
               << hexError(error) << KuLogStream::endLine;

    // Handles are released in every case, even when the window is gone or the reset failed.
    for (const auto& [cls, handle] : entry.notifications)
        unregisterDeviceNotification(handle);
    entry.notifications.clear();

    if (self && !ownWindowGone)
        platform::destroyWindow(entry.window);
    else if (failed)
        kuLogW << "KuDeviceChangesWin32::detachFromThread " << threadId << " failed. already gone?"
               << KuLogStream::endLine;
    // The entry is erased last because entry refers into it.
    m_threads.erase(it);
}

void KuDeviceChangesWin32::registerInterfaceClass(const platform::Guid& interfaceClass)
{
    KuScopedLock lock(m_mutex);
    // A class already in the set stays there once, yet every attached window is registered for it
    // again.
    m_classes.insert(interfaceClass);
    for (auto& [threadId, entry] : m_threads) {
        const platform::DeviceNotifyHandle handle = registerDeviceNotification(entry.window, interfaceClass);
        auto [it, inserted] = entry.notifications.try_emplace(interfaceClass, handle);
        if (!inserted) {
            // A second registration of a class must not deliver its changes twice.
            unregisterDeviceNotification(it->second);
            it->second = handle;
        }
    }
}

void KuDeviceChangesWin32::registerMessage(const platform::Guid& guid, uint32_t message)
{
    KuScopedLock lock(m_mutex);
    // A later registration of the same message number replaces its GUID. Nothing is sent now;
    // windows attached later report the GUID as CHANGE_INIT.
    m_messages[message] = guid;
}

void KuDeviceChangesWin32::processMessages()
{
    // On a thread's first call this attaches the thread, with its CHANGE_INIT callbacks, before
    // any message is pumped.
    const platform::Hwnd window = attachToCurrentThread();
    platform::WindowMessage message;
    // Only this thread's hidden window is pumped; the loop ends once peekMessage reports nothing
    // pending.
    while (platform::peekMessage(message, window))
        platform::dispatchMessage(message);
}

// Every caller holds m_mutex, so sinks always run under it.
void KuDeviceChangesWin32::send(uint32_t change, const platform::Guid& guid)
{
    KuDeviceChangesWin32Payload payload;
    payload.change = change;
    payload.guid = guid;
    call(payload);
}

intptr_t KuDeviceChangesWin32::windowProcedure(const platform::WindowMessage& message)
{
    // The procedure is static, so the object comes from the window's user data; null means attach
    // has not finished or detach has cleared it.
    auto* self = reinterpret_cast<KuDeviceChangesWin32*>(
        platform::getWindowLongPtr(message.window, platform::GWLP_USERDATA));
    if (!self)
        return 0;
    try {
        if (message.message == platform::WM_DEVICECHANGE && message.broadcast
            && message.broadcast->deviceType == platform::DBT_DEVTYP_DEVICEINTERFACE) {
            // Other WM_DEVICECHANGE codes leave change at 0 and send nothing.
            uint32_t change = 0;
            if (message.wParam == platform::DBT_DEVICEARRIVAL)
                change = KuDeviceChangesWin32Payload::CHANGE_ARRIVAL;
            else if (message.wParam == platform::DBT_DEVICEREMOVECOMPLETE)
                change = KuDeviceChangesWin32Payload::CHANGE_REMOVAL;
            if (change) {
                KuScopedLock lock(self->m_mutex);
                self->send(change, message.broadcast->classGuid);
            }
        }
        // The lock is taken again for the registered-message lookup, which runs for every message,
        // device change or not.
        KuScopedLock lock(self->m_mutex);
        auto it = self->m_messages.find(message.message);
        if (it != self->m_messages.end())
            self->send(KuDeviceChangesWin32Payload::CHANGE_BUSY, it->second);
    } catch (const std::exception& e) {
        // A sink's exception is logged and dropped so it never leaves the window procedure; the
        // message still reaches defWindowProc.
        kuLogE.printf("KuDeviceChangesWin32: a callback raised an exception (ignored): %s", e.what());
    }
    return platform::defWindowProc(message);
}
