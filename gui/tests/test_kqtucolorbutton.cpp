#include "gui/kqtucolorbutton.h"
#include "gui/kqtucolorinputpopup.h"
#include "gui/tests/guitestsupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Opens the combo-box option the button paints with.
class ProbeButton : public KqtuColorButton
{
public:
    using KqtuColorButton::KqtuColorButton;

    QStyleOptionComboBox option() const
    {
        QStyleOptionComboBox o;
        initComboStyleOption(&o);
        return o;
    }
};

void sendMouse(QWidget* fp_widget, QEvent::Type f_type, QPoint f_local, Qt::MouseButton f_button)
{
    const Qt::MouseButtons buttons = f_type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(f_button);
    QMouseEvent event(f_type, QPointF(f_local), QPointF(fp_widget->mapToGlobal(f_local)), f_button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(fp_widget, &event);
}

// A left click on the button as the window system delivers it: press, then release.
void click(QWidget* fp_button)
{
    const QPoint centre = fp_button->rect().center();
    sendMouse(fp_button, QEvent::MouseButtonPress, centre, Qt::LeftButton);
    sendMouse(fp_button, QEvent::MouseButtonRelease, centre, Qt::LeftButton);
}

// Whether a top-level window was moved to f_point. The offscreen platform draws a frame around every
// top-level window (also around popups, which have none on a desktop) and reports the position
// either of the frame or of the inside, depending on whether the window knew its frame when moved.
bool movedTo(const QWidget* fp_window, QPoint f_point)
{
    const QMargins frame = fp_window->windowHandle()->frameMargins();
    return fp_window->pos() == f_point || fp_window->pos() - QPoint(frame.left(), frame.top()) == f_point;
}

// Runs the event loop for f_ms milliseconds (lets single-shot timers of the widgets run out).
void runEventLoop(int f_ms)
{
    QEventLoop loop;
    QTimer::singleShot(f_ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

QRgb rgb(int r, int g, int b)
{
    return qRgba(r, g, b, 255);
}

// The swatch rule pixel by pixel, written out independently of the painter's row filling.
QRgb expectedSwatchPixel(int x, int y, int w, int h, const QColor& c)
{
    if (x * h < y * w)
        return rgb(c.red(), c.green(), c.blue());
    const int level = ((x >> 2) + (y >> 2)) % 2 == 1 ? 235 : 50;
    const auto mix = [&](int ch) { return ((ch - level) * c.alpha() + level * 255) >> 8; };
    return rgb(mix(c.red()), mix(c.green()), mix(c.blue()));
}

class KqtuColorButtonTest : public ::testing::Test
{
protected:
    void SetUp() override { guitest::app(); }
};

TEST_F(KqtuColorButtonTest, SwatchFollowsTheRuleOnEveryPixel)
{
    const std::vector<QColor> colors = {QColor(0, 0, 0, 0), QColor(255, 128, 0, 255), QColor(255, 0, 0, 128),
                                        QColor(10, 200, 90, 1), QColor(255, 255, 255, 255)};
    const std::vector<QSize> sizes = {{28, 20}, {28, 1}, {1, 1}, {5, 3}, {3, 40}, {64, 64}};
    for (const QColor& c : colors) {
        for (const QSize& s : sizes) {
            QImage image(s, QImage::Format_ARGB32);
            image.fill(0x12345678);
            paintColorSwatch(image, c);
            ASSERT_EQ(image.format(), QImage::Format_ARGB32);
            for (int y = 0; y < s.height(); ++y)
                for (int x = 0; x < s.width(); ++x)
                    ASSERT_EQ(image.pixel(x, y), expectedSwatchPixel(x, y, s.width(), s.height(), c))
                        << c.name(QColor::HexArgb).toStdString() << " " << s.width() << "x" << s.height() << " at "
                        << x << "," << y;
        }
    }
}

TEST_F(KqtuColorButtonTest, SwatchPixelsByHand)
{
    // 28x20: the diagonal runs through (14, 10); light squares where (x/4 + y/4) is odd.
    struct Case
    {
        QColor color;
        QPoint at;
        QRgb expected;
    };
    const QColor clear(0, 0, 0, 0), orange(255, 128, 0, 255), halfRed(255, 0, 0, 128);
    const std::vector<Case> cases = {
        {clear, {0, 1}, rgb(0, 0, 0)},           // below the diagonal: the colour without transparency
        {clear, {0, 0}, rgb(49, 49, 49)},        // dark square: 50 * 255 >> 8
        {clear, {4, 0}, rgb(234, 234, 234)},     // light square: 235 * 255 >> 8
        {clear, {13, 10}, rgb(0, 0, 0)},         // 130 < 140: below
        {clear, {14, 10}, rgb(234, 234, 234)},   // on the diagonal: checker, (3 + 2) odd
        {clear, {27, 19}, rgb(49, 49, 49)},       // 540 >= 532: checker, (6 + 4) even
        {orange, {4, 0}, rgb(254, 127, 0)},      // opaque: one step below the colour
        {orange, {0, 0}, rgb(254, 127, 0)},
        {orange, {0, 19}, rgb(255, 128, 0)},
        {halfRed, {4, 0}, rgb(244, 116, 116)},   // ((255-235)*128 + 235*255) >> 8, ((0-235)*128 + 59925) >> 8
        {halfRed, {0, 0}, rgb(152, 24, 24)},     // ((255-50)*128 + 12750) >> 8, ((0-50)*128 + 12750) >> 8
        {halfRed, {0, 5}, rgb(255, 0, 0)},
    };
    for (const Case& c : cases) {
        QImage image(28, 20, QImage::Format_ARGB32);
        paintColorSwatch(image, c.color);
        EXPECT_EQ(image.pixel(c.at), c.expected) << c.color.name(QColor::HexArgb).toStdString() << " at "
                                                 << c.at.x() << "," << c.at.y();
    }
}

TEST_F(KqtuColorButtonTest, SwatchOfAnotherFormatBecomesArgb32AndAnEmptyImageStaysEmpty)
{
    QImage rgb32(6, 6, QImage::Format_RGB32);
    paintColorSwatch(rgb32, QColor(1, 2, 3, 255));
    EXPECT_EQ(rgb32.format(), QImage::Format_ARGB32);
    EXPECT_EQ(rgb32.pixel(0, 5), rgb(1, 2, 3));

    QImage empty;
    paintColorSwatch(empty, QColor(1, 2, 3));
    EXPECT_TRUE(empty.isNull());
}

TEST_F(KqtuColorButtonTest, OptionCarriesTextIconAndRectangle)
{
    struct Case
    {
        QColor color;
        const char* text;
    };
    const std::vector<Case> cases = {
        {QColor(0, 0, 0, 0), "[0, 0, 0, 0]"},
        {QColor(255, 128, 0, 255), "[255, 128, 0, 255]"},
        {QColor(1, 22, 133, 7), "[1, 22, 133, 7]"},
    };
    for (const Case& c : cases) {
        ProbeButton button;
        button.resize(120, 27);
        button.setColor(c.color);
        const QStyleOptionComboBox o = button.option();
        EXPECT_EQ(o.currentText, QString::fromLatin1(c.text));
        EXPECT_EQ(o.rect, QRect(0, 1, 120, 24));
        EXPECT_EQ(o.iconSize, QSize(28, 20));
        EXPECT_EQ(o.state, QStyle::State_Enabled);

        QImage icon = o.currentIcon.pixmap(o.iconSize).toImage().convertToFormat(QImage::Format_ARGB32);
        QImage swatch(28, 20, QImage::Format_ARGB32);
        paintColorSwatch(swatch, c.color);
        EXPECT_EQ(icon, swatch) << c.text;
    }
}

TEST_F(KqtuColorButtonTest, OptionOfDisabledAndLowButtons)
{
    ProbeButton button;
    button.resize(80, 10);
    button.setEnabled(false);
    QStyleOptionComboBox o = button.option();
    EXPECT_EQ(o.state, QStyle::State_None);
    EXPECT_EQ(o.iconSize, QSize(28, 3));
    EXPECT_EQ(o.rect, QRect(0, 1, 80, 7));

    button.resize(80, 5);
    o = button.option();
    EXPECT_EQ(o.iconSize.height(), 0);
    // Painting a button lower than the swatch needs must not fail.
    EXPECT_FALSE(button.grab().isNull());
}

// Finds the swatch as a whole block of the rendered button.
bool containsBlock(const QImage& fcr_image, const QImage& fcr_block)
{
    for (int y0 = 0; y0 + fcr_block.height() <= fcr_image.height(); ++y0) {
        for (int x0 = 0; x0 + fcr_block.width() <= fcr_image.width(); ++x0) {
            bool same = true;
            for (int y = 0; y < fcr_block.height() && same; ++y)
                for (int x = 0; x < fcr_block.width() && same; ++x)
                    same = fcr_image.pixel(x0 + x, y0 + y) == fcr_block.pixel(x, y);
            if (same)
                return true;
        }
    }
    return false;
}

TEST_F(KqtuColorButtonTest, NewButtonRendersTransparentBlackSwatch)
{
    KqtuColorButton button;
    EXPECT_EQ(button.color(), QColor(0, 0, 0, 0));
    button.resize(120, 27);
    const QImage rendered = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);

    QImage swatch(28, 20, QImage::Format_ARGB32);
    paintColorSwatch(swatch, QColor(0, 0, 0, 0));
    // Lower-left triangle black, upper-right the bare checkerboard.
    EXPECT_EQ(swatch.pixel(0, 19), rgb(0, 0, 0));
    EXPECT_EQ(swatch.pixel(27, 0), rgb(49, 49, 49));
    EXPECT_EQ(swatch.pixel(23, 0), rgb(234, 234, 234));
    EXPECT_TRUE(containsBlock(rendered, swatch));
}

TEST_F(KqtuColorButtonTest, RenderedButtonFollowsSetColor)
{
    KqtuColorButton button;
    button.resize(150, 31);
    const QColor color(255, 128, 0, 100);
    button.setColor(color);
    const QImage rendered = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);

    QImage swatch(28, 24, QImage::Format_ARGB32);
    paintColorSwatch(swatch, color);
    EXPECT_TRUE(containsBlock(rendered, swatch));
    QImage old(28, 24, QImage::Format_ARGB32);
    paintColorSwatch(old, QColor(0, 0, 0, 0));
    EXPECT_FALSE(containsBlock(rendered, old));
}

TEST_F(KqtuColorButtonTest, SetColorNeverEmits)
{
    KqtuColorButton button;
    std::vector<QColor> emitted;
    QObject::connect(&button, &KqtuColorButton::colorSelected, [&](const QColor& c) { emitted.push_back(c); });

    button.setColor(QColor(1, 2, 3, 4));
    EXPECT_EQ(button.color(), QColor(1, 2, 3, 4));
    EXPECT_TRUE(emitted.empty());

    button.show();
    click(&button);
    auto* popup = button.findChild<KqtuColorInputPopup*>();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());
    emitted.clear();

    // Through the open popup, and again with the popup's own colour.
    button.setColor(QColor(200, 100, 50, 255));
    button.setColor(QColor(200, 100, 50, 255));
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(button.color(), QColor(200, 100, 50, 255));
    EXPECT_EQ(popup->color(), QColor(200, 100, 50, 255));
}

TEST_F(KqtuColorButtonTest, SetColorFromTheBoundPropertyIsIgnoredWhileTakingOverFromThePopup)
{
    KqtuColorButton button;
    // A bound property that writes back a rounded value: its notification reaches setColor while the
    // button is still taking over the popup's colour, and must not override it.
    QObject::connect(&button, &KqtuColorButton::colorSelected, &button,
                     [&](const QColor&) { button.setColor(QColor(9, 9, 9, 9)); });
    button.setColorFromPopup(QColor(40, 50, 60, 70));
    EXPECT_EQ(button.color(), QColor(40, 50, 60, 70));
    // Outside that step, setColor applies again.
    button.setColor(QColor(9, 9, 9, 9));
    EXPECT_EQ(button.color(), QColor(9, 9, 9, 9));
}

TEST_F(KqtuColorButtonTest, PressOpensThePopupBelowTheButton)
{
    // Inside a form, as the button is used.
    QWidget form;
    form.setGeometry(100, 120, 500, 300);
    KqtuColorButton button(&form);
    button.setGeometry(10, 20, 140, 27);
    form.show();
    EXPECT_EQ(button.findChild<KqtuColorInputPopup*>(), nullptr);

    click(&button);
    auto* popup = button.findChild<KqtuColorInputPopup*>();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->parent(), &button);
    EXPECT_TRUE(popup->windowFlags() & Qt::Popup);
    EXPECT_TRUE(movedTo(popup, button.mapToGlobal(QPoint(0, 27)))) << popup->pos().x() << "," << popup->pos().y();

    // Later openings reuse the popup at the button's current place.
    popup->hide();
    button.move(300, 50);
    ASSERT_FALSE(movedTo(popup, button.mapToGlobal(QPoint(0, 27))));
    click(&button);
    EXPECT_EQ(button.findChildren<KqtuColorInputPopup*>().size(), 1);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(movedTo(popup, button.mapToGlobal(QPoint(0, 27)))) << popup->pos().x() << "," << popup->pos().y();
}

TEST_F(KqtuColorButtonTest, PressOutsideOnTheButtonClosesAndDoesNotReopenFor100Ms)
{
    KqtuColorButton button;
    button.setGeometry(100, 120, 140, 27);
    button.show();
    click(&button);
    auto* popup = button.findChild<KqtuColorInputPopup*>();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());

    // The press lands on the button, outside the popup: the popup gets it (it grabs the mouse).
    const QPoint onButton = popup->mapFromGlobal(button.mapToGlobal(button.rect().center()));
    ASSERT_FALSE(popup->rect().contains(onButton));
    sendMouse(popup, QEvent::MouseButtonPress, onButton, Qt::LeftButton);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // Qt replays that press on the button: it must not open the popup again.
    click(&button);
    EXPECT_FALSE(popup->isVisible());

    runEventLoop(130);
    click(&button);
    EXPECT_TRUE(popup->isVisible());
}

TEST_F(KqtuColorButtonTest, HidingTheButtonHidesThePopupAndTheButtonOwnsIt)
{
    QPointer<KqtuColorInputPopup> popup;
    {
        KqtuColorButton button;
        button.show();
        click(&button);
        popup = button.findChild<KqtuColorInputPopup*>();
        ASSERT_FALSE(popup.isNull());
        ASSERT_TRUE(popup->isVisible());
        button.hide();
        EXPECT_FALSE(popup->isVisible());
    }
    EXPECT_TRUE(popup.isNull());
}

} // namespace
