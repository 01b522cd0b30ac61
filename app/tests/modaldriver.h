#pragma once
// Answers the next modal dialog of a test: once the dialog runs its own event loop, the action gets
// it (and must close it). Retries for a while until the dialog is up. And the guard of tests whose
// dialogs are the only windows.

#include "gui/kqtuapplication.h"
#include "gui/tests/guitestsupport.h"
#include "platform/tests/testsupport.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace apptest {

// For tests whose dialogs are the only windows: while it lives, the closing of the last one does not
// end the application's event loops.
class DialogsAlone
{
public:
    DialogsAlone()
    {
        guitest::app();
        QApplication::setQuitOnLastWindowClosed(false);
    }
    ~DialogsAlone()
    {
        // The application's last-window check, queued by the hides, runs while it is still off.
        QCoreApplication::sendPostedEvents();
        QApplication::setQuitOnLastWindowClosed(true);
        KqtuApplication::resetForTests();
    }
    DialogsAlone(const DialogsAlone&) = delete;
    DialogsAlone& operator=(const DialogsAlone&) = delete;
};

inline void whenModal(std::function<void(QWidget*)> f_action, int f_tries = zeltest::HANG_GUARD_MS / 10)
{
    QTimer::singleShot(10, [f_action, f_tries] {
        if (QWidget* dialog = QApplication::activeModalWidget(); dialog && dialog->isVisible())
            f_action(dialog);
        else if (f_tries > 0)
            whenModal(f_action, f_tries - 1);
    });
}

} // namespace apptest
