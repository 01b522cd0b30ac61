/*
 * Tests the window and device-notification layer. A window belongs to the thread that created it.
 * Messages posted to it queue until that thread peeks, and dispatchMessage calls the procedure
 * stored under GWLP_WNDPROC. Handles that were destroyed, or whose thread ended, fail with
 * ERROR_INVALID_WINDOW_HANDLE. DeviceInterfaceTable keeps interfaces per class GUID and tells
 * subscribers of arrivals and removals. registerDeviceNotification turns these into
 * WM_DEVICECHANGE messages posted to a window.
 */
#include "platform/deviceinterfacetable.h"
#include "platform/devicenotification.h"
#include "platform/lasterror.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform;

namespace {

Guid guidOf(const char* text)
{
    // The result of parse is dereferenced without a check, so callers pass only well-formed GUID
    // literals.
    return *Guid::parse(text);
}

// Peeks until the queue is empty. It only returns messages when run on the window's own thread,
// since a peek from another thread gets nothing.
std::vector<WindowMessage> drain(Hwnd window)
{
    std::vector<WindowMessage> out;
    WindowMessage m;
    while (peekMessage(m, window))
        out.push_back(m);
    return out;
}

// A plain function procedure cannot capture state, so dispatched messages are kept in a global,
// which the test clears before use.
std::vector<WindowMessage> g_dispatched;

intptr_t recordingProcedure(const WindowMessage& m)
{
    g_dispatched.push_back(m);
    // The distinctive return value lets the caller check that dispatchMessage reached this
    // procedure and passed its result back.
    return 42;
}

} // namespace

TEST(PlatformDeviceInterfaceTable, ListsEnabledInterfacesAndAnnouncesChangesInOrder)
{
    DeviceInterfaceTable table;
    const Guid cls = guidOf("{11111111-2222-3333-4444-555555555555}");
    const Guid other = guidOf("{11111111-2222-3333-4444-666666666666}");
    std::vector<std::string> seen;
    // The callback only sees events of cls and records each one as "+path" for an arrival or
    // "-path" for a removal.
    const uint64_t id = table.subscribe(cls, [&](DeviceInterfaceTable::eChange c, const Guid& g,
                                                 const std::string& path) {
        EXPECT_EQ(g, cls);
        seen.push_back((c == DeviceInterfaceTable::eChange::ARRIVAL ? "+" : "-") + path);
    });
    EXPECT_FALSE(table.isClassKnown(cls));
    EXPECT_TRUE(table.registerInterface(cls, "a"));   // registered but not yet enabled
    // Registering the same path twice returns false.
    EXPECT_FALSE(table.registerInterface(cls, "a"));
    EXPECT_TRUE(table.isClassKnown(cls));
    EXPECT_TRUE(table.enabledInterfaces(cls).empty());
    EXPECT_TRUE(table.setInterfaceState(cls, "a", true));
    // Enabling an interface that is already enabled succeeds but announces nothing.
    EXPECT_TRUE(table.setInterfaceState(cls, "a", true));   // no change, no announcement
    // addInterface registers and enables in one step, so it announces "+b" at once.
    EXPECT_TRUE(table.addInterface(cls, "b"));
    EXPECT_TRUE(table.addInterface(other, "c"));            // another class: not seen
    EXPECT_EQ(table.enabledInterfaces(cls), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(table.setInterfaceState(cls, "a", false));
    EXPECT_EQ(table.enabledInterfaces(cls), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(table.unregisterInterface(cls, "b"));
    EXPECT_TRUE(table.unregisterInterface(cls, "a"));       // was disabled: no removal again
    EXPECT_FALSE(table.unregisterInterface(cls, "a"));
    EXPECT_FALSE(table.setInterfaceState(cls, "zz", true));
    EXPECT_TRUE(table.unsubscribe(id));
    EXPECT_FALSE(table.unsubscribe(id));
    EXPECT_TRUE(table.addInterface(cls, "d"));               // nobody listens any more
    // The trace runs +a (enabled), +b (added), -a (disabled) and -b (unregistered while enabled).
    // "c" belongs to another class, and "d" came after unsubscribe.
    EXPECT_EQ(seen, (std::vector<std::string>{"+a", "+b", "-a", "-b"}));
    EXPECT_TRUE(table.isClassKnown(cls));
    const Guid declared = guidOf("{11111111-2222-3333-4444-777777777777}");
    // A declared class is known even with no interfaces.
    table.declareClass(declared);
    EXPECT_TRUE(table.isClassKnown(declared));
    EXPECT_TRUE(table.enabledInterfaces(declared).empty());
}

TEST(PlatformWindow, MessagesQueueUntilTheOwnerPeeksAndDispatchReachesTheProcedure)
{
    const Hwnd w = createWindow("Static");
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(isWindow(w));
    // The window's thread is the creating thread, and that thread decides who may peek and
    // destroy.
    EXPECT_EQ(windowThreadId(w), currentThreadId());
    EXPECT_NE(getWindowLongPtr(w, GWLP_WNDPROC), 0u);   // the class's procedure
    EXPECT_EQ(getWindowLongPtr(w, GWLP_USERDATA), 0u);

    EXPECT_TRUE(postMessage({w, 0x400, 1, 2, nullptr}));
    EXPECT_TRUE(postMessage({w, 0x401, 3, 4, nullptr}));
    // another thread cannot take the owner's messages
    std::thread([w] {
        WindowMessage m;
        EXPECT_FALSE(peekMessage(m, w));
        EXPECT_FALSE(destroyWindow(w));
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    }).join();

    // setWindowLongPtr returns the previous value, here the class's procedure, so it must be
    // nonzero.
    const uintptr_t classProc = setWindowLongPtr(w, GWLP_WNDPROC, reinterpret_cast<uintptr_t>(&recordingProcedure));
    EXPECT_NE(classProc, 0u);
    g_dispatched.clear();
    // Messages come back in posting order, which the checks on index 0 (0x400) and index 1 (3, 4)
    // rely on.
    for (const auto& m : drain(w))
        EXPECT_EQ(dispatchMessage(m), 42);
    ASSERT_EQ(g_dispatched.size(), 2u);
    EXPECT_EQ(g_dispatched[0].message, 0x400u);
    EXPECT_EQ(g_dispatched[1].wParam, 3u);
    EXPECT_EQ(g_dispatched[1].lParam, 4);

    EXPECT_EQ(setWindowLongPtr(w, GWLP_USERDATA, 0x1234), 0u);
    EXPECT_EQ(getWindowLongPtr(w, GWLP_USERDATA), 0x1234u);
    EXPECT_TRUE(destroyWindow(w));
    EXPECT_FALSE(isWindow(w));
    // Clearing the code first proves that the failing call below set ERROR_INVALID_WINDOW_HANDLE
    // itself.
    setLastError(0);
    EXPECT_EQ(getWindowLongPtr(w, GWLP_USERDATA), 0u);
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(postMessage({w, 0x400, 0, 0, nullptr}));
    // "Button" is not a known class here, so creation returns 0 with ERROR_CANNOT_FIND_WND_CLASS.
    EXPECT_EQ(createWindow("Button"), 0u);
    EXPECT_EQ(getLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST(PlatformWindow, AThreadsWindowsEndWithTheThread)
{
    Hwnd w = 0;
    // The window goes away when its thread ends, so the handle is nonzero but no longer valid.
    std::thread([&w] { w = createWindow("Static"); }).join();
    ASSERT_NE(w, 0u);
    EXPECT_FALSE(isWindow(w));
    setLastError(0);
    EXPECT_EQ(setWindowLongPtr(w, GWLP_USERDATA, 1), 0u);
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(PlatformWindow, RegisteredMessagesAreStableAndBroadcastReachesEveryWindow)
{
    // Registered messages are at least 0xC000. The same name in different case gives the same
    // number, and an empty name gives 0.
    const uint32_t busy = registerWindowMessage("Zelbart.Test.Busy");
    EXPECT_GE(busy, 0xC000u);
    EXPECT_EQ(registerWindowMessage("zelbart.test.BUSY"), busy);
    EXPECT_NE(registerWindowMessage("Zelbart.Test.Other"), busy);
    EXPECT_EQ(registerWindowMessage(""), 0u);

    const Hwnd a = createWindow("Static");
    const Hwnd b = createWindow("Static");
    // Expects at least 2 rather than exactly 2, since any other live window in the process is
    // counted as well.
    EXPECT_GE(broadcastWindowMessage(busy, 7, 8), 2u);
    for (Hwnd w : {a, b}) {
        const auto got = drain(w);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].window, w);
        EXPECT_EQ(got[0].message, busy);
        EXPECT_EQ(got[0].wParam, 7u);
        EXPECT_EQ(got[0].lParam, 8);
        EXPECT_TRUE(destroyWindow(w));
    }
}

TEST(PlatformDeviceNotification, ArrivalsAndRemovalsArePostedToTheRegisteredWindow)
{
    const Guid cls = guidOf("{A1A1A1A1-0000-0000-0000-000000000001}");
    const Hwnd w = createWindow("Static");
    const DeviceNotifyHandle h = registerDeviceNotification(w, cls);
    ASSERT_NE(h, 0u);
    // registerDeviceNotification watches the process-wide table, so the changes must go through
    // instance() and not through a local table.
    auto& table = DeviceInterfaceTable::instance();
    ASSERT_TRUE(table.addInterface(cls, "/dev/zel/one"));
    ASSERT_TRUE(table.addInterface(cls, "/dev/zel/two"));
    ASSERT_TRUE(table.unregisterInterface(cls, "/dev/zel/one"));
    const auto got = drain(w);
    ASSERT_EQ(got.size(), 3u);
    const uintptr_t expectedWParam[] = {DBT_DEVICEARRIVAL, DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE};
    const char* expectedPath[] = {"/dev/zel/one", "/dev/zel/two", "/dev/zel/one"};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message, WM_DEVICECHANGE);
        EXPECT_EQ(got[i].wParam, expectedWParam[i]);
        // Each message carries its details in broadcast: device type, class GUID and interface
        // path.
        ASSERT_TRUE(got[i].broadcast);
        EXPECT_EQ(got[i].broadcast->deviceType, DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(got[i].broadcast->classGuid, cls);
        EXPECT_EQ(got[i].broadcast->name, expectedPath[i]);
    }
    EXPECT_TRUE(unregisterDeviceNotification(h));
    // A second unregister of the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(unregisterDeviceNotification(h));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(table.unregisterInterface(cls, "/dev/zel/two"));
    // Once the handle is unregistered, the removal of "two" posts nothing.
    EXPECT_TRUE(drain(w).empty());
    EXPECT_TRUE(destroyWindow(w));
    // Registering for a destroyed window fails with ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(registerDeviceNotification(w, cls), 0u);
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
}
