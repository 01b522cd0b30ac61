#include "app/zelbriskomain.h"

#include "app/kqtcodecchooser.h"
#include "app/zelbrisko.h"
#include "app/zelbriskoicons.h"
#include "app/zelbriskomainloop.h"
#include "app/zelbriskoquitrequest.h"
#include "display/screens/kg2dscreenfactory.h"
#include "foundation/log/kudebughelpers.h"
#include "foundation/log/kulog.h"
#include "foundation/files/kuprogrampaths.h"
#include "foundation/files/kuregistry.h"
#include "grabber/kgrbdevice.h"
#include "gui/kqtuapplication.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "hardware/khwpnpmanager.h"
#include "hardware/sensors/khwsensordrivers.h"

#include <QIcon>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <exception>
#include <memory>
#include <string>

namespace {

bool acceptEveryKey(const KhwDeviceKey&)
{
    return true;
}

// Severe log lines as a Qt box while the application exists, else on stderr.
void presentLogBox(int level, const std::string& title, const std::string& text)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(application) || QThread::currentThread() != application->thread()) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return;
    }
    QMessageBox box(level == 3 ? QMessageBox::Warning : level >= 4 ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromLocal8Bit(title), QString::fromLocal8Bit(text), QMessageBox::Ok);
    box.exec();
}

// SIGTERM and SIGINT are this platform's request to end the session or the program, as the close
// message is elsewhere: the handler only writes a byte, which the quit request reads in the GUI
// thread (app/zelbriskoquitrequest.h). Once the window has closed nobody reads the pipe: while the
// program ends, a second signal (a user's second Ctrl-C, a session that insists) ends the process
// at once, with exit code 128 + the signal's number. Signals that come together while the window
// is open (Ctrl-C reaches the program and scripts/run, which passes it on) ask for the quit once.
int g_quitPipe[2] = {-1, -1};
std::atomic<int> g_quitSignals{0};
std::atomic<bool> g_quitUnread{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler counts without a lock");

// Marks the pipe unread when it goes: held where the quit request lives, on every way out.
struct QuitUnreadAfter
{
    QuitUnreadAfter() = default;
    QuitUnreadAfter(const QuitUnreadAfter&) = delete;
    QuitUnreadAfter& operator=(const QuitUnreadAfter&) = delete;
    ~QuitUnreadAfter() { g_quitUnread.store(true); }
};

void onQuitSignal(int signal)
{
    if (g_quitSignals.fetch_add(1) > 0 && g_quitUnread.load()) {
        static const char kText[] = "zelbrisko: a second signal while the program ends: ended at once\n";
        [[maybe_unused]] const ssize_t m = write(STDERR_FILENO, kText, sizeof kText - 1);
        _exit(128 + signal);
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_quitPipe[1], &byte, 1);
}

void installQuitSignals()
{
    if (pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = &onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int run(int argc, char** argv, const std::vector<std::string>& startNotes)
{
    KuDebugHelpers::enableCrashDumps("%temp%", std::string("CrashDump ") + kZelBriskoBanner);
    KuDebugHelpers::installSeTranslator();
    installQuitSignals();

    int modeValue = 0;
    kuReadRegistryDword(true, "Software\\Zelbart\\Brisko", "Mode", modeValue);
    const auto mode = static_cast<uint32_t>(modeValue);
    if (mode & ZelBrisko::MODE_CONSOLE) {
        // A process here always has its standard streams: there is no console to open.
        std::fputs("AllocConsole failed, process already has a console\n", stdout);
        std::fflush(stdout);
    }

    const std::string logPath = kuSpecialDir::makeSpecialPath(0x10003, "zelbrisko", "log", "");
    ZelBrisko::setLogFilePath(logPath);
    KuLog& log = KuLog::instance();
    log.init(logPath, 1, 1, 5, false, "Zelbart Brisko - Error", "");
    log.enableLevelLetterFormat();
    log.enableModuleNameFormat();
    log.writeFileHeader();
    KuLog::enableDebugChannel(9);
    kuLogI << kZelBriskoBanner << KuLogStream::endLine;
    for (const std::string& note : startNotes)
        kuLogW << note << KuLogStream::endLine;

    KqtuApplication application(argc, argv);
    KuLog::setMessageBoxPresenter(&presentLogBox);
    // The codec chooser of the recording preferences.
    KqtCodecChooser::Installation codecChooser;
    QIcon icon;
    // The program has no icon resource: the built-in pictures are the icon.
    icon.addPixmap(QPixmap(kZelBriskoIcon16), QIcon::Normal, QIcon::Off);
    icon.addPixmap(QPixmap(kZelBriskoIcon32), QIcon::Normal, QIcon::Off);
    icon.addPixmap(QPixmap(kZelBriskoIcon64), QIcon::Normal, QIcon::Off);
    QApplication::setWindowIcon(icon);
    QLocale::setDefault(QLocale(QLocale::C, QLocale::AnyTerritory));

    // The cameras build their sensor ports from the registered sensor drivers.
    khwRegisterSensorDrivers();
    // The viewers' renderers that bind platform libraries, before the preferences offer them.
    kg2dRegisterScreens();
    KhwPnpManager manager;
    KhwPnpEnumeratorFilter filter(&acceptEveryKey);
    // The grabber's filter admits the keys of the camera families it can open, from the buses its
    // settings enable.
    filter.addEnumerator(&KgrbDevice::getPnpEnumeratorFilter());
    {
        const QuitUnreadAfter unread; // goes after the quit request
        // Before the window: a box of its construction ends on a signal too.
        ZelBriskoQuitRequest quit(g_quitPipe[0]);
        ZelBrisko window(mode, &filter, nullptr, Qt::WindowFlags(0x7101));
        runZelBriskoMainLoop(window, [&manager, &quit, &window] {
            manager.poll();
            quit.closeIfRequested(window);
        });
    }
    KuLog::setMessageBoxPresenter(nullptr);
    return 0;
}

} // namespace

int zelBriskoMain(int argc, char** argv, const std::vector<std::string>& startNotes)
{
    // Every object of the run is gone before a handler here runs: the window has closed the device
    // and stored the preferences.
    try {
        return run(argc, argv, startNotes);
    } catch (const KxAssert& e) {
        kuLogA << e.what() << KuLogStream::endLine;
    } catch (const std::exception& e) {
        kuLogA << e.what() << KuLogStream::endLine;
    } catch (...) {
        kuLogA << "unknown exception" << KuLogStream::endLine;
    }
    KuLog::setMessageBoxPresenter(nullptr);
    return 0;
}
