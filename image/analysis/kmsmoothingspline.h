#pragma once
// Cubic smoothing spline with a given smoothing parameter p and unit weights (de Boor's
// formulation: p = 1 reproduces the samples, p = 0 gives the least-squares straight line). The
// banded system depends only on the positions; it is factorised once and reused while only the
// samples change.

#include <cstdint>
#include <map>
#include <vector>

class KmSmoothingSpline
{
public:
    // Stores the pairs (a repeated position keeps its last sample), then sets up and factorises
    // the system for these positions.
    void setData(const std::vector<float>& positions, const std::vector<float>& samples);
    // As setData when the number of positions differs from the knots'; otherwise replaces the
    // samples and keeps the factorised system.
    void updateData(const std::vector<float>& positions, const std::vector<float>& samples);
    // Computes the smoothed values from the samples. Needs at least three knots.
    void smooth();

    uint32_t knotCount() const { return m_n; }
    const std::map<float, float>& smoothed() const { return m_smoothed; }

    float smoothingParameter = 0.5f;

private:
    void setUp();

    uint32_t m_n = 0;
    std::vector<float> m_h;
    std::vector<float> m_system;   // per knot: diagonal, first and second upper band (factorised)
    std::vector<float> m_products; // per knot: the bands of Q^T Q
    std::vector<float> m_weights;
    std::map<float, float> m_data;
    std::map<float, float> m_smoothed;
};
