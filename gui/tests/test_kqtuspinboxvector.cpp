/*
 * Tests a widget that shows an integer vector as a row of spin boxes framed by "[", "," and "]"
 * labels with a closing stretch, and that exposes size, ROI mode, value, ranges and steps as Qt
 * properties. The helpers read the boxes back out of the layout in row order, and the fixture
 * records every valueChanged vector, so tests can check both the shape of the row and the exact
 * order of the signals. With four boxes in ROI mode, the third and fourth maxima act as an extent,
 * and each box's maximum follows from that extent and the other coordinate.
 */
#include "gui/kqtuspinboxvector.h"
#include "gui/tests/guitestsupport.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMetaProperty>
#include <QPixmap>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using Vec = QVector<int>;

// The spin boxes in row order.
QList<QSpinBox*> boxesOf(const KqtuSpinBoxVector& w)
{
    // Labels and the stretch are skipped; only spin boxes are collected, in layout order.
    QList<QSpinBox*> result;
    const QLayout* layout = w.layout();
    for (int i = 0; i < layout->count(); ++i)
        if (auto* box = qobject_cast<QSpinBox*>(layout->itemAt(i)->widget()))
            result.append(box);
    return result;
}

Vec maximaOf(const KqtuSpinBoxVector& w)
{
    Vec m;
    for (const QSpinBox* box : boxesOf(w))
        m.append(box->maximum());
    return m;
}

class KqtuSpinBoxVectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every emitted vector is kept, so tests can compare the full sequence of signals.
        QObject::connect(&w, &KqtuSpinBoxVector::valueChanged, [this](const Vec& v) { emitted.push_back(v); });
    }

    QList<QSpinBox*> boxes() const { return boxesOf(w); }
    Vec boxMaxima() const { return maximaOf(w); }

    // The row as text: labels by their text, boxes as "#", the closing stretch as "~".
    std::string row() const
    {
        std::string text;
        auto* layout = static_cast<QHBoxLayout*>(w.layout());
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (auto* label = qobject_cast<QLabel*>(item->widget()))
                text += label->text().toStdString();
            else if (qobject_cast<QSpinBox*>(item->widget()))
                text += "#";
            else if (item->spacerItem() && item->expandingDirections() & Qt::Horizontal)
                text += "~";
            else
                text += "?";
            // The closing stretch is a spacer item, not a stretch factor, so every item's factor
            // stays 0.
            EXPECT_EQ(layout->stretch(i), 0);
        }
        return text;
    }

    // The application must exist before the first widget.
    KqtuApplication& m_app = guitest::app();
    KqtuSpinBoxVector w;
    std::vector<Vec> emitted;
};

// The properties are checked in declaration order after the base class's properties; only size and
// roiMode are designable.
TEST_F(KqtuSpinBoxVectorTest, MetaObjectIsTheApi)
{
    const QMetaObject* mo = w.metaObject();
    struct Prop
    {
        const char* name;
        bool designable;
    };
    const std::vector<Prop> props = {{"size", true},     {"roiMode", true},  {"value", false},
                                     {"minimum", false}, {"maximum", false}, {"singleStep", false}};
    ASSERT_EQ(mo->propertyCount() - mo->propertyOffset(), static_cast<int>(props.size()));
    for (size_t i = 0; i < props.size(); ++i) {
        const QMetaProperty p = mo->property(mo->propertyOffset() + static_cast<int>(i));
        EXPECT_STREQ(p.name(), props[i].name);
        EXPECT_TRUE(p.isReadable() && p.isWritable() && p.isStored() && p.isScriptable()) << props[i].name;
        EXPECT_EQ(p.isDesignable(), props[i].designable) << props[i].name;
    }
    // Connections by signature, in the spelling the forms and connectors use.
    EXPECT_GE(mo->indexOfSignal(QMetaObject::normalizedSignature("valueChanged(const QVector<int>&)").constData()), 0);
    EXPECT_GE(mo->indexOfSlot(QMetaObject::normalizedSignature("setValue(QVector<int>)").constData()), 0);
    for (const char* slot : {"setSize(int)", "setRoiMode(bool)", "setValid(bool)"})
        EXPECT_GE(mo->indexOfSlot(slot), 0) << slot;
}

TEST_F(KqtuSpinBoxVectorTest, EmptyAtConstruction)
{
    EXPECT_EQ(w.size(), 0);
    EXPECT_FALSE(w.roiMode());
    EXPECT_TRUE(w.value().isEmpty());
    EXPECT_EQ(w.layout()->count(), 0);
    EXPECT_EQ(w.layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(w.layout()->spacing(), 2);
}

// Each case runs after the previous one on the same widget, so shrinking, growing and returning to
// a size are all covered. Four boxes switch ROI mode on, and any other count leaves it off,
// including a negative one, which acts as 0. The boxes default to 0..99 with step 1, while the
// reported minimum and maximum vectors are zeros.
TEST_F(KqtuSpinBoxVectorTest, SizeBuildsTheRow)
{
    struct Case
    {
        int size;
        std::string row;
        bool roi;
    };
    const std::vector<Case> cases = {
        {2, "[#,#]~", false}, {4, "[#,#,#,#]~", true}, {2, "[#,#]~", false}, {1, "[#]~", false},
        {3, "[#,#,#]~", false}, {0, "", false},        {4, "[#,#,#,#]~", true}, {-3, "", false},
    };
    for (const auto& c : cases) {
        w.setSize(c.size);
        EXPECT_EQ(row(), c.row) << c.size;
        EXPECT_EQ(w.roiMode(), c.roi) << c.size;
        const int n = std::max(c.size, 0);
        EXPECT_EQ(w.size(), n);
        // As std::vector: Qt 6.4 compares two empty QLists with memcmp on a null pointer.
        const Vec minimum = w.minimum(), maximum = w.maximum();
        EXPECT_EQ(std::vector<int>(minimum.begin(), minimum.end()), std::vector<int>(n, 0));
        EXPECT_EQ(std::vector<int>(maximum.begin(), maximum.end()), std::vector<int>(n, 0));
        for (const QSpinBox* box : boxes()) {
            EXPECT_EQ(box->minimum(), 0);
            EXPECT_EQ(box->maximum(), 99);
            EXPECT_EQ(box->singleStep(), 1);
        }
        // Old labels and boxes are gone, not merely taken out of the row.
        EXPECT_EQ(w.findChildren<QSpinBox*>().size(), n);
        // n boxes need n+1 labels: "[", n-1 commas and "]".
        EXPECT_EQ(w.findChildren<QLabel*>().size(), n == 0 ? 0 : n + 1);
    }
}

// Setting the size the widget already has keeps the same box objects, ranges, steps, values and
// the ROI mode switched off earlier, and emits nothing.
TEST_F(KqtuSpinBoxVectorTest, CurrentSizeChangesNothing)
{
    w.setSize(4);
    w.setMinimum({1, 2, 3, 4});
    w.setMaximum({0, 0, 500, 400});
    w.setSingleStep({2, 2, 4, 4});
    w.setValue({10, 20, 30, 40});
    w.setRoiMode(false);
    const QList<QSpinBox*> before = boxes();
    const Vec maxima = boxMaxima();
    emitted.clear();

    w.setSize(4);
    EXPECT_FALSE(w.roiMode());
    EXPECT_EQ(boxes(), before);
    EXPECT_EQ(boxMaxima(), maxima);
    EXPECT_EQ(w.minimum(), (Vec{1, 2, 3, 4}));
    EXPECT_EQ(w.maximum(), (Vec{0, 0, 500, 400}));
    EXPECT_EQ(w.singleStep(), (Vec{2, 2, 4, 4}));
    EXPECT_EQ(w.value(), (Vec{10, 20, 30, 40}));
    EXPECT_TRUE(emitted.empty());
}

// A value of a different length resizes the row first, so the earlier minimum and maximum vectors
// are lost and reset to zeros; a two-element maximum then shrinks the row back.
TEST_F(KqtuSpinBoxVectorTest, VectorOfAnotherLengthRebuildsTheRow)
{
    w.setSize(2);
    w.setMinimum({5, 5});
    w.setMaximum({50, 60});

    w.setValue({1, 2, 3});
    EXPECT_EQ(w.size(), 3);
    EXPECT_EQ(w.minimum(), Vec(3, 0));
    EXPECT_EQ(w.maximum(), Vec(3, 0));
    EXPECT_EQ(w.value(), (Vec{1, 2, 3}));

    w.setMaximum({10, 20});
    EXPECT_EQ(w.size(), 2);
    EXPECT_EQ(w.maximum(), (Vec{10, 20}));
    EXPECT_EQ(boxMaxima(), (Vec{10, 20}));
    EXPECT_EQ(w.minimum(), Vec(2, 0));
}

TEST_F(KqtuSpinBoxVectorTest, PlainVectorRangesAndSteps)
{
    w.setSize(2);
    w.setMinimum({-10, 5});
    w.setMaximum({100, 50});
    w.setSingleStep({4, -1});
    // Values outside a box's range are clamped: -50 rises to -10 and 70 falls to 50; the step -1
    // is reported as 1.
    w.setValue({-50, 70});
    EXPECT_EQ(w.value(), (Vec{-10, 50}));
    EXPECT_EQ(boxMaxima(), (Vec{100, 50}));
    EXPECT_EQ(w.singleStep(), (Vec{4, 1}));
    EXPECT_EQ(boxes()[0]->minimum(), -10);
    EXPECT_EQ(boxes()[1]->minimum(), 5);
}

// One ROI scenario: setup in the order minimum, maximum, value, then the optional action, with the
// value, box maxima and signals expected after the action.
struct RoiCase
{
    const char* name;
    Vec minimum, maximum, value;
    // Applied after the setup; may be null.
    void (*action)(KqtuSpinBoxVector&, const QList<QSpinBox*>&);
    Vec expectedValue, expectedMaxima;
    std::vector<Vec> expectedSignals;
};

// The extent is maximum[2] by maximum[3]. For start {100,50,200,100} in 640x480: max x = 640-200 =
// 440, max y = 480-100 = 380, max w = 640-100 = 540, max h = 480-50 = 430.
TEST_F(KqtuSpinBoxVectorTest, RoiMaxima)
{
    const Vec zero{0, 0, 0, 0};
    const Vec vga{0, 0, 640, 480};
    const Vec start{100, 50, 200, 100};
    // With extent 150, max x is 150-200 and rises to its minimum 0, which moves x and signals; max
    // w then becomes 150-0 = 150 and w drops to it, a second signal. In the stale case, x first
    // clips to the old max 440, w then becomes 100, and the recomputed max x of 540 lets x reach
    // 500, giving three signals.
    const std::vector<RoiCase> cases = {
        {"maxima follow the values", zero, vga, start, nullptr, start, {440, 380, 540, 430}, {}},
        {"w raised to 500 lowers max x", zero, vga, start,
         [](KqtuSpinBoxVector&, const QList<QSpinBox*>& b) { b[2]->setValue(500); },
         {100, 50, 500, 100}, {140, 380, 540, 430}, {{100, 50, 500, 100}}},
        {"w stops at 540 while x is 100", zero, vga, start,
         [](KqtuSpinBoxVector&, const QList<QSpinBox*>& b) { b[2]->setValue(600); },
         {100, 50, 540, 100}, {100, 380, 540, 430}, {{100, 50, 540, 100}}},
        {"narrower extent clips x once", zero, vga, start,
         [](KqtuSpinBoxVector& s, const QList<QSpinBox*>&) { s.setMaximum({0, 0, 250, 480}); },
         {50, 50, 200, 100}, {50, 380, 200, 430}, {{50, 50, 200, 100}}},
        {"extent smaller than x and w clips x to 0 then w", zero, vga, start,
         [](KqtuSpinBoxVector& s, const QList<QSpinBox*>&) { s.setMaximum({0, 0, 150, 480}); },
         {0, 50, 150, 100}, {0, 380, 150, 430}, {{0, 50, 200, 100}, {0, 50, 150, 100}}},
        {"maximum never below the own minimum", {80, 0, 32, 0}, {0, 0, 100, 480}, {90, 0, 50, 0}, nullptr,
         {80, 0, 32, 0}, {80, 480, 32, 480}, {}},
        {"stale maxima do not refuse a new value", zero, vga, start,
         [](KqtuSpinBoxVector& s, const QList<QSpinBox*>&) { s.setValue({500, 50, 100, 100}); },
         {500, 50, 100, 100}, {540, 380, 140, 430},
         {{440, 50, 200, 100}, {440, 50, 100, 100}, {500, 50, 100, 100}}},
        // Extent minus a negative value exceeds the int range: the maximum saturates.
        {"no overflow at the int range's end", {-100, -100, -100, -100}, {0, 0, INT_MAX, INT_MAX},
         {0, 0, -10, -10}, nullptr, {0, 0, -10, -10}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {}},
    };
    // Each case gets a fresh widget, and signals are recorded only after the setup, so the
    // expected lists hold just the action's effects.
    for (const auto& c : cases) {
        KqtuSpinBoxVector s;
        s.setSize(4);
        s.setMinimum(c.minimum);
        s.setMaximum(c.maximum);
        s.setValue(c.value);
        // setSize(4) alone switches ROI mode on.
        ASSERT_TRUE(s.roiMode());
        std::vector<Vec> signalled;
        QObject::connect(&s, &KqtuSpinBoxVector::valueChanged, [&](const Vec& v) { signalled.push_back(v); });
        if (c.action)
            c.action(s, boxesOf(s));
        EXPECT_EQ(s.value(), c.expectedValue) << c.name;
        EXPECT_EQ(maximaOf(s), c.expectedMaxima) << c.name;
        EXPECT_EQ(signalled, c.expectedSignals) << c.name;
    }
}

// Setting four values emits once per changed box, each time with the whole vector and the boxes
// not yet set still 0.
TEST_F(KqtuSpinBoxVectorTest, RoiSetupSignalsEveryBoxChange)
{
    w.setSize(4);
    w.setMinimum({0, 0, 0, 0});
    w.setMaximum({0, 0, 640, 480});
    w.setValue({100, 50, 200, 100});
    const std::vector<Vec> expected = {{100, 0, 0, 0}, {100, 50, 0, 0}, {100, 50, 200, 0}, {100, 50, 200, 100}};
    EXPECT_EQ(emitted, expected);

    // Writing the same values again changes no box and emits nothing.
    emitted.clear();
    w.setValue({100, 50, 200, 100});
    EXPECT_TRUE(emitted.empty());
}

// With three boxes, ROI mode can be on and yet the maxima stay as given.
TEST_F(KqtuSpinBoxVectorTest, RoiRulesNeedExactlyFourBoxes)
{
    w.setSize(3);
    w.setRoiMode(true);
    w.setMinimum({0, 0, 0});
    w.setMaximum({10, 20, 30});
    w.setValue({5, 15, 25});
    EXPECT_TRUE(w.roiMode());
    EXPECT_EQ(boxMaxima(), (Vec{10, 20, 30}));
    EXPECT_EQ(w.value(), (Vec{5, 15, 25}));

    // Off on four boxes: plain per-box maxima.
    w.setSize(4);
    w.setRoiMode(false);
    w.setMaximum({100, 100, 100, 100});
    w.setValue({90, 90, 90, 90});
    EXPECT_EQ(boxMaxima(), (Vec{100, 100, 100, 100}));
    EXPECT_EQ(w.value(), (Vec{90, 90, 90, 90}));
}

// Only boxes whose value changes emit, so {10,30} after {10,20} emits once. A raised minimum or a
// lowered maximum that moves a value also emits.
TEST_F(KqtuSpinBoxVectorTest, SignalsOncePerBoxChange)
{
    w.setSize(2);
    w.setMaximum({100, 100});
    emitted.clear();

    w.setValue({10, 20});
    EXPECT_EQ(emitted, (std::vector<Vec>{{10, 0}, {10, 20}}));
    emitted.clear();

    w.setValue({10, 30});
    EXPECT_EQ(emitted, (std::vector<Vec>{{10, 30}}));
    emitted.clear();

    // User input on one box.
    boxes()[0]->stepUp();
    EXPECT_EQ(emitted, (std::vector<Vec>{{11, 30}}));
    emitted.clear();

    // A minimum that raises a value, a maximum that lowers one.
    w.setMinimum({15, 0});
    EXPECT_EQ(emitted, (std::vector<Vec>{{15, 30}}));
    emitted.clear();
    w.setMaximum({100, 25});
    EXPECT_EQ(emitted, (std::vector<Vec>{{15, 25}}));
}

// Old-style string connections check that the signal and slot signatures are spelled as declared;
// a property write then drives both w and the mirror.
TEST_F(KqtuSpinBoxVectorTest, StringConnectionsAndProperties)
{
    KqtuSpinBoxVector mirror;
    // The maximum first, so that the mirror's boxes accept the values that follow.
    ASSERT_TRUE(QObject::connect(&w, SIGNAL(valueChanged(const QVector<int>&)), &mirror,
                                 SLOT(setMaximum(const QVector<int>&))));
    ASSERT_TRUE(QObject::connect(&w, SIGNAL(valueChanged(QVector<int>)), &mirror, SLOT(setValue(QVector<int>))));
    ASSERT_TRUE(w.setProperty("value", QVariant::fromValue(Vec{7, 8})));
    EXPECT_EQ(w.property("value").value<Vec>(), (Vec{7, 8}));
    EXPECT_EQ(mirror.value(), (Vec{7, 8}));
    EXPECT_EQ(mirror.maximum(), (Vec{7, 8}));

    // Setting size 4 through the property also switches ROI mode on.
    ASSERT_TRUE(w.setProperty("size", 4));
    EXPECT_TRUE(w.property("roiMode").toBool());
    ASSERT_TRUE(w.setProperty("roiMode", false));
    EXPECT_FALSE(w.roiMode());
    ASSERT_TRUE(w.setProperty("maximum", QVariant::fromValue(Vec{1, 2, 3, 4})));
    EXPECT_EQ(w.property("maximum").value<Vec>(), (Vec{1, 2, 3, 4}));
    ASSERT_TRUE(w.setProperty("minimum", QVariant::fromValue(Vec{1, 1, 1, 1})));
    EXPECT_EQ(w.property("minimum").value<Vec>(), (Vec{1, 1, 1, 1}));
    ASSERT_TRUE(w.setProperty("singleStep", QVariant::fromValue(Vec{3, 3, 3, 3})));
    EXPECT_EQ(w.property("singleStep").value<Vec>(), (Vec{3, 3, 3, 3}));
}

// A pixel at x 790 of the 800-wide widget samples the background to the right of the row.
TEST_F(KqtuSpinBoxVectorTest, InvalidLook)
{
    const QColor invalid(255, 200, 200, 255);
    const QPalette normal = w.palette();
    w.setSize(4);
    w.resize(800, 40);

    auto backgroundAtRight = [this] { return w.grab().toImage().pixelColor(790, 20); };

    w.setValid(false);
    EXPECT_TRUE(w.autoFillBackground());
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(w.palette().color(group, w.backgroundRole()), invalid) << group;
    // The stretch space right of the row shows it too.
    EXPECT_EQ(backgroundAtRight(), invalid);

    // setValid(true) restores the palette the widget had before, while autoFillBackground stays
    // on.
    w.setValid(true);
    EXPECT_TRUE(w.autoFillBackground());
    EXPECT_EQ(w.palette(), normal);
    EXPECT_NE(backgroundAtRight(), invalid);

    w.setValid(false);
    // Writing a value clears the invalid look without a call to setValid(true).
    w.setValue({1, 2, 3, 4});
    EXPECT_EQ(w.palette(), normal);
    EXPECT_EQ(backgroundAtRight(), normal.color(QPalette::Active, w.backgroundRole()));
}

} // namespace
