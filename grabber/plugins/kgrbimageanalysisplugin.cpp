/*
 * Searches each image of one sensor port for a calibration pattern while the enable switch is on.
 * The image is first converted to 32-bit ARGB; then either chessboard corners are detected,
 * refined and matched into a grid, or concentric markers are segmented. The found points are
 * written into a new footer, 16 bytes per point, and readPoints decodes that same layout. The type
 * property decides which size, edge and status properties are published. beforeUnlock clears
 * status and result size after each image, so they only ever describe the latest processed image.
 */
#include "grabber/plugins/kgrbimageanalysisplugin.h"

#include "grabber/plugins/kgrbpluginsupport.h"
#include "image/analysis/kipconcentricmarkersegmentation.h"
#include "image/analysis/kipcornergrid.h"
#include "image/analysis/kiplaccornerdetector.h"
#include "image/analysis/kipsubpixelcornersegmentation.h"
#include "image/kipimageconverter.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr unsigned long CHESSBOARD = PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CHESSBOARD;
constexpr unsigned long MARKER = PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CONCENTRIC_MARKER;
constexpr unsigned long NONE = PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_NONE;
constexpr unsigned long SUCCESS = PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS;
constexpr unsigned long WRONG_COUNT = PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_COUNT;
constexpr unsigned long WRONG_GEOMETRY = PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_GEOMETRY;

// Stores the double's 64-bit pattern least significant byte first, so the footer is little-endian
// on any host; 1.0 (bits 0x3FF0000000000000) becomes bytes 00 00 00 00 00 00 F0 3F.
void putDouble(unsigned char* p, double value)
{
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(bits >> (8 * i));
}

// Reverses putDouble by rebuilding the bit pattern from byte 0 upward and reinterpreting it as a
// double.
double getDouble(const unsigned char* p)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(p[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

} // namespace

KgrbImageAnalysisPlugin::KgrbImageAnalysisPlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_IMAGE_ANALYSIS_B,
                     HOOK_PROCESS_IMAGE | HOOK_BEFORE_UNLOCK | HOOK_NOTIFY_FORMAT),
      m_enable(false, false, false, true, true, true), m_type(0ul, CHESSBOARD, CHESSBOARD, MARKER, 1ul, true),
      m_referenceSize(KuSize<int>(9, 8), KuSize<int>(9, 8), KuSize<int>(1, 1), KuSize<int>(32, 32),
                      KuSize<int>(1, 1), true),
      m_resultSize(KuSize<int>(0, 0)), m_markerEdges(4, 4, 1, 10, 1, true),
      m_status(NONE, NONE, NONE, WRONG_GEOMETRY, 1ul, false)
{
    addProperty(&m_enable);
    addProperty(&m_type);
    addProperty(&m_typeChessboard);
    addProperty(&m_typeMarker);
    addProperty(&m_status);
    addProperty(&m_statusNone);
    addProperty(&m_statusSuccess);
    addProperty(&m_statusWrongCount);
    addProperty(&m_statusWrongGeometry);
    // The type starts at 0 and is written to CHESSBOARD only after every property is registered,
    // so a write that arrives in onPropertySet as a change can publish the chessboard set.
    kgrbplugin::writeThrough(m_type, CHESSBOARD);
}

KgrbImageAnalysisPlugin::~KgrbImageAnalysisPlugin() = default;

void KgrbImageAnalysisPlugin::withdrawTypeProperties()
{
    removeProperty(&m_referenceSize);
    removeProperty(&m_resultSize);
    removeProperty(&m_markerEdges);
    removeProperty(&m_statusWrongCount);
    removeProperty(&m_statusWrongGeometry);
}

void KgrbImageAnalysisPlugin::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    // Other ids, and type writes that keep the old value, get the base handling; only a real type
    // change rebuilds the published set.
    if (id != PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E || !changed) {
        KgrbPluginBase::onPropertySet(id, previous, changed, result);
        return;
    }
    // Removing every type-specific property first means that switching type never leaves the other
    // pattern's properties visible.
    withdrawTypeProperties();
    if (kgrbStoredValue<unsigned long>(m_type) == CHESSBOARD) {
        addProperty(&m_referenceSize);
        addProperty(&m_resultSize);
        addProperty(&m_statusWrongCount);
        addProperty(&m_statusWrongGeometry);
    } else {
        addProperty(&m_markerEdges);
    }
}

void KgrbImageAnalysisPlugin::notifyFormat(const KipImageFormat& format)
{
    kgrbplugin::lockSwitch(m_enable, (format.getModifier() & kip::RUN_LENGTH_ENCODED) != 0);
}

void KgrbImageAnalysisPlugin::processImage(KgrbImage& image)
{
    if (!kgrbStoredValue<bool>(m_enable))
        return;
    // Both detectors receive the same ARGB layout whatever the sensor's own format.
    KipImageConverter converter;
    const KipImage argb = converter.convert(image, kip::ARGB_4X8_DWORD);
    // Clearing first means that stale points from an earlier image are never attached.
    m_points.clear();
    if (kgrbStoredValue<unsigned long>(m_type) == CHESSBOARD) {
        analyseChessboard(argb, m_points);
    } else {
        KipConcentricMarkerSegmentation markers(uint32_t(kgrbStoredValue<int>(m_markerEdges)));
        markers.setImage(argb);
        markers.segment();
        m_points = markers.getMarkerCenters();
        // The marker branch reports SUCCESS however many centres it finds, including none.
        m_status.setValue(SUCCESS);
    }
    // Points are attached to every enabled image; an empty result gives a zero-length footer.
    attachPoints(image, m_points);
}

void KgrbImageAnalysisPlugin::analyseChessboard(const KipImage& argb, std::vector<KipPoint2d>& points)
{
    // The detector of the landed corner services takes threshold and window half-size only.
    KipLACCornerDetector detector(CORNER_THRESHOLD, CORNER_WINDOW_HALF_SIZE);
    detector.detect(argb);
    KipSubPixelCornerSegmentation refinement(detector.getCorners(), argb);
    refinement.refine({REFINE_WINDOW_HALF_SIZE, REFINE_WINDOW_HALF_SIZE, REFINE_WINDOW_HALF_SIZE,
                       REFINE_WINDOW_HALF_SIZE, REFINE_WINDOW_HALF_SIZE});
    const std::vector<KipPoint2d>& refined = refinement.getCorners();
    const KuSize<int> reference = kgrbStoredValue<KuSize<int>>(m_referenceSize);
    // With a reference of 9 x 8, exactly 72 refined corners are needed; 71 gives WRONG_COUNT,
    // passes the corners on unmatched and leaves the result size as it was.
    if (refined.size() != size_t(reference.width()) * size_t(reference.height())) {
        m_status.setValue(WRONG_COUNT);
        points = refined;
        return;
    }
    KipCornerGrid grid(refined);
    grid.match();
    const KuSize<int> found(int(grid.columnCount()), int(grid.rowCount()));
    m_resultSize.setValue(found);
    // Grid-ordered points are handed out only when the matched column and row counts equal the
    // reference; otherwise the refined corners go out in detection order.
    if (found == reference) {
        m_status.setValue(SUCCESS);
        points = grid.points();
    } else {
        m_status.setValue(WRONG_GEOMETRY);
        points = refined;
    }
}

void KgrbImageAnalysisPlugin::attachPoints(KgrbImage& image, const std::vector<KipPoint2d>& points)
{
    // 72 corners need 72 × 16 = 1152 bytes.
    KipImage::Buffer footer(uint32_t(points.size() * POINT_BYTES));
    unsigned char* p = footer.getPtr();
    for (const KipPoint2d& point : points) {
        putDouble(p, point.x);
        putDouble(p + 8, point.y);
        p += POINT_BYTES;
    }
    // A new image object over the same pixels: assignment lets go of the old footer (a view of
    // the camera's data, possibly) instead of writing into it.
    const KgrbImage withPoints(image.getFormat(), image.getPitch(), image.getDataBuffer(), image.getLutBuffer(), footer,
                               image.getImageInfo());
    image = withPoints;
}

std::vector<KipPoint2d> KgrbImageAnalysisPlugin::readPoints(const KipImage& image)
{
    std::vector<KipPoint2d> points;
    const KipImage::Buffer& footer = image.getFooterBuffer();
    const unsigned char* p = footer.getConstPtr();
    // The bound drops a trailing partial record: a 20-byte footer yields one point from its first
    // 16 bytes.
    for (uint32_t offset = 0; offset + POINT_BYTES <= footer.getLength(); offset += POINT_BYTES)
        points.push_back({getDouble(p + offset), getDouble(p + offset + 8)});
    return points;
}

void KgrbImageAnalysisPlugin::beforeUnlock(KgrbImage& /*image*/)
{
    m_status.setValue(NONE);
    m_resultSize.setValue(KuSize<int>(0, 0));
}
