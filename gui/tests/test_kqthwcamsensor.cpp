// The sensor panel: which controls a sensor gets, linked colour gains under one hold of the lock,
// the anti-blooming voltage text, the automatic gain shown by the timer, and errors reported with
// their text.

#include "gui/kqthwcamsensor.h"
#include "gui/tests/panelfixture.h"

#include "foundation/properties/kupropids.h"
#include "foundation/log/tests/logcapture.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests the camera sensor panel against the fixture's fake provider, recording lock and plug-in
// interface. Each test adds properties to the provider, binds the panel with setPropertyInterface,
// then drives widgets or changes values behind the panel's back and checks widgets, stored values,
// writes and collected reports. The panel must be bound before widget state is checked, and
// unbound with null before the fixture's properties are cleared for another sensor. The timer slot
// is run by hand through tick, so no test waits on the real timer. recreate rebuilds only the
// panel; the provider and its stored values carry over.
class SensorPanelTest : public guitest::PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        // Each test starts with a fresh panel whose reports are already being collected.
        recreate();
    }
    // A new panel whose reports are collected.
    void recreate()
    {
        // Assigning a new panel destroys the previous one, so root and the report hook are set
        // again right after.
        panel = std::make_unique<KqthwCamSensor>();
        root = panel.get();
        collectReports(panel.get());
    }
    // Runs slotTimer at once through the meta-object, by name, instead of waiting out the 250 ms
    // interval; the name must stay a slot for this to reach it.
    void tick() { QMetaObject::invokeMethod(panel.get(), "slotTimer"); }

    std::unique_ptr<KqthwCamSensor> panel;
};

TEST_F(SensorPanelTest, ANewPanelIsUnboundAndDisabledWithItsTimerRunning)
{
    // An unbound panel is disabled, but its timer already runs; slotTimer must therefore do
    // nothing harmful without an interface.
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_EQ(panel->windowTitle(), "Sensor");
    EXPECT_EQ(panel->size(), QSize(173, 242));
    auto* timer = panel->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 250);
    EXPECT_TRUE(timer->isActive());
    // The voltage label shows two decimals before any binding.
    EXPECT_EQ(child<QLabel>("mp_TextLabel_vrst_out")->text(), "0.00");
    // The voltage slider counts hundredths, so 200 stands for 2.00.
    EXPECT_EQ(child<QSlider>("mp_Slider_vrst")->maximum(), 200);
}

// One sensor layout: the standard properties, the plug-in properties, and what binding should then
// return and show.
struct GroupCase
{
    const char* name;
    // Property ids added to the provider.
    std::vector<uint32_t> sensor;
    // Property ids added to the plug-in interface; when this is empty no plug-in interface is
    // passed at all.
    std::vector<uint32_t> plugin;
    // Expected return of setPropertyInterface, and also the expected enabled state.
    bool bound;
    // Names of widgets that must be hidden, and that must not be.
    std::vector<const char*> hiddenWidgets;
    std::vector<const char*> shownWidgets;
    // Expected caption of the first extra control: "pixel bias" when pixel bias is the only one,
    // "vref" once vref is present, otherwise "mpi(1)".
    const char* mpi1Text;
};

TEST_F(SensorPanelTest, EachSensorGetsItsGroupsOfControlsAndNoOthers)
{
    const GroupCase cases[] = {
        {"monochrome without automatic gain",
         {PROPID_CAM_GAIN_MONOCHROME_I},
         {},
         true,
         {"mp_frame_rgb_gains", "mp_toggleButton_auto_gain", "mp_TextLabel_monochrome_gain_max",
          "mp_Slider_monochrome_gain_max", "mp_TextLabel_monochrome_gain_max_out", "mp_line1", "mp_frame_vrst",
          "mp_frame_mpi_1", "mp_frame_mpi_2"},
         {"mp_frame_monochrome_gain", "mp_Slider_monochrome_gain"},
         "mpi(1)"},
        {"monochrome with automatic gain and limit",
         {PROPID_CAM_GAIN_MONOCHROME_I, PROPID_CAM_AUTO_GAIN_B, PROPID_CAM_AUTO_GAIN_MAX_I},
         {},
         true,
         {"mp_frame_rgb_gains"},
         {"mp_frame_monochrome_gain", "mp_toggleButton_auto_gain", "mp_TextLabel_monochrome_gain_max",
          "mp_Slider_monochrome_gain_max", "mp_TextLabel_monochrome_gain_max_out"},
         "mpi(1)"},
        {"monochrome with automatic gain without limit",
         {PROPID_CAM_GAIN_MONOCHROME_I, PROPID_CAM_AUTO_GAIN_B},
         {},
         true,
         {"mp_TextLabel_monochrome_gain_max", "mp_Slider_monochrome_gain_max", "mp_TextLabel_monochrome_gain_max_out"},
         {"mp_toggleButton_auto_gain"},
         "mpi(1)"},
        {"colour with the plug-in's white balance",
         {PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I},
         {PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B},
         true,
         {"mp_frame_monochrome_gain"},
         {"mp_frame_rgb_gains", "mp_Slider_gain_red", "mp_Slider_gain_green", "mp_Slider_gain_blue",
          "mp_toggleButton_auto_white"},
         "mpi(1)"},
        {"pixel bias alone",
         {PROPID_CAM_PIXEL_BIAS_ADJ_I},
         {},
         true,
         {"mp_Slider_gain_red", "mp_frame_monochrome_gain", "mp_frame_vrst", "mp_frame_mpi_2"},
         {"mp_frame_mpi_1", "mp_line1"},
         "pixel bias"},
        {"vref and pixel bias",
         {PROPID_CAM_PIXEL_BIAS_ADJ_I, PROPID_CAM_VREF1_ADJUST_I},
         {},
         true,
         {},
         {"mp_frame_mpi_1", "mp_line1"},
         "vref"},
        {"anti-blooming voltage without switch",
         {PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F},
         {},
         true,
         {"mp_toggleButton_vrst_on", "mp_frame_mpi_1"},
         {"mp_frame_vrst", "mp_Slider_vrst", "mp_line1"},
         "mpi(1)"},
        {"reset level with the plug-in's automatic level",
         {PROPID_CAM_RESET_LEVEL_ADJ_I},
         {PROPID_PLUGIN_AUTO_RESET_LEVEL_B},
         true,
         {"mp_frame_mpi_1", "mp_frame_vrst"},
         {"mp_frame_mpi_2", "mp_toggleButton_auto_mpi_2", "mp_line1"},
         "mpi(1)"},
        {"nothing the panel knows", {PROPID_CAM_EXPOSURE_TIME_F}, {}, false, {"mp_line1"}, {}, "mpi(1)"},
    };
    // Each case gets its own panel and empty fixture, so widgets hidden or shown by one case
    // cannot pass the next.
    for (const GroupCase& c : cases) {
        recreate();
        clearCase();
        for (uint32_t id : c.sensor)
            addStandard(id);
        for (uint32_t id : c.plugin)
            addPlugin(id);
        // The plug-in interface is passed only when the case lists plug-in properties, so cases
        // without them see a null plug-in pointer.
        EXPECT_EQ(panel->setPropertyInterface(&provider, &recordingLock, c.plugin.empty() ? nullptr : &plugin), c.bound)
            << c.name;
        EXPECT_EQ(panel->isEnabled(), c.bound) << c.name;
        for (const char* name : c.hiddenWidgets)
            EXPECT_TRUE(hidden(name)) << c.name << ": " << name;
        for (const char* name : c.shownWidgets)
            EXPECT_FALSE(hidden(name)) << c.name << ": " << name;
        EXPECT_EQ(child<QLabel>("mp_TextLabel_mpi_1")->text(), c.mpi1Text) << c.name;
        // Unbinding comes before the plug-in's properties are removed, so the panel is not bound
        // to them while they go.
        panel->setPropertyInterface(nullptr, nullptr);
        for (auto& p : pluginProperties)
            plugin.removeProperty(p.get());
        pluginProperties.clear();
    }
    // No case may report an error, including the sensor with nothing the panel knows.
    EXPECT_TRUE(reports.empty());
}

TEST_F(SensorPanelTest, TheGainSliderIsEnabledByWritabilityUnlessTheAutomaticGainIsOn)
{
    addStandard(PROPID_CAM_GAIN_MONOCHROME_I);
    // The slider follows the writability attribute, also when it changes after binding.
    setWritable(PROPID_CAM_GAIN_MONOCHROME_I, false);
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    auto* gain = child<QSlider>("mp_Slider_monochrome_gain");
    EXPECT_FALSE(gain->isEnabled());
    setWritable(PROPID_CAM_GAIN_MONOCHROME_I, true);
    EXPECT_TRUE(gain->isEnabled());
    // Without automatic gain the button stays unchecked.
    EXPECT_FALSE(child<QPushButton>("mp_toggleButton_auto_gain")->isChecked());

    panel->setPropertyInterface(nullptr, nullptr);
    clearCase();
    addStandard({PROPID_CAM_GAIN_MONOCHROME_I, PROPID_CAM_AUTO_GAIN_B, PROPID_CAM_AUTO_GAIN_MAX_I});
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_TRUE(gain->isEnabled());
    // The limit slider is only enabled while automatic gain is on.
    EXPECT_FALSE(child("mp_Slider_monochrome_gain_max")->isEnabled());
    setElsewhere(PROPID_CAM_AUTO_GAIN_B, true);
    EXPECT_TRUE(child<QPushButton>("mp_toggleButton_auto_gain")->isChecked());
    EXPECT_FALSE(gain->isEnabled());
    EXPECT_TRUE(child("mp_Slider_monochrome_gain_max")->isEnabled());
    // The limit label shows the fixture's value for the limit property.
    EXPECT_EQ(child<QLabel>("mp_TextLabel_monochrome_gain_max_out")->text(), "48");

    // A sensor without automatic gain after one that had it on: the button is unchecked and hidden,
    // and it no longer holds the gain slider.
    panel->setPropertyInterface(nullptr, nullptr);
    clearCase();
    addStandard(PROPID_CAM_GAIN_MONOCHROME_I);
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_FALSE(child<QPushButton>("mp_toggleButton_auto_gain")->isChecked());
    EXPECT_TRUE(hidden("mp_toggleButton_auto_gain"));
    // The gain slider is enabled again, so the old checked state no longer disables it.
    EXPECT_TRUE(gain->isEnabled());
}

// Binding a sensor without colour gains does not touch the colour frame's visibility, so it keeps
// whatever the previous sensor left.
TEST_F(SensorPanelTest, AColourSensorWithoutColourGainsLeavesTheColourFrameAsItWas)
{
    // After a monochrome sensor the colour frame is hidden and stays so.
    addStandard(PROPID_CAM_GAIN_MONOCHROME_I);
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    ASSERT_TRUE(hidden("mp_frame_rgb_gains"));
    panel->setPropertyInterface(nullptr, nullptr);
    clearCase();
    addStandard(PROPID_CAM_VREF1_ADJUST_I);
    EXPECT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_TRUE(hidden("mp_frame_rgb_gains"));
    // Vref alone still binds, yet hides the monochrome frame.
    EXPECT_TRUE(hidden("mp_frame_monochrome_gain"));

    // After a colour sensor it stays shown, its sliders hidden; nothing else bound: disabled.
    panel->setPropertyInterface(nullptr, nullptr);
    clearCase();
    addStandard({PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I});
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    panel->setPropertyInterface(nullptr, nullptr);
    clearCase();
    // An empty provider binds nothing and returns false, but the colour frame is not hidden.
    EXPECT_FALSE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_FALSE(hidden("mp_frame_rgb_gains"));
    for (const char* slider : {"mp_Slider_gain_red", "mp_Slider_gain_green", "mp_Slider_gain_blue"})
        EXPECT_TRUE(hidden(slider)) << slider;
    EXPECT_FALSE(panel->isEnabled());
}

TEST_F(SensorPanelTest, LinkedGainsMoveTogetherUnderOneHoldAndStopAtTheirOwnLimits)
{
    addStandard({PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I});
    // Blue starts at 63, its limit, so the linked moves below show it holding there.
    setElsewhere(PROPID_CAM_GAIN_BLUE_I, 63);
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_EQ(child<QSlider>("mp_Slider_gain_blue")->value(), 63);
    child<QCheckBox>("mp_CheckBox_gains_linked")->setChecked(true);
    std::vector<std::pair<uint32_t, int>> holds;
    // Records, for each write, which lock hold it happened under.
    provider.onWrite = [&](const guitest::FakeProvider::Write& w) { holds.emplace_back(w.id, recordingLock.holds); };
    provider.writes.clear();

    // Linked: moving red by some amount moves green and blue by the same amount; blue, already at
    // 63, stays there.
    child<QSlider>("mp_Slider_gain_red")->setValue(14);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_RED_I), 14);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_GREEN_I), 24);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_BLUE_I), 63);
    ASSERT_EQ(holds.size(), 3u);
    EXPECT_EQ(holds[0].first, PROPID_CAM_GAIN_RED_I);
    EXPECT_EQ(holds[1].first, PROPID_CAM_GAIN_GREEN_I);
    EXPECT_EQ(holds[2].first, PROPID_CAM_GAIN_BLUE_I);
    // The same hold count for the first and last write shows all three gains are written under one
    // hold, and depth 0 shows it was released.
    EXPECT_EQ(holds[0].second, holds[2].second);
    EXPECT_EQ(recordingLock.depth, 0);
    // The other sliders show the new gains; their own slots wrote nothing more.
    EXPECT_EQ(child<QSlider>("mp_Slider_gain_green")->value(), 24);
    EXPECT_EQ(child<QLabel>("mp_TextLabel_gain_green_out")->text(), "24");
    EXPECT_EQ(child<QLabel>("mp_TextLabel_gain_red_out")->text(), "14");

    // Down again: every gain moves by the same amount, blue from its limit.
    child<QSlider>("mp_Slider_gain_green")->setValue(20);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_RED_I), 10);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_BLUE_I), 59);
    // Three writes for each of the two linked moves.
    EXPECT_EQ(provider.writes.size(), 6u);

    // Unlinked, a slider writes its own gain only.
    child<QCheckBox>("mp_CheckBox_gains_linked")->setChecked(false);
    provider.writes.clear();
    child<QSlider>("mp_Slider_gain_blue")->setValue(5);
    ASSERT_EQ(provider.writes.size(), 1u);
    EXPECT_EQ(provider.writes.front().id, PROPID_CAM_GAIN_BLUE_I);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_BLUE_I), 5);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_RED_I), 10);

    // A gain changed elsewhere moves its slider and writes nothing.
    provider.writes.clear();
    setElsewhere(PROPID_CAM_GAIN_RED_I, 33);
    EXPECT_EQ(child<QSlider>("mp_Slider_gain_red")->value(), 33);
    // The single write counted is the one setElsewhere makes; moving the slider adds none.
    EXPECT_EQ(provider.writes.size(), 1u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SensorPanelTest, SetColorGainsClipsEachGainIntoItsRange)
{
    addStandard({PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I});
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    // Each gain is clipped on its own: red and green end at 0 while blue ends at 5, so the three
    // do not share one range.
    panel->setColorGains(-25);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_RED_I), 0);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_GREEN_I), 0);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_BLUE_I), 5);
    // INT_MAX must not overflow; each gain clips to its upper limit.
    panel->setColorGains(INT_MAX);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_RED_I), 63);
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_BLUE_I), 63);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SensorPanelTest, RefusedGainsAreLoggedAndReportedWithTheirTextByTheMethodThatCaughtThem)
{
    addStandard({PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I});
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    // Only writes of green fail, with this text.
    provider.failId = PROPID_CAM_GAIN_GREEN_I;
    provider.failText = "KhwMT9V022::setGain I2C write failed";
    zeltest::LogCapture warnings(3);

    // A linked move goes through setColorGains, which catches green's failure and reports under
    // its own name.
    child<QCheckBox>("mp_CheckBox_gains_linked")->setChecked(true);
    child<QSlider>("mp_Slider_gain_red")->setValue(12);
    child<QCheckBox>("mp_CheckBox_gains_linked")->setChecked(false);
    // An unlinked move is written by the green slot itself, so the report carries the slot's name.
    child<QSlider>("mp_Slider_gain_green")->setValue(25);

    EXPECT_EQ(reports, (std::vector<std::string>{
                           "KqthwCamSensor::setColorGains: KhwMT9V022::setGain I2C write failed",
                           "KqthwCamSensor::slotSliderValueChangedGreenGain: KhwMT9V022::setGain I2C write failed"}));
    // Each failure is also logged as a warning with the method's name and the text.
    EXPECT_EQ(warnings.lines(),
              (std::vector<std::string>{
                  "W KqthwCamSensor::setColorGains exception KhwMT9V022::setGain I2C write failed",
                  "W KqthwCamSensor::slotSliderValueChangedGreenGain exception KhwMT9V022::setGain I2C write failed"}));
    // The lock is released even when a write in the middle throws.
    EXPECT_EQ(recordingLock.depth, 0);
    // Green keeps its earlier value after both failed writes.
    EXPECT_EQ(value<int>(PROPID_CAM_GAIN_GREEN_I), 20);
}

TEST_F(SensorPanelTest, TheAntiBloomingVoltageShowsTwoDecimals)
{
    addStandard({PROPID_CAM_ANTI_BLOOMING_B, PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F});
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    // The fixture's voltage, 0.5, shows as "0.50".
    EXPECT_EQ(child<QLabel>("mp_TextLabel_vrst_out")->text(), "0.50");
    EXPECT_FALSE(hidden("mp_toggleButton_vrst_on"));
    // With the switch present but off, the voltage slider is disabled until the switch turns on.
    EXPECT_FALSE(child("mp_Slider_vrst")->isEnabled());
    setElsewhere(PROPID_CAM_ANTI_BLOOMING_B, true);
    EXPECT_TRUE(child("mp_Slider_vrst")->isEnabled());

    // Slider 125 is 125 hundredths, written as 1.25.
    child<QSlider>("mp_Slider_vrst")->setValue(125);
    EXPECT_FLOAT_EQ(value<float>(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F), 1.25f);
    EXPECT_EQ(child<QLabel>("mp_TextLabel_vrst_out")->text(), "1.25");
    // A value changed elsewhere is also shown with two decimals.
    setElsewhere(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F, 0.05f);
    EXPECT_EQ(child<QLabel>("mp_TextLabel_vrst_out")->text(), "0.05");

    // Without the switch the voltage is always in effect: "on" checked and hidden, slider enabled.
    panel->setPropertyInterface(nullptr, nullptr);
    // recreate keeps the provider, so the voltage is still the 0.05 set above.
    recreate();
    provider.removeProperty(&property(PROPID_CAM_ANTI_BLOOMING_B));
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_TRUE(hidden("mp_toggleButton_vrst_on"));
    EXPECT_TRUE(child<QPushButton>("mp_toggleButton_vrst_on")->isChecked());
    EXPECT_TRUE(child("mp_Slider_vrst")->isEnabled());
    EXPECT_TRUE(child("mp_TextLabel_vrst_out")->isEnabled());
    EXPECT_EQ(child<QLabel>("mp_TextLabel_vrst_out")->text(), "0.05");
}

TEST_F(SensorPanelTest, TheTimerShowsTheAutomaticGainOnlyWhileItIsOn)
{
    addStandard({PROPID_CAM_GAIN_MONOCHROME_I, PROPID_CAM_AUTO_GAIN_B});
    setElsewhere(PROPID_CAM_AUTO_GAIN_B, true);
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    auto* gain = child<QSlider>("mp_Slider_monochrome_gain");
    // The slider starts at the fixture's gain, 16.
    ASSERT_EQ(gain->value(), 16);

    // The sensor's automatic gain changes the value without announcing it.
    storeSilently(PROPID_CAM_GAIN_MONOCHROME_I, KuVariant(40));
    // A change made without notification is not seen until the timer runs.
    EXPECT_EQ(gain->value(), 16);
    tick();
    EXPECT_EQ(gain->value(), 40);
    EXPECT_EQ(child<QLabel>("mp_TextLabel_monochrome_gain_out")->text(), "40");

    // With automatic gain off the timer no longer reads the gain, so the silent 30 is not shown.
    setElsewhere(PROPID_CAM_AUTO_GAIN_B, false);
    storeSilently(PROPID_CAM_GAIN_MONOCHROME_I, KuVariant(30));
    tick();
    EXPECT_EQ(gain->value(), 40);
    // The ticks wrote nothing.
    EXPECT_EQ(provider.writesOf(PROPID_CAM_GAIN_MONOCHROME_I).size(), 0u);

    // A gain that cannot be read is reported each tick.
    setElsewhere(PROPID_CAM_AUTO_GAIN_B, true);
    provider.getFailId = PROPID_CAM_GAIN_MONOCHROME_I;
    provider.failText = "KhwMT9V022::getGain sensor not responding";
    tick();
    tick();
    // Reading fails on every tick, and each failure is reported, not just the first.
    EXPECT_EQ(reports, (std::vector<std::string>(2, "KqthwCamSensor::slotTimer: KhwMT9V022::getGain sensor not responding")));
}

TEST_F(SensorPanelTest, ANullInterfaceUnbindsDisablesAndSilencesTheTimer)
{
    addStandard({PROPID_CAM_GAIN_MONOCHROME_I, PROPID_CAM_AUTO_GAIN_B, PROPID_CAM_RESET_LEVEL_ADJ_I});
    setElsewhere(PROPID_CAM_AUTO_GAIN_B, true);
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    // A null interface returns false even with a lock given.
    EXPECT_FALSE(panel->setPropertyInterface(nullptr, &recordingLock));
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_TRUE(hidden("mp_Slider_monochrome_gain"));
    EXPECT_TRUE(hidden("mp_Slider_mpi_2"));
    // Unbinding removes the panel's attribute sink from the provider, so later changes there reach
    // no widget.
    EXPECT_EQ(static_cast<KuPropertyInterface::tAttribsChangedSource&>(provider).getSinkCount(), 0u);

    // The automatic gain button is still checked, but the timer reads nothing any more.
    provider.getFailId = PROPID_CAM_GAIN_MONOCHROME_I;
    provider.failText = "must not be read";
    tick();
    EXPECT_TRUE(reports.empty());
    provider.getFailId = 0;
    setElsewhere(PROPID_CAM_GAIN_MONOCHROME_I, 20);
    // The change made elsewhere no longer reaches the slider, which keeps 16.
    EXPECT_EQ(child<QSlider>("mp_Slider_monochrome_gain")->value(), 16);
}

TEST_F(SensorPanelTest, WithoutAPlugInInterfaceThePlugInSwitchesAreSoughtInTheSensorsOwn)
{
    // The plug-in switches are given to the sensor's own provider, and no plug-in interface is
    // passed.
    addStandard({PROPID_CAM_GAIN_RED_I, PROPID_CAM_RESET_LEVEL_ADJ_I, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B,
                 PROPID_PLUGIN_AUTO_RESET_LEVEL_B});
    ASSERT_TRUE(panel->setPropertyInterface(&provider, &recordingLock));
    EXPECT_FALSE(hidden("mp_toggleButton_auto_white"));
    EXPECT_FALSE(hidden("mp_toggleButton_auto_mpi_2"));
    // Turning automatic reset level on writes the switch and disables the manual reset slider.
    child<QPushButton>("mp_toggleButton_auto_mpi_2")->click();
    EXPECT_TRUE(value<bool>(PROPID_PLUGIN_AUTO_RESET_LEVEL_B));
    EXPECT_FALSE(child("mp_Slider_mpi_2")->isEnabled());

    // Given a plug-in interface without them, the switches hide.
    EXPECT_TRUE(panel->setPropertyInterface(&provider, &recordingLock, &plugin));
    EXPECT_TRUE(hidden("mp_toggleButton_auto_white"));
    EXPECT_TRUE(hidden("mp_toggleButton_auto_mpi_2"));
}

} // namespace
