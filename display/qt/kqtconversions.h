#pragma once
// Free functions that join the system's own types to Qt's and to SDL 1.2's: geometry and colour
// conversions, QImage views and copies of KipImage with a shared grey colour table, the integer HLS
// maths of the converter's hue kernels, the stay-on-top switch of a window, and the translation of
// SDL window events into Qt events. GUI thread only.

#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "image/kipcolor.h"
#include "image/kipcolormath.h" // rgbToHls, hlsToRgb, hlsComponent: one implementation
#include "image/kipimage.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>

#include <cstdint>

class QWidget;
union SDL_Event;

KuPoint<int> toKuPoint(const QPoint& p);
QPoint toQPoint(const KuPoint<int>& p);
KuSize<int> toKuSize(const QSize& s);
QSize toQSize(const KuSize<int>& s);
// x = left, y = top, width = right - left + 1, height = bottom - top + 1.
KuRect<int> toKuRect(const QRect& r);
// right = x + width - 1, bottom = y + height - 1.
QRect toQRect(const KuRect<int>& r);
QRectF toQRectF(const KuRect<double>& r);
// Each channel / 255.
KipColor toKipColor(const QColor& c);
// Each channel clamped to 0.0 .. 1.0, times 255, plus 0.5, truncated.
QColor toQColor(const KipColor& c);

// 256 opaque greys, entry i = (i, i, i); built once, shared by every image that receives it.
const QList<QRgb>& greyColorTable();

// A QImage over the image's pixel memory, no copy: ARGB_4X8_DWORD -> ARGB32, RGB_565_WORD ->
// RGB16, BGR_3X8_BYTE -> RGB888, GRAY_8_BYTE -> Indexed8 with the grey table, others -> ARGB32;
// the image's pitch as bytes per line. Valid while the pixel buffer lives; writes change the image
// (a plain buffer shared with other images is detached first, as any write through it would).
QImage wrapAsQImage(KipImage& image);
// A new QImage holding a converted copy: grey sources (8, 10, 16 bit) as Indexed8 with the grey
// table (the fourth entry of a default converter's target list), others as ARGB32 (the first
// entry). An out-of-range error when the list is shorter.
QImage imageToQImage(const KipImage& image);

// Sets or clears Qt::WindowStaysOnTopHint and shows the window again as it was (icon, visibility,
// the application's active window). A null widget is ignored.
void setStayOnTop(QWidget* widget, bool stayOnTop);

// SDL 1.2 key symbol -> Qt key code; Qt::Key_unknown outside 8..319 and for unmapped symbols.
int sdlKeyToQtKey(int sdlKey);
// SDL 1.2 modifier state (SDLMod bits) -> Qt modifiers; caps lock is ignored.
Qt::KeyboardModifiers sdlModifiersToQt(uint32_t sdlModifiers);
// Sends the Qt equivalent of an SDL 1.2 active, key or mouse event synchronously to the target;
// other event types are ignored.
void dispatchSdlEvent(QWidget* target, const SDL_Event* event);

namespace kqt {
// The Qt format a surface or view of the colour format uses (the table of wrapAsQImage).
QImage::Format qtFormatOf(uint32_t colorFormat);
// A QImage of the size and format whose pixels live in a new data buffer: `pixels` receives a
// modifying view of the whole buffer (writes reach the QImage) and `pitch` its bytes per line. The
// QImage keeps the buffer alive.
QImage newImageOverBuffer(const KuSize<int>& size, QImage::Format format, KipImage::Buffer& pixels,
                          uint32_t& pitch);
} // namespace kqt
