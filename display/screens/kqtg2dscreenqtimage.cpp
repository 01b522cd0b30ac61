/*
 * Renders into a QImage primary surface and shows it through a child widget that covers the
 * viewer. draw puts the source rectangle of an offscreen QImage over a grey background into the
 * primary image. It copies rows when the rectangle is 1:1 at whole pixels and uses QPainter
 * otherwise. present and clear hand the primary image to the child, which paints it. The screen is
 * scalable, and a resize also resizes the child.
 */
#include "display/screens/kqtg2dscreenqtimage.h"

#include "display/qt/kqtconversions.h"
#include "display/screens/kqtg2dsurfaceqtimage.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {
const QColor kBackground(128, 128, 128, 255);
}

Kqtg2dScreenQtImage::Kqtg2dScreenQtImage(QWidget* viewer)
    : Kg2dScreen(viewer), m_child(new Kqtg2dScreenChild(viewer))
{
    setScalable(true);
}

Kqtg2dScreenQtImage::~Kqtg2dScreenQtImage()
{
    delete m_child.data();
}

bool Kqtg2dScreenQtImage::initPrimarySurface(const KuSize<int>& size, bool /*vsync*/)
{
    // Same as a resize; vsync has no meaning for an in-memory image.
    resizePrimarySurface(size, nullptr);
    return true;
}

bool Kqtg2dScreenQtImage::resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** /*offscreen*/)
{
    deletePrimarySurface();
    // The child is resized even for a zero area, which leaves no primary surface.
    m_child->resize(size.width(), size.height());
    if (int64_t(size.width()) * size.height() != 0) {
        setPrimarySurface(std::make_unique<Kqtg2dSurfaceQtImage>(
            KipImageFormat(kip::ARGB_4X8_DWORD, 0, size), QImage::Format_RGB32));
    }
    return false;
}

Kg2dSurface* Kqtg2dScreenQtImage::createOffscreenSurface(const KipImageFormat& format)
{
    // Unlisted color formats, ARGB_4X8_DWORD among them, use RGB32.
    QImage::Format qtFormat = QImage::Format_RGB32;
    switch (format.getColorFormat()) {
    case kip::RGB_565_WORD:
        qtFormat = QImage::Format_RGB16;
        break;
    case kip::BGR_3X8_BYTE:
        qtFormat = QImage::Format_RGB888;
        break;
    case kip::GRAY_8_BYTE:
        qtFormat = QImage::Format_Indexed8;
        break;
    default:
        break;
    }
    return new Kqtg2dSurfaceQtImage(format, qtFormat);
}

namespace {

constexpr uint32_t kBackgroundPixel = 0xFF808080u;

// The source rectangle at 1:1 with a whole-pixel position: the painter's result (grey, then the
// image unscaled) copied row by row, without painter, conversion or allocation. RGB32 and Indexed8
// sources into the RGB32 primary image; false for anything else.
bool drawUnscaled(QImage& target, const QImage& image, const KuRect<double>& source)
{
    const int w = target.width();
    const int h = target.height();
    // Only a source exactly the target's size at integral coordinates qualifies; the 1e9 bound
    // keeps the 64-bit offsets and their negations in range.
    if (source.width() != w || source.height() != h || source.x() != std::floor(source.x()) ||
        source.y() != std::floor(source.y()) || std::abs(source.x()) > 1e9 || std::abs(source.y()) > 1e9)
        return false;
    const bool indexed = image.format() == QImage::Format_Indexed8;
    if (!indexed && image.format() != QImage::Format_RGB32)
        return false;
    uint32_t table[256];
    // Missing palette entries become opaque black, and every entry is forced opaque, like the
    // RGB32 pixels.
    if (indexed) {
        const QList<QRgb> colors = image.colorTable(); // shared, not copied
        for (int i = 0; i < 256; ++i)
            table[i] = 0xFF000000u | (i < colors.size() ? uint32_t(colors[i]) : 0u);
    }
    const int64_t ox = int64_t(source.x());
    const int64_t oy = int64_t(source.y());
    // Target columns [x0, x1) show image columns [x0 + ox, x1 + ox); the rest is background.
    const int x0 = int(std::clamp<int64_t>(-ox, 0, w));
    const int x1 = int(std::clamp<int64_t>(int64_t(image.width()) - ox, x0, w));
    for (int y = 0; y < h; ++y) {
        uint32_t* d = reinterpret_cast<uint32_t*>(target.scanLine(y));
        const int64_t sy = oy + y;
        // Rows outside the image, and rows with no overlapping columns, are all background.
        if (sy < 0 || sy >= image.height() || x0 == x1) {
            std::fill(d, d + w, kBackgroundPixel);
            continue;
        }
        std::fill(d, d + x0, kBackgroundPixel);
        const uchar* row = image.constScanLine(int(sy));
        if (indexed) {
            const uchar* s = row + (x0 + ox);
            for (int x = x0; x < x1; ++x)
                d[x] = table[*s++];
        } else {
            const uint32_t* s = reinterpret_cast<const uint32_t*>(row) + (x0 + ox);
            for (int x = x0; x < x1; ++x)
                d[x] = *s++ | 0xFF000000u; // RGB32 pixels are opaque
        }
        std::fill(d + x1, d + w, kBackgroundPixel);
    }
    return true;
}

} // namespace

bool Kqtg2dScreenQtImage::draw(Kg2dSurface* surface, const KuRect<double>& source)
{
    auto* primary = static_cast<Kqtg2dSurfaceQtImage*>(getPrimarySurface());
    if (!primary || !surface)
        return true;
    QImage& target = primary->getQImage();
    if (drawUnscaled(target, static_cast<Kqtg2dSurfaceQtImage*>(surface)->getQImage(), source))
        return true;
    // Fallback for scaled or fractional sources and other formats: grey first, then the source
    // rectangle scaled to fill the whole target.
    QPainter painter(&target);
    painter.fillRect(QRect(0, 0, target.width(), target.height()), kBackground);
    painter.drawImage(QRectF(0, 0, target.width(), target.height()),
                      static_cast<Kqtg2dSurfaceQtImage*>(surface)->getQImage(), toQRectF(source),
                      Qt::ThresholdDither);
    return true;
}

void Kqtg2dScreenQtImage::showPrimary(const QRect& rect)
{
    auto* primary = static_cast<Kqtg2dSurfaceQtImage*>(getPrimarySurface());
    // With origin (0, 0), the primary image lines up with the child's top-left corner.
    if (primary && m_child)
        m_child->showPicture(rect, primary->getQImage(), QPoint(0, 0));
}

bool Kqtg2dScreenQtImage::present(const KuRect<int>& rect)
{
    showPrimary(toQRect(rect));
    return true;
}

bool Kqtg2dScreenQtImage::clear()
{
    if (auto* primary = static_cast<Kqtg2dSurfaceQtImage*>(getPrimarySurface()))
        primary->getQImage().fill(kBackground);
    // The whole child is shown, so the fill becomes visible at once.
    if (m_child)
        showPrimary(QRect(0, 0, m_child->width(), m_child->height()));
    return true;
}

void Kqtg2dScreenQtImage::updateOffscreenSurfaceFormatList()
{
    m_offscreen_surface_format_list.clear();
    // Listed with zero sizes. createOffscreenSurface accepts any format here, mapping unknown ones
    // to RGB32.
    m_offscreen_surface_format_list.emplace_back(kip::ARGB_4X8_DWORD, 0, KuSize<int>(0, 0));
    m_offscreen_surface_format_list.emplace_back(kip::GRAY_8_BYTE, 0, KuSize<int>(0, 0));
}
