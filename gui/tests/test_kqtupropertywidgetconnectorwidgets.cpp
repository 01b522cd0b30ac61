// The settings widgets of the toolkit under the connector: spin-box vector, dual range slider,
// colour button and enum combo box; and odd properties, which give a widget state and no write.

#include "gui/kqtupropertywidgetconnector.h"
#include "gui/tests/connectorfixture.h"

#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "gui/kqtucolorbutton.h"
#include "gui/kqtucolorinputpopup.h"
#include "gui/kqtudualrangeslider.h"
#include "gui/kqtuspinboxvector.h"
#include "image/kipcolor.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using guitest::makeProperty;
using P = KuBaseProperty;

constexpr uint32_t kId = 0x5301;

class ConnectorWidgetTest : public guitest::ConnectorTest
{
};

QVector<int> boxMaxima(const KqtuSpinBoxVector& vector)
{
    QVector<int> maxima;
    for (const QSpinBox* box : vector.findChildren<QSpinBox*>())
        maxima.push_back(box->maximum());
    return maxima;
}

// The extent rectangle is 640 by 480 and the value is x 100, y 50, width 200, height 100, so each
// box's maximum leaves the rectangle inside the extent. For example, x max is 640 − 200 = 440 and
// width max is 640 − 100 = 540, which gives {440, 380, 540, 430}. The step rectangle supplies the
// per-box steps, and connecting alone must not write.
TEST_F(ConnectorWidgetTest, ARectangleOnASpinBoxVectorKeepsTheRegionInsideItsExtent)
{
    add(makeProperty(kId, "ROI", P::PROPERTY_TYPE_KURECT_INT, KuVariant(KuRect<int>(100, 50, 200, 100)),
                     KuVariant(KuRect<int>(0, 0, 0, 0)), KuVariant(KuRect<int>(0, 0, 640, 480)),
                     KuVariant(KuRect<int>(0, 0, 8, 4))));
    KqtuSpinBoxVector vector(&form);
    guitest::ConnectorSignals seen(connector);
    ASSERT_TRUE(connector.connect(&vector, &provider, kId, &lock));
    EXPECT_TRUE(vector.roiMode());
    EXPECT_EQ(vector.value(), (QVector<int>{100, 50, 200, 100}));
    EXPECT_EQ(boxMaxima(vector), (QVector<int>{440, 380, 540, 430}));
    EXPECT_EQ(vector.singleStep(), (QVector<int>{0, 0, 8, 4}));
    EXPECT_EQ(seen.seen, (std::vector<QString>{"vector 4", "text [100,50,200,100]", "shown 1"}));
    EXPECT_TRUE(provider.writes.empty());

    // A width on the grid is written as a rectangle.
    QSpinBox* width = vector.findChildren<QSpinBox*>()[2];
    // 208 is 200 plus one width step of 8, so it lies on the grid. 201 is off the grid.
    width->setValue(208);
    EXPECT_EQ(value<KuRect<int>>(kId), KuRect<int>(100, 50, 208, 100));
    // The normal background is captured before the refusal so the later restore can be compared
    // against it.
    const QColor normal = vector.palette().color(vector.backgroundRole());

    // A width off the grid is refused and shown light red, the property keeps its value.
    width->setValue(201);
    EXPECT_EQ(value<KuRect<int>>(kId), KuRect<int>(100, 50, 208, 100));
    EXPECT_EQ(vector.palette().color(vector.backgroundRole()), QColor(255, 200, 200));
    EXPECT_TRUE(vector.autoFillBackground());
    // Only the 208 write counts; the refused 201 produced no write.
    EXPECT_EQ(provider.writesOf(kId).size(), 1u);

    // The next value shown restores the look.
    setElsewhere(kId, KuRect<int>(0, 0, 64, 48));
    EXPECT_EQ(vector.value(), (QVector<int>{0, 0, 64, 48}));
    EXPECT_EQ(vector.palette().color(vector.backgroundRole()), normal);
}

// A size is not a region, so there is no region mode and no clipping against the value: the
// maximum is the maximum size as given. The height step is 2, so 482 lies on the grid.
TEST_F(ConnectorWidgetTest, SizesAndPointsUseTwoBoxes)
{
    add(makeProperty(kId, "SIZE", P::PROPERTY_TYPE_KUSIZE_INT, KuVariant(KuSize<int>(640, 480)),
                     KuVariant(KuSize<int>(8, 8)), KuVariant(KuSize<int>(1280, 1024)), KuVariant(KuSize<int>(8, 2))));
    KqtuSpinBoxVector vector(&form);
    guitest::ConnectorSignals seen(connector);
    ASSERT_TRUE(connector.connect(&vector, &provider, kId, &lock));
    EXPECT_FALSE(vector.roiMode());
    EXPECT_EQ(vector.value(), (QVector<int>{640, 480}));
    EXPECT_EQ(vector.maximum(), (QVector<int>{1280, 1024}));
    EXPECT_EQ(seen.seen, (std::vector<QString>{"vector 2", "text [640,480]", "shown 1"}));
    vector.findChildren<QSpinBox*>()[1]->setValue(482);
    EXPECT_EQ(value<KuSize<int>>(kId), KuSize<int>(640, 482));
}

// One round-trip case: a variant and the flat int vector it should become, in component order.
struct VectorCase
{
    KuVariant value;
    QVector<int> vector;
};

// TEST rather than TEST_F, since the conversion functions need no connector or provider. Each
// value goes to a vector, back to a variant of the same type id, and to a vector again.
TEST(ConnectorVectors, ValuesBecomeVectorsAndBackByTheValueType)
{
    const std::vector<VectorCase> cases = {
        {KuVariant(KuSize<int>(3, 4)), {3, 4}},
        {KuVariant(KuPoint<int>(-3, 4)), {-3, 4}},
        {KuVariant(KuRect<int>(1, 2, 3, 4)), {1, 2, 3, 4}},
        {KuVariant(std::array<int, 2>{5, 6}), {5, 6}},
        {KuVariant(std::array<int, 4>{5, 6, 7, 8}), {5, 6, 7, 8}},
    };
    for (const VectorCase& c : cases) {
        EXPECT_EQ(kqtuVariantToVector(c.value), c.vector);
        // The type id picks the decoding. For example, {1,2,3,4} becomes a rectangle with the
        // rectangle id but nothing with the size id, as checked below.
        const KuVariant back = kqtuVectorToVariant(c.vector, c.value.getTypeId());
        ASSERT_EQ(back.getTypeId(), c.value.getTypeId());
        EXPECT_EQ(kqtuVariantToVector(back), c.vector);
    }
    // Other values and lengths have no vector form.
    EXPECT_TRUE(kqtuVariantToVector(KuVariant(3)).isEmpty());
    // An empty variant has no vector form either, just like a plain int.
    EXPECT_TRUE(kqtuVariantToVector(KuVariant()).isEmpty());
    EXPECT_TRUE(kqtuVectorToVariant({1, 2, 3}, KuVariantTypes::typeIdOf<KuRect<int>>()).isEmpty());
    EXPECT_TRUE(kqtuVectorToVariant({1, 2}, KuVariantTypes::typeIdOf<KuRect<int>>()).isEmpty());
    EXPECT_TRUE(kqtuVectorToVariant({1, 2, 3, 4}, KuVariantTypes::typeIdOf<KuSize<int>>()).isEmpty());
}

// The mirror widget takes the value both at connect time and after each change.
TEST_F(ConnectorWidgetTest, TheVectorSignalConnectsByItsEncodedSignature)
{
    // Qt 6 spells QVector<int> as QList<int>: the encoded form still finds the signal and the slot.
    add(makeProperty(kId, "ORIGIN", P::PROPERTY_TYPE_KUPOINT_INT, KuVariant(KuPoint<int>(1, 2)),
                     KuVariant(KuPoint<int>(0, 0)), KuVariant(KuPoint<int>(10, 10)), KuVariant(KuPoint<int>(1, 1))));
    KqtuSpinBoxVector vector(&form);
    KqtuSpinBoxVector mirror(&form);
    // The leading 1 is the prefix that Qt's SLOT macro puts on a slot signature, so this string
    // names the mirror's setValue slot.
    ASSERT_TRUE(connector.connect(&vector, &provider, kId, &lock, false, true, &mirror, "1setValue(QVector<int>)"));
    EXPECT_EQ(mirror.value(), (QVector<int>{1, 2}));
    vector.findChildren<QSpinBox*>()[0]->setValue(7);
    EXPECT_EQ(value<KuPoint<int>>(kId), KuPoint<int>(7, 2));
    EXPECT_EQ(mirror.value(), (QVector<int>{7, 2}));
    // The old string macros must still match the signal and slot both spelled with QVector<int>.
    EXPECT_TRUE(bool(QObject::connect(&vector, SIGNAL(valueChanged(QVector<int>)), &mirror,
                                      SLOT(setValue(QVector<int>)))));
}

// For a 0..1000 integer, the slider's low range ends at 100. A value of 500 lies above that, so
// the slider starts in its high range.
TEST_F(ConnectorWidgetTest, AnIntegerOnTheDualSliderGetsItsLowRange)
{
    add(makeProperty(kId, "EXPOSURE", P::PROPERTY_TYPE_INT, KuVariant(500), KuVariant(0), KuVariant(1000),
                     KuVariant(1)));
    KqtuDualRangeSlider slider(&form);
    ASSERT_TRUE(connector.connect(&slider, &provider, kId, &lock));
    EXPECT_EQ(slider.lowMaximum(), 100);
    EXPECT_EQ(slider.maximum(), 1000);
    EXPECT_EQ(slider.value(), 500);
    EXPECT_TRUE(slider.highRange());
    EXPECT_TRUE(provider.writes.empty());

    // 50 fits under the low maximum of 100, so tryLowRange can leave the high range. A value set
    // afterwards is still written through.
    setElsewhere(kId, 50);
    slider.tryLowRange();
    EXPECT_FALSE(slider.highRange());
    slider.setValue(60);
    EXPECT_EQ(value<int>(kId), 60);
}

// A real colour property receives the popup's writes, and the test compares the colour each write
// carries.
TEST_F(ConnectorWidgetTest, AColourPickedInThePopupIsWrittenOnce)
{
    // The property lives on the stack. It is detached and removed from the provider at the end of
    // the test, before it is destroyed.
    guitest::ColorProperty colour(kId, "OVERLAY_COLOR", KipColor(255, 128, 0, 255), KipColor(0, 0, 0, 255));
    provider.addProperty(&colour);
    KqtuColorButton button;
    // The button needs a real size so that rect().center() lands inside it and the synthetic click
    // reaches it.
    button.setGeometry(100, 100, 140, 27);
    ASSERT_TRUE(connector.connect(&button, &provider, kId, &lock));
    EXPECT_EQ(button.color(), QColor(255, 128, 0, 255));
    EXPECT_EQ(connector.getContextActions().front()->text(), "reset to default value ([0, 0, 0, 255])");

    // Opening reports the unchanged colour: nothing changes.
    button.show();
    const QPoint centre = button.rect().center();
    // A press and a release at the centre open the popup; the popup is found afterwards as a child
    // of the button.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(centre), QPointF(button.mapToGlobal(centre)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(centre), QPointF(button.mapToGlobal(centre)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &release);
    auto* popup = button.findChild<KqtuColorInputPopup*>();
    ASSERT_NE(popup, nullptr);
    // Opening may write, but only writes that mark the value unchanged. The list is cleared so the
    // next check counts only the pick.
    for (const auto& write : provider.writesOf(kId))
        EXPECT_FALSE(write.changed);
    provider.writes.clear();

    // A new brightness in the popup: one write with the picked colour.
    popup->findChild<QSpinBox*>("vSpin")->setValue(128);
    const QColor picked = button.color();
    EXPECT_NE(picked, QColor(255, 128, 0, 255));
    ASSERT_EQ(provider.writesOf(kId).size(), 1u);
    EXPECT_TRUE(provider.writes.front().changed);
    const KipColor written = colour.getValue().get<KipColor>();
    // The 8-bit channels of the stored colour must match the button's colour exactly, alpha
    // included.
    EXPECT_EQ(QColor(written.getRed8(), written.getGreen8(), written.getBlue8(), written.getAlpha8()).rgba(),
              picked.rgba());
    popup->hide();
    button.hide();
    // Connecting to nothing detaches the connector from the button and the property.
    connector.connect(nullptr, nullptr, 0);
    provider.removeProperty(&colour);
}

// An enum property whose owner refuses the odd values, as a device refuses modes it lacks.
class EvenOnly : public KuRtProperty
{
public:
    using KuRtProperty::KuRtProperty;
    // Refuses every value with the low bit set, then leaves the rest to the base check. Enum
    // values are built as kEnum << 16 | index, so odd indexes are refused.
    bool checkValueImpl(const KuVariant& value) override
    {
        return (value.get<unsigned long>() & 1) == 0 && KuRtProperty::checkValueImpl(value);
    }
};

TEST_F(ConnectorWidgetTest, AComboOfAnEnumThatRejectsSomeValuesHasDenseRows)
{
    constexpr uint32_t kEnum = 0x5302;
    // The high bits carry kEnum and the low bits the index; index 2 gives 0x53020002.
    const auto enumValue = [](uint32_t index) { return static_cast<unsigned long>(kEnum << 16 | index); };
    // One item property per index, each with the description "level N", which the combo uses as
    // its row text.
    for (uint32_t index = 0; index < 5; ++index)
        add(makeProperty(uint32_t(enumValue(index)), ("LEVEL_" + std::to_string(index)).c_str(), P::PROPERTY_TYPE_INT,
                         KuVariant(int(index)), KuVariant(), KuVariant(), KuVariant(), false, KuVariant(),
                         "level " + std::to_string(index)));
    // The range is index 0 to 4 with value index 2. EvenOnly refuses 1 and 3, so the rows are
    // dense: 0, 2 and 4 sit on rows 0, 1 and 2, the value lands on row 1, and row 2 maps back to
    // enumValue(4).
    EvenOnly level(kEnum, "LEVEL_E", "level", P::PROPERTY_TYPE_ENUM, KuVariant(enumValue(2)), true,
                   KuVariant(enumValue(2)), KuVariant(enumValue(0)), KuVariant(enumValue(4)), KuVariant(),
                   P::PROPERTY_TYPE_ACTION);
    provider.addProperty(&level);
    QComboBox combo(&form);
    ASSERT_TRUE(connector.connect(&combo, &provider, kEnum, &lock));
    ASSERT_EQ(combo.count(), 3);
    EXPECT_EQ(combo.itemText(0), "level 0");
    EXPECT_EQ(combo.itemText(1), "level 2");
    EXPECT_EQ(combo.itemText(2), "level 4");
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(connector.getItemValue(2), enumValue(4));

    // layoutChanged is counted so the test can show that an update with the same rows emits
    // nothing.
    int layouts = 0;
    QObject::connect(combo.model(), &QAbstractItemModel::layoutChanged, [&layouts] { ++layouts; });
    connector.updateItems();
    EXPECT_EQ(layouts, 0);

    // A narrower range: one layout change, and the value is shown on its new row.
    level.assign(kEnum, "LEVEL_E", "level", P::PROPERTY_TYPE_ENUM, KuVariant(enumValue(2)), true,
                 KuVariant(enumValue(2)), KuVariant(enumValue(2)), KuVariant(enumValue(4)), KuVariant(),
                 P::PROPERTY_TYPE_ACTION);
    EXPECT_EQ(layouts, 1);
    EXPECT_EQ(combo.count(), 2);
    EXPECT_EQ(combo.currentIndex(), 0);
    EXPECT_TRUE(provider.writes.empty());

    // A new description of a value repaints its row.
    properties[4]->setImpl(kuPropertyAttrib::PROPERTY_ATTRIB_DESCRIPTION, KuVariant(std::string("level four")));
    EXPECT_EQ(combo.itemText(1), "level four");
    // Activating row 1 plays a user pick. It writes enumValue(4), which is even and so passes
    // EvenOnly.
    emit combo.activated(1);
    EXPECT_EQ(level.getValue().get<unsigned long>(), enumValue(4));
    // The enum property is on the stack, so it is detached and removed before it is destroyed.
    connector.connect(nullptr, nullptr, 0);
    provider.removeProperty(&level);
}

// ---- odd properties ----

struct OddCase
{
    // Used as the SCOPED_TRACE label, so a failure names its case.
    const char* name;
    P::ePropertyType type;
    KuVariant value;
    KuVariant min;
    KuVariant max;
    KuVariant step;
    // Builds the widget under the given parent; the loop owns the result.
    std::function<QWidget*(QWidget*)> widget;
};

// Every case carries a range the widgets cannot represent directly: minimum above maximum, a value
// outside its range, the whole int range with INT_MIN as step, infinite or NaN steps, or an enum
// range ending at the last 32-bit id. The connector must still connect, leave the widget visible
// and write nothing.
TEST_F(ConnectorWidgetTest, OddRangesGiveAWidgetStateAndNoWrite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto spin = [](QWidget* p) -> QWidget* { return new QSpinBox(p); };
    const auto slider = [](QWidget* p) -> QWidget* { return new QSlider(p); };
    const auto dual = [](QWidget* p) -> QWidget* { return new KqtuDualRangeSlider(p); };
    const auto doubleSpin = [](QWidget* p) -> QWidget* { return new QDoubleSpinBox(p); };
    const auto vector = [](QWidget* p) -> QWidget* { return new KqtuSpinBoxVector(p); };
    const auto combo = [](QWidget* p) -> QWidget* { return new QComboBox(p); };
    const std::vector<OddCase> cases = {
        {"int minimum above maximum on a spin box", P::PROPERTY_TYPE_INT, KuVariant(50), KuVariant(100), KuVariant(0),
         KuVariant(1), spin},
        {"int value outside the range on a dual slider", P::PROPERTY_TYPE_INT, KuVariant(5000), KuVariant(0),
         KuVariant(100), KuVariant(0), dual},
        {"int whole range on a slider", P::PROPERTY_TYPE_INT, KuVariant(0), KuVariant(INT_MIN), KuVariant(INT_MAX),
         KuVariant(INT_MIN), slider},
        {"float minimum above maximum on a slider", P::PROPERTY_TYPE_FLOAT, KuVariant(0.5f), KuVariant(1.0f),
         KuVariant(0.0f), KuVariant(0.1f), slider},
        {"float huge range in tiny steps on a dual slider", P::PROPERTY_TYPE_FLOAT, KuVariant(1.0f),
         KuVariant(-3e38f), KuVariant(3e38f), KuVariant(1e-30f), dual},
        {"float infinite step on a slider", P::PROPERTY_TYPE_FLOAT, KuVariant(1.0f), KuVariant(0.0f),
         KuVariant(10.0f), KuVariant(inf), slider},
        {"float not-a-number value on a double spin box", P::PROPERTY_TYPE_FLOAT, KuVariant(nan), KuVariant(0.0f),
         KuVariant(10.0f), KuVariant(nan), doubleSpin},
        {"rectangle maximum below minimum", P::PROPERTY_TYPE_KURECT_INT, KuVariant(KuRect<int>(5, 5, 10, 10)),
         KuVariant(KuRect<int>(0, 0, 100, 100)), KuVariant(KuRect<int>(0, 0, 10, 10)),
         KuVariant(KuRect<int>(0, 0, 0, 0)), vector},
        {"enum without values", P::PROPERTY_TYPE_ENUM, KuVariant(0x53030005ul), KuVariant(0x53030009ul),
         KuVariant(0x53030001ul), KuVariant(0ul), combo},
        {"enum up to the last id", P::PROPERTY_TYPE_ENUM, KuVariant(0xFFFFFFFFul), KuVariant(0xFFFFFFF0ul),
         KuVariant(0xFFFFFFFFul), KuVariant(0ul), combo},
    };
    for (const OddCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Enum cases use 0x5303 because their values carry 0x5303 in the high bits.
        const uint32_t id = c.type == P::PROPERTY_TYPE_ENUM ? 0x5303 : kId;
        KuRtProperty& property = add(makeProperty(id, "ODD", c.type, c.value, c.min, c.max, c.step));
        // The unique_ptr deletes each case's widget at the end of its iteration, and clearCase
        // runs before the next case registers its property under the same id.
        std::unique_ptr<QWidget> widget(c.widget(&form));
        ASSERT_TRUE(connector.connect(widget.get(), &provider, id, &lock));
        EXPECT_FALSE(widget->isHidden());
        // Shown again after an attribute change, still without writing.
        property.notifyAttribsChanged(
            kuPropertyAttrib::PROPERTY_ATTRIB_MAX | kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
        EXPECT_TRUE(provider.writes.empty());
        // The connector must not be left mid-update once the refresh returns.
        EXPECT_FALSE(connector.isUpdating());
        clearCase();
    }
}

} // namespace
