// The defective pixel dialog: its form, the twelve bindings with their frames, the widgets following
// the acquisition, the restart under one hold of the lock, and the shortcuts.

#include "gui/kqtipdpmconfigdialog.h"
#include "gui/tests/panelfixture.h"

#include "foundation/properties/kupropids.h"
#include "image/correction/kipdefectivepixelmanagementconfigs.h"
#include "platform/tests/testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::enumValueId;

// Every DPM property the dialog binds.
const std::initializer_list<uint32_t> kDpmIds = {
    PROPID_IMAGEPROC_DPM_B,
    PROPID_IMAGEPROC_DPM_STATUS_E,
    PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I,
    PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I,
    PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F,
    PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F,
    PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F,
    PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I,
    PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I,
    PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I,
    PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I,
    PROPID_IMAGEPROC_DPM_FIX_MODE_E,
};

// The bound widgets with their frames (empty: none).
struct BoundWidget
{
    // Object name of a widget bound to one DPM property.
    const char* widget;
    // Object name of the frame that hides along with the widget. Tests check its first character
    // to skip entries that have no frame.
    const char* frame;
};
// Twelve entries, one per property in kDpmIds. The unbinding test expects the same count of
// attribute-change sinks.
const BoundWidget kBoundWidgets[] = {
    {"mp_checkBox_enable", ""},
    {"mp_comboBox_mode", "mp_frame_mode"},
    {"mp_textLabel_status_out", ""},
    {"mp_progressBar_dark", ""},
    {"mp_progressBar_gray", ""},
    {"mp_progressBar_bright", ""},
    {"mp_textLabel_pixel_count_out", ""},
    {"mp_spinBox_maximum_pixels", "mp_frame_max_pixels"},
    {"mp_textLabel_result_delta_out", "mp_frame_result_delta"},
    {"mp_slider_delta_min", "mp_frame_delta_min"},
    {"mp_slider_delta_max", "mp_frame_delta_max"},
    {"mp_slider_refs", "mp_frame_refs"},
};

// Each test gets a fresh dialog, set as root so child() searches it.
class DpmDialogTest : public guitest::PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        root = dialog.get();
    }
    // Calls slotRestartClicked by name, so a restart can run while the dialog is hidden.
    void restart() { QMetaObject::invokeMethod(dialog.get(), "slotRestartClicked"); }

    // A write as the lock saw it: which hold, how deep.
    struct LockedWrite
    {
        uint32_t id;
        // The lock's hold count when the write happened. Equal values mean the same hold.
        int hold;
        // How deeply the lock was held at that write. A depth of 1 or more means the write was
        // inside a hold.
        int depth;
        // Defaulted equality lets whole vectors of writes be compared.
        bool operator==(const LockedWrite&) const = default;
    };
    std::vector<LockedWrite> lockedWrites;
    // Hooks every provider write to snapshot the lock's counters at that moment. Writes made
    // before this call are not recorded.
    void recordLockedWrites()
    {
        provider.onWrite = [this](const guitest::FakeProvider::Write& w) {
            lockedWrites.push_back(LockedWrite{w.id, recordingLock.holds, recordingLock.depth});
        };
    }

    std::unique_ptr<KqtipDpmConfigDialog> dialog = std::make_unique<KqtipDpmConfigDialog>();
};

// Checks the fixed form: its size pinned by equal minimum and maximum, no context-help button,
// sixteen labels without word wrap, the bold status text, the two buddies behind the & mnemonics,
// and a restart button that does not become the default button on focus.
TEST_F(DpmDialogTest, TheFormHasItsTitleFixedSizeTextsAndBuddies)
{
    EXPECT_EQ(dialog->objectName(), "KqtipDpmConfigDialog");
    EXPECT_EQ(dialog->windowTitle(), "DPM Configuration");
    EXPECT_EQ(dialog->size(), QSize(262, 197));
    EXPECT_EQ(dialog->minimumSize(), QSize(262, 197));
    EXPECT_EQ(dialog->maximumSize(), QSize(262, 197));
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);

    struct Text
    {
        const char* name;
        const char* text;
    };
    const Text texts[] = {
        {"mp_textLabel_mode", "fix &mode"},        {"mp_textLabel_status", "status:"},
        {"mp_textLabel_status_out", "unknown"},    {"mp_textLabel_result_delta1", "(delta:"},
        {"mp_textLabel_result_delta_out", "-"},    {"mp_textLabel_result_delta2", "%)"},
        {"mp_textLabel_dark", "dark"},             {"mp_textLabel_gray", "gray"},
        {"mp_textLabel_bright", "bright"},         {"mp_textLabel_delta_min", "delta min"},
        {"mp_textLabel_delta_max", "delta max"},   {"mp_textLabel_refs", "ref imgs."},
        {"mp_textLabel_result_text1", "result:"},  {"mp_textLabel_pixel_count_out", "0"},
        {"mp_textLabel_result_text2", "defective pixel(s)"}, {"mp_textLabel_maximum_pixels", "&max"},
    };
    for (const Text& t : texts) {
        QLabel* label = child<QLabel>(t.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), t.text) << t.name;
        EXPECT_FALSE(label->wordWrap()) << t.name;
    }
    EXPECT_TRUE(child<QLabel>("mp_textLabel_status_out")->font().bold());
    EXPECT_EQ(child<QLabel>("mp_textLabel_mode")->buddy(), child("mp_comboBox_mode"));
    EXPECT_EQ(child<QLabel>("mp_textLabel_maximum_pixels")->buddy(), child("mp_spinBox_maximum_pixels"));

    auto* restartButton = child<QPushButton>("mp_pushButton_restart");
    EXPECT_EQ(restartButton->text(), "&restart");
    EXPECT_EQ(restartButton->shortcut(), QKeySequence(QStringLiteral("Alt+R")));
    EXPECT_EQ(restartButton->toolTip(), "Restarts acquisition of reference images");
    EXPECT_FALSE(restartButton->autoDefault());
    EXPECT_EQ(child<QCheckBox>("mp_checkBox_enable")->shortcut(), QKeySequence(QStringLiteral("Alt+E")));
    auto* tabs = child<QTabWidget>("mp_tabWidget");
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "acquisition progress");
    EXPECT_EQ(tabs->tabText(1), "settings");
}

TEST_F(DpmDialogTest, BeforeAProviderIsSetTheDialogIsDisabledAndRestartTouchesNothing)
{
    addStandard(kDpmIds);
    recordLockedWrites();
    EXPECT_FALSE(dialog->isEnabled());
    // A restart without a provider does nothing: no write, no hold of the lock, and the status is
    // still "unknown".
    restart();
    EXPECT_TRUE(provider.writes.empty());
    EXPECT_EQ(recordingLock.holds, 0);
    EXPECT_EQ(child<QLabel>("mp_textLabel_status_out")->text(), "unknown");
}

TEST_F(DpmDialogTest, WithoutTheDpmPropertiesTheBoundWidgetsAndTheirFramesHideUntilAPropertyComes)
{
    // With a single unrelated property, the dialog binds and enables, but every DPM widget and
    // frame hides.
    add(guitest::makeProperty(0x3001, "OTHER", KuBaseProperty::PROPERTY_TYPE_INT, KuVariant(1)));
    dialog->setProvider(&provider, &recordingLock);
    EXPECT_TRUE(dialog->isEnabled());
    for (const BoundWidget& b : kBoundWidgets) {
        EXPECT_TRUE(child(b.widget)->isHidden()) << b.widget;
        if (*b.frame) {
            EXPECT_TRUE(child(b.frame)->isHidden()) << b.frame;
        }
    }
    restart();
    EXPECT_TRUE(provider.writes.empty());

    // The fix mode appears later: its combo box and frame show, with the mode chosen.
    addStandard(PROPID_IMAGEPROC_DPM_FIX_MODE_E);
    EXPECT_FALSE(child("mp_comboBox_mode")->isHidden());
    EXPECT_FALSE(child("mp_frame_mode")->isHidden());
    EXPECT_EQ(child<QComboBox>("mp_comboBox_mode")->currentText(), "interpolate");
    // Only the mode arrived, so the maximum spin box stays hidden.
    EXPECT_TRUE(child("mp_spinBox_maximum_pixels")->isHidden());
}

// Each case builds its own mix of status and enable properties, present or absent and writable or
// read-only. It then records which writes the restart makes and under which hold.
TEST_F(DpmDialogTest, RestartWritesInitThenEnableWithinOneHoldOfTheLockAsFarAsTheProviderAllows)
{
    const uint32_t init = PROPID_IMAGEPROC_DPM_STATUS_INIT;
    // Pins the value that the status comparisons below expect for init.
    ASSERT_EQ(init, 0x41010001u);
    struct Case
    {
        const char* name;
        bool status;
        bool statusWritable;
        bool enable;
        bool enableWritable;
        std::vector<uint32_t> written;
    };
    // Status is written first and enable only after it. A read-only enable drops only the second
    // write, while a missing or read-only status stops the restart before either write.
    const Case cases[] = {
        {"status and enable", true, true, true, true, {PROPID_IMAGEPROC_DPM_STATUS_E, PROPID_IMAGEPROC_DPM_B}},
        {"enable read-only", true, true, true, false, {PROPID_IMAGEPROC_DPM_STATUS_E}},
        {"no enable", true, true, false, false, {PROPID_IMAGEPROC_DPM_STATUS_E}},
        {"status read-only", true, false, true, true, {}},
        {"no status", false, false, true, true, {}},
    };
    recordLockedWrites();
    for (const Case& c : cases) {
        // Each case unbinds first and clears the previous case before adding its own properties.
        dialog->setProvider(nullptr, nullptr);
        clearCase();
        if (c.status) {
            addStandard(PROPID_IMAGEPROC_DPM_STATUS_E);
            setWritable(PROPID_IMAGEPROC_DPM_STATUS_E, c.statusWritable);
        }
        if (c.enable) {
            addStandard(PROPID_IMAGEPROC_DPM_B);
            setWritable(PROPID_IMAGEPROC_DPM_B, c.enableWritable);
        }
        dialog->setProvider(&provider, &recordingLock);
        // Writes and snapshots from binding are dropped, and the hold count is taken, so only the
        // restart's own writes and holds are compared.
        provider.writes.clear();
        lockedWrites.clear();
        const int holdsBefore = recordingLock.holds;

        restart();
        std::vector<uint32_t> written;
        for (const LockedWrite& w : lockedWrites) {
            written.push_back(w.id);
            // One hold of the lock, taken by the restart itself, spans both writes.
            EXPECT_EQ(w.hold, holdsBefore + 1) << c.name;
            EXPECT_GE(w.depth, 1) << c.name;
        }
        EXPECT_EQ(written, c.written) << c.name;
        if (!c.written.empty()) {
            // Whenever anything was written, the status reads init and the label follows it.
            EXPECT_EQ(value<unsigned long>(PROPID_IMAGEPROC_DPM_STATUS_E), init) << c.name;
            EXPECT_EQ(child<QLabel>("mp_textLabel_status_out")->text(), "init") << c.name;
        }
        // With both writes made, enable is on and the checkbox shows it.
        if (c.written.size() == 2) {
            EXPECT_TRUE(value<bool>(PROPID_IMAGEPROC_DPM_B)) << c.name;
            EXPECT_TRUE(child<QCheckBox>("mp_checkBox_enable")->isChecked()) << c.name;
        }
        // The lock is free again after every case.
        EXPECT_EQ(recordingLock.depth, 0) << c.name;
    }
    dialog->setProvider(nullptr, nullptr);
}

TEST_F(DpmDialogTest, ProgressStatusCountAndDeltaFollowTheAcquisitionWithoutAction)
{
    addStandard(kDpmIds);
    dialog->setProvider(&provider, &recordingLock);
    EXPECT_TRUE(dialog->isEnabled());
    for (const BoundWidget& b : kBoundWidgets)
        EXPECT_FALSE(child(b.widget)->isHidden()) << b.widget;
    // With every property present, each bound widget shows, and the status reads "configured" from
    // the bound value.
    EXPECT_EQ(child<QLabel>("mp_textLabel_status_out")->text(), "configured");

    // The plug-in acquires the references and publishes its state.
    publish(PROPID_IMAGEPROC_DPM_STATUS_E, KuVariant(enumValueId(PROPID_IMAGEPROC_DPM_STATUS_E, 2)));
    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I, KuVariant(100));
    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I, KuVariant(40));
    EXPECT_EQ(child<QLabel>("mp_textLabel_status_out")->text(), "acquiring");
    EXPECT_EQ(child<QProgressBar>("mp_progressBar_dark")->value(), 100);
    EXPECT_EQ(child<QProgressBar>("mp_progressBar_gray")->value(), 40);
    // Bright has had no progress yet. The bars run to 100.
    EXPECT_EQ(child<QProgressBar>("mp_progressBar_bright")->value(), 0);
    EXPECT_EQ(child<QProgressBar>("mp_progressBar_gray")->maximum(), 100);

    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I, KuVariant(100));
    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I, KuVariant(100));
    publish(PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I, KuVariant(37));
    publish(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F, KuVariant(12.5f));
    // The status returns to configured last, after the count of 37 and the delta of 12.5 are in.
    publish(PROPID_IMAGEPROC_DPM_STATUS_E, KuVariant(enumValueId(PROPID_IMAGEPROC_DPM_STATUS_E, 3)));
    EXPECT_EQ(child<QProgressBar>("mp_progressBar_bright")->value(), 100);
    EXPECT_EQ(child<QLabel>("mp_textLabel_pixel_count_out")->text(), "37");
    EXPECT_EQ(child<QLabel>("mp_textLabel_result_delta_out")->text(), "12.5");
    EXPECT_EQ(child<QLabel>("mp_textLabel_status_out")->text(), "configured");
    // Display-only widgets wrote nothing back.
    EXPECT_TRUE(provider.writes.empty());
}

TEST_F(DpmDialogTest, TheSettingsWriteTheirPropertiesAndTheSliderLabelsShowTheValues)
{
    addStandard(kDpmIds);
    dialog->setProvider(&provider, &recordingLock);
    auto* deltaMin = child<QSlider>("mp_slider_delta_min");
    // 0 .. 50 in steps of 0.5: 100 slider steps, 2.5 at step 5.
    EXPECT_EQ(deltaMin->maximum(), 100);
    EXPECT_EQ(deltaMin->value(), 5);
    EXPECT_EQ(child<QLabel>("mp_textLabel_delta_min_out")->text(), "2.5");
    // Step 7 times 0.5 writes 3.5, and the label follows with one decimal. The maximum's label
    // shows its bound value, 20.0.
    deltaMin->setValue(7);
    EXPECT_FLOAT_EQ(value<float>(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F), 3.5f);
    EXPECT_EQ(child<QLabel>("mp_textLabel_delta_min_out")->text(), "3.5");
    EXPECT_EQ(child<QLabel>("mp_textLabel_delta_max_out")->text(), "20.0");

    // The reference count slider maps one to one onto its property.
    child<QSlider>("mp_slider_refs")->setValue(9);
    EXPECT_EQ(value<int>(PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I), 9);
    EXPECT_EQ(child<QLabel>("mp_textLabel_refs_out")->text(), "9");

    child<QSpinBox>("mp_spinBox_maximum_pixels")->setValue(250);
    EXPECT_EQ(value<int>(PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I), 250);
    auto* mode = child<QComboBox>("mp_comboBox_mode");
    ASSERT_EQ(mode->count(), 3);
    // Here combo row 1 writes enumValueId's value for 1.
    emit mode->activated(1);
    EXPECT_EQ(value<unsigned long>(PROPID_IMAGEPROC_DPM_FIX_MODE_E), enumValueId(PROPID_IMAGEPROC_DPM_FIX_MODE_E, 1));
    // Enable starts off, so one click writes true.
    child<QCheckBox>("mp_checkBox_enable")->click();
    EXPECT_TRUE(value<bool>(PROPID_IMAGEPROC_DPM_B));
}

TEST_F(DpmDialogTest, AltEAndAltRActAndTheAmbiguousAltMFocusesBothBuddiesInTurn)
{
    addStandard(kDpmIds);
    dialog->setProvider(&provider, &recordingLock);
    dialog->show();
    // The window must be active for the shortcuts to reach it.
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));

    // A button's shortcut clicks it through animateClick, a moment later.
    QTest::keyClick(dialog.get(), Qt::Key_E, Qt::AltModifier);
    // Alt+E toggles enable on and then off. Each change is waited for up to the hang guard.
    EXPECT_TRUE(QTest::qWaitFor([this] { return value<bool>(PROPID_IMAGEPROC_DPM_B); }, zeltest::HANG_GUARD_MS));
    QTest::keyClick(dialog.get(), Qt::Key_E, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([this] { return !value<bool>(PROPID_IMAGEPROC_DPM_B); }, zeltest::HANG_GUARD_MS));

    // Alt+R restarts: the status goes to init, and enable comes back on because the restart writes
    // it after the status.
    QTest::keyClick(dialog.get(), Qt::Key_R, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return value<unsigned long>(PROPID_IMAGEPROC_DPM_STATUS_E) == PROPID_IMAGEPROC_DPM_STATUS_INIT; }, zeltest::HANG_GUARD_MS));
    EXPECT_TRUE(value<bool>(PROPID_IMAGEPROC_DPM_B));

    // "fix &mode" and "&max" share Alt+M: each press moves the focus to the next of the two buddies.
    QWidget* mode = child("mp_comboBox_mode");
    QWidget* maximum = child("mp_spinBox_maximum_pixels");
    std::vector<QWidget*> focused;
    // Whichever buddy the first press picks, the third press lands on it again.
    for (int press = 0; press < 3; ++press) {
        QTest::keyClick(dialog.get(), Qt::Key_M, Qt::AltModifier);
        focused.push_back(QApplication::focusWidget());
    }
    ASSERT_TRUE(focused[0] == mode || focused[0] == maximum);
    EXPECT_NE(focused[1], focused[0]);
    EXPECT_TRUE(focused[1] == mode || focused[1] == maximum);
    EXPECT_EQ(focused[2], focused[0]);
    dialog->hide();
}

TEST_F(DpmDialogTest, ARefusedRestartFreesTheLockAndReachesTheMainLoopWithItsText)
{
    addStandard(kDpmIds);
    dialog->setProvider(&provider, &recordingLock);
    // The status write is refused, and it is the restart's first write.
    provider.failId = PROPID_IMAGEPROC_DPM_STATUS_E;
    provider.failText = "KipDefectivePixelManagement: no image to start from";
    dialog->show();
    QTest::mouseClick(child<QPushButton>("mp_pushButton_restart"), Qt::LeftButton);
    // The lock is released, and enable stays off because the restart stopped before writing it.
    // The text reaches the main loop.
    EXPECT_EQ(recordingLock.depth, 0);
    EXPECT_FALSE(value<bool>(PROPID_IMAGEPROC_DPM_B));
    EXPECT_EQ(takePendingText(), "KipDefectivePixelManagement: no image to start from");
    dialog->hide();
}

TEST_F(DpmDialogTest, UnbindingAndDestructionLetGoOfTheProvider)
{
    addStandard(kDpmIds);
    auto& attribs = static_cast<KuPropertyInterface::tAttribsChangedSource&>(provider);
    auto& sets = static_cast<KuPropertyInterface::tSetChangedSource&>(provider);
    dialog->setProvider(&provider, &recordingLock);
    // Binding registers one attribute-change sink per bound property.
    EXPECT_EQ(attribs.getSinkCount(), 12u);
    // Unbinding removes every attribute-change and set-change sink, disables the dialog and hides
    // its widgets.
    dialog->setProvider(nullptr, nullptr);
    EXPECT_EQ(attribs.getSinkCount(), 0u);
    EXPECT_EQ(sets.getSinkCount(), 0u);
    EXPECT_FALSE(dialog->isEnabled());
    EXPECT_TRUE(child("mp_progressBar_dark")->isHidden());

    dialog->setProvider(&provider, &recordingLock);
    // Destroying a bound dialog detaches it as well, so the publish below reaches no sink.
    dialog.reset();
    EXPECT_EQ(attribs.getSinkCount(), 0u);
    EXPECT_EQ(sets.getSinkCount(), 0u);
    // Later changes reach nothing.
    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I, KuVariant(50));
}

} // namespace
