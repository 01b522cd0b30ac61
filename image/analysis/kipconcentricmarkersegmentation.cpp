/*
 * Finds markers made of concentric circles. Refined corners become candidate centres, ordered row
 * by row. Around each candidate, 2 × 256 rays are sampled bicubically and run through the spline
 * edge detector. Edge points are grouped into rings by their distance from the candidate, and
 * rings seen often enough fill numEdges slots. fitMarker fits a circle per slot, then a shared
 * centre with one radius per ring by minimising the KipConcentricCirclesResponse residuals. A
 * marker is kept only if the final error is below m_maxFitError.
 */
#include "image/analysis/kipconcentricmarkersegmentation.h"

#include "image/analysis/kipgreyview.h"
#include "image/analysis/kiplaccornerdetector.h"
#include "image/analysis/kipsubpixelcornersegmentation.h"
#include "image/analysis/kmcirclefitting.h"
#include "image/analysis/kmlmoptimizer.h"
#include "image/analysis/kmmatrix.h"
#include "image/analysis/kmnumericderivation.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace {

double distance(const KipPoint2d& a, const KipPoint2d& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Cubic convolution of the mean of the first three bytes; pixel centres at (i + 0.5, j + 0.5).
double bicubic(const KipGreyView& g, double x, double y)
{
    if (!g.valid())
        return 0.0;
    const int w = g.width(), h = g.height();
    // The taps reach one pixel before and two after the base pixel. Points nearer than 2 to the
    // left or top, or 3 to the right or bottom, therefore read 0 instead of leaving the image. NaN
    // coordinates fail every comparison and read 0 as well.
    if (!(x >= 2.0 && x <= w - 3.0 && y >= 2.0 && y <= h - 3.0))
        return 0.0;
    // Subtracting 0.5 moves to the pixel-centre grid. x = 10.7 gives base column 10 and fraction
    // 0.2, so columns 9 to 12 are weighted at offsets 1.2, 0.2, −0.8 and −1.8.
    const int ix = int(x - 0.5), iy = int(y - 0.5);
    const double fx = (x - 0.5) - ix, fy = (y - 0.5) - iy;
    auto grey = [&](int cx, int cy) {
        // Always reads three bytes per pixel, whatever bytesPerPixel says, so the view must have
        // at least three channels.
        const uint8_t* p = g.row(cy) + size_t(cx) * g.bytesPerPixel();
        return (double(p[0]) + p[1] + p[2]) / 3.0;
    };
    const double kx[4] = {cubicConvolutionWeight(fx + 1), cubicConvolutionWeight(fx), cubicConvolutionWeight(fx - 1),
                          cubicConvolutionWeight(fx - 2)};
    const double ky[4] = {cubicConvolutionWeight(fy + 1), cubicConvolutionWeight(fy), cubicConvolutionWeight(fy - 1),
                          cubicConvolutionWeight(fy - 2)};
    double rows[4];
    // Filters each of the four rows horizontally, then blends the four results with the vertical
    // weights.
    for (int r = 0; r < 4; ++r) {
        const int cy = iy - 1 + r;
        rows[r] = kx[0] * grey(ix - 1, cy) + kx[1] * grey(ix, cy) + kx[2] * grey(ix + 1, cy) + kx[3] * grey(ix + 2, cy);
    }
    return ky[0] * rows[0] + ky[1] * rows[1] + ky[2] * rows[2] + ky[3] * rows[3];
}

} // namespace

KipConcentricMarkerSegmentation::KipConcentricCirclesResponse::KipConcentricCirclesResponse(const Records& circles)
    : m_circles(circles)
{
    // The total sizes the residual vector and is the residual count given to the optimizer.
    for (const auto& c : circles)
        m_pointCount += uint32_t(c.size());
}

std::vector<double>
KipConcentricMarkerSegmentation::KipConcentricCirclesResponse::operator()(const std::vector<double>& parameters) const
{
    std::vector<double> r;
    r.reserve(m_pointCount);
    // Parameters 0 and 1 are the shared centre and 2 + i is the radius of circle i, so there must
    // be 2 + circle-count entries. Residuals follow circle order, then point order.
    const KipPoint2d centre{parameters[0], parameters[1]};
    for (size_t i = 0; i < m_circles.size(); ++i)
        for (const KipPoint2d& p : m_circles[i])
            r.push_back(distance(p, centre) - parameters[2 + i]);
    return r;
}

// The guard stops numEdges 0 from wrapping numEdges − 1 to a huge minimum circle count.
KipConcentricMarkerSegmentation::KipConcentricMarkerSegmentation(uint32_t numEdges)
    : m_numEdges(numEdges), m_minCircles(numEdges ? numEdges - 1 : 0)
{
}

std::vector<KipPoint2d> KipConcentricMarkerSegmentation::getMarkerCenters() const
{
    std::vector<KipPoint2d> centres;
    for (const KipConcentricMarker& m : m_markers)
        centres.push_back(m.center);
    return centres;
}

void KipConcentricMarkerSegmentation::segment()
{
    // Ordering first makes markers come out row by row, left to right, and lets each candidate see
    // every other one when its radius is chosen.
    const std::vector<KipPoint2d> candidates = orderInRows(findInitialCenters());
    m_markers.clear();
    for (const KipPoint2d& c : candidates) {
        const double radius = samplingRadius(c, candidates);
        // 256 gives rays every π/256 round a full turn; castRays keeps only rings with more than
        // 256 points.
        std::vector<KipRingCandidate> slots = castRays(c, 256, radius);
        KipConcentricMarker marker;
        for (KipRingCandidate& slot : slots) {
            // Every slot is copied, empty ones included, so circlePoints always has numEdges lists
            // and fitMarker drops the short ones.
            marker.circlePoints.push_back(std::move(slot.points));
            marker.circleStrengths.push_back(std::move(slot.strengths));
        }
        marker.center = c;
        if (fitMarker(marker))
            m_markers.push_back(std::move(marker));
    }
}

std::vector<KipPoint2d> KipConcentricMarkerSegmentation::findInitialCenters() const
{
    KipLACCornerDetector lac(30.0, 3);
    lac.detect(m_image);
    KipSubPixelCornerSegmentation refinement(lac.getCorners(), m_image);
    refinement.setMinSaddle(80.0);
    refinement.refine({8, 6, 6, 6, 6});
    return refinement.getCorners();
}

std::vector<KipPoint2d> KipConcentricMarkerSegmentation::orderInRows(const std::vector<KipPoint2d>& candidates)
{
    struct Row
    {
        std::vector<KipPoint2d> members;
        double sumY = 0.0;
        double mean() const { return sumY / double(members.size()); }
    };
    std::vector<Row> rows;
    // Rows form greedily: a candidate joins the first row whose running mean y is within 15, and
    // that mean moves as members join. Example: y = 100, 110, 120 in that order gives one row with
    // mean 105. 120 then starts a new row, since |105 − 120| is not below 15.
    for (const KipPoint2d& c : candidates) {
        Row* target = nullptr;
        for (Row& row : rows)
            if (std::fabs(row.mean() - c.y) < 15.0) {
                target = &row;
                break;
            }
        if (!target) {
            rows.emplace_back();
            target = &rows.back();
        }
        target->members.push_back(c);
        target->sumY += c.y;
    }
    // Exchange sorts, swapping whenever a later element is smaller, order each row by x and then
    // the rows by mean y. Equal keys may not keep their input order.
    for (Row& row : rows)
        for (size_t i = 0; i + 1 < row.members.size(); ++i)
            for (size_t j = i + 1; j < row.members.size(); ++j)
                if (row.members[j].x < row.members[i].x)
                    std::swap(row.members[i], row.members[j]);
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j)
            if (rows[j].mean() < rows[i].mean())
                std::swap(rows[i], rows[j]);
    std::vector<KipPoint2d> ordered;
    for (const Row& row : rows)
        ordered.insert(ordered.end(), row.members.begin(), row.members.end());
    return ordered;
}

double KipConcentricMarkerSegmentation::samplingRadius(const KipPoint2d& c,
                                                       const std::vector<KipPoint2d>& candidates) const
{
    // A lone candidate has no neighbour to keep clear of, so the default radius is used.
    if (candidates.size() < 2)
        return m_defaultSamplingRadius;
    double nearest = std::numeric_limits<double>::max();
    for (const KipPoint2d& other : candidates) {
        const double d = distance(c, other);
        // Zero distances skip the candidate itself and any exact duplicate of it.
        if (d != 0.0 && d < nearest)
            nearest = d;
    }
    // Half the gap keeps the rays off the neighbouring marker: a nearest neighbour at 40 gives
    // radius 22.
    return nearest * 0.5 + 2.0;
}

std::vector<KipRingCandidate> KipConcentricMarkerSegmentation::castRays(const KipPoint2d& origin, uint32_t n,
                                                                        double radius)
{
    // Slots start empty, so the result has numEdges entries even when fewer rings qualify or the
    // early return is taken.
    std::vector<KipRingCandidate> slots(m_numEdges);
    if (n == 0 || radius < 1.0)
        return slots;
    std::vector<KipRingCandidate> rings;
    const double pi = std::numbers::pi;
    const double step = pi / n;
    for (double theta = -pi; theta < pi; theta += step) {
        const KipPoint2d dir{std::cos(theta), std::sin(theta)};
        const KipPoint2d end{origin.x + radius * dir.x, origin.y + radius * dir.y};
        const double length = distance(end, origin);
        // One sample per whole pixel of ray: radius 22.4 gives 22 samples, spaced 22.4 / 22 ≈
        // 1.018 apart.
        const uint32_t count = uint32_t(length);
        const std::vector<float> profile = sampleLine(origin, end, count);
        if (profile.empty())
            continue;
        const std::vector<float> edges = m_edgeDetector.detect(profile);
        const std::vector<float>& strengths = m_edgeDetector.getStrengths();
        for (size_t e = 0; e < edges.size(); ++e) {
            // Turns the fractional sample index back into a distance along the ray; in the example
            // above, index 10 is 10.18 from the origin.
            const double along = edges[e] * length / count;
            const KipPoint2d p{origin.x + dir.x * along, origin.y + dir.y * along};
            const double d = distance(p, origin);
            KipRingCandidate* target = nullptr;
            // A point joins the first ring whose mean radius so far is within 2 of its own
            // distance; otherwise it starts a new ring with radiusSum set to that distance.
            for (KipRingCandidate& ring : rings)
                if (std::fabs(ring.radiusSum / double(ring.points.size()) - d) < 2.0) {
                    target = &ring;
                    break;
                }
            if (target) {
                target->points.push_back(p);
                target->strengths.push_back(strengths[e]);
                target->radiusSum += float(d);
            } else {
                rings.push_back({{p}, {double(strengths[e])}, float(d), origin});
            }
        }
    }
    size_t filled = 0;
    // Rings are taken in the order they were first seen, not by size or radius. Only rings with
    // more than n points, half the ray count, qualify, and qualifying rings beyond numEdges are
    // dropped.
    for (KipRingCandidate& ring : rings)
        if (ring.points.size() > n && filled < slots.size())
            slots[filled++] = std::move(ring);
    return slots;
}

std::vector<float> KipConcentricMarkerSegmentation::sampleLine(const KipPoint2d& a, const KipPoint2d& b,
                                                               uint32_t n) const
{
    std::vector<float> profile;
    const double length = distance(a, b);
    if (n == 0 || length < 1e-10)
        return profile;
    const KipPoint2d u{(b.x - a.x) / length, (b.y - a.y) / length};
    // Steps of length / n start at a and stop before b; each point uses bicubic's pixel-centre
    // convention.
    const double step = length / n;
    const KipGreyView g(m_image);
    for (double t = 0.0; t < length; t += step)
        profile.push_back(float(bicubic(g, a.x + t * u.x, a.y + t * u.y)));
    return profile;
}

double KipConcentricMarkerSegmentation::sampleBicubic(double x, double y) const
{
    const KipGreyView g(m_image);
    return bicubic(g, x, y);
}

bool KipConcentricMarkerSegmentation::fitMarker(KipConcentricMarker& marker) const
{
    KipConcentricCirclesResponse::Records circles;
    std::vector<double> start{0.0, 0.0};
    for (const std::vector<KipPoint2d>& points : marker.circlePoints) {
        // Rings with fewer than 10 points are skipped, which covers the empty slots.
        if (points.size() < 10)
            continue;
        std::vector<std::pair<double, double>> xy;
        for (const KipPoint2d& p : points)
            xy.emplace_back(p.x, p.y);
        KmCircleFitting circle;
        circle.setPoints(xy);
        circle.fit();
        // Written as a negation so a NaN radius from a degenerate fit is rejected too.
        if (!(circle.getRadius() > 2.0))
            continue;
        start[0] += circle.getCenter()[0];
        start[1] += circle.getCenter()[1];
        // start grows to (sum of x, sum of y, r1, r2, …). Radius i belongs to the i-th accepted
        // ring, which need not be slot i.
        start.push_back(circle.getRadius());
        circles.push_back(points);
    }
    // Without an accepted circle there is no centre estimate and nothing to fit (no residuals):
    // the marker is rejected before the fit.
    if (circles.size() < m_minCircles || circles.empty())
        return false;
    const double k = double(circles.size());
    start[0] /= k;
    start[1] /= k;
    marker.center = {start[0], start[1]};

    using Optimizer = KmLMOptimizer<KipConcentricCirclesResponse, KmNumericDerivation<KipConcentricCirclesResponse>>;
    const KipConcentricCirclesResponse response(circles);
    // Two centre parameters plus one radius per accepted circle, with one residual per point of
    // those circles.
    Optimizer optimizer(uint32_t(start.size()), response.pointCount(), circles);
    optimizer.setParameters(start);
    optimizer.optimize();
    const std::vector<double> p = optimizer.getParameters();
    marker.center = {p[0], p[1]};
    // The fitted centre is written even when the error test fails; segment then discards that
    // marker.
    return optimizer.getError() < m_maxFitError;
}
