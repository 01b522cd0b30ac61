#pragma once
// Edges of a grey profile: the inflection points, steeper than 5 grey levels per sample, of the
// natural cubic spline through the profile smoothed by a cubic smoothing spline. The smoothing
// system is kept while consecutive profiles differ in length by at most maxLengthChange samples:
// a longer profile is cut, a shorter one extended by its last sample, to the kept length.

#include "image/analysis/kip1dedgepointdetectionbase.h"
#include "image/analysis/kmsmoothingspline.h"

#include <cstdint>
#include <vector>

class Kip1DSplineEdgePointDetection : public Kip1DEdgePointDetectionBase
{
public:
    explicit Kip1DSplineEdgePointDetection(float smoothingParameter);

    // Profiles of fewer than three samples have no edges.
    std::vector<float> detect(const std::vector<float>& profile) override;

    // The length the smoothing system is set up for.
    uint32_t getProfileLength() const { return m_profileLength; }
    const KmSmoothingSpline& getSmoothingSpline() const { return m_spline; }

    uint32_t maxLengthChange = 5;

private:
    uint32_t m_profileLength = 0;
    std::vector<float> m_positions;
    KmSmoothingSpline m_spline;
};
