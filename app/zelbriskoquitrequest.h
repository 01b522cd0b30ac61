#pragma once
// A quit asked from outside the program (SIGTERM, SIGINT: a session that ends, a script's clean-up)
// reaches the GUI thread as a readable byte on a pipe. Nobody is there to answer a question then:
// every open modal dialog ends as its escape would (a "store changes?" box as "Cancel", so nothing
// is stored half-way), also the ones that open while the quit waits, and once the main loop is back
// at its top the main window closes as the user closes it, without asking about settings not stored.
// A running job behind a progress dialog (a firmware compression) is not interrupted: it ends first.

#include <QObject>
#include <QTimer>

#include <memory>

class QSocketNotifier;
class ZelBrisko;

class ZelBriskoQuitRequest : public QObject
{
public:
    // Watches the read end of the signal pipe (-1: none; request() alone then).
    explicit ZelBriskoQuitRequest(int readFd);
    ~ZelBriskoQuitRequest() override;
    ZelBriskoQuitRequest(const ZelBriskoQuitRequest&) = delete;
    ZelBriskoQuitRequest& operator=(const ZelBriskoQuitRequest&) = delete;

    // What a signal does once it reaches the GUI thread.
    void request();
    bool isPending() const { return m_pending; }
    // Called where no dialog runs its own loop (the main loop's top): closes the window once asked.
    void closeIfRequested(ZelBrisko& window);
    // Ends every visible modal dialog but progress dialogs, as its escape would.
    static void endModalDialogs();

private:
    int m_readFd;
    std::unique_ptr<QSocketNotifier> mp_notifier;
    QTimer m_repeat;
    bool m_pending = false;
};
