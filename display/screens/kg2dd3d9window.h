#pragma once
// The window a Direct3D 9 device presents into: a plain child widget covering the viewer that
// shows the last presented frame. Nothing paints on the viewer itself: the child owns the window's
// pixels on every platform plugin, so QWidget::grab of the viewer returns what the user sees.
//
// In-paint protocol (as the Qt image screen's): a paint of the child, whoever caused it, runs the
// viewer's paint handler, whose present lands here and is painted at once; a present outside such
// a paint repaints the child synchronously.

#include "platform/d3d9/d3d9.h"

#include <QImage>
#include <QWidget>

class Kg2dD3D9Window : public QWidget, public platform::D3D9Window
{
public:
    explicit Kg2dD3D9Window(QWidget* viewer);
    ~Kg2dD3D9Window() override;

    uint8_t* frameBuffer(int width, int height, int* pitch) override;
    void showFrame() override;

    // The last presented frame (RGB32).
    const QImage& getFrame() const { return m_frame; }

private:
    void paintEvent(QPaintEvent* event) override;

    QImage m_frame;
    bool m_inPaint = false;
};
