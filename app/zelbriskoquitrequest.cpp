#include "app/zelbriskoquitrequest.h"

#include "app/zelbrisko.h"
#include "foundation/log/kulog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QSocketNotifier>

#include <unistd.h>

namespace {

// Often enough that a dialog a cancelled one gives way to (a copy dialog shown again after its
// "replace?" box) does not wait.
constexpr int kRepeatMs = 50;

} // namespace

ZelBriskoQuitRequest::ZelBriskoQuitRequest(int readFd) : m_readFd(readFd)
{
    m_repeat.setInterval(kRepeatMs);
    QObject::connect(&m_repeat, &QTimer::timeout, this, &ZelBriskoQuitRequest::endModalDialogs);
    if (m_readFd < 0)
        return;
    mp_notifier = std::make_unique<QSocketNotifier>(m_readFd, QSocketNotifier::Read);
    QObject::connect(mp_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (read(m_readFd, bytes, sizeof(bytes)) > 0) {
        }
        kuLogI << "zelbrisko: quit requested by signal" << KuLogStream::endLine;
        request();
    });
}

ZelBriskoQuitRequest::~ZelBriskoQuitRequest() = default;

void ZelBriskoQuitRequest::request()
{
    m_pending = true;
    endModalDialogs();
    m_repeat.start();
}

void ZelBriskoQuitRequest::closeIfRequested(ZelBrisko& window)
{
    if (!m_pending)
        return;
    m_repeat.stop();
    m_pending = false;
    window.closeWithoutQuestions();
}

void ZelBriskoQuitRequest::endModalDialogs()
{
    // Ending one dialog may take others with it.
    QList<QPointer<QDialog>> dialogs;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget))
            dialogs.append(dialog);
    for (const QPointer<QDialog>& dialog : dialogs) {
        if (!dialog || !dialog->isVisible() || !dialog->isModal() || qobject_cast<QProgressDialog*>(dialog))
            continue;
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            // A box's escape is the answer that keeps things as they are.
            if (QAbstractButton* escape = box->escapeButton()) {
                escape->click();
                continue;
            }
            if (box->close())
                continue;
        }
        dialog->reject();
    }
}
