/*
 * Tests KqtuDualRangeSlider, a widget whose slider runs either over a low range (minimum to
 * lowMaximum) or a high range (minimum to maximum), switched by a checkable button. The fixture
 * finds both children by object name and records every valueChanged, rangeToggledLow and
 * rangeToggledHigh emission, in order, into vectors. It writes Qt properties by name and reads the
 * result back as a State snapshot, which adds the slider's own maximum and whether the button is
 * shown. The table-driven tests build a fresh widget for each case, so writes from one case never
 * reach the next.
 */
#include "gui/kqtudualrangeslider.h"
#include "gui/tests/guitestsupport.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QMetaProperty>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// One observed state of the widget: its properties and what the slider and button show.
struct State
{
    // sliderMaximum is the slider child's maximum and tells which range is active: lowMaximum in
    // the low range, maximum in the high range.
    int minimum, lowMaximum, maximum, sliderMaximum, value;
    bool buttonShown, highRange;
};

// Memberwise equality, so EXPECT_EQ can compare whole snapshots.
bool operator==(const State& a, const State& b)
{
    return a.minimum == b.minimum && a.lowMaximum == b.lowMaximum && a.maximum == b.maximum &&
           a.sliderMaximum == b.sliderMaximum && a.value == b.value && a.buttonShown == b.buttonShown &&
           a.highRange == b.highRange;
}

// gtest prints values with this operator in failure messages; without it a failed comparison would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const State& s)
{
    return os << "{min " << s.minimum << ", lowMax " << s.lowMaximum << ", max " << s.maximum << ", slider max "
              << s.sliderMaximum << ", value " << s.value << (s.buttonShown ? ", shown" : ", hidden")
              << (s.highRange ? ", high}" : ", low}");
}

class KqtuDualRangeSliderTest : public ::testing::Test
{
protected:
    // ASSERT in SetUp ends the test before its body runs, so the bodies may use both child
    // pointers without checks.
    void SetUp() override
    {
        mp_slider = w.findChild<QSlider*>(QStringLiteral("slider"));
        mp_button = w.findChild<QPushButton*>(QStringLiteral("button"));
        ASSERT_NE(mp_slider, nullptr);
        ASSERT_NE(mp_button, nullptr);
        // Each lambda appends in emission order, so tests can check both how many signals came and
        // their order.
        QObject::connect(&w, &KqtuDualRangeSlider::valueChanged, [this](int v) { values.push_back(v); });
        QObject::connect(&w, &KqtuDualRangeSlider::rangeToggledLow,
                         [this](bool on) { toggles.emplace_back("low", on); });
        QObject::connect(&w, &KqtuDualRangeSlider::rangeToggledHigh,
                         [this](bool on) { toggles.emplace_back("high", on); });
    }

    // Writes the Qt properties by name, as the property widget connector does.
    void write(const std::vector<std::pair<const char*, int>>& steps)
    {
        // Steps run in the given order because later rules depend on earlier writes.
        for (const auto& [name, v] : steps) {
            // highRange is a bool property and gets a bool; every other property gets an int.
            const bool ok = std::string(name) == "highRange" ? w.setProperty(name, v != 0) : w.setProperty(name, v);
            // setProperty returns false when the write fails, so a misspelt name stops here.
            // ASSERT in a helper only leaves the helper, not the calling test.
            ASSERT_TRUE(ok) << name;
        }
    }

    // Reads back through the property system, exactly as the connector would see the values.
    State state() const
    {
        // Reads back through the Qt properties; the slider and button are looked at directly.
        return {w.property("minimum").toInt(), w.property("lowMaximum").toInt(), w.property("maximum").toInt(),
                mp_slider->maximum(),          w.property("value").toInt(),      !mp_button->isHidden(),
                w.property("highRange").toBool()};
    }

    // Called after the setup writes, so only the signals of the step under test are compared.
    void clearSignals()
    {
        values.clear();
        toggles.clear();
    }

    // The application must exist before the first widget.
    KqtuApplication& m_app = guitest::app();
    // Members are initialised in declaration order, so m_app must stay above w.
    KqtuDualRangeSlider w;
    QSlider* mp_slider = nullptr;
    QPushButton* mp_button = nullptr;
    std::vector<int> values;
    // The first element names the signal ("low" or "high"); the second is its argument.
    std::vector<std::pair<std::string, bool>> toggles;
};

// Checks the fixed construction of the widget: the layout, the size policies and focus policies of
// both children, and the empty starting range.
TEST_F(KqtuDualRangeSliderTest, ChildrenAndInitialState)
{
    auto* layout = w.findChild<QHBoxLayout*>(QStringLiteral("layout"));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(w.layout(), layout);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(layout->spacing(), 2);
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), mp_slider);
    EXPECT_EQ(layout->itemAt(1)->widget(), mp_button);
    // Stretch 0 on the button leaves all extra width to the expanding slider.
    EXPECT_EQ(layout->stretch(1), 0);

    EXPECT_EQ(mp_slider->orientation(), Qt::Horizontal);
    EXPECT_EQ(mp_slider->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(mp_slider->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(mp_slider->focusPolicy(), Qt::StrongFocus);

    EXPECT_TRUE(mp_button->isCheckable());
    EXPECT_EQ(mp_button->minimumSize(), QSize(15, 15));
    EXPECT_EQ(mp_button->maximumSize(), QSize(15, 15));
    EXPECT_EQ(mp_button->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(mp_button->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(mp_button->focusPolicy(), Qt::TabFocus);

    // One range 0..0: both maxima 0, button hidden, low range.
    EXPECT_EQ(state(), (State{0, 0, 0, 0, 0, false, false}));
}

// Checks the declared API. propertyOffset skips the properties inherited from QWidget, so the
// count covers only the widget's own properties, and adding or reordering one fails the test.
TEST_F(KqtuDualRangeSliderTest, MetaObjectIsTheApi)
{
    const QMetaObject* mo = w.metaObject();
    const std::vector<std::string> props = {"minimum",  "lowMaximum", "maximum", "singleStep",
                                            "pageStep", "highRange",  "value"};
    ASSERT_EQ(mo->propertyCount() - mo->propertyOffset(), static_cast<int>(props.size()));
    for (size_t i = 0; i < props.size(); ++i) {
        const QMetaProperty p = mo->property(mo->propertyOffset() + static_cast<int>(i));
        EXPECT_EQ(p.name(), props[i]);
        EXPECT_TRUE(p.isReadable() && p.isWritable()) << props[i];
    }
    for (const char* sig : {"valueChanged(int)", "rangeToggledLow(bool)", "rangeToggledHigh(bool)"})
        EXPECT_GE(mo->indexOfSignal(sig), 0) << sig;
    // The slot names follow the on_<objectName>_<signal> form that connectSlotsByName matches for
    // children named slider and button.
    for (const char* slot : {"setValue(int)", "setLowRange(bool)", "setHighRange(bool)", "tryLowRange()",
                             "on_slider_valueChanged(int)", "on_button_toggled(bool)"})
        EXPECT_GE(mo->indexOfSlot(slot), 0) << slot;
}

// The icon has one state for checked (On) and one for unchecked (Off). Each state is rendered at
// 9x9 and probed at a few pixels.
TEST_F(KqtuDualRangeSliderTest, ButtonIconShowsTheRangeToSwitchTo)
{
    const QIcon icon = mp_button->icon();
    const QImage high = icon.pixmap(QSize(9, 9), QIcon::Normal, QIcon::On).toImage();
    const QImage low = icon.pixmap(QSize(9, 9), QIcon::Normal, QIcon::Off).toImage();
    ASSERT_EQ(high.size(), QSize(9, 9));
    ASSERT_EQ(low.size(), QSize(9, 9));
    // Checked: a triangle pointing left, its tip at column 3 of row 4; unchecked: pointing right.
    EXPECT_EQ(high.pixelColor(3, 4), QColor(Qt::black));
    EXPECT_EQ(high.pixelColor(6, 1), QColor(Qt::black));
    // A transparent pixel beside the drawn ones shows the shape is a triangle and not a filled
    // square.
    EXPECT_EQ(high.pixelColor(3, 1).alpha(), 0);
    EXPECT_EQ(low.pixelColor(3, 1), QColor(Qt::black));
    EXPECT_EQ(low.pixelColor(6, 4), QColor(Qt::black));
    EXPECT_EQ(low.pixelColor(6, 1).alpha(), 0);
    // Opposite corners stay transparent in both states.
    EXPECT_EQ(high.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(low.pixelColor(8, 8).alpha(), 0);
}

// Steps are written in order to a fresh widget; expected is the snapshot after the last step.
struct RuleCase
{
    const char* name;
    std::vector<std::pair<const char*, int>> steps;
    State expected;
};

TEST_F(KqtuDualRangeSliderTest, RangeRules)
{
    // Rules seen in the table: the button shows only while lowMaximum < maximum, and lowMaximum is
    // kept between minimum and maximum. Example, "low maximum 50 under the value 80": the value 80
    // sits in the low range 0..100. Lowering lowMaximum to 50 switches to the high range (slider
    // maximum 1000) and keeps 80, where clipping would give 50. In "maximum lowered below the low
    // maximum", maximum 50 pulls lowMaximum down to 50, the two ranges merge, the button hides and
    // 80 is clipped to 50.
    const std::vector<RuleCase> cases = {
        {"two ranges, low selected", {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}},
         {0, 100, 1000, 100, 0, true, false}},
        {"value above the low maximum selects the high range",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"value", 500}},
         {0, 100, 1000, 1000, 500, true, true}},
        {"low maximum equal to the maximum: one range",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 1000}}, {0, 1000, 1000, 1000, 0, false, false}},
        {"low maximum above the maximum is reduced",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 2000}}, {0, 1000, 1000, 1000, 0, false, false}},
        {"low maximum below the minimum is raised",
         {{"minimum", 10}, {"maximum", 1000}, {"lowMaximum", 5}}, {10, 10, 1000, 10, 10, true, false}},
        {"maximum lowered below the low maximum (low range, value clipped)",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"value", 80}, {"maximum", 50}},
         {0, 50, 50, 50, 50, false, false}},
        {"maximum lowered below the low maximum (high range)",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"value", 500}, {"maximum", 50}},
         {0, 50, 50, 50, 50, false, false}},
        {"maximum lowered in the high range",
         {{"maximum", 1000}, {"lowMaximum", 100}, {"value", 900}, {"maximum", 800}},
         {0, 100, 800, 800, 800, true, true}},
        {"maximum raised in the low range keeps the low range",
         {{"maximum", 1000}, {"lowMaximum", 100}, {"value", 40}, {"maximum", 5000}},
         {0, 100, 5000, 100, 40, true, false}},
        {"low maximum 50 under the value 80 checks the button",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"value", 80}, {"lowMaximum", 50}},
         {0, 50, 1000, 1000, 80, true, true}},
        {"one range opened from the low range reaches the maximum",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"value", 40}, {"lowMaximum", 1000}},
         {0, 1000, 1000, 1000, 40, false, false}},
        {"maximum without low maximum: the low range is the minimum only",
         {{"minimum", 0}, {"maximum", 1000}}, {0, 0, 1000, 0, 0, true, false}},
        {"... and a value then selects the high range", {{"minimum", 0}, {"maximum", 1000}, {"value", 300}},
         {0, 0, 1000, 1000, 300, true, true}},
        {"minimum raised above the low maximum",
         {{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"minimum", 200}},
         {200, 200, 1000, 200, 200, true, false}},
        {"minimum raised above the maximum", {{"maximum", 100}, {"lowMaximum", 10}, {"minimum", 500}},
         {500, 500, 500, 500, 500, false, false}},
        {"maximum below the minimum is raised", {{"minimum", 10}, {"maximum", 5}},
         {10, 10, 10, 10, 10, false, false}},
        {"highRange written", {{"maximum", 1000}, {"lowMaximum", 100}, {"highRange", 1}},
         {0, 100, 1000, 1000, 0, true, true}},
        {"value above the maximum is clipped in the high range",
         {{"maximum", 1000}, {"lowMaximum", 100}, {"value", 5000}}, {0, 100, 1000, 1000, 1000, true, true}},
    };
    // The fixture's w and its recorders are not used here; each case starts from the defaults.
    for (const auto& c : cases) {
        KqtuDualRangeSlider fresh;
        auto* slider = fresh.findChild<QSlider*>(QStringLiteral("slider"));
        auto* button = fresh.findChild<QPushButton*>(QStringLiteral("button"));
        // The same bool-or-int writing as write(). Here ASSERT ends the whole test at the first
        // failed write.
        for (const auto& [name, v] : c.steps)
            ASSERT_TRUE(std::string(name) == "highRange" ? fresh.setProperty(name, v != 0)
                                                         : fresh.setProperty(name, v))
                << c.name;
        // The same fields as state(), read from the fresh widget's own children.
        const State got{fresh.property("minimum").toInt(),   fresh.property("lowMaximum").toInt(),
                        fresh.property("maximum").toInt(),   slider->maximum(),
                        fresh.property("value").toInt(),     !button->isHidden(),
                        fresh.property("highRange").toBool()};
        EXPECT_EQ(got, c.expected) << c.name;
        // The slider's minimum follows the minimum property in every case.
        EXPECT_EQ(slider->minimum(), c.expected.minimum) << c.name;
    }
}

// Starts with two ranges (0..100 and 0..1000) in the low range.
TEST_F(KqtuDualRangeSliderTest, ButtonSwitchesRangesAndSignalsOncePerSwitch)
{
    write({{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}});
    clearSignals();

    mp_button->click();
    // One click emits the low signal first, then the high one, each exactly once.
    EXPECT_EQ(toggles, (std::vector<std::pair<std::string, bool>>{{"low", false}, {"high", true}}));
    EXPECT_EQ(mp_slider->maximum(), 1000);
    // The value 0 fits both ranges, so switching does not emit valueChanged.
    EXPECT_TRUE(values.empty());

    w.setValue(500);
    EXPECT_EQ(values, std::vector<int>{500});
    clearSignals();

    // Back to the low range: the value 500 is clipped to 100 and announced once.
    mp_button->click();
    EXPECT_EQ(toggles, (std::vector<std::pair<std::string, bool>>{{"low", true}, {"high", false}}));
    EXPECT_EQ(mp_slider->maximum(), 100);
    EXPECT_EQ(w.value(), 100);
    // Only the clipped value is emitted, once; 500 is never announced again on the way.
    EXPECT_EQ(values, std::vector<int>{100});
}

TEST_F(KqtuDualRangeSliderTest, SetValueSignals)
{
    write({{"minimum", 0}, {"maximum", 1000}, {"lowMaximum", 100}, {"value", 40}});
    clearSignals();

    // Setting the value it already has emits nothing.
    w.setValue(40);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(toggles.empty());

    // Switches to the high range first, so 500 is not clipped to 100 on the way.
    w.setValue(500);
    // Exactly one emission of 500; no intermediate 100.
    EXPECT_EQ(values, std::vector<int>{500});
    EXPECT_EQ(toggles, (std::vector<std::pair<std::string, bool>>{{"low", false}, {"high", true}}));
    clearSignals();

    // A value inside the low range leaves the high range selected.
    w.setValue(60);
    EXPECT_EQ(values, std::vector<int>{60});
    EXPECT_TRUE(toggles.empty());
    // 60 fits the low range too, but setValue switches ranges only when the value needs it.
    EXPECT_TRUE(w.highRange());

    // Moves of the slider itself (user input) are re-emitted.
    clearSignals();
    // A step taken by the slider itself goes through the widget's valueChanged: 60 becomes 61.
    mp_slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(values, std::vector<int>{61});
}

// action runs on a widget set to 0..1000 in the high range with the given value. The expected
// fields give the range and slider maximum afterwards.
struct SwitchCase
{
    const char* name;
    int value;
    void (*action)(KqtuDualRangeSlider&);
    bool highRange;
    int sliderMaximum;
};

// tryLowRange switches only when the value fits into 0..100, so 100 switches and 500 stays high.
// setLowRange and setHighRange switch unconditionally.
TEST_F(KqtuDualRangeSliderTest, RangeSlotsAndTryLowRange)
{
    const std::vector<SwitchCase> cases = {
        {"tryLowRange with a value that fits", 50, [](KqtuDualRangeSlider& s) { s.tryLowRange(); }, false, 100},
        {"tryLowRange at the low maximum", 100, [](KqtuDualRangeSlider& s) { s.tryLowRange(); }, false, 100},
        {"tryLowRange with a value above", 500, [](KqtuDualRangeSlider& s) { s.tryLowRange(); }, true, 1000},
        {"setLowRange(true)", 500, [](KqtuDualRangeSlider& s) { s.setLowRange(true); }, false, 100},
        {"setLowRange(false)", 50, [](KqtuDualRangeSlider& s) { s.setLowRange(false); }, true, 1000},
        {"setHighRange(false)", 500, [](KqtuDualRangeSlider& s) { s.setHighRange(false); }, false, 100},
        {"setHighRange(true)", 500, [](KqtuDualRangeSlider& s) { s.setHighRange(true); }, true, 1000},
    };
    for (const auto& c : cases) {
        KqtuDualRangeSlider s;
        s.setMaximum(1000);
        s.setLowMaximum(100);
        s.setHighRange(true);
        s.setValue(c.value);
        c.action(s);
        EXPECT_EQ(s.highRange(), c.highRange) << c.name;
        EXPECT_EQ(s.findChild<QSlider*>(QStringLiteral("slider"))->maximum(), c.sliderMaximum) << c.name;
        // The value is clipped to the active range. Example: setHighRange(false) with 500 gives
        // slider maximum 100, so min(500, 100) = 100.
        EXPECT_EQ(s.value(), std::min(c.value, c.sliderMaximum)) << c.name;
    }
}

// singleStep and pageStep are handed to the slider child and read back unchanged through the
// properties.
TEST_F(KqtuDualRangeSliderTest, StepsPassToTheSlider)
{
    write({{"singleStep", 5}, {"pageStep", 50}});
    EXPECT_EQ(mp_slider->singleStep(), 5);
    EXPECT_EQ(mp_slider->pageStep(), 50);
    EXPECT_EQ(w.property("singleStep").toInt(), 5);
    EXPECT_EQ(w.property("pageStep").toInt(), 50);
}

} // namespace
