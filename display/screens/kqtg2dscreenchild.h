#pragma once
// The child widget that covers a viewer and owns its window's pixels for a screen back end that
// renders in memory (the Qt image screen, DirectDraw, the Direct3D 9 library's presents). Nothing paints on the viewer itself (it
// has no paint engine); the child shows pictures the back end hands it, so QWidget::grab of the
// viewer returns what the user sees, on every platform plugin.
//
// In-paint protocol: a paint of the child, whoever caused it, runs the viewer's paint handler,
// whose present puts the picture into the child at once; a picture handed over outside such a
// paint is shown by a synchronous repaint of its rectangle.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

class Kqtg2dScreenChild : public QWidget
{
public:
    // Visible, mouse tracking on (the viewer hears the moves through it).
    explicit Kqtg2dScreenChild(QWidget* viewer);
    ~Kqtg2dScreenChild() override;

    // Shows the part `rect` (child coordinates) of the picture, whose pixel (0, 0) lies at the
    // child position `origin`. The picture is read during the call only.
    void showPicture(const QRect& rect, const QImage& picture, const QPoint& origin);

private:
    enum class State { IDLE, FORWARDING, REPAINTING };

    void paintEvent(QPaintEvent* event) override;
    void paint(const QRect& rect, const QImage& picture, const QPoint& origin);

    State m_state = State::IDLE;
    const QImage* m_picture = nullptr; // while repainting
    QPoint m_origin;
};
