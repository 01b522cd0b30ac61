/*
 * Routes the child widget's painting through a three-state machine. A paint arriving while idle is
 * forwarded to the viewer, whose present then calls showPicture in the forwarding state and paints
 * at once. A showPicture call while idle stores the picture, forces a synchronous repaint, and
 * paints it in paintEvent. Nested calls in the other states do nothing.
 */
#include "display/screens/kqtg2dscreenchild.h"

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>

Kqtg2dScreenChild::Kqtg2dScreenChild(QWidget* viewer) : QWidget(viewer, Qt::WindowFlags())
{
    setMouseTracking(true);
    setVisible(true);
}

Kqtg2dScreenChild::~Kqtg2dScreenChild() = default;

void Kqtg2dScreenChild::paint(const QRect& rect, const QImage& picture, const QPoint& origin)
{
    QPainter painter(this);
    // rect is in child coordinates; shifting it by -origin picks the matching picture pixels. With
    // origin (10, 0), child x 50 reads picture x 40.
    painter.drawImage(rect, picture, rect.translated(-origin));
}

void Kqtg2dScreenChild::showPicture(const QRect& rect, const QImage& picture, const QPoint& origin)
{
    switch (m_state) {
    case State::FORWARDING:
        // Inside this widget's paint: paint now.
        paint(rect, picture, origin);
        break;
    case State::IDLE:
        m_state = State::REPAINTING;
        // The pointer is valid only until repaint returns, because the picture is read during this
        // call only.
        m_picture = &picture;
        m_origin = origin;
        repaint(rect);
        m_picture = nullptr;
        m_state = State::IDLE;
        break;
    case State::REPAINTING:
        break;
    }
}

void Kqtg2dScreenChild::paintEvent(QPaintEvent* event)
{
    switch (m_state) {
    case State::IDLE:
        if (!parentWidget())
            break;
        // While forwarding, a nested showPicture paints directly and a nested paint event is
        // ignored.
        m_state = State::FORWARDING;
        // The viewer's paint handler draws and presents; present paints straight into this widget.
        QCoreApplication::sendEvent(parentWidget(), event);
        m_state = State::IDLE;
        break;
    case State::REPAINTING:
        if (m_picture)
            paint(event->rect(), *m_picture, m_origin);
        break;
    case State::FORWARDING:
        break;
    }
}
