/*
 * Tests the concentric marker segmenter, first end to end on rendered markers and then one stage
 * at a time: sampling radius, row ordering, marker fit acceptance, bicubic sampling and ray
 * casting. The segmenter is built with an edge count and given an image with setImage; segment()
 * must run before getMarkerCenters() has anything to return. The stage tests call the segmenter's
 * methods directly, mostly without segmenting. The row-ordering test calls orderInRows without any
 * segmenter.
 */
#include "image/analysis/kipconcentricmarkersegmentation.h"

#include "image/analysis/tests/markerimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Points = std::vector<KipPoint2d>;

// One rendered image: its size and the marker centres expected back, in the same order that
// getMarkerCenters returns them.
struct MarkerCase
{
    const char* name;
    int w, h;
    Points centres; // in reading order
};

class MarkerSegmentation : public testing::TestWithParam<MarkerCase>
{
};

// Renders a default marker at each expected centre, segments once, then compares centres pairwise
// by index within 0.05 px.
TEST_P(MarkerSegmentation, FindsCentres)
{
    const MarkerCase& c = GetParam();
    std::vector<MarkerSpec> specs;
    for (const KipPoint2d& p : c.centres) {
        MarkerSpec m;
        m.center = p;
        specs.push_back(m);
    }
    // The constructor argument is the edge count, as the FitMarker cases show; three edges is the
    // count used throughout.
    KipConcentricMarkerSegmentation segmentation(3);
    segmentation.setImage(renderMarkers(c.w, c.h, specs, 255, 4));
    segmentation.segment();
    const Points found = segmentation.getMarkerCenters();
    // Asserting the count first keeps the indexed comparisons below inside both vectors.
    ASSERT_EQ(found.size(), c.centres.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_NEAR(found[i].x, c.centres[i].x, 0.05) << i;
        EXPECT_NEAR(found[i].y, c.centres[i].y, 0.05) << i;
    }
    // a second run replaces the first
    if (c.centres.size() == 1) {
        // Segmenting the same image again must replace the centres, not append to them, so the
        // count stays 1 rather than becoming 2.
        segmentation.segment();
        EXPECT_EQ(segmentation.getMarkerCenters().size(), 1u);
    }
}

// Centres have fractions on both sides of .5 (60.3 and 55.7, 49.85 and 50.42), so sub-pixel
// estimates are checked in both directions.
INSTANTIATE_TEST_SUITE_P(
    Images, MarkerSegmentation,
    testing::Values(MarkerCase{"one", 120, 110, {{60.3, 55.7}}},
                    MarkerCase{"one_other_phase", 100, 100, {{49.85, 50.42}}},
                    MarkerCase{"four", 200, 190, {{50.2, 50.6}, {130.7, 52.1}, {48.4, 130.3}, {131.5, 129.8}}}),
    [](const testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

TEST(MarkerSegmentationStages, NoCornerNoMarker)
{
    MarkerSpec rings; // rings only: the disc is one grey, without quadrants
    rings.center = {50.3, 50.2};
    rings.dark = rings.light = 200;
    // The first image has no marker at all, the second only rings with dark equal to light;
    // neither may yield a centre.
    for (const KipImage& image : {renderMarkers(100, 100, {}), renderMarkers(100, 100, {rings})}) {
        KipConcentricMarkerSegmentation segmentation(3);
        segmentation.setImage(image);
        segmentation.segment();
        EXPECT_TRUE(segmentation.getMarkerCenters().empty());
    }
}

TEST(MarkerSegmentationStages, SamplingRadius)
{
    // With no other point, or only copies of p, the radius is 30. A neighbour 40 away gives 22. In
    // the last case (50, 10) sees distances 40 and 60 after dropping its zero-distance copies, and
    // the result is again 22, so the farther point does not change it.
    const KipConcentricMarkerSegmentation s(3);
    EXPECT_EQ(s.samplingRadius({10, 10}, {{10, 10}}), 30.0);
    EXPECT_EQ(s.samplingRadius({10, 10}, {}), 30.0);
    EXPECT_EQ(s.samplingRadius({10, 10}, {{10, 10}, {50, 10}}), 22.0);
    EXPECT_EQ(s.samplingRadius({50, 10}, {{10, 10}, {50, 10}, {50, 10}, {50, 70}}), 22.0); // zero distances skipped
}

TEST(MarkerSegmentationStages, OrderInRows)
{
    // Points whose y values differ by less than 15 share a row, sorted by x. A y gap of 15 or more
    // starts a new row. In rows_by_mean_y, (9, 20) and (3, 22) form one row, giving (3, 22), (9,
    // 20), which comes before the row (1, 104), (5, 100).
    const struct
    {
        const char* name;
        Points in, expected;
    } cases[] = {
        {"14.9_apart_one_row", {{50, 10}, {20, 24.9}}, {{20, 24.9}, {50, 10}}},
        {"15_apart_two_rows", {{50, 10}, {20, 25}}, {{50, 10}, {20, 25}}},
        {"rows_by_mean_y", {{5, 100}, {9, 20}, {1, 104}, {3, 22}}, {{3, 22}, {9, 20}, {1, 104}, {5, 100}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KipConcentricMarkerSegmentation::orderInRows(c.in), c.expected) << c.name;
}

// Points on the axes around (50, 50), repeated: exact distances, centroid exactly the centre.
std::vector<KipPoint2d> axisPoints(const std::vector<double>& distances)
{
    std::vector<KipPoint2d> p;
    // Each distance adds four points, one on each axis direction, so every group is symmetric and
    // the centroid is exactly (50, 50).
    for (double d : distances)
        for (const KipPoint2d dir : Points{{1, 0}, {0, 1}, {-1, 0}, {0, -1}})
            p.push_back({50 + d * dir.x, 50 + d * dir.y});
    return p;
}

// From axisPoints({3, 3, 3}) this drops the last two points of the third group. The ten left still
// lie on the radius 3 circle, but their mean is (50.3, 50.3), not the centre.
std::vector<KipPoint2d> firstTen(std::vector<KipPoint2d> p)
{
    p.resize(10);
    return p;
}

// Gives every point a strength of 50 and starts the centre at (49.5, 49.5), so a fitted centre of
// (50, 50) can be told from an untouched one.
KipConcentricMarker markerOf(const std::vector<std::vector<KipPoint2d>>& rings)
{
    KipConcentricMarker m;
    m.circlePoints = rings;
    for (const auto& r : rings)
        m.circleStrengths.emplace_back(r.size(), 50.0);
    m.center = {49.5, 49.5};
    return m;
}

// The cases mark the acceptance limits, all strict. Radial deviation from 5 is 0.5 in
// error_below_1 and exactly 1 in error_exactly_1. The inner radius is 2 or 2.5. The inner ring has
// 8 or 10 points. A three-edge marker with only one non-empty ring is rejected.
TEST(MarkerSegmentationStages, FitMarker)
{
    const struct
    {
        const char* name;
        uint32_t numEdges;
        std::vector<std::vector<KipPoint2d>> rings;
        bool accepted;
    } cases[] = {
        {"exact_ring", 1, {axisPoints({5, 5, 5})}, true},
        {"error_below_1", 1, {axisPoints({4.5, 5.5, 5, 5})}, true},
        {"error_exactly_1", 1, {axisPoints({4, 6, 5, 5})}, false},
        // three edges need two circles
        {"radius_exactly_2", 3, {axisPoints({2, 2, 2}), axisPoints({6, 6, 6}), {}}, false},
        {"radius_above_2", 3, {axisPoints({2.5, 2.5, 2.5}), axisPoints({6, 6, 6}), {}}, true},
        {"fewer_than_10_points", 3, {axisPoints({3, 3}), axisPoints({6, 6, 6}), {}}, false},
        {"ten_points", 3, {firstTen(axisPoints({3, 3, 3})), axisPoints({6, 6, 6}), {}}, true},
        {"one_ring_of_three_edges", 3, {axisPoints({6, 6, 6}), {}, {}}, false},
    };
    for (const auto& c : cases) {
        // A fresh segmenter per case, since the edge count sets how many circles are needed.
        const KipConcentricMarkerSegmentation s(c.numEdges);
        KipConcentricMarker m = markerOf(c.rings);
        EXPECT_EQ(s.fitMarker(m), c.accepted) << c.name;
        // Only accepted markers are checked: the fit must move the centre from (49.5, 49.5) to
        // (50, 50).
        if (c.accepted) {
            EXPECT_NEAR(m.center.x, 50.0, 1e-9) << c.name;
            EXPECT_NEAR(m.center.y, 50.0, 1e-9) << c.name;
        }
    }
}

// With one edge no circle is required; a marker whose only ring fails its own fit (radius 2) has
// no centre estimate and no residuals: it is rejected before any fit and keeps its centre.
TEST(MarkerSegmentationStages, NoSurvivingRingIsRejectedBeforeTheFit)
{
    const KipConcentricMarkerSegmentation s(1);
    // With one edge the minimum circle count is 0, yet the single failing ring still leaves
    // nothing to fit.
    EXPECT_EQ(s.getMinCircles(), 0u);
    for (const auto& rings : {std::vector<std::vector<KipPoint2d>>{axisPoints({2, 2, 2})},
                              std::vector<std::vector<KipPoint2d>>{{}}}) {
        KipConcentricMarker m = markerOf(rings);
        EXPECT_FALSE(s.fitMarker(m));
        // The rejected marker keeps the centre markerOf gave it.
        EXPECT_EQ(m.center, (KipPoint2d{49.5, 49.5}));
    }
}

TEST(MarkerSegmentationStages, SampleBicubic)
{
    // grey of pixel (i, j) = 2 i + 3 j (bytes differ: their mean is taken, not truncated)
    KipImage image(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(12, 10)));
    unsigned char* data = image.getDataBuffer().getPtr();
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 12; ++i) {
            unsigned char* p = data + size_t(j) * image.getPitch() + size_t(i) * 4;
            const int v = 2 * i + 3 * j;
            // The bytes v, v + 1, v + 1 have mean v + 2/3; a sampler that truncated the mean would
            // read v and miss by the offset below.
            p[0] = uint8_t(v);
            p[1] = uint8_t(v + 1);
            p[2] = uint8_t(v + 1);
            p[3] = 0;
        }
    KipConcentricMarkerSegmentation s(3);
    s.setImage(image);
    // pixel centres lie at (i + 0.5, j + 0.5): there the sample is the pixel's grey
    const double offset = 2.0 / 3.0;
    auto grey = [&](int i, int j) { return 2.0 * i + 3.0 * j + offset; };
    EXPECT_NEAR(s.sampleBicubic(4.5, 3.5), grey(4, 3), 1e-12);
    EXPECT_NEAR(s.sampleBicubic(2.5, 6.5), grey(2, 6), 1e-12);
    // between centres: the four by four weights of the kernel 1 - 2t^2 + |t|^3, 4 - 8|t| + 5t^2 - |t|^3
    auto k = [](double t) {
        t = std::fabs(t);
        return t < 1 ? 1 - 2 * t * t + t * t * t : t < 2 ? 4 - 8 * t + 5 * t * t - t * t * t : 0.0;
    };
    for (const KipPoint2d p : Points{{5.25, 6.75}, {2.0, 2.0}, {9.0, 7.0}, {6.9, 3.1}}) {
        // ix and iy index the pixel whose centre is at or before p; fx and fy are the fractions
        // past that centre. For (5.25, 6.75): ix = 4, fx = 0.75, iy = 6, fy = 0.25.
        const int ix = int(p.x - 0.5), iy = int(p.y - 0.5);
        const double fx = p.x - 0.5 - ix, fy = p.y - 0.5 - iy;
        double expected = 0.0;
        for (int b = -1; b <= 2; ++b)
            for (int a = -1; a <= 2; ++a)
                expected += k(fy - b) * k(fx - a) * grey(ix + a, iy + b);
        EXPECT_NEAR(s.sampleBicubic(p.x, p.y), expected, 1e-12) << p.x << ", " << p.y;
    }
    // On this 12 x 10 image samples are only taken for 2 <= x <= 9 and 2 <= y <= 7; just outside
    // that range the result is exactly 0.
    for (const KipPoint2d p : Points{{1.99, 5}, {9.01, 5}, {5, 1.99}, {5, 7.01}})
        EXPECT_EQ(s.sampleBicubic(p.x, p.y), 0.0) << p.x << ", " << p.y;
    // a line of n samples
    EXPECT_EQ(s.sampleLine({3, 3}, {9, 3}, 6).size(), 6u);
    EXPECT_TRUE(s.sampleLine({3, 3}, {3, 3}, 6).empty());
    EXPECT_TRUE(s.sampleLine({3, 3}, {9, 3}, 0).empty());
}

TEST(MarkerSegmentationStages, CastRays)
{
    MarkerSpec m;
    m.center = {60.3, 55.7};
    KipConcentricMarkerSegmentation s(3);
    s.setImage(renderMarkers(120, 110, {m}));
    // The start is half a pixel off the rendered centre. It uses 256 rays up to radius 30, and one
    // slot comes back per edge.
    const std::vector<KipRingCandidate> slots = s.castRays({59.8, 55.2}, 256, 30.0);
    ASSERT_EQ(slots.size(), 3u);
    const double radii[] = {8, 16, 24};
    for (size_t i = 0; i < 3; ++i) {
        // Each slot has more points than there are rays, and one strength per point.
        EXPECT_GT(slots[i].points.size(), 256u) << i;
        EXPECT_EQ(slots[i].points.size(), slots[i].strengths.size());
        // The mean radius of each slot's points must lie within 1 px of 8, 16 and 24 in turn.
        EXPECT_NEAR(slots[i].radiusSum / slots[i].points.size(), radii[i], 1.0) << i;
    }
    // no rays, or a radius below 1: empty slots
    for (const auto& empty : {s.castRays({59.8, 55.2}, 0, 30.0), s.castRays({59.8, 55.2}, 256, 0.99)}) {
        ASSERT_EQ(empty.size(), 3u);
        for (const auto& slot : empty)
            EXPECT_TRUE(slot.points.empty());
    }
}

} // namespace
