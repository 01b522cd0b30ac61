#pragma once
// The point type the feature detectors exchange: image coordinates in pixels, x to the right and
// y downward.

struct KipPoint2d
{
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const KipPoint2d&, const KipPoint2d&) = default;
};
