#pragma once
// A scroll area around a Kqtg2dViewer that decides how large the image is drawn: native size,
// fitted to the window, zoomed in eighth-octave steps with the wheel (the point under the cursor
// stays put), or fixed proportions with the keys 1 to 5. It scrolls by bars and by dragging, centres
// an image smaller than the window and shows the mode in the fourth status label. The viewer always
// covers the viewport; it is told the zoomed image size (display size) and the viewport's position
// inside it (display offset).

#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "foundation/geometry/kusize.h"

#include <QAbstractScrollArea>
#include <QList>
#include <QPoint>

#include <boost/logic/tribool.hpp>

class QAction;
class Kqtg2dViewer;

class Kqtg2dScrollViewer : public QAbstractScrollArea
{
    Q_OBJECT

public:
    enum eViewerMode { MODE_NONE = 0, MODE_ONE_TO_ONE = 1, MODE_FIXED = 2, MODE_RESIZE = 3, MODE_ZOOM = 4 };

    Kqtg2dScrollViewer(QWidget* parent, Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels);
    ~Kqtg2dScrollViewer() override;

    // Makes the viewer a child of the viewport covering it, and its focus proxy.
    void setViewer(Kqtg2dViewer* viewer);
    Kqtg2dViewer* getViewer() const { return mp_viewer; }
    // "zoom 1x" and "fit to contents" while the viewer can stretch, else none.
    QList<QAction*> getActions() const;
    // The display aspect ratio for the next resizeProp; (0, 0) switches it off.
    void setDisplayAspect(int x, int y);
    // Sizes the image at num/den of the surface size; fixed (true) makes the window follow the
    // image, indeterminate keeps zoom and window unless the mode was 1:1 or fixed. An empty target
    // list of the viewer ends in std::out_of_range.
    void resizeProp(int num, int den, boost::logic::tribool fixed);

    QSize sizeHint() const override;

    const KuSize<int>& getContentSize() const { return m_contentSize; }
    const KuSize<int>& getBaseSize() const { return m_baseSize; }
    const KuSize<int>& getFitSize() const { return m_fitSize; }
    int getZoomStep() const { return m_zoomStep; }
    int getViewerMode() const { return m_viewerMode; }

    // Width and height times the factor, to the nearest integer (halves up).
    static KuSize<int> scaleSize(const KuSize<int>& size, double factor);

signals:
    void signalResizeDesired(bool f_fixed);

public slots:
    void slotResetContentsSize();
    void slotFitToContentsSize();

private slots:
    void slotViewerSurfaceFormatChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    bool canStretch() const;
    void updateViewerMode();
    void updateScrollBars();
    void updateViewerOffset();
    void setViewerDisplaySize(const KuSize<int>& size);
    KuSize<int> viewerDisplaySize() const;

    Kqtg2dViewer* mp_viewer = nullptr;
    KuSize<int> m_contentSize{-1, -1};
    KuSize<int> m_baseSize{0, 0};
    KuSize<int> m_fitSize{0, 0};
    int m_zoomStep = 0;
    int m_proportionNum = 1;
    int m_proportionDen = 1;
    int m_aspectX = 0;
    int m_aspectY = 0;
    int m_viewerMode = MODE_NONE;
    QPoint m_dragPosition{0, 0};
    KuSize<int> m_lastSize{-1, -1};
    QPoint m_margins{0, 0};
    Kqtg2dScrollViewerWithStatusBar::StatusLabels* mp_labels;
    QList<QAction*> m_actions;
};
