#pragma once
// The window a Direct3D 9 device presents into: the child widget covering the viewer
// (Kqtg2dScreenChild, with its in-paint protocol) that shows the last presented frame.

#include "display/screens/kqtg2dscreenchild.h"
#include "platform/d3d9/d3d9.h"

#include <QImage>

class Kg2dD3D9Window : public Kqtg2dScreenChild, public platform::D3D9Window
{
public:
    explicit Kg2dD3D9Window(QWidget* viewer);
    ~Kg2dD3D9Window() override;

    uint8_t* frameBuffer(int width, int height, int* pitch) override;
    void showFrame() override;

    // The last presented frame (RGB32).
    const QImage& getFrame() const { return m_frame; }

private:
    QImage m_frame;
};
