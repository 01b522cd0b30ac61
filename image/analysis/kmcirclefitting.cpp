/*
 * Fits a circle to points by minimising, with KmLMOptimizer and numeric derivatives, the residuals
 * distance to centre minus radius. fit uses the points of the last setPoints call, starts from
 * their centroid and mean distance, and stores centre, radius and error.
 */
#include "image/analysis/kmcirclefitting.h"

#include "image/analysis/kmlmoptimizer.h"
#include "image/analysis/kmnumericderivation.h"

#include <cmath>

// E.g. point (3, 4), centre (0, 0), radius 4 gives residual 1.
std::vector<double> KmCircleFitting::KmResidualFunction::operator()(const std::vector<double>& parameters) const
{
    std::vector<double> r(m_points.size());
    for (size_t k = 0; k < m_points.size(); ++k) {
        const double dx = m_points[k].x - parameters[0], dy = m_points[k].y - parameters[1];
        r[k] = std::sqrt(dx * dx + dy * dy) - parameters[2];
    }
    return r;
}

void KmCircleFitting::setPoints(const std::vector<std::pair<double, double>>& points)
{
    m_points.clear();
    for (const auto& [x, y] : points)
        m_points.push_back({x, y, 1.0});
    m_count = int32_t(points.size());
}

void KmCircleFitting::fit()
{
    // no points: no start values (they would divide by 0) and no residuals to fit
    if (m_count <= 0)
        return;
    double sx = 0.0, sy = 0.0;
    for (int32_t k = 0; k < m_count; ++k) {
        sx += m_points[size_t(k)].x;
        sy += m_points[size_t(k)].y;
    }
    // E.g. points (1, 0), (-1, 0), (0, 1), (0, -1) give centre (0, 0) and r0 = 1, already exact.
    const double inv = 1.0 / m_count;
    const double cx0 = sx * inv, cy0 = sy * inv;
    double sr = 0.0;
    for (int32_t k = 0; k < m_count; ++k) {
        const double dx = m_points[size_t(k)].x - cx0, dy = m_points[size_t(k)].y - cy0;
        sr += std::sqrt(dx * dx + dy * dy);
    }
    const double r0 = sr / m_count;

    using Optimizer = KmLMOptimizer<KmResidualFunction, KmNumericDerivation<KmResidualFunction>>;
    Optimizer optimizer(3, uint32_t(m_count), m_points);
    optimizer.setParameters({cx0, cy0, r0});
    optimizer.maxIterations = 5;
    optimizer.optimize();
    const std::vector<double> p = optimizer.getParameters();
    // The centre gets third coordinate 1.0, like the stored points.
    m_center = {p[0], p[1], 1.0};
    m_radius = p[2];
    m_error = optimizer.getError();
}
