/*
 * Converts between the Ku and Kip geometry, colour and image types and Qt's, and turns SDL input
 * into Qt events. Rectangles switch between Qt's inclusive right and bottom edges and a width and
 * height. Images either borrow a KipImage's pixels (wrapAsQImage) or get fresh storage that a
 * KipImage view and the returned QImage share, which the image converter writes into
 * (imageToQImage through newImageOverBuffer). Grey images use Format_Indexed8 with one shared
 * 256-entry grey table. dispatchSdlEvent maps SDL key, modifier and button codes with the helpers
 * here and sends the matching Qt event straight to a widget.
 */
#include "display/qt/kqtconversions.h"

#include "display/screens/kg2dscreensdlevent.h"
#include "image/kipimageconverter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <SDL/SDL_events.h>
#include <SDL/SDL_keysym.h>

#include <algorithm>

KuPoint<int> toKuPoint(const QPoint& p)
{
    return KuPoint<int>(p.x(), p.y());
}

QPoint toQPoint(const KuPoint<int>& p)
{
    return QPoint(p.x(), p.y());
}

KuSize<int> toKuSize(const QSize& s)
{
    return KuSize<int>(s.width(), s.height());
}

QSize toQSize(const KuSize<int>& s)
{
    return QSize(s.width(), s.height());
}

KuRect<int> toKuRect(const QRect& r)
{
    // Qt's right and bottom are inclusive: left 10, right 19 gives width 10.
    return KuRect<int>(r.left(), r.top(), r.right() - r.left() + 1, r.bottom() - r.top() + 1);
}

QRect toQRect(const KuRect<int>& r)
{
    // The inverse of toKuRect: x 10 with width 10 gives right 19, and width 0 gives right 9, an
    // empty QRect.
    return QRect(QPoint(r.x(), r.y()), QPoint(r.x() + r.width() - 1, r.y() + r.height() - 1));
}

QRectF toQRectF(const KuRect<double>& r)
{
    return QRectF(r.x(), r.y(), r.width(), r.height());
}

KipColor toKipColor(const QColor& c)
{
    // Converted first so that red(), green(), blue() and alpha() are meaningful for a colour held
    // in another spec such as HSV.
    const QColor rgb = c.toRgb();
    return KipColor(uint8_t(rgb.red()), uint8_t(rgb.green()), uint8_t(rgb.blue()), uint8_t(rgb.alpha()));
}

QColor toQColor(const KipColor& c)
{
    // KipColor's 8-bit accessors clamp, scale by 255, add 0.5 and truncate.
    return QColor(c.getRed8(), c.getGreen8(), c.getBlue8(), c.getAlpha8());
}

const QList<QRgb>& greyColorTable()
{
    // Built once on first use, since a function-local static is initialised only once; entry i is
    // opaque grey i.
    static const QList<QRgb> table = [] {
        QList<QRgb> t;
        t.reserve(256);
        for (int i = 0; i < 256; ++i)
            t.append(qRgba(i, i, i, 255));
        return t;
    }();
    return table;
}

namespace kqt {

QImage::Format qtFormatOf(uint32_t colorFormat)
{
    switch (colorFormat) {
    // Any format not listed falls back to ARGB32.
    case kip::ARGB_4X8_DWORD:
        return QImage::Format_ARGB32;
    case kip::RGB_565_WORD:
        return QImage::Format_RGB16;
    case kip::BGR_3X8_BYTE:
        return QImage::Format_RGB888;
    case kip::GRAY_8_BYTE:
        return QImage::Format_Indexed8;
    default:
        return QImage::Format_ARGB32;
    }
}

// Allocates pixel storage for an image of the given size and format and returns a QImage over it.
// The same storage comes back to the caller through pixels and pitch, so a KipImage can be built
// over it. A heap-held Buffer made from the storage is handed to QImage as its cleanup data, and
// QImage deletes it when its last copy goes away, so the pixels stay alive after the caller's
// buffers are gone.
QImage newImageOverBuffer(const KuSize<int>& size, QImage::Format format, KipImage::Buffer& pixels,
                          uint32_t& pitch)
{
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    // Rounds up to whole bytes: width 3 at 24 bits gives (72 + 7) / 8 = 9 bytes.
    const uint64_t rowBytes = (uint64_t(std::max(size.width(), 0)) * uint64_t(depth) + 7) / 8;
    // Rows padded to 4 bytes, as QImage lays out its own.
    const uint64_t stride = (rowBytes + 3) & ~uint64_t(3);
    const uint64_t bytes = stride * uint64_t(std::max(size.height(), 0));
    // Throws above 0x7FFFFFFF bytes; any size up to that fits the 32-bit Buffer length and pitch.
    // Negative sizes count as 0.
    if (bytes > 0x7FFFFFFFu)
        throw KxKipImage("newImageOverBuffer image too large");
    KipImage::Buffer storage{uint32_t(bytes)};
    pixels = storage.makeModifying();
    pitch = uint32_t(stride);
    auto* keeper = new KipImage::Buffer(storage);
    QImage image(pixels.getPtr(), size.width(), size.height(), qsizetype(stride), format,
                 [](void* info) { delete static_cast<KipImage::Buffer*>(info); }, keeper);
    // An indexed image needs a colour table, so grey levels are shown as themselves.
    if (format == QImage::Format_Indexed8)
        image.setColorTable(greyColorTable());
    return image;
}

} // namespace kqt

// Builds a view over the KipImage's own pixels without copying them, so the KipImage must outlive
// the QImage and any copies of it.
QImage wrapAsQImage(KipImage& image)
{
    const QImage::Format format = kqt::qtFormatOf(image.getColorFormat());
    const KuSize<int> size = image.getSize();
    QImage view(image.getDataBuffer().getPtr(), size.width(), size.height(), qsizetype(image.getPitch()),
                format);
    if (format == QImage::Format_Indexed8)
        view.setColorTable(greyColorTable());
    return view;
}

QImage imageToQImage(const KipImage& image)
{
    KipImageConverter converter;
    converter.setSourceFormat(image.getFormat());
    const bool grey = image.getFormat().isGray();
    // Index 3 of the converter's target list is used for grey sources and index 0 for all others,
    // paired with Format_Indexed8 or Format_ARGB32.
    const KipImageFormat& target = converter.getcrTargetFormatList().at(grey ? 3 : 0);
    KipImage::Buffer pixels;
    uint32_t pitch = 0;
    QImage result = kqt::newImageOverBuffer(target.getSize(),
                                            grey ? QImage::Format_Indexed8 : QImage::Format_ARGB32, pixels, pitch);
    KipImage view(target, pitch, pixels);
    // Writes straight into the returned QImage's memory through the KipImage view, so no second
    // copy is made; result keeps the storage alive after pixels and view go out of scope.
    KipImageConverter::convertImageDirect(image, view);
    return result;
}

void setStayOnTop(QWidget* widget, bool stayOnTop)
{
    if (!widget)
        return;
    // The order matters: the active window, icon and visibility are read before setWindowFlags
    // changes them, then restored after it.
    QWidget* active = QApplication::activeWindow();
    Qt::WindowFlags flags = widget->windowFlags();
    const QIcon icon = widget->windowIcon();
    const bool hidden = widget->isHidden();
    flags.setFlag(Qt::WindowStaysOnTopHint, stayOnTop);
    widget->setWindowFlags(flags); // re-creates the native window and hides the widget
    widget->setWindowIcon(icon);
    if (!hidden)
        widget->show();
    // Re-activates the window that was active before, since showing the widget again can take
    // activation away from it.
    if (active)
        active->activateWindow();
}

int sdlKeyToQtKey(int k)
{
    // Codes outside 8 to 319 are Qt::Key_unknown.
    if (k < 8 || k > 319)
        return Qt::Key_unknown;
    if ((k >= 32 && k <= 36) || k == 38 || (k >= 40 && k <= 64) || (k >= 91 && k <= 95))
        return k; // printable ASCII: Qt's Latin-1 key codes
    // SDL letters are lowercase and Qt's are uppercase: 'c' becomes Qt::Key_C.
    if (k >= SDLK_a && k <= SDLK_z)
        return Qt::Key_A + (k - SDLK_a);
    // Keypad digits map to the main digit keys: SDLK_KP3 becomes Qt::Key_3.
    if (k >= SDLK_KP0 && k <= SDLK_KP9)
        return Qt::Key_0 + (k - SDLK_KP0);
    if (k >= SDLK_F1 && k <= SDLK_F15)
        return Qt::Key_F1 + (k - SDLK_F1);
    switch (k) {
    case SDLK_BACKSPACE: return Qt::Key_Backspace;
    case SDLK_TAB: return Qt::Key_Tab;
    case SDLK_CLEAR: return Qt::Key_Clear;
    case SDLK_RETURN: return Qt::Key_Return;
    case SDLK_PAUSE:
    case SDLK_BREAK: return Qt::Key_Pause;
    case SDLK_ESCAPE: return Qt::Key_Escape;
    case SDLK_QUOTE: return Qt::Key_QuoteLeft;
    case SDLK_DELETE: return Qt::Key_Delete;
    case SDLK_KP_PERIOD: return Qt::Key_Period;
    case SDLK_KP_DIVIDE: return Qt::Key_division;
    case SDLK_KP_MULTIPLY: return Qt::Key_multiply;
    case SDLK_KP_MINUS: return Qt::Key_Minus;
    case SDLK_KP_PLUS: return Qt::Key_Plus;
    case SDLK_KP_ENTER: return Qt::Key_Enter;
    case SDLK_KP_EQUALS: return Qt::Key_Equal;
    case SDLK_UP: return Qt::Key_Up;
    case SDLK_DOWN: return Qt::Key_Down;
    case SDLK_RIGHT: return Qt::Key_Right;
    case SDLK_LEFT: return Qt::Key_Left;
    case SDLK_INSERT: return Qt::Key_Insert;
    case SDLK_HOME: return Qt::Key_Home;
    case SDLK_END: return Qt::Key_End;
    case SDLK_PAGEUP: return Qt::Key_PageUp;
    case SDLK_PAGEDOWN: return Qt::Key_PageDown;
    case SDLK_NUMLOCK: return Qt::Key_NumLock;
    case SDLK_CAPSLOCK: return Qt::Key_CapsLock;
    case SDLK_SCROLLOCK: return Qt::Key_ScrollLock;
    case SDLK_RSHIFT:
    case SDLK_LSHIFT: return Qt::Key_Shift;
    case SDLK_RCTRL:
    case SDLK_LCTRL: return Qt::Key_Control;
    case SDLK_RALT:
    case SDLK_LALT: return Qt::Key_Alt;
    case SDLK_RMETA:
    case SDLK_LMETA: return Qt::Key_Meta;
    case SDLK_LSUPER: return Qt::Key_Super_L;
    case SDLK_RSUPER: return Qt::Key_Super_R;
    case SDLK_MODE: return Qt::Key_AltGr;
    case SDLK_HELP: return Qt::Key_Help;
    case SDLK_PRINT: return Qt::Key_Print;
    case SDLK_SYSREQ: return Qt::Key_SysReq;
    case SDLK_MENU: return Qt::Key_Menu;
    default: return Qt::Key_unknown;
    }
}

// Each SDL mask covers both the left and right key, so either side sets the one Qt modifier.
Qt::KeyboardModifiers sdlModifiersToQt(uint32_t m)
{
    Qt::KeyboardModifiers result = Qt::NoModifier;
    if (m & KMOD_SHIFT)
        result |= Qt::ShiftModifier;
    if (m & KMOD_CTRL)
        result |= Qt::ControlModifier;
    if (m & KMOD_ALT)
        result |= Qt::AltModifier;
    if (m & KMOD_META)
        result |= Qt::MetaModifier;
    if (m & KMOD_NUM)
        result |= Qt::KeypadModifier;
    if (m & KMOD_MODE)
        result |= Qt::GroupSwitchModifier;
    return result;
}

namespace {

// Bits 1, 2 and 4 of SDL's button state are the left, middle and right buttons; any higher bits
// are dropped.
Qt::MouseButtons sdlButtonState(uint32_t state)
{
    Qt::MouseButtons buttons = Qt::NoButton;
    if (state & 1)
        buttons |= Qt::LeftButton;
    if (state & 2)
        buttons |= Qt::MiddleButton;
    if (state & 4)
        buttons |= Qt::RightButton;
    return buttons;
}

Qt::MouseButton sdlButton(int button)
{
    // Wheel and any other buttons become Qt::NoButton.
    switch (button) {
    case SDL_BUTTON_LEFT: return Qt::LeftButton;
    case SDL_BUTTON_MIDDLE: return Qt::MiddleButton;
    case SDL_BUTTON_RIGHT: return Qt::RightButton;
    default: return Qt::NoButton;
    }
}

} // namespace

// Does nothing if the target or the event is null. Events are built on the stack and sent
// synchronously, so the widget handles each one before this returns; event types other than focus,
// key and mouse are ignored.
void dispatchSdlEvent(QWidget* target, const SDL_Event* event)
{
    if (!target || !event)
        return;
    switch (event->type) {
    case SDL_ACTIVEEVENT: {
        QFocusEvent e(event->active.gain ? QEvent::FocusIn : QEvent::FocusOut, Qt::OtherFocusReason);
        QCoreApplication::sendEvent(target, &e);
        break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        // Sent without text, not as an autorepeat, and with a count of 1.
        QKeyEvent e(event->type == SDL_KEYDOWN ? QEvent::KeyPress : QEvent::KeyRelease,
                    sdlKeyToQtKey(event->key.keysym.sym), sdlModifiersToQt(uint32_t(event->key.keysym.mod)),
                    QString(), false, 1);
        QCoreApplication::sendEvent(target, &e);
        break;
    }
    case SDL_MOUSEMOTION: {
        const QPointF pos(event->motion.x, event->motion.y);
        // The global position maps the widget-local position through the target; motion events
        // carry no modifiers.
        QMouseEvent e(QEvent::MouseMove, pos, QPointF(target->mapToGlobal(pos.toPoint())), Qt::NoButton,
                      sdlButtonState(event->motion.state), Qt::NoModifier);
        QCoreApplication::sendEvent(target, &e);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const QPointF pos(event->button.x, event->button.y);
        const Kg2dSdlMouseStateFunction mouseState = kg2dGetSdlMouseStateFunction();
        // The held buttons come from the registered SDL mouse-state function, or none if no
        // function is registered.
        const uint32_t held = mouseState ? mouseState(nullptr, nullptr) : 0;
        QMouseEvent e(event->type == SDL_MOUSEBUTTONDOWN ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease,
                      pos, QPointF(target->mapToGlobal(pos.toPoint())), sdlButton(event->button.button),
                      sdlButtonState(held), Qt::NoModifier);
        QCoreApplication::sendEvent(target, &e);
        break;
    }
    default:
        break;
    }
}
