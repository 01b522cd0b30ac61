/*
 * A widget without a Qt paint engine whose pixels come from a pluggable screen (renderer).
 * initScreen records the monitor, then updateScreen creates a screen with fallback, and
 * updateSurfaces picks an offscreen surface format from the converter's targets. showImage
 * converts a kept copy of the image into that surface. paintEvent draws the part selected by
 * display size and offset to the primary surface, hands it to post-render sinks, draws the
 * blinking overlay and presents it. Converter format changes, renderer, vsync or Bayer switches
 * and monitor changes rebuild screen or surfaces and reshow the kept image. The blink state is
 * shared by all viewers and advanced in poll.
 */
#include "display/qt/kqtg2dviewer.h"

#include "display/qt/kqtconversions.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kqtg2dscreenqtimage.h"
#include "display/screens/kxg2dscreen.h"
#include "foundation/core/kuenumstringmapper.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kutimer.h"
#include "image/kipimageformat.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScreen>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace {

struct RendererNames
{
    static constexpr const char* tableName = "Kqtg2dViewer::eRenderer";
    // Names of the renderer values for KuEnumStringMapper, used in logs.
    static constexpr std::pair<uint32_t, const char*> entries[] = {
        {Kqtg2dViewer::D3D9, "D3D9"},       {Kqtg2dViewer::DDRAW7, "DDRAW7"}, {Kqtg2dViewer::QTIMAGE, "QTIMAGE"},
        {Kqtg2dViewer::SDL, "SDL"},         {Kqtg2dViewer::BUNNY, "BUNNY"},
    };
};

const KipImageFormat& emptyFormat()
{
    // Returned by reference when there is no surface or primary surface.
    static const KipImageFormat empty;
    return empty;
}

// The overlay blink, shared by every viewer (GUI thread only).
struct Blink
{
    // Created on the first poll with a valid overlay.
    std::unique_ptr<KuTimer> timer; // started on first use
    int8_t phase = 0;
    QColor color = kqt::blinkColor(0);
};

Blink& blink()
{
    static Blink b;
    return b;
}

// The format raw Bayer images are shown in as grey: 4-channel LUT correction off, GRAY_8_BYTE.
KipImageFormat asGrayFormat(const KipImageFormat& bayer)
{
    // Only the 4-channel LUT bit is cleared; size, description and the other modifiers stay.
    KipImageFormat gray(kip::GRAY_8_BYTE, bayer.getModifier() & ~uint32_t(kip::LUT_CORRECTION_4CHANNEL_8_TO_8),
                        bayer.getSize(), bayer.getDescription());
    return gray;
}

// The shift that brings the box inside the area (its left and top edges first where it is the
// larger).
QPoint shiftInside(const QRect& box, const QRect& area)
{
    // Per axis: a box starting before the area moves forward; one running past the end moves back,
    // but never so far that its start leaves the area. A box 90..120 in an area 0..99 moves by
    // max(-21, -90) = -21.
    const auto shift = [](int low, int high, int areaLow, int areaHigh) {
        if (low < areaLow)
            return areaLow - low;
        return high > areaHigh ? std::max(areaHigh - high, areaLow - low) : 0;
    };
    return QPoint(shift(box.left(), box.right(), area.left(), area.right()),
                  shift(box.top(), box.bottom(), area.top(), area.bottom()));
}

// Re-enables the widget's updates at the end of a scope.
class UpdatesDisabled
{
public:
    // Updates stay off until the scope ends, exceptions included.
    explicit UpdatesDisabled(QWidget* widget) : m_widget(widget) { m_widget->setUpdatesEnabled(false); }
    ~UpdatesDisabled() { m_widget->setUpdatesEnabled(true); }
    UpdatesDisabled(const UpdatesDisabled&) = delete;
    UpdatesDisabled& operator=(const UpdatesDisabled&) = delete;

private:
    QWidget* m_widget;
};

} // namespace

std::string toString(Kqtg2dViewer::eRenderer renderer)
{
    return KuEnumStringMapper<RendererNames>::toString(uint32_t(renderer));
}

std::ostream& operator<<(std::ostream& os, Kqtg2dViewer::eRenderer renderer)
{
    return os << toString(renderer);
}

namespace kqt {

QColor blinkColor(int v)
{
    // v runs from 0 to 128: 0 gives (242, 247, 250) and 128 gives (8, 75, 142), linear in between.
    return QColor((30976 - 234 * v) >> 7, (31616 - 172 * v) >> 7, (32000 - 108 * v) >> 7, 255);
}

} // namespace kqt

Kqtg2dViewer::Kqtg2dViewer(QWidget* parent, Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels)
    : QWidget(parent), m_labels(labels)
{
    setAttribute(Qt::WA_NoSystemBackground);
    // Together with the null paintEngine, Qt paints nothing itself and leaves the native window to
    // the screen.
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoChildEventsFromChildren);
    setFocus();
    setFocusPolicy(Qt::ClickFocus);
    // Tracking only with labels, so the coordinates follow the pointer without a button held.
    if (labels)
        setMouseTracking(true);
}

Kqtg2dViewer::~Kqtg2dViewer()
{
    // Errors while releasing are logged and swallowed; the converter is unhooked afterwards in any
    // case.
    try {
        releaseScreen();
    } catch (const std::exception& e) {
        kuLogE << "Kqtg2dViewer::~Kqtg2dViewer " << e.what() << KuLogStream::endLine;
    }
    setConverter(nullptr);
}

void Kqtg2dViewer::initScreen()
{
    // Idempotent once a screen exists. The monitor is recorded before updateScreen, which looks
    // for its display.
    if (m_screen)
        return;
    slotCheckActiveScreen();
    updateScreen();
    updateSurfaces();
    update();
    // Focus signals start only after the first screen exists.
    m_focusSignalEnabled = true;
}

void Kqtg2dViewer::deleteSurface()
{
    m_surface.reset();
    // A reset source format makes the next showImage treat its image as the first one.
    m_sourceFormat = KipImageFormat();
}

void Kqtg2dViewer::releaseScreen()
{
    m_focusSignalEnabled = false;
    deleteSurface();
    m_screen.reset();
    m_displayOffset = KuPoint<int>(0, 0);
    m_displaySize = KuSize<int>(0, 0);
    // -1 makes the next slotCheckActiveScreen record the monitor again.
    m_desktopScreen = -1;
    m_keptImage.reset();
}

KipImage& Kqtg2dViewer::keptImage()
{
    // An empty image is created on first use, so callers always get one.
    if (!m_keptImage)
        m_keptImage.emplace();
    return *m_keptImage;
}

void Kqtg2dViewer::refresh()
{
    // Surfaces are rebuilt, the kept image is converted again, and a repaint is scheduled.
    updateSurfaces();
    showImage(keptImage());
    update();
}

void Kqtg2dViewer::setRenderer(eRenderer renderer)
{
    if (renderer == m_renderer)
        return;
    m_renderer = renderer;
    // Without a screen only the choice is stored; initScreen uses it.
    if (m_screen) {
        updateScreen();
        refresh();
    }
}

void Kqtg2dViewer::setVsync(bool vsync)
{
    if (vsync == m_vsync)
        return;
    m_vsync = vsync;
    refresh();
}

void Kqtg2dViewer::setRawBayerAsGray(bool rawBayerAsGray)
{
    if (rawBayerAsGray == m_rawBayerAsGray)
        return;
    m_rawBayerAsGray = rawBayerAsGray;
    refresh();
}

void Kqtg2dViewer::setConverter(KipImageConverter* converter)
{
    // The viewer leaves the old converter before switching. Kept image and source format belong to
    // the old formats and are dropped.
    if (m_converter)
        m_converter->KipImageConverter::tFormatsChangedSource::unregisterSink(this);
    m_converter = converter;
    m_keptImage.reset();
    m_sourceFormat = KipImageFormat();
    if (m_converter) {
        // Surfaces are built only with a screen present; otherwise initScreen does it.
        if (m_screen)
            updateSurfaces();
        m_converter->KipImageConverter::tFormatsChangedSource::connect(this, 1);
    }
}

void Kqtg2dViewer::updateScreen()
{
    UpdatesDisabled noUpdates(this);
    deleteSurface();
    m_screen.reset();

    // The requested renderer first, then the others in a fixed order; BUNNY is tried only when
    // requested.
    std::vector<eRenderer> candidates{m_renderer};
    for (eRenderer r : {D3D9, DDRAW7, QTIMAGE, SDL}) {
        if (r != m_renderer)
            candidates.push_back(r);
    }
    eRenderer created = m_renderer;
    for (eRenderer candidate : candidates) {
        // The first renderer that yields a screen ends the search.
        if (m_screen)
            break;
        try {
            if (candidate == QTIMAGE) {
                m_screen = std::make_unique<Kqtg2dScreenQtImage>(this);
            } else {
                const std::shared_ptr<Kg2dScreenFactory> factory = kg2dGetScreenFactory(candidate);
                if (factory && factory->isAvailable()) {
                    int display = -1;
                    // The display whose monitor rectangle equals the widget's monitor, or -1 when
                    // none does.
                    if (const std::vector<Kg2dScreenInfo>* displays = factory->scan())
                        display = findDisplay(*displays);
                    m_screen = factory->create(this, display);
                    if (candidate == SDL && m_screen) {
                        // An SDL screen sends its window events to onCallback, which turns them
                        // into Qt events.
                        if (auto* events = dynamic_cast<KuCallbackSource<Kg2dScreenSdlEventCallback>*>(m_screen.get()))
                            events->connect(this, 1);
                    }
                }
            }
            if (m_screen)
                created = candidate;
        } catch (const KxG2dScreen& e) {
            kuLogW << "Kqtg2dViewer::updateScreen init of renderer " << toString(candidate) << " failed: " << e.what()
                   << KuLogStream::endLine;
        }
    }
    // No renderer worked at all.
    if (!m_screen)
        throw KxqtBase("Kqtg2dViewer::updateScreen could not create renderer", this);
    if (created != m_renderer)
        kuLogW << "Kqtg2dViewer::updateScreen could not init " << toString(m_renderer) << " renderer, fell back to "
               << toString(created) << " ..." << KuLogStream::endLine;
    else
        kuLogI << "Kqtg2dViewer::updateScreen using " << toString(created) << " renderer" << KuLogStream::endLine;
    // m_renderer holds the renderer created, so later setRenderer calls compare against it.
    m_renderer = created;
}

int Kqtg2dViewer::findDisplay(const std::vector<Kg2dScreenInfo>& displays) const
{
    for (size_t i = 0; i < displays.size(); ++i) {
        // Exact rectangle equality with the geometry stored by slotCheckActiveScreen.
        if (displays[i].monitorRect == m_desktopGeometry) {
            kuLogI << "Kqtg2dViewer::findDisplay using display " << displays[i] << KuLogStream::endLine;
            return int(i);
        }
    }
    return -1;
}

Kqtg2dViewer::tFormatList Kqtg2dViewer::getTargetFormatList(KipImageFormat* sourceFormat) const
{
    if (!m_converter)
        return {};
    // A private copy that nobody hears of: its notifications would reach this viewer again.
    KipImageConverter copy(*m_converter);
    // All three notification sources of the copy are cut.
    copy.KipImageConverter::tFormatsChangedSource::disconnectAllSinks();
    copy.KuSerializableObject<KipImageConverter::tConfig>::tCurrentSetSource::disconnectAllSinks();
    copy.KuSerializableObject<KipImageConverter::tConfig>::tDefaultsSetSource::disconnectAllSinks();
    KipImageFormat source = copy.getcrSourceFormat();
    // With raw Bayer shown as grey, the copy is given the grey source, so its targets are those
    // for grey.
    if (m_rawBayerAsGray && source.isBayer(true, false)) {
        source = asGrayFormat(source);
        copy.setSourceFormat(source);
    }
    if (sourceFormat)
        *sourceFormat = source;
    return copy.getcrTargetFormatList();
}

bool Kqtg2dViewer::updateSurfaces()
{
    // Copied before deleteSurface, so a changed format can be detected.
    const KipImageFormat previous = getcrFormat();
    deleteSurface();
    if (!m_screen || !m_converter)
        return false;

    KipImageFormat source;
    const tFormatList targets = getTargetFormatList(&source);
    if (targets.empty() || !targets.front().getSize().isValid())
        throw KxqtBase("Kqtg2dViewer::updateSurfaces failed, target format list is empty", this);

    // The primary surface takes the widget's size. Failures are logged once until a later success
    // resets m_errorReported.
    if (!m_screen->initPrimarySurface(toKuSize(size()), m_vsync)) {
        if (!m_errorReported)
            kuLogW << "Kqtg2dViewer::updateSurfaces ignored failing initPrimarySurface" << KuLogStream::endLine;
        m_errorReported = true;
        return false;
    }
    const Kg2dScreen::tFormatList& offscreen = m_screen->getcrOffscreenSurfaceFormatList();
    if (offscreen.empty()) {
        if (!m_errorReported)
            kuLogW << "Kqtg2dViewer::updateSurfaces ignored empty offscreen surface format list" << KuLogStream::endLine;
        m_errorReported = true;
        return false;
    }
    m_errorReported = false;
    const uint32_t primaryColor = getcrPrimaryFormat().getColorFormat();
    kuLogI << "Kqtg2dViewer::updateSurfaces primary color format=" << kip::toString(kip::eColorFormat(primaryColor))
           << KuLogStream::endLine;

    // Grey first when preferred, then the target needing no colour conversion, then the one of the
    // primary surface, then all in the converter's order (duplicates do no harm).
    tFormatList candidates = targets;
    // With grey preferred, insertions start after the converter's first target, which stays first.
    // Targets [A, B, C] with B in the source's colour and C in the primary's give [B, C, A, B, C]
    // without the preference.
    size_t position = m_converter->KuPropertyInterface::getValue<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>() ? 1 : 0;
    for (const KipImageFormat& target : targets) {
        if (target.getColorFormat() == source.getColorFormat()) {
            candidates.insert(candidates.begin() + std::ptrdiff_t(std::min(position, candidates.size())), target);
            ++position;
        }
        if (target.getColorFormat() == primaryColor)
            candidates.insert(candidates.begin() + std::ptrdiff_t(std::min(position, candidates.size())), target);
    }

    for (const KipImageFormat& candidate : candidates) {
        // The first candidate whose colour format the screen offers for offscreen surfaces wins.
        const auto entry = kip::findColorFormat(offscreen, candidate.getColorFormat());
        if (entry == offscreen.end())
            continue;
        KipImageFormat surfaceFormat = candidate;
        // The offscreen entry's mirror bits are toggled into the candidate's modifier.
        surfaceFormat.setModifier(candidate.getModifier() ^
                                  (entry->getModifier() & (kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED)));
        kuLogI << "Kqtg2dViewer::updateSurfaces surface format=" << surfaceFormat << KuLogStream::endLine;
        m_surface.reset(m_screen->createOffscreenSurface(surfaceFormat));
        // Only a changed format is signalled; the scroll viewer then reruns resizeProp.
        if (surfaceFormat != previous)
            emit signalSurfaceFormatChanged();
        slotUpdateCoordiateStatusWidget();
        return true;
    }

    kuLogE << "Kqtg2dViewer::updateSurfaces failed, offscreen_surface_format_list:" << KuLogStream::endLine;
    for (const KipImageFormat& format : offscreen)
        kuLogE << format << KuLogStream::endLine;
    // Every failure after the logged list ends in KxqtBase.
    throw KxqtBase("Kqtg2dViewer::updateSurfaces failed, no suitable conversion found", this);
}

bool Kqtg2dViewer::showImage(KipImage& image)
{
    try {
        // The image is copied unless it is the kept image itself, as it is in refresh.
        if (!m_keptImage || &*m_keptImage != &image)
            m_keptImage.emplace(image);
        const KipImage& kept = *m_keptImage;
        // An image without colour format is nothing to draw and counts as success.
        if (kept.getColorFormat() == kip::UNDEFINED_COLORFORMAT)
            return true;
        if (!m_surface && !updateSurfaces())
            return false;

        // Raw Bayer shown as grey: the same pixels read as a grey image.
        std::optional<KipImage> grayView;
        if (m_rawBayerAsGray && kept.getFormat().isBayer(true, false)) {
            const KipImageFormat gray = asGrayFormat(kept.getFormat());
            // The LUT is passed only when its length fits the grey format.
            if (kept.getLutBuffer().getLength() == gray.getLutSize())
                grayView.emplace(gray, kept.getPitch(), kept.getDataBuffer(), kept.getLutBuffer());
            else
                grayView.emplace(gray, kept.getPitch(), kept.getDataBuffer());
        }
        const KipImage& source = grayView ? *grayView : kept;

        bool hadSource;
        {
            // Unlocked on every path, a throwing converter included, so the next image can lock it.
            Kg2dSurfaceLock lock(*m_surface);
            KipImageConverter::convertImageDirect(source, lock.image());
            // Read before overwriting: the first image after a reset also updates the coordinate
            // label.
            hadSource = m_sourceFormat.getColorFormat() != kip::UNDEFINED_COLORFORMAT;
            m_sourceFormat = source.getFormat();
        }
        m_errorReported = false;
        if (!hadSource)
            slotUpdateCoordiateStatusWidget();
        return true;
    } catch (const KxG2dSurface& e) {
        if (!m_errorReported)
            kuLogW << "ignoring viewer KxG2dSurface: " << e.what() << KuLogStream::endLine;
        m_errorReported = true;
        return false;
    } catch (const KxG2dScreen& e) {
        if (!m_errorReported)
            kuLogW << "ignoring viewer KxG2dScreen: " << e.what() << KuLogStream::endLine;
        m_errorReported = true;
        return false;
    } catch (const KxqtBase&) {
        // KxqtBase from updateSurfaces ends the call quietly.
        return false;
    }
}

const KipImageFormat& Kqtg2dViewer::getcrFormat() const
{
    return m_surface ? m_surface->getcrFormat() : emptyFormat();
}

const KipImageFormat& Kqtg2dViewer::getcrPrimaryFormat() const
{
    if (m_screen && m_screen->getPrimarySurface())
        return m_screen->getPrimarySurface()->getcrFormat();
    return emptyFormat();
}

bool Kqtg2dViewer::canStretch() const
{
    return m_screen && m_screen->isScalable();
}

bool Kqtg2dViewer::isImageShown() const
{
    // Shown only with a screen, a surface, a converted image and a display size of at least 1x1.
    return m_screen && m_surface && m_sourceFormat.getColorFormat() != kip::UNDEFINED_COLORFORMAT &&
           m_displaySize.width() >= 1 && m_displaySize.height() >= 1;
}

void Kqtg2dViewer::paintEvent(QPaintEvent* event)
{
    const KuRect<int> destination = toKuRect(event->rect());
    if (!m_screen || !m_screen->getPrimarySurface())
        return;
    // A missing surface is rebuilt here by showing the kept image.
    if (!m_surface && !showImage(keptImage()))
        return;
    if (!isImageShown()) {
        m_screen->clear();
        return;
    }

    const KipImageFormat& format = getcrFormat();
    const double w = format.getWidth();
    const double h = format.getHeight();
    const double dw = m_displaySize.width();
    const double dh = m_displaySize.height();
    // The visible part in surface pixels: offset and widget size scaled by surface size over
    // display size. A surface 640 wide on a display 1280 wide with offset 200 and widget width 600
    // gives x = 100 and width 300.
    KuRect<double> source(w * m_displayOffset.x() / dw, h * m_displayOffset.y() / dh, w * width() / dw,
                          h * height() / dh);
    // A single field sits half a line lower than its lines' numbers say, unless the surface
    // mirrors it vertically.
    const uint32_t fieldBits = m_sourceFormat.getModifier() & (kip::INTERLACED_FIELD0 | kip::INTERLACED_FIELD1);
    if (fieldBits) {
        const bool field1 = (m_sourceFormat.getModifier() & kip::INTERLACED_FIELD1) != 0;
        const bool mirrored = (format.getModifier() & kip::VERTICAL_MIRRORED) != 0;
        if (field1 != mirrored)
            source.setY(source.y() - 0.5);
    }
    if (source.isEmpty() || destination.isEmpty())
        return;

    bool ok = m_screen->draw(m_surface.get(), source);
    if (ok) {
        Kg2dSurface* primary = m_screen->getPrimarySurface();
        // Post-render sinks see a QImage over the primary surface before the overlay is drawn.
        if (getSinkCount() > 0 && primary) {
            Kg2dSurfaceLock lock(*primary);
            QImage frame = wrapAsQImage(lock.image());
            call(Kqtg2dViewerPostRenderPayload{&frame});
        }
        drawOverlay();
        ok = ok && m_screen->present(destination);
    }
    if (ok)
        return;
    kuLogW << "Kqtg2dViewer::paintEvent draw failed" << KuLogStream::endLine;
    // After a failed draw, DDRAW7 also drops its offscreen format list. D3D9 and BUNNY drop the
    // surface, which the next paint rebuilds through showImage.
    switch (m_renderer) {
    case DDRAW7:
        m_screen->clearOffscreenSurfaceFormatList();
        deleteSurface();
        break;
    case D3D9:
    case BUNNY:
        deleteSurface();
        break;
    default:
        break;
    }
}

// Mode 0 maps without checks, mode 1 clamps into the image, and mode 2 gives -1 per axis outside
// it. A display 1280 wide over a surface 640 wide at offset 0 maps window x = 300 to 150.
KuPoint<double> Kqtg2dViewer::mapWindowToImage(const QPoint& windowPos, int mode) const
{
    const KuPoint<double> none(-1.0, -1.0);
    const double dw = m_displaySize.width();
    const double dh = m_displaySize.height();
    if (dw < 1 || dh < 1)
        return none;
    const double w = getcrFormat().getWidth();
    const double h = getcrFormat().getHeight();
    const double x = double(m_displayOffset.x() + windowPos.x()) * w / dw;
    const double y = double(m_displayOffset.y() + windowPos.y()) * h / dh;
    if (mode == 0)
        return KuPoint<double>(x, y);
    if (m_sourceFormat.getColorFormat() == kip::UNDEFINED_COLORFORMAT || windowPos.x() < 0 || windowPos.y() < 0)
        return none;
    if (mode == 1)
        return KuPoint<double>(std::clamp(x, 0.0, w - 1e-10), std::clamp(y, 0.0, h - 1e-10));
    return KuPoint<double>(x >= 0 && x < w ? x : -1.0, y >= 0 && y < h ? y : -1.0);
}

void Kqtg2dViewer::setOverlayRect(const KuRect<int>& rect, const std::string& label)
{
    m_overlayRect = rect;
    m_overlayLabel = label;
    update();
}

void Kqtg2dViewer::setDisplaySize(const KuSize<int>& size)
{
    m_displaySize = size;
    slotUpdateCoordiateStatusWidget();
    update();
}

void Kqtg2dViewer::setDisplayOffset(const KuPoint<int>& offset)
{
    m_displayOffset = offset;
    slotUpdateCoordiateStatusWidget();
    update();
}

// Display pixels per primary-surface pixel, or (0, 0) without a primary surface.
KuPoint<double> Kqtg2dViewer::getDisplayScale() const
{
    const KipImageFormat& primary = getcrPrimaryFormat();
    if (primary.getWidth() == 0 || primary.getHeight() == 0)
        return KuPoint<double>(0.0, 0.0);
    return KuPoint<double>(double(m_displaySize.width()) / primary.getWidth(),
                           double(m_displaySize.height()) / primary.getHeight());
}

void Kqtg2dViewer::drawOverlay()
{
    if (!m_overlayRect.isValid() || !m_screen || !m_screen->getPrimarySurface())
        return;
    Kg2dSurfaceLock lock(*m_screen->getPrimarySurface());
    QImage frame = wrapAsQImage(lock.image());

    // The region goes from source to surface coordinates, then to widget pixels through display
    // scale and offset. x = 50 on a surface 640 wide drawn 1280 wide with offset 100 gives
    // trunc(100 - 100 + 0.5) = 0.
    const KuRect<int> r = KipImageConverter::mapRoiToTarget(m_overlayRect, m_sourceFormat, getcrFormat());
    const double w = getcrFormat().getWidth();
    const double h = getcrFormat().getHeight();
    const double dw = m_displaySize.width();
    const double dh = m_displaySize.height();
    const double ox = m_displayOffset.x();
    const double oy = m_displayOffset.y();
    int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
    if (w != 0 && h != 0) {
        x1 = int(std::trunc(dw * r.x() / w - ox + 0.5));
        y1 = int(std::trunc(dh * r.y() / h - oy + 0.5));
        x2 = int(std::trunc(dw * (r.x() + r.width()) / w - ox + 0.5));
        y2 = int(std::trunc(dh * (r.y() + r.height()) / h - oy + 0.5));
    }

    QPainter painter(&frame);
    painter.setPen(QPen(QBrush(getBlinkColor()), 1.0, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin));
    // A 1-pixel pen with width (x2 - 1) - x1 covers columns x1 to x2 - 1, the region's last pixel
    // included.
    painter.drawRect(x1, y1, (x2 - 1) - x1, (y2 - 1) - y1);
    // The labels go above the region's upper left corner and below its lower right one; where one
    // would fall off the viewer's edge it is moved inside.
    const QString corner = QString("(%1,%2)").arg(r.x()).arg(r.y());
    const QPoint baseline(x1, y1 - 1);
    painter.drawText(baseline + shiftInside(painter.fontMetrics().boundingRect(corner).translated(baseline), frame.rect()),
                     corner);
    const QString size =
        QString("%3 (%1x%2)").arg(r.width()).arg(r.height()).arg(QString::fromStdString(m_overlayLabel));
    // n is one more than the scale's whole part, at least 2; scale 2.0 gives 3, so the size label
    // ends left of the corner pixel.
    const int n = int(std::trunc(std::max(getDisplayScale().x(), 1.0))) + 1;
    QRect box = painter.fontMetrics().boundingRect(size);
    box.moveRight((x2 - 1) - n);
    box.moveTop(y2 - 1);
    box.translate(shiftInside(box, frame.rect()));
    painter.drawText(box, Qt::AlignRight, size);
    painter.end();
}

QColor Kqtg2dViewer::getBlinkColor()
{
    return blink().color;
}

bool Kqtg2dViewer::poll()
{
    // The screen's event processing can ask for a repaint as well as the blink.
    bool repaintWanted = false;
    const bool ok = m_screen ? m_screen->processEvents(repaintWanted) : false;
    if (m_overlayRect.isValid()) {
        Blink& b = blink();
        if (!b.timer)
            b.timer = std::make_unique<KuTimer>();
        // The blink advances at most once per 100 ms, only while an overlay is set.
        if (b.timer->getElapsedMs() > 100.0) {
            b.timer->restart();
            // Through uint8_t the phase wraps from 112 to -128. Its absolute value runs 0..128..0
            // over 16 ticks.
            b.phase = int8_t(uint8_t(b.phase) + 16u);
            b.color = kqt::blinkColor(std::abs(int(b.phase)));
            repaintWanted = true;
        }
    }
    if (repaintWanted) {
        // The repaint is synchronous, so the new colour is drawn before poll returns.
        repaint();
        return true;
    }
    return ok;
}

void Kqtg2dViewer::slotCheckActiveScreen()
{
    QScreen* current = screen();
    // The widget's monitor as an index into the application's screens; an unchanged index does
    // nothing.
    const int n = current ? int(QGuiApplication::screens().indexOf(current)) : -1;
    if (n == m_desktopScreen)
        return;
    m_desktopScreen = n;
    if (n == -1) {
        kuLogW << "Kqtg2dViewer::slotUpdateScreen invalid screen" << KuLogStream::endLine;
        return;
    }
    // Stored for findDisplay; the screen is then rebuilt for the new monitor.
    m_desktopGeometry = toKuRect(current->geometry());
    if (m_screen) {
        updateScreen();
        refresh();
    }
}

void Kqtg2dViewer::slotUpdateCoordiateStatusWidget()
{
    // The cursor position is read directly, so every caller gets the current position whatever
    // event it came from.
    const QPoint position = mapFromGlobal(QCursor::pos());
    if (m_labels && m_labels->coordinates) {
        const KuPoint<double> p = mapWindowToImage(position, 2);
        if (p.x() >= 0 && p.y() >= 0)
            m_labels->coordinates->setText(QString("%1,%2").arg(int(p.x())).arg(int(p.y())));
        else
            m_labels->coordinates->setText(QString());
    }
    // Emitted even without labels.
    emit signalMouseHover(this, position);
}

KuEmpty Kqtg2dViewer::onCallback(const KipImageConverterFormatsChangedCallback& /*record*/)
{
    try {
        // The kept image belongs to the old formats; refresh then shows an empty one. Errors are
        // logged and ignored.
        m_keptImage.reset();
        refresh();
    } catch (const std::exception&) {
        kuLogE << "Kqtg2dViewer: KipImageConverterFormatsChangedCallback updateSurfaces failed (ignored)"
               << KuLogStream::endLine;
    }
    return KuEmpty();
}

KuEmpty Kqtg2dViewer::onCallback(const Kg2dScreenSdlEventCallback& record)
{
    dispatchSdlEvent(this, record.event);
    return KuEmpty();
}

void Kqtg2dViewer::keyPressEvent(QKeyEvent* event)
{
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_F8:
        // Shift+F8 switches D3D9 to BUNNY, and F8 without Shift switches back; other renderers are
        // left alone.
        if (shift && m_renderer == D3D9)
            setRenderer(BUNNY);
        else if (!shift && m_renderer == BUNNY)
            setRenderer(D3D9);
        event->accept();
        break;
    case Qt::Key_B:
        if (m_renderer == BUNNY) {
            if (const std::shared_ptr<Kg2dScreenFactory> factory = kg2dGetScreenFactory(BUNNY))
                factory->setDrawImage(m_screen.get(), shift);
        }
        event->accept();
        break;
    default:
        event->ignore();
        break;
    }
}

void Kqtg2dViewer::mouseMoveEvent(QMouseEvent* event)
{
    slotUpdateCoordiateStatusWidget();
    QWidget::mouseMoveEvent(event);
}

void Kqtg2dViewer::mouseReleaseEvent(QMouseEvent* event)
{
    slotUpdateCoordiateStatusWidget();
    if (event->button() == Qt::RightButton)
        emit signalMouseClickedRight(this, mapFromGlobal(QCursor::pos()));
    QWidget::mouseReleaseEvent(event);
}

void Kqtg2dViewer::leaveEvent(QEvent* event)
{
    if (m_labels && m_labels->coordinates)
        m_labels->coordinates->setText(QString());
    QWidget::leaveEvent(event);
}

void Kqtg2dViewer::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // Silent until initScreen has finished.
    if (m_focusSignalEnabled)
        emit signalFocusIn(this);
}

void Kqtg2dViewer::moveEvent(QMoveEvent* event)
{
    slotUpdateCoordiateStatusWidget();
    QWidget::moveEvent(event);
}

void Kqtg2dViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_screen) {
        // The surface is handed to the screen, which may replace it through the pointer. It is
        // taken back on both the normal and the throwing path.
        Kg2dSurface* surface = m_surface.release();
        bool recreated = false;
        try {
            recreated = m_screen->resizePrimarySurface(toKuSize(event->size()), &surface);
        } catch (...) {
            m_surface.reset(surface);
            throw;
        }
        m_surface.reset(surface);
        if (recreated) {
            // A recreated surface holds no image: resetting the source format makes showImage
            // treat its image as the first one.
            m_sourceFormat = KipImageFormat();
            showImage(keptImage());
        }
    }
    slotUpdateCoordiateStatusWidget();
}

void Kqtg2dViewer::closeEvent(QCloseEvent* event)
{
    kuLogI << "Kqtg2dViewer::closeEvent" << KuLogStream::endLine;
    event->accept();
}

QSize Kqtg2dViewer::sizeHint() const
{
    return toQSize(m_displaySize);
}

QPaintEngine* Kqtg2dViewer::paintEngine() const
{
    // No paint engine: the screen draws into the native window.
    return nullptr;
}

std::set<Kqtg2dViewer::eRenderer> Kqtg2dViewer::getAvailableRenderers()
{
    // QTIMAGE is always listed; the others only when their factory exists and reports itself
    // available.
    std::set<eRenderer> renderers{QTIMAGE};
    for (eRenderer r : {D3D9, DDRAW7, SDL, BUNNY}) {
        const std::shared_ptr<Kg2dScreenFactory> factory = kg2dGetScreenFactory(r);
        if (factory && factory->isAvailable())
            renderers.insert(r);
    }
    return renderers;
}
