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

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

// This run's mark in the private folder (beside the log): every run holds a shared lock on
// "zelbrisko.run" for its life; a run that cannot have it alone at its start meets another run,
// whatever cameras either has, and its window opens beside that one's. No mark when the file
// cannot be made: the run counts as alone.
class RunMark
{
public:
    explicit RunMark(const std::string& folder)
        : m_fd(::open((folder + "zelbrisko.run").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                      0600))
    {
        if (m_fd < 0)
            return;
        // (alone: the exclusive lock for a moment, then the shared one another run may meet)
        m_anotherRun = !lock(LOCK_EX | LOCK_NB);
        lock(LOCK_SH | LOCK_NB);
    }
    ~RunMark()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;
    bool anotherRun() const { return m_anotherRun; }

private:
    bool lock(int operation) const
    {
        int result = 0;
        while ((result = ::flock(m_fd, operation)) != 0 && errno == EINTR) {
        }
        return result == 0;
    }

    int m_fd;
    bool m_anotherRun = false;
};

int run(int argc, char** argv, const std::vector<std::string>& startNotes, bool besideAnotherRun)
{
    KuDebugHelpers::enableCrashDumps("%temp%", std::string("CrashDump ") + kZelBriskoBanner);
    KuDebugHelpers::installSeTranslator();
    // SIGTERM and SIGINT are this platform's request to end the session or the program, as the
    // close message is elsewhere (app/zelbriskoquitrequest.h); the program installs them first.
    zelBriskoSignals::install();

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
    const RunMark runMark(logPath.substr(0, logPath.rfind('/') + 1));
    if (runMark.anotherRun())
        kuLogI << "zelbrisko: another run of the program is on" << KuLogStream::endLine;
    besideAnotherRun = besideAnotherRun || runMark.anotherRun();
    if (zelBriskoSignals::quitRequested()) {
        // asked before there was a window to close: nothing to close, nothing to store
        kuLogI << "zelbrisko: quit requested by signal before the window opened" << KuLogStream::endLine;
        return 0;
    }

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
        // the end begins when the window and the quit request have gone
        const zelBriskoSignals::EndBeginsAfter endBegins;
        // Before the window: a box of its construction ends on a signal too.
        ZelBriskoQuitRequest quit(zelBriskoSignals::quitPipe());
        ZelBrisko::setBesideAnotherRun(besideAnotherRun);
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

int zelBriskoMain(int argc, char** argv, const std::vector<std::string>& startNotes, bool besideAnotherRun)
{
    // Every object of the run is gone before a handler here runs: the window has closed the device
    // and stored the preferences.
    std::string error;
    try {
        return run(argc, argv, startNotes, besideAnotherRun);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    KuLog::setMessageBoxPresenter(nullptr);
    // Said on the terminal, and in the log once it is open (its lines reach the terminal too).
    const KuLog* log = KuLog::get();
    if (log && log->wantsLevel(KULOG_ERROR))
        kuLogE << "zelbrisko: " << error << KuLogStream::endLine;
    else
        std::fprintf(stderr, "zelbrisko: %s\n", error.c_str());
    return 1;
}
