#pragma once
// Corners at whole-pixel positions: local maxima of the smaller eigenvalue of the gradient
// structure tensor averaged over a square window. The centre of pixel (column i, row j) is at
// (i, j).

#include "image/analysis/kipcornerdetectorbase.h"

#include <cstdint>
#include <vector>

class KipLACCornerDetector : public KipCornerDetectorBase
{
public:
    struct tGradient
    {
        double gx = 0.0;
        double gy = 0.0;
    };

    // A corner's response must exceed threshold; the tensor is summed over
    // (2 windowHalfSize + 1)^2 pixels.
    KipLACCornerDetector(double threshold, uint32_t windowHalfSize);

    using KipCornerDetectorBase::detect;
    void detect() override;

    double getThreshold() const { return m_threshold; }
    uint32_t getWindowHalfSize() const { return m_windowHalfSize; }

    // Of the last detection, row-major, width x height entries: the Sobel gradients of the grey
    // values scaled by 1/8 (0 on the border rows and columns) and the responses (0 where the
    // window does not fit).
    const std::vector<tGradient>& getGradients() const { return m_gradients; }
    const std::vector<double>& getResponses() const { return m_responses; }

    // The smaller eigenvalue of the tensor [[sxx, sxy], [sxy, syy]]; never NaN for finite input.
    static double minEigenvalue(double sxx, double syy, double sxy);

    // Appends, in raster order, every (x, y) at least 5 pixels inside the width x height grid of
    // responses whose response exceeds threshold and is the maximum of its 11 x 11 neighbourhood:
    // responses above it and to its left may equal it, responses below and to its right (in its
    // own row and column included) must be smaller. Nothing when height < 11.
    static void selectCorners(const double* responses, int width, int height, double threshold,
                              std::vector<KipPoint2d>& corners);

private:
    double m_threshold;
    uint32_t m_windowHalfSize;
    std::vector<tGradient> m_gradients;
    std::vector<double> m_responses;
    // work rows reused across detections
    std::vector<uint8_t> m_grey;
    std::vector<double> m_columnSums;
    std::vector<double> m_rowSums;
};
