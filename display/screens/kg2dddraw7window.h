#pragma once
// The viewer widget as the DirectDraw stand-in's window: its client rectangle in desktop
// coordinates, and a covering child widget (Kqtg2dScreenChild) that shows the screen pixels a blit
// hands to the window, straight from the monitor's screen memory.

#include "display/screens/kqtg2dscreenchild.h"
#include "foundation/geometry/kusize.h"
#include "platform/ddraw7.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

class Kg2dDDraw7Window : public platform::ddraw7::Window
{
public:
    // viewer null: a window that cannot be queried and shows nothing.
    explicit Kg2dDDraw7Window(QWidget* viewer);
    ~Kg2dDDraw7Window() override;
    Kg2dDDraw7Window(const Kg2dDDraw7Window&) = delete;
    Kg2dDDraw7Window& operator=(const Kg2dDDraw7Window&) = delete;

    // The viewer has no frame of its own: both are its area on the desktop.
    bool getClientRect(platform::ddraw7::RECT& client) const override;
    bool getWindowRect(platform::ddraw7::RECT& window) const override;
    void showScreenPixels(const platform::ddraw7::RECT& area, const platform::ddraw7::ScreenPixels& screen) override;

    // The child covers the client area of that size.
    void resize(const KuSize<int>& size);
    QWidget* getChildWidget() { return m_child; }

private:
    // m_screen wraps the screen's pixels; rebuilt only when they change.
    void wrapScreen(const platform::ddraw7::ScreenPixels& screen);

    QPointer<QWidget> m_viewer;
    QPointer<Kqtg2dScreenChild> m_child; // a child of the viewer
    QImage m_screen;
    platform::ddraw7::ScreenPixels m_wrapped;
};
