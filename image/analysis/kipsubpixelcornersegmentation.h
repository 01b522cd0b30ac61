#pragma once
// Moves whole-pixel corners to the stationary point of a quadratic surface fitted to the grey
// values around them, in passes with shrinking windows and allowed shifts. Corners whose fit
// fails, that move too far, leave the image or whose saddle measure is too weak are removed.
// The centre of pixel (column i, row j) is at (i, j).

#include "image/analysis/kipcornerdetectorbase.h"

#include <array>
#include <cstdint>
#include <vector>

class KipSubPixelCornerSegmentation : public KipCornerDetectorBase
{
public:
    // Keeps copies of the corners and of the image; maximum shift 6.0, window half-size 12,
    // minimum saddle measure 20.0.
    KipSubPixelCornerSegmentation(std::vector<KipPoint2d> corners, const KipImage& image);

    void setMinSaddle(double minSaddle) { m_minSaddle = minSaddle; }
    double getMinSaddle() const { return m_minSaddle; }
    double getMaxShift() const { return m_maxShift; }
    uint32_t getWindowHalfSize() const { return m_windowHalfSize; }

    using KipCornerDetectorBase::detect;
    // One refinement pass with the current settings, then removeDuplicates(5.0).
    void detect() override;

    // Five passes with the window half-sizes given, shifts below 20, 10, 5, 2 and 1 pixels, and
    // the minimum saddle measure only in the last pass; then removeCloseCorners(5.0). The object
    // keeps the settings of the last pass.
    void refine(const std::array<uint32_t, 5>& windowHalfSizes);

    // One pass over the corners in list order with the current settings.
    void refinePass();

    // Bilinear interpolation of the grey values at (x, y); 0.0 unless 0 <= x < width - 1 and
    // 0 <= y < height - 1.
    double sampleBilinear(double x, double y) const;

    // |det| of the summed second derivatives of the grey values over the 7 x 7 pixels around
    // (x, y), divided by 49; 0.0 unless (x, y) lies at least 4 pixels inside the image.
    double saddleMeasure(double x, double y) const;

    // Of every group of corners closer than distance, keeps the first (compares squared
    // distances).
    void removeDuplicates(double distance);

private:
    double m_maxShift = 6.0;
    uint32_t m_windowHalfSize = 12;
    std::vector<double> m_samples; // reused by every pass
};
