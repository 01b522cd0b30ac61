/*
 * Checks the recording dialog as the main window builds it, with its window hints and no parent.
 * It covers the fixed form of labels and a stop button placed without a layout, the labels widened
 * to fit their texts, a meta-object of one signal and one private slot, and how each setter turns
 * its number or path into label text. The file name shows only the part after the last forward
 * slash, elided in the middle when too wide, with the whole part as tool tip. Each way of hiding
 * the shown dialog emits the closed signal once, and the values set stay after hiding.
 */
#include "app/kqtrecorddialog.h"
#include "gui/kqtuapplication.h"
#include "gui/tests/guitestsupport.h"
#include "platform/tests/testsupport.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

class KqtRecordDialogTest : public ::testing::Test
{
protected:
    // Closing the only top-level window ends the application's running flag; the next test starts anew.
    void TearDown() override { KqtuApplication::resetForTests(); }

    // Finds a label of the dialog by object name. A missing one is recorded as a failure and
    // returns null, so text() reports it as "<missing>" instead of crashing.
    QLabel* label(const char* name)
    {
        QLabel* widget = dialog.findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    std::string text(const char* name)
    {
        QLabel* widget = label(name);
        return widget ? widget->text().toStdString() : std::string("<missing>");
    }

    // The application object exists before the dialog is built.
    const bool m_appReady = (guitest::app(), true);
    // The flags the main window passes: frameless, title and system menu hints (0x3800).
    KqtRecordDialog dialog{nullptr, Qt::FramelessWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint};
};

// One entry per direct child, in the order the children come back, which the loop below compares
// index by index. The label texts are the form's own until a setter changes them.
TEST_F(KqtRecordDialogTest, FormHasTheFixedWidgetsAndTexts)
{
    struct Widget
    {
        const char* className;
        const char* name;
        QRect geometry;
        const char* text;
    };
    const std::vector<Widget> widgets = {
        {"QLabel", "mp_textLabel_filename", {21, 11, 75, 16}, "filename"},
        {"QLabel", "mp_textLabel_filename_out", {102, 11, 247, 16}, "movie_ZelN-5_23_14-04-2003_10-31-20-#000.avi"},
        {"QLabel", "mp_textLabel_dropped_frames", {120, 40, 88, 13}, "frames dropped"},
        {"QLabel", "mp_textLabel_dropped_frames_out", {260, 40, 63, 13}, "1234567890"},
        {"QPushButton", "mp_pushButton_stop_recording", {20, 50, 82, 25}, "stop &recording"},
        {"QLabel", "mp_textLabel_recording_time", {120, 60, 69, 13}, "recording time"},
        {"QLabel", "mp_textLabel_recording_time_out", {260, 60, 84, 13}, "HH:MM:SS:mmm"},
        {"QLabel", "mp_textLabel_written_data_size", {120, 80, 118, 13}, "written data size [MByte]"},
        {"QLabel", "mp_textLabel_written_data_size_out", {260, 80, 27, 13}, "2048"},
    };

    EXPECT_EQ(dialog.objectName(), "KqtRecordDialog");
    EXPECT_EQ(dialog.windowTitle(), "Zelbart Brisko - Recording");
    // The form's size at the least; larger where the texts need it at this system's fonts.
    EXPECT_GE(dialog.width(), 360);
    EXPECT_GE(dialog.height(), 103);
    // Minimum and maximum equal to the size make the dialog fixed in size.
    EXPECT_EQ(dialog.minimumSize(), dialog.size());
    EXPECT_EQ(dialog.maximumSize(), dialog.size());
    EXPECT_TRUE(dialog.isModal());
    EXPECT_FALSE(dialog.isVisible());
    // Without a layout the widgets stand where their geometries put them, which is why places and
    // sizes are checked one by one.
    EXPECT_EQ(dialog.layout(), nullptr);
    EXPECT_EQ(dialog.parent(), nullptr);
    // The window-type bits are masked off so that only the hints are compared; the type itself is
    // checked next.
    EXPECT_EQ(dialog.windowFlags() & ~Qt::WindowType_Mask,
              Qt::FramelessWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    EXPECT_EQ(dialog.windowType(), Qt::Dialog);

    const QList<QWidget*> children = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), qsizetype(widgets.size()));
    for (size_t i = 0; i < widgets.size(); ++i) {
        const Widget& w = widgets[i];
        QWidget* widget = children[qsizetype(i)];
        EXPECT_EQ(widget->objectName().toStdString(), w.name) << i;
        EXPECT_STREQ(widget->metaObject()->className(), w.className) << w.name;
        // The form's places and sizes at the least (fitToTexts may move and widen them).
        EXPECT_GE(widget->x(), w.geometry.x()) << w.name;
        EXPECT_GE(widget->y(), w.geometry.y()) << w.name;
        EXPECT_GE(widget->width(), w.geometry.width()) << w.name;
        EXPECT_GE(widget->height(), w.geometry.height()) << w.name;
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(l->text().toStdString(), w.text) << w.name;
            EXPECT_FALSE(l->wordWrap()) << w.name;
        }
    }

    auto* button = dialog.findChild<QPushButton*>(QStringLiteral("mp_pushButton_stop_recording"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "stop &recording");
    // The ampersand before r gives the button Alt+R. With autoDefault off, the button does not
    // become the dialog's default button when it has focus.
    EXPECT_EQ(button->shortcut(), QKeySequence(QStringLiteral("Alt+R")));
    EXPECT_FALSE(button->autoDefault());
}

// Every text is shown whole at the dialog's font, and no widget covers another.
TEST_F(KqtRecordDialogTest, LabelsAreSizedToTheirTexts)
{
    const QList<QWidget*> children = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(children.isEmpty());
    // Every pair is checked in both directions, so one overlap is reported twice, once from each
    // widget.
    for (QWidget* widget : children) {
        const std::string name = widget->objectName().toStdString();
        EXPECT_GE(widget->width(), widget->sizeHint().width()) << name;
        EXPECT_GE(widget->height(), widget->sizeHint().height()) << name;
        if (auto* l = qobject_cast<QLabel*>(widget)) {
            EXPECT_GE(widget->width(), l->fontMetrics().horizontalAdvance(l->text())) << name;
        }
        EXPECT_TRUE(dialog.rect().contains(widget->geometry())) << name;
        for (QWidget* other : children) {
            if (other != widget) {
                EXPECT_FALSE(widget->geometry().intersects(other->geometry()))
                    << name << " covers " << other->objectName().toStdString();
            }
        }
    }
}

TEST_F(KqtRecordDialogTest, MetaObjectHasTheSignalThenTheSlot)
{
    const QMetaObject& meta = *dialog.metaObject();
    EXPECT_STREQ(meta.className(), "KqtRecordDialog");
    // The offset skips the methods inherited from the dialog's base classes. Exactly two are
    // declared by KqtRecordDialog itself, the signal first.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 2);
    const QMetaMethod signal = meta.method(meta.methodOffset());
    const QMetaMethod slot = meta.method(meta.methodOffset() + 1);
    EXPECT_EQ(signal.methodSignature(), "sigRecordingDialogClosed()");
    EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(slot.methodSignature(), "slotPushButtonClickedStopRecording()");
    EXPECT_EQ(slot.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(slot.access(), QMetaMethod::Private);
}

TEST_F(KqtRecordDialogTest, FileNameShowsThePartAfterTheLastSlash)
{
    // Only a forward slash separates. A backslash path is shown whole, a path ending in a slash
    // shows nothing, and the UTF-8 name keeps its bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:/data/movie.avi", "movie.avi"},
        {"C:\\data\\movie.avi", "C:\\data\\movie.avi"},
        {"/home/lab/capture_ZelN-5_000123_2026-12-14_10-31-20.avi", "capture_ZelN-5_000123_2026-12-14_10-31-20.avi"},
        {"movie.avi", "movie.avi"},
        {"/data/new/", ""},
        {"", ""},
        {"/data/gr\xC3\xB6\xC3\x9F" "e.avi", "gr\xC3\xB6\xC3\x9F" "e.avi"},
    };
    for (const auto& [name, shown] : cases) {
        dialog.setFileName(name);
        QLabel* out = label("mp_textLabel_filename_out");
        const QString whole = QString::fromStdString(shown);
        // The tool tip always holds the whole part. The label text is compared only when that part
        // fits, because a wider one is elided.
        EXPECT_EQ(out->toolTip(), whole) << name;
        // shown whole where it fits
        if (out->fontMetrics().horizontalAdvance(whole) <= out->contentsRect().width())
            EXPECT_EQ(text("mp_textLabel_filename_out"), shown) << name;
    }
}

// A name wider than the label keeps its start and its end; the tool tip holds it whole.
TEST_F(KqtRecordDialogTest, ALongFileNameIsElidedInTheMiddle)
{
    // Whether either name is wider than the label depends on the system's fonts, so each goes
    // through whichever branch applies.
    for (const std::string stem : {"capture_EthCam_000042_2026-12-15_22-20-44",
                                   "capture_FX2 camera 0x0B12_000042_2026-12-15_22-20-44_and_more_words"}) {
        const std::string name = stem + ".avi";
        dialog.setFileName("/home/lab/" + name);
        QLabel* out = label("mp_textLabel_filename_out");
        const QString whole = QString::fromStdString(name);
        EXPECT_EQ(out->toolTip(), whole);
        const QString shown = out->text();
        EXPECT_LE(out->fontMetrics().horizontalAdvance(shown), out->contentsRect().width()) << shown.toStdString();
        if (out->fontMetrics().horizontalAdvance(whole) > out->contentsRect().width()) {
            EXPECT_TRUE(shown.startsWith(QStringLiteral("capture_"))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(QStringLiteral(".avi"))) << shown.toStdString();
            // U+2026 is the horizontal ellipsis that marks the elided middle.
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        } else {
            EXPECT_EQ(shown, whole);
        }
    }
}

TEST_F(KqtRecordDialogTest, RecordingTimeShowsATimeOfDay)
{
    // Milliseconds as a time of day, truncated: 3723004 is 3600000 + 120000 + 3000 + 4, so
    // 01:02:03.004, and .9 of a millisecond is dropped. A full day, 86400000, wraps to zero, and
    // 90000000 (25 hours) wraps to 01:00:00.000. -1 wraps back to the day's last millisecond,
    // while -0.5 truncates to zero, and NaN and infinity show as zero.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "00:00:00.000"},
        {3723004.0, "01:02:03.004"},
        {3723004.9, "01:02:03.004"},
        {86399999.0, "23:59:59.999"},
        {86400000.0, "00:00:00.000"},
        {90000000.0, "01:00:00.000"},
        // Past the range of a 32-bit count of milliseconds (about 24.8 days) the display keeps wrapping.
        {30 * 86400000.0 + 5.0, "00:00:00.005"},
        {-1.0, "23:59:59.999"},
        {-0.5, "00:00:00.000"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00:00.000"},
        {std::numeric_limits<double>::infinity(), "00:00:00.000"},
    };
    for (const auto& [ms, shown] : cases) {
        dialog.setRecordingTime(ms);
        EXPECT_EQ(text("mp_textLabel_recording_time_out"), shown) << ms;
    }
}

TEST_F(KqtRecordDialogTest, DroppedFramesAndWrittenDataSize)
{
    // The largest 32-bit count, 4294967295, is shown as is.
    const std::vector<std::pair<uint32_t, std::string>> dropped = {{0, "0"}, {17, "17"}, {4294967295u, "4294967295"}};
    for (const auto& [count, shown] : dropped) {
        dialog.setDroppedFrames(count);
        EXPECT_EQ(text("mp_textLabel_dropped_frames_out"), shown) << count;
    }
    // KiB in, MiB truncated to one decimal out.
    const std::vector<std::pair<uint32_t, std::string>> sizes = {
        {0, "0"},     {2047, "1.9"}, {20480, "20"},        {1023, "0.9"},
        {1024, "1"},  {1126, "1"},   {1127, "1.1"},        {10485760, "10240"},
        {102, "0"},   {103, "0.1"},  {4294967295u, "4.1943e+06"},
    };
    // Divided by 1024 and cut after one decimal, with a trailing .0 left out: 2047 is 1.999 and
    // shows 1.9, 1126 is 1.0996 and shows 1, 1127 is 1.1006 and shows 1.1, 102 is 0.0996 and shows
    // 0. The largest value, about 4194303.9 MiB, shows with six significant digits as 4.1943e+06.
    for (const auto& [kib, shown] : sizes) {
        dialog.setWrittenDataSize(kib);
        EXPECT_EQ(text("mp_textLabel_written_data_size_out"), shown) << kib;
    }
}

TEST_F(KqtRecordDialogTest, EveryWayOfHidingEmitsTheSignalOnce)
{
    struct Way
    {
        const char* name;
        std::function<void(KqtRecordDialog&)> hide;
    };
    // Six ways: the button, its shortcut, Escape, close(), a close event to the dialog's window,
    // and setVisible(false) as the main window calls it.
    const std::vector<Way> ways = {
        {"stop button", [](KqtRecordDialog& d) {
             QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("mp_pushButton_stop_recording")),
                               Qt::LeftButton);
         }},
        {"Alt+R",
         [](KqtRecordDialog& d) {
             // A button's shortcut clicks it through animateClick, a moment later.
             QTest::keyClick(&d, Qt::Key_R, Qt::AltModifier);
             // Bounded by the hang guard, so a shortcut that never fires fails here instead of
             // hanging the test.
             EXPECT_TRUE(QTest::qWaitFor([&d] { return !d.isVisible(); }, zeltest::HANG_GUARD_MS));
         }},
        {"Escape", [](KqtRecordDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"close()", [](KqtRecordDialog& d) { d.close(); }},
        {"window manager closes it",
         [](KqtRecordDialog& d) {
             // What the platform delivers to the dialog's window when the user closes it.
             QCloseEvent event;
             // Sent to the window handle, not the widget, so it takes the path that a platform
             // close takes.
             QCoreApplication::sendEvent(d.windowHandle(), &event);
         }},
        {"main window hides it", [](KqtRecordDialog& d) { d.setVisible(false); }},
    };
    QSignalSpy closed(&dialog, &KqtRecordDialog::sigRecordingDialogClosed);
    for (const Way& way : ways) {
        closed.clear();
        // Each round starts from a shown, active dialog with the counter cleared, so the count
        // after the way belongs to that way alone.
        dialog.setVisible(true);
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog)) << way.name;
        EXPECT_EQ(closed.count(), 0) << way.name;

        way.hide(dialog);
        EXPECT_FALSE(dialog.isVisible()) << way.name;
        EXPECT_EQ(closed.count(), 1) << way.name;

        // Hiding a hidden dialog (the main window stopping after the signal) emits nothing more.
        dialog.setVisible(false);
        EXPECT_EQ(closed.count(), 1) << way.name;
    }
}

TEST_F(KqtRecordDialogTest, ValuesStayWhileHiddenAndShownAgain)
{
    dialog.setFileName("/data/capture.avi");
    dialog.setRecordingTime(0);
    dialog.setDroppedFrames(0);
    dialog.setWrittenDataSize(0);
    dialog.setVisible(true);
    dialog.setRecordingTime(1500);
    dialog.setDroppedFrames(2);
    dialog.setWrittenDataSize(3072);
    // Hiding keeps the last values: 1500 ms reads 00:00:01.500, 3072 KiB is 3 MiB, and the path
    // shows its part after the last slash.
    dialog.setVisible(false);
    EXPECT_EQ(text("mp_textLabel_filename_out"), "capture.avi");
    EXPECT_EQ(text("mp_textLabel_recording_time_out"), "00:00:01.500");
    EXPECT_EQ(text("mp_textLabel_dropped_frames_out"), "2");
    EXPECT_EQ(text("mp_textLabel_written_data_size_out"), "3");
}

} // namespace
