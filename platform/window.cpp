/*
 * Keeps an in-process registry of windows in one global manager guarded by a single mutex: each
 * window's owner thread, procedure, user data and message queue. A thread-local list records the
 * windows each thread creates, and its destructor erases them when the thread exits. Messages are
 * posted into a window's queue, taken out by the owner thread with peekMessage, and handed to the
 * procedure by dispatchMessage. dispatchMessage calls the procedure after releasing the lock, so
 * the procedure can call back into these functions. Registered message names map to numbers
 * counting up from 0xC000.
 */
#include "platform/window.h"

#include "platform/lasterror.h"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct tWindow
{
    uint32_t ownerThread = 0;
    uintptr_t procedure = 0;
    uintptr_t userData = 0;
    std::deque<WindowMessage> queue;
};

struct tWindowManager
{
    std::mutex mutex;
    std::map<Hwnd, tWindow> windows;
    // Handles only increase, so an erased handle never names a new window.
    Hwnd nextHandle = 0x10000;
    std::map<std::string, uint32_t> messageNames;   // upper-case name -> number
    uint32_t nextMessage = 0xC000;
    std::function<void(const WindowMessage&)> defObserver;
};

tWindowManager& manager()
{
    // A function-local static is built once, on first use, even when several threads call at once.
    static tWindowManager m;
    return m;
}

// Every new window starts with this procedure.
intptr_t staticClassProcedure(const WindowMessage& message)
{
    return defWindowProc(message);
}

// Destroys the windows of a thread when the thread ends.
struct tOwnedWindows
{
    std::vector<Hwnd> windows;
    // Runs at thread exit. It erases the windows directly, without destroyWindow's owner check.
    ~tOwnedWindows()
    {
        tWindowManager& m = manager();
        std::lock_guard lock(m.mutex);
        for (Hwnd h : windows)
            m.windows.erase(h);
    }
};

thread_local tOwnedWindows t_owned;

// The caller must hold the manager's mutex. A miss sets ERROR_INVALID_WINDOW_HANDLE.
tWindow* lookUp(tWindowManager& m, Hwnd window)
{
    auto it = m.windows.find(window);
    if (it == m.windows.end()) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// Only ASCII a-z are changed; every other byte is kept as is.
std::string upperCase(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

} // namespace

Hwnd createWindow(std::string_view className)
{
    // Accepts "static" in any letter case, and no other class.
    if (upperCase(className) != "STATIC") {
        setLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return 0;
    }
    tWindowManager& m = manager();
    std::vector<Hwnd>& owned = t_owned.windows;   // constructed before the lock is taken
    std::lock_guard lock(m.mutex);
    const Hwnd h = m.nextHandle++;
    // operator[] inserts a default window under the new handle.
    tWindow& w = m.windows[h];
    w.ownerThread = currentThreadId();
    w.procedure = reinterpret_cast<uintptr_t>(&staticClassProcedure);
    owned.push_back(h);
    return h;
}

bool destroyWindow(Hwnd window)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    tWindow* w = lookUp(m, window);
    if (!w)
        return false;
    if (w->ownerThread != currentThreadId()) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    m.windows.erase(window);
    // Keeps the thread's list to the windows that still exist.
    std::erase(t_owned.windows, window);
    return true;
}

bool isWindow(Hwnd window)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    return m.windows.count(window) != 0;
}

uint32_t windowThreadId(Hwnd window)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    auto it = m.windows.find(window);
    // Unlike lookUp, a miss here sets no last error.
    return it == m.windows.end() ? 0 : it->second.ownerThread;
}

uintptr_t getWindowLongPtr(Hwnd window, int index)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    tWindow* w = lookUp(m, window);
    if (!w)
        return 0;
    switch (index) {
    case GWLP_WNDPROC: return w->procedure;
    case GWLP_USERDATA: return w->userData;
    // An unknown index fails without touching the window.
    default: setLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

uintptr_t setWindowLongPtr(Hwnd window, int index, uintptr_t value)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    tWindow* w = lookUp(m, window);
    if (!w)
        return 0;
    uintptr_t* slot = nullptr;
    switch (index) {
    case GWLP_WNDPROC: slot = &w->procedure; break;
    case GWLP_USERDATA: slot = &w->userData; break;
    default: setLastError(ERROR_INVALID_PARAMETER); return 0;
    }
    // The old value is returned. On success the last error is left as it was.
    const uintptr_t previous = *slot;
    *slot = value;
    return previous;
}

bool postMessage(WindowMessage message)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    tWindow* w = lookUp(m, message.window);
    if (!w)
        return false;
    // Any thread may post; only peekMessage is restricted to the owner.
    w->queue.push_back(std::move(message));
    return true;
}

bool peekMessage(WindowMessage& out, Hwnd window)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    auto it = m.windows.find(window);
    // Returns false without a last error for an unknown window, another thread's window or an
    // empty queue.
    if (it == m.windows.end() || it->second.ownerThread != currentThreadId()
        || it->second.queue.empty())
        return false;
    out = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    return true;
}

intptr_t dispatchMessage(const WindowMessage& message)
{
    uintptr_t procedure = 0;
    {
        tWindowManager& m = manager();
        std::lock_guard lock(m.mutex);
        auto it = m.windows.find(message.window);
        if (it != m.windows.end())
            procedure = it->second.procedure;
    }
    // 0 here means the window is gone or its procedure was set to 0.
    if (!procedure)
        return 0;
    // Called after the lock is released. std::mutex is not recursive, so a procedure calling
    // defWindowProc or postMessage under the lock would deadlock.
    return reinterpret_cast<WindowProc>(procedure)(message);
}

intptr_t defWindowProc(const WindowMessage& message)
{
    // Copied under the lock and called outside it, so the observer may itself replace the
    // observer.
    std::function<void(const WindowMessage&)> observer;
    {
        tWindowManager& m = manager();
        std::lock_guard lock(m.mutex);
        observer = m.defObserver;
    }
    if (observer)
        observer(message);
    return 0;
}

uint32_t registerWindowMessage(std::string_view name)
{
    if (name.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    // try_emplace keeps an existing number. For example, "foo" first gets 0xC000, a later "FOO"
    // also gets 0xC000, and the next new name gets 0xC001.
    auto [it, inserted] = m.messageNames.try_emplace(upperCase(name), m.nextMessage);
    if (inserted)
        ++m.nextMessage;
    return it->second;
}

size_t broadcastWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    for (auto& [handle, w] : m.windows)
        w.queue.push_back(WindowMessage{handle, message, wParam, lParam, nullptr});
    return m.windows.size();
}

void setDefWindowProcObserver(std::function<void(const WindowMessage&)> observer)
{
    tWindowManager& m = manager();
    std::lock_guard lock(m.mutex);
    m.defObserver = std::move(observer);
}

} // namespace platform
