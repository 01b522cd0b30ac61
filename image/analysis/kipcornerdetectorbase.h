#pragma once
// Common base of the corner detectors: the image, the corners of the last detection and a name.

#include "image/analysis/kippoint2d.h"
#include "image/kipimage.h"

#include <string>
#include <vector>

class KipCornerDetectorBase
{
public:
    KipCornerDetectorBase() = default;
    KipCornerDetectorBase(const KipCornerDetectorBase&) = default;
    KipCornerDetectorBase& operator=(const KipCornerDetectorBase&) = default;
    virtual ~KipCornerDetectorBase();

    // Runs the detector on the kept image and replaces the corner list.
    virtual void detect() = 0;

    // Keeps the image (sharing its pixel buffer).
    void setImage(const KipImage& image);
    // setImage, then the detection.
    void detect(const KipImage& image);

    const std::vector<KipPoint2d>& getCorners() const { return m_corners; }
    const std::string& getName() const { return m_name; }

    // Of every group of corners closer than distance to each other, keeps the one that comes
    // first in the list.
    void removeCloseCorners(double distance);

protected:
    explicit KipCornerDetectorBase(std::string name) : m_name(std::move(name)) {}

    double m_minSaddle = 0.0; // used by the sub-pixel refinement only
    KipImage m_image;
    std::vector<KipPoint2d> m_corners;
    std::string m_name = "Default";
};
