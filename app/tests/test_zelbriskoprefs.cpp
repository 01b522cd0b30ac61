// The preferences dialog: its bindings, the Apply rule, OK / Cancel / Apply against the applied set
// and its listeners, codec selection through the chooser, the data path, and the values the main
// window writes into the applied set.

#include "app/zelbriskoprefs.h"

#include "app/kqtcodecchooser.h"
#include "app/tests/modaldriver.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/tests/guitestsupport.h"
#include "platform/tests/testsupport.h"
#include "platform/vfw/vfw.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::mmioFOURCC;

// These are the codec codes the chooser carries as combo item data; kDIB's text in the codec label
// is "DIB\20", its trailing space byte written as a backslash and two hex digits.
const int kMJPG = int(mmioFOURCC('M', 'J', 'P', 'G'));
const int kDIB = int(mmioFOURCC('D', 'I', 'B', ' '));
// The attribute bit that sawValueOf looks for in each notification; records without it are
// ignored.
constexpr uint32_t kValue = 0x10000;

// What the applied set announces to its listeners (the main window).
struct AttribSpy : KuCallbackSink<KuPropertyAttribsChangedCallback>
{
    // Records every notification in arrival order; tests clear seen before the step they check, so
    // older records do not count.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override
    {
        seen.emplace_back(record.id, record.bits);
        return KuEmpty();
    }
    // True when any record names id with the kValue bit set, however many other records there are.
    bool sawValueOf(uint32_t id) const
    {
        return std::any_of(seen.begin(), seen.end(),
                           [id](const auto& s) { return s.first == id && (s.second & kValue); });
    }
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};

class PrefsDialogTest : public ::testing::Test
{
protected:
    PrefsDialogTest()
    {
        // Hiding the dialog must not end the application's event loops.
        QApplication::setQuitOnLastWindowClosed(false);
        // The qualified name picks the callback source's connect over the one the dialog inherits
        // from QObject; spy is registered before any test step so every announcement of the
        // applied set reaches it.
        prefs.ZelBriskoPrefs::tAttribsChangedSource::connect(&spy);
    }
    // Undoes the constructor: the sink leaves the source, the quit flag is restored only after the
    // posted events have run, and the application state is reset for the next test.
    ~PrefsDialogTest() override
    {
        prefs.ZelBriskoPrefs::tAttribsChangedSource::unregisterSink(&spy);
        // The application's last-window check, queued by the hides, runs while it is still off.
        QCoreApplication::sendPostedEvents();
        QApplication::setQuitOnLastWindowClosed(true);
        KqtuApplication::resetForTests();
    }

    // A widget of the form by its object name.
    template <class T>
    T* w(const char* name) const
    {
        // findChild searches all descendants by object name; a missing or mistyped name fails the
        // test with that name and returns nullptr.
        T* widget = prefs.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Apply's enabled state is how the dialog marks that the edited set differs from the applied
    // one, so the tests read it instead of comparing sets.
    bool applyEnabled() const { return w<QPushButton>("mp_pushButton_apply")->isEnabled(); }
    // Chooses a compressor in the next "Select Codec" dialog (slider -1: untouched).
    static void chooseCodec(int codec, int slider)
    {
        // whenModal queues the handler for the next modal dialog, so chooseCodec must run before
        // the click that opens the chooser; the handler picks the entry whose item data equals the
        // codec code.
        apptest::whenModal([codec, slider](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select Codec"));
            auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("mp_comboBox_compressor"));
            combo->setCurrentIndex(combo->findData(uint(codec)));
            if (slider >= 0)
                dialog->findChild<QSlider*>(QStringLiteral("mp_slider_quality"))->setValue(slider);
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
    }
    static int recordQuality(const KuDataBuffer<unsigned char>& block)
    {
        // The block is decoded only when it holds at least kSize bytes; a shorter or empty block
        // yields -100, which differs from every quality these tests expect.
        return block.getLength() >= platform::COMPVARS::kSize ? platform::COMPVARS::read(block.getConstPtr()).lQ
                                                               : -100;
    }

    // The application object exists before the dialog is built.
    const bool m_appReady = (guitest::app(), true);
    AttribSpy spy;
    // Declared after m_appReady and spy, so it is built once the application exists and destroyed
    // before spy.
    ZelBriskoPrefs prefs;
};

TEST_F(PrefsDialogTest, TheFormBindsTenWidgetsToTheEditedSet)
{
    // A fresh dialog is hidden with Apply off, since the edited set starts equal to the applied
    // one.
    EXPECT_EQ(prefs.windowTitle(), QStringLiteral("Preferences"));
    EXPECT_FALSE(prefs.isVisible());
    EXPECT_TRUE(w<QPushButton>("mp_pushButton_codec_select")->isEnabled());
    EXPECT_FALSE(applyEnabled());
    EXPECT_TRUE(prefs.windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint));
    // Each bound widget's tooltip must end with its property name in parentheses on a line of its
    // own, e.g. a trailing "\n(STAY_ON_TOP_B)".
    const std::vector<std::pair<QWidget*, const char*>> bound = {
        {w<QCheckBox>("mp_checkBox_stay_on_top"), "STAY_ON_TOP_B"},
        {w<QCheckBox>("mp_checkBox_ask_filenames"), "ASK_FILENAMES_B"},
        {w<QCheckBox>("mp_checkBox_suppress_error_box"), "SUPPRESS_ERROR_BOX_B"},
        {w<QLabel>("mp_textLabel_codec_out"), "AVI_CODEC_I"},
        {w<QComboBox>("mp_comboBox_renderer"), "RENDERER_E"},
        {w<QCheckBox>("mp_checkBox_vsync"), "RENDERER_VSYNC_B"},
        {w<QCheckBox>("mp_checkBox_suppress_settings_confirm_boxes"), "SUPPRESS_SETTINGS_CONFIRM_BOXES_B"},
        {w<QLineEdit>("mp_lineEdit_defpath"), "DEFAULT_DATA_PATH_S"},
        {w<QCheckBox>("mp_checkBox_auto_open_devices"), "AUTO_OPEN_DEVICES_B"},
        {w<QCheckBox>("mp_checkBox_auto_start_grabbing"), "AUTO_START_GRABBING_B"},
    };
    for (const auto& [widget, name] : bound)
        EXPECT_TRUE(widget->toolTip().endsWith(QStringLiteral("\n(%1)").arg(QLatin1String(name))))
            << name << ": " << widget->toolTip().toStdString();
    // The values shown are the applied ones.
    prefs.setValue<PROPID_AVI_CODEC_I>(ZelBriskoPrefsProperties::CODEC_ZELM);
    prefs.setValue<PROPID_ASK_FILENAMES_B>(false);
    prefs.show();
    EXPECT_EQ(w<QLabel>("mp_textLabel_codec_out")->text(), QStringLiteral("zelm"));
    EXPECT_FALSE(w<QCheckBox>("mp_checkBox_ask_filenames")->isChecked());
}

// Every check box: one toggle is an edit, a second toggle takes it back.
TEST_F(PrefsDialogTest, AToggleEnablesApplyAndASecondToggleDisablesItAgain)
{
    prefs.show();
    for (QCheckBox* box : {w<QCheckBox>("mp_checkBox_stay_on_top"), w<QCheckBox>("mp_checkBox_ask_filenames"),
                           w<QCheckBox>("mp_checkBox_suppress_error_box"), w<QCheckBox>("mp_checkBox_vsync"),
                           w<QCheckBox>("mp_checkBox_suppress_settings_confirm_boxes"), w<QCheckBox>("mp_checkBox_auto_open_devices"),
                           w<QCheckBox>("mp_checkBox_auto_start_grabbing")}) {
        SCOPED_TRACE(box->objectName().toStdString());
        // Each box is clicked twice so the form is back at the applied values, and Apply off,
        // before the next box.
        box->click();
        EXPECT_TRUE(applyEnabled());
        box->click();
        EXPECT_FALSE(applyEnabled());
    }
    // A path typed and typed back.
    w<QLineEdit>("mp_lineEdit_defpath")->setText(QStringLiteral("/data"));
    EXPECT_TRUE(applyEnabled());
    // Emptying the path restores the applied value, so Apply turns off again: Apply follows
    // equality with the applied set, not the number of edits made.
    w<QLineEdit>("mp_lineEdit_defpath")->setText(QString());
    EXPECT_FALSE(applyEnabled());
    // The form writes only into its own copy, so no edit reaches the listeners.
    EXPECT_TRUE(spy.seen.empty()) << "edits reached the applied set";
}

TEST_F(PrefsDialogTest, OkWithoutChangesOnlyHides)
{
    // Collects log lines for the test's scope so the absence of the apply message can be checked.
    zeltest::LogCapture log(2);
    prefs.show();
    // With the edited set equal to the applied one, OK hides the dialog without copying,
    // announcing or logging.
    w<QPushButton>("mp_pushButton_ok")->click();
    EXPECT_FALSE(prefs.isVisible());
    EXPECT_TRUE(spy.seen.empty());
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("applying new preferences"), std::string::npos) << line;
}

TEST_F(PrefsDialogTest, OkAndApplyCopyTheEditsIntoTheAppliedSet)
{
    zeltest::LogCapture log(2);
    // Apply runs first and leaves the dialog open; OK then runs after a fresh show, so before is
    // read again each round and the toggle flips whatever the previous round applied.
    for (QPushButton* button : {w<QPushButton>("mp_pushButton_apply"), w<QPushButton>("mp_pushButton_ok")}) {
        SCOPED_TRACE(button->objectName().toStdString());
        spy.seen.clear();
        prefs.show();
        const bool before = prefs.stayOnTop.getValue();
        w<QCheckBox>("mp_checkBox_stay_on_top")->click();
        // The button's object name serves as a distinct path each round, so the path check always
        // sees a new value.
        w<QLineEdit>("mp_lineEdit_defpath")->setText(button->objectName());
        EXPECT_EQ(prefs.stayOnTop.getValue(), before) << "applied before Apply";
        button->click();
        EXPECT_EQ(prefs.stayOnTop.getValue(), !before);
        EXPECT_EQ(prefs.defaultDataPath.getValue(), button->objectName().toStdString());
        EXPECT_TRUE(spy.sawValueOf(PROPID_STAY_ON_TOP_B));
        EXPECT_TRUE(spy.sawValueOf(PROPID_DEFAULT_DATA_PATH_S));
        // Only changed properties are announced; ASK_FILENAMES_B is copied unchanged and must not
        // appear.
        EXPECT_FALSE(spy.sawValueOf(PROPID_ASK_FILENAMES_B));
        EXPECT_FALSE(applyEnabled());
        EXPECT_EQ(prefs.isVisible(), button == w<QPushButton>("mp_pushButton_apply"));
    }
    const std::vector<std::string> lines = log.lines();
    // rfind at position 0 is a prefix test; a line counts when it starts with the apply message
    // and lists STAY_ON_TOP_B, so one line per button press gives 2.
    const auto applying = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("I ZelBriskoPrefs: applying new preferences:\n", 0) == 0 &&
               line.find("STAY_ON_TOP_B=") != std::string::npos;
    });
    EXPECT_EQ(applying, 2);
}

TEST_F(PrefsDialogTest, CancelThenReopenShowsTheAppliedValues)
{
    // Set before show so the form starts from "/applied" and Cancel has a non-empty value to keep.
    prefs.setValue<PROPID_DEFAULT_DATA_PATH_S>(std::string("/applied"));
    prefs.show();
    spy.seen.clear();
    w<QCheckBox>("mp_checkBox_suppress_error_box")->click();
    w<QLineEdit>("mp_lineEdit_defpath")->setText(QStringLiteral("/edited"));
    ASSERT_TRUE(applyEnabled());
    // Cancel hides without copying: the applied values and the listener record stay as they were.
    w<QPushButton>("mp_pushButton_cancel")->click();
    EXPECT_FALSE(prefs.isVisible());
    EXPECT_FALSE(prefs.suppressErrorBox.getValue());
    EXPECT_EQ(prefs.defaultDataPath.getValue(), "/applied");
    EXPECT_TRUE(spy.seen.empty());

    // Reopening rebuilds the form from the applied set, dropping the cancelled check and path.
    prefs.show();
    EXPECT_TRUE(prefs.isVisible());
    EXPECT_FALSE(w<QCheckBox>("mp_checkBox_suppress_error_box")->isChecked());
    EXPECT_EQ(w<QLineEdit>("mp_lineEdit_defpath")->text(), QStringLiteral("/applied"));
    EXPECT_FALSE(applyEnabled());
}

TEST_F(PrefsDialogTest, ACodecChosenInTheChooserIsAppliedWithItsSettings)
{
    KqtCodecChooser::Installation chooser;
    prefs.setValue<PROPID_AVI_CODEC_I>(kDIB);
    prefs.show();

    // Cancelled: nothing changes.
    apptest::whenModal([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
    // The rejected chooser leaves the label and Apply unchanged, so the label still shows the
    // applied kDIB.
    w<QPushButton>("mp_pushButton_codec_select")->click();
    EXPECT_FALSE(applyEnabled());
    EXPECT_EQ(w<QLabel>("mp_textLabel_codec_out")->text(), QStringLiteral("DIB\\20"));

    // Another codec: the label shows it, Apply takes it with its settings block.
    chooseCodec(kMJPG, 50);
    w<QPushButton>("mp_pushButton_codec_select")->click();
    // The chosen codec shows at once in the label, but aviCodec keeps kDIB until Apply copies the
    // edit.
    EXPECT_EQ(w<QLabel>("mp_textLabel_codec_out")->text(), QStringLiteral("MJPG"));
    EXPECT_TRUE(applyEnabled());
    EXPECT_EQ(prefs.aviCodec.getValue(), kDIB);
    w<QPushButton>("mp_pushButton_apply")->click();
    EXPECT_EQ(prefs.aviCodec.getValue(), kMJPG);
    // The settings block travels with the codec: slider 50 is stored as quality 5000, and slider
    // 80 below gives 8000, the slider value times 100.
    EXPECT_EQ(recordQuality(prefs.aviCodecConfig), 5000);
    EXPECT_TRUE(spy.sawValueOf(PROPID_AVI_CODEC_I));

    // The same codec chosen again with the same settings: no edit.
    chooseCodec(kMJPG, -1);
    // With the slider untouched, codec and block both match the applied ones, so no edit results.
    w<QPushButton>("mp_pushButton_codec_select")->click();
    EXPECT_FALSE(applyEnabled());

    // The same codec with other settings: Apply, and OK tells the listeners of the unchanged code.
    chooseCodec(kMJPG, 80);
    w<QPushButton>("mp_pushButton_codec_select")->click();
    EXPECT_TRUE(applyEnabled());
    spy.seen.clear();
    // OK copies the new block and announces AVI_CODEC_I although the code stays kMJPG, the block
    // having changed with it.
    w<QPushButton>("mp_pushButton_ok")->click();
    EXPECT_EQ(prefs.aviCodec.getValue(), kMJPG);
    EXPECT_EQ(recordQuality(prefs.aviCodecConfig), 8000);
    EXPECT_TRUE(spy.sawValueOf(PROPID_AVI_CODEC_I));
    EXPECT_FALSE(prefs.isVisible());
}

TEST(PrefsDataPath, AChosenFolderBecomesTheDataPath)
{
    struct Case
    {
        const char* chosen;
        const char* path;
    };
    // One trailing slash is dropped unless the whole path is "/", and every other character, a
    // backslash included, is kept; an empty choice stays empty, so "//" becomes "/" and "/data//"
    // becomes "/data/".
    const std::vector<Case> cases = {
        {"/", "/"},                 // the root stays the root
        {"//", "/"},                // one trailing slash only
        {"/data/", "/data"},
        {"/data", "/data"},
        {"/data//", "/data/"},
        {"/a\\b/", "/a\\b"},        // a backslash is part of a name here
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zelBriskoChosenDataPath(QString::fromUtf8(c.chosen)).toStdString(), c.path) << c.chosen;
}

TEST_F(PrefsDialogTest, ThePathDialogSetsClearsAndKeepsTheRoot)
{
    // A real folder, since accepting the file dialog checks that the chosen folder exists.
    zeltest::TempDir dir;
    prefs.setValue<PROPID_DEFAULT_DATA_PATH_S>(std::string(dir.path()));
    prefs.show();

    struct Case
    {
        QString folder; // empty: cancel
        std::string path;
    };
    // The cases run in order against one open dialog: cancel keeps the applied path, then the
    // root, then a subfolder of dir.
    const std::vector<Case> cases = {
        {QString(), std::string(dir.path())},
        {QStringLiteral("/"), "/"},
        {QString::fromStdString(dir / "sub"), dir / "sub"},
    };
    // Created after the case list, which holds only names, but before the loop, since the folder
    // must exist when the dialog checks it.
    std::filesystem::create_directory(dir / "sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QString title;
        // title is captured by reference so it can be checked after the modal run; the case is
        // copied because the handler runs later.
        apptest::whenModal([&title, c](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            if (c.folder.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(c.folder);
            static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept: checks the folder, then accepts
        });
        w<QPushButton>("mp_pushButton_defpath_select")->click();
        EXPECT_EQ(title, QStringLiteral("Select Default Data Path"));
        EXPECT_EQ(w<QLineEdit>("mp_lineEdit_defpath")->text().toStdString(), c.path);
        // Apply compares with the applied path: off after the cancel, on after "/" and after the
        // subfolder.
        EXPECT_EQ(applyEnabled(), c.path != dir.path());
    }
    // Clearing gives an empty path, which differs from the applied one, and OK then stores it.
    w<QPushButton>("mp_pushButton_defpath_clear")->click();
    EXPECT_TRUE(w<QLineEdit>("mp_lineEdit_defpath")->text().isEmpty());
    EXPECT_TRUE(applyEnabled());
    w<QPushButton>("mp_pushButton_ok")->click();
    EXPECT_EQ(prefs.defaultDataPath.getValue(), "");
}

// Values the main window stores (the renderer in use, the window position) appear in the dialog
// without counting as an edit; a pending edit stays pending.
TEST_F(PrefsDialogTest, ValuesWrittenByTheWindowFollowIntoTheDialog)
{
    prefs.show();
    // The value is PROPID_RENDERER_D3D9 plus the renderer number, so 2 gives QTIMAGE; the combo
    // follows without an edit being counted.
    prefs.setRenderer(2);
    EXPECT_EQ(prefs.renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_QTIMAGE));
    EXPECT_EQ(w<QComboBox>("mp_comboBox_renderer")->currentText(), QStringLiteral("QtImage"));
    EXPECT_FALSE(applyEnabled());

    // A window position written into the applied set does not count as an edit either.
    prefs.setValueClipped<PROPID_CONTROL_WINDOW_POS_POINT_I>(KuPoint<int>(33, 44));
    EXPECT_FALSE(applyEnabled());

    w<QCheckBox>("mp_checkBox_vsync")->click();
    // With the vsync edit pending, a new window position keeps Apply on, and Apply then carries
    // both the written position and the edit.
    prefs.setValueClipped<PROPID_CONTROL_WINDOW_POS_POINT_I>(KuPoint<int>(55, 66));
    EXPECT_TRUE(applyEnabled());
    w<QPushButton>("mp_pushButton_apply")->click();
    EXPECT_EQ(prefs.controlWindowPos.getValue(), KuPoint<int>(55, 66));
    EXPECT_TRUE(prefs.rendererVsync.getValue());

    // Renderers the property refuses are ignored.
    spy.seen.clear();
    // Numbers outside 0 to 3, and numbers within it whose renderer is not usable, leave the
    // renderer and the listener record untouched.
    for (int refused : {-1, 4, 0x10000}) {
        prefs.setRenderer(refused);
        EXPECT_EQ(prefs.renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_QTIMAGE)) << refused;
    }
    for (int number = 0; number < 4; ++number) {
        if (!ZelBriskoPrefsProperties::usableRenderers().count(number)) {
            prefs.setRenderer(number);
            EXPECT_EQ(prefs.renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_QTIMAGE)) << number;
        }
    }
    EXPECT_TRUE(spy.seen.empty());
}

} // namespace
