/*
 * Adapts the viewer widget to the DirectDraw window interface. Rectangles come from the viewer's
 * desktop position, and blits reach a child widget that shows a QImage wrapped around the screen
 * pixels without a copy. wrapScreen caches that wrapper against the last ScreenPixels, so repeated
 * blits of the same memory reuse it.
 */
#include "display/screens/kg2dddraw7window.h"

#include <QList>

using platform::ddraw7::RECT;
using platform::ddraw7::ScreenPixels;

Kg2dDDraw7Window::Kg2dDDraw7Window(QWidget* viewer) : m_viewer(viewer)
{
    if (viewer)
        m_child = new Kqtg2dScreenChild(viewer);
}

Kg2dDDraw7Window::~Kg2dDDraw7Window()
{
    // m_child is a QPointer: if the viewer has already destroyed its child, data() is null and the
    // delete does nothing.
    delete m_child.data();
}

bool Kg2dDDraw7Window::getClientRect(RECT& client) const
{
    if (!m_viewer)
        return false;
    const QPoint origin = m_viewer->mapToGlobal(QPoint(0, 0));
    // Right and bottom are origin plus size: a viewer at (100, 50) that is 640 x 480 gives {100,
    // 50, 740, 530}.
    client = RECT{origin.x(), origin.y(), origin.x() + m_viewer->width(), origin.y() + m_viewer->height()};
    return true;
}

bool Kg2dDDraw7Window::getWindowRect(RECT& window) const
{
    return getClientRect(window);
}

void Kg2dDDraw7Window::resize(const KuSize<int>& size)
{
    if (m_child)
        m_child->resize(size.width(), size.height());
}

void Kg2dDDraw7Window::wrapScreen(const ScreenPixels& screen)
{
    const ScreenPixels& w = m_wrapped;
    // Every field that shapes the image is compared, generation and palette id included. New
    // memory or a new palette rebuilds the wrapper, and a null m_screen forces the first build.
    if (!m_screen.isNull() && screen.bits == w.bits && screen.pitch == w.pitch && screen.width == w.width &&
        screen.height == w.height && screen.generation == w.generation && screen.paletteId == w.paletteId &&
        screen.format.dwRGBBitCount == w.format.dwRGBBitCount)
        return;
    // Bit counts other than 16 and 8 are read as 32-bit RGB.
    QImage::Format format = QImage::Format_RGB32;
    if (screen.format.dwRGBBitCount == 16)
        format = QImage::Format_RGB16;
    else if (screen.format.dwRGBBitCount == 8)
        format = QImage::Format_Indexed8;
    // Read only: the constructor taking const bits never writes through them.
    m_screen = QImage(screen.bits, int(screen.width), int(screen.height), qsizetype(screen.pitch), format);
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> colours(256);
        for (int i = 0; i < 256; ++i) {
            // Without a palette, entry i falls back to the grey (i, i, i).
            const platform::ddraw7::PALETTEENTRY e =
                screen.palette ? screen.palette[i] : platform::ddraw7::PALETTEENTRY{uint8_t(i), uint8_t(i), uint8_t(i), 0};
            colours[i] = qRgb(e.peRed, e.peGreen, e.peBlue);
        }
        m_screen.setColorTable(colours);
    }
    m_wrapped = screen;
}

void Kg2dDDraw7Window::showScreenPixels(const RECT& area, const ScreenPixels& screen)
{
    if (!m_child || !m_viewer)
        return;
    wrapScreen(screen);
    const QPoint client = m_viewer->mapToGlobal(QPoint(0, 0));
    // area is in desktop coordinates; subtracting the viewer's origin makes it relative to the
    // child. The monitor's top-left becomes where screen pixel (0, 0) sits relative to the viewer.
    const QRect rect(area.left - client.x(), area.top - client.y(), area.right - area.left, area.bottom - area.top);
    m_child->showPicture(rect, m_screen, QPoint(screen.monitor.left - client.x(), screen.monitor.top - client.y()));
}
