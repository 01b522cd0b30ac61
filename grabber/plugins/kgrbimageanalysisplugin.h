#pragma once
// KgrbImageAnalysisPlugin: looks for a calibration pattern in each image of its port, either a
// chessboard of a given number of corners or concentric-circle markers, publishes the outcome as a
// status and a result size, and gives the image the found points while the application holds it.
//
// The points travel in a new footer buffer of the image, 16 bytes a point (x, then y, each a
// little-endian IEEE double): the footer an image arrived with may be a view of the camera's own
// per-port data, which is never written.

#include "foundation/properties/kupropertyenumval.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"
#include "image/analysis/kippoint2d.h"

#include <cstdint>
#include <string>
#include <vector>

class KgrbImageAnalysisPlugin : public KgrbPluginBase
{
public:
    // Parameters of the corner search: response threshold and window half-size of the corner
    // detector, and the window half-sizes of the five refinement passes.
    static constexpr double CORNER_THRESHOLD = 30.0;
    static constexpr uint32_t CORNER_WINDOW_HALF_SIZE = 3;
    static constexpr uint32_t REFINE_WINDOW_HALF_SIZE = 12;
    static constexpr uint32_t POINT_BYTES = 16;

    KgrbImageAnalysisPlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex);
    ~KgrbImageAnalysisPlugin() override;

    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    void notifyFormat(const KipImageFormat& format) override;
    void processImage(KgrbImage& image) override;
    void beforeUnlock(KgrbImage& image) override;

    // The points of an image's footer, as processImage wrote them.
    static std::vector<KipPoint2d> readPoints(const KipImage& image);

private:
    void withdrawTypeProperties();
    void analyseChessboard(const KipImage& argb, std::vector<KipPoint2d>& points);
    // Gives the image a new footer holding the points.
    static void attachPoints(KgrbImage& image, const std::vector<KipPoint2d>& points);

    KgrbProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_B> m_enable;
    KgrbProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E> m_type;
    KuPropertyEnumval<PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CHESSBOARD> m_typeChessboard;
    KuPropertyEnumval<PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CONCENTRIC_MARKER> m_typeMarker;
    KgrbProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I> m_referenceSize;
    KgrbProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_RESULT_PATTERN_SIZE_I> m_resultSize;
    KgrbProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_MARKER_EDGES_I> m_markerEdges;
    KgrbProperty<PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_E> m_status;
    KuPropertyEnumval<PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_NONE> m_statusNone;
    KuPropertyEnumval<PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS> m_statusSuccess;
    KuPropertyEnumval<PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_COUNT> m_statusWrongCount;
    KuPropertyEnumval<PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_GEOMETRY> m_statusWrongGeometry;
    std::vector<KipPoint2d> m_points;
};
