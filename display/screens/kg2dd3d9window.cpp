/*
 * Keeps the presented frame in a QImage the device writes into, and routes painting so that every
 * present is drawn inside a paint event of this widget.
 */
#include "display/screens/kg2dd3d9window.h"

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>

Kg2dD3D9Window::Kg2dD3D9Window(QWidget* viewer) : QWidget(viewer, Qt::WindowFlags())
{
    setMouseTracking(true);
    setVisible(true);
}

Kg2dD3D9Window::~Kg2dD3D9Window() = default;

uint8_t* Kg2dD3D9Window::frameBuffer(int width, int height, int* pitch)
{
    // The image is reallocated only when the size changes; otherwise the same buffer and pitch are
    // handed out again. The call returns null if the allocation fails.
    if (m_frame.width() != width || m_frame.height() != height) {
        m_frame = QImage(width, height, QImage::Format_RGB32);
        if (m_frame.isNull())
            return nullptr;
    }
    *pitch = int(m_frame.bytesPerLine());
    return m_frame.bits();
}

void Kg2dD3D9Window::showFrame()
{
    if (m_inPaint) {
        QPainter painter(this);
        painter.drawImage(0, 0, m_frame);
    } else {
        m_inPaint = true;
        repaint();
        m_inPaint = false;
    }
}

void Kg2dD3D9Window::paintEvent(QPaintEvent* event)
{
    // m_inPaint breaks the loop: the forwarded viewer paint presents, and the present's showFrame
    // then paints directly.
    if (!m_inPaint && parentWidget()) {
        m_inPaint = true;
        // The viewer's paint handler draws and presents; the present paints straight into this widget.
        QCoreApplication::sendEvent(parentWidget(), event);
        m_inPaint = false;
    } else {
        QPainter painter(this);
        painter.drawImage(event->rect(), m_frame, event->rect());
    }
}
