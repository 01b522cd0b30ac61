#pragma once
// Hidden windows and window messages within this process: the part of the Windows window manager
// that message-driven notification needs. A window belongs to the thread that created it; its
// messages wait in its queue until that thread peeks and dispatches them. When the owner thread ends,
// its windows are destroyed. Handles are never reused, so a stale handle stays invalid.
// Failing calls set the calling thread's last error (platform/lasterror.h).

#include "platform/guid.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using Hwnd = uintptr_t;   // 0: no window

inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_USERDATA = -21;

inline constexpr uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr uintptr_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr uintptr_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr uint32_t DBT_DEVTYP_PORT = 3;
inline constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

// The broadcast record a WM_DEVICECHANGE carries: its device type, and for device interfaces the
// interface class and the interface path.
struct DeviceBroadcast
{
    uint32_t deviceType = 0;
    Guid classGuid;
    std::string name;
};

struct WindowMessage
{
    Hwnd window = 0;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    std::shared_ptr<const DeviceBroadcast> broadcast;   // WM_DEVICECHANGE's record, or null
};

using WindowProc = intptr_t (*)(const WindowMessage& message);

// Creates a window of the system class "Static" (the only class known here), owned by the calling
// thread. 0 with ERROR_CANNOT_FIND_WND_CLASS for another class.
Hwnd createWindow(std::string_view className);
// Only the owner thread may destroy a window (ERROR_ACCESS_DENIED otherwise); its queue is dropped.
bool destroyWindow(Hwnd window);
bool isWindow(Hwnd window);
uint32_t windowThreadId(Hwnd window);   // 0 for no window

// GWLP_WNDPROC (the procedure as an integer) and GWLP_USERDATA. Both return 0 with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist (any more); set returns the previous
// value and leaves the last error untouched on success, as Windows does.
uintptr_t getWindowLongPtr(Hwnd window, int index);
uintptr_t setWindowLongPtr(Hwnd window, int index, uintptr_t value);

// Queues a message for message.window; false with ERROR_INVALID_WINDOW_HANDLE when it is gone.
bool postMessage(WindowMessage message);
// Takes the oldest queued message of a window of the calling thread; false when there is none.
bool peekMessage(WindowMessage& out, Hwnd window);
// Calls the window's current procedure (outside every lock of this file); 0 when there is none.
intptr_t dispatchMessage(const WindowMessage& message);
// The default processing: nothing that a hidden window needs, it returns 0.
intptr_t defWindowProc(const WindowMessage& message);

// A message number for a name, the same for every caller in the process: 0xC000 and up; names
// compare case-insensitively. 0 with ERROR_INVALID_PARAMETER for an empty name.
uint32_t registerWindowMessage(std::string_view name);
// Posts a message to every window of this process; returns how many got it.
size_t broadcastWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

// Lets a test watch the default processing; an empty function removes the observer.
void setDefWindowProcObserver(std::function<void(const WindowMessage&)> observer);

} // namespace platform
