#pragma once
// Rendered concentric markers with known centres. Here pixel (i, j) covers [i, i + 1] x
// [j, j + 1] (the bicubic sampler's convention: its centre is (i + 0.5, j + 0.5)). A marker is a
// disc of radius radii[0] in four alternating quadrants (dark and light, so that the corner
// detector finds its centre) inside rings up to radii[k]; ring i + 1 lies between radii[i] and
// radii[i + 1]; ring greys alternate so that every ray crosses every edge.

#include "image/analysis/kippoint2d.h"
#include "image/kipimage.h"

#include <cmath>
#include <cstdint>
#include <vector>

struct MarkerSpec
{
    KipPoint2d center;
    std::vector<double> radii{8.0, 16.0, 24.0};
    std::vector<int> ringGreys{128, 0}; // between consecutive radii
    int dark = 0, light = 255;
};

inline KipImage renderMarkers(int w, int h, const std::vector<MarkerSpec>& markers, int background = 255,
                              int supersample = 6)
{
    KipImage image(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(w, h)));
    unsigned char* data = image.getDataBuffer().getPtr();
    auto value = [&](double x, double y) {
        for (const MarkerSpec& m : markers) {
            const double dx = x - m.center.x, dy = y - m.center.y;
            const double r = std::sqrt(dx * dx + dy * dy);
            if (r < m.radii[0])
                return (dx >= 0) == (dy >= 0) ? m.dark : m.light;
            for (size_t i = 1; i < m.radii.size(); ++i)
                if (r < m.radii[i])
                    return m.ringGreys[i - 1];
        }
        return background;
    };
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            double sum = 0.0;
            for (int b = 0; b < supersample; ++b)
                for (int a = 0; a < supersample; ++a)
                    sum += value(i + (a + 0.5) / supersample, j + (b + 0.5) / supersample);
            const uint8_t v = uint8_t(std::lround(sum / (supersample * supersample)));
            unsigned char* p = data + size_t(j) * image.getPitch() + size_t(i) * 4;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return image;
}
