// The SDL screen on a real X server: SDL draws into the viewer's own X window, and a click on it
// reaches the viewer's signal. The test starts a virtual X server (Xvfb, installed
// by scripts/install-deps) and runs the child case below in a new process of this program on it
// (xcb platform, SDL's x11 driver); xdotool clicks.
#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dscreensdl.h"
#include "display/tests/displaytestsupport.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The full path of a program on PATH, empty when there is none.
std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// A child process started with the arguments and the environment; killed with the object if it
// still runs.
class Process
{
public:
    Process(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const posix_spawn_file_actions_t* actions = nullptr)
    {
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
    }
    ~Process()
    {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return m_pid > 0; }
    // The exit status, or -1 when it did not end within the time (it is then killed).
    int wait(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
};

// This process's environment for the child: the X server, Qt's xcb platform, SDL's own driver
// choice, no test sharding.
std::vector<std::string> childEnvironment(const std::string& display)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "QT_QPA_PLATFORM" || name == "SDL_VIDEODRIVER" || name == "SDL_WINDOWID" ||
            name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX" || name == "WAYLAND_DISPLAY" ||
            name == "XAUTHORITY")
            continue;
        environment.push_back(entry);
    }
    environment.push_back("DISPLAY=" + display);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    return environment;
}

TEST(Kg2dScreenSdlOnX11, DrawsIntoTheViewerWindowAndReportsItsClicks)
{
    const std::string xvfb = findProgram("Xvfb");
    const std::string xdotool = findProgram("xdotool");
    ASSERT_FALSE(xvfb.empty()) << "Xvfb is not installed (scripts/install-deps installs it)";
    ASSERT_FALSE(xdotool.empty()) << "xdotool is not installed (scripts/install-deps installs it)";

    // The server writes its display number to the pipe once it accepts clients.
    int numberPipe[2];
    ASSERT_EQ(pipe2(numberPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, numberPipe[1], 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    Process server({xvfb, "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                   {"PATH=/usr/bin:/bin"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(numberPipe[1]);
    close(null);
    ASSERT_TRUE(server.started());
    std::string number;
    pollfd readable{numberPipe[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&readable, 1, zeltest::HANG_GUARD_MS) > 0) {
        char bytes[16];
        const ssize_t n = read(numberPipe[0], bytes, sizeof bytes);
        if (n <= 0)
            break;
        number.append(bytes, size_t(n));
    }
    close(numberPipe[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb reported no display";
    const std::string display = ":" + number.substr(0, number.find('\n'));

    Process child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                   "--gtest_filter=Kg2dScreenSdlOnX11.DISABLED_ChildOnTheServer", "--gtest_brief=1"},
                  childEnvironment(display));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(3 * zeltest::HANG_GUARD), 0) << "the child case failed (its output is above)";
}

// Runs only in the child process the case above starts.
TEST(Kg2dScreenSdlOnX11, DISABLED_ChildOnTheServer)
{
    displaytest::app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    kg2dRegisterSdlScreen();
    ASSERT_TRUE(Kg2dScreenSdl::isAvailable());

    KipImageConverter converter;
    const KipImageFormat format(kip::GRAY_8_BYTE, 0, KuSize<int>(320, 240));
    converter.setSourceFormat(format);
    QWidget top;
    top.setGeometry(40, 30, 320, 240);
    auto* viewer = new Kqtg2dViewer(&top, nullptr);
    viewer->resize(320, 240);
    viewer->setRenderer(Kqtg2dViewer::SDL);
    viewer->setConverter(&converter);
    top.show();
    QElapsedTimer timer;
    timer.start();
    while (!(top.windowHandle() && top.windowHandle()->isExposed()) && timer.elapsed() < zeltest::HANG_GUARD_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(top.windowHandle()->isExposed());
    viewer->initScreen();
    ASSERT_EQ(viewer->getRenderer(), Kqtg2dViewer::SDL);
    viewer->setDisplaySize(KuSize<int>(320, 240));
    KipImage image = displaytest::grayImage(320, 240);
    ASSERT_TRUE(viewer->showImage(image));

    // A screenshot of the X server, until SDL's frame is there.
    const QPoint origin = viewer->mapToGlobal(QPoint(0, 0));
    const QPoint probes[] = {QPoint(0, 0), QPoint(319, 239), QPoint(100, 50), QPoint(201, 177)};
    QImage shot;
    bool shown = false;
    timer.restart();
    while (!shown && timer.elapsed() < zeltest::HANG_GUARD_MS) {
        viewer->repaint();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        shown = true;
        for (const QPoint p : probes) {
            const int v = displaytest::grayValue(p.x(), p.y());
            shown = shown && shot.pixel(origin + p) == qRgb(v, v, v);
        }
    }
    for (const QPoint p : probes) {
        const int v = displaytest::grayValue(p.x(), p.y());
        EXPECT_EQ(shot.pixel(origin + p), qRgb(v, v, v)) << p.x() << "," << p.y();
    }

    // A right click on the window arrives as the viewer's signal, once. (On X the window's pointer
    // input stays with Qt, whose XInput 2 selection takes precedence over SDL's; SDL reports what it
    // receives.)
    int clicks = 0;
    QPoint clickedAt;
    QObject::connect(viewer, &Kqtg2dViewer::signalMouseClickedRight, [&](Kqtg2dViewer* v, QPoint at) {
        clicks += v == viewer;
        clickedAt = at;
    });
    const QPoint target = origin + QPoint(60, 70);
    const std::string command = "xdotool mousemove --sync " + std::to_string(target.x()) + " " +
                                std::to_string(target.y()) + " click 3";
    ASSERT_EQ(std::system(command.c_str()), 0);
    timer.restart();
    while (clicks == 0 && timer.elapsed() < zeltest::HANG_GUARD_MS) {
        viewer->poll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    timer.restart();
    while (timer.elapsed() < 300) {
        viewer->poll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(clickedAt, QPoint(60, 70));
    viewer->setConverter(nullptr);
}

} // namespace
