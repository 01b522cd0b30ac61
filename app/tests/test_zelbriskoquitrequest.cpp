// A quit asked by a signal: open modal dialogs end as their escape would (progress dialogs run on),
// also those opened while the quit waits, and the main window then closes without a question.
#include "app/tests/modaldriver.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "app/zelbriskoquitrequest.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropids.h"
#include "foundation/log/tests/logcapture.h"

#include <QDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

// Runs the dialog modally while the sweep of a quit request comes 20 ms later. Should the sweep
// miss it, a guard ends it with -99 after the hang guard so that the test fails instead of hanging.
int execSwept(QDialog& dialog)
{
    QTimer::singleShot(20, [] { ZelBriskoQuitRequest::endModalDialogs(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &dialog, [&dialog] { dialog.done(-99); });
    guard.start(zeltest::HANG_GUARD_MS);
    return dialog.exec();
}

class ZelBriskoQuitDialogs : public ::testing::Test
{
protected:
    apptest::DialogsAlone dialogsAlone;
};

TEST_F(ZelBriskoQuitDialogs, ModalDialogsEndAsTheirEscapeWould)
{
    struct Case
    {
        const char* name;
        std::function<void(QMessageBox&)> setUp;
        QString expectedButton; // the button that ended the box
    };
    const Case cases[] = {
        // the settings widget's question: its escape is "Cancel", so nothing is stored
        {"store question",
         [](QMessageBox& box) {
             box.addButton(QStringLiteral("Store"), QMessageBox::ActionRole);
             auto* discard = box.addButton(QStringLiteral("Discard"), QMessageBox::ActionRole);
             box.setEscapeButton(box.addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole));
             box.setDefaultButton(discard);
         },
         QStringLiteral("Cancel")},
        // a standard box without an escape set: Qt's own escape (No of Yes/No)
        {"yes/no", [](QMessageBox& box) { box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); },
         QStringLiteral("&No")},
        // an error box with its one button
        {"ok only", [](QMessageBox& box) { box.setStandardButtons(QMessageBox::Ok); }, QStringLiteral("&OK")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Title"), QStringLiteral("Text"));
        c.setUp(box);
        EXPECT_NE(execSwept(box), -99);
        ASSERT_NE(box.clickedButton(), nullptr);
        EXPECT_EQ(box.clickedButton()->text().remove(QLatin1Char('&')), QString(c.expectedButton).remove(QLatin1Char('&')));
    }

    QDialog dialog;
    EXPECT_EQ(execSwept(dialog), int(QDialog::Rejected));

    // A job behind a progress dialog is not cut short; a dialog that is not modal is not a question.
    QProgressDialog progress;
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setRange(0, 100);
    progress.show();
    QDialog modeless;
    modeless.show();
    ZelBriskoQuitRequest::endModalDialogs();
    EXPECT_TRUE(progress.isVisible());
    EXPECT_FALSE(progress.wasCanceled());
    EXPECT_TRUE(modeless.isVisible());
}

TEST_F(ZelBriskoQuitDialogs, ByteOnThePipeEndsTheOpenDialogAndTheOnesOpenedWhileWaiting)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    {
        ZelBriskoQuitRequest quit(fds[0]);
        EXPECT_FALSE(quit.isPending());
        // the signal handler's byte, while a dialog runs its own loop
        QTimer::singleShot(20, [&fds] {
            const char byte = 1;
            EXPECT_EQ(write(fds[1], &byte, 1), 1);
        });
        QDialog first;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &first, [&first] { first.done(-99); });
        guard.start(zeltest::HANG_GUARD_MS);
        EXPECT_EQ(first.exec(), int(QDialog::Rejected));
        EXPECT_TRUE(quit.isPending());
        // a dialog that opens afterwards (one shown again after its cancelled question) ends too
        QDialog second;
        QObject::connect(&guard, &QTimer::timeout, &second, [&second] { second.done(-99); });
        guard.start(zeltest::HANG_GUARD_MS);
        EXPECT_EQ(second.exec(), int(QDialog::Rejected));
    }
    close(fds[0]);
    close(fds[1]);
}

using apptest::DeviceFixture;
using ZelBriskoQuitRequestWindow = DeviceFixture;

TEST_F(ZelBriskoQuitRequestWindow, QuitWhileTheStoreQuestionIsShownClosesWithoutAnotherQuestion)
{
    zeltest::LogCapture log(1);
    startServer();
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    // A changed setting: Escape asks whether to store it.
    KhwTransfer transfer;
    transfer.appendVariant(window->getDevice()->getPropertyReference(PROPID_CAM_EXPOSURE_TIME_F).set(12.0f));
    transfer.checkPending();
    ASSERT_TRUE(window->getDevice()->isConfigurationModified());
    ZelBriskoQuitRequest quit(-1);
    QString asked;
    apptest::whenModal([&quit, &asked](QWidget* dialog) {
        asked = dialog->windowTitle();
        quit.request();
    });
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(asked, QStringLiteral("Confirm Discard Changes"));
    // The question was cancelled, not answered: the device is open, nothing was stored.
    EXPECT_TRUE(KqtuApplication::isRunning());
    EXPECT_NE(window->getDevice(), nullptr);
    ASSERT_TRUE(quit.isPending());

    apptest::BoxAnswer answer;
    quit.closeIfRequested(*window);
    QCoreApplication::processEvents();
    EXPECT_EQ(answer.count(), 0);
    EXPECT_FALSE(quit.isPending());
    EXPECT_FALSE(KqtuApplication::isRunning());
    EXPECT_EQ(window->getDevice(), nullptr);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("checkDeviceCanBeClosed(): closing without questions") != std::string::npos;
    }));
}

} // namespace
