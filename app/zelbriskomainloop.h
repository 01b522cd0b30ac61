#pragma once
// The main loop of zelbrisko: Qt's events, then frame work, then the plug-and-play poll, each with
// its time budget, until the application's running flag clears. When the window has no frame work
// the pass waits, until a Qt event arrives, the device's I/O can progress or the frame slice ends.
// Device, GUI and converter errors of a pass, and errors of the system's own kind that an event
// handler raised, close the device and tell the user; the program goes on. Any other error leaves
// the loop.
//
// A template over the window so that its passes can be checked with a scripted window.

#include "app/kxzelbriskoguierror.h"
#include "app/zelbriskoidlewait.h"
#include "foundation/log/kulog.h"
#include "foundation/core/kutimer.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "gui/kqtuapplication.h"
#include "image/kipimageconverter.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <string>

// Milliseconds of one pass given to Qt's events and, separately, to frame work.
inline constexpr int kZelBriskoSliceMs = 50;
// How long a pass waits at most for a window that cannot say when its device's I/O progresses.
inline constexpr double kZelBriskoPollMs = 1.0;

// The idle wait of a pass with remainingMs of its frame slice left.
template <class Window>
void waitForZelBriskoWork(Window& window, ZelBriskoIdleWait& idle, KhwWaitSet& waits, double remainingMs)
{
    waits.clear();
    if (!window.collectWaitSet(waits))
        remainingMs = std::min(remainingMs, kZelBriskoPollMs);
    idle.wait(waits, remainingMs);
}

// Window: process() -> bool, collectWaitSet(KhwWaitSet&) -> bool, closeDevice(bool), raiseWindow(),
// showDeviceErrorBox().
// Poll: a callable run once per pass after the frame work (the plug-and-play manager's poll).
template <class Window, class Poll>
void runZelBriskoMainLoop(Window& window, Poll&& poll)
{
    ZelBriskoIdleWait idle;
    KhwWaitSet waits;
    for (;;) {
        KuTimer timer;
        timer.start();
        std::string error;
        bool caught = false;
        try {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, kZelBriskoSliceMs);
            // An exception of an event handler was kept by the application: it belongs to this pass.
            // Any error of the system's own kind raised there (a file gone, a property refused) takes
            // the device error road like the three below; a broken invariant does not.
            try {
                KqtuApplication::rethrowPendingException();
            } catch (const KxAssert&) {
                throw;
            } catch (const KxBase& e) {
                error = e.what();
                caught = true;
            }
            if (!caught) {
                if (!KqtuApplication::isRunning())
                    return;
                timer.restart();
                for (;;) {
                    if (!window.process()) {
                        waitForZelBriskoWork(window, idle, waits, double(kZelBriskoSliceMs) - timer.getElapsedMs());
                        break;
                    }
                    if (timer.getElapsedMs() >= double(kZelBriskoSliceMs))
                        break;
                }
                if (!KqtuApplication::isRunning())
                    return;
                poll();
            }
        } catch (const KxIoError& e) {
            error = e.what();
            caught = true;
        } catch (const KxZelBriskoGuiError& e) {
            error = e.what();
            caught = true;
        } catch (const KxKipConverter& e) {
            error = e.what();
            caught = true;
        }
        if (caught) {
            // An error is one whether or not it carries a text.
            if (error.empty())
                error = "unknown device error";
            kuLogE << error << KuLogStream::endLine;
            window.closeDevice(true);
            window.raiseWindow();
            window.showDeviceErrorBox();
        }
    }
}
