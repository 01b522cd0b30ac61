#include "display/screens/kg2dd3d9window.h"

Kg2dD3D9Window::Kg2dD3D9Window(QWidget* viewer) : Kqtg2dScreenChild(viewer) {}

Kg2dD3D9Window::~Kg2dD3D9Window() = default;

uint8_t* Kg2dD3D9Window::frameBuffer(int width, int height, int* pitch)
{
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
    showPicture(QRect(QPoint(0, 0), m_frame.size()), m_frame, QPoint(0, 0));
}
