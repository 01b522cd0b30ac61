// The image analysis plug-in: its properties per analysis type, the chessboard outcomes on rendered
// boards, markers, and the points in a footer of their own.

#include "grabber/plugins/kgrbimageanalysisplugin.h"
#include "grabber/tests/plugintestrig.h"
#include "image/analysis/tests/chessboardimage.h"

#include <gtest/gtest.h>

using namespace grbtest;

namespace {

// A default rig with one image analysis plug-in added and switched on, plus shortcuts to read its
// properties.
struct AnalysisRig : PluginRig
{
    AnalysisRig()
    {
        plugin = add<KgrbImageAnalysisPlugin>();
        plugin->getPropertyReference(uint32_t(PROPID_PLUGIN_IMAGE_ANALYSIS_B)).set(true);
    }
    KuPropertyReference property(uint32_t id) { return plugin->getPropertyReference(id); }
    // The outcome of the last processed image, read as the plain enum value.
    unsigned long status() { return property(PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_E).get<unsigned long>(); }
    // The grid size found in the last image. It is 0 x 0 when no grid was accepted.
    KuSize<int> resultSize() { return property(PROPID_PLUGIN_IMAGE_ANALYSIS_RESULT_PATTERN_SIZE_I).get<KuSize<int>>(); }

    KgrbImageAnalysisPlugin* plugin = nullptr;
};

// A bounded board of columns x rows squares (inner corners one fewer each way) on light ground.
KgrbImage board(int columns, int rows, const KipImage::Buffer* footer = nullptr)
{
    // Squares 24 pixels wide, starting at 40.5. The half pixel puts the corners at 40.5 + 24k
    // exactly.
    ChessboardSpec spec;
    spec.square = 24.0;
    spec.origin = {40.5, 40.5};
    spec.columns = columns;
    spec.rows = rows;
    spec.supersample = 4;
    // A 40-pixel margin on every side. For 10 x 9 squares that is a 320 x 296 image with the board
    // spanning 40.5 to 280.5 across.
    const ChessboardImage rendered(columns * 24 + 80, rows * 24 + 80, spec);
    const KipImage& image = rendered.image();
    if (!footer)
        return KgrbImage(image, KgrbImageInfo());
    // Rebuilds the image around the given footer, so it arrives carrying that buffer as its footer
    // data.
    return KgrbImage(image.getFormat(), image.getPitch(), image.getDataBuffer(), image.getLutBuffer(), *footer,
                     KgrbImageInfo());
}

} // namespace

TEST(KgrbImageAnalysisPlugin, TypeDecidesWhichPropertiesAreShown)
{
    AnalysisRig rig;
    // By default the type is chessboard with a 9 x 8 reference.
    EXPECT_EQ(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E).get<unsigned long>(),
              (unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CHESSBOARD);
    EXPECT_EQ(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I).get<KuSize<int>>(), KuSize<int>(9, 8));
    const uint32_t chessboardOnly[] = {PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I,
                                       PROPID_PLUGIN_IMAGE_ANALYSIS_RESULT_PATTERN_SIZE_I,
                                       PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_COUNT,
                                       PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_GEOMETRY};
    for (uint32_t id : chessboardOnly)
        EXPECT_TRUE(rig.property(id).isValid()) << std::hex << id;
    // The marker edge count belongs to the marker type and is hidden for chessboards.
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_MARKER_EDGES_I).isValid());

    // The size is changed before switching type, so the switch back can show the withdrawn value
    // kept.
    rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I).set(KuSize<int>(5, 4));
    rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E).set((unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CONCENTRIC_MARKER);
    for (uint32_t id : chessboardOnly)
        EXPECT_FALSE(rig.property(id).isValid()) << std::hex << id;
    // Once shown, the marker edge count starts at 4.
    EXPECT_EQ(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_MARKER_EDGES_I).get<int>(), 4);

    // Back: the withdrawn size comes back with its value.
    rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E).set((unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CHESSBOARD);
    EXPECT_EQ(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I).get<KuSize<int>>(), KuSize<int>(5, 4));
}

TEST(KgrbImageAnalysisPlugin, ChessboardOutcomes)
{
    struct Case
    {
        const char* name;
        int columns, rows; // squares
        KuSize<int> reference;
        unsigned long status;
        KuSize<int> resultSize;
        size_t points;
    };
    // Corners are squares minus one each way. 10 x 9 squares give 9 x 8 = 72 corners, while 8 x 11
    // squares give 7 x 10 = 70, which fits no 9 x 8 reference and so leaves the result at 0 x 0.
    const Case cases[] = {
        {"9 x 8 corners", 10, 9, KuSize<int>(9, 8), PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS, KuSize<int>(9, 8), 72},
        // The grid counts the longer edge as its columns, so 72 corners 8 across and 9 down
        // arrange into 9 x 8 as well; against a reference of 8 x 9 that is the wrong geometry.
        {"8 x 9 corners", 9, 10, KuSize<int>(9, 8), PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS, KuSize<int>(9, 8), 72},
        {"72 corners against 8 x 9", 10, 9, KuSize<int>(8, 9), PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_GEOMETRY,
         KuSize<int>(9, 8), 72},
        {"70 corners", 8, 11, KuSize<int>(9, 8), PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_COUNT, KuSize<int>(0, 0), 70},
    };
    // A fresh rig per case, so no outcome or reference carries over from an earlier case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisRig rig;
        rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I).set(c.reference);
        KgrbImage image = board(c.columns, c.rows);
        rig.plugin->processImage(image);
        EXPECT_EQ(rig.status(), c.status);
        EXPECT_EQ(rig.resultSize(), c.resultSize);
        const std::vector<KipPoint2d> points = KgrbImageAnalysisPlugin::readPoints(image);
        EXPECT_EQ(points.size(), c.points);
        // 16 footer bytes per point, e.g. 72 points make 1152 bytes. A grid is written even when
        // its count or geometry is wrong.
        EXPECT_EQ(image.getFooterBuffer().getLength(), c.points * 16);
        // Points are the corners: the first lies on the lattice (24 pixels apart, from 40.5).
        ASSERT_FALSE(points.empty());
        // The tolerance of 0.3 pixels allows for the corner refinement on the supersampled board.
        EXPECT_NEAR(std::fmod(points[0].x - 40.5, 24.0), 0.0, 0.3);
        // The outcome lasts until the image is returned; the points stay with the image.
        rig.plugin->beforeUnlock(image);
        EXPECT_EQ(rig.status(), (unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_NONE);
        EXPECT_EQ(rig.resultSize(), KuSize<int>(0, 0));
        EXPECT_EQ(KgrbImageAnalysisPlugin::readPoints(image).size(), c.points);
    }
}

TEST(KgrbImageAnalysisPlugin, SuccessfulGridGivesItsPointsRowByRow)
{
    AnalysisRig rig;
    KgrbImage image = board(10, 9);
    rig.plugin->processImage(image);
    ASSERT_EQ(rig.status(), (unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS);
    const std::vector<KipPoint2d> points = KgrbImageAnalysisPlugin::readPoints(image);
    ASSERT_EQ(points.size(), 72u);
    // The first nine points form the top row of a 9 x 8 grid, each 24 pixels right of the one
    // before.
    for (size_t i = 0; i + 1 < 9; ++i)
        EXPECT_NEAR(points[i + 1].x - points[i].x, 24.0, 0.5) << i;
    // Point 9 starts the second row, one square below point 0.
    EXPECT_NEAR(points[9].y - points[0].y, 24.0, 0.5);
}

TEST(KgrbImageAnalysisPlugin, PointsGoToANewFooterNeverIntoTheCamerasData)
{
    AnalysisRig rig;
    // The camera's per-port data the image arrived with, as a writable view.
    KipImage::Buffer extra(82, static_cast<unsigned char>(0xA5));
    // A writable view onto extra's bytes, so any write through the image's footer would show up in
    // extra.
    const KipImage::Buffer view = extra.getModifyingRange(0, 82);
    // 8 x 11 squares make 70 corners, a wrong count that still writes its points.
    KgrbImage image = board(8, 11, &view);
    rig.plugin->processImage(image);
    ASSERT_EQ(rig.status(), (unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_COUNT);
    // 70 points at 16 bytes each is 1120 bytes, more than the 82 the view holds.
    EXPECT_EQ(image.getFooterBuffer().getLength(), 70u * 16u);
    EXPECT_FALSE(image.getFooterBuffer().sharesDataspace(extra));
    // Every camera byte still holds the pattern.
    for (uint32_t i = 0; i < 82; ++i)
        ASSERT_EQ(extra[i], 0xA5) << i;
}

TEST(KgrbImageAnalysisPlugin, NoMarkersIsStillASuccess)
{
    AnalysisRig rig;
    rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E).set((unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CONCENTRIC_MARKER);
    // A uniform grey image, in which no marker can be found.
    KgrbImage plain = makeImage(kip::GRAY_8_BYTE, 0, 120, 90, [](int, int) { return 128u; });
    rig.plugin->processImage(plain);
    EXPECT_EQ(rig.status(), (unsigned long)PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS);
    // An empty result writes no footer at all.
    EXPECT_EQ(plain.getFooterBuffer().getLength(), 0u);
}

TEST(KgrbImageAnalysisPlugin, RunLengthFormatsSwitchItOffAndLockIt)
{
    AnalysisRig rig;
    // A run-length encoded format switches analysis off and makes the switch read-only.
    rig.plugin->notifyFormat(KipImageFormat(kip::GRAY_8_BYTE, kip::RUN_LENGTH_ENCODED, KuSize<int>(30, 24)));
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_B).get<bool>());
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_B).isWritable());
    // An uncompressed format makes the switch writable again. Its value is not checked here.
    rig.plugin->notifyFormat(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(30, 24)));
    EXPECT_TRUE(rig.property(PROPID_PLUGIN_IMAGE_ANALYSIS_B).isWritable());
}
