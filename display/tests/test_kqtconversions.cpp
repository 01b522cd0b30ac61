// Conversions between the system's types and Qt's and SDL 1.2's.
#include "display/qt/kqtconversions.h"
#include "display/screens/kg2dscreensdlevent.h"
#include "display/tests/displaytestsupport.h"

#include <gtest/gtest.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <SDL/SDL_events.h>
#include <SDL/SDL_keysym.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

TEST(KqtConversions, ToQColorClampsAndRounds)
{
    struct Case
    {
        float in;
        int out;
    };
    const Case cases[] = {{1.5f, 255}, {-0.2f, 0}, {0.0f, 0}, {1.0f, 255}, {0.5f, 128}, {0.2f, 51}, {0.001f, 0}};
    for (const Case& c : cases) {
        KipColor k;
        k.red = c.in;
        // Green gets the complement, so each case also checks a second value through the same
        // clamp and round. An input of 1.5 gives green 0, and -0.2 gives green 255.
        k.green = 1.0f - c.in;
        k.blue = c.in;
        k.alpha = c.in;
        const QColor q = toQColor(k);
        EXPECT_EQ(q.red(), c.out) << c.in;
        EXPECT_EQ(q.blue(), c.out) << c.in;
        EXPECT_EQ(q.alpha(), c.out) << c.in;
        EXPECT_EQ(q.green(), std::clamp(int((1.0f - std::clamp(c.in, 0.0f, 1.0f)) * 255.0f + 0.5f), 0, 255)) << c.in;
    }
}

TEST(KqtConversions, ToKipColorDividesEachChannelBy255)
{
    // Each channel is divided by 255: 51 gives 0.2 and 0 gives 0.
    const KipColor c = toKipColor(QColor(255, 0, 51, 128));
    EXPECT_FLOAT_EQ(c.red, 1.0f);
    EXPECT_FLOAT_EQ(c.green, 0.0f);
    EXPECT_FLOAT_EQ(c.blue, 0.2f);
    // 128/255 has no exact float, so alpha is compared within a tolerance.
    EXPECT_NEAR(c.alpha, 128.0f / 255.0f, 1e-6);
    // A colour given in another spec is taken in RGB form.
    const KipColor hsv = toKipColor(QColor::fromHsv(0, 255, 255));
    EXPECT_FLOAT_EQ(hsv.red, 1.0f);
    EXPECT_FLOAT_EQ(hsv.green, 0.0f);
    // And back through toQColor.
    EXPECT_EQ(toQColor(toKipColor(QColor(12, 34, 56, 78))), QColor(12, 34, 56, 78));
}

TEST(KqtConversions, RectanglesHaveInclusiveEdgesBothWays)
{
    // The cases include a negative origin and a 1x1 rectangle, whose left and right edges
    // coincide.
    const KuRect<int> cases[] = {KuRect<int>(10, 20, 30, 40), KuRect<int>(-5, -7, 1, 1), KuRect<int>(0, 0, 640, 480)};
    for (const KuRect<int>& r : cases) {
        const QRect q = toQRect(r);
        EXPECT_EQ(q.left(), r.x());
        EXPECT_EQ(q.top(), r.y());
        // QRect's right edge is inclusive: for (10, 20, 30, 40) it is 39 and the bottom is 59.
        // toKuRect must undo this exactly.
        EXPECT_EQ(q.right(), r.x() + r.width() - 1);
        EXPECT_EQ(q.bottom(), r.y() + r.height() - 1);
        EXPECT_EQ(toKuRect(q), r);
    }
    const KuRect<int> fromQt = toKuRect(QRect(10, 20, 30, 40));
    EXPECT_EQ(fromQt, KuRect<int>(10, 20, 30, 40));
    EXPECT_EQ(toQRect(fromQt), QRect(10, 20, 30, 40));
    // QRectF has no inclusive edges, so the values pass through unchanged.
    EXPECT_EQ(toQRectF(KuRect<double>(0.5, -1.25, 2.5, 3.0)), QRectF(0.5, -1.25, 2.5, 3.0));
    EXPECT_EQ(toKuPoint(QPoint(3, -4)), KuPoint<int>(3, -4));
    EXPECT_EQ(toQPoint(KuPoint<int>(-3, 4)), QPoint(-3, 4));
    EXPECT_EQ(toKuSize(QSize(7, 9)), KuSize<int>(7, 9));
    EXPECT_EQ(toQSize(KuSize<int>(9, 7)), QSize(9, 7));
}

// ---- integer HLS, against the formulas written out here independently ----

int refComponent(int m1, int m2, int hue, int unit)
{
    // Hue is wrapped once by 6*unit. With unit 256, hue 1600 becomes 64. Hues from 0 to 12*unit -
    // 1 therefore end up in range.
    if (hue > 6 * unit)
        hue -= 6 * unit;
    // A rising ramp over the first sixth. Adding unit before dividing by 2*unit rounds (m2 - m1) *
    // hue / unit to the nearest integer.
    if (hue < unit)
        return m1 + (unit + 2 * (m2 - m1) * hue) / (2 * unit);
    // From unit to 3*unit the value stays at m2. From 3*unit to 4*unit it falls back, and it stays
    // at m1 for the rest of the circle.
    if (hue < 3 * unit)
        return m2;
    if (hue < 4 * unit)
        return m1 + (unit + 2 * (m2 - m1) * (4 * unit - hue)) / (2 * unit);
    return m1;
}

std::array<int, 3> refHlsToRgb(int h, int l, int s)
{
    if (s == 0)
        return {l, l, l};
    // m2 is the rounded HLS upper bound. For h=0, l=128, s=255 it is 383 - 65535/510 = 383 - 128 =
    // 255, so m1 = 2*128 - 255 = 1.
    const int m2 = l <= 127 ? (2 * l * (255 + s) + 255) / 510 : l + s - (2 * l * s + 255) / 510;
    const int m1 = 2 * l - m2;
    // Hue is scaled by 6, so 256 hue steps span 6*256 = 1536. Red sits a third of the circle ahead
    // (512) and blue two thirds (1024). For the red case this gives red at hue 512, which is m2 =
    // 255, and green and blue at m1 = 1.
    return {refComponent(m1, m2, 6 * h + 512, 256), refComponent(m1, m2, 6 * h, 256),
            refComponent(m1, m2, 6 * h + 1024, 256)};
}

std::array<int, 3> refRgbToHls(int r, int g, int b)
{
    const int mx = std::max({r, g, b});
    const int mn = std::min({r, g, b});
    // Lightness is the rounded mean of max and min: pure red gives (255 + 0 + 1) >> 1 = 128.
    const int l = (mx + mn + 1) >> 1;
    const int d = mx - mn;
    if (d == 0)
        return {0, l, 0};
    const int sum = mx + mn;
    // Saturation is rounded to the nearest integer on each side of mid-lightness. Pure red has l =
    // 128, so it takes the second form: 130305/510, which truncates to 255.
    const int s = l <= 127 ? (510 * d + sum) / (2 * sum) : (510 * (d + 1) - sum) / (2 * (510 - sum));
    int n;
    // The extra 3*d is half of the divisor 6*d, which rounds the hue. The 512*d and 1024*d added
    // to it place green's and blue's sectors a third and two thirds of the way round.
    if (r == mx)
        n = (g - b) * 256 + 3 * d;
    else if (g == mx)
        n = (b - r) * 256 + 515 * d;
    else
        n = (r - g) * 256 + 1027 * d;
    int h = n / (6 * d);
    // Division truncates toward zero, so a negative numerator yields a negative hue that is
    // wrapped by 256. Magenta (255, 0, 255) gives -64515/1530 = -42, which becomes 214.
    if (h < 0)
        h += 256;
    return {h, l, s};
}

TEST(KqtHls, RedRoundTripsToSlightlyAboveTheMiddle)
{
    int h = -1, l = -1, s = -1;
    rgbToHls(255, 0, 0, h, l, s);
    // Rounding the mean up makes pure red's lightness 128, not 127.
    EXPECT_EQ((std::array<int, 3>{h, l, s}), (std::array<int, 3>{0, 128, 255}));
    int r = -1, g = -1, b = -1;
    hlsToRgb(0, 128, 255, r, g, b);
    // As traced in refHlsToRgb, m1 comes out as 1, so green and blue return as 1 instead of 0.
    EXPECT_EQ((std::array<int, 3>{r, g, b}), (std::array<int, 3>{255, 1, 1}));
}

// Steps of 3, 5 and 7 cover 86*52*37 combinations, including 255 on the red and green axes, and
// compare each one exactly.
TEST(KqtHls, RgbToHlsFollowsTheFormulasOnAGrid)
{
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 7) {
                int h, l, s;
                rgbToHls(r, g, b, h, l, s);
                ASSERT_EQ((std::array<int, 3>{h, l, s}), refRgbToHls(r, g, b)) << r << "," << g << "," << b;
            }
}

TEST(KqtHls, HlsToRgbFollowsTheFormulasOnAGrid)
{
    for (int h = 0; h < 256; h += 3)
        for (int l = 0; l < 256; l += 5)
            for (int s = 0; s < 256; s += 7) {
                int r, g, b;
                hlsToRgb(h, l, s, r, g, b);
                ASSERT_EQ((std::array<int, 3>{r, g, b}), refHlsToRgb(h, l, s)) << h << "," << l << "," << s;
            }
}

TEST(KqtHls, ComponentWithOtherUnits)
{
    // Units other than 256 check that hlsComponent does not hard-code it. Hues run to 7*unit, so
    // the wrap branch is hit too; the step never drops below 1.
    for (int unit : {256, 60, 1})
        for (int hue = 0; hue <= 7 * unit; hue += std::max(1, unit / 16))
            EXPECT_EQ(hlsComponent(10, 200, hue, unit), refComponent(10, 200, hue, unit)) << unit << " " << hue;
}

// ---- QImage views and copies ----

TEST(KqtImages, GreyTableIsSharedAndOpaque)
{
    // The table holds 256 fully opaque greys, and every call returns the same object.
    const QList<QRgb>& table = greyColorTable();
    ASSERT_EQ(table.size(), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(table[i], qRgba(i, i, i, 255)) << i;
    EXPECT_EQ(&greyColorTable(), &table);
    KipImage image = displaytest::grayImage(8, 4);
    const QImage view = wrapAsQImage(image);
    EXPECT_EQ(view.colorTable().constData(), table.constData()); // the same shared list, no copy
}

TEST(KqtImages, WrapSharesThePixelsInTheMappedFormat)
{
    struct Case
    {
        uint32_t colorFormat;
        QImage::Format qt;
    };
    const Case cases[] = {
        {kip::ARGB_4X8_DWORD, QImage::Format_ARGB32},  {kip::RGB_565_WORD, QImage::Format_RGB16},
        {kip::BGR_3X8_BYTE, QImage::Format_RGB888},    {kip::GRAY_8_BYTE, QImage::Format_Indexed8},
        {kip::BAYER_RGGB_8_BYTE, QImage::Format_ARGB32}, {kip::YUYV_4X8_BYTE, QImage::Format_ARGB32},
    };
    for (const Case& c : cases) {
        // A pitch of 40 is wider than any packed row here (6 pixels * at most 4 bytes = 24). So
        // bytesPerLine shows that the view uses the image's pitch.
        KipImage image(KipImageFormat(c.colorFormat, 0, KuSize<int>(6, 3)), 40, nullptr);
        QImage view = wrapAsQImage(image);
        EXPECT_EQ(view.format(), c.qt) << c.colorFormat;
        EXPECT_EQ(view.size(), QSize(6, 3));
        EXPECT_EQ(view.bytesPerLine(), 40);
        EXPECT_EQ(view.constBits(), image.getDataBuffer().getConstPtr()) << "no copy";
    }
    // Writes through the view change the image.
    KipImage gray = displaytest::grayImage(5, 2);
    QImage view = wrapAsQImage(gray);
    // On an Indexed8 view setPixel writes the index, so byte pitch + 3 of the grey image becomes
    // 200.
    view.setPixel(3, 1, 200);
    EXPECT_EQ(gray.getDataBuffer()[gray.getPitch() + 3], 200);
}

TEST(KqtImages, ConvertedCopyOfGreyIsIndexedWithTheGreyTable)
{
    const KipImage gray = displaytest::grayImage(9, 5);
    const QImage copy = imageToQImage(gray);
    ASSERT_EQ(copy.format(), QImage::Format_Indexed8);
    ASSERT_EQ(copy.size(), QSize(9, 5));
    EXPECT_EQ(copy.colorTable(), greyColorTable());
    // The converted copy owns separate pixel memory.
    EXPECT_NE(copy.constBits(), gray.getDataBuffer().getConstPtr());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x)
            ASSERT_EQ(copy.pixelIndex(x, y), displaytest::grayValue(x, y)) << x << "," << y;
    // The copy outlives the source and may be detached and written.
    QImage detached = imageToQImage(displaytest::grayImage(3, 3));
    detached.setPixel(0, 0, 7);
    EXPECT_EQ(detached.pixelIndex(0, 0), 7);
}

TEST(KqtImages, ConvertedCopyOfColourIsArgb)
{
    KipImage argb(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(4, 2)));
    uint8_t* p = argb.getDataBuffer().getPtr();
    // This fills every byte of both rows, padding included. B, G, R, A in memory is a
    // little-endian 0xAARRGGBB word, which is what the qRgba(30, 20, 10, 255) check relies on.
    for (uint32_t i = 0; i < argb.getPitch() * 2; i += 4) {
        p[i] = 10;      // blue
        p[i + 1] = 20;  // green
        p[i + 2] = 30;  // red
        p[i + 3] = 255; // alpha
    }
    const QImage copy = imageToQImage(argb);
    ASSERT_EQ(copy.format(), QImage::Format_ARGB32);
    EXPECT_EQ(copy.size(), QSize(4, 2));
    EXPECT_EQ(copy.pixel(3, 1), qRgba(30, 20, 10, 255));
    const QImage bayer = imageToQImage(displaytest::bayerImage(16, 8));
    // A Bayer image converts to a non-null ARGB32 copy.
    EXPECT_EQ(bayer.format(), QImage::Format_ARGB32);
    EXPECT_FALSE(bayer.isNull());
}

TEST(KqtWindows, StayOnTopKeepsIconAndVisibility)
{
    displaytest::app();
    // A null widget is accepted and does nothing.
    setStayOnTop(nullptr, true); // ignored
    // Both a shown and a hidden window are tried: changing a Qt widget's window flags hides it, so
    // visibility must be restored afterwards.
    for (bool shown : {true, false}) {
        QWidget window;
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::red);
        window.setWindowIcon(QIcon(pixmap));
        if (shown)
            window.show();
        setStayOnTop(&window, true);
        EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(window.isVisible(), shown);
        EXPECT_FALSE(window.windowIcon().isNull());
        setStayOnTop(&window, false);
        EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(window.isVisible(), shown);
    }
}

// ---- SDL 1.2 ----

TEST(KqtSdl, KeySymbols)
{
    struct Case
    {
        int sdl;
        int qt;
    };
    // Lowercase letters map to Qt's uppercase key codes, and both sides of Shift, Ctrl, Alt and
    // Meta share one Qt key, while left and right Super stay distinct. Codes outside the table,
    // including negative ones, give Key_unknown.
    const Case cases[] = {
        {SDLK_QUOTE, 96},
        {SDLK_KP5, '5'},
        {SDLK_KP0, '0'},
        {SDLK_KP9, '9'},
        {SDLK_BACKSPACE, Qt::Key_Backspace},
        {SDLK_TAB, Qt::Key_Tab},
        {SDLK_CLEAR, Qt::Key_Clear},
        {SDLK_RETURN, Qt::Key_Return},
        {SDLK_PAUSE, Qt::Key_Pause},
        {SDLK_BREAK, Qt::Key_Pause},
        {SDLK_ESCAPE, Qt::Key_Escape},
        {SDLK_SPACE, 32},
        {SDLK_DOLLAR, 36},
        {SDLK_AMPERSAND, 38},
        {SDLK_LEFTPAREN, 40},
        {SDLK_AT, 64},
        {SDLK_LEFTBRACKET, 91},
        {SDLK_UNDERSCORE, 95},
        {SDLK_a, Qt::Key_A},
        {SDLK_r, Qt::Key_R},
        {SDLK_z, Qt::Key_Z},
        {SDLK_DELETE, Qt::Key_Delete},
        {SDLK_KP_PERIOD, 46},
        {SDLK_KP_DIVIDE, 247},
        {SDLK_KP_MULTIPLY, 215},
        {SDLK_KP_MINUS, 45},
        {SDLK_KP_PLUS, 43},
        {SDLK_KP_ENTER, Qt::Key_Enter},
        {SDLK_KP_EQUALS, 61},
        {SDLK_UP, Qt::Key_Up},
        {SDLK_DOWN, Qt::Key_Down},
        {SDLK_RIGHT, Qt::Key_Right},
        {SDLK_LEFT, Qt::Key_Left},
        {SDLK_INSERT, Qt::Key_Insert},
        {SDLK_HOME, Qt::Key_Home},
        {SDLK_END, Qt::Key_End},
        {SDLK_PAGEUP, Qt::Key_PageUp},
        {SDLK_PAGEDOWN, Qt::Key_PageDown},
        {SDLK_F1, Qt::Key_F1},
        {SDLK_F8, Qt::Key_F8},
        {SDLK_F15, Qt::Key_F15},
        {SDLK_NUMLOCK, Qt::Key_NumLock},
        {SDLK_CAPSLOCK, Qt::Key_CapsLock},
        {SDLK_SCROLLOCK, Qt::Key_ScrollLock},
        {SDLK_RSHIFT, Qt::Key_Shift},
        {SDLK_LSHIFT, Qt::Key_Shift},
        {SDLK_RCTRL, Qt::Key_Control},
        {SDLK_LCTRL, Qt::Key_Control},
        {SDLK_RALT, Qt::Key_Alt},
        {SDLK_LALT, Qt::Key_Alt},
        {SDLK_RMETA, Qt::Key_Meta},
        {SDLK_LMETA, Qt::Key_Meta},
        {SDLK_LSUPER, Qt::Key_Super_L},
        {SDLK_RSUPER, Qt::Key_Super_R},
        {SDLK_MODE, Qt::Key_AltGr},
        {SDLK_HELP, Qt::Key_Help},
        {SDLK_PRINT, Qt::Key_Print},
        {SDLK_SYSREQ, Qt::Key_SysReq},
        {SDLK_MENU, Qt::Key_Menu},
        // not mapped
        {0, Qt::Key_unknown},
        {7, Qt::Key_unknown},
        {37, Qt::Key_unknown},
        {65, Qt::Key_unknown},
        {90, Qt::Key_unknown},
        {SDLK_BACKQUOTE, Qt::Key_unknown},
        {SDLK_WORLD_0, Qt::Key_unknown},
        {297, Qt::Key_unknown},
        {SDLK_COMPOSE, Qt::Key_unknown},
        {SDLK_POWER, Qt::Key_unknown},
        {-1, Qt::Key_unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sdlKeyToQtKey(c.sdl), c.qt) << c.sdl;
}

TEST(KqtSdl, Modifiers)
{
    struct Case
    {
        uint32_t sdl;
        Qt::KeyboardModifiers qt;
    };
    // Caps lock has no Qt modifier and is dropped even inside a combination; num lock becomes the
    // keypad modifier.
    const Case cases[] = {
        {KMOD_NONE, Qt::NoModifier},
        {KMOD_LSHIFT, Qt::ShiftModifier},
        {KMOD_RSHIFT, Qt::ShiftModifier},
        {KMOD_LCTRL, Qt::ControlModifier},
        {KMOD_RCTRL, Qt::ControlModifier},
        {KMOD_LALT, Qt::AltModifier},
        {KMOD_RALT, Qt::AltModifier},
        {KMOD_LMETA, Qt::MetaModifier},
        {KMOD_RMETA, Qt::MetaModifier},
        {KMOD_NUM, Qt::KeypadModifier},
        {KMOD_CAPS, Qt::NoModifier},
        {KMOD_MODE, Qt::GroupSwitchModifier},
        {KMOD_LSHIFT | KMOD_RCTRL | KMOD_NUM | KMOD_CAPS, Qt::ShiftModifier | Qt::ControlModifier | Qt::KeypadModifier},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sdlModifiersToQt(c.sdl), c.qt) << c.sdl;
}

// Records the events a widget receives.
class EventRecorder : public QWidget
{
public:
    struct Seen
    {
        QEvent::Type type = QEvent::None;
        int key = 0;
        Qt::KeyboardModifiers modifiers;
        QPointF position;
        QPointF global;
        Qt::MouseButton button = Qt::NoButton;
        Qt::MouseButtons buttons;
        Qt::FocusReason reason = Qt::NoFocusReason;
        bool spontaneous = false;
        bool autoRepeat = false;
        int count = 0;
        QString text;
    };
    std::vector<Seen> seen;

protected:
    // Only key, mouse and focus events are recorded and consumed. Every other type goes on to
    // QWidget::event unrecorded.
    bool event(QEvent* e) override
    {
        Seen s;
        s.type = e->type();
        s.spontaneous = e->spontaneous();
        switch (e->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            auto* k = static_cast<QKeyEvent*>(e);
            s.key = k->key();
            s.modifiers = k->modifiers();
            s.autoRepeat = k->isAutoRepeat();
            s.count = k->count();
            s.text = k->text();
            break;
        }
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(e);
            s.position = m->position();
            s.global = m->globalPosition();
            s.button = m->button();
            s.buttons = m->buttons();
            s.modifiers = m->modifiers();
            break;
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            s.reason = static_cast<QFocusEvent*>(e)->reason();
            break;
        default:
            return QWidget::event(e);
        }
        seen.push_back(s);
        return true;
    }
};

// This has the shape of SDL_GetMouseState. In SDL's bitmask, button n is bit n - 1, so 0x5 = 1 | 4
// holds left and right.
uint8_t heldButtons(int*, int*)
{
    return 0x5; // left and right
}

TEST(KqtSdl, EventsBecomeQtEvents)
{
    displaytest::app();
    EventRecorder target;
    // Moving the widget makes the global position differ from the local one, so the mapping is
    // actually tested.
    target.move(100, 50);
    SDL_Event e{};

    // Active events become focus in when gain is 1 and focus out when it is 0, both with
    // OtherFocusReason.
    e.type = SDL_ACTIVEEVENT;
    e.active.gain = 1;
    dispatchSdlEvent(&target, &e);
    e.active.gain = 0;
    dispatchSdlEvent(&target, &e);

    e = SDL_Event{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_KP5;
    e.key.keysym.mod = SDLMod(KMOD_NUM | KMOD_LSHIFT);
    dispatchSdlEvent(&target, &e);
    e.type = SDL_KEYUP;
    e.key.keysym.sym = SDLK_QUOTE;
    e.key.keysym.mod = KMOD_NONE;
    dispatchSdlEvent(&target, &e);

    e = SDL_Event{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 12;
    e.motion.y = 34;
    // Bit 0 is left and bit 1 is middle, so 0x3 holds both.
    e.motion.state = 0x3; // left and middle
    dispatchSdlEvent(&target, &e);

    // While it is set, button events take the held buttons from this function. Clearing it
    // afterwards makes the release report no held buttons.
    kg2dSetSdlMouseStateFunction(&heldButtons);
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_MIDDLE;
    e.button.x = 5;
    e.button.y = 6;
    dispatchSdlEvent(&target, &e);
    kg2dSetSdlMouseStateFunction(nullptr);
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_RIGHT;
    dispatchSdlEvent(&target, &e);
    // The wheel has no Qt button but still yields a release event, with NoButton.
    e.button.button = SDL_BUTTON_WHEELUP; // no Qt button
    dispatchSdlEvent(&target, &e);

    e = SDL_Event{};
    e.type = SDL_QUIT; // ignored
    dispatchSdlEvent(&target, &e);
    dispatchSdlEvent(&target, nullptr);

    const auto& s = target.seen;
    // Eight events come out: 2 focus, 2 key, 1 move and 3 button; SDL_QUIT and the null event
    // produce none.
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[0].type, QEvent::FocusIn);
    EXPECT_EQ(s[0].reason, Qt::OtherFocusReason);
    EXPECT_EQ(s[1].type, QEvent::FocusOut);
    EXPECT_EQ(s[1].reason, Qt::OtherFocusReason);

    EXPECT_EQ(s[2].type, QEvent::KeyPress);
    EXPECT_EQ(s[2].key, '5');
    EXPECT_EQ(s[2].modifiers, Qt::KeypadModifier | Qt::ShiftModifier);
    EXPECT_FALSE(s[2].autoRepeat);
    EXPECT_EQ(s[2].count, 1);
    // A keypad key dispatched this way carries no text.
    EXPECT_TRUE(s[2].text.isEmpty());
    EXPECT_EQ(s[3].type, QEvent::KeyRelease);
    EXPECT_EQ(s[3].key, 96);
    EXPECT_EQ(s[3].modifiers, Qt::NoModifier);

    EXPECT_EQ(s[4].type, QEvent::MouseMove);
    EXPECT_EQ(s[4].position, QPointF(12, 34));
    EXPECT_EQ(s[4].global, QPointF(target.mapToGlobal(QPoint(12, 34))));
    EXPECT_EQ(s[4].button, Qt::NoButton);
    EXPECT_EQ(s[4].buttons, Qt::LeftButton | Qt::MiddleButton);

    EXPECT_EQ(s[5].type, QEvent::MouseButtonPress);
    EXPECT_EQ(s[5].button, Qt::MiddleButton);
    EXPECT_EQ(s[5].buttons, Qt::LeftButton | Qt::RightButton); // SDL's mouse state
    EXPECT_EQ(s[5].position, QPointF(5, 6));
    EXPECT_EQ(s[5].modifiers, Qt::NoModifier);
    EXPECT_EQ(s[6].type, QEvent::MouseButtonRelease);
    EXPECT_EQ(s[6].button, Qt::RightButton);
    EXPECT_EQ(s[6].buttons, Qt::NoButton);
    EXPECT_EQ(s[7].button, Qt::NoButton);
    // Dispatched events are marked as not spontaneous.
    for (const auto& seen : s)
        EXPECT_FALSE(seen.spontaneous);
}

} // namespace
