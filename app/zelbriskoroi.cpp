// ZelBrisko: the viewer menu of regions of interest (ROIs): rectangle properties of the device that
// are drawn over the current viewer, reset, and created by dragging from a chosen pixel.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "foundation/log/kulog.h"
#include "foundation/properties/kupropertyattrib.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "image/kipimageconverter.h"

#include <QAction>
#include <QCursor>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace {

// Menu ids besides the property ids: stop creating or hide the ROI, start creating, reset.
constexpr int kIdNone = 0;
constexpr int kIdCreate = -1;
constexpr int kIdReset = -2;

// Image positions of the viewer: clamped into the image, negative outside it.
constexpr int kMapClipped = 1;

bool isRoiProperty(const KuConstPropertyReference& reference)
{
    return reference.isValid() && reference.getType() == KuBaseProperty::PROPERTY_TYPE_KURECT_INT;
}

QString descriptionOf(const KuConstPropertyReference& reference)
{
    const char* description = reference.getDescription();
    return QString::fromStdString(description ? description : "");
}

} // namespace

KuRect<int> computeRoiRect(const KipImageFormat& displayed, const KipImageFormat& source, const KuPoint<int>& o,
                           const KuPoint<double>& p)
{
    if (p.x() < 0.0 || p.y() < 0.0)
        return KuRect<int>(0, 0, 0, 0);
    if (displayed.getColorFormat() == 0 || source.getColorFormat() == 0)
        return KuRect<int>(0, 0, 0, 0);
    // The pointed pixel is included: its right and bottom edges are one past its coordinates.
    KuRect<int> rect(o.x(), o.y(), int(p.x() + 1.0) - o.x(), int(p.y() + 1.0) - o.y());
    rect.normalize();
    return KipImageConverter::mapRoiToSource(rect, displayed, source);
}

KuRect<int> computeRoiRect(const Kqtg2dViewer& viewer, const KuPoint<int>& o, const KuPoint<double>& p)
{
    return computeRoiRect(viewer.getcrFormat(), viewer.getcrSourceFormat(), o, p);
}

tRoiMark computeRoiMark(const KipImageFormat& displayed, const KipImageFormat& source, const KuPoint<int>& o,
                        const KuPoint<double>& p)
{
    // the origin is the displayed region's right (bottom) side when the pointer lies left of (above) it
    const uint32_t mirror = source.getModifier() ^ displayed.getModifier();
    tRoiMark mark;
    mark.right = (int(p.x()) < o.x()) != ((mirror & kip::HORIZONTAL_MIRRORED) != 0);
    mark.bottom = (int(p.y()) < o.y()) != ((mirror & kip::VERTICAL_MIRRORED) != 0);
    return mark;
}

namespace {

bool onStep(int value, int step)
{
    return step <= 1 || value % step == 0;
}

// One axis of alignRoiRect: the span [begin, begin + size) inside [low, high), at least minSize
// long, holding [holdBegin, holdEnd), its begin on multiples of beginStep and its size on
// multiples of sizeStep; the marked end moves only when no span on the steps ends there, the other
// one by as little as it can (inwards first).
std::optional<std::pair<int, int>> alignSpan(int begin, int size, int beginStep, int sizeStep, int minSize, int low,
                                             int high, bool markedEnd, int holdBegin, int holdEnd)
{
    if (size < minSize) {
        // a span shorter than the smallest one grows at its far end
        if (markedEnd)
            begin -= minSize - size;
        size = minSize;
    }
    const int reach = std::max({beginStep, sizeStep, 1});
    const int sign = markedEnd ? 1 : -1; // outwards from the marked side
    for (int moved = 0; moved <= reach; ++moved) {
        for (const int markedMove : {moved * sign, -moved * sign}) {
            // the marked side and the far side, as begin or end
            const int marked = (markedEnd ? begin + size : begin) + markedMove;
            const int far = markedEnd ? begin : begin + size;
            for (int give = 0; give <= reach; ++give) {
                for (const int farMove : {give * sign, -give * sign}) {
                    // a give of the far side inwards first: towards the marked side
                    const int other = far + farMove;
                    const int b = std::min(marked, other);
                    const int e = std::max(marked, other);
                    if (e - b > 0 && e - b >= minSize && b >= low && e <= high && b <= holdBegin && e >= holdEnd &&
                        onStep(b, beginStep) && onStep(e - b, sizeStep))
                        return std::make_pair(b, e - b);
                    if (give == 0)
                        break;
                }
            }
            if (moved == 0)
                break;
        }
    }
    return std::nullopt;
}

} // namespace

namespace {

std::optional<KuRect<int>> alignRoiRectHolding(const KuRect<int>& rect, const KuRect<int>& step,
                                               const KuRect<int>& minimum, const KuRect<int>& area, tRoiMark mark,
                                               const std::optional<KuRect<int>>& hold)
{
    // without a part to hold, any span holds the empty one at the far end of the numbers
    const int none = std::numeric_limits<int>::max();
    const std::optional<std::pair<int, int>> x =
        alignSpan(rect.x(), rect.width(), step.x(), step.width(), minimum.width(), area.x(), area.x() + area.width(),
                  mark.right, hold ? hold->x() : none, hold ? hold->x() + hold->width() : -none);
    const std::optional<std::pair<int, int>> y =
        alignSpan(rect.y(), rect.height(), step.y(), step.height(), minimum.height(), area.y(), area.y() + area.height(),
                  mark.bottom, hold ? hold->y() : none, hold ? hold->y() + hold->height() : -none);
    if (!x || !y)
        return std::nullopt;
    return KuRect<int>(x->first, y->first, x->second, y->second);
}

} // namespace

KuRect<int> alignRoiRect(const KuRect<int>& rect, const KuRect<int>& step, const KuRect<int>& minimum,
                         const KuRect<int>& area, tRoiMark mark)
{
    return alignRoiRectHolding(rect, step, minimum, area, mark, std::nullopt).value_or(rect);
}

std::optional<KuRect<int>> alignRoiRect(const KuRect<int>& rect, const KuRect<int>& step, const KuRect<int>& minimum,
                                        const KuRect<int>& area, tRoiMark mark, const KuRect<int>& hold)
{
    return alignRoiRectHolding(rect, step, minimum, area, mark, hold);
}

namespace {

// A Bayer format of any order counts as one colour format: a region's copy names the order at its
// corner.
uint32_t colourKind(const KipImageFormat& format)
{
    const uint32_t color = uint32_t(format.getColorFormat());
    if (color & kip::BAYER_8_FORMATS)
        return kip::BAYER_8_FORMATS;
    if (color & kip::BAYER_10_FORMATS)
        return kip::BAYER_10_FORMATS;
    return color;
}

// The entry that entry i is a copy of, or was made of through copies; i for an entry of its own.
size_t madeOf(const std::vector<int32_t>& origins, size_t i)
{
    // (a chain is never longer than the list)
    for (size_t n = 0; n < origins.size() && i < origins.size() && origins[i] >= 0; ++n)
        i = size_t(origins[i]);
    return i;
}

} // namespace

int userRoiFormatIndex(const std::vector<KipImageFormat>& list, const std::vector<int32_t>& origins, uint32_t drawnIndex)
{
    if (drawnIndex >= list.size())
        return -1;
    const KipImageFormat& drawn = list[drawnIndex];
    const size_t base = madeOf(origins, drawnIndex);
    const auto same = [](uint32_t a, uint32_t b, uint32_t bit) { return (a & bit) == (b & bit); };
    int best = -1;
    std::array<bool, 5> bestScore{};
    for (size_t i = 0; i < list.size(); ++i) {
        const KipImageFormat& e = list[i];
        if (!(e.getModifier() & kip::USER_ROI))
            continue;
        const std::array<bool, 5> score{madeOf(origins, i) == base, colourKind(e) == colourKind(drawn),
                                        same(e.getModifier(), drawn.getModifier(), kip::SUBSAMPLED),
                                        same(e.getModifier(), drawn.getModifier(), kip::RUN_LENGTH_ENCODED),
                                        e.getBytesPerPixel() == drawn.getBytesPerPixel()};
        if (best < 0 || score > bestScore) {
            best = int(i);
            bestScore = score;
        }
    }
    return best;
}

void ZelBrisko::slotViewerMouseHover(Kqtg2dViewer* fp_this, const QPoint& f_window_pos)
{
    // The rubber band while a ROI is created, in the current port's viewer only.
    if (!m_device || m_roiOrigin.x() < 0 || m_roiOrigin.y() < 0)
        return;
    const std::optional<size_t> current = currentViewerIndex();
    if (!current || m_viewers[*current].viewer != fp_this)
        return;
    const KuPoint<double> position = fp_this->mapWindowToImage(f_window_pos, kMapClipped);
    fp_this->setOverlayRect(computeRoiRect(*fp_this, m_roiOrigin, position), std::string());
}

void ZelBrisko::slotViewerMenuRequested(Kqtg2dViewer* fp_this, const QPoint& f_window_pos)
{
    delete m_viewerMenu.data();
    m_menuActions.clear();
    if (!m_device)
        return;
    const std::optional<size_t> current = currentViewerIndex();
    if (!current || m_viewers[*current].viewer != fp_this || !fp_this->isImageShown())
        return;

    auto* menu = new QMenu(tr("viewer menu"), fp_this);
    m_viewerMenu = menu;
    m_menuPosition = f_window_pos;
    if (Kqtg2dScrollViewerWithStatusBar* window = m_viewers[*current].window)
        menu->addActions(window->getScrollViewer()->getActions());
    if (!menu->actions().isEmpty())
        menu->addSeparator();
    const auto add = [this, menu](const QString& text, int id) { m_menuActions[menu->addAction(text)] = id; };

    KgrbDevice& device = *m_device;
    const uint32_t count = device.getPropertyCount();
    if (m_roiOrigin.x() >= 0 && m_roiOrigin.y() >= 0) {
        // Creating: the dragged rectangle can go into any writable ROI, while the pointer is on
        // the image.
        const KuPoint<double> position = fp_this->mapWindowToImage(f_window_pos, kMapClipped);
        if (position.x() >= 0.0 && position.y() >= 0.0) {
            for (uint32_t i = 0; i < count; ++i) {
                const KuConstPropertyReference reference = device.getConstPropertyReference(device.getPropertyId(i));
                if (isRoiProperty(reference) && reference.isWritable())
                    add(tr("set as ") + descriptionOf(reference), int(reference.getId()));
            }
            menu->addSeparator();
            add(tr("cancel"), kIdNone);
        }
    } else {
        // The factory defaults are edited only in service mode.
        const KuConstPropertyReference config = device.getConstPropertyReference(PROPID_GRAB_CONFIG_E);
        const bool editable = !(config.isValid() && config.get<unsigned long>() == PROPID_GRAB_CONFIG_FACTORY_DEFAULTS)
                              || (m_registryMode & MODE_SERVICE);
        bool create = false;
        if (m_shownRoiId != 0) {
            const KuConstPropertyReference shown = device.getConstPropertyReference(m_shownRoiId);
            if (shown.isValid() && shown.isWritable() && editable) {
                add(tr("reset ROI to default value %1")
                        .arg(QString::fromStdString(shown.printValue(shown.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT)))),
                    kIdReset);
                create = true;
            }
            add(tr("hide ROI"), kIdNone);
            menu->addSeparator();
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t id = device.getPropertyId(i);
            if (id == m_shownRoiId)
                continue;
            const KuConstPropertyReference reference = device.getConstPropertyReference(id);
            if (!isRoiProperty(reference))
                continue;
            add(tr("show ") + descriptionOf(reference), int(id));
            if (reference.isWritable() && editable)
                create = true;
        }
        if (create) {
            menu->addSeparator();
            add(tr("create ROI from here..."), kIdCreate);
        }
    }

    if (menu->actions().isEmpty()) {
        delete menu;
        m_menuActions.clear();
        return;
    }
    connect(menu, &QMenu::triggered, this, &ZelBrisko::slotViewerMenuActionTriggered);
    menu->popup(fp_this->mapToGlobal(f_window_pos));
}

void ZelBrisko::slotViewerMenuActionTriggered(QAction* fp_action)
{
    try {
        const std::optional<size_t> current = currentViewerIndex();
        const auto found = m_menuActions.find(fp_action);
        if (!m_device || !current || found == m_menuActions.end())
            return;
        const int id = found->second;
        if (m_roiOrigin.x() >= 0 && m_roiOrigin.y() >= 0)
            endRoiCreation(*current, id);
        else if (id == kIdCreate)
            beginRoiCreation(*current);
        else if (id == kIdReset)
            resetShownRoi();
        else
            showRoi(*current, uint32_t(id));
    } catch (const std::exception& e) {
        relayGuiError(e, QStringLiteral("slotViewerMenuActionTriggered"), objectName());
    }
}

void ZelBrisko::beginRoiCreation(size_t r)
{
    Kqtg2dViewer* viewer = m_viewers[r].viewer;
    const KuPoint<double> position = viewer->mapWindowToImage(m_menuPosition, kMapClipped);
    m_roiOrigin = KuPoint<int>(int(position.x()), int(position.y()));
    m_shownRoiId = 0;
    // The rubber band at once, from where the pointer is now.
    slotViewerMouseHover(viewer, viewer->mapFromGlobal(QCursor::pos()));
}

void ZelBrisko::resetShownRoi()
{
    const KuPropertyReference shown = m_device->getPropertyReference(m_shownRoiId);
    if (shown.isValid() && shown.isWritable())
        shown.resetToDefault();
}

void ZelBrisko::endRoiCreation(size_t r, int id)
{
    if (id != kIdNone) {
        const KuPropertyReference reference = m_device->getPropertyReference(uint32_t(id));
        if (isRoiProperty(reference) && reference.isWritable())
            setMarkedRoi(r, reference);
        else
            kuLogW.printf("ZelBrisko::slotViewerMenuActionTriggered cannot set ROI (id 0x%x)", unsigned(id));
    }
    // After "set as" the written ROI is shown, after "cancel" none.
    m_roiOrigin = KuPoint<int>(-1, -1);
    if (const std::optional<size_t> shown = currentViewerIndex())
        showRoi(*shown, uint32_t(id));
}

std::optional<KuRect<int>> ZelBrisko::markedRoi(size_t r, const KuPropertyReference& reference) const
{
    // The region starts where the mark began: its other corner gives way to the property's steps.
    // It holds the marked pixel at least, with the border its picture needs around it (the
    // camera's, which the user does not mark).
    const Kqtg2dViewer& viewer = *m_viewers[r].viewer;
    const KuPoint<double> position = viewer.mapWindowToImage(m_menuPosition, kMapClipped);
    const uint32_t sensor = uint32_t(m_currentSensorIndex);
    const uint32_t id = reference.getId();
    const KuRect<int> rect = m_grabber->mapRoiSourceImageToProp(sensor, id, computeRoiRect(viewer, m_roiOrigin, position));
    const KuRect<int> pixel = m_grabber->mapRoiSourceImageToProp(
        sensor, id, computeRoiRect(viewer, m_roiOrigin, KuPoint<double>(m_roiOrigin.x(), m_roiOrigin.y())));
    const tRoiMark mark = computeRoiMark(viewer.getcrFormat(), viewer.getcrSourceFormat(), m_roiOrigin, position);
    const KuRect<int> step = reference.getStep<KuRect<int>>();
    const KuRect<int> least = reference.getMin<KuRect<int>>();
    const KuRect<int> area = reference.getMax<KuRect<int>>();
    if (const std::optional<KuRect<int>> region = alignRoiRect(rect, step, least, area, mark, pixel))
        return region;
    // no region on the steps near the mark: the mark as it is, if it holds the pixel
    const KuRect<int> plain = alignRoiRect(rect, step, least, area, mark);
    if (plain.x() <= pixel.x() && plain.y() <= pixel.y() && plain.x() + plain.width() >= pixel.x() + pixel.width() &&
        plain.y() + plain.height() >= pixel.y() + pixel.height())
        return plain;
    return std::nullopt;
}

void ZelBrisko::setMarkedRoi(size_t r, const KuPropertyReference& reference)
{
    const std::optional<KuRect<int>> region = markedRoi(r, reference);
    if (!region) {
        const QString why = tr("No region was set: no region the camera can read out from (%1,%2) "
                               "holds the marked pixel with the border its picture needs.")
                                .arg(m_roiOrigin.x())
                                .arg(m_roiOrigin.y());
        kuLogW << "ZelBrisko::slotViewerMenuActionTriggered " << why.toStdString() << KuLogStream::endLine;
        showInfoBox(QMessageBox::Information, tr("Region of Interest"), why);
        return;
    }
    const bool user = reference.getId() == PROPID_GRAB_USER_ROI_RECT_I;
    // The user ROI takes effect through its copy of the entry it was drawn in, chosen before the
    // region changes the copies.
    const int copy = user ? userRoiFormatIndex(m_grabber->getcrFormatList(m_currentPipelineIndex),
                                               m_grabber->getFormatOrigins(m_currentPipelineIndex),
                                               uint32_t(m_grabber->getFormatIndex(m_currentPipelineIndex)))
                          : -1;
    reference.setClipped<KuRect<int>>(*region);
    if (!user)
        return;
    if (copy >= 0)
        m_grabber->setFormatIndex(uint32_t(copy), m_currentPipelineIndex);
    // The format change may have changed the viewers.
    if (const std::optional<size_t> resized = currentViewerIndex())
        setupViewer(*resized, true, false);
}
