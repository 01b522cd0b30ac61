/*
 * Sizes the drawn image and keeps the scroll bars and the viewer's display offset in line with it.
 * resizeProp derives the content size from the viewer's first target format, the key proportion,
 * the field doubling and the display aspect, then either pins base and fit size to it or refits it
 * into the previous fit size while keeping the scroll position as a fraction. Wheel, drag, resize
 * and the two actions change base size, fit size, zoom step or bar values. Each path then pushes a
 * display size to the viewer, recomputes the bar ranges and offset with updateScrollBars, and
 * refreshes the mode label. The viewer's surface-format signal reruns resizeProp with
 * indeterminate fixing.
 */
#include "display/qt/kqtg2dscrollviewer.h"

#include "display/qt/kqtconversions.h"
#include "display/qt/kqtg2dviewer.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Steps run from -24 to 24, which zoomFactor turns into 2^-3 .. 2^3, that is 0.125x to 8x.
constexpr int kMaxZoomStep = 24;

// Eight steps per octave: step 8 gives 2.0, step -8 gives 0.5, and step 1 gives about 1.0905.
double zoomFactor(int step)
{
    return std::pow(2.0, step * 0.125);
}

QString zoomText(double factor)
{
    // Three decimals, so step 3 (2^0.375 = 1.29684) reads "1.297x zoom".
    return Kqtg2dScrollViewer::tr("%1x zoom").arg(factor, 0, 'f', 3);
}

} // namespace

Kqtg2dScrollViewer::Kqtg2dScrollViewer(QWidget* parent, Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels)
    : QAbstractScrollArea(parent), mp_labels(labels)
{
    setFrameStyle(0);
    // The widest zoom texts are those of both step limits ("0.125x" and "8.000x"), so the mode
    // label never widens the window as the mode or zoom changes.
    if (labels)
        Kqtg2dScrollViewerWithStatusBar::reserveWidth(labels->viewerMode,
                                                      {tr("1:1"), tr("fixed"), tr("resize"),
                                                       zoomText(zoomFactor(-kMaxZoomStep)), zoomText(zoomFactor(kMaxZoomStep))});
    // No viewer yet, so this sets MODE_NONE and an empty label.
    updateViewerMode();
    auto* zoom = new QAction(tr("zoom 1x"), this);
    connect(zoom, &QAction::triggered, this, &Kqtg2dScrollViewer::slotResetContentsSize);
    auto* fit = new QAction(tr("fit to contents"), this);
    connect(fit, &QAction::triggered, this, &Kqtg2dScrollViewer::slotFitToContentsSize);
    // The actions are always kept; getActions hands them out only while the viewer can stretch.
    m_actions << zoom << fit;
}

Kqtg2dScrollViewer::~Kqtg2dScrollViewer() = default;

KuSize<int> Kqtg2dScrollViewer::scaleSize(const KuSize<int>& size, double factor)
{
    // Halves round up: a width of 641 at factor 0.5 is 320.5 + 0.5, truncated to 321.
    return KuSize<int>(int(std::trunc(size.width() * factor + 0.5)), int(std::trunc(size.height() * factor + 0.5)));
}

bool Kqtg2dScrollViewer::canStretch() const
{
    return mp_viewer && mp_viewer->canStretch();
}

KuSize<int> Kqtg2dScrollViewer::viewerDisplaySize() const
{
    return mp_viewer ? mp_viewer->getDisplaySize() : KuSize<int>(0, 0);
}

void Kqtg2dScrollViewer::setViewerDisplaySize(const KuSize<int>& size)
{
    if (mp_viewer)
        mp_viewer->setDisplaySize(size);
}

void Kqtg2dScrollViewer::setViewer(Kqtg2dViewer* viewer)
{
    mp_viewer = viewer;
    if (viewer) {
        // The viewer covers the whole viewport; scrolling is done through its display offset, not
        // by moving it.
        viewer->setParent(viewport());
        viewer->resize(viewport()->size());
        viewer->show();
        connect(viewer, &Kqtg2dViewer::signalSurfaceFormatChanged, this,
                &Kqtg2dScrollViewer::slotViewerSurfaceFormatChanged);
    }
    // Mode and bars follow the new viewer; a null viewer also clears the focus proxy.
    updateViewerMode();
    updateScrollBars();
    setFocusProxy(viewer);
}

QList<QAction*> Kqtg2dScrollViewer::getActions() const
{
    return canStretch() ? m_actions : QList<QAction*>();
}

void Kqtg2dScrollViewer::setDisplayAspect(int x, int y)
{
    // Stored only; it takes effect at the next resizeProp.
    m_aspectX = x;
    m_aspectY = y;
}

void Kqtg2dScrollViewer::resizeProp(int num, int den, boost::logic::tribool fixed)
{
    // Stored before the early return so that slotViewerSurfaceFormatChanged can reuse them once a
    // viewer is set.
    m_proportionNum = num;
    m_proportionDen = den;
    if (!mp_viewer)
        return;
    const bool stretch = canStretch();
    if (!stretch)
        fixed = true;
    else if (boost::logic::indeterminate(fixed))
        // A picture shown at its own size takes the new picture's size: at 1:1, and unzoomed in a
        // window larger than the picture (a window cannot shrink below its least size). A window
        // that the user resized or zoomed keeps its size and zoom.
        fixed = m_viewerMode == MODE_ONE_TO_ONE || m_viewerMode == MODE_FIXED ||
                (m_zoomStep == 0 && viewerDisplaySize() == m_contentSize);

    QScrollBar* hbar = horizontalScrollBar();
    QScrollBar* vbar = verticalScrollBar();
    // The bar position as a fraction taken at the middle of its cell: value 0 with maximum 99
    // gives 0.005, and maximum 0 gives 0.5. It is restored after the resize.
    const float fx = (float(hbar->value()) + 0.5f) / float(hbar->maximum() + 1);
    const float fy = (float(vbar->value()) + 0.5f) / float(vbar->maximum() + 1);

    // The size before proportion and aspect: the converter's first target format.
    const KuSize<int> surface = mp_viewer->getTargetFormatList(nullptr).at(0).getSize();
    int w = surface.width();
    int h = surface.height();
    if (stretch) {
        const KipImageConverter* converter = mp_viewer->getConverter();
        const uint32_t fieldBits = kip::INTERLACED_FIELD0 | kip::INTERLACED_FIELD1 | kip::INTERLACED_FIELD01;
        if (converter && (converter->getcrSourceFormat().getModifier() & fieldBits))
            num *= 2; // a field has half the lines: the factor applies to both directions
        // 64-bit products keep large sizes from overflowing. A field 240 lines high at 1:1 becomes
        // num 2, so h2 = 480.
        const int h2 = int(int64_t(h) * num / den);
        // Aspect (4, 3) with h2 = 480 gives w = 640; the width then ignores the surface width.
        if (m_aspectX != 0 || m_aspectY != 0)
            w = m_aspectY != 0 ? int(int64_t(m_aspectX) * h2 / m_aspectY) : 0; // aspect (x, 0): no width
        else
            w = int(int64_t(w) * num / den);
        h = h2;
    }
    m_contentSize = KuSize<int>(w, h);

    // Bars are off for content narrower or lower than 32 pixels and whenever the viewer cannot
    // stretch.
    setHorizontalScrollBarPolicy(w < 32 || !stretch ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(h < 32 || !stretch ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);

    // The true argument of the signal, sent only when the viewer cannot stretch, makes the window
    // take a fixed size.
    if (fixed) {
        m_baseSize = m_fitSize = m_contentSize;
        m_zoomStep = 0;
        setViewerDisplaySize(m_contentSize);
        emit signalResizeDesired(!stretch);
        updateScrollBars();
    } else {
        const int cw = m_contentSize.width();
        const int ch = m_contentSize.height();
        if (cw == 0 || ch == 0) {
            // Nothing to fit: no aspect to keep.
            m_baseSize = m_contentSize;
        } else {
            // a is the content width at the fit height, b the content height at the fit width; the
            // smaller box keeps the aspect inside the fit size. Content 640x480 in fit 800x800
            // gives a = 1067 and b = 600; 800*600 < 800*1067, so the result is 800x600.
            const int fw = m_fitSize.width();
            const int fh = m_fitSize.height();
            const int a = int(std::trunc(double(cw) * fh / ch + 0.5));
            const int b = int(std::trunc(double(fw) * ch / cw + 0.5));
            m_baseSize = int64_t(fh) * a < int64_t(fw) * b ? KuSize<int>(a, fh) : KuSize<int>(fw, b);
        }
        // The zoom step is kept and applied to the new base size.
        setViewerDisplaySize(scaleSize(m_baseSize, zoomFactor(m_zoomStep)));
        updateScrollBars();
        // The fraction taken before is reapplied to the new range: 0.005 with a new maximum of 199
        // gives trunc(200*0.005 + 0.5) = 1.
        hbar->setValue(int(std::trunc((hbar->maximum() + 1) * double(fx) + 0.5)));
        vbar->setValue(int(std::trunc((vbar->maximum() + 1) * double(fy) + 0.5)));
    }
    updateViewerMode();
}

void Kqtg2dScrollViewer::slotResetContentsSize()
{
    // A viewer that cannot stretch keeps its fixed size.
    if (!canStretch())
        return;
    setViewerDisplaySize(m_contentSize);
    m_baseSize = m_fitSize = m_contentSize;
    m_zoomStep = 0;
    updateViewerMode();
    updateScrollBars();
}

void Kqtg2dScrollViewer::slotFitToContentsSize()
{
    if (!canStretch())
        return;
    auto* window = qobject_cast<Kqtg2dScrollViewerWithStatusBar*>(parentWidget());
    // A maximised scroll viewer or window keeps its size. Otherwise the current display size
    // becomes the base, and the window is asked to be resizable and to follow it.
    if (!isMaximized() && !(window && window->isMaximized())) {
        m_baseSize = m_fitSize = viewerDisplaySize();
        m_zoomStep = 0;
        emit signalResizeDesired(false);
    }
    updateViewerMode();
    updateScrollBars();
}

void Kqtg2dScrollViewer::slotViewerSurfaceFormatChanged()
{
    // Indeterminate keeps zoom and window size unless the mode was 1:1 or fixed.
    resizeProp(m_proportionNum, m_proportionDen, boost::logic::indeterminate);
}

QSize Kqtg2dScrollViewer::sizeHint() const
{
    return toQSize(m_baseSize);
}

void Kqtg2dScrollViewer::updateViewerMode()
{
    const KuSize<int> display = viewerDisplaySize();
    // m_contentSize starts at (-1, -1), so the mode stays MODE_NONE until resizeProp has run with
    // a viewer.
    if (!mp_viewer || m_contentSize.width() < 0 || m_contentSize.height() < 0)
        m_viewerMode = MODE_NONE;
    else if (!canStretch())
        m_viewerMode = MODE_FIXED;
    else if (display == m_contentSize && (m_contentSize.width() == width() || m_contentSize.height() == height()))
        m_viewerMode = MODE_ONE_TO_ONE;
    else if (m_zoomStep == 0 && (display.width() == width() || display.height() == height()))
        m_viewerMode = MODE_RESIZE;
    else
        m_viewerMode = MODE_ZOOM;

    // A window without status labels gets the mode computed but not shown.
    if (!mp_labels || !mp_labels->viewerMode)
        return;
    QString text;
    switch (m_viewerMode) {
    case MODE_ONE_TO_ONE:
        text = tr("1:1");
        break;
    case MODE_FIXED:
        text = tr("fixed");
        break;
    case MODE_RESIZE:
        text = tr("resize");
        break;
    case MODE_ZOOM:
        text = zoomText(zoomFactor(m_zoomStep));
        break;
    default:
        break;
    }
    mp_labels->viewerMode->setText(text);
    if (m_viewerMode == MODE_FIXED)
        mp_labels->viewerMode->setToolTip(tr("viewer mode\n\n\"fixed\": stretch is not supported"));
    else
        mp_labels->viewerMode->setToolTip(tr("viewer mode\n\n\"1:1\": image is displayed in original size\n"
                                             "\"resize\": image is resized to fit the window\n"
                                             "\"zoom\": image is zoomed by scroll wheel"));
}

void Kqtg2dScrollViewer::updateScrollBars()
{
    const QSize viewportSize = viewport()->size();
    const KuSize<int> display = viewerDisplaySize();
    const QSize maxViewport = maximumViewportSize();
    verticalScrollBar()->setPageStep(viewportSize.height());
    horizontalScrollBar()->setPageStep(viewportSize.width());
    // A bar gets a range only when the display size exceeds the viewport's size without bars. The
    // range is then display minus viewport, floored at 0.
    horizontalScrollBar()->setRange(
        0, display.width() > maxViewport.width() ? std::max(display.width() - viewportSize.width(), 0) : 0);
    verticalScrollBar()->setRange(
        0, display.height() > maxViewport.height() ? std::max(display.height() - viewportSize.height(), 0) : 0);
    updateViewerOffset();
}

void Kqtg2dScrollViewer::updateViewerOffset()
{
    const QSize viewportSize = viewport()->size();
    const KuSize<int> display = viewerDisplaySize();
    // An image smaller than the viewport is centred: a viewport 800 wide with a display 600 wide
    // gives a margin of 100. The offset becomes -100, so the viewer draws the image 100 pixels in.
    m_margins = QPoint(std::max(viewportSize.width() - display.width(), 0) / 2,
                       std::max(viewportSize.height() - display.height(), 0) / 2);
    if (mp_viewer)
        mp_viewer->setDisplayOffset(KuPoint<int>(horizontalScrollBar()->value() - m_margins.x(),
                                                 verticalScrollBar()->value() - m_margins.y()));
}

void Kqtg2dScrollViewer::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    // The viewer is never moved; the new bar values reach it only as a display offset.
    updateViewerOffset();
}

void Kqtg2dScrollViewer::wheelEvent(QWheelEvent* event)
{
    if (!canStretch())
        return;
    const QPoint angle = event->angleDelta();
    // Horizontal wheels zoom too when there is no vertical part.
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    // One step per event, whatever the size of the delta.
    if (delta > 0)
        m_zoomStep = std::min(m_zoomStep + 1, kMaxZoomStep);
    else if (delta < 0)
        m_zoomStep = std::max(m_zoomStep - 1, -kMaxZoomStep);
    const KuSize<int> newSize = scaleSize(m_baseSize, zoomFactor(m_zoomStep));
    const QPoint position = event->position().toPoint();
    // Mode 2 returns -1 for a point outside the image. It is taken before the size changes, so p
    // is in the old mapping.
    const KuPoint<double> p = mp_viewer->mapWindowToImage(position, 2); // before the change

    setViewerDisplaySize(newSize);
    updateScrollBars();
    // The bars are set so that image point p sits under the cursor again. A new width of 1280 over
    // a surface 640 wide, p.x = 100 and cursor x = 50 give a value of 200 - 50 = 150, clamped to
    // the bar's range.
    if (p.x() >= 0 && p.y() >= 0) {
        const KipImageFormat& surface = mp_viewer->getcrFormat();
        horizontalScrollBar()->setValue(
            int(std::trunc(newSize.width() * p.x() / surface.getWidth() - position.x() + 0.5)));
        verticalScrollBar()->setValue(
            int(std::trunc(newSize.height() * p.y() / surface.getHeight() - position.y() + 0.5)));
    }
    updateViewerMode();
    updateViewerOffset();
    event->accept();
}

void Kqtg2dScrollViewer::mousePressEvent(QMouseEvent* event)
{
    if (!canStretch())
        return;
    if (event->button() == Qt::LeftButton)
        m_dragPosition = event->globalPosition().toPoint();
    event->accept();
}

void Kqtg2dScrollViewer::mouseMoveEvent(QMouseEvent* event)
{
    if (!canStretch())
        return;
    if (event->buttons() & Qt::LeftButton) {
        const QPoint position = event->globalPosition().toPoint();
        // Moving the pointer right lowers the value, so the picture follows the pointer.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + m_dragPosition.x() - position.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() + m_dragPosition.y() - position.y());
        m_dragPosition = position;
    }
    event->accept();
}

void Kqtg2dScrollViewer::keyPressEvent(QKeyEvent* event)
{
    // Keys 1 to 5 give 1/2, 1, 2, 3 and 4 times the surface size, each with the window following.
    switch (event->key()) {
    case Qt::Key_1:
        resizeProp(1, 2, true);
        break;
    case Qt::Key_2:
        resizeProp(1, 1, true);
        break;
    case Qt::Key_3:
        resizeProp(2, 1, true);
        break;
    case Qt::Key_4:
        resizeProp(3, 1, true);
        break;
    case Qt::Key_5:
        resizeProp(4, 1, true);
        break;
    case Qt::Key_R:
        if (mp_viewer) {
            // Shift+R shows raw Bayer as grey and R without Shift stops it. A viewer that cannot
            // stretch then has its fixed window size recomputed.
            mp_viewer->setRawBayerAsGray(event->modifiers().testFlag(Qt::ShiftModifier));
            if (!canStretch())
                resizeProp(m_proportionNum, m_proportionDen, true);
        }
        break;
    case Qt::Key_Escape:
        // Inside the status-bar window the whole window closes, not only the scroll area.
        if (auto* window = qobject_cast<Kqtg2dScrollViewerWithStatusBar*>(parentWidget()))
            window->close();
        else
            close();
        break;
    default:
        // Unhandled keys go on to the parent.
        event->ignore();
        return;
    }
    event->accept();
}

void Kqtg2dScrollViewer::moveEvent(QMoveEvent* event)
{
    QAbstractScrollArea::moveEvent(event);
    // A move may bring the window onto another monitor, where the viewer rebuilds its renderer.
    if (mp_viewer)
        mp_viewer->slotCheckActiveScreen();
}

void Kqtg2dScrollViewer::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Before the first resizeProp with a viewer there is no content to fit.
    if (m_contentSize.width() < 0 || m_contentSize.height() < 0)
        return;
    const KuSize<int> display = viewerDisplaySize();
    const int cw = m_contentSize.width();
    const int ch = m_contentSize.height();
    // If the display matched the previous widget size in one direction, the image is refitted to
    // the new size. This uses truncating division, unlike resizeProp. A widget of 800x700 with
    // content 640x480 gives a = 933 and b = 600, hence 800x600.
    if ((m_lastSize.width() == display.width() || m_lastSize.height() == display.height()) && cw != 0 && ch != 0 &&
        m_viewerMode != MODE_ZOOM) {
        // The image filled the window in one direction: keep it fitted.
        const int W = width();
        const int H = height();
        const int a = int(int64_t(H) * cw / ch);
        const int b = int(int64_t(W) * ch / cw);
        m_baseSize = int64_t(H) * a < int64_t(W) * b ? KuSize<int>(a, H) : KuSize<int>(W, b);
        m_fitSize = KuSize<int>(W, H);
        if (canStretch()) {
            setViewerDisplaySize(m_baseSize);
            updateViewerMode();
        }
        // Refitting cancels any zoom.
        m_zoomStep = 0;
    }
    if (mp_viewer)
        mp_viewer->resize(event->size());
    updateScrollBars();
    // Recorded last, so the next resize compares against this size.
    m_lastSize = KuSize<int>(width(), height());
}

bool Kqtg2dScrollViewer::viewportEvent(QEvent* event)
{
    // Passes every viewport event on unchanged.
    return QAbstractScrollArea::viewportEvent(event);
}
