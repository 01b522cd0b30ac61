/*
 * Finds edges in a grey profile by smoothing it with a smoothing spline kept across calls. It then
 * takes the inflection points of a cubic spline through the smoothed samples and keeps the steep
 * ones, storing each slope magnitude in m_strengths in edge order.
 */
#include "image/analysis/kip1dsplineedgepointdetection.h"

#include "image/analysis/kmcubicsplineinterpolation.h"

#include <cmath>

Kip1DSplineEdgePointDetection::Kip1DSplineEdgePointDetection(float smoothingParameter)
{
    m_spline.smoothingParameter = smoothingParameter;
}

std::vector<float> Kip1DSplineEdgePointDetection::detect(const std::vector<float>& profile)
{
    m_strengths.clear();
    std::vector<float> edges;
    const size_t n = profile.size();
    const size_t l = m_profileLength;
    // Example with kept length 100 and maxLengthChange 5: a profile of 103 uses its first 100
    // samples. One of 97 is padded with three copies of its last sample. One of 106 or 0 sets up a
    // new system.
    if (n == l && l > 0) {
        m_spline.updateData(m_positions, profile);
    } else if (n > l && n - l <= maxLengthChange && l > 0) {
        m_spline.updateData(m_positions, std::vector<float>(profile.begin(), profile.begin() + std::ptrdiff_t(l)));
    } else if (n < l && l - n <= maxLengthChange && n > 0) {
        std::vector<float> extended(profile);
        extended.resize(l, profile.back());
        m_spline.updateData(m_positions, extended);
    } else {
        // a new system; fewer than three samples cannot be smoothed and have no edges
        m_profileLength = uint32_t(n);
        m_positions.resize(n);
        for (size_t i = 0; i < n; ++i)
            m_positions[i] = float(i);
        m_spline.setData(m_positions, profile);
    }
    // Tested on the kept length, so a 2-sample profile padded up to a kept length of 6 is still
    // searched.
    if (m_profileLength < 3)
        return edges;
    m_spline.smooth();

    KmCubicSplineInterpolation<float> spline;
    spline.samples = m_spline.smoothed();
    spline.dirty = true;
    for (float t : spline.inflectionPoints()) {
        const float g = std::fabs(spline.derivative(t));
        if (g > 5.0f) {
            m_strengths.push_back(g);
            edges.push_back(t);
        }
    }
    return edges;
}
