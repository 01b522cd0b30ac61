#pragma once
// KqtuApplication: the program's QApplication, with the process-wide running flag that the hand-made
// main loop polls instead of calling exec(). The flag clears when the last top-level window closes or
// when slotQuitApp is called; it never sets again.
//
// Qt must not be unwound by an exception: notify catches whatever an event handler or slot throws,
// keeps the first one, and the main loop rethrows it after processEvents (rethrowPendingException)
// into its own catch clauses.

#include <QApplication>

#include <atomic>
#include <exception>

class KqtuApplication : public QApplication
{
    Q_OBJECT

public:
    KqtuApplication(int& argc, char** argv);
    ~KqtuApplication() override;

    // The running flag; false once the program is to end.
    static bool isRunning();
    // Test programs run many cases in one process: sets the flag again and drops a stored
    // exception. The program never calls it.
    static void resetForTests();

    // Delivers the event; an exception of the receiver is stored, not passed through Qt. Only the
    // first stored exception is kept until it is rethrown; later ones are dropped.
    bool notify(QObject* receiver, QEvent* event) override;
    // Keeps an exception for the main loop as notify does (the first one kept wins), so that code
    // running inside Qt's signal delivery need not unwind through Qt. False when the application
    // object is no KqtuApplication: then nothing is kept and the caller must throw on.
    static bool keepException(std::exception_ptr f_exception);
    // Whether an exception waits to be rethrown.
    static bool hasPendingException();
    // Rethrows the stored exception (clearing it); nothing when none is stored.
    static void rethrowPendingException();

public slots:
    // QCoreApplication::exit(0) and clears the running flag.
    void slotQuitApp();

private slots:
    // Qt 6 announces lastWindowClosed only inside exec(): the running flag also clears when a
    // top-level window closes and no other visible top-level window is left.
    void slotCheckLastWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static std::atomic<bool> s_running;
    static std::exception_ptr s_pending;
};
