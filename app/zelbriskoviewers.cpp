// ZelBrisko: the viewer windows, their placement and the sensor port they select.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dviewer.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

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
            const QRect at = getViewerPlace(r);
            const QSize frame = record.window->frameGeometry().size();
            if (at.size().isValid() && at.size() != frame)
                record.window->resize(at.size() - (frame - record.window->size()));
            record.window->move(at.topLeft());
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

} // namespace

QPoint ZelBrisko::getViewerPosition(size_t r) const
{
    return getViewerPlace(r).topLeft();
}

QRect ZelBrisko::getViewerPlace(size_t r) const
{
    const QRect main = frameGeometry();
    const QPoint base(main.right() + 1, main.top());
    if (m_viewers.empty() || !m_viewers.front().window)
        return QRect(base, QSize());
    const QSize cell = m_viewers.front().window->frameGeometry().size();
    // a record's own window size; a cell for one that does not exist
    const auto sizeOf = [&](size_t i) {
        return i < m_viewers.size() && m_viewers[i].window ? m_viewers[i].window->frameGeometry().size() : cell;
    };
    const auto usual = [&](size_t i) {
        const QPoint c = gridCell(i);
        return QRect(base + QPoint(c.x() * cell.width(), c.y() * cell.height()), sizeOf(i));
    };
    bool fit = true;
    for (size_t i = 0; i < m_viewers.size() && fit; ++i)
        fit = !m_viewers[i].window || onAScreen(usual(i));
    const QScreen* screen = QGuiApplication::screenAt(main.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (fit || !screen || cell.isEmpty())
        return usual(r);

    // The wider free side of the main window on its screen; the whole screen when neither side
    // holds the least viewer window.
    const QRect desk = screen->availableGeometry();
    const QRect right(QPoint(std::max(base.x(), desk.left()), desk.top()), desk.bottomRight());
    const QRect left(desk.topLeft(), QPoint(std::min(main.left() - 1, desk.right()), desk.bottom()));
    QRect area = right.width() >= left.width() ? right : left;
    const QSize least = m_viewers.front().window->minimumSizeHint() + (cell - m_viewers.front().window->size());
    if (area.width() < least.width())
        area = desk;
    const int columns = m_viewers.size() > 1 ? 2 : 1;
    const int rows = m_viewers.size() > 2 ? 2 : 1;
    const double scale = std::min({1.0, double(area.width()) / (columns * cell.width()),
                                   double(area.height()) / (rows * cell.height())});
    const QSize scaled(int(cell.width() * scale), int(cell.height() * scale));
    const QPoint origin(std::clamp(base.x(), area.left(), area.right() + 1 - columns * scaled.width()),
                        std::clamp(base.y(), area.top(), area.bottom() + 1 - rows * scaled.height()));
    const QSize own = sizeOf(r);
    const QPoint c = gridCell(r);
    return QRect(origin + QPoint(c.x() * scaled.width(), c.y() * scaled.height()),
                 QSize(int(own.width() * scale), int(own.height() * scale)).boundedTo(scaled));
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
