#include "image/analysis/kip1dsplineedgepointdetection.h"

#include "image/analysis/kmcubicsplineinterpolation.h"
#include "image/analysis/kmmatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(CubicSpline, Values)
{
    KmCubicSplineInterpolation<float> s;
    EXPECT_EQ(s.value(1.0f), 0.0);
    EXPECT_TRUE(s.inflectionPoints().empty());
    s.samples = {{0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 0.0f}};
    s.dirty = true;
    EXPECT_EQ(s.value(0.5f), 0.6875);
    EXPECT_EQ(s.value(1.5f), 0.6875);
    EXPECT_EQ(s.value(1.0f), 1.0); // on a knot: the piece on its left
    EXPECT_EQ(s.value(2.0f), 0.0);
    // M(1) = -3: the first piece is -0.5 t^3 + 1.5 t, continued beyond both ends
    EXPECT_EQ(s.value(-1.0f), -1.0);
    EXPECT_EQ(s.derivative(0.0f), 1.5f);
    EXPECT_EQ(s.derivative(1.0f), 0.0f);
    // beyond the last knot the last piece continues: 0.5 t^3 - 1.5 t^2 + 1 at t = 2
    EXPECT_EQ(s.value(3.0f), -1.0);

    // modifying the table and marking it recomputes
    s.samples[2.0f] = 2.0f;
    s.dirty = true;
    EXPECT_EQ(s.value(2.0f), 2.0);

    KmCubicSplineInterpolation<float> one;
    one.samples = {{3.0f, 7.0f}};
    EXPECT_EQ(one.value(1.0f), 7.0);
    EXPECT_EQ(one.value(5.0f), 7.0);
    EXPECT_EQ(one.derivative(1.0f), 0.0f);
}

TEST(CubicSpline, FindInterval)
{
    KmCubicSplineInterpolation<float> s;
    EXPECT_FALSE(s.findInterval(0.0f).found);
    s.samples = {{0.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 1.0f}, {3.0f, 1.0f}};
    const struct
    {
        float x;
        uint32_t interval;
        float knot;
    } cases[] = {{-5.0f, 0, 0.0f}, {0.0f, 0, 0.0f}, {0.5f, 0, 0.0f}, {1.0f, 0, 0.0f},
                 {1.5f, 1, 1.0f},  {3.0f, 2, 2.0f}, {9.0f, 2, 2.0f}};
    for (const auto& c : cases) {
        const auto in = s.findInterval(c.x);
        EXPECT_TRUE(in.found) << c.x;
        EXPECT_EQ(in.interval, c.interval) << c.x;
        EXPECT_EQ(in.knot, c.knot) << c.x;
    }
    KmCubicSplineInterpolation<float> one;
    one.samples = {{3.0f, 7.0f}};
    EXPECT_TRUE(one.findInterval(3.0f).found);
    EXPECT_FALSE(one.findInterval(4.0f).found);
}

TEST(CubicSpline, InflectionPoints)
{
    KmCubicSplineInterpolation<float> s;
    s.samples = {{0.0f, 0.0f}, {1.0f, 0.0f}, {2.0f, 1.0f}, {3.0f, 1.0f}};
    EXPECT_EQ(s.inflectionPoints(), std::vector<float>{1.5f});
    KmCubicSplineInterpolation<float> line;
    line.samples = {{0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f}};
    EXPECT_TRUE(line.inflectionPoints().empty()); // a = 0 everywhere
}

std::vector<float> step(size_t low, size_t high, float a = 0.0f, float b = 255.0f)
{
    std::vector<float> p(low, a);
    p.insert(p.end(), high, b);
    return p;
}

TEST(SplineEdgePoints, Step)
{
    Kip1DSplineEdgePointDetection detector(0.5f);
    const std::vector<float> edges = detector.detect(step(15, 15));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_NEAR(edges[0], 14.5f, 1e-4);
    ASSERT_EQ(detector.getStrengths().size(), 1u);
    EXPECT_NEAR(detector.getStrengths()[0], 93.0f, 1.0f);

    EXPECT_TRUE(detector.detect(std::vector<float>(30, 80.0f)).empty());
    EXPECT_TRUE(detector.getStrengths().empty());
    // a falling edge counts the same
    const std::vector<float> falling = detector.detect(step(15, 15, 255.0f, 0.0f));
    ASSERT_EQ(falling.size(), 1u);
    EXPECT_NEAR(falling[0], 14.5f, 1e-4);
}

// The steepest inflection slope of a profile, measured on the detector's own smoothed samples.
float steepestInflection(const Kip1DSplineEdgePointDetection& detector)
{
    KmCubicSplineInterpolation<float> s;
    s.samples = detector.getSmoothingSpline().smoothed();
    float steepest = 0.0f;
    for (float t : s.inflectionPoints())
        steepest = std::max(steepest, std::fabs(s.derivative(t)));
    return steepest;
}

// The threshold is strict: a step of 5 then 15 samples whose height makes the inflection slope
// exactly 5.0 has no edge; the next larger height has one.
TEST(SplineEdgePoints, SlopeOfExactlyFiveIsNoEdge)
{
    const float height = 13.651926f; // found by scanning heights in float steps
    Kip1DSplineEdgePointDetection detector(0.5f);
    EXPECT_TRUE(detector.detect(step(5, 15, 0.0f, height)).empty());
    ASSERT_EQ(steepestInflection(detector), 5.0f);
    float steeper = height;
    do {
        steeper = std::nextafter(steeper, 100.0f);
        ASSERT_LT(steeper, height * 1.0001f);
        detector.detect(step(5, 15, 0.0f, steeper));
    } while (!(steepestInflection(detector) > 5.0f));
    EXPECT_EQ(detector.detect(step(5, 15, 0.0f, steeper)).size(), 1u);
}

// Up to five samples more or less reuse the system set up for the first length; six more set it
// up anew.
TEST(SplineEdgePoints, LengthChanges)
{
    Kip1DSplineEdgePointDetection detector(0.5f);
    detector.detect(step(15, 15));
    EXPECT_EQ(detector.getProfileLength(), 30u);
    // one sample longer: cut to 30, the extra sample (a second step) is ignored
    std::vector<float> longer = step(15, 15);
    longer.push_back(0.0f);
    EXPECT_EQ(detector.detect(longer).size(), 1u);
    EXPECT_EQ(detector.getProfileLength(), 30u);
    EXPECT_EQ(detector.getSmoothingSpline().knotCount(), 30u);
    // five shorter: extended by the last sample to 30
    const std::vector<float> shorter = detector.detect(step(15, 10));
    ASSERT_EQ(shorter.size(), 1u);
    EXPECT_NEAR(shorter[0], 14.5f, 1e-4);
    EXPECT_EQ(detector.getProfileLength(), 30u);
    // six longer: set up for 36
    detector.detect(step(15, 21));
    EXPECT_EQ(detector.getProfileLength(), 36u);
    EXPECT_EQ(detector.getSmoothingSpline().knotCount(), 36u);
    // too short to smooth: no edges, no failure
    EXPECT_TRUE(Kip1DSplineEdgePointDetection(0.5f).detect({1.0f, 200.0f}).empty());
}

// The banded factorisation and substitutions give what a dense solve of the same system gives:
// (6 (1 - p) Q^T Q + p R) u = Q^T y, smoothed = y - 6 (1 - p) Q u.
TEST(SplineEdgePoints, BandedSmoothingEqualsDenseSolve)
{
    for (float p : {0.5f, 0.2f, 0.9f}) {
        const uint32_t n = 17;
        std::mt19937 rng(uint32_t(p * 100));
        std::uniform_real_distribution<float> d(0.0f, 255.0f);
        std::vector<float> x(n), y(n);
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = float(i) + (i % 3 == 1 ? 0.25f : 0.0f); // uneven spacing
            y[i] = d(rng);
        }
        KmSmoothingSpline spline;
        spline.smoothingParameter = p;
        spline.setData(x, y);
        spline.smooth();

        const uint32_t k = n - 2;
        KmMatrix<double> q(n, k);
        std::fill(q.data(), q.data() + size_t(n) * k, 0.0);
        std::vector<double> h(n - 1);
        for (uint32_t i = 0; i + 1 < n; ++i)
            h[i] = double(x[i + 1]) - x[i];
        for (uint32_t c = 0; c < k; ++c) {
            const uint32_t i = c + 1;
            q(i - 1, c) = 1.0 / h[i - 1];
            q(i, c) = -1.0 / h[i] - 1.0 / h[i - 1];
            q(i + 1, c) = 1.0 / h[i];
        }
        KmMatrix<double> a = (6.0 * (1.0 - p)) * (q.transpose() * q);
        for (uint32_t c = 0; c < k; ++c) {
            const uint32_t i = c + 1;
            a(c, c) += 2.0 * p * (h[i - 1] + h[i]);
            if (c + 1 < k) {
                a(c, c + 1) += p * h[i];
                a(c + 1, c) += p * h[i];
            }
        }
        KmMatrix<double> yv(n, 1);
        for (uint32_t i = 0; i < n; ++i)
            yv(i, 0) = y[i];
        a.invert();
        const KmMatrix<double> u = a * (q.transpose() * yv);
        const KmMatrix<double> qu = q * u;
        uint32_t i = 0;
        for (const auto& [kx, ky] : spline.smoothed()) {
            EXPECT_EQ(kx, x[i]);
            EXPECT_NEAR(ky, y[i] - 6.0 * (1.0 - p) * qu(i, 0), 2e-3) << p << " " << i;
            ++i;
        }
        EXPECT_EQ(i, n);
    }
}

} // namespace
