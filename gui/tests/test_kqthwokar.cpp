// The video-input panel: its bindings, the re-detect button offered only where the standard
// property takes the unknown standard, and unbinding.

#include "gui/kqthwokar.h"
#include "gui/tests/panelfixture.h"

#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropids.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::enumValueId;

// The six properties a full decoder offers. Tests that register them all get every row bound.
const std::initializer_list<uint32_t> kDecoderIds = {PROPID_CAM_SIGNAL_SOURCE_E, PROPID_CAM_VIDEO_STANDARD_E,
                                                     PROPID_CAM_BRIGHTNESS_I,    PROPID_CAM_CONTRAST_I,
                                                     PROPID_CAM_SATURATION_I,    PROPID_CAM_HUE_I};

// Each test gets a fresh panel, set as root so child() and hidden() search it.
class OkarPanelTest : public guitest::PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        root = panel.get();
    }

    std::unique_ptr<KqthwOkar> panel = std::make_unique<KqthwOkar>();
};

TEST_F(OkarPanelTest, TheFormStartsUnboundWithItsOwnTextsAndRanges)
{
    EXPECT_EQ(panel->windowTitle(), "Okar Config");
    EXPECT_EQ(panel->size(), QSize(195, 112));
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_TRUE(hidden("mp_pushButton_redetect_videostandard"));
    auto* input = child<QComboBox>("mp_comboBox_input");
    // Unbound, the form shows its designed state: three inputs, "<unk>" for the standard, a hue
    // range of -128 to 127 with its label at "+000", and the brightness slider at 128.
    ASSERT_EQ(input->count(), 3);
    EXPECT_EQ(input->itemText(2), "Y/C");
    EXPECT_EQ(child<QLabel>("mp_textLabel_videostandard")->text(), "<unk>");
    EXPECT_EQ(child<QLabel>("mp_textLabel_chromhue_out")->text(), "+000");
    auto* hue = child<QSlider>("mp_slider_chromhue");
    EXPECT_EQ(hue->minimum(), -128);
    EXPECT_EQ(hue->maximum(), 127);
    EXPECT_EQ(hue->tickInterval(), 128);
    EXPECT_EQ(child<QSlider>("mp_slider_lumbright")->value(), 128);
    EXPECT_EQ(child<QPushButton>("mp_pushButton_redetect_videostandard")->toolTip(), "redetect video standard");
}

TEST_F(OkarPanelTest, ADecoderThatDetectsItsStandardGetsTheButtonWhichStartsDetection)
{
    addStandard(kDecoderIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_TRUE(panel->isEnabled());
    EXPECT_EQ(child<QLabel>("mp_textLabel_videostandard")->text(), "PAL");
    auto* button = child<QPushButton>("mp_pushButton_redetect_videostandard");
    EXPECT_FALSE(button->isHidden());

    // The panel is shown so the mouse click reaches a visible button.
    panel->show();
    provider.writes.clear();
    const int holds = recordingLock.holds;
    QTest::mouseClick(button, Qt::LeftButton);
    // The click makes exactly one write, the unknown standard, inside one further hold of the
    // lock, and the label turns back to "<unk>".
    ASSERT_EQ(provider.writes.size(), 1u);
    EXPECT_EQ(value<unsigned long>(PROPID_CAM_VIDEO_STANDARD_E), PROPID_CAM_VIDEO_STANDARD_UNKNOWN);
    EXPECT_EQ(recordingLock.holds, holds + 1);
    EXPECT_EQ(child<QLabel>("mp_textLabel_videostandard")->text(), "<unk>");
    // The decoder finds NTSC and writes it back: the label follows.
    setElsewhere(PROPID_CAM_VIDEO_STANDARD_E, enumValueId(PROPID_CAM_VIDEO_STANDARD_E, 2));
    EXPECT_EQ(child<QLabel>("mp_textLabel_videostandard")->text(), "NTSC");
    panel->hide();
}

TEST_F(OkarPanelTest, AStandardThatRefusesTheUnknownValueKeepsTheButtonHidden)
{
    addStandard(kDecoderIds);
    // The decoder is fixed to PAL or NTSC.
    property(PROPID_CAM_VIDEO_STANDARD_E)
        .storeField(kuPropertyAttrib::PROPERTY_ATTRIB_MIN, KuVariant(enumValueId(PROPID_CAM_VIDEO_STANDARD_E, 1)));
    // With the minimum raised to the first standard, the property no longer takes the unknown
    // value, so binding leaves the button hidden while the label still shows PAL.
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_TRUE(hidden("mp_pushButton_redetect_videostandard"));
    EXPECT_FALSE(hidden("mp_textLabel_videostandard"));
    EXPECT_EQ(child<QLabel>("mp_textLabel_videostandard")->text(), "PAL");

    // Asked anyway, the panel writes nothing.
    provider.writes.clear();
    QMetaObject::invokeMethod(panel.get(), "on_mp_pushButton_redetect_videostandard_clicked");
    EXPECT_TRUE(provider.writes.empty());
}

TEST_F(OkarPanelTest, WithoutAStandardPropertyLabelAndButtonHideAndTheOtherRowsBind)
{
    addStandard({PROPID_CAM_SIGNAL_SOURCE_E, PROPID_CAM_BRIGHTNESS_I, PROPID_CAM_CONTRAST_I, PROPID_CAM_SATURATION_I,
                 PROPID_CAM_HUE_I});
    panel->setPropertyInterface(&provider, &recordingLock);
    EXPECT_TRUE(hidden("mp_textLabel_videostandard"));
    EXPECT_TRUE(hidden("mp_pushButton_redetect_videostandard"));
    EXPECT_TRUE(panel->isEnabled());
    // With no standard property, invoking the slot writes nothing.
    QMetaObject::invokeMethod(panel.get(), "on_mp_pushButton_redetect_videostandard_clicked");
    EXPECT_TRUE(provider.writes.empty());

    // The input combo box lists the decoder's inputs and writes the chosen one.
    auto* input = child<QComboBox>("mp_comboBox_input");
    ASSERT_EQ(input->count(), 3);
    EXPECT_EQ(input->currentText(), "COMPOSITE");
    // Activating row 2 writes the value enumValueId gives for 3. The contrast label shows 64 from
    // the bound value.
    emit input->activated(2);
    EXPECT_EQ(value<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_E), enumValueId(PROPID_CAM_SIGNAL_SOURCE_E, 3));
    EXPECT_EQ(child<QLabel>("mp_textLabel_lumcon_out")->text(), "64");
    child<QSlider>("mp_slider_chromsat")->setValue(100);
    EXPECT_EQ(value<int>(PROPID_CAM_SATURATION_I), 100);
    EXPECT_EQ(child<QLabel>("mp_textLabel_chromsat_out")->text(), "100");
}

TEST_F(OkarPanelTest, TheHueSliderKeepsNegativeValuesAndItsLabelShowsThem)
{
    addStandard(kDecoderIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    auto* hue = child<QSlider>("mp_slider_chromhue");
    // Once bound, the hue label drops the unbound "+000" form and shows plain signed numbers, down
    // to the range's lowest value of -128 when that value comes from outside.
    EXPECT_EQ(child<QLabel>("mp_textLabel_chromhue_out")->text(), "0");
    hue->setValue(-100);
    EXPECT_EQ(value<int>(PROPID_CAM_HUE_I), -100);
    EXPECT_EQ(child<QLabel>("mp_textLabel_chromhue_out")->text(), "-100");
    setElsewhere(PROPID_CAM_HUE_I, -128);
    EXPECT_EQ(hue->value(), -128);
    EXPECT_EQ(child<QLabel>("mp_textLabel_chromhue_out")->text(), "-128");
}

TEST_F(OkarPanelTest, ANullInterfaceAfterADeviceUnbindsAllHidesTheButtonAndDisables)
{
    addStandard(kDecoderIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    ASSERT_FALSE(hidden("mp_pushButton_redetect_videostandard"));
    panel->setPropertyInterface(nullptr, nullptr);
    EXPECT_FALSE(panel->isEnabled());
    // Unbinding leaves screen updates on.
    EXPECT_TRUE(panel->updatesEnabled());
    EXPECT_TRUE(hidden("mp_pushButton_redetect_videostandard"));
    // Every bound widget hides along with the button.
    for (const char* name : {"mp_comboBox_input", "mp_textLabel_videostandard", "mp_slider_lumbright",
                             "mp_slider_lumcon", "mp_slider_chromsat", "mp_slider_chromhue"})
        EXPECT_TRUE(hidden(name)) << name;
    // No attribute-change sink stays registered, and the slot then writes nothing.
    EXPECT_EQ(static_cast<KuPropertyInterface::tAttribsChangedSource&>(provider).getSinkCount(), 0u);
    provider.writes.clear();
    QMetaObject::invokeMethod(panel.get(), "on_mp_pushButton_redetect_videostandard_clicked");
    EXPECT_TRUE(provider.writes.empty());
}

} // namespace

namespace {

TEST_F(OkarPanelTest, ARefusedRedetectionReachesTheMainLoopWithItsTextAndFreesTheLock)
{
    addStandard(kDecoderIds);
    panel->setPropertyInterface(&provider, &recordingLock);
    // failId and failText make the provider refuse the standard's write with that text.
    provider.failId = PROPID_CAM_VIDEO_STANDARD_E;
    provider.failText = "KhwSAA7111A::setVideoStandard I2C write failed";
    panel->show();
    QTest::mouseClick(child<QPushButton>("mp_pushButton_redetect_videostandard"), Qt::LeftButton);
    // The refused write leaves the lock released and PAL on the label. Its text is passed on to
    // the main loop, where takePendingText finds it.
    EXPECT_EQ(recordingLock.depth, 0);
    EXPECT_EQ(child<QLabel>("mp_textLabel_videostandard")->text(), "PAL");
    EXPECT_EQ(takePendingText(), "KhwSAA7111A::setVideoStandard I2C write failed");
    panel->hide();
}

} // namespace
