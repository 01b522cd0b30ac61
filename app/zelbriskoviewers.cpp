// ZelBrisko: the viewer windows, their placement and the sensor port they select.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dviewer.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"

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
            record.window->move(getViewerPosition(r));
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

QPoint ZelBrisko::getViewerPosition(size_t r) const
{
    const QRect main = frameGeometry();
    const QPoint base(main.right() + 1, main.top());
    if (m_viewers.empty() || !m_viewers.front().window)
        return base;
    const QRect first = m_viewers.front().window->frameGeometry();
    switch (r) {
    case 1:
        return base + QPoint(first.width(), 0);
    case 2:
        return base + QPoint(0, first.height());
    case 3:
        return base + QPoint(first.width(), first.height());
    default:
        return base;
    }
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
