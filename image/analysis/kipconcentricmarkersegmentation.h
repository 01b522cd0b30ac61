#pragma once
// Markers of concentric circles: candidate centres from the corner detectors, rays sampled
// bicubically around each, ring edges along the rays grouped by radius, a circle fit per ring and
// a common-centre fit of all rings. The bicubic sampler puts the centre of pixel (i, j) at
// (i + 0.5, j + 0.5), the corner detectors at (i, j); rays start at the corners' coordinates
// unchanged and the centres found are in the sampler's convention.

#include "image/analysis/kip1dsplineedgepointdetection.h"
#include "image/analysis/kippoint2d.h"
#include "image/kipimage.h"

#include <cstdint>
#include <vector>

struct KipConcentricMarker
{
    std::vector<std::vector<KipPoint2d>> circlePoints;  // one list per ring slot
    std::vector<std::vector<double>> circleStrengths;   // parallel to circlePoints
    KipPoint2d center;
};

struct KipRingCandidate
{
    std::vector<KipPoint2d> points;
    std::vector<double> strengths;
    float radiusSum = 0.0f;
    KipPoint2d origin;
};

class KipConcentricMarkerSegmentation
{
public:
    // Residuals of the common-centre fit: parameters (centre x, centre y, radius of each circle);
    // one residual per point, its distance from the centre minus its circle's radius.
    class KipConcentricCirclesResponse
    {
    public:
        using Records = std::vector<std::vector<KipPoint2d>>;
        explicit KipConcentricCirclesResponse(const Records& circles);
        std::vector<double> operator()(const std::vector<double>& parameters) const;
        uint32_t pointCount() const { return m_pointCount; }

    private:
        uint32_t m_pointCount = 0;
        Records m_circles;
    };

    explicit KipConcentricMarkerSegmentation(uint32_t numEdges);

    void setImage(const KipImage& image) { m_image = image; }
    // Finds the markers of the image, replacing those of an earlier run.
    void segment();
    std::vector<KipPoint2d> getMarkerCenters() const;

    // The stages, for tests and tools.

    // Refined corners of the image (threshold 30, minimum saddle measure 80).
    std::vector<KipPoint2d> findInitialCenters() const;
    // Rows of candidates whose y lie within 15 of the row's mean, each by x, rows by mean y.
    static std::vector<KipPoint2d> orderInRows(const std::vector<KipPoint2d>& candidates);
    // Half the distance to the nearest other candidate plus 2; 30 without another candidate.
    double samplingRadius(const KipPoint2d& c, const std::vector<KipPoint2d>& candidates) const;
    // numEdges ring slots from 2 n rays of length radius around origin.
    std::vector<KipRingCandidate> castRays(const KipPoint2d& origin, uint32_t n, double radius);
    // n samples from a towards b.
    std::vector<float> sampleLine(const KipPoint2d& a, const KipPoint2d& b, uint32_t n) const;
    // Cubic convolution of the grey values (mean of the first three bytes); 0 within 2 pixels of
    // the border.
    double sampleBicubic(double x, double y) const;
    // Fits the rings and the common centre; true when the marker is accepted.
    bool fitMarker(KipConcentricMarker& marker) const;

    uint32_t getNumEdges() const { return m_numEdges; }
    uint32_t getMinCircles() const { return m_minCircles; }
    const std::vector<KipConcentricMarker>& getMarkers() const { return m_markers; }

private:
    uint32_t m_numEdges;
    uint32_t m_minCircles;
    float m_defaultSamplingRadius = 30.0f;
    double m_maxFitError = 1.0;
    std::vector<KipConcentricMarker> m_markers;
    KipImage m_image;
    Kip1DSplineEdgePointDetection m_edgeDetector{0.5f};
};
