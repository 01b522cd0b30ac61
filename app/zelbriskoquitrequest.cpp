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

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

std::string signalName(int signal)
{
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
    }
}

// ---- the signals' state: the handler reads and writes it without a lock

enum Phase : int { kRunning, kEnding, kReturned };

std::atomic<bool> g_installed{false};
std::atomic<int> g_phase{kRunning};
std::atomic<int> g_signals{0};      // every signal that reached the handler
std::atomic<bool> g_forcing{false}; // a second signal handed the end to the end thread
int g_quitPipe[2] = {-1, -1};
int g_endPipe[2] = {-1, -1};
std::thread g_endThread;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler counts without a lock");

// The pipes stay open for the life of the process: a handler may still be writing to one when the
// program returns, and a descriptor closed and taken again would receive its byte.
void writeByte(int fd, unsigned char byte)
{
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
}

[[noreturn]] void endAtOnce(int signal)
{
    static const char kText[] = "zelbrisko: another signal while the end is held up: ended at once\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kText, sizeof kText - 1);
    _exit(128 + signal);
}

void onSignal(int signal)
{
    const int savedErrno = errno;
    const int before = g_signals.fetch_add(1);
    const int phase = g_phase.load();
    if (phase == kEnding && before > 0) {
        // A second signal while the program ends: the end thread writes the log's last lines and
        // ends the process; when it has been asked already (held up on the log), at once.
        if (g_forcing.exchange(true) || g_endPipe[1] < 0)
            endAtOnce(signal);
        writeByte(g_endPipe[1], static_cast<unsigned char>(signal));
    } else if (phase != kReturned && g_quitPipe[1] >= 0) {
        writeByte(g_quitPipe[1], static_cast<unsigned char>(signal));
    }
    errno = savedErrno;
}

// The end thread: waits for a second signal (a byte with its number) or the program's return
// (a zero byte).
void endOnSecondSignal()
{
    pthread_setname_np(pthread_self(), "zelend");
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(g_endPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1 || byte == 0)
            return;
        const std::string text = "zelbrisko: a second signal while the program ends (" + signalName(byte)
                                 + "): ended at once";
        KuLog* log = KuLog::get();
        if (log && log->wantsLevel(KULOG_WARNING)) {
            // a warning is written to the file at once, and to the terminal
            kuLogW << text << KuLogStream::endLine;
            log->flush();
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(nullptr);
        _exit(128 + byte);
    }
}

} // namespace

namespace zelBriskoSignals {

void install()
{
    if (g_installed.exchange(true))
        return;
    if (pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_quitPipe[0] = g_quitPipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction inherited = {};
    if (sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
        return;
    sigaction(SIGINT, &action, nullptr);
}

int quitPipe()
{
    return g_quitPipe[0];
}

bool quitRequested()
{
    return g_signals.load() > 0;
}

void beginEnd()
{
    if (!g_installed.load() || g_phase.load() != kRunning)
        return;
    if (pipe2(g_endPipe, O_CLOEXEC) != 0)
        g_endPipe[0] = g_endPipe[1] = -1;
    // The phase before the thread: a second signal from here on waits in the pipe for the thread,
    // and once the thread runs, every signal is one of the end.
    g_phase.store(kEnding);
    if (g_endPipe[1] < 0)
        return;
    try {
        g_endThread = std::thread(&endOnSecondSignal);
    } catch (const std::system_error&) {
        // no thread to write the log's last lines: a second signal ends the process at once
        g_endPipe[1] = -1;
    }
}

void programReturns()
{
    g_phase.store(kReturned);
    if (g_endThread.joinable()) {
        writeByte(g_endPipe[1], 0);
        g_endThread.join();
    }
}

} // namespace zelBriskoSignals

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
        unsigned char bytes[16];
        ssize_t n = 0;
        while ((n = read(m_readFd, bytes, sizeof(bytes))) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                kuLogI << "zelbrisko: quit requested by signal (" << signalName(bytes[i]) << ")" << KuLogStream::endLine;
        }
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
