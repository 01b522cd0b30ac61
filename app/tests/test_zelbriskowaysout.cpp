// Every way out of the main window with preferences that cannot be stored (a file where their
// folder goes) says so while a window can still show a box: Escape, the close button, the "Quit"
// of the box that finds no device bus; a quit asked by a signal, with nobody to answer, says it on
// the terminal and in the log only. Each way stores once, ends the main loop, and the window's end
// does not store or say it again.
#include "app/tests/apptestsupport.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "app/zelbrisko.h"
#include "app/zelbriskoquitrequest.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/kqtuapplication.h"

#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>
#include <string>

namespace {

struct tWayOut
{
    const char* name;
    // The grabber finds no device bus: the window asks "Quit" or "Ignore" while it is built.
    bool noBus;
    // Takes the way out of the built window (nothing for the bus box, answered while it is built).
    std::function<void(ZelBrisko&)> leave;
    bool box;
};

void PrintTo(const tWayOut& way, std::ostream* out)
{
    *out << way.name;
}

class ZelBriskoWaysOut : public ::testing::TestWithParam<tWayOut>
{
protected:
    void SetUp() override
    {
        guitest::app();
        KgrbDevice::resetPnpState();
        KqtuApplication::resetForTests();
    }
    void TearDown() override
    {
        KgrbDevice::resetPnpState();
        KqtuApplication::resetForTests();
    }

    apptest::EmptyHome home;
};

TEST_P(ZelBriskoWaysOut, SaysThePreferencesItCouldNotStore)
{
    const tWayOut& way = GetParam();
    std::filesystem::create_directories(home.dir / "config");
    zeltest::writeFile(home.dir / "config/Zelbart", "a file where the folder goes");
    if (way.noBus)
        std::ofstream(home.grabberSettingsPath())
            << "[KGRBDEVICE_PNP]\nSUPPORT_LOC_B = 0\nSUPPORT_USB_B = 0\nSUPPORT_ETH_B = 0\n";
    const std::string wanted = "the preferences could not be stored in " + home.iniPath() + ": ";
    const zeltest::LogCapture capture(KULOG_WARNING);
    {
        // (answers the bus box with "Quit", every other box with its default)
        const apptest::BoxAnswer answer(QStringLiteral("Quit"));
        auto window = std::make_unique<ZelBrisko>(0, nullptr, nullptr, Qt::WindowFlags(0x7101));
        if (way.leave) {
            ASSERT_TRUE(window->isVisible());
            way.leave(*window);
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(KqtuApplication::isRunning()) << "the main loop goes on";
        EXPECT_FALSE(window->isVisible());
        QStringList said;
        for (const QString& box : answer.seen())
            if (box.startsWith(QStringLiteral("Preferences|")))
                said << box;
        if (way.box) {
            ASSERT_EQ(said.size(), 1) << answer.seen().join(QStringLiteral("\n")).toStdString();
            const std::string box = said.front().toStdString();
            EXPECT_EQ(box.rfind("Preferences|The preferences of this run could not be stored, because a file stands "
                                "in the path of the folder \"",
                                0),
                      0u)
                << box;
            EXPECT_EQ(box.find("kuWriteFile"), std::string::npos) << box;
            EXPECT_EQ(box.find(home.iniPath()), std::string::npos) << "the path said more than once: " << box;
        } else {
            EXPECT_TRUE(said.isEmpty()) << said.join(QStringLiteral("\n")).toStdString();
        }
        window.reset();
    }
    size_t logged = 0;
    for (const std::string& line : capture.lines())
        logged += line.find(wanted) != std::string::npos;
    // (the program's log writes the terminal too)
    EXPECT_EQ(logged, 1u) << "said once in the log";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ZelBriskoWaysOut,
    ::testing::Values(
        tWayOut{"Escape", false, [](ZelBrisko& window) { QTest::keyClick(&window, Qt::Key_Escape); }, true},
        // as the window system closes it (its close button, its menu's close)
        tWayOut{"CloseButton", false, [](ZelBrisko& window) { window.windowHandle()->close(); }, true},
        tWayOut{"BusBoxQuit", true, nullptr, true},
        tWayOut{"Signal", false,
                [](ZelBrisko& window) {
                    ZelBriskoQuitRequest quit(-1);
                    quit.request();
                    quit.closeIfRequested(window);
                },
                false}),
    [](const ::testing::TestParamInfo<tWayOut>& info) { return std::string(info.param.name); });

} // namespace
