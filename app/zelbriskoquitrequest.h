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

namespace zelBriskoSignals {

// SIGTERM and SIGINT from the program's first step to its return. Until its end begins each one
// asks the program to quit: a byte on the quit pipe, read by the quit request below; a run that
// has not shown its window yet ends as soon as it gets there. Once the end is under way (the
// window has closed), a signal that comes after another ends the process at once (a user's second
// Ctrl-C, a session that insists), with exit code 128 + its number, after the log's last lines;
// should that end be held up, the next signal ends it without them. Once the program returns the
// signals do nothing: the exit code is the run's.
//
// A SIGINT the program was started with ignored stays ignored: a shell without job control starts
// its background commands so (scripts/run does, and passes the terminal's Ctrl-C on as SIGTERM),
// so that one key press is one signal here.

// The program's first step. Calls after the first do nothing.
void install();
// The read end of the quit pipe; -1 before install() or when no pipe could be made.
int quitPipe();
// Whether a signal asked the program to quit.
bool quitRequested();
// The program's end is under way (the window has closed, or the run ends without it). From the
// thread that runs the program; calls after the first do nothing.
void beginEnd();
// The program returns: waits for the end's signal thread and leaves the handlers harmless.
void programReturns();

// install() when made, programReturns() when it goes: the first object of the program.
class ProgramScope
{
public:
    ProgramScope() { install(); }
    ~ProgramScope() { programReturns(); }
    ProgramScope(const ProgramScope&) = delete;
    ProgramScope& operator=(const ProgramScope&) = delete;
};

// beginEnd() when it goes, on every way out of the scope that holds it.
class EndBeginsAfter
{
public:
    EndBeginsAfter() = default;
    ~EndBeginsAfter() { beginEnd(); }
    EndBeginsAfter(const EndBeginsAfter&) = delete;
    EndBeginsAfter& operator=(const EndBeginsAfter&) = delete;
};

} // namespace zelBriskoSignals

class QSocketNotifier;
class ZelBrisko;

class ZelBriskoQuitRequest : public QObject
{
public:
    // Watches the read end of the signal pipe, whose bytes are the signals' numbers (-1: none;
    // request() alone then).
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
