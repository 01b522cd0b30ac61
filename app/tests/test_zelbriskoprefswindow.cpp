// The main window's preferences dialog and record dialog: the dialog is the applied preference set,
// opens from its button, and what it applies reaches the window (the codec reaches the writer) and
// the preference file; the renderer the window writes back is no pending edit.
#include "app/kqtcodecchooser.h"
#include "app/kqtrecorddialog.h"
#include "app/tests/modaldriver.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "foundation/log/tests/logcapture.h"
#include "platform/vfw/vfw.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>

#include <filesystem>
#include <fstream>

namespace {

using apptest::DeviceFixture;

const int kDib = int(KmmAviWriter::kCodecUncompressed);

class ZelBriskoPrefsWindow : public DeviceFixture
{
protected:
    template <class T>
    T* pref(const char* name)
    {
        T* widget = window->getPreferencesDialog().findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    bool applyEnabled() { return pref<QPushButton>("mp_pushButton_apply")->isEnabled(); }
};

// Both dialogs are children of the window, built hidden; the preferences button opens the dialog
// that holds the preferences in force; a box ticked there and confirmed is in the file at the end.
TEST_F(ZelBriskoPrefsWindow, TheDialogsAreTheWindowsAndTheButtonOpensThePreferences)
{
    makeWindow();
    KqtRecordDialog* record = window->getRecordDialog();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->parentWidget(), window.get());
    const Qt::WindowFlags hints = Qt::FramelessWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    EXPECT_EQ(record->windowFlags() & hints, hints);
    EXPECT_TRUE(record->isModal());
    EXPECT_FALSE(record->isVisible());

    ZelBriskoPrefs& dialog = window->getPreferencesDialog();
    EXPECT_EQ(static_cast<ZelBriskoPrefsProperties*>(&dialog), &window->getPreferences());
    EXPECT_EQ(dialog.parentWidget(), window.get());
    EXPECT_FALSE(dialog.isVisible());
    auto* button = child<QPushButton>("mp_pushButton_prefs");
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Preferences"));

    ASSERT_FALSE(window->getPreferences().stayOnTop.getValue());
    pref<QCheckBox>("mp_checkBox_stay_on_top")->click();
    EXPECT_FALSE(window->getPreferences().stayOnTop.getValue());
    pref<QPushButton>("mp_pushButton_ok")->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(window->getPreferences().stayOnTop.getValue());

    window.reset();
    ZelBriskoPrefsProperties stored;
    KuIniReader ini(home.iniPath(), false, KuIniReader::MODE_READ_ONLY, false);
    stored.readConfig(ini);
    EXPECT_TRUE(stored.stayOnTop.getValue());
}

// The codec chosen in the dialog reaches the writer when it is applied, and the recording format
// is chosen again for it: a DIB stores its rows bottom-up.
TEST_F(ZelBriskoPrefsWindow, TheCodecAppliedInTheDialogReachesTheWriter)
{
    KqtCodecChooser::Installation chooser;
    startServer();
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_EQ(window->getAviWriter().getCodec(), uint32_t(ZelBriskoPrefsProperties::CODEC_ZELM));
    EXPECT_EQ(window->getAviInputFormat().getModifier() & kip::VERTICAL_MIRRORED, 0u);

    child<QPushButton>("mp_pushButton_prefs")->click();
    apptest::whenModal([](QWidget* chooserDialog) {
        EXPECT_EQ(chooserDialog->windowTitle(), QStringLiteral("Select Codec"));
        auto* combo = chooserDialog->findChild<QComboBox*>(QStringLiteral("mp_comboBox_compressor"));
        combo->setCurrentIndex(combo->findData(uint(kDib)));
        chooserDialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    pref<QPushButton>("mp_pushButton_codec_select")->click();
    EXPECT_EQ(pref<QLabel>("mp_textLabel_codec_out")->text(), QStringLiteral("DIB\\20"));
    // Not applied yet.
    EXPECT_EQ(window->getAviWriter().getCodec(), uint32_t(ZelBriskoPrefsProperties::CODEC_ZELM));
    pref<QPushButton>("mp_pushButton_ok")->click();
    EXPECT_EQ(window->getAviWriter().getCodec(), uint32_t(kDib));
    EXPECT_EQ(window->getAviInputFormat().getColorFormat(), kip::GRAY_8_BYTE);
    EXPECT_EQ(window->getAviInputFormat().getModifier() & kip::VERTICAL_MIRRORED, uint32_t(kip::VERTICAL_MIRRORED));
}

// A renderer that cannot be made: the viewer falls back, the window writes the one in use into the
// preferences, and the open dialog shows it without a pending edit.
TEST_F(ZelBriskoPrefsWindow, TheRendererWrittenBackLeavesApplyDisabled)
{
    const apptest::BrokenD3d9Renderer broken;
    startServer();
    makeWindow(0, [](ZelBriskoPrefsProperties& prefs) { prefs.renderer.setValue(PROPID_RENDERER_D3D9); });
    ASSERT_EQ(window->getPreferences().renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_D3D9));
    child<QPushButton>("mp_pushButton_prefs")->click();
    EXPECT_FALSE(applyEnabled());

    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_EQ(window->getViewers().front().viewer->getRenderer(), Kqtg2dViewer::QTIMAGE);
    EXPECT_EQ(window->getPreferences().renderer.getValue(), static_cast<unsigned long>(PROPID_RENDERER_QTIMAGE));
    auto* combo = pref<QComboBox>("mp_comboBox_renderer");
    EXPECT_NE(combo->currentText().indexOf(QStringLiteral("QTIMAGE"), 0, Qt::CaseInsensitive), -1)
        << combo->currentText().toStdString();
    EXPECT_FALSE(applyEnabled());
}

// A codec in the file that no compressor here takes ("banana!!", read as 'bana'): said once as a
// warning (the log writes the terminal too), replaced by the default, which records, and the file
// holds the default once the window has stored the preferences.
TEST_F(ZelBriskoPrefsWindow, ACodecNoCompressorTakesIsSaidAndTheDefaultRecords)
{
    std::filesystem::create_directories(std::filesystem::path(home.iniPath()).parent_path());
    std::ofstream(home.iniPath()) << "[ZELBRISKO_PREFERENCES]\nAVI_CODEC_I = banana!!\nSTAY_ON_TOP_B = true\n";
    const zeltest::LogCapture capture(KULOG_WARNING);
    startServer();
    makeWindow();
    EXPECT_EQ(window->getAviWriter().getCodec(), uint32_t(ZelBriskoPrefsProperties::CODEC_ZELM));
    EXPECT_TRUE(window->getPreferences().stayOnTop.getValue()) << "the other values are read";
    size_t said = 0;
    for (const std::string& line : capture.lines())
        said += line.find("no compressor for the avi codec 'bana', using default value 'zelm'") != std::string::npos;
    EXPECT_EQ(said, 1u);

    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    child<QPushButton>("mp_pushButton_run")->setChecked(true);
    auto* record = child<QPushButton>("mp_pushButton_recordavi");
    EXPECT_TRUE(runUntil([&] { return record->isEnabled(); })) << record->toolTip().toStdString();
    child<QPushButton>("mp_pushButton_run")->setChecked(false);
    window.reset();
    const std::string ini = zeltest::readFile(home.iniPath());
    EXPECT_NE(ini.find("AVI_CODEC_I = zelm"), std::string::npos) << ini;
}

} // namespace
