#pragma once
// Fits a circle to 2D points by minimising their geometric distances to it (five
// Levenberg-Marquardt iterations from the centroid and the mean distance).

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class KmCircleFitting
{
public:
    struct tPoint
    {
        double x, y, w; // w is always 1.0
    };

    // Residuals of the fit for parameters (cx, cy, r): the distance of each point to the centre
    // minus the radius.
    class KmResidualFunction
    {
    public:
        using Records = std::vector<tPoint>;
        explicit KmResidualFunction(const Records& points) : m_points(points) {}
        std::vector<double> operator()(const std::vector<double>& parameters) const;

    private:
        Records m_points;
    };

    KmCircleFitting() = default;
    virtual ~KmCircleFitting() = default;

    void setPoints(const std::vector<std::pair<double, double>>& points);
    // With fewer than one point nothing is fitted.
    virtual void fit();

    std::array<double, 3> getCenter() const { return m_center; }
    double getRadius() const { return m_radius; }
    double getError() const { return m_error; }

private:
    std::vector<tPoint> m_points;
    int32_t m_count = 0;
    std::array<double, 3> m_center{0.0, 0.0, 0.0};
    double m_radius = 0.0;
    double m_error = 0.0;
};
