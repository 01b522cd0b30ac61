/*
 * Refines corners: refinePass fits a quadratic by least squares to bilinear samples on a window
 * around each corner and moves the corner to the quadratic's stationary point. A corner stays only
 * if the shift is below m_maxShift and the saddle measure there reaches m_minSaddle; otherwise it
 * is erased, keeping the others' order. detect runs one pass, refine five.
 */
#include "image/analysis/kipsubpixelcornersegmentation.h"

#include "image/analysis/kipgreyview.h"
#include "image/analysis/kmmatrix.h"

#include <cmath>
#include <new>
#include <utility>

namespace {

double bilinear(const KipGreyView& g, double x, double y)
{
    if (!(x >= 0.0 && x < double(g.width() - 1) && y >= 0.0 && y < double(g.height() - 1)))
        return 0.0;
    const int ix = int(x);
    const int iy = int(y);
    const double fx = x - ix;
    const double fy = y - iy;
    return fx * (fy * g(ix + 1, iy + 1) + (1.0 - fy) * g(ix + 1, iy)) +
           (1.0 - fx) * (fy * g(ix, iy + 1) + (1.0 - fy) * g(ix, iy));
}

double saddle(const KipGreyView& g, double x, double y)
{
    // Centres at ix ± 3 read their neighbours, so columns ix - 4 to ix + 4 are touched; x < width
    // - 4 keeps ix + 4 inside.
    if (!(x >= 4.0 && x < double(g.width() - 4) && y >= 4.0 && y < double(g.height() - 4)))
        return 0.0;
    const int ix = int(x);
    const int iy = int(y);
    double ixx = 0.0, iyy = 0.0, ixy = 0.0;
    for (int cy = iy - 3; cy <= iy + 3; ++cy)
        for (int cx = ix - 3; cx <= ix + 3; ++cx) {
            const int la = g(cx - 1, cy - 1), ma = g(cx, cy - 1), ra = g(cx + 1, cy - 1);
            const int lb = g(cx - 1, cy), mb = g(cx, cy), rb = g(cx + 1, cy);
            const int lc = g(cx - 1, cy + 1), mc = g(cx, cy + 1), rc = g(cx + 1, cy + 1);
            // ixx and iyy are second differences 1, -2, 1 smoothed by 1, 2, 1 across them, ixy
            // uses the four diagonal neighbours; all are scaled by 1/16.
            ixx += (la - 2 * ma + ra + 2 * (lb - 2 * mb + rb) + lc - 2 * mc + rc) * 0.0625;
            iyy += (la + 2 * ma + ra - 2 * (lb + 2 * mb + rb) + lc + 2 * mc + rc) * 0.0625;
            ixy += (ra - la + lc - rc) * 0.0625;
        }
    return std::fabs(ixx * iyy - ixy * ixy) * 0.02040816326530612;
}

// P = (A^T A)^-1 A^T for the design matrix A of the quadratic c0 dx^2 + c1 dx dy + c2 dy^2 +
// c3 dx + c4 dy + c5 over the offsets dy = -r..r (outer), dx = -r..r (inner).
KmMatrix<double> fitOperator(int r)
{
    // The design matrix has side^2 rows, which must fit uint32_t; r = 12 gives 625 rows.
    const uint64_t side = uint64_t(2 * int64_t(r) + 1);
    if (side * side > 0xFFFFFFFFu)
        throw std::bad_alloc();
    KmMatrix<double> a(uint32_t(side * side), 6);
    uint32_t row = 0;
    // Rows follow dy outer, dx inner, the order in which refinePass fills its samples; the two
    // must stay in step.
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx, ++row) {
            a(row, 0) = double(dx) * dx;
            a(row, 1) = double(dx) * dy;
            a(row, 2) = double(dy) * dy;
            a(row, 3) = dx;
            a(row, 4) = dy;
            a(row, 5) = 1.0;
        }
    const KmMatrix<double> at = a.transpose();
    KmMatrix<double> ata = at * a;
    ata.invert();
    return ata * at;
}

} // namespace

KipSubPixelCornerSegmentation::KipSubPixelCornerSegmentation(std::vector<KipPoint2d> corners,
                                                             const KipImage& image)
{
    m_corners = std::move(corners);
    m_image = image;
    m_minSaddle = 20.0;
}

double KipSubPixelCornerSegmentation::sampleBilinear(double x, double y) const
{
    const KipGreyView g(m_image);
    return g.valid() ? bilinear(g, x, y) : 0.0;
}

double KipSubPixelCornerSegmentation::saddleMeasure(double x, double y) const
{
    const KipGreyView g(m_image);
    return g.valid() ? saddle(g, x, y) : 0.0;
}

void KipSubPixelCornerSegmentation::detect()
{
    if (m_corners.empty())
        return;
    refinePass();
    removeDuplicates(5.0);
}

void KipSubPixelCornerSegmentation::refine(const std::array<uint32_t, 5>& windowHalfSizes)
{
    if (m_corners.empty())
        return;
    static constexpr double kMaxShift[5] = {20.0, 10.0, 5.0, 2.0, 1.0};
    // m_minSaddle is overwritten by every pass, so the caller's value is saved and restored only
    // for pass 4; passes 0 to 3 accept any saddle.
    const double minSaddle = m_minSaddle;
    for (int pass = 0; pass < 5; ++pass) {
        m_maxShift = kMaxShift[pass];
        m_minSaddle = pass == 4 ? minSaddle : 0.0;
        m_windowHalfSize = windowHalfSizes[size_t(pass)];
        refinePass();
    }
    removeCloseCorners(5.0);
}

void KipSubPixelCornerSegmentation::refinePass()
{
    const KipGreyView g(m_image);
    const int64_t r = m_windowHalfSize;
    // A corner's window fits only when r + 1 <= ix < w - r - 1: in a smaller image (or one that
    // cannot be read) every corner is removed and the fit is never set up.
    if (!g.valid() || 2 * r + 3 > g.width() || 2 * r + 3 > g.height()) {
        m_corners.clear();
        return;
    }
    const int ri = int(r);
    const int w = g.width();
    const int h = g.height();
    const KmMatrix<double> p = fitOperator(ri);
    const uint32_t n = p.getCols();
    m_samples.resize(n);
    double* b = m_samples.data();

    for (size_t i = 0; i < m_corners.size();) {
        KipPoint2d& corner = m_corners[i];
        const double x = corner.x;
        const double y = corner.y;
        bool keep = false;
        // truncation is defined only inside the int range; anything outside fails the bounds
        if (x > -1.0 && x < double(w) && y > -1.0 && y < double(h)) {
            const int ix = int(x);
            const int iy = int(y);
            // These bounds keep every sample x + dx, y + dy strictly inside bilinear's range, so
            // no sample falls back to 0.
            if (ix >= ri + 1 && ix < w - ri - 1 && iy >= ri + 1 && iy < h - ri - 1) {
                uint32_t k = 0;
                for (int dy = -ri; dy <= ri; ++dy)
                    for (int dx = -ri; dx <= ri; ++dx)
                        b[k++] = bilinear(g, x + dx, y + dy);
                double c[6];
                for (uint32_t row = 0; row < 6; ++row) {
                    const double* pr = p.data() + size_t(row) * n;
                    double sum = 0.0;
                    for (uint32_t j = 0; j < n; ++j)
                        sum += pr[j] * b[j];
                    c[row] = sum;
                }
                // Solves 2 c0 ox + c1 oy + c3 = 0 and c1 ox + 2 c2 oy + c4 = 0, dividing by c1, c2
                // and d. E.g. c0 = 0, c1 = 2, c2 = 1, c3 = -2, c4 = 0 gives d = -1, ox = -1, oy =
                // 1.
                if (c[1] != 0.0 && c[2] != 0.0) {
                    const double d = 2.0 * c[0] / c[1] - c[1] / (2.0 * c[2]);
                    if (d != 0.0) {
                        const double ox = (c[4] / (2.0 * c[2]) - c[3] / c[1]) / d;
                        const double oy = -(c[3] + 2.0 * c[0] * ox) / c[1];
                        if (std::sqrt(ox * ox + oy * oy) < m_maxShift) {
                            corner = {x + ox, y + oy};
                            // The saddle is measured at the moved position, so the last pass's
                            // m_minSaddle judges the refined corner.
                            keep = saddle(g, corner.x, corner.y) >= m_minSaddle;
                        }
                    }
                }
            }
        }
        if (keep)
            ++i;
        else
            m_corners.erase(m_corners.begin() + std::ptrdiff_t(i));
    }
}

void KipSubPixelCornerSegmentation::removeDuplicates(double distance)
{
    const double limit = distance * distance;
    for (size_t i = 0; i < m_corners.size(); ++i) {
        const KipPoint2d p = m_corners[i];
        for (size_t j = 0; j < m_corners.size();) {
            const double dx = m_corners[j].x - p.x;
            const double dy = m_corners[j].y - p.y;
            // Strict <: at 5.0, corners 3 and 4 pixels apart in x and y both stay. Earlier corners
            // never match, since each already erased everything near it, so i stays valid.
            if (j != i && dx * dx + dy * dy < limit)
                m_corners.erase(m_corners.begin() + std::ptrdiff_t(j));
            else
                ++j;
        }
    }
}
