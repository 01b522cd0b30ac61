#pragma once
// Rendered chessboards with known corners for the corner detectors' tests and benchmarks.
// Pixel (i, j) covers [i - 0.5, i + 0.5] x [j - 0.5, j + 0.5], so its centre is (i, j); a pixel's
// grey value is the mean of supersampled points of the pattern (anti-aliasing), optionally blurred
// and with noise.

#include "image/analysis/kippoint2d.h"
#include "image/kipimage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

struct ChessboardSpec
{
    double square = 40.0;                    // side of a square, pixels
    double angle = 0.0;                      // rotation, degrees (y downward: clockwise on screen)
    KipPoint2d origin{100.5, 99.5};           // one corner of the lattice
    int dark = 40, light = 215;
    int supersample = 8;                     // samples per pixel side
    // 0: the pattern fills the plane; else a board of that many squares, the origin its corner at
    // board coordinates (0, 0), surrounded by light.
    int columns = 0, rows = 0;
    double blurSigma = 0.0;                  // Gaussian blur, pixels
    double noiseSigma = 0.0;                 // Gaussian noise, grey levels
    uint32_t seed = 1;
};

class ChessboardImage
{
public:
    ChessboardImage(int width, int height, const ChessboardSpec& spec) : m_w(width), m_h(height), m_spec(spec)
    {
        const double rad = spec.angle * 3.14159265358979323846 / 180.0;
        m_c = std::cos(rad);
        m_s = std::sin(rad);
        render();
    }

    const KipImage& image() const { return m_image; }
    const std::vector<double>& grey() const { return m_grey; }

    // Lattice corners (inner corners of a bounded board) at least margin pixels inside the image:
    // margin <= x <= width - 1 - margin, likewise y.
    std::vector<KipPoint2d> corners(double margin) const
    {
        std::vector<KipPoint2d> out;
        const int extent = int(std::ceil((m_w + m_h) / m_spec.square)) + 2;
        for (int j = -extent; j <= extent; ++j)
            for (int i = -extent; i <= extent; ++i) {
                if (m_spec.columns && (i < 1 || i >= m_spec.columns || j < 1 || j >= m_spec.rows))
                    continue;
                const KipPoint2d p = toImage(i * m_spec.square, j * m_spec.square);
                if (p.x >= margin && p.x <= m_w - 1 - margin && p.y >= margin && p.y <= m_h - 1 - margin)
                    out.push_back(p);
            }
        return out;
    }

    KipPoint2d toImage(double u, double v) const
    {
        return {m_spec.origin.x + u * m_c - v * m_s, m_spec.origin.y + u * m_s + v * m_c};
    }

private:
    double pattern(double x, double y) const
    {
        const double dx = x - m_spec.origin.x, dy = y - m_spec.origin.y;
        const double u = (dx * m_c + dy * m_s) / m_spec.square;
        const double v = (-dx * m_s + dy * m_c) / m_spec.square;
        const double fu = std::floor(u), fv = std::floor(v);
        if (m_spec.columns && (fu < 0 || fu >= m_spec.columns || fv < 0 || fv >= m_spec.rows))
            return m_spec.light;
        return (int64_t(fu) + int64_t(fv)) % 2 == 0 ? m_spec.dark : m_spec.light;
    }

    void render()
    {
        const int n = m_spec.supersample;
        m_grey.assign(size_t(m_w) * m_h, 0.0);
        for (int j = 0; j < m_h; ++j)
            for (int i = 0; i < m_w; ++i) {
                double sum = 0.0;
                for (int b = 0; b < n; ++b)
                    for (int a = 0; a < n; ++a)
                        sum += pattern(i - 0.5 + (a + 0.5) / n, j - 0.5 + (b + 0.5) / n);
                m_grey[size_t(j) * m_w + i] = sum / (n * n);
            }
        if (m_spec.blurSigma > 0.0)
            blur();
        std::mt19937 rng(m_spec.seed);
        std::normal_distribution<double> noise(0.0, m_spec.noiseSigma > 0.0 ? m_spec.noiseSigma : 1.0);
        m_image = KipImage(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(m_w, m_h)));
        unsigned char* data = m_image.getDataBuffer().getPtr();
        for (int j = 0; j < m_h; ++j) {
            unsigned char* p = data + size_t(j) * m_image.getPitch();
            for (int i = 0; i < m_w; ++i, p += 4) {
                double g = m_grey[size_t(j) * m_w + i];
                if (m_spec.noiseSigma > 0.0)
                    g += noise(rng);
                const int v = int(std::lround(std::fmin(255.0, std::fmax(0.0, g))));
                p[0] = p[1] = p[2] = uint8_t(v);
                p[3] = 255;
            }
        }
    }

    // Separable Gaussian, edges clamped.
    void blur()
    {
        const double sigma = m_spec.blurSigma;
        const int radius = int(std::ceil(3 * sigma));
        std::vector<double> k(size_t(2 * radius + 1));
        double total = 0.0;
        for (int i = -radius; i <= radius; ++i)
            total += k[size_t(i + radius)] = std::exp(-0.5 * i * i / (sigma * sigma));
        for (double& v : k)
            v /= total;
        std::vector<double> tmp(m_grey.size());
        for (int j = 0; j < m_h; ++j)
            for (int i = 0; i < m_w; ++i) {
                double s = 0.0;
                for (int t = -radius; t <= radius; ++t)
                    s += k[size_t(t + radius)] * m_grey[size_t(j) * m_w + std::clamp(i + t, 0, m_w - 1)];
                tmp[size_t(j) * m_w + i] = s;
            }
        for (int j = 0; j < m_h; ++j)
            for (int i = 0; i < m_w; ++i) {
                double s = 0.0;
                for (int t = -radius; t <= radius; ++t)
                    s += k[size_t(t + radius)] * tmp[size_t(std::clamp(j + t, 0, m_h - 1)) * m_w + i];
                m_grey[size_t(j) * m_w + i] = s;
            }
    }

    int m_w, m_h;
    ChessboardSpec m_spec;
    double m_c = 1.0, m_s = 0.0;
    std::vector<double> m_grey;
    KipImage m_image;
};
