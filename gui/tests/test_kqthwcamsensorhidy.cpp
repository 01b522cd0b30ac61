// The high-dynamic panel: the rows a sensor gets, the columns following the mode, and the list of
// partial exposure times the timer writes.

#include "gui/kqthwcamsensorhidy.h"
#include "gui/tests/panelfixture.h"

#include "foundation/properties/kupropids.h"
#include "foundation/log/tests/logcapture.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The fifteen properties the panel can bind: exposure time, mode, knee count, four auto ratios,
// four knee percentages and four step voltages. Tests that register the whole list get every row
// and column.
const std::initializer_list<uint32_t> kHiDyIds = {
    PROPID_CAM_EXPOSURE_TIME_F,        PROPID_CAM_HIGH_DYNAMIC_MODE_B,    PROPID_CAM_HIDYN_KNEE_COUNT_I,
    PROPID_CAM_HIDYN_AUTO_RATIO1_I,    PROPID_CAM_HIDYN_AUTO_RATIO2_I,    PROPID_CAM_HIDYN_AUTO_RATIO3_I,
    PROPID_CAM_HIDYN_AUTO_RATIO4_I,    PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F,
    PROPID_CAM_HIDYN_EXPOSURE_KNEE3_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE4_F, PROPID_CAM_HIDYN_STEP_VOLTAGE1_F,
    PROPID_CAM_HIDYN_STEP_VOLTAGE2_F,  PROPID_CAM_HIDYN_STEP_VOLTAGE3_F,  PROPID_CAM_HIDYN_STEP_VOLTAGE4_F,
};

// Each test gets a fresh panel. SetUp points the base fixture's root at it, so child() and
// hidden() search this panel, and passes it to collectReports so the tests can read reports.
class HiDyPanelTest : public guitest::PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        root = panel.get();
        collectReports(panel.get());
    }
    // Calls slotTimer by name through the meta-object system, as the panel's own timer would, and
    // returns the exposure label it left. Ticking by hand keeps the tests independent of the 250
    // ms interval.
    QString tick()
    {
        QMetaObject::invokeMethod(panel.get(), "slotTimer");
        return child<QLabel>("mp_textLabel_exposure")->text();
    }

    std::unique_ptr<KqthwCamSensorHiDy> panel = std::make_unique<KqthwCamSensorHiDy>();
};

TEST_F(HiDyPanelTest, ANewPanelIsUnboundAndDisabledAndSaysSoEachTick)
{
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_EQ(panel->windowTitle(), "Sensor");
    EXPECT_EQ(panel->size(), QSize(240, 148));
    EXPECT_EQ(child<QLabel>("mp_textLabel_exposure")->text(), "exp [ms]: <no info>");
    EXPECT_EQ(child<QLabel>("mp_textLabel_exposure")->toolTip(), "List of Partial Exposure Times [ms]");
    auto* timer = panel->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 250);
    EXPECT_TRUE(timer->isActive());
    // The designed text has a space in "exp [ms]", but the timer writes "exp[ms]" without one, so
    // this text proves the tick ran even with no provider.
    EXPECT_EQ(tick(), "exp[ms]: <no info>");
}

// Each expected line is the exposure split at the knee percentages, printed with three decimals.
// For two knees at 50 and 90 of 10 ms: 50% gives 5.000, 90 - 50 = 40% gives 4.000, and the
// remaining 10% gives 1.000. A knee count of 5 uses only the four knees there are: 1, 1, 2, 4, and
// the remaining 20% as 2. With the mode off the knees are ignored.
TEST_F(HiDyPanelTest, TheTimerListsThePartialExposuresThatAddUpToTheExposure)
{
    struct Case
    {
        const char* name;
        bool mode;
        int knees;
        std::vector<float> kneePercent;
        float exposure;
        const char* text;
    };
    // In the fractions case, 25% of 0.5 ms is 0.125 and the remaining 0.375 ms follows it.
    const Case cases[] = {
        {"two knees", true, 2, {50, 90, 95, 99}, 10, "exp[ms]: 5.000 | 4.000 | 1.000"},
        {"no knee", true, 0, {50, 90, 95, 99}, 10, "exp[ms]: 10.000"},
        {"more knees than there are", true, 5, {10, 20, 40, 80}, 10, "exp[ms]: 1.000 | 1.000 | 2.000 | 4.000 | 2.000"},
        {"mode off", false, 2, {50, 90, 95, 99}, 10, "exp[ms]: 10.000"},
        {"fractions", true, 1, {25, 90, 95, 99}, 0.5f, "exp[ms]: 0.125 | 0.375"},
    };
    // Everything is registered and bound once. Each case then overwrites the values with
    // storeSilently and a tick reads them, so the expected text is slotTimer's reading of the
    // current values.
    addStandard(kHiDyIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    const uint32_t kneeIds[4] = {PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F,
                                 PROPID_CAM_HIDYN_EXPOSURE_KNEE3_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE4_F};
    for (const Case& c : cases) {
        storeSilently(PROPID_CAM_HIGH_DYNAMIC_MODE_B, KuVariant(c.mode));
        storeSilently(PROPID_CAM_HIDYN_KNEE_COUNT_I, KuVariant(c.knees));
        // All four knees are written in every case, so no percentage from an earlier case is left
        // behind.
        for (int k = 0; k < 4; ++k)
            storeSilently(kneeIds[k], KuVariant(c.kneePercent[std::size_t(k)]));
        storeSilently(PROPID_CAM_EXPOSURE_TIME_F, KuVariant(c.exposure));
        EXPECT_EQ(tick(), c.text) << c.name;
    }
    // No case, the knee count above four included, produced a report.
    EXPECT_TRUE(reports.empty());
}

// Only the master exposure is registered, and the expected slices 10, 8 and 2 add up to 20 ms.
TEST_F(HiDyPanelTest, WithoutExposureTimeTheMasterExposureIsUsed)
{
    addStandard({PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F, PROPID_CAM_HIGH_DYNAMIC_MODE_B, PROPID_CAM_HIDYN_KNEE_COUNT_I,
                 PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F});
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_EQ(tick(), "exp[ms]: 10.000 | 8.000 | 2.000");
}

TEST_F(HiDyPanelTest, AMissingExposureIsReportedEachTickWithItsTextAndTheLabelKeepsItsText)
{
    addStandard({PROPID_CAM_EXPOSURE_TIME_F, PROPID_CAM_HIGH_DYNAMIC_MODE_B, PROPID_CAM_HIDYN_KNEE_COUNT_I,
                 PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F});
    panel->setPropertyInterface(&provider, &recordingLock);
    ASSERT_EQ(tick(), "exp[ms]: 5.000 | 4.000 | 1.000");
    // The property is removed after a good tick, so the later expectations show that the label
    // keeps its last text instead of being cleared.
    provider.removeProperty(&property(PROPID_CAM_EXPOSURE_TIME_F));
    zeltest::LogCapture warnings(3);
    EXPECT_EQ(tick(), "exp[ms]: 5.000 | 4.000 | 1.000");
    EXPECT_EQ(tick(), "exp[ms]: 5.000 | 4.000 | 1.000");
    const std::string text = "KuPropertyReference: 0x2081 invalid or not found";
    // Each of the two ticks after the removal gives exactly one report and one warning line. The
    // report is prefixed with the slot name, and the log line with a W and the word exception.
    EXPECT_EQ(reports, (std::vector<std::string>(2, "KqthwCamSensorHiDy::slotTimer: " + text)));
    EXPECT_EQ(warnings.lines(), (std::vector<std::string>(2, "W KqthwCamSensorHiDy::slotTimer exception " + text)));
    // Depth back at zero means the read that threw did not leave the lock held.
    EXPECT_EQ(recordingLock.depth, 0);
}

TEST_F(HiDyPanelTest, RowsShowForTheirPropertiesAndTheColumnsFollowTheMode)
{
    addStandard(kHiDyIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_TRUE(panel->isEnabled());
    EXPECT_TRUE(child<QCheckBox>("mp_checkBox_hidy")->isChecked());
    EXPECT_TRUE(child("mp_frame_ratios_voltages")->isEnabled());
    for (const char* row : {"mp_frame_ratio1", "mp_frame_ratio4", "mp_frame_voltage1", "mp_frame_voltage4",
                            "mp_frame_ratios", "mp_frame_voltages"})
        EXPECT_FALSE(hidden(row)) << row;
    EXPECT_EQ(child<QLabel>("mp_textLabel_ratio2_out")->text(), "6");
    EXPECT_EQ(child<QLabel>("mp_textLabel_voltage1_out")->text(), "1.5");

    // Unchecking writes false and disables the ratio and voltage columns. A change made outside
    // the panel turns them back on.
    child<QCheckBox>("mp_checkBox_hidy")->click();
    EXPECT_FALSE(value<bool>(PROPID_CAM_HIGH_DYNAMIC_MODE_B));
    EXPECT_FALSE(child("mp_frame_ratios_voltages")->isEnabled());
    setElsewhere(PROPID_CAM_HIGH_DYNAMIC_MODE_B, true);
    EXPECT_TRUE(child("mp_frame_ratios_voltages")->isEnabled());

    // The voltage slider works in tenths: step 20 writes 2.0 and the label shows one decimal.
    // Ratio steps map one to one.
    child<QSlider>("mp_slider_voltage2")->setValue(20);
    EXPECT_FLOAT_EQ(value<float>(PROPID_CAM_HIDYN_STEP_VOLTAGE2_F), 2.0f);
    EXPECT_EQ(child<QLabel>("mp_textLabel_voltage2_out")->text(), "2.0");
    child<QSlider>("mp_slider_ratio3")->setValue(12);
    EXPECT_EQ(value<int>(PROPID_CAM_HIDYN_AUTO_RATIO3_I), 12);
    EXPECT_EQ(child<QLabel>("mp_textLabel_ratio3_out")->text(), "12");
}

TEST_F(HiDyPanelTest, ASensorWithTwoRatiosHidesRowsThreeAndFourAndKeepsTheColumn)
{
    addStandard({PROPID_CAM_HIGH_DYNAMIC_MODE_B, PROPID_CAM_HIDYN_AUTO_RATIO1_I, PROPID_CAM_HIDYN_AUTO_RATIO2_I});
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_FALSE(hidden("mp_frame_ratio1"));
    EXPECT_FALSE(hidden("mp_frame_ratio2"));
    EXPECT_TRUE(hidden("mp_frame_ratio3"));
    EXPECT_TRUE(hidden("mp_frame_ratio4"));
    EXPECT_FALSE(hidden("mp_frame_ratios"));
    // No voltage at all: that column hides; the line between the columns is left as it is.
    EXPECT_TRUE(hidden("mp_frame_voltages"));
    EXPECT_FALSE(hidden("mp_line3"));
}

TEST_F(HiDyPanelTest, AMissingModeHidesAndUnchecksTheBoxAndDisablesTheColumns)
{
    addStandard(kHiDyIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    ASSERT_TRUE(child<QCheckBox>("mp_checkBox_hidy")->isChecked());
    // The mode is removed while the panel is unbound, so the second binding meets a provider
    // without it. The rows whose properties remain still show, and the panel stays enabled.
    panel->setPropertyInterface(nullptr, nullptr);
    provider.removeProperty(&property(PROPID_CAM_HIGH_DYNAMIC_MODE_B));
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_TRUE(hidden("mp_checkBox_hidy"));
    EXPECT_FALSE(child<QCheckBox>("mp_checkBox_hidy")->isChecked());
    EXPECT_FALSE(child("mp_frame_ratios_voltages")->isEnabled());
    EXPECT_FALSE(hidden("mp_frame_ratio1"));
    EXPECT_TRUE(panel->isEnabled());
}

TEST_F(HiDyPanelTest, BindingHoldsTheLockAndANullInterfaceUnbindsAndDisables)
{
    addStandard(kHiDyIds);
    // Every access while binding happens inside the panel's hold of the lock.
    panel->setPropertyInterface(&provider, &recordingLock);
    // One hold covers the whole binding, and the depth is zero once it returns.
    EXPECT_EQ(recordingLock.holds, 1);
    EXPECT_EQ(recordingLock.depth, 0);
    // A null interface passed with a lock still unbinds: the panel disables, hides its bound
    // widgets, detaches every attribute-change sink, and its timer falls back to no info.
    panel->setPropertyInterface(nullptr, &recordingLock);
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_TRUE(hidden("mp_checkBox_hidy"));
    EXPECT_TRUE(hidden("mp_slider_ratio1"));
    EXPECT_EQ(static_cast<KuPropertyInterface::tAttribsChangedSource&>(provider).getSinkCount(), 0u);
    EXPECT_EQ(tick(), "exp[ms]: <no info>");
}

} // namespace
