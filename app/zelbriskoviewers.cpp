// ZelBrisko: the viewer windows, their placement and the sensor port they select.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dviewer.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {

// The margins of the window manager's frame around the window as the window system has them now;
// none before it is framed.
QMargins framedMargins(const QWidget& window)
{
    return window.windowHandle() ? window.windowHandle()->frameMargins() : QMargins();
}

// The frame rectangle of the window as the window system has it now.
QRect framedGeometry(const QWidget& window)
{
    return window.windowHandle() ? window.windowHandle()->frameGeometry() : window.frameGeometry();
}

// Where record r's viewer window goes (its frame rectangle) and its cell in the grid.
struct ViewerPlace
{
    QRect frame;
    QRect cell;
};

ViewerPlace placeOf(const ZelBrisko& main, size_t r);

} // namespace

void ZelBrisko::setupViewer(size_t r, bool resize, bool place)
{
    m_viewersReady = false;
    if (r >= m_viewers.size())
        return;
    tViewer& record = m_viewers[r];
    if (m_device) {
        if (resize) {
            Kqtg2dScrollViewer* scroll = record.window->getScrollViewer();
            const bool qdm = m_device->hasProperty(PROPID_CAM_DEVICE_TYPE_E)
                             && m_device->getValue<PROPID_CAM_DEVICE_TYPE_E>() == PROPID_CAM_DEVICE_TYPE_QDM;
            scroll->setDisplayAspect(qdm ? 4 : 0, qdm ? 3 : 0);
            // Before the first format arrives the viewer has nothing to size to; the scroll viewer
            // sizes itself when the surface format appears.
            if (!record.viewer->getTargetFormatList(nullptr).empty())
                scroll->resizeProp(1, 1, true);
        }
        if (place) {
            placeViewer(r);
            record.window->show();
            record.window->raise();
        }
    } else {
        record.window->hide();
    }
    if (resize) {
        m_roiOrigin = KuPoint<int>(-1, -1);
        showRoi(r, 0);
    }
    activateWindow();
    m_viewersReady = true;
}

void ZelBrisko::resetViewers(bool resize, bool place)
{
    for (size_t r = 0; r < m_viewers.size(); ++r)
        setupViewer(r, resize, place);
}

void ZelBrisko::placeViewer(size_t r)
{
    const ViewerPlace place = placeOf(*this, r);
    placeViewer(r, place.frame, place.cell);
}

void ZelBrisko::placeViewer(size_t r, const QRect& at, const QRect& cell)
{
    tViewer& record = m_viewers[r];
    const QMargins margins = getViewerFrameMargins(record.window);
    record.cell = cell;
    // The client's rectangle inside the frame's, never the frame's position: a frame position asked
    // of a window the window manager has not framed yet is kept by the window system as the
    // client's position, and the window's next resize, from there less the frame's margins, puts
    // the frame up and left of its place by its margins. Created before its first place, the window
    // keeps its client's position under the window manager (static gravity).
    record.window->winId();
    const QRect client(at.topLeft() + QPoint(margins.left(), margins.top()),
                       at.size().isValid() ? at.size().shrunkBy(margins) : record.window->size());
    if (client != record.window->geometry())
        record.window->setGeometry(client);
}

void ZelBrisko::relayViewers()
{
    // every place taken from the sizes as they are, before any window moves
    std::vector<ViewerPlace> places;
    for (size_t r = 0; r < m_viewers.size(); ++r)
        places.push_back(placeOf(*this, r));
    for (size_t r = 0; r < m_viewers.size(); ++r)
        if (m_viewers[r].window && m_viewers[r].cell.isValid())
            placeViewer(r, places[r].frame, places[r].cell);
}

void ZelBrisko::viewerSizeAdjusted(const QObject* window)
{
    for (const tViewer& record : m_viewers) {
        if (record.window != window || !record.cell.isValid() || !record.window->isVisible())
            continue;
        // Its picture's new size (its first picture's, a region's, or the full size after one)
        // goes past its cell: the grid is laid again, made smaller where the screen asks it.
        const QRect now = record.window->geometry().marginsAdded(getViewerFrameMargins(record.window));
        if (!record.cell.contains(now))
            relayViewers();
        return;
    }
}

namespace {

// The grid cell of record r: the first four viewers in two columns and two rows, every later one
// on the first one's cell.
QPoint gridCell(size_t r)
{
    return r >= 1 && r <= 3 ? QPoint(int(r % 2), int(r / 2)) : QPoint(0, 0);
}

bool onAScreen(const QRect& rect)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&](const QScreen* screen) { return screen->availableGeometry().contains(rect); });
}

ViewerPlace placeOf(const ZelBrisko& main, size_t r)
{
    const std::vector<ZelBrisko::tViewer>& viewers = main.getViewers();
    const QRect mainFrame = framedGeometry(main);
    const QPoint base(mainFrame.right() + 1, mainFrame.top());
    if (viewers.empty() || !viewers.front().window)
        return {QRect(base, QSize()), QRect(base, QSize())};
    const auto framed = [&](const QWidget* window) {
        return window->size().grownBy(main.getViewerFrameMargins(window));
    };
    // the cell holds the largest of the shown viewer windows with their frames (one not shown yet
    // has no picture's size)
    QSize cell = framed(viewers.front().window);
    for (const ZelBrisko::tViewer& v : viewers)
        if (v.window && v.window->isVisible())
            cell = cell.expandedTo(framed(v.window));
    // a record's own window size; a cell for one that does not exist
    const auto sizeOf = [&](size_t i) {
        return i < viewers.size() && viewers[i].window ? framed(viewers[i].window) : cell;
    };
    const auto cellAt = [](const QPoint& origin, const QSize& size, size_t i) {
        const QPoint c = gridCell(i);
        return QRect(origin + QPoint(c.x() * size.width(), c.y() * size.height()), size);
    };
    bool fit = true;
    for (size_t i = 0; i < viewers.size() && fit; ++i)
        fit = !viewers[i].window || onAScreen(cellAt(base, cell, i));
    const QScreen* screen = QGuiApplication::screenAt(mainFrame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (fit || !screen || cell.isEmpty()) {
        const QRect at = cellAt(base, cell, r);
        return {QRect(at.topLeft(), sizeOf(r)), at};
    }

    // The wider free side of the main window on its screen; the whole screen when neither side
    // holds the least viewer window.
    const QRect desk = screen->availableGeometry();
    const QRect right(QPoint(std::max(base.x(), desk.left()), desk.top()), desk.bottomRight());
    const QRect left(desk.topLeft(), QPoint(std::min(mainFrame.left() - 1, desk.right()), desk.bottom()));
    QRect area = right.width() >= left.width() ? right : left;
    const QWidget* first = viewers.front().window;
    const QSize least = first->minimumSizeHint().grownBy(main.getViewerFrameMargins(first));
    if (area.width() < least.width())
        area = desk;
    const int columns = viewers.size() > 1 ? 2 : 1;
    const int rows = viewers.size() > 2 ? 2 : 1;
    const double scale = std::min({1.0, double(area.width()) / (columns * cell.width()),
                                   double(area.height()) / (rows * cell.height())});
    const QSize scaled(int(cell.width() * scale), int(cell.height() * scale));
    const QPoint origin(std::clamp(base.x(), area.left(), area.right() + 1 - columns * scaled.width()),
                        std::clamp(base.y(), area.top(), area.bottom() + 1 - rows * scaled.height()));
    // at most the cell's size: a window made smaller before keeps its size when laid again
    const QRect at = cellAt(origin, scaled, r);
    return {QRect(at.topLeft(), sizeOf(r).boundedTo(scaled)), at};
}

} // namespace

QMargins ZelBrisko::getViewerFrameMargins(const QWidget* viewerWindow) const
{
    const QMargins own = framedMargins(*viewerWindow);
    return own.isNull() ? framedMargins(*this) : own;
}

QPoint ZelBrisko::getViewerPosition(size_t r) const
{
    return getViewerPlace(r).topLeft();
}

QRect ZelBrisko::getViewerPlace(size_t r) const
{
    return placeOf(*this, r).frame;
}

QRect ZelBrisko::getViewerCell(size_t r) const
{
    return placeOf(*this, r).cell;
}

void ZelBrisko::showRoi(size_t r, uint32_t id)
{
    m_shownRoiId = id;
    if (r >= m_viewers.size() || !m_viewers[r].viewer)
        return;
    KuRect<int> rect(0, 0, 0, 0);
    std::string label;
    if (m_device && id != 0 && m_device->hasProperty(id)) {
        const KuConstPropertyReference reference = m_device->getConstPropertyReference(id);
        if (reference.isValid()) {
            rect = reference.get<KuRect<int>>();
            label = reference.getDescription() ? reference.getDescription() : "";
        }
    }
    if (m_grabber)
        rect = m_grabber->mapRoiPropToSourceImage(m_viewers[r].sensorIndex, id, rect);
    m_viewers[r].viewer->setOverlayRect(rect, label);
}

std::optional<size_t> ZelBrisko::currentViewerIndex() const
{
    const auto found = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
    if (found == m_viewerIndex.end() || found->second >= m_viewers.size() || !m_viewers[found->second].viewer)
        return std::nullopt;
    return found->second;
}

void ZelBrisko::on_mp_pushButton_resize_viewer_clicked()
{
    resetViewers(true, true);
}

void ZelBrisko::slotViewerFocusIn(Kqtg2dViewer* fp_this)
{
    if (!m_device || !m_viewersReady)
        return;
    for (const tViewer& record : m_viewers) {
        if (record.viewer != fp_this)
            continue;
        if (m_device->isPropertyWritable(PROPID_GRAB_SENSOR_PROPS_SELECT_E))
            m_device->setValueClipped<PROPID_GRAB_SENSOR_PROPS_SELECT_E>(
                (static_cast<unsigned long>(PROPID_GRAB_SENSOR_PROPS_SELECT_E) << 16) | record.portId);
        return;
    }
}
