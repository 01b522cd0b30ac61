// The connector's classification, configuration and life cycle: which widget kind a property type
// and widget class give, ranges and decimals, the value shown, and what follows the property's
// changes, removal and return.

#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/connectorfixture.h"

#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/kqtucolorbutton.h"
#include "gui/kqtudualrangeslider.h"
#include "gui/kqtuspinboxvector.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using guitest::ConnectorSignals;
using guitest::makeProperty;
using Kind = KqtuPropertyWidgetConnector::eWidgetKind;
using P = KuBaseProperty;

// Every case registers its property under this one identifier, after clearCase has ended the
// previous case.
constexpr uint32_t kId = 0x5101;

// Adds nothing to guitest::ConnectorTest. It gives these tests their own suite name and reuses the
// form, connector, provider, lock and helpers of the base.
class ConnectorBindingTest : public guitest::ConnectorTest
{
};

// ---- classification ----

struct KindCase
{
    const char* name;
    P::ePropertyType type;
    KuVariant value;
    // Builds the widget under the given parent. It returns a QObject because a QButtonGroup is not
    // a widget.
    std::function<QObject*(QWidget*)> widget;
    Kind kind;
};

// Button ids 1, 2 and 4 are single bits. With check boxes the int case uses 3, that is 1 | 2, and
// with radio buttons it uses 2, one id.
QButtonGroup* makeGroup(QWidget* parent, bool checkBoxes)
{
    auto* group = new QButtonGroup(parent);
    for (int id : {1, 2, 4}) {
        QAbstractButton* button = checkBoxes ? static_cast<QAbstractButton*>(new QCheckBox(parent))
                                             : static_cast<QAbstractButton*>(new QRadioButton(parent));
        group->addButton(button, id);
    }
    return group;
}

TEST_F(ConnectorBindingTest, ThePropertyTypeAndTheWidgetClassChooseTheKind)
{
    const std::vector<KindCase> cases = {
        {"bool on a check box", P::PROPERTY_TYPE_BOOL, KuVariant(true), [](QWidget* p) { return new QCheckBox(p); },
         Kind::KIND_BOOL_BUTTON},
        {"bool on a combo box", P::PROPERTY_TYPE_BOOL, KuVariant(true), [](QWidget* p) { return new QComboBox(p); },
         Kind::KIND_BOOL_COMBO},
        {"int on a slider", P::PROPERTY_TYPE_INT, KuVariant(3), [](QWidget* p) { return new QSlider(p); },
         Kind::KIND_INT_SLIDER},
        {"int on a dual slider", P::PROPERTY_TYPE_INT, KuVariant(3),
         [](QWidget* p) { return new KqtuDualRangeSlider(p); }, Kind::KIND_INT_SLIDER},
        {"int on a spin box", P::PROPERTY_TYPE_INT, KuVariant(3), [](QWidget* p) { return new QSpinBox(p); },
         Kind::KIND_INT_SPIN},
        {"int on a progress bar", P::PROPERTY_TYPE_INT, KuVariant(3), [](QWidget* p) { return new QProgressBar(p); },
         Kind::KIND_INT_PROGRESS},
        {"int on check boxes", P::PROPERTY_TYPE_INT, KuVariant(3), [](QWidget* p) { return makeGroup(p, true); },
         Kind::KIND_INT_FLAGS_GROUP},
        {"int on radio buttons", P::PROPERTY_TYPE_INT, KuVariant(2), [](QWidget* p) { return makeGroup(p, false); },
         Kind::KIND_INT_GROUP},
        {"float on a slider", P::PROPERTY_TYPE_FLOAT, KuVariant(0.5f), [](QWidget* p) { return new QSlider(p); },
         Kind::KIND_FLOAT_SLIDER},
        {"float on a double spin box", P::PROPERTY_TYPE_FLOAT, KuVariant(0.5f),
         [](QWidget* p) { return new QDoubleSpinBox(p); }, Kind::KIND_FLOAT_SPIN},
        {"string on a line edit", P::PROPERTY_TYPE_STRING, KuVariant(std::string("a")),
         [](QWidget* p) { return new QLineEdit(p); }, Kind::KIND_STRING_EDIT},
        {"string on a text edit", P::PROPERTY_TYPE_STRING, KuVariant(std::string("a")),
         [](QWidget* p) { return new QTextEdit(p); }, Kind::KIND_STRING_TEXT},
        {"size on a spin-box vector", P::PROPERTY_TYPE_KUSIZE_INT, KuVariant(KuSize<int>(4, 3)),
         [](QWidget* p) { return new KqtuSpinBoxVector(p); }, Kind::KIND_VECTOR},
        {"point on a spin-box vector", P::PROPERTY_TYPE_KUPOINT_INT, KuVariant(KuPoint<int>(4, 3)),
         [](QWidget* p) { return new KqtuSpinBoxVector(p); }, Kind::KIND_VECTOR},
        {"action on a push button", P::PROPERTY_TYPE_ACTION, KuVariant(), [](QWidget* p) { return new QPushButton(p); },
         Kind::KIND_ACTION_BUTTON},
        {"int on a line edit", P::PROPERTY_TYPE_INT, KuVariant(3), [](QWidget* p) { return new QLineEdit(p); },
         Kind::KIND_ANY_EDIT},
        {"point on a label", P::PROPERTY_TYPE_KUPOINT_INT, KuVariant(KuPoint<int>(4, 3)),
         [](QWidget* p) { return new QLabel(p); }, Kind::KIND_LABEL},
        {"bool on a line edit", P::PROPERTY_TYPE_BOOL, KuVariant(true), [](QWidget* p) { return new QLineEdit(p); },
         Kind::KIND_ANY_EDIT},
        {"bool on a plain widget", P::PROPERTY_TYPE_BOOL, KuVariant(true), [](QWidget* p) { return new QWidget(p); },
         Kind::KIND_NONE},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same identifier, is writable, and has no range, so only the type and
        // the widget decide the kind.
        add(makeProperty(kId, "SETTING", c.type, c.value, KuVariant(), KuVariant(), KuVariant(), true, KuVariant(),
                         "a setting"));
        QObject* widget = c.widget(&form);
        // Captures the log lines written while the case connects.
        zeltest::LogCapture warnings(3);
        // Connecting succeeds even for KIND_NONE. The widget is kept, and a warning is written.
        EXPECT_TRUE(connector.connect(widget, &provider, kId, &lock));
        EXPECT_EQ(connector.getWidgetKind(), c.kind);
        EXPECT_EQ(connector.getWidget(), widget);
        // The button group is not a widget and gets no tooltip. Widgets get the description, then
        // the name in brackets on a second line.
        if (auto* w = qobject_cast<QWidget*>(widget)) {
            EXPECT_FALSE(w->isHidden());
            EXPECT_EQ(w->toolTip(), "a setting\n(SETTING)");
        }
        // Only a widget that fits nowhere is reported, and stays shown.
        std::vector<std::string> expected;
        // Only the bool on a plain widget ends as KIND_NONE, and only that case expects the
        // warning line.
        if (c.kind == Kind::KIND_NONE)
            expected.push_back("W KqtuPropertyWidgetConnector::connectPropWidget cannot connect property type 1");
        EXPECT_EQ(warnings.lines(), expected);
        // Configuring and showing the value must never write back to the property.
        EXPECT_TRUE(provider.writes.empty());
        clearCase();
    }
}

// ---- ranges and decimals ----

struct RangeCase
{
    // One integer range and the steps expected from it. lowMaximum is checked only for the dual
    // slider.
    const char* name;
    int min;
    int max;
    int step;
    bool dual;
    int singleStep;
    int pageStep;
    int lowMaximum; // dual slider only
};

// In these cases the page step is ten single steps when the range spans at least 50 and five
// otherwise: 0..40 in steps of 2 gives 10, and 0..100 in steps of 3 gives 30.
TEST_F(ConnectorBindingTest, IntegerRangesGiveStepsAndTheLowMaximum)
{
    const std::vector<RangeCase> cases = {
        {"range 100 in steps of 2", 0, 100, 2, false, 2, 20, 0},
        {"range 40 in steps of 2", 0, 40, 2, false, 2, 10, 0},
        {"range of exactly 50", 10, 60, 1, false, 1, 10, 0},
        {"negative step", 0, 100, -3, false, 3, 30, 0},
        {"dual slider 0..1000", 0, 1000, 1, true, 1, 10, 100},
        {"dual slider -100..100", -100, 100, 5, true, 5, 50, -80},
        {"minimum above maximum", 100, 0, 1, true, 1, 5, 100},
        // Steps saturate; the low maximum is a tenth of the whole range above the minimum.
        {"whole int range", INT_MIN, INT_MAX, INT_MIN, true, INT_MAX, INT_MAX, INT_MIN + 429496729},
    };
    // For the dual slider, the low maximum is the minimum plus a tenth of the range: -100 + 200 /
    // 10 is -80.
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(c.min), KuVariant(c.min), KuVariant(c.max),
                         KuVariant(c.step)));
        // Owned by the unique_ptr though parented to form, so each case's widget is gone before
        // the next.
        std::unique_ptr<QWidget> widget(c.dual ? static_cast<QWidget*>(new KqtuDualRangeSlider(&form))
                                               : static_cast<QWidget*>(new QSpinBox(&form)));
        ASSERT_TRUE(connector.connect(widget.get(), &provider, kId, &lock));
        // Read through Qt properties, so one check works for both widget classes.
        EXPECT_EQ(widget->property("singleStep").toInt(), c.singleStep);
        EXPECT_EQ(widget->property("pageStep").toInt(), c.pageStep);
        if (c.dual) {
            EXPECT_EQ(widget->property("lowMaximum").toInt(), c.lowMaximum);
        }
        // When the minimum exceeds the maximum, the cases do not state how the widget orders its
        // limits, so those are left unchecked.
        if (c.min <= c.max) {
            EXPECT_EQ(widget->property("minimum").toInt(), c.min);
            EXPECT_EQ(widget->property("maximum").toInt(), c.max);
        }
        // Whatever the range, showing the value writes nothing back.
        EXPECT_TRUE(provider.writes.empty());
        clearCase();
    }
}

// The low maximum feature is switched off before connecting, since it is applied during
// configuration.
TEST_F(ConnectorBindingTest, TheLowMaximumIsSetOnlyWhileEnabled)
{
    add(makeProperty(kId, "EXPOSURE", P::PROPERTY_TYPE_INT, KuVariant(0), KuVariant(0), KuVariant(1000), KuVariant(1)));
    KqtuDualRangeSlider slider(&form);
    connector.setLowMaximumEnabled(false);
    ASSERT_TRUE(connector.connect(&slider, &provider, kId, &lock));
    // One range: the slider runs to the maximum.
    EXPECT_EQ(slider.lowMaximum(), 0);
    EXPECT_EQ(slider.maximum(), 1000);
}

// The range 0..1 in steps of 0.01 becomes slider positions 0..100, so 0.5 sits at 50 and the page
// step is 10 positions.
TEST_F(ConnectorBindingTest, AFloatSliderCountsWholeStepsAndWritesTheStepValue)
{
    add(makeProperty(kId, "GAMMA", P::PROPERTY_TYPE_FLOAT, KuVariant(0.5f), KuVariant(0.0f), KuVariant(1.0f),
                     KuVariant(0.01f)));
    QSlider slider(&form);
    ConnectorSignals seen(connector);
    ASSERT_TRUE(connector.connect(&slider, &provider, kId, &lock));
    EXPECT_EQ(slider.minimum(), 0);
    EXPECT_EQ(slider.maximum(), 100);
    EXPECT_EQ(slider.pageStep(), 10);
    EXPECT_EQ(slider.singleStep(), 1);
    EXPECT_EQ(slider.value(), 50);
    EXPECT_EQ(connector.valueToSliderPosition(0.37f), 37);
    // A position maps back to the step times the position, computed in double from the float step.
    EXPECT_DOUBLE_EQ(connector.sliderPositionToValue(37), 37 * double(0.01f));

    // Cleared so that only the signals caused by the move below are compared.
    seen.seen.clear();
    slider.setValue(37);
    ASSERT_EQ(provider.writesOf(kId).size(), 1u);
    EXPECT_FLOAT_EQ(value<float>(kId), 0.37f);
    // The new value is shown again: position, text with the step's decimals, value.
    EXPECT_EQ(seen.seen, (std::vector<QString>{"int 37", "text 0.37", "float 0.37"}));
    EXPECT_EQ(slider.value(), 37);
}

// A zero step gives no positions: the slider stays at 0..0 and nothing is written.
TEST_F(ConnectorBindingTest, AFloatSliderWithoutStepStaysAtZero)
{
    add(makeProperty(kId, "GAMMA", P::PROPERTY_TYPE_FLOAT, KuVariant(0.5f), KuVariant(0.0f), KuVariant(1.0f),
                     KuVariant(0.0f)));
    QSlider slider(&form);
    ASSERT_TRUE(connector.connect(&slider, &provider, kId, &lock));
    EXPECT_EQ(slider.maximum(), 0);
    EXPECT_EQ(slider.value(), 0);
    EXPECT_EQ(connector.valueToSliderPosition(0.5f), 0);
    EXPECT_TRUE(provider.writes.empty());
}

struct DecimalsCase
{
    float step;
    int stepDecimals;
    int spinDecimals;
};

// Step decimals count up to the step's first nonzero digit: 0.25 gives 1 and 1e-5 gives 5. Spin
// decimals show the step itself: 0.25 gives 2 and 1.5 gives 1, and in these cases they stop at 3.
// Infinite and NaN steps give 0.
TEST(ConnectorDecimals, StepAndSpinDecimals)
{
    const std::vector<DecimalsCase> cases = {
        {0.25f, 1, 2},   {0.0f, 0, 0},   {0.01f, 2, 2},  {1.0f, 0, 0},     {1.5f, 0, 1},
        {0.1f, 1, 1},    {10.0f, 0, 0},  {-0.25f, 1, 2}, {0.001f, 3, 3},   {1e-5f, 5, 3},
        {std::numeric_limits<float>::infinity(), 0, 0},  {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const DecimalsCase& c : cases) {
        EXPECT_EQ(kqtuStepDecimals(c.step), c.stepDecimals) << c.step;
        EXPECT_EQ(kqtuSpinDecimals(c.step), c.spinDecimals) << c.step;
    }
}

// The spin box gets the spin decimals, and the text signal the step decimals: 0.75 with one
// decimal is "0.8", and with none it is "1".
TEST_F(ConnectorBindingTest, ADoubleSpinBoxGetsTheSpinDecimalsAndTextsUseTheStepDecimals)
{
    for (const auto& [step, spinDecimals, text] :
         std::vector<std::tuple<float, int, QString>>{{0.25f, 2, "text 0.8"}, {0.0f, 0, "text 1"}}) {
        SCOPED_TRACE(step);
        add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_FLOAT, KuVariant(0.75f), KuVariant(0.0f), KuVariant(4.0f),
                         KuVariant(step)));
        QDoubleSpinBox spin(&form);
        ConnectorSignals seen(connector);
        ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
        EXPECT_EQ(spin.decimals(), spinDecimals);
        EXPECT_DOUBLE_EQ(spin.singleStep(), step);
        EXPECT_DOUBLE_EQ(spin.maximum(), 4.0);
        // Searched for rather than compared by position, since the configuration emits other
        // signals as well.
        EXPECT_NE(std::find(seen.seen.begin(), seen.seen.end(), text), seen.seen.end());
        clearCase();
    }
}

// ---- following the property ----

TEST_F(ConnectorBindingTest, AValueChangedElsewhereIsShownAndNotWrittenBack)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    QLabel label(&form);
    // The trailing arguments name a relay widget and slot. The leading "1" is Qt's code for a slot
    // signature, the prefix the SLOT macro adds.
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, false, true, &label, "1setText(const QString&)"));
    EXPECT_EQ(label.text(), "10");
    // Created after connecting, so only the signals caused by the outside write are recorded.
    ConnectorSignals seen(connector);
    setElsewhere(kId, 42);
    EXPECT_EQ(spin.value(), 42);
    EXPECT_EQ(label.text(), "42");
    // An int property emits no float signal, only the position and the text.
    EXPECT_EQ(seen.seen, (std::vector<QString>{"int 42", "text 42"}));
    // Only the outside write reached the owner.
    EXPECT_EQ(provider.writesOf(kId).size(), 1u);
    EXPECT_FALSE(connector.isUpdating());
}

TEST_F(ConnectorBindingTest, BindingTwiceWithTheSameArgumentsDoesNotRebind)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    ConnectorSignals seen(connector);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    // Snapshot of the signals from the first bind. The second identical call must add none.
    const std::vector<QString> first = seen.seen;
    EXPECT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    EXPECT_EQ(seen.seen, first);
    // The widget's signal is connected once: one change, one write.
    spin.setValue(11);
    EXPECT_EQ(provider.writesOf(kId).size(), 1u);

    // Bound to a missing property, the second call answers false as the first did.
    QSpinBox other(&form);
    // An unknown identifier makes connect answer false, and repeating it still emits nothing.
    EXPECT_FALSE(connector.connect(&other, &provider, 0x5199, &lock));
    seen.seen.clear();
    EXPECT_FALSE(connector.connect(&other, &provider, 0x5199, &lock));
    EXPECT_TRUE(seen.seen.empty());
}

TEST_F(ConnectorBindingTest, ARemovedPropertyHidesTheWidgetAndItsCompanionUntilItReturns)
{
    KuRtProperty& gain =
        add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    QLabel companion(&form);
    // No relay and no slot, but a companion widget that is shown and hidden with the bound widget.
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, false, true, nullptr, nullptr, &companion));
    EXPECT_FALSE(spin.isHidden());
    EXPECT_FALSE(companion.isHidden());

    // Removal hides both widgets, invalidates the reference and resets the kind.
    provider.removeProperty(&gain);
    EXPECT_TRUE(spin.isHidden());
    EXPECT_TRUE(companion.isHidden());
    EXPECT_FALSE(connector.getPropertyReference().isValid());
    EXPECT_EQ(connector.getWidgetKind(), Kind::KIND_NONE);
    // Unbound from the property, the widget writes nothing.
    spin.setValue(20);
    EXPECT_TRUE(provider.writes.empty());

    // Back with another range: configured anew.
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(300), KuVariant(200), KuVariant(400), KuVariant(4)));
    EXPECT_FALSE(spin.isHidden());
    EXPECT_FALSE(companion.isHidden());
    EXPECT_EQ(connector.getWidgetKind(), Kind::KIND_INT_SPIN);
    EXPECT_EQ(spin.minimum(), 200);
    EXPECT_EQ(spin.maximum(), 400);
    EXPECT_EQ(spin.singleStep(), 4);
    EXPECT_EQ(spin.value(), 300);
    spin.setValue(304);
    EXPECT_EQ(value<int>(kId), 304);
}

TEST_F(ConnectorBindingTest, AMissingPropertyHidesTheWidgetUntilItIsAdded)
{
    QSpinBox spin(&form);
    QLabel companion(&form);
    ConnectorSignals seen(connector);
    // The property does not exist yet, so connect answers false, hides both widgets and emits
    // "shown 0".
    EXPECT_FALSE(connector.connect(&spin, &provider, kId, &lock, false, true, nullptr, nullptr, &companion));
    EXPECT_TRUE(spin.isHidden());
    EXPECT_TRUE(companion.isHidden());
    EXPECT_EQ(seen.seen, std::vector<QString>{"shown 0"});
    // Adding the property under the awaited identifier shows the widgets and loads value 7.
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(7), KuVariant(0), KuVariant(10), KuVariant(1)));
    EXPECT_FALSE(spin.isHidden());
    EXPECT_FALSE(companion.isHidden());
    EXPECT_EQ(spin.value(), 7);
}

TEST_F(ConnectorBindingTest, APropertyReplacedUnderItsIdentifierIsReconfiguredInPlace)
{
    KuRtProperty& first =
        add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock));
    // A child provider shadows nothing; the own property is swapped for another object.
    auto second =
        makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(50), KuVariant(40), KuVariant(60), KuVariant(2));
    // Removed and then added as another object, so the connector must reconfigure from the new
    // object's 40..60 range.
    provider.removeProperty(&first);
    provider.addProperty(second.get());
    EXPECT_EQ(spin.maximum(), 60);
    EXPECT_EQ(spin.value(), 50);
    spin.setValue(52);
    EXPECT_EQ(provider.getConstPropertyReference(kId).get<int>(), 52);
    EXPECT_EQ(provider.writesOf(kId).size(), 1u);
    // Unbinds before second is destroyed at the end of the test, so the connector keeps no
    // reference to it.
    connector.connect(nullptr, nullptr, 0);
}

TEST_F(ConnectorBindingTest, AttributeChangesReconfigureTheWidget)
{
    KuRtProperty& gain =
        add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1),
                         true, KuVariant(5), "gain"));
    QSpinBox spin(&form);
    // With this argument set, the connector offers the reset action, here one action naming the
    // default 5.
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, true));
    EXPECT_TRUE(spin.isEnabled());
    ASSERT_EQ(connector.getContextActions().size(), 1);
    EXPECT_EQ(connector.getContextActions().front()->text(), "reset to default value (5)");
    EXPECT_EQ(connector.getContextActions().front()->icon().pixmap(11, 11).size(), QSize(11, 11));

    ConnectorSignals seen(connector);
    // Made read-only, with default 8, range 0..20, step 2 and a new description, all in one assign
    // call.
    gain.assign(kId, "GAIN", "red gain", P::PROPERTY_TYPE_INT, KuVariant(10), false, KuVariant(8), KuVariant(0),
                KuVariant(20), KuVariant(2), P::PROPERTY_TYPE_ACTION);
    EXPECT_EQ(spin.maximum(), 20);
    EXPECT_EQ(spin.singleStep(), 2);
    EXPECT_EQ(spin.toolTip(), "red gain\n(GAIN)");
    EXPECT_FALSE(spin.isEnabled());
    // A read-only property offers no reset, so the action list empties.
    EXPECT_TRUE(connector.getContextActions().isEmpty());
    // The reconfiguration counts as a value change: the value signals follow.
    EXPECT_EQ(seen.seen, (std::vector<QString>{"enabled 0", "int 10", "text 10"}));
    EXPECT_TRUE(provider.writes.empty());
}

TEST_F(ConnectorBindingTest, AReadOnlyPropertyDisablesTheWidgetAndOffersNoReset)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1),
                     false));
    QSpinBox spin(&form);
    ConnectorSignals seen(connector);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, true));
    EXPECT_FALSE(spin.isEnabled());
    EXPECT_NE(std::find(seen.seen.begin(), seen.seen.end(), "enabled 0"), seen.seen.end());
    EXPECT_TRUE(connector.getContextActions().isEmpty());
    // The custom menu policy stays set. The request below simply opens nothing, since no actions
    // exist.
    EXPECT_EQ(spin.contextMenuPolicy(), Qt::CustomContextMenu);
    emit spin.customContextMenuRequested(QPoint(2, 2));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(ConnectorBindingTest, TheContextMenuResetsToTheDefault)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1), true,
                     KuVariant(5), "red gain"));
    QSpinBox spin(&form);
    // The form is shown so the popup can become the active popup widget.
    form.show();
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, true));
    emit spin.customContextMenuRequested(QPoint(2, 2));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    // The menu is titled with the property's description.
    EXPECT_EQ(menu->title(), "red gain");
    ASSERT_EQ(menu->actions().size(), 1);
    menu->actions().front()->trigger();
    // Closed so no popup stays active after this test.
    menu->close();
    EXPECT_EQ(value<int>(kId), 5);
    EXPECT_EQ(spin.value(), 5);
    form.hide();
}

TEST_F(ConnectorBindingTest, AnEnumLabelShowsTheValuesDescriptionOrAQuestionMark)
{
    constexpr uint32_t kEnum = 0x5102;
    // Enum value identifiers: 0x5102 << 16 | 1 for PAL. Only PAL gets a value object, while NTSC's
    // identifier has none.
    constexpr uint32_t kPal = kEnum << 16 | 1;
    constexpr uint32_t kNtsc = kEnum << 16 | 2;
    add(makeProperty(kPal, "STANDARD_PAL", P::PROPERTY_TYPE_INT, KuVariant(1), KuVariant(), KuVariant(), KuVariant(),
                     false, KuVariant(), "PAL"));
    KuRtProperty& standard =
        add(makeProperty(kEnum, "STANDARD_E", P::PROPERTY_TYPE_ENUM, KuVariant(static_cast<unsigned long>(kPal)),
                         KuVariant(static_cast<unsigned long>(kPal)), KuVariant(static_cast<unsigned long>(kNtsc))));
    QLabel label(&form);
    ASSERT_TRUE(connector.connect(&label, &provider, kEnum, &lock));
    EXPECT_EQ(label.text(), "PAL");
    // The owner stores a value whose enum value object does not exist.
    standard.storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, KuVariant(static_cast<unsigned long>(kNtsc)));
    standard.notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
    // A value without a matching value object is shown as "<?>".
    EXPECT_EQ(label.text(), "<?>");
}

TEST_F(ConnectorBindingTest, AWidgetDestroyedFirstLeavesTheConnectorUsable)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    auto spin = std::make_unique<QSpinBox>(&form);
    ASSERT_TRUE(connector.connect(spin.get(), &provider, kId, &lock));
    // Destroying the widget first makes the connector drop it and reset its kind.
    spin.reset();
    EXPECT_EQ(connector.getWidget(), nullptr);
    EXPECT_EQ(connector.getWidgetKind(), Kind::KIND_NONE);
    // Later callbacks touch no widget.
    setElsewhere(kId, 20);
    KuRtProperty& gain = *properties.front();
    provider.removeProperty(&gain);
    provider.addProperty(&gain);
    // And the connector binds again.
    QSpinBox other(&form);
    ASSERT_TRUE(connector.connect(&other, &provider, kId, &lock));
    // The new widget shows 20, the value written while the connector had no widget.
    EXPECT_EQ(other.value(), 20);
    other.setValue(30);
    EXPECT_EQ(value<int>(kId), 30);
}

TEST_F(ConnectorBindingTest, AContainerDestroyedFirstUnbinds)
{
    // A provider of its own, separate from the fixture's, so destroying it affects only this
    // binding.
    auto container = std::make_unique<guitest::FakeProvider>();
    auto gain =
        makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1));
    container->addProperty(gain.get());
    QSpinBox spin(&form);
    ASSERT_TRUE(connector.connect(&spin, container.get(), kId, &lock));
    // Destroying the container unbinds: the reference loses its provider and the widget is hidden.
    container.reset();
    EXPECT_FALSE(connector.getPropertyReference().isValid());
    EXPECT_EQ(connector.getPropertyReference().getProvider(), nullptr);
    EXPECT_TRUE(spin.isHidden());
    spin.setValue(50);
    // The hidden spin box writes nothing, so the property keeps 10.
    EXPECT_EQ(gain->getValue().get<int>(), 10);
}

TEST_F(ConnectorBindingTest, UnbindingHidesTheWidgetAndDisconnectsIt)
{
    add(makeProperty(kId, "GAIN", P::PROPERTY_TYPE_INT, KuVariant(10), KuVariant(0), KuVariant(100), KuVariant(1)));
    QSpinBox spin(&form);
    QLabel label(&form);
    ASSERT_TRUE(connector.connect(&spin, &provider, kId, &lock, false, true, &label, "1setNum(int)"));
    EXPECT_EQ(label.text(), "10");
    // Binding to nothing answers false and hides the old widget.
    EXPECT_FALSE(connector.connect(nullptr, nullptr, 0));
    EXPECT_TRUE(spin.isHidden());
    spin.setValue(11);
    setElsewhere(kId, 12);
    // After unbinding, neither the spin box change nor the outside write reaches the label. The
    // property holds 12 from setElsewhere alone.
    EXPECT_EQ(label.text(), "10");
    EXPECT_EQ(value<int>(kId), 12);
}

// ---- relays ----

struct RelayCase
{
    const char* name;
    P::ePropertyType type;
    KuVariant value;
    KuVariant min;
    KuVariant max;
    KuVariant step;
    // Builds the bound widget under form. slot is the relay's signature with Qt's "1" prefix, and
    // label is the text expected in the relay label.
    std::function<QWidget*(QWidget*)> widget;
    const char* slot;
    QString label;
};

TEST_F(ConnectorBindingTest, TheRelaySignalFollowsTheRelaySlot)
{
    // Limits shared by the int cases: 0..100 in steps of 1.
    const KuVariant i0(0), i100(100), i1(1);
    const std::vector<RelayCase> cases = {
        {"int as text", P::PROPERTY_TYPE_INT, KuVariant(42), i0, i100, i1, [](QWidget* p) { return new QSpinBox(p); },
         "1setText(const QString&)", "42"},
        {"int as number", P::PROPERTY_TYPE_INT, KuVariant(42), i0, i100, i1, [](QWidget* p) { return new QSlider(p); },
         "1setNum(int)", "42"},
        {"float slider as text", P::PROPERTY_TYPE_FLOAT, KuVariant(0.25f), KuVariant(0.0f), KuVariant(1.0f),
         KuVariant(0.01f), [](QWidget* p) { return new QSlider(p); }, "1setText(QString)", "0.25"},
        {"string as text", P::PROPERTY_TYPE_STRING, KuVariant(std::string("abc")), KuVariant(std::string("0")),
         KuVariant(std::string("10")), KuVariant(std::string()), [](QWidget* p) { return new QLineEdit(p); },
         "1setText(QString)", "abc"},
        // No signal of the connector carries a double: Qt refuses the relay.
        {"int to a double slot", P::PROPERTY_TYPE_INT, KuVariant(42), i0, i100, i1,
         [](QWidget* p) { return new QSpinBox(p); }, "1setNum(double)", ""},
    };
    // The float slider's text uses two decimals from step 0.01, so 0.25 relays as "0.25".
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        add(makeProperty(kId, "SETTING", c.type, c.value, c.min, c.max, c.step));
        std::unique_ptr<QWidget> widget(c.widget(&form));
        QLabel label(&form);
        // connect still succeeds when the relay is refused, and the label then stays empty.
        ASSERT_TRUE(connector.connect(widget.get(), &provider, kId, &lock, false, true, &label, c.slot));
        EXPECT_EQ(label.text(), c.label);
        clearCase();
    }
}

TEST_F(ConnectorBindingTest, ACheckBoxRelaysItsStateToAnotherWidgetsEnabledState)
{
    add(makeProperty(kId, "AUTO", P::PROPERTY_TYPE_BOOL, KuVariant(false), KuVariant(false), KuVariant(true)));
    QCheckBox box(&form);
    QSpinBox dependent(&form);
    ASSERT_TRUE(connector.connect(&box, &provider, kId, &lock, false, true, &dependent, "1setEnabled(bool)"));
    // The property is false at connect, so the dependent widget starts disabled.
    EXPECT_FALSE(dependent.isEnabled());
    // The click writes true to the property and relays it to setEnabled, enabling the dependent
    // widget.
    box.click();
    EXPECT_TRUE(value<bool>(kId));
    EXPECT_TRUE(dependent.isEnabled());
}

} // namespace
