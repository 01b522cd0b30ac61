// The device settings widget against a fake device: the form's first state, which tabs and controls
// a device's properties bring, the rules between settings, the curves of a correction table, the
// active-configuration row, error relaying and the property editor window.

#include "gui/kqtgrbdevice.h"
#include "gui/kqtudualrangeslider.h"
#include "gui/tests/panelfixture.h"

#include "foundation/devices/khwdevicekey.h"
#include "foundation/properties/kupropids.h"
#include "grabber/kgrbdevice.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace guitest;

namespace {

using P = KuBaseProperty;

class KqtgrbDeviceTest : public PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        widget = std::make_unique<KqtgrbDevice>();
        // The widget is destroyed before the base teardown, so it no longer holds the bound device
        // or provider while the fixture's own state is released.
        root = widget.get();
    }
    void TearDown() override
    {
        widget.reset();
        PanelTest::TearDown();
    }

    // Every float, int and bool helper goes through here; an absent min, max or step stays an
    // empty KuVariant, and the returned reference lets a caller reach the property after adding
    // it.
    KuRtProperty& addProp(uint32_t id, P::ePropertyType type, const KuVariant& value, const KuVariant& min = KuVariant(),
                          const KuVariant& max = KuVariant(), const KuVariant& step = KuVariant(), bool writable = true,
                          const char* description = "test setting")
    {
        return add(makeProperty(id, "prop", type, value, min, max, step, writable, KuVariant(), description));
    }
    // An enum with value objects id << 16 | index described by texts; value is an index.
    KuRtProperty& addEnum(uint32_t id, const std::vector<const char*>& texts, int value, bool writable = true)
    {
        // Each text becomes its own read-only INT property holding its index, so all value objects
        // exist before the enum that points at them is added.
        for (size_t i = 0; i < texts.size(); ++i)
            add(makeProperty(uint32_t(enumValueId(id, uint32_t(i))), "value", P::PROPERTY_TYPE_INT, KuVariant(int(i)),
                             KuVariant(), KuVariant(), KuVariant(), false, KuVariant(), texts[i]));
        // The enum's value is the value object id of the chosen index, and its range runs from
        // index 0 to the last index: for three texts and value 1 under id E, the value is
        // enumValueId(E, 1), the minimum enumValueId(E, 0) and the maximum enumValueId(E, 2).
        return addProp(id, P::PROPERTY_TYPE_ENUM, KuVariant(enumValueId(id, uint32_t(value))),
                       KuVariant(enumValueId(id, 0)), KuVariant(enumValueId(id, uint32_t(texts.size() - 1))), KuVariant(),
                       writable);
    }
    // Each float added this way starts at 10.0 within 0..1000 in steps of 0.1.
    void addFloat(uint32_t id) { addProp(id, P::PROPERTY_TYPE_FLOAT, KuVariant(10.0f), KuVariant(0.0f), KuVariant(1000.0f), KuVariant(0.1f)); }
    void addBool(uint32_t id, bool v = false)
    {
        addProp(id, P::PROPERTY_TYPE_BOOL, KuVariant(v), KuVariant(false), KuVariant(true));
    }
    void addInt(uint32_t id, int v = 0) { addProp(id, P::PROPERTY_TYPE_INT, KuVariant(v), KuVariant(0), KuVariant(100), KuVariant(1)); }

    // setDevice's result says whether a device was bound; binding a null device returns false and
    // resets the form.
    bool bindDevice(uint32_t flags = 6) { return widget->setDevice(&device, nullptr, &provider, flags); }
    // Captions come back in display order, so comparing lists also checks the order of the tabs.
    QStringList tabTexts()
    {
        QStringList texts;
        auto* tab = child<QTabWidget>("mp_tab");
        for (int i = 0; i < tab->count(); ++i)
            texts << tab->tabText(i);
        return texts;
    }
    QStringList items(const char* combo)
    {
        QStringList texts;
        auto* box = child<QComboBox>(combo);
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    }

    // A device without a camera: the widget binds the fake container and asks the device only for
    // its type and grabber.
    KgrbDevice device{"fake", KhwDeviceKey(), 0, nullptr};
    // The widget is held by a unique_ptr so a test can destroy it early, as the living-widget
    // count does.
    std::unique_ptr<KqtgrbDevice> widget;
};

// Before any device is bound, the widget is disabled with its tab hidden, and its sliders carry
// placeholder ranges until properties give them real ones.
TEST_F(KqtgrbDeviceTest, FormStartsDetachedWithIconButtonsEmptyCombosAndPlaceholderRanges)
{
    EXPECT_FALSE(widget->isEnabled());
    EXPECT_TRUE(hidden("mp_tab"));
    EXPECT_TRUE(hidden("mp_label_deviceerror"));
    EXPECT_FALSE(child("mp_frame_strobe_params")->isEnabled());
    // The configuration buttons are icon-only squares of exactly 20 by 20 pixels.
    for (const char* name : {"mp_pushButton_copy", "mp_pushButton_load", "mp_pushButton_save", "mp_pushButton_delete",
                             "mp_pushButton_import", "mp_pushButton_export"}) {
        auto* button = child<QPushButton>(name);
        EXPECT_TRUE(button->text().isEmpty()) << name;
        EXPECT_FALSE(button->icon().isNull()) << name;
        EXPECT_EQ(button->minimumSize(), QSize(20, 20)) << name;
        EXPECT_EQ(button->maximumSize(), QSize(20, 20)) << name;
    }
    for (const char* name : {"mp_comboBox_active_settings", "mp_comboBox_filter_channel", "mp_comboBox_trigger_polarity",
                             "mp_comboBox_strobe_polarity", "mp_comboBox_ramgrabmode"})
        EXPECT_EQ(child<QComboBox>(name)->count(), 0) << name;
    // Black level starts pinned at 255 for minimum, maximum and value, while clock and blank
    // sliders start at 0..0.
    auto* blacklevel = child<QSlider>("mp_slider_blacklevel");
    EXPECT_EQ(blacklevel->minimum(), 255);
    EXPECT_EQ(blacklevel->maximum(), 255);
    EXPECT_EQ(blacklevel->value(), 255);
    for (const char* name : {"mp_slider_pixel_clock", "mp_slider_hblank", "mp_slider_vblank"}) {
        EXPECT_EQ(child<QSlider>(name)->minimum(), 0) << name;
        EXPECT_EQ(child<QSlider>(name)->maximum(), 0) << name;
    }
    EXPECT_EQ(child<QLabel>("mp_pixmapLabel_filter")->size(), QSize(66, 66));
    // Grab check boxes and sensor buttons are labelled by index plus one, so index 0 shows "#1".
    const char* const grab[] = {"#1", "#2", "#3", "#4"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(child<QAbstractButton>(("mp_checkBox_grab" + std::to_string(i)).c_str())->text(), grab[i]);
        EXPECT_EQ(child<QAbstractButton>(("mp_pushButton_sensor_" + std::to_string(i)).c_str())->text(), grab[i]);
    }
}

// The fixture's widget already counts as 1; after one of two widgets is gone, the icon resource is
// still reachable, and the count drops to 0 only when the last widget goes.
TEST_F(KqtgrbDeviceTest, IconsStayRegisteredWhileAnyWidgetLives)
{
    EXPECT_EQ(KqtgrbDevice::livingWidgets(), 1);
    auto second = std::make_unique<KqtgrbDevice>();
    EXPECT_EQ(KqtgrbDevice::livingWidgets(), 2);
    widget.reset();
    EXPECT_EQ(KqtgrbDevice::livingWidgets(), 1);
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/resources/save_16.png")));
    second.reset();
    EXPECT_EQ(KqtgrbDevice::livingWidgets(), 0);
}

// A property that belongs to no tab still binds and enables the widget, but the tab widget stays
// empty and hidden, and so does the load/store frame.
TEST_F(KqtgrbDeviceTest, DeviceWithoutTabPropertiesHidesTheTabsButIsEnabled)
{
    addInt(PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I);
    EXPECT_TRUE(bindDevice());
    EXPECT_TRUE(widget->isEnabled());
    EXPECT_TRUE(hidden("mp_tab"));
    EXPECT_EQ(child<QTabWidget>("mp_tab")->count(), 0);
    EXPECT_TRUE(hidden("mp_frame_loadstore"));
}

// Each of the eight tab properties alone yields exactly one tab of its name; added together they
// yield the tabs in the order of cases, which is the form's order.
TEST_F(KqtgrbDeviceTest, EachTabAppearsWithItsPropertyInFormOrder)
{
    struct Case
    {
        uint32_t id;
        P::ePropertyType type;
        const char* tab;
    };
    const Case cases[] = {
        {PROPID_CAM_EXPOSURE_TIME_F, P::PROPERTY_TYPE_FLOAT, "timing"},
        {PROPID_FILTER_MASTER_GAMMA_F, P::PROPERTY_TYPE_FLOAT, "filter"},
        {PROPID_CAM_TRIGGER_DELAY_F, P::PROPERTY_TYPE_FLOAT, "trigger"},
        {PROPID_CAM_STROBE_DELAY_F, P::PROPERTY_TYPE_FLOAT, "strobe"},
        {PROPID_CAM_ILLUMINATION_INTENSITY_F, P::PROPERTY_TYPE_FLOAT, "illumination"},
        {PROPID_CONVERTER_FLIP_H_B, P::PROPERTY_TYPE_BOOL, "converter"},
        {PROPID_IMAGEPROC_DPM_B, P::PROPERTY_TYPE_BOOL, "imgproc"},
        {PROPID_DEVICE_STATUS_LED_B, P::PROPERTY_TYPE_BOOL, "misc"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty property set, so exactly one tab property is bound.
        clearCase();
        if (c.type == P::PROPERTY_TYPE_FLOAT)
            addFloat(c.id);
        else
            addBool(c.id);
        ASSERT_TRUE(bindDevice());
        EXPECT_EQ(tabTexts(), QStringList{c.tab}) << c.tab;
        EXPECT_FALSE(hidden("mp_tab")) << c.tab;
    }
    clearCase();
    QStringList all;
    for (const Case& c : cases) {
        if (c.type == P::PROPERTY_TYPE_FLOAT)
            addFloat(c.id);
        else
            addBool(c.id);
        all << c.tab;
    }
    // In the full set the high dynamic tab lands at index 1, right after timing; this binding uses
    // flag word 6 | 8.
    addBool(PROPID_CAM_HIGH_DYNAMIC_MODE_B);
    all.insert(1, "hidyn");
    ASSERT_TRUE(bindDevice(6 | 8));
    EXPECT_EQ(tabTexts(), all);
    // After binding, the first tab is the selected one.
    EXPECT_EQ(child<QTabWidget>("mp_tab")->currentIndex(), 0);
    EXPECT_FALSE(hidden("mp_pushButton_edit_props"));
    // Detaching resets everything again.
    EXPECT_FALSE(widget->setDevice(nullptr, nullptr, nullptr, 6));
    EXPECT_EQ(child<QTabWidget>("mp_tab")->count(), 0);
    EXPECT_FALSE(widget->isEnabled());
}

TEST_F(KqtgrbDeviceTest, ExposureBindsTheMasterPropertyOnly)
{
    // With both exposure properties present the slider follows the master's 20.0, not the camera's
    // 50.0; at step 0.1, 20.0 is slider position 200.
    addProp(PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F, P::PROPERTY_TYPE_FLOAT, KuVariant(20.0f), KuVariant(0.0f),
            KuVariant(1000.0f), KuVariant(0.1f));
    addProp(PROPID_CAM_EXPOSURE_TIME_F, P::PROPERTY_TYPE_FLOAT, KuVariant(50.0f), KuVariant(0.0f), KuVariant(1000.0f),
            KuVariant(0.1f));
    ASSERT_TRUE(bindDevice());
    auto* slider = child<KqtuDualRangeSlider>("mp_slider_exposure_time");
    EXPECT_EQ(slider->value(), 200);
    EXPECT_EQ(slider->lowMaximum(), 1000);  // the low range ends at 100 ms
    EXPECT_EQ(child<QLabel>("mp_textLabel_exposure_time_out")->text().trimmed(), "20.0");
}

TEST_F(KqtgrbDeviceTest, AutoExposureDisablesTheExposureSlider)
{
    addFloat(PROPID_CAM_EXPOSURE_TIME_F);
    // Auto exposure on disables the manual slider and enables the auto maximum slider; clicking
    // the toggle writes false to the property and swaps the two.
    addBool(PROPID_PLUGIN_AUTO_EXPOSURE_B, true);
    addFloat(PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F);
    ASSERT_TRUE(bindDevice());
    EXPECT_FALSE(child("mp_slider_exposure_time")->isEnabled());
    EXPECT_TRUE(child("mp_slider_auto_exp_max")->isEnabled());
    auto* toggle = child<QAbstractButton>("mp_toggleButton_auto_exposure");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(toggle->isEnabled());
    toggle->click();
    EXPECT_FALSE(value<bool>(PROPID_PLUGIN_AUTO_EXPOSURE_B));
    EXPECT_TRUE(child("mp_slider_exposure_time")->isEnabled());
    EXPECT_FALSE(child("mp_slider_auto_exp_max")->isEnabled());
}

TEST_F(KqtgrbDeviceTest, TriggeredGrabModesDisableVblankAndFreeRunningEnablesItWithConfigurations)
{
    addInt(PROPID_CAM_VBLANK_DURATION_I, 5);
    // Mode index 2 ("soft") is a triggered mode, so vblank starts disabled; publishing index 0
    // ("free") enables it.
    addEnum(PROPID_GRAB_MODE_E, {"free", "ext", "soft", "softext"}, 2);
    addEnum(PROPID_GRAB_CONFIG_E, {"<0> factory defaults", "<1> user defaults"}, 1);
    ASSERT_TRUE(bindDevice(6));
    EXPECT_FALSE(child("mp_slider_vblank")->isEnabled());
    publish(PROPID_GRAB_MODE_E, KuVariant(enumValueId(PROPID_GRAB_MODE_E, 0)));
    EXPECT_TRUE(child("mp_slider_vblank")->isEnabled());
    // Without configuration management the widget does not follow the mode.
    publish(PROPID_GRAB_MODE_E, KuVariant(enumValueId(PROPID_GRAB_MODE_E, 2)));
    ASSERT_TRUE(bindDevice(4));
    EXPECT_FALSE(child("mp_slider_vblank")->isEnabled());
    publish(PROPID_GRAB_MODE_E, KuVariant(enumValueId(PROPID_GRAB_MODE_E, 0)));
    EXPECT_FALSE(child("mp_slider_vblank")->isEnabled());
}

TEST_F(KqtgrbDeviceTest, ComboRulesEnableTheirFrames)
{
    addEnum(PROPID_CAM_TRIGGER_POLARITY_E, {"pos edge", "neg edge", "pos level", "neg level"}, 0);
    addFloat(PROPID_CAM_TRIGGER_DELAY_F);
    addEnum(PROPID_CAM_STROBE_POLARITY_E, {"disabled", "positive", "negative"}, 0);
    addEnum(PROPID_GRAB_DEVICE_RAMGRAB_MODE_E, {"buffer", "buffer2", "latency", "latency2"}, 0);
    addInt(PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I, 4);
    ASSERT_TRUE(bindDevice());
    struct Case
    {
        const char* combo;
        int row;
        const char* frame;
        bool enabled;
    };
    // Level triggers (rows 2 and 3) disable the trigger delay and edges enable it; strobe row 0
    // ("disabled") locks the strobe frame; the latency grab modes (rows 2 and 3) lock the ring
    // buffer size. Cases run in sequence, so each row changes the state the previous one left.
    const Case cases[] = {
        {"mp_comboBox_trigger_polarity", 2, "mp_frame_trigger_delay", false},
        {"mp_comboBox_trigger_polarity", 3, "mp_frame_trigger_delay", false},
        {"mp_comboBox_trigger_polarity", 1, "mp_frame_trigger_delay", true},
        {"mp_comboBox_strobe_polarity", 1, "mp_frame_strobe_params", true},
        {"mp_comboBox_strobe_polarity", 0, "mp_frame_strobe_params", false},
        {"mp_comboBox_ramgrabmode", 2, "mp_frame_ringbuffer_size", false},
        {"mp_comboBox_ramgrabmode", 3, "mp_frame_ringbuffer_size", false},
        {"mp_comboBox_ramgrabmode", 1, "mp_frame_ringbuffer_size", true},
    };
    for (const Case& c : cases) {
        auto* combo = child<QComboBox>(c.combo);
        combo->setCurrentIndex(c.row);
        // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so the
        // signal is emitted by hand to reach the widget's handler.
        emit combo->activated(c.row);
        EXPECT_EQ(child(c.frame)->isEnabled(), c.enabled) << c.combo << " row " << c.row;
    }
}

TEST_F(KqtgrbDeviceTest, ChannelComboFollowsColourAndMonochromeAndResetTouchesOnlyColours)
{
    // Channel n owns the ids 0x3100 + 16n to 0x3102 + 16n; channel 2 thus owns 0x3120..0x3122, and
    // its integer 0x3121 holds 7.
    for (uint32_t channel = 0; channel < 4; ++channel) {
        addProp(0x3100 + 16 * channel, P::PROPERTY_TYPE_FLOAT, KuVariant(2.0f), KuVariant(0.0f), KuVariant(4.0f),
                KuVariant(0.01f));
        addProp(0x3101 + 16 * channel, P::PROPERTY_TYPE_INT, KuVariant(7), KuVariant(-100), KuVariant(100), KuVariant(1));
        addProp(0x3102 + 16 * channel, P::PROPERTY_TYPE_FLOAT, KuVariant(2.0f), KuVariant(0.0f), KuVariant(4.0f),
                KuVariant(0.01f));
    }
    addBool(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B);
    // The inert device has no grabber: the combo box is built once the widget is bound and the
    // curve stays black; the channel sliders bind all the same.
    ASSERT_TRUE(bindDevice());
    EXPECT_EQ(tabTexts(), QStringList{"filter"});
    // Every channel's integer holds 7, so the slider value shows that a channel was bound rather
    // than which one.
    widget->on_mp_comboBox_filter_channel_activated(2);
    EXPECT_EQ(child<QSlider>("mp_slider_luminance")->value(), 7);
    EXPECT_TRUE(hidden("mp_frame_blacklevel"));
    widget->on_mp_pushButton_filter_reset_rgb_clicked();
    EXPECT_EQ(value<int>(0x3101), 7);     // master untouched
    EXPECT_EQ(value<int>(0x3121), 7);     // the default is the value here
}

struct CurveCase
{
    uint32_t modifier;
    size_t bytes;
};

TEST(KqtgrbDeviceCurve, IdentityTablesDrawAWhiteDiagonal)
{
    // 0x40 and 0x80 take 8-bit tables of one and three 256-entry channels; 0x1000 and 0x2000 take
    // 16-bit tables of one and three 1024-entry channels, 2048 and 6144 bytes.
    for (const CurveCase c : {CurveCase{0x40, 256}, CurveCase{0x80, 768}, CurveCase{0x1000, 2048}, CurveCase{0x2000, 6144}}) {
        std::vector<unsigned char> table(c.bytes);
        // For 16-bit tables only the odd byte of each entry is set, to n >> 2, so entry 1023
        // reaches the same top row as entry 255 of an 8-bit table and both kinds draw the same
        // diagonal.
        for (size_t i = 0; i < c.bytes; ++i) {
            if (c.modifier & 0x3000)  // 16-bit entries 0..1023 scaled to 16 bits, per channel
                table[i] = (i & 1) ? uchar((i / 2 % 1024) >> 2) : 0;
            else
                table[i] = uchar(i % 256);
        }
        // Input runs along x and output up from row 63, so an identity table lights (x, 63 - x);
        // index 7 is all three channel bits together (1 red, 2 green, 4 blue, as the next case
        // shows).
        QImage image(64, 64, QImage::Format_Indexed8);
        image.fill(0);
        kqtgrbDrawLutCurves(image, table.data(), table.size(), c.modifier);
        for (int x = 0; x < 64; ++x)
            EXPECT_EQ(image.pixelIndex(x, 63 - x), 7) << "modifier " << c.modifier << " x " << x;
        // The opposite corners stay 0, so nothing but the diagonal is drawn there.
        EXPECT_EQ(image.pixelIndex(0, 0), 0);
        EXPECT_EQ(image.pixelIndex(63, 63), 0);
    }
}

TEST(KqtgrbDeviceCurve, ThreeChannelTableDrawsEachChannelInItsColour)
{
    std::vector<unsigned char> table(768);
    for (int i = 0; i < 256; ++i) {
        table[size_t(i)] = 255;        // red at the top
        table[size_t(256 + i)] = 0;    // green at the bottom
        table[size_t(512 + i)] = 255;  // blue with red
    }
    QImage image(64, 64, QImage::Format_Indexed8);
    image.fill(0);
    kqtgrbDrawLutCurves(image, table.data(), table.size(), 0x80);
    // Red and blue both lie on the top row, so their bits combine to 5; green alone on the bottom
    // row gives 2; a middle row stays unlit.
    EXPECT_EQ(image.pixelIndex(10, 0), 1 | 4);
    EXPECT_EQ(image.pixelIndex(10, 63), 2);
    EXPECT_EQ(image.pixelIndex(10, 30), 0);
    // A short table reads 0 beyond its end instead of past the buffer.
    image.fill(0);
    // With length 10 every channel reads 0 past the tenth byte, so at x = 63 all three lie on the
    // bottom row and combine to 7.
    kqtgrbDrawLutCurves(image, table.data(), 10, 0x80);
    EXPECT_EQ(image.pixelIndex(63, 63), 7);
}

TEST_F(KqtgrbDeviceTest, SlotEnableRulesAndNameValidator)
{
    // Slot 0 is the factory defaults, slot 1 the user defaults, slots 2 and 3 user configurations;
    // the string description property backs the editable name.
    addEnum(PROPID_GRAB_CONFIG_E, {"<0> factory defaults", "<1> user defaults", "<2> user config #2", "<3> x"}, 0);
    add(makeProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S, "desc", P::PROPERTY_TYPE_STRING, KuVariant(std::string("x"))));
    addBool(PROPID_CONVERTER_FLIP_H_B);
    struct Case
    {
        int slot;
        uint32_t flags;
        bool remove, load, tabs, nameEditable;
    };
    // Slot 0 under flag word 6 locks delete, load, save, import, the tabs and the name; word 7
    // unlocks all of these but the name; slot 1 allows everything but delete; slot 3 allows
    // everything. Copy and export are enabled in every case.
    const Case cases[] = {
        {0, 6, false, false, false, false},
        {0, 7, true, true, true, false},
        {1, 6, false, true, true, true},
        {3, 6, true, true, true, true},
    };
    for (const Case& c : cases) {
        // The slot is written before each bind, so binding alone decides the enable state checked
        // below.
        storeSilently(PROPID_GRAB_CONFIG_E, KuVariant(enumValueId(PROPID_GRAB_CONFIG_E, uint32_t(c.slot))));
        ASSERT_TRUE(bindDevice(c.flags));
        EXPECT_FALSE(hidden("mp_frame_loadstore"));
        EXPECT_EQ(child("mp_pushButton_delete")->isEnabled(), c.remove) << c.slot;
        for (const char* name : {"mp_pushButton_load", "mp_pushButton_save", "mp_pushButton_import"})
            EXPECT_EQ(child(name)->isEnabled(), c.load) << name << " " << c.slot;
        EXPECT_TRUE(child("mp_pushButton_copy")->isEnabled());
        EXPECT_TRUE(child("mp_pushButton_export")->isEnabled());
        EXPECT_EQ(child("mp_tab_converter")->isEnabled(), c.tabs) << c.slot;
        EXPECT_EQ(!child<QComboBox>("mp_comboBox_active_settings")->lineEdit()->isReadOnly(), c.nameEditable) << c.slot;
    }
    // Slot 3 is active: the prefix cannot shrink, typing after it renames the slot.
    settingsNameValidator validator(widget.get());
    // "<3>x" shortens the four-character prefix "<3> ", and "<2> x" names another slot; both are
    // refused.
    QString shrunk = "<3>x";
    int position = 3;
    EXPECT_EQ(validator.validate(shrunk, position), QValidator::Invalid);
    QString other = "<2> x";
    EXPECT_EQ(validator.validate(other, position), QValidator::Invalid);
    QString renamed = "<3> new name";
    // A cursor inside the prefix, at position 1, is moved to its end, 4, and the text after it is
    // accepted.
    position = 1;
    EXPECT_EQ(validator.validate(renamed, position), QValidator::Acceptable);
    EXPECT_EQ(position, 4);
    // Only the text after the prefix is stored as the slot's description.
    child<QComboBox>("mp_comboBox_active_settings")->setEditText("<3> new name");
    EXPECT_EQ(value<std::string>(PROPID_GRAB_CONFIG_DESCRIPTION_S), "new name");
}

TEST_F(KqtgrbDeviceTest, PickingASlotActivatesIt)
{
    addEnum(PROPID_GRAB_CONFIG_E, {"<0> factory defaults", "<1> user defaults", "<2> user config #2"}, 1);
    ASSERT_TRUE(bindDevice());
    // Activating slot 2's text writes value object 2 to the selector, and as a user slot it
    // becomes deletable.
    emit child<QComboBox>("mp_comboBox_active_settings")->textActivated("<2> user config #2");
    EXPECT_EQ(value<unsigned long>(PROPID_GRAB_CONFIG_E), enumValueId(PROPID_GRAB_CONFIG_E, 2));
    EXPECT_TRUE(child("mp_pushButton_delete")->isEnabled());
}

TEST_F(KqtgrbDeviceTest, PanelErrorIsRelayedWithItsTextAndDetaches)
{
    addFloat(PROPID_CAM_EXPOSURE_TIME_F);
    ASSERT_TRUE(bindDevice());
    std::vector<std::string> seen;
    // The connection is made with reportContext as its context, so it lasts only as long as that
    // object.
    QObject::connect(widget.get(), &KqtgrbDevice::guiException, &reportContext,
                     [&](QObject*, const QString& method, const KxGuiException& e) {
                         seen.push_back(method.toStdString() + ": " + e.what());
                     });
    auto* sensor = child<QWidget>("mp_camsensor_gui");
    // The sensor child's own guiException signal is invoked as if it had emitted it; the widget
    // relays it once, disables itself and shows the error label until the next successful bind.
    QMetaObject::invokeMethod(sensor, "guiException", Q_ARG(QObject*, sensor), Q_ARG(QString, "slotTimer()"),
                              Q_ARG(KxGuiException, KxGuiException(std::string("KhwSensor::read failed"))));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "slotTimer(): KhwSensor::read failed");
    EXPECT_FALSE(widget->isEnabled());
    EXPECT_FALSE(hidden("mp_label_deviceerror"));
    ASSERT_TRUE(bindDevice());
    EXPECT_TRUE(hidden("mp_label_deviceerror"));
}

TEST_F(KqtgrbDeviceTest, PropertyEditorOpensOnceHidesReadyCountersAndClosesOnRebind)
{
    // The two ready counters sit next to the status LED; only the LED row stays visible in the
    // editor.
    addInt(PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I);
    addInt(PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I);
    addBool(PROPID_DEVICE_STATUS_LED_B);
    ASSERT_TRUE(bindDevice(6 | 8));
    widget->on_mp_pushButton_edit_props_clicked();
    QTableView* editor = widget->getPropertyEditor();
    ASSERT_NE(editor, nullptr);
    // A second click reuses the open editor instead of creating another.
    widget->on_mp_pushButton_edit_props_clicked();
    EXPECT_EQ(widget->getPropertyEditor(), editor);
    EXPECT_EQ(editor->size(), QSize(800, 600));
    EXPECT_TRUE(editor->windowTitle().endsWith(" - Device Property Editor - Zelbart Brisko"));
    EXPECT_TRUE(editor->testAttribute(Qt::WA_DeleteOnClose));
    auto* model = editor->model();
    int visibleRows = 0;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString header = model->headerData(row, Qt::Vertical).toString();
        if (editor->isRowHidden(row))
            continue;
        ++visibleRows;
        EXPECT_FALSE(header.contains("3005", Qt::CaseInsensitive)) << header.toStdString();
        EXPECT_FALSE(header.contains("3011", Qt::CaseInsensitive)) << header.toStdString();
    }
    EXPECT_EQ(visibleRows, 1);
    // Rebinding closes the editor, so the getter returns null.
    ASSERT_TRUE(bindDevice(6 | 8));
    EXPECT_EQ(widget->getPropertyEditor(), nullptr);
    widget->on_mp_pushButton_edit_props_clicked();
    ASSERT_NE(widget->getPropertyEditor(), nullptr);
    // The editor deletes itself on close through a deferred delete, so posted DeferredDelete
    // events are sent before the getter is checked for null.
    widget->getPropertyEditor()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(widget->getPropertyEditor(), nullptr);
}

} // namespace
