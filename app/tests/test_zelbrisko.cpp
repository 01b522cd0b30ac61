/*
 * Exercises the ZelBrisko control window with GoogleTest inside a Qt application. Each test builds
 * the window through the fixture and then drives it with key clicks, emitted signals, timers or
 * modal hooks that answer message boxes, and captured log lines. The window reads its settings
 * files and shows any question or warning box while it is being constructed. So every file is
 * written into the test's apptest::EmptyHome first, and every answerer is armed before the window
 * is made. Closing the window stores the preferences, so the tests end with hide() unless the
 * close itself is what they check.
 */
#include "app/kxzelbriskoguierror.h"
#include "app/tests/apptestsupport.h"
#include "app/tests/modaldriver.h"
#include "app/zelbrisko.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/kqtgrbdevice.h"
#include "gui/kqtuapplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPoint>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Fixture for every test here: a Qt application and a fresh home per test, with the application's
// run state reset on both sides.
class ZelBriskoTest : public ::testing::Test
{
protected:
    // guitest::app() runs first so an application object exists before any widget is made.
    void SetUp() override
    {
        guitest::app();
        // Clears the running/quit state an earlier test may have left, such as slotQuitApp or a
        // Quit answer; otherwise every later window would stay hidden.
        KqtuApplication::resetForTests();
    }
    void TearDown() override { KqtuApplication::resetForTests(); }

    // mode 0 is the normal window and 2 the tinted service look. There is no enumerator filter,
    // and every test uses the same flags. The constructor shows the window, reads the settings and
    // may raise boxes before it returns.
    std::unique_ptr<ZelBrisko> makeWindow(uint32_t mode = 0)
    {
        return std::make_unique<ZelBrisko>(mode, nullptr, nullptr, Qt::WindowFlags(0x7101));
    }

    // A member, so each test gets its own home; tests with several cases make one more EmptyHome
    // per case.
    apptest::EmptyHome home;
};

// Finds a child by object name and records a nonfatal failure naming it when it is absent. EXPECT
// is used because ASSERT cannot appear in a function that returns a value, so the result can still
// be null after a failure.
template <class T>
T* child(QWidget& window, const char* name)
{
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Follows a whole run in an empty home. No ini exists while the window is open, the preferences
// are written only at close, and the stored position is the one at close, (40,50).
TEST_F(ZelBriskoTest, StartInAnEmptyHomeLogsTheDefaultsAndStoresThePreferencesAtTheEnd)
{
    // Captures info-level lines and above for the whole test, so the preferences dump can be
    // searched after the window is gone.
    const zeltest::LogCapture capture(KULOG_INFO);
    {
        // Scoped, so the window is destroyed before the log and the file are checked.
        auto window = makeWindow();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowTitle(), "Control - Zelbart Brisko");
        // The default position, with no preferences file there.
        EXPECT_EQ(window->pos(), QPoint(20, 20));
        EXPECT_FALSE(std::filesystem::exists(home.iniPath()));
        window->move(40, 50);
        window->close();
        // Lets the close be handled, so the store and the stop of the application happen before
        // the checks.
        QCoreApplication::processEvents();
        // Closing the window stops the application.
        EXPECT_FALSE(KqtuApplication::isRunning());
        // stored as it closed: a move after that is no place the user saw it
        window->move(60, 70);
    }
    // The dump is a single multi-line entry. rfind at position 0 tests that the entry starts with
    // the header, and both keys must appear in that same entry.
    bool listed = false;
    for (const std::string& line : capture.lines())
        listed = listed || (line.rfind("I loaded preferences:\n", 0) == 0 &&
                            line.find("ASK_FILENAMES_B=true") != std::string::npos &&
                            line.find("AVI_CODEC_I=zelm") != std::string::npos);
    EXPECT_TRUE(listed);
    // Written only now, by the close.
    ASSERT_TRUE(std::filesystem::exists(home.iniPath()));

    // Another reader of ini files sees every key.
    const std::string script = home.dir / "read.py";
    // An independent configparser read of the written file. It prints the section's key count and
    // three raw values, so a format that Python cannot parse, or a missing key, fails here.
    std::ofstream(script) << "import configparser, sys\n"
                             "c = configparser.ConfigParser(comment_prefixes=(';',))\n"
                             "c.read(sys.argv[1])\n"
                             "s = c['ZELBRISKO_PREFERENCES']\n"
                             "print(len(s), s['CONTROL_WINDOW_POS_POINT_I'], s['AVI_CODEC_I'], s['AVI_CODEC_CONFIG_DB'])\n";
    // 2>&1 brings Python's own error text into the read output, so a parse failure shows in the
    // mismatch message.
    const std::string command = "python3 " + script + " " + home.iniPath() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    // Reads at most 255 bytes, so the buffer stays zero-terminated; n bounds the string built
    // below.
    const size_t n = fread(buffer, 1, sizeof(buffer) - 1, pipe);
    const int status = pclose(pipe);
    // A shell exit status of 127 means the command was not found, so a machine without python3
    // skips the test instead of failing it.
    if (WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "python3 is not installed";
    // The expected output is 12 keys, the position stored at close, the default codec and the
    // codec config value.
    EXPECT_EQ(std::string(buffer, n), "12 [40,50] zelm ()\n");
}

// A settings file that is there but cannot be read (the preferences, the user's registry): the
// window opens with the defaults, says the file and the reason in a box and in the log, and the
// file is as it was when the window has closed (nothing is stored over it).
TEST_F(ZelBriskoTest, AnUnreadableSettingsFileIsSaidAndKept)
{
    namespace fs = std::filesystem;
    // One unreadable-file case.
    struct tCase
    {
        const char* name;
        bool registry;         // the user's registry file, else the preferences file
        const char* text;      // the file's text; null: a link to itself, which cannot be opened
        // A substring that must appear in both the box and the log line.
        const char* reason;
    };
    // The four cases cover a broken file and a self-link, each for both the preferences and the
    // registry.
    const tCase cases[] = {
        {"preferences without a section's brace", false, "[ZELBRISKO_PREFERENCES\nSTAY_ON_TOP_B = true\n",
         "Missing closing brace"},
        {"preferences behind a link to itself", false, nullptr, "Too many levels of symbolic links"},
        {"registry that is none", true, "[Software\\Zelbart\\Brisko]\nMode dword:0x20\n", "it holds no registry"},
        {"registry behind a link to itself", true, nullptr, "Too many levels of symbolic links"},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A home per case, so a file left by one case never reaches the next.
        const apptest::EmptyHome caseHome;
        // The registry file lives under the home's own dir, while the preferences use iniPath().
        const std::string path = c.registry ? caseHome.dir / "registry/hkcu.reg" : caseHome.iniPath();
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream is flushed and closed at the end of the statement, before the
        // window reads the file.
        if (c.text)
            std::ofstream(path) << c.text;
        else
            fs::create_symlink(path, path);
        const zeltest::LogCapture capture(KULOG_WARNING);
        {
            auto window = makeWindow();
            // The constructor has returned while this box is still visible, so the box does not
            // block until it is answered.
            QMessageBox* box = window->getInfoBox();
            ASSERT_NE(box, nullptr) << "no box";
            EXPECT_TRUE(box->isVisible());
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            const std::string said = box->text().toStdString();
            // The wording names the kind of file, followed by its full path.
            const std::string named = (c.registry ? "the settings file " : "the preferences file ") + path + " cannot be read: ";
            EXPECT_NE(said.find(named), std::string::npos) << said;
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
            bool logged = false;
            for (const std::string& line : capture.lines())
                logged = logged || (line.find(named) != std::string::npos && line.find(c.reason) != std::string::npos);
            EXPECT_TRUE(logged) << "the log does not say it";
            EXPECT_FALSE(window->getPreferences().stayOnTop.getValue()) << "the defaults apply";
            // Changes a preference, so any store at close would alter the file; the checks below
            // show that nothing was written.
            window->getPreferences().stayOnTop.setValue(true);
            window->close();
            QCoreApplication::processEvents();
        }
        // The broken text is byte-for-byte the same, and the self-link is still a link to itself.
        if (c.text) {
            EXPECT_EQ(zeltest::readFile(path), c.text);
        } else {
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::read_symlink(path), path);
        }
    }
}

// An unreadable preferences file whose bytes the reason quotes (escape sequences that would set the
// terminal's title and clear its screen): the box and the log (the terminal) show them printable.
TEST_F(ZelBriskoTest, TheBytesOfAnUnreadableFileAreSaidPrintable)
{
    // The preferences folder must exist before the file can be written into it.
    std::filesystem::create_directories(std::filesystem::path(home.iniPath()).parent_path());
    // "\x9b" is ended and "1m" is put in a separate string. Written as one literal, "\x9b1" would
    // be read as a single hex escape.
    std::ofstream(home.iniPath()) << "[ZELBRISKO_PREFERENCES]\nSTAY_ON_TOP_B = true\n\x1b]0;owned\x07\x1b[2J\x9b"
                                  << "1m\n";
    const zeltest::LogCapture capture(KULOG_INFO);
    auto window = makeWindow();
    QMessageBox* box = window->getInfoBox();
    ASSERT_NE(box, nullptr) << "no box";
    const std::string said = box->text().toStdString();
    // Each control byte is written as \x followed by two uppercase hex digits, and the other
    // characters stay as they are.
    const std::string printable = "\\x1B]0;owned\\x07\\x1B[2J\\x9B1m";
    EXPECT_NE(said.find(printable), std::string::npos) << said;
    bool logged = false;
    for (const std::string& line : capture.lines()) {
        // No captured line of any level from info up may hold a raw ESC, BEL or 0x9B byte.
        EXPECT_EQ(line.find_first_of("\x1b\x07\x9b"), std::string::npos) << line;
        logged = logged || line.find(printable) != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the log does not say it";
    EXPECT_EQ(said.find_first_of("\x1b\x07"), std::string::npos) << said;
    // Hidden rather than closed, so no store runs at the end.
    window->hide();
}

// Preferences that cannot be stored when the window closes (a file in the place of their folder)
// are said in a box while the window is still there, and in the log.
TEST_F(ZelBriskoTest, PreferencesThatCannotBeStoredAreSaidWhenTheWindowCloses)
{
    // A plain file at config/Zelbart takes the place of the folder the preferences file would go
    // in, so that folder cannot be made.
    std::filesystem::create_directories(home.dir / "config");
    zeltest::writeFile(home.dir / "config/Zelbart", "a file where the folder goes");
    const zeltest::LogCapture capture(KULOG_WARNING);
    auto window = makeWindow();
    // A missing file is not an error: no box is left open after the constructor.
    EXPECT_EQ(window->getInfoBox(), nullptr) << "a missing file is the defaults, without a word";
    QString said;
    // Registers a handler for modal dialogs shown from now on. It records a message box's text and
    // clicks Ok, so the close can go on; other dialogs are left alone.
    apptest::whenModal([&said](QWidget* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            said = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    window->close();
    QCoreApplication::processEvents();
    // The box: what happened first, then why in words, the file's folder named once; the details
    // (the program's function, the path again) in the log only.
    const std::string box = said.toStdString();
    // The folder is iniPath() up to its last slash, and that is the only path the box names.
    const std::string folder = home.iniPath().substr(0, home.iniPath().rfind('/'));
    EXPECT_EQ(box, "The preferences of this run could not be stored, because a file stands in the path of the "
                   "folder \"" + folder + "\". The next start finds the preferences stored before.");
    // The log line carries the full file path followed by the reason.
    const std::string wanted = "the preferences could not be stored in " + home.iniPath() + ": ";
    bool logged = false;
    for (const std::string& line : capture.lines())
        logged = logged || line.find(wanted) != std::string::npos;
    EXPECT_TRUE(logged) << "the log does not say it";
    // said once: the window's end does not store again
    window.reset();
    size_t times = 0;
    for (const std::string& line : capture.lines())
        times += line.find(wanted) != std::string::npos;
    EXPECT_EQ(times, 1u);
}

TEST_F(ZelBriskoTest, QuitBeforeShowingKeepsTheWindowHidden)
{
    // Quitting before the window exists makes the constructor leave it hidden.
    guitest::app().slotQuitApp();
    auto window = makeWindow();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(ZelBriskoTest, ServiceModeTintsTheSettingsBox)
{
    // Mode 0 keeps the window's own background; mode 2 paints the settings box with the tint
    // color.
    for (uint32_t mode : {0u, 2u}) {
        auto window = makeWindow(mode);
        QGroupBox* box = child<QGroupBox>(*window, "mp_groupBox_settings");
        const QColor expected = mode ? QColor(255, 150, 140) : window->palette().color(QPalette::Window);
        EXPECT_EQ(box->palette().color(QPalette::Active, box->backgroundRole()), expected) << mode;
        // Background autofill is on only in service mode, so only then is the tint actually
        // painted.
        EXPECT_EQ(box->autoFillBackground(), mode == 2);
        window->hide();
    }
}

// Pins the form: each widget's exact class, texts, tooltips, shortcuts, buddies, fixed sizes and
// part of the tab order.
TEST_F(ZelBriskoTest, FormTable)
{
    struct Row
    {
        const char* name;
        const char* className;
        const char* text;
        const char* toolTip;
        const char* shortcut;
    };
    // An empty string means that none is expected. The tooltip is compared for every row, the text
    // only for labels, group boxes and buttons, and the shortcut only for buttons.
    const std::vector<Row> rows = {
        {"mp_GroupBox_info", "QGroupBox", "control", "", ""},
        {"mp_TextLabel_device", "QLabel", "&device", "", ""},
        // the form's tip below the current entry's full text
        {"mp_ComboBox_Camera", "QComboBox", "", "<no device found>\nselect the device. grayed devices are busy, e.g. opened by another application", ""},
        {"mp_pushButton_device_info", "QPushButton", "info", "shows infos about the current device", ""},
        {"mp_TextLabel_image_format", "QLabel", "&format", "", ""},
        {"mp_ComboBox_image_format", "QComboBox", "", "select the source (raw) format of the device", ""},
        {"mp_pushButton_format_info", "QPushButton", "&info", "show infos about currently selected formats", "Alt+I"},
        {"mp_TextLabel_trigger", "QLabel", "&mode", "", ""},
        {"mp_ComboBox_trigger", "QComboBox", "", "select between free-running and triggered mode", ""},
        {"mp_pushButton_soft_trigger", "QPushButton", "&trigger!", "soft-trigger snapshot exposure", "Alt+T"},
        {"mp_frame_status", "QFrame", "", "", ""},
        {"mp_TextLabel_framerate_out", "QLabel", "0 (0)", "average frame rate (in parentheses: estimated maximum frame rate)", ""},
        {"mp_TextLabel_framerate", "QLabel", " fps", "", ""},
        {"mp_line2", "QFrame", "", "", ""},
        {"mp_TextLabel_data_transfer_rate_out", "QLabel", "0.0", "average data traffic", ""},
        {"mp_TextLabel_data_transfer_rate", "QLabel", " MB/s", "", ""},
        {"mp_line", "QFrame", "", "", ""},
        {"mp_label_dropcount", "QLabel", "drop", "", ""},
        {"mp_PixmapLabel_pipe_broken", "QLabel", "", "indicates a data stream stall from the device", ""},
        {"mp_pushButton_run", "QPushButton", "grab", "start or stop image grabbing", ""},
        {"mp_groupBox_settings", "QGroupBox", "config", "", ""},
        {"mp_grbdevice_gui", "KqtgrbDevice", "", "", ""},
        {"mp_pushButton_zelbart", "QPushButton", "", "click for contact information", ""},
        {"mp_groupBox_actions", "QGroupBox", "actions", "", ""},
        {"mp_pushButton_recordavi", "QPushButton", "&record avi...", "record an avi", "Alt+R"},
        {"mp_pushButton_snapshot", "QPushButton", "&snapshot...", "take a snapshot and save to a file", "Alt+S"},
        {"mp_pushButton_prefs", "QPushButton", "&preferences...", "open preferences dialog", "Alt+P"},
        {"mp_pushButton_resize_viewer", "QPushButton", "reset &viewer", "reset viewer window to its default size and position", "Alt+V"},
    };
    auto window = makeWindow();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget* widget = window->findChild<QWidget*>(row.name);
        ASSERT_NE(widget, nullptr);
        // The exact class name, so a subclass in place of the listed class fails.
        EXPECT_STREQ(widget->metaObject()->className(), row.className);
        EXPECT_EQ(widget->toolTip(), row.toolTip);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), row.text);
        }
        if (auto* box = qobject_cast<QGroupBox*>(widget)) {
            EXPECT_EQ(box->title(), row.text);
        }
        // A "&x" in the text makes the shortcut "Alt+X". The device info button's "info" has no
        // ampersand, so its shortcut is empty.
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_EQ(button->text(), row.text);
            EXPECT_EQ(button->shortcut().toString(), row.shortcut);
        }
    }
    // These buddies let Alt+D, Alt+F and Alt+M move the focus to the combo boxes.
    EXPECT_EQ(child<QLabel>(*window, "mp_TextLabel_device")->buddy()->objectName(), "mp_ComboBox_Camera");
    EXPECT_EQ(child<QLabel>(*window, "mp_TextLabel_image_format")->buddy()->objectName(), "mp_ComboBox_image_format");
    EXPECT_EQ(child<QLabel>(*window, "mp_TextLabel_trigger")->buddy()->objectName(), "mp_ComboBox_trigger");
    QLabel* led = child<QLabel>(*window, "mp_PixmapLabel_pipe_broken");
    EXPECT_EQ(led->minimumSize(), QSize(12, 12));
    EXPECT_EQ(led->maximumSize(), QSize(12, 12));
    EXPECT_FALSE(led->pixmap().isNull());
    QPushButton* logo = child<QPushButton>(*window, "mp_pushButton_zelbart");
    EXPECT_EQ(logo->maximumSize(), QSize(54, 72));
    EXPECT_EQ(logo->iconSize(), QSize(50, 68));
    EXPECT_FALSE(logo->icon().isNull());
    // The window's inactive background, checked as an exact color.
    EXPECT_EQ(window->palette().color(QPalette::Inactive, QPalette::Window), QColor(230, 230, 230));
    // Minimum and maximum width are both 300, so the window can never be resized sideways.
    EXPECT_EQ(window->minimumWidth(), 300);
    EXPECT_EQ(window->maximumWidth(), 300);
    EXPECT_EQ(window->maximumHeight(), 550);
    EXPECT_EQ(window->width(), 300);

    // Tab order from the device info button on.
    const char* const order[] = {"mp_pushButton_device_info", "mp_pushButton_format_info", "mp_pushButton_soft_trigger",
                                 "mp_pushButton_recordavi", "mp_pushButton_snapshot", "mp_pushButton_prefs",
                                 "mp_pushButton_resize_viewer", "mp_pushButton_zelbart"};
    // For each pair in the list, walks the focus chain from the first widget, skipping widgets
    // that take no focus, and expects the second widget to be the next one.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        QWidget* next = child<QWidget>(*window, order[i])->nextInFocusChain();
        while (next && next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->objectName(), order[i + 1]) << order[i];
    }
    window->hide();
}

// Pins every method that ZelBrisko declares in its own meta-object. The on_<objectName>_<signal>
// names follow Qt's connect-by-name rule, so renaming a widget or a slot breaks its connection.
TEST_F(ZelBriskoTest, SlotListInOrder)
{
    const char* const slotNames[] = {
        "on_mp_ComboBox_Camera_activated(int)",
        "on_mp_ComboBox_image_format_activated(int)",
        "on_mp_pushButton_run_toggled(bool)",
        "on_mp_pushButton_zelbart_clicked()",
        "on_mp_pushButton_snapshot_pressed()",
        "on_mp_pushButton_recordavi_clicked()",
        "on_mp_pushButton_resize_viewer_clicked()",
        "on_mp_pushButton_soft_trigger_pressed()",
        "on_mp_pushButton_format_info_clicked()",
        "on_mp_pushButton_device_info_clicked()",
        "on_mp_pushButton_prefs_clicked()",
        "on_mp_grbdevice_gui_guiException(QObject*,QString,KxGuiException)",
        "slotRestartGrabber()",
        "slotSnaphostSelected()",
        "slotSnaphostRejected()",
        "slotRecordAviSelected()",
        "slotRecordingDialogClosed()",
        "slotViewerFocusIn(Kqtg2dViewer*)",
        "slotViewerMouseHover(Kqtg2dViewer*,QPoint)",
        "slotViewerMenuRequested(Kqtg2dViewer*,QPoint)",
        "slotViewerMenuActionTriggered(QAction*)",
    };
    const QMetaObject& meta = ZelBrisko::staticMetaObject;
    EXPECT_STREQ(meta.className(), "ZelBrisko");
    // Counting from methodOffset excludes inherited methods. Since every method is then checked to
    // be a slot, the class itself declares no signals or other invokables.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), int(std::size(slotNames)));
    for (int i = 0; i < int(std::size(slotNames)); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        EXPECT_EQ(method.methodSignature().toStdString(), slotNames[i]) << i;
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(method.access(), QMetaMethod::Private);
    }
    // Index 0 is the camera combo slot, and index 18 is slotViewerMouseHover with its two named
    // parameters.
    EXPECT_EQ(meta.method(meta.methodOffset() + 0).parameterNames().value(0), "f_index");
    EXPECT_EQ(meta.method(meta.methodOffset() + 18).parameterNames(), QList<QByteArray>({"fp_this", "f_window_pos"}));
}

TEST_F(ZelBriskoTest, MnemonicsPressButtonsAndFocusCombos)
{
    auto window = makeWindow();
    // Shortcuts with window context fire only while their window is active.
    window->activateWindow();
    // The device controls are disabled with no device open; enable them to see the shortcuts work.
    struct Key
    {
        char key;
        const char* button;
    };
    const std::vector<Key> keys = {{'I', "mp_pushButton_format_info"}, {'T', "mp_pushButton_soft_trigger"},
                                   {'R', "mp_pushButton_recordavi"},   {'S', "mp_pushButton_snapshot"},
                                   {'P', "mp_pushButton_prefs"},       {'V', "mp_pushButton_resize_viewer"}};
    for (const Key& k : keys) {
        QPushButton* button = child<QPushButton>(*window, k.button);
        // The buttons are off or hidden with no device open, and disabled or hidden buttons ignore
        // their shortcuts.
        button->setEnabled(true);
        button->setVisible(true);
        int clicks = 0;
        // Counts pressed signals and is disconnected after each key, so one button's count never
        // includes another's.
        const auto connection = QObject::connect(button, &QPushButton::pressed, [&clicks] { ++clicks; });
        // Uppercase ASCII letters equal Qt's key codes; 'I' is Qt::Key_I.
        QTest::keyClick(window.get(), Qt::Key(k.key), Qt::AltModifier);
        EXPECT_EQ(clicks, 1) << k.button;
        QObject::disconnect(connection);
    }
    struct Focus
    {
        char key;
        const char* combo;
    };
    for (const Focus& f : std::vector<Focus>{{'D', "mp_ComboBox_Camera"}, {'F', "mp_ComboBox_image_format"}, {'M', "mp_ComboBox_trigger"}}) {
        QComboBox* combo = child<QComboBox>(*window, f.combo);
        combo->setEnabled(true);
        combo->setVisible(true);
        // The buddy label must be enabled too for its mnemonic to fire; the ternary picks the
        // label that belongs to this combo.
        child<QLabel>(*window, f.combo == std::string("mp_ComboBox_Camera") ? "mp_TextLabel_device"
                                : f.combo == std::string("mp_ComboBox_trigger") ? "mp_TextLabel_trigger"
                                                                                : "mp_TextLabel_image_format")
            ->setEnabled(true);
        child<QLabel>(*window, "mp_TextLabel_trigger")->setVisible(true);
        QTest::keyClick(window.get(), Qt::Key(f.key), Qt::AltModifier);
        // Alt+letter on a buddy label gives focus to the combo box itself.
        EXPECT_EQ(QApplication::focusWidget(), combo) << f.combo;
    }
    window->hide();
}

// The state with no device at all: a disabled combo showing a placeholder, hidden device settings
// and soft trigger, a disabled status frame and disabled device buttons.
TEST_F(ZelBriskoTest, ClosedStateWithoutDevices)
{
    auto window = makeWindow();
    QComboBox* combo = child<QComboBox>(*window, "mp_ComboBox_Camera");
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(combo->currentText(), "<no device found>");
    EXPECT_FALSE(child<QLabel>(*window, "mp_TextLabel_device")->isEnabled());
    EXPECT_TRUE(child<QGroupBox>(*window, "mp_groupBox_settings")->isHidden());
    EXPECT_TRUE(child<QPushButton>(*window, "mp_pushButton_soft_trigger")->isHidden());
    EXPECT_FALSE(child<QFrame>(*window, "mp_frame_status")->isEnabled());
    for (const char* name : {"mp_pushButton_device_info", "mp_pushButton_format_info", "mp_pushButton_resize_viewer",
                             "mp_pushButton_recordavi", "mp_pushButton_snapshot"})
        EXPECT_FALSE(child<QWidget>(*window, name)->isEnabled()) << name;
    EXPECT_LE(window->height(), 550);
    // With nothing open, closing can go ahead.
    EXPECT_TRUE(window->checkDeviceCanBeClosed());
    window->hide();
}

TEST_F(ZelBriskoTest, GuiErrorRelayKeepsTheLastTextAndDropsItWithoutDevice)
{
    auto window = makeWindow();
    KqtgrbDevice* settings = child<KqtgrbDevice>(*window, "mp_grbdevice_gui");
    // Two errors in a row, the second with an empty message. Only the last one is kept: the
    // message between "guiException" and "in" is empty, which leaves two spaces, and the object
    // name appears twice.
    emit settings->guiException(settings, "slotFirst", std::runtime_error("first"));
    emit settings->guiException(settings, "slotSecond", std::runtime_error(""));
    EXPECT_EQ(window->getGuiErrorText(), "ZelBrisko::guiException  in slotSecond (mp_grbdevice_gui.mp_grbdevice_gui)");
    // With no device, process() returns false without throwing and drops the kept text.
    EXPECT_NO_THROW(EXPECT_FALSE(window->process()));
    EXPECT_EQ(window->getGuiErrorText(), "");
    window->hide();
}

TEST_F(ZelBriskoTest, LastLogLineAndErrorBoxDetails)
{
    zeltest::globalTestLogPath();
    auto window = makeWindow();
    // The path only appears as text in the box details, so it need not exist.
    ZelBrisko::setLogFilePath("/run/zelbart/zelbrisko.log");
    kuLogW << "only a warning" << KuLogStream::endLine;
    // A warning does not count as a last log line; only the error lines logged below do.
    EXPECT_EQ(window->getLastLogLine(), "");

    // Answers the box once it is shown (the window processes pending events before it shows it).
    QString details;
    // Polls every 5 ms while showDeviceErrorBox waits in its own event loop. It copies the details
    // of the visible box and clicks Close, and it keeps running between calls.
    QTimer answerer;
    answerer.setInterval(5);
    QObject::connect(&answerer, &QTimer::timeout, [&details] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                details = box->detailedText();
                box->button(QMessageBox::Close)->click();
                return;
            }
    });
    // start() restarts the running timer, so each call is armed afresh before the next box.
    auto answer = [&answerer] { answerer.start(); };
    answer();
    window->showDeviceErrorBox();
    // With no error line, the details say "no error information", followed by the log file hint.
    EXPECT_EQ(details, "no error information\n(see logfile \"/run/zelbart/zelbrisko.log\" for further details)");

    kuLogE << "first failure" << KuLogStream::endLine;
    kuLogE << "second failure" << KuLogStream::endLine;
    // The most recent error line wins: "second failure", not "first failure".
    EXPECT_EQ(window->getLastLogLine(), "second failure");
    answer();
    window->showDeviceErrorBox();
    EXPECT_EQ(details, "second failure\n(see logfile \"/run/zelbart/zelbrisko.log\" for further details)");

    // With suppression on, no box appears. processEvents gives the timer a chance to find one, and
    // details stays empty.
    window->getPreferences().suppressErrorBox.setValue(true);
    details.clear();
    answer();
    window->showDeviceErrorBox();
    QCoreApplication::processEvents();
    EXPECT_EQ(details, "");
    window->hide();
}

TEST_F(ZelBriskoTest, PipeBrokenIndicatorSwitchesTheLed)
{
    auto window = makeWindow();
    QLabel* led = child<QLabel>(*window, "mp_PixmapLabel_pipe_broken");
    // Pixels are compared as QImage, since QPixmap offers no pixel equality.
    const QImage off = led->pixmap().toImage();
    window->setPipeBrokenIndicator(true);
    const QImage on = led->pixmap().toImage();
    EXPECT_NE(on, off);
    // The "on" state is exactly the resource image, and false brings back the very first pixmap.
    EXPECT_EQ(on, QPixmap(":/artwork/blue_led_on_greyback.png").toImage());
    window->setPipeBrokenIndicator(false);
    EXPECT_EQ(led->pixmap().toImage(), off);
    window->hide();
}

TEST_F(ZelBriskoTest, StatusFiguresShowWholeInTheFixedWidth)
{
    // The window is 300 pixels wide whatever the figures: the widest the status line meets (a small
    // region streaming thousands of frames a second, the data rate property's limit) show whole at
    // the window's font, right-aligned labels clip nothing on their left.
    struct Case
    {
        QString frameRate;
        QString dataRate;
    };
    // Each case is a pair of texts from the window's own formatting functions; the third case uses
    // the largest values.
    const std::vector<Case> cases = {
        {zelBriskoFrameRateText(29.4, 29.6), zelBriskoDataRateText(10495680)},
        {zelBriskoFrameRateText(4341.0, 29.0), zelBriskoDataRateText(1571300000)},
        {zelBriskoFrameRateText(9999.0, 999.0), zelBriskoDataRateText(2147483647)},
    };
    auto window = makeWindow();
    // Shown, so the layout gives real geometry to measure.
    window->show();
    QLabel* frameRate = child<QLabel>(*window, "mp_TextLabel_framerate_out");
    QLabel* dataRate = child<QLabel>(*window, "mp_TextLabel_data_transfer_rate_out");
    for (const Case& c : cases) {
        frameRate->setText(c.frameRate);
        dataRate->setText(c.dataRate);
        // Handles the text changes, then applies the layout, so the sizes reflect the new texts
        // before they are measured.
        QApplication::processEvents();
        window->layout()->activate();
        EXPECT_EQ(window->width(), 300);
        for (QLabel* label : {frameRate, dataRate, child<QLabel>(*window, "mp_TextLabel_framerate"),
                              child<QLabel>(*window, "mp_TextLabel_data_transfer_rate"),
                              child<QLabel>(*window, "mp_label_dropcount")}) {
            // The label's content area is at least as wide as its text at the label's own font.
            EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(label->text()))
                << label->objectName().toStdString() << " \"" << label->text().toStdString() << "\"";
        }
        QPushButton* run = child<QPushButton>(*window, "mp_pushButton_run");
        EXPECT_GE(run->width(), run->fontMetrics().horizontalAdvance(run->text()));
        // The right edge of the run button, mapped into window coordinates, must not pass the
        // window's width.
        EXPECT_LE(run->mapTo(window.get(), QPoint(run->width(), 0)).x(), window->width());  // inside the window
    }
    window->hide();
}

} // namespace

#include "hardware/khwpnpenumeratorfilter.h"
#include "hardware/khwpnpmanager.h"
#include "sim/simpnpenumerator.h"

namespace {

// Filter predicate that lets every device key through.
bool acceptAll(const KhwDeviceKey&)
{
    return true;
}

// The camera combo box tracks the list that manager.poll() produces through the filter. The list
// shows a select entry, or none with auto-open, and a placeholder when no device is found.
TEST_F(ZelBriskoTest, DeviceComboFollowsThePlugAndPlayList)
{
    KhwPnpManager manager;
    sim::SimPnpEnumerator enumerator;
    KhwPnpEnumeratorFilter filter(&acceptAll);
    filter.addEnumerator(&enumerator);

    // One USB and one Ethernet key. The combo box shows the first as name, serial number padded to
    // six digits, and its place and count: "cam #000012 (1/2)".
    const KhwDeviceKey a = sim::SimPnpEnumerator::makeKey(KhwDeviceKey::USB, 0x7A3E, 0x0101, "cam", 12);
    const KhwDeviceKey b = sim::SimPnpEnumerator::makeKey(KhwDeviceKey::ETH, 0x7A3E, 0x0201, "eth", 13, true);
    // The window is given the filter, so it sees what the enumerator lists.
    auto windowWithFilter = std::make_unique<ZelBrisko>(0u, &filter, nullptr, Qt::WindowFlags(0x7101));
    QComboBox* combo = child<QComboBox>(*windowWithFilter, "mp_ComboBox_Camera");
    EXPECT_FALSE(combo->isEnabled());

    enumerator.setNextList(KhwDeviceKeyList{a, b});
    manager.poll();
    EXPECT_TRUE(combo->isEnabled());
    // The select entry plus one entry per device; the select entry carries the count, "(2 found)".
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(combo->itemText(0), "<select device> (2 found)");
    EXPECT_EQ(combo->itemText(1), "cam #000012 (1/2)");
    // Each device entry keeps its key as UserRole data, so a selection maps back to the device.
    EXPECT_EQ(combo->itemData(2, Qt::UserRole).value<KhwDeviceKey>(), b);

    // With auto-open the select entry goes.
    windowWithFilter->getPreferences().autoOpenDevices.setValue(true);
    // With auto-open, the rebuilt list holds only the devices and nothing is selected (-1).
    windowWithFilter->updateDeviceComboBox();
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentIndex(), -1);

    // An empty list disables the combo box and brings back the placeholder.
    enumerator.setNextList(KhwDeviceKeyList{});
    manager.poll();
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_EQ(combo->currentText(), "<no device found>");

    // Closing with rememberKey keeps the key of the open device (none here).
    windowWithFilter->closeDevice(true);
    // With no device open, closeDevice(true) leaves the remembered key as a default key.
    EXPECT_EQ(windowWithFilter->getRememberedDeviceKey(), KhwDeviceKey());
    // The window is destroyed before the manager and the filter, which were declared first, so the
    // poll below runs after it is gone.
    windowWithFilter.reset();
    // The window is gone: polling reaches nothing of it.
    enumerator.setNextList(KhwDeviceKeyList{a});
    EXPECT_NO_FATAL_FAILURE(manager.poll());
}

} // namespace

namespace {

TEST_F(ZelBriskoTest, BothBusesDisabledAsksQuitOrIgnore)
{
    // Written once before the loop. Each round resets the PnP state and the application, so both
    // rounds read the file the same way.
    std::ofstream(home.grabberSettingsPath())
        << "[KGRBDEVICE_PNP]\nSUPPORT_LOC_B = 0\nSUPPORT_USB_B = 0\nSUPPORT_ETH_B = 0\n";
    for (const char* answer : {"Ignore", "Quit"}) {
        SCOPED_TRACE(answer);
        KgrbDevice::resetPnpState();
        KqtuApplication::resetForTests();
        QString text;
        QTimer answerer;
        answerer.setInterval(5);
        // Clicks the button whose text equals this round's answer.
        QObject::connect(&answerer, &QTimer::timeout, [&text, answer] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    text = box->text();
                    for (QAbstractButton* button : box->buttons())
                        if (button->text() == answer)
                            button->click();
                }
        });
        // Started before makeWindow, because the question is asked inside the constructor.
        answerer.start();
        const zeltest::LogCapture capture(KULOG_INFO);
        auto window = makeWindow();
        answerer.stop();
        // The exact text, trailing spaces and line breaks included.
        EXPECT_EQ(text, "Support for USB and Ethernet devices \nis globally disabled. \nPlease adapt configuration! \n");
        const bool quit = std::string(answer) == "Quit";
        // Quit stops the application and leaves the window hidden; Ignore keeps both going.
        EXPECT_EQ(KqtuApplication::isRunning(), !quit);
        EXPECT_EQ(window->isVisible(), !quit);
        const std::vector<std::string> lines = capture.lines();
        // The exit line is logged exactly once on Quit and never on Ignore.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "I ZelBrisko: exiting, insufficient device bus support"),
                  quit ? 1 : 0);
        window->hide();
    }
}

TEST_F(ZelBriskoTest, OneBusIsEnoughForNoQuestion)
{
    // Ethernet alone is enabled, so the two-bus question is not asked.
    std::ofstream(home.grabberSettingsPath())
        << "[KGRBDEVICE_PNP]\nSUPPORT_LOC_B = 0\nSUPPORT_USB_B = 0\nSUPPORT_ETH_B = 1\n";
    KgrbDevice::resetPnpState();
    KgrbDevice::setEthernetEnumerator(nullptr);
    auto window = makeWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(KqtuApplication::isRunning());
    window->hide();
}

} // namespace

namespace {

TEST_F(ZelBriskoTest, ShutdownFlagShowsTheShutdownBoxInstead)
{
    auto window = makeWindow();
    QString title;
    QString text;
    QTimer answerer;
    answerer.setInterval(5);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                title = box->windowTitle();
                text = box->text();
                box->button(QMessageBox::Ok)->click();
            }
    });
    answerer.start();
    // With the shutdown flag set, the error box call shows the shutdown notice instead of an
    // error.
    window->setDeviceShutdown(true);
    window->showDeviceErrorBox();
    EXPECT_EQ(title, "Device Shutdown");
    EXPECT_EQ(text, "Device is shutting down... \n\nPlease wait for the status LED going off \nbefore unplugging the device!\n");
    // Closing the device clears the flag: the next error is an error again.
    window->getPreferences().suppressErrorBox.setValue(true);
    title.clear();
    window->showDeviceErrorBox();
    QCoreApplication::processEvents();
    EXPECT_EQ(title, "");
    window->hide();
}

} // namespace
