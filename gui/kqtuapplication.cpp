#include "gui/kqtuapplication.h"

#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

std::atomic<bool> KqtuApplication::s_running{true};
std::exception_ptr KqtuApplication::s_pending;

KqtuApplication::KqtuApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    connect(this, &QGuiApplication::lastWindowClosed, this, &KqtuApplication::slotQuitApp);
    installEventFilter(this);
}

KqtuApplication::~KqtuApplication() = default;

bool KqtuApplication::isRunning()
{
    return s_running.load();
}

void KqtuApplication::resetForTests()
{
    if (!s_running.load()) {
        // exit() also makes every later event loop (a modal box's) return at once, until an exec()
        // of the application ends: run one that ends at its first pass.
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    s_running.store(true);
    s_pending = nullptr;
}

void KqtuApplication::slotQuitApp()
{
    QCoreApplication::exit(0);
    s_running.store(false);
}

bool KqtuApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        keepException(std::current_exception());
    }
    return false;
}

bool KqtuApplication::keepException(std::exception_ptr f_exception)
{
    if (!qobject_cast<KqtuApplication*>(QCoreApplication::instance()))
        return false;
    if (!s_pending)
        s_pending = std::move(f_exception);
    return true;
}

bool KqtuApplication::hasPendingException()
{
    return bool(s_pending);
}

void KqtuApplication::rethrowPendingException()
{
    if (!s_pending)
        return;
    std::exception_ptr pending = s_pending;
    s_pending = nullptr;
    std::rethrow_exception(pending);
}

bool KqtuApplication::eventFilter(QObject* watched, QEvent* event)
{
    // An application-wide filter sees every event: only a top-level widget's Close matters here.
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        QWidget* widget = static_cast<QWidget*>(watched);
        // As Qt's own rule: only a parentless window that may end the program triggers the check
        // (a dialog of the main window closing before that is shown must not).
        if (widget->isWindow() && !widget->parentWidget() && widget->testAttribute(Qt::WA_QuitOnClose))
            QMetaObject::invokeMethod(this, &KqtuApplication::slotCheckLastWindow, Qt::QueuedConnection);
    }
    return QApplication::eventFilter(watched, event);
}

void KqtuApplication::slotCheckLastWindow()
{
    if (!s_running.load() || !quitOnLastWindowClosed())
        return;
    const QWidgetList windows = topLevelWidgets();
    for (QWidget* window : windows) {
        // Windows that do not keep the program alive (tool tips, popups, hidden ones) are ignored,
        // as Qt's own last-window rule ignores them.
        if (window->isVisible() && !window->parentWidget() &&
            window->testAttribute(Qt::WA_QuitOnClose) && window->windowType() != Qt::ToolTip &&
            window->windowType() != Qt::Popup && window->windowType() != Qt::Desktop)
            return;
    }
    slotQuitApp();
}
