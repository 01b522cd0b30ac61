/*
 * Tests the application's static running flag and its keeping of exceptions thrown by event
 * handlers. The flag clears once the last shown window closes, even without exec, but stays set
 * while a window refuses to close or when only a dialog has been shown and closed. An exception
 * escaping event delivery, or one handed to keepException, is kept until rethrowPendingException
 * throws it once and clears it; of several, only the first is kept. Since this state is static,
 * each test resets it before and after.
 */
#include "gui/kqtuapplication.h"
#include "gui/tests/guitestsupport.h"

#include <QCloseEvent>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

class KqtuApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        // The state outlives each test, so it is reset on entry and again on exit.
        KqtuApplication::resetForTests();
    }
    void TearDown() override { KqtuApplication::resetForTests(); }
};

// An object whose event handler throws, as a handler of the program may.
class ThrowingObject : public QObject
{
protected:
    // Throws only for User events; every other event goes to the base class so the object behaves
    // normally.
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("slot failed");
        return QObject::event(e);
    }
};

TEST_F(KqtuApplicationTest, ClosingTheLastWindowClearsTheFlagWithoutExec)
{
    auto first = std::make_unique<QWidget>();
    auto second = std::make_unique<QWidget>();
    first->show();
    second->show();
    first->close();
    // The flag is checked only after pending events have run, which gives the handling of the
    // close a chance to happen.
    QCoreApplication::processEvents();
    EXPECT_TRUE(KqtuApplication::isRunning()) << "one window is still open";
    second->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(KqtuApplication::isRunning());
}

TEST_F(KqtuApplicationTest, AWindowThatRefusesToCloseKeepsTheProgramRunning)
{
    class Stubborn : public QWidget
    {
    protected:
        // Ignoring the close event leaves the window open, so a window is still shown.
        void closeEvent(QCloseEvent* e) override { e->ignore(); }
    };
    Stubborn window;
    window.show();
    window.close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(KqtuApplication::isRunning());
    window.hide();
}

TEST_F(KqtuApplicationTest, ADialogClosingBeforeAnyWindowIsShownDoesNotEndTheProgram)
{
    QWidget owner;
    // A child with the dialog flag, whose owner is never shown.
    QWidget dialog(&owner, Qt::Dialog);
    dialog.show();
    dialog.close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(KqtuApplication::isRunning());
}

TEST_F(KqtuApplicationTest, QuitTwiceStaysStopped)
{
    // The second call finds the flag already cleared and leaves it so.
    guitest::app().slotQuitApp();
    EXPECT_FALSE(KqtuApplication::isRunning());
    guitest::app().slotQuitApp();
    EXPECT_FALSE(KqtuApplication::isRunning());
}

TEST_F(KqtuApplicationTest, AnExceptionOfAnEventHandlerIsKeptAndRethrownOnce)
{
    ThrowingObject target;
    QEvent event(QEvent::User);
    // The exception does not leave sendEvent: the event is reported as not handled and the
    // exception is kept.
    EXPECT_FALSE(QCoreApplication::sendEvent(&target, &event));
    ASSERT_TRUE(KqtuApplication::hasPendingException());
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
                // type.
                KqtuApplication::rethrowPendingException();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "slot failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(KqtuApplication::hasPendingException());
    // With nothing pending, the rethrow does nothing.
    EXPECT_NO_THROW(KqtuApplication::rethrowPendingException());
}

TEST_F(KqtuApplicationTest, TheFirstOfTwoExceptionsIsKept)
{
    QObject target;
    int n = 0;
    QObject::connect(&target, &QObject::objectNameChanged, [&n] {
        ++n;
        throw std::runtime_error(n == 1 ? "first" : "second");
    });
    // Two zero-delay timers fire in one processEvents; n reaching 2 shows the first exception did
    // not stop the second delivery.
    QTimer::singleShot(0, &target, [&target] { target.setObjectName("a"); });
    QTimer::singleShot(0, &target, [&target] { target.setObjectName("b"); });
    QCoreApplication::processEvents();
    ASSERT_EQ(n, 2);
    try {
        KqtuApplication::rethrowPendingException();
        FAIL() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

TEST_F(KqtuApplicationTest, AnExceptionKeptOutsideEventDeliveryWaitsForTheMainLoopToo)
{
    EXPECT_TRUE(KqtuApplication::keepException(std::make_exception_ptr(std::runtime_error("kept"))));
    // Both calls return true, yet only the first exception is rethrown afterwards.
    EXPECT_TRUE(KqtuApplication::keepException(std::make_exception_ptr(std::runtime_error("later"))));
    ASSERT_TRUE(KqtuApplication::hasPendingException());
    try {
        KqtuApplication::rethrowPendingException();
        FAIL() << "nothing rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kept");
    }
    EXPECT_FALSE(KqtuApplication::hasPendingException());
}

} // namespace
