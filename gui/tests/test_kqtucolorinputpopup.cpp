/*
 * Checks, with GoogleTest, a colour popup opened from a colour button: position limiting and the
 * dirty flag of its plane helper, its HSV-to-RGB conversion, the form's widgets and palettes, the
 * marker and cursor pictures, and how spin box edits and mouse drags reach the colour the button
 * reports. The fixture builds a button, records every colorSelected signal and opens the popup
 * with a synthetic press and release. It then reaches the popup's children by object name. Drag
 * tests send press, move and release events straight to the popup. They check that the override
 * cursor is blank during a drag, is gone afterwards, and that the pointer returns to the press's
 * global position.
 */
#include "gui/kqtucolorbutton.h"
#include "gui/kqtucolorinputpopup.h"
#include "gui/tests/guitestsupport.h"
#include "platform/tests/testsupport.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace {

using Plane = KqtuColorInputPopup::tXYInput;

// Builds expected colours through Qt's own float HSV conversion, then converts them to RGB. QColor
// equality also compares the colour spec, and hsvToRgb results are asserted to be RGB, so the
// toRgb is what lets the two compare equal.
QColor hsv(double h, double s, double v, double a = 1)
{
    return QColor::fromHsvF(float(h), float(s), float(v), float(a)).toRgb();
}

// Each case puts the plane at a start point, clears dirty, moves it to a target, then checks the
// stored, limited position and whether the move counted.
TEST(KqtuColorInputPopupPlane, SetPositionLimitsAndMarksMoves)
{
    struct Case
    {
        // Start point, target, the position expected after limiting, and whether dirty is
        // expected.
        double fromX, fromY, toX, toY;
        double x, y;
        bool dirty;
    };
    // A change of 5e-6 is not a move but 2e-5 is. (-5, 9) limits to (0, 1), which equals the
    // start, so it is not a move either.
    const std::vector<Case> cases = {
        {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, false},
        {0.5, 0.5, 0.5, 0.5 + 5e-6, 0.5, 0.5 + 5e-6, false},   // below 1e-5: not a move
        {0.5, 0.5, 0.5 + 2e-5, 0.5, 0.5 + 2e-5, 0.5, true},
        {0.2, 0.3, -0.3, 1.7, 0.0, 1.0, true},                 // limited to 0..1
        {0.0, 1.0, -5.0, 9.0, 0.0, 1.0, false},                // the limited value did not move
        {1.0, 0.0, 0.25, 0.75, 0.25, 0.75, true},
    };
    for (const Case& c : cases) {
        Plane plane;
        EXPECT_TRUE(plane.dirty);
        plane.x = c.fromX;
        plane.y = c.fromY;
        // A fresh plane starts dirty, so the flag is cleared first; the check below then reflects
        // only this one setPosition call.
        plane.dirty = false;
        plane.setPosition(c.toX, c.toY);
        EXPECT_DOUBLE_EQ(plane.x, c.x) << c.toX;
        EXPECT_DOUBLE_EQ(plane.y, c.y) << c.toY;
        EXPECT_EQ(plane.dirty, c.dirty) << c.toX << "," << c.toY;
        // Dirty is only ever set here; the picture drawing clears it.
        plane.dirty = true;
        // Dirty was set just before, so it must stay true even where the move back is no move (as
        // in the first case). setPosition therefore never clears the flag.
        plane.setPosition(c.fromX, c.fromY);
        EXPECT_TRUE(plane.dirty);
    }
}

// The application object from guitest::app() exists before any colour work.
TEST(KqtuColorInputPopupConversion, HsvToRgbLimitsComponentsAndKeepsHueBelowRed)
{
    guitest::app();
    struct Case
    {
        double h, s, v, a;
        QColor expected;
    };
    // Hue 1.0 and 0.999 both come out as 0.995. A negative hue with zero saturation gives grey.
    // Saturation, value and alpha outside 0..1 are limited: 2 becomes 1, -1 becomes 0, 3 becomes
    // 1, and -0.5 becomes 0.
    const std::vector<Case> cases = {
        {0.5, 1, 1, 1, hsv(0.5, 1, 1)},
        {1.0, 1, 1, 1, hsv(0.995, 1, 1)},           // never wraps around to red
        {0.999, 1, 1, 1, hsv(0.995, 1, 1)},
        {-1, 0, 0.5, 1, hsv(0, 0, 0.5)},            // no hue (grey)
        {0.25, 2, -1, 3, hsv(0.25, 1, 0, 1)},
        {0.75, 0.5, 0.5, -0.5, hsv(0.75, 0.5, 0.5, 0)},
    };
    for (const Case& c : cases) {
        const QColor got = KqtuColorInputPopup::hsvToRgb(c.h, c.s, c.v, c.a);
        EXPECT_EQ(got.spec(), QColor::Rgb);
        EXPECT_EQ(got, c.expected) << c.h << " " << c.s << " " << c.v << " " << c.a;
    }
    // At hue 1, red is full and blue is still above zero. The colour therefore stops just short of
    // red instead of wrapping to pure red, whose blue would be 0.
    const QColor top = KqtuColorInputPopup::hsvToRgb(1.0, 1, 1, 1);
    EXPECT_EQ(top.red(), 255);
    EXPECT_GT(top.blue(), 0);
}

// Delivers the event synchronously with explicit local and global positions, so the handlers have
// run on return. The global position given to a press is where the drag tests later expect the
// pointer to be put back.
void sendMouse(QWidget* fp_widget, QEvent::Type f_type, QPoint f_local, QPoint f_global, Qt::MouseButton f_button,
               Qt::MouseButtons f_buttons)
{
    QMouseEvent event(f_type, QPointF(f_local), QPointF(f_global), f_button, f_buttons, Qt::NoModifier);
    QApplication::sendEvent(fp_widget, &event);
}

class KqtuColorInputPopupTest : public ::testing::Test
{
protected:
    // Runs before each test: a button at a fixed geometry, with every reported colour appended to
    // emitted.
    void SetUp() override
    {
        guitest::app();
        button = std::make_unique<KqtuColorButton>();
        button->setGeometry(100, 100, 140, 27);
        // Tests clear emitted before the steps whose emissions they count.
        QObject::connect(button.get(), &KqtuColorButton::colorSelected,
                         [this](const QColor& c) { emitted.push_back(c); });
    }

    void TearDown() override
    {
        // The popup is a child of the button and is deleted with it. After that, no override
        // cursor may be left behind.
        button.reset();
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }

    // Opens the popup the way the user does: a press on the button.
    void open(const QColor& fcr_color)
    {
        // The colour is set before the popup exists, so opening the popup starts from this colour.
        button->setColor(fcr_color);
        button->show();
        const QPoint centre = button->rect().center();
        sendMouse(button.get(), QEvent::MouseButtonPress, centre, button->mapToGlobal(centre), Qt::LeftButton,
                  Qt::LeftButton);
        sendMouse(button.get(), QEvent::MouseButtonRelease, centre, button->mapToGlobal(centre), Qt::LeftButton,
                  Qt::NoButton);
        // After the release the popup must exist as a visible descendant of the button; the
        // asserts stop the test otherwise.
        popup = button->findChild<KqtuColorInputPopup*>();
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(popup->isVisible());
    }

    // findChild returns null when no child has the name, so a renamed widget fails at the first
    // use.
    QSpinBox* spin(const char* fp_name) const { return popup->findChild<QSpinBox*>(QString::fromLatin1(fp_name)); }
    QLabel* label(const char* fp_name) const { return popup->findChild<QLabel*>(QString::fromLatin1(fp_name)); }

    // A snapshot of all seven boxes, comparable with == and printable, so a failure shows every
    // value at once.
    struct Spins
    {
        int r, g, b, a, h, s, v;
        bool operator==(const Spins&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Spins& x)
        {
            return os << "rgba " << x.r << "," << x.g << "," << x.b << "," << x.a << " hsv " << x.h << "," << x.s
                      << "," << x.v;
        }
    };
    Spins spins() const
    {
        return {spin("rSpin")->value(), spin("gSpin")->value(), spin("bSpin")->value(), spin("aSpin")->value(),
                spin("hSpin")->value(), spin("sSpin")->value(), spin("vSpin")->value()};
    }

    // Top-left corner of an 11-pixel marker. It equals area origin + fraction × area size − 5, so
    // the marker's centre lies on the marked point; for example 10 + 0.5 × 191 − 5 gives 100 for
    // the left area.
    QPoint marker(const char* fp_name) const { return label(fp_name)->pos(); }

    // The global point is passed in because it is the pointer position a drag must restore; move
    // and release simply map the local point.
    void press(QPoint f_local, Qt::MouseButton f_button, Qt::MouseButtons f_buttons, QPoint f_global)
    {
        sendMouse(popup, QEvent::MouseButtonPress, f_local, f_global, f_button, f_buttons);
    }
    void move(QPoint f_local, Qt::MouseButtons f_buttons)
    {
        sendMouse(popup, QEvent::MouseMove, f_local, popup->mapToGlobal(f_local), Qt::NoButton, f_buttons);
    }
    void release(QPoint f_local, Qt::MouseButton f_button, Qt::MouseButtons f_buttons)
    {
        sendMouse(popup, QEvent::MouseButtonRelease, f_local, popup->mapToGlobal(f_local), f_button, f_buttons);
    }

    // The area's picture.
    static QImage picture(const QLabel* fp_area) { return fp_area->pixmap().toImage().convertToFormat(QImage::Format_ARGB32); }

    // Owned by the fixture; resetting it ends the popup too.
    std::unique_ptr<KqtuColorButton> button;
    // Set by open(); points at a widget the button owns.
    KqtuColorInputPopup* popup = nullptr;
    std::vector<QColor> emitted;
};

// Checks the popup's form: names, classes, fixed geometries, tooltips, spin box ranges, the layout
// and the palettes.
TEST_F(KqtuColorInputPopupTest, FormObjectsAndSetUp)
{
    open(QColor(0, 0, 0, 0));
    EXPECT_EQ(popup->objectName(), QStringLiteral("KqtuColorInputPopupClass"));
    EXPECT_EQ(popup->windowTitle(), QStringLiteral("ColorInput"));
    EXPECT_EQ(popup->size(), QSize(408, 228));
    EXPECT_EQ(popup->windowType(), Qt::Popup);

    struct Item
    {
        const char* name;
        const char* className;
        // A default QRect is empty, so entries placed by the layout skip the geometry check.
        QRect geometry;   // empty: placed by the layout
        const char* toolTip;
    };
    const std::vector<Item> items = {
        {"xyInputRight", "QLabel", {210, 10, 191, 181},
         "Drag mouse with right button pressed to change transparency/saturation"},
        {"layoutWidget", "QWidget", {10, 200, 391, 24}, ""},
        {"rSpin", "QSpinBox", {}, "Red"},
        {"gSpin", "QSpinBox", {}, "Green"},
        {"bSpin", "QSpinBox", {}, "Blue"},
        {"line", "QFrame", {}, ""},
        {"aSpin", "QSpinBox", {}, "Alpha"},
        {"line_2", "QFrame", {}, ""},
        {"hSpin", "QSpinBox", {}, "Hue"},
        {"sSpin", "QSpinBox", {}, "Saturation"},
        {"vSpin", "QSpinBox", {}, "Brightness"},
        {"xyInputLeft", "QLabel", {10, 10, 191, 181}, "Drag mouse with left button pressed to change hue/brightness"},
    };
    for (const Item& item : items) {
        auto* w = popup->findChild<QWidget*>(QString::fromLatin1(item.name));
        ASSERT_NE(w, nullptr) << item.name;
        EXPECT_STREQ(w->metaObject()->className(), item.className) << item.name;
        if (!item.geometry.isEmpty()) {
            EXPECT_EQ(w->geometry(), item.geometry) << item.name;
        }
        EXPECT_EQ(w->toolTip(), QString::fromLatin1(item.toolTip)) << item.name;
        // Every spin box has a range of 0..255 and sits in layoutWidget.
        if (auto* box = qobject_cast<QSpinBox*>(w)) {
            EXPECT_EQ(box->minimum(), 0) << item.name;
            EXPECT_EQ(box->maximum(), 255) << item.name;
            EXPECT_EQ(box->parentWidget()->objectName(), QStringLiteral("layoutWidget"));
        }
        // QLabel also derives from QFrame, so the name test keeps the area labels out of the
        // separator checks.
        if (auto* frame = qobject_cast<QFrame*>(w); frame && QString::fromLatin1(item.name).startsWith("line")) {
            EXPECT_EQ(frame->frameShape(), QFrame::VLine);
            EXPECT_EQ(frame->frameShadow(), QFrame::Sunken);
        }
    }
    auto* layout = popup->findChild<QHBoxLayout*>(QStringLiteral("hboxLayout"));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 6);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    // Seven spin boxes and two separators, with red first and brightness last.
    EXPECT_EQ(layout->count(), 9);
    EXPECT_EQ(layout->itemAt(0)->widget(), spin("rSpin"));
    EXPECT_EQ(layout->itemAt(8)->widget(), spin("vSpin"));

    const QPalette& pal = popup->palette();
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::Base), QColor(255, 255, 255));
    EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Base), QColor(255, 255, 255));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Base), QColor(181, 178, 171));
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        EXPECT_EQ(pal.color(group, QPalette::Window), QColor(181, 178, 171));

    // Both areas use the same green palette, and both already carry a picture the size of the
    // area.
    for (const char* name : {"xyInputLeft", "xyInputRight"}) {
        const QLabel* area = label(name);
        EXPECT_TRUE(area->autoFillBackground());
        const QPalette& p = area->palette();
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Window), QColor(165, 212, 93));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Light), QColor(224, 255, 175));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Midlight), QColor(194, 233, 134));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Dark), QColor(82, 106, 46));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Mid), QColor(110, 141, 62));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::AlternateBase), QColor(210, 233, 174));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Base), QColor(255, 255, 255));
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Text), QColor(0, 0, 0));
        EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Base), QColor(165, 212, 93));
        EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Text), QColor(82, 106, 46));
        EXPECT_EQ(p.color(QPalette::Disabled, QPalette::AlternateBase), QColor(165, 212, 93));
        // The areas show pictures from the first refresh on.
        EXPECT_EQ(area->pixmap().size(), QSize(191, 181)) << name;
    }
}

// Checks the idle marker pictures and the area cursors, with the colour chosen so both markers
// start mid-area.
TEST_F(KqtuColorInputPopupTest, MarkersAndAreaCursors)
{
    // Both markers in the middle of their areas.
    open(hsv(0.5, 0.5, 0.5, 0.5));
    for (const char* name : {"colorCursorLeft", "colorCursorRight"}) {
        const QLabel* m = label(name);
        EXPECT_EQ(m->size(), QSize(11, 11)) << name;
        // Raised above the areas they sit on.
        EXPECT_EQ(popup->childAt(m->geometry().center()), m) << name;
        const QImage idle = m->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(idle.size(), QSize(11, 11));
        // The idle marker has a white outer tick, a black ring inside it and a transparent centre.
        EXPECT_EQ(idle.pixel(0, 5), qRgba(255, 255, 255, 255));   // "+": white tick
        EXPECT_EQ(idle.pixel(2, 5), qRgba(0, 0, 0, 255));         // "." ring
        EXPECT_EQ(qAlpha(idle.pixel(5, 5)), 0);                   // centre left free
        EXPECT_EQ(idle.pixel(5, 0), qRgba(255, 255, 255, 255));
    }

    struct CursorCase
    {
        const char* area;
        QPoint marked, plain;
    };
    // Each area's cursor marks one side in red and leaves the other white: the left area's cursor
    // is red at (3, 3), the right area's at (9, 3).
    for (const CursorCase& c : {CursorCase{"xyInputLeft", {3, 3}, {9, 3}}, CursorCase{"xyInputRight", {9, 3}, {3, 3}}}) {
        const QCursor cursor = label(c.area)->cursor();
        const QImage image = cursor.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(13, 17)) << c.area;
        // A 13×17 cursor with its hot spot at its centre pixel (6, 8).
        EXPECT_EQ(cursor.hotSpot(), QPoint(6, 8)) << c.area;
        EXPECT_EQ(image.pixel(c.marked), qRgba(0xFF, 0x22, 0x22, 255)) << c.area;
        EXPECT_EQ(image.pixel(c.plain), qRgba(255, 255, 255, 255)) << c.area;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << c.area;
    }
}

// The first opening reports the unchanged colour twice; a later opening reports nothing.
TEST_F(KqtuColorInputPopupTest, FirstOpeningReportsTheUnchangedColourTwice)
{
    const QColor color(255, 128, 0, 255);
    open(color);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0], color);
    EXPECT_EQ(emitted[1], color);
    EXPECT_EQ(popup->color(), color);
    // Orange: hue 30.12 degrees -> 0.0837 * 255 = 21.3.
    EXPECT_EQ(spins(), (Spins{255, 128, 0, 255, 21, 255, 255}));

    // After hiding and reopening the same popup, emitted stays empty, so the double report is
    // limited to the first opening.
    emitted.clear();
    popup->hide();
    open(color);
    EXPECT_TRUE(emitted.empty());
}

// A programmatic setValue on each box must reach both the emitted colour and the button, and must
// update the other boxes.
TEST_F(KqtuColorInputPopupTest, SpinBoxChangesFlowIntoTheColour)
{
    open(QColor(255, 0, 0, 255));
    emitted.clear();

    // Each RGBA change is reported twice, each HSV change once.
    struct Step
    {
        const char* box;
        int value;
        size_t emissions;
        QColor color;
        Spins shown;
    };
    // Dropping brightness to 0 gives black, yet the hue and saturation boxes keep 85 and 255, so
    // raising brightness again restores green. Saturation 0 then gives white.
    const std::vector<Step> steps = {
        {"gSpin", 255, 2, QColor(255, 255, 0, 255), {255, 255, 0, 255, 42, 255, 255}},   // yellow, 60 degrees
        {"aSpin", 51, 2, QColor(255, 255, 0, 51), {255, 255, 0, 51, 42, 255, 255}},
        {"rSpin", 0, 2, QColor(0, 255, 0, 51), {0, 255, 0, 51, 85, 255, 255}},           // green, 120 degrees
        {"vSpin", 0, 1, QColor(0, 0, 0, 51), {0, 0, 0, 51, 85, 255, 0}},                 // HSV keeps hue 1/3
        {"vSpin", 255, 1, QColor(0, 255, 0, 51), {0, 255, 0, 51, 85, 255, 255}},
        {"sSpin", 0, 1, QColor(255, 255, 255, 51), {255, 255, 255, 51, 85, 0, 255}},
    };
    for (const Step& step : steps) {
        emitted.clear();
        spin(step.box)->setValue(step.value);
        EXPECT_EQ(emitted.size(), step.emissions) << step.box << "=" << step.value;
        for (const QColor& c : emitted)
            EXPECT_EQ(c, step.color) << step.box;
        // The button's own colour follows each change, not only the signal.
        EXPECT_EQ(button->color(), step.color) << step.box;
        EXPECT_EQ(spins(), step.shown) << step.box << "=" << step.value;
    }
}

// Hue box 255 maps to hue 1.0, which the conversion limits to 0.995.
TEST_F(KqtuColorInputPopupTest, HueBoxAt255IsLimitedBelowRed)
{
    open(QColor(255, 0, 0, 255));
    emitted.clear();
    spin("hSpin")->setValue(255);
    ASSERT_EQ(emitted.size(), 1u);
    const QColor expected = QColor::fromHsvF(0.995f, 1, 1, 1).toRgb();
    EXPECT_EQ(button->color(), expected);
    EXPECT_GT(button->color().blue(), 0);   // not wrapped around to pure red
    // The box keeps 255 although the stored colour's hue was limited.
    EXPECT_EQ(spin("hSpin")->value(), 255);
    // The left marker sits at the right edge of the left area (hue 1.0): 191 + 10 - 5.
    EXPECT_EQ(marker("colorCursorLeft").x(), 196);
}

// Setting a grey on the open popup zeroes hue and saturation; hue and saturation stay unchanged
// for no grey input.
TEST_F(KqtuColorInputPopupTest, GreyHasNoHue)
{
    open(QColor(255, 0, 0, 255));
    // A colour set on the button while the popup is open updates its boxes and markers.
    button->setColor(QColor(100, 100, 100, 255));
    EXPECT_EQ(spin("hSpin")->value(), 0);
    EXPECT_EQ(spin("sSpin")->value(), 0);
    // Left marker on the left edge: 0 * 191 + 10 - 5; brightness 100/255 puts it at row 110 of 181.
    EXPECT_EQ(marker("colorCursorLeft"), QPoint(5, int((1 - 100 / 255.0) * 181) + 5));
    // The right marker: saturation 0 at the left edge, opaque at the top.
    EXPECT_EQ(marker("colorCursorRight"), QPoint(205, 5));
}

TEST_F(KqtuColorInputPopupTest, MarkersFollowTheColour)
{
    open(QColor(0, 0, 0, 0));
    struct Case
    {
        QColor color;
        QPoint left, right;
    };
    // For blue, hue 2/3 gives int(127.3) + 5 = 132 and alpha 0 gives 181 + 5 = 186. Full
    // saturation gives 191 + 205 = 396.
    const std::vector<Case> cases = {
        // left: (h * 191 + 5, (1 - v) * 181 + 5); right: (s * 191 + 205, (1 - a) * 181 + 5)
        {QColor(255, 0, 0, 255), {5, 5}, {396, 5}},
        {QColor(0, 0, 255, 0), {int(2 / 3.0 * 191) + 5, 5}, {396, 186}},
        {QColor(0, 0, 0, 255), {5, 186}, {205, 5}},
    };
    for (const Case& c : cases) {
        button->setColor(c.color);
        EXPECT_EQ(marker("colorCursorLeft"), c.left) << c.color.name(QColor::HexArgb).toStdString();
        EXPECT_EQ(marker("colorCursorRight"), c.right) << c.color.name(QColor::HexArgb).toStdString();
    }
}

// Checks that a left drag changes hue and brightness by pixel deltas, blanks the pointer and
// restores it on release, and redraws the right picture on a timer.
TEST_F(KqtuColorInputPopupTest, LeftDragRaisesHueAndBrightnessAndPutsThePointerBack)
{
    const QColor start = hsv(0.5, 1, 0.5);
    open(start);
    // The start values are read back from the 8-bit colour, so the expected hue and brightness
    // begin from what the popup actually holds.
    float h0 = 0, s0 = 0, v0 = 0;
    start.getHsvF(&h0, &s0, &v0);
    emitted.clear();
    // Snapshot taken so the delayed redraw can be detected.
    const QImage rightBefore = picture(label("xyInputRight"));

    const QPoint pressAt(100, 100), pointer(640, 333);
    // The press alone emits nothing. It blanks the pointer and turns the left marker's tick red
    // while the right marker stays white.
    press(pressAt, Qt::LeftButton, Qt::LeftButton, pointer);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
    EXPECT_EQ(label("colorCursorLeft")->pixmap().toImage().pixel(0, 5), qRgb(255, 0, 0));
    EXPECT_EQ(label("colorCursorRight")->pixmap().toImage().pixel(0, 5), qRgb(255, 255, 255));
    EXPECT_TRUE(emitted.empty());

    // 19 pixels right and 18 up, in two steps.
    move(pressAt + QPoint(10, -9), Qt::LeftButton);
    move(pressAt + QPoint(19, -18), Qt::LeftButton);
    // Each move is reported once.
    EXPECT_EQ(emitted.size(), 2u);
    // Each pixel right adds 1/191 of hue and each pixel up adds 1/181 of brightness; y holds 1 −
    // v, hence the subtraction. From hue 0.5 and v ≈ 0.502 this gives ≈ 0.5995 and ≈ 0.601, so the
    // boxes read 152 and 153.
    const double h = double(h0) + 10 / 191.0 + 9 / 191.0;
    const double v = 1 - ((1 - double(v0)) - 9 / 181.0 - 9 / 181.0);
    EXPECT_GT(h, 0.59);
    EXPECT_EQ(button->color(), KqtuColorInputPopup::hsvToRgb(h, 1, v, 1));
    // Box values are truncated, not rounded.
    EXPECT_EQ(spin("hSpin")->value(), int(h * 255));
    EXPECT_EQ(spin("vSpin")->value(), int(v * 255));
    EXPECT_GT(spin("hSpin")->value(), 127 + 20);
    EXPECT_GT(spin("vSpin")->value(), 127 + 20);

    // The right area's picture (saturation across, opacity down) follows the new hue and brightness
    // at the next tick of the 50 ms redraw, not at once.
    EXPECT_EQ(picture(label("xyInputRight")), rightBefore);
    // Events are processed until the picture changes, with the wait bounded by the hang guard.
    QElapsedTimer waited;
    waited.start();
    while (picture(label("xyInputRight")) == rightBefore && waited.elapsed() < zeltest::HANG_GUARD_MS)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const QImage right = picture(label("xyInputRight"));
    ASSERT_NE(right, rightBefore);
    // Fractions are increased before use, so pixel 0 samples 1/191 and the last pixel samples
    // about 1. The exact comparison requires the popup to step its fractions the same way.
    double fy = 0;
    for (int y = 0; y < 181; ++y) {
        fy += 1.0 / 181;
        double fx = 0;
        for (int x = 0; x < 191; ++x) {
            fx += 1.0 / 191;
            // Only every 37th column of every 29th row is sampled.
            if ((x % 37) != 0 || (y % 29) != 0)
                continue;
            const QColor c = KqtuColorInputPopup::hsvToRgb(h, fx, v, 1 - fy);
            // The colour is blended over 8-pixel squares that alternate between 55 and 225.
            // Shifting by 8 divides by 256, so a fully transparent pixel becomes 55 × 255 >> 8 =
            // 54 or 225 × 255 >> 8 = 224.
            const int al = c.alpha(), level = (((x >> 3) + (y >> 3)) & 1) ? 225 : 55;
            const auto mix = [&](int ch) { return (ch * al + level * (255 - al)) >> 8; };
            EXPECT_EQ(right.pixel(x, y), qRgb(mix(c.red()), mix(c.green()), mix(c.blue()))) << x << "," << y;
        }
    }

    // Release removes the blank cursor, puts the pointer back at the press's global point, makes
    // the marker idle again and moves it to the new colour.
    release(pressAt + QPoint(19, -18), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QCursor::pos(), pointer);
    EXPECT_EQ(label("colorCursorLeft")->pixmap().toImage().pixel(0, 5), qRgb(255, 255, 255));
    EXPECT_EQ(marker("colorCursorLeft"), QPoint(int(h * 191) + 5, int((1 - v) * 181) + 5));
}

// Checks that a right drag moves saturation across and opacity down, and that only the right
// button's release ends it.
TEST_F(KqtuColorInputPopupTest, RightDragChangesSaturationAndTransparency)
{
    open(hsv(0.25, 0.5, 1, 1));
    emitted.clear();
    const QPoint pressAt(300, 50);
    press(pressAt, Qt::RightButton, Qt::RightButton, QPoint(10, 20));
    EXPECT_EQ(label("colorCursorRight")->pixmap().toImage().pixel(0, 5), qRgb(255, 0, 0));
    EXPECT_EQ(label("colorCursorLeft")->pixmap().toImage().pixel(0, 5), qRgb(255, 255, 255));
    const int s0 = spin("sSpin")->value();
    // Forty pixels right add about 40/191 × 255 ≈ 53 to saturation. Ninety pixels down take 90 ×
    // 255 / 181 = 126 from alpha, leaving 129.
    move(pressAt + QPoint(40, 90), Qt::RightButton);
    EXPECT_EQ(emitted.size(), 1u);
    EXPECT_GT(spin("sSpin")->value(), s0 + 40);
    // Down: opacity falls by about 90 / 181.
    EXPECT_NEAR(spin("aSpin")->value(), 255 - 90 * 255 / 181, 2);
    EXPECT_EQ(button->color().alpha(), spin("aSpin")->value());

    // The left button's release does not end a right drag.
    release(pressAt, Qt::LeftButton, Qt::RightButton);
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    release(pressAt, Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QCursor::pos(), QPoint(10, 20));
}

// Movement is applied as deltas from the limited position, so overshooting an edge leaves no debt
// to pay back.
TEST_F(KqtuColorInputPopupTest, MotionBeyondAnEdgeIsNotStored)
{
    open(hsv(0.5, 1, 1));
    const QPoint pressAt(100, 100);
    press(pressAt, Qt::LeftButton, Qt::LeftButton, QPoint(5, 5));
    move(pressAt + QPoint(-1000, 0), Qt::LeftButton);
    EXPECT_EQ(spin("hSpin")->value(), 0);
    EXPECT_EQ(marker("colorCursorLeft").x(), 5);
    // Back 19 pixels from the far point: hue 19/191 (not still at the edge).
    move(pressAt + QPoint(-981, 0), Qt::LeftButton);
    // Nineteen pixels back from the far point give int(19/191 × 255) = 25.
    EXPECT_EQ(spin("hSpin")->value(), int(19 / 191.0 * 255));
    release(pressAt, Qt::LeftButton, Qt::NoButton);
}

// A right press during a left drag neither marks the right marker nor changes saturation, and its
// release does not end the drag.
TEST_F(KqtuColorInputPopupTest, SecondButtonDuringADragIsIgnored)
{
    open(hsv(0.5, 0.5, 0.5));
    const QPoint pressAt(120, 80);
    press(pressAt, Qt::LeftButton, Qt::LeftButton, QPoint(50, 60));
    press(pressAt, Qt::RightButton, Qt::LeftButton | Qt::RightButton, QPoint(70, 80));
    EXPECT_EQ(label("colorCursorRight")->pixmap().toImage().pixel(0, 5), qRgb(255, 255, 255));
    const int s0 = spin("sSpin")->value(), h0 = spin("hSpin")->value();
    move(pressAt + QPoint(30, 0), Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(spin("sSpin")->value(), s0);
    EXPECT_GT(spin("hSpin")->value(), h0);
    release(pressAt, Qt::RightButton, Qt::LeftButton);
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    release(pressAt, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Back where the drag began, not where the ignored press was.
    EXPECT_EQ(QCursor::pos(), QPoint(50, 60));
}

// The left picture holds the colour's saturation fixed, with hue rising across and brightness
// falling down. It is opaque, so its pixels compare directly with rgb(); every 23rd column of
// every 31st row is sampled.
TEST_F(KqtuColorInputPopupTest, LeftPictureShowsHueAcrossAndBrightnessDown)
{
    open(hsv(0.1, 0.6, 1));
    const QImage left = picture(label("xyInputLeft"));
    ASSERT_EQ(left.size(), QSize(191, 181));
    float h = 0, s = 0, v = 0;
    hsv(0.1, 0.6, 1).getHsvF(&h, &s, &v);
    double fy = 0;
    for (int y = 0; y < 181; ++y) {
        fy += 1.0 / 181;
        double fx = 0;
        for (int x = 0; x < 191; ++x) {
            fx += 1.0 / 191;
            if ((x % 23) == 0 && (y % 31) == 0) {
                EXPECT_EQ(left.pixel(x, y), KqtuColorInputPopup::hsvToRgb(fx, s, 1 - fy, 1).rgb()) << x << "," << y;
            }
        }
    }
    // The right picture's bottom row is fully transparent: the bare 8x8 checkerboard, 55 and 225 >> 8-blended.
    const QImage right = picture(label("xyInputRight"));
    // Bottom row y = 180 lies in square row 22. Even squares use 55 → 54, and odd squares use 225
    // → 224.
    EXPECT_EQ(right.pixel(0, 180), qRgb(54, 54, 54));     // (0 + 22) even
    EXPECT_EQ(right.pixel(8, 180), qRgb(224, 224, 224));  // (1 + 22) odd
}

// A press outside the popup during a drag closes the popup and removes the blank cursor.
TEST_F(KqtuColorInputPopupTest, PressOutsideDuringADragEndsItAndCloses)
{
    open(hsv(0.5, 1, 1));
    press(QPoint(100, 100), Qt::LeftButton, Qt::LeftButton, QPoint(1, 2));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    press(QPoint(-20, 300), Qt::RightButton, Qt::LeftButton | Qt::RightButton, QPoint(3, 4));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // Shown again, both markers are idle.
    popup->show();
    EXPECT_EQ(label("colorCursorLeft")->pixmap().toImage().pixel(0, 5), qRgb(255, 255, 255));
}

// Escape closes the popup (Qt's popup behaviour) and the button's hiding hides it: in the middle of a
// drag neither may leave the application's pointer blank.
TEST_F(KqtuColorInputPopupTest, ClosingDuringADragRestoresThePointer)
{
    // Escape during a left drag must also put the pointer back at the press's global point (7, 8).
    open(hsv(0.5, 1, 1));
    press(QPoint(100, 100), Qt::LeftButton, Qt::LeftButton, QPoint(7, 8));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(popup, &escape);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QCursor::pos(), QPoint(7, 8));

    // The second case uses a right drag, ended by hiding the button.
    popup->show();
    press(QPoint(300, 100), Qt::RightButton, Qt::RightButton, QPoint(9, 10));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    button->hide();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // A release that arrives after the close changes nothing.
    release(QPoint(300, 100), Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// The override cursor is gone as soon as the button is destroyed. TearDown's reset then acts on an
// empty pointer.
TEST_F(KqtuColorInputPopupTest, DestroyingTheButtonDuringADragRestoresThePointer)
{
    open(hsv(0.5, 1, 1));
    press(QPoint(100, 100), Qt::LeftButton, Qt::LeftButton, QPoint(7, 8));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    button.reset();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

} // namespace
