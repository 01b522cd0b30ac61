#pragma once
// Answers the next modal dialog of a test: once the dialog runs its own event loop, the action gets
// it (and must close it). Retries for a while until the dialog is up.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace apptest {

inline void whenModal(std::function<void(QWidget*)> f_action, int f_tries = 200)
{
    QTimer::singleShot(10, [f_action, f_tries] {
        if (QWidget* dialog = QApplication::activeModalWidget(); dialog && dialog->isVisible())
            f_action(dialog);
        else if (f_tries > 0)
            whenModal(f_action, f_tries - 1);
    });
}

} // namespace apptest
