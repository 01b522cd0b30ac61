#include "display/screens/kqtg2dscreenqtimage.h"

#include "display/qt/kqtconversions.h"
#include "display/screens/kqtg2dsurfaceqtimage.h"

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>

namespace {
const QColor kBackground(128, 128, 128, 255);
}

Kqtg2dScreenQtImage::Kqtg2dScreenQtImage(QWidget* viewer) : Kg2dScreen(viewer), QWidget(viewer, Qt::WindowFlags())
{
    setScalable(true);
    setMouseTracking(true);
    setVisible(true);
}

Kqtg2dScreenQtImage::~Kqtg2dScreenQtImage() = default;

bool Kqtg2dScreenQtImage::initPrimarySurface(const KuSize<int>& size, bool /*vsync*/)
{
    resizePrimarySurface(size, nullptr);
    return true;
}

bool Kqtg2dScreenQtImage::resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** /*offscreen*/)
{
    deletePrimarySurface();
    resize(size.width(), size.height());
    if (int64_t(size.width()) * size.height() != 0) {
        setPrimarySurface(std::make_unique<Kqtg2dSurfaceQtImage>(
            KipImageFormat(kip::ARGB_4X8_DWORD, 0, size), QImage::Format_RGB32));
    }
    return false;
}

Kg2dSurface* Kqtg2dScreenQtImage::createOffscreenSurface(const KipImageFormat& format)
{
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

bool Kqtg2dScreenQtImage::draw(Kg2dSurface* surface, const KuRect<double>& source)
{
    auto* primary = static_cast<Kqtg2dSurfaceQtImage*>(getPrimarySurface());
    if (!primary || !surface)
        return true;
    QImage& target = primary->getQImage();
    QPainter painter(&target);
    painter.fillRect(QRect(0, 0, target.width(), target.height()), kBackground);
    painter.drawImage(QRectF(0, 0, target.width(), target.height()),
                      static_cast<Kqtg2dSurfaceQtImage*>(surface)->getQImage(), toQRectF(source),
                      Qt::ThresholdDither);
    return true;
}

void Kqtg2dScreenQtImage::paintPrimary(const QRect& rect)
{
    auto* primary = static_cast<Kqtg2dSurfaceQtImage*>(getPrimarySurface());
    if (!primary)
        return;
    QPainter painter(this);
    painter.drawImage(rect, primary->getQImage(), rect);
}

bool Kqtg2dScreenQtImage::present(const KuRect<int>& rect)
{
    if (m_inPaint) {
        paintPrimary(toQRect(rect));
    } else {
        m_inPaint = true;
        repaint(toQRect(rect));
        m_inPaint = false;
    }
    return true;
}

bool Kqtg2dScreenQtImage::clear()
{
    if (auto* primary = static_cast<Kqtg2dSurfaceQtImage*>(getPrimarySurface()))
        primary->getQImage().fill(kBackground);
    if (m_inPaint) {
        paintPrimary(QRect(0, 0, width(), height()));
    } else {
        m_inPaint = true;
        repaint();
        m_inPaint = false;
    }
    return true;
}

void Kqtg2dScreenQtImage::updateOffscreenSurfaceFormatList()
{
    m_offscreen_surface_format_list.clear();
    m_offscreen_surface_format_list.emplace_back(kip::ARGB_4X8_DWORD, 0, KuSize<int>(0, 0));
    m_offscreen_surface_format_list.emplace_back(kip::GRAY_8_BYTE, 0, KuSize<int>(0, 0));
}

void Kqtg2dScreenQtImage::paintEvent(QPaintEvent* event)
{
    if (!m_inPaint) {
        m_inPaint = true;
        // The viewer's paint handler draws and presents; present now paints straight into this widget.
        QCoreApplication::sendEvent(parentWidget(), event);
        m_inPaint = false;
    } else {
        paintPrimary(event->rect());
    }
}
