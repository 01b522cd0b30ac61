#pragma once
// Interface of the detectors of edges in a one-dimensional grey profile.

#include <vector>

class Kip1DEdgePointDetectionBase
{
public:
    virtual ~Kip1DEdgePointDetectionBase() = default;
    // Edge positions (fractional sample indices, ascending); strengths holds their slopes.
    virtual std::vector<float> detect(const std::vector<float>& profile) = 0;

    const std::vector<float>& getStrengths() const { return m_strengths; }

protected:
    std::vector<float> m_strengths;
};
