#include "image/analysis/kiplaccornerdetector.h"

#include "image/analysis/kipgreyview.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Grey values of all rows into out (width x height bytes); Bpp 0 reads the pixel size at run time.
template <uint32_t Bpp>
void greyRows(const KipGreyView& view, uint8_t* out)
{
    const size_t step = Bpp ? Bpp : view.bytesPerPixel();
    const int w = view.width();
    for (int y = 0; y < view.height(); ++y, out += w) {
        const uint8_t* p = view.row(y);
        for (int x = 0; x < w; ++x, p += step)
            out[x] = uint8_t((unsigned(p[0]) + p[1] + p[2]) / 3u);
    }
}

// 3 x 3 Sobel gradients of the grey values, scaled by 1/8; the sign runs from the right and lower
// neighbours to the left and upper ones. The integer sums are exact, so the doubles equal the
// sums of doubles.
void sobelRows(const uint8_t* grey, int w, int h, KipLACCornerDetector::tGradient* g)
{
    std::fill(g, g + w, KipLACCornerDetector::tGradient{});
    if (h > 1)
        std::fill(g + size_t(h - 1) * w, g + size_t(h) * w, KipLACCornerDetector::tGradient{});
    for (int y = 1; y < h - 1; ++y) {
        const uint8_t* a = grey + size_t(y - 1) * w;
        const uint8_t* b = a + w;
        const uint8_t* c = b + w;
        KipLACCornerDetector::tGradient* out = g + size_t(y) * w;
        out[0] = {};
        for (int x = 1; x < w - 1; ++x) {
            const int left = a[x - 1] + 2 * b[x - 1] + c[x - 1];
            const int right = a[x + 1] + 2 * b[x + 1] + c[x + 1];
            const int up = a[x - 1] + 2 * a[x] + a[x + 1];
            const int down = c[x - 1] + 2 * c[x] + c[x + 1];
            out[x].gx = double(left - right) * 0.125;
            out[x].gy = double(up - down) * 0.125;
        }
        if (w > 1)
            out[w - 1] = {};
    }
}

// Adds sign x (gx^2, gy^2, gx gy) of one gradient row to the column sums.
void addRowProducts(const KipLACCornerDetector::tGradient* g, int w, double sign, double* xx, double* yy,
                    double* xy)
{
    for (int x = 0; x < w; ++x) {
        xx[x] += sign * (g[x].gx * g[x].gx);
        yy[x] += sign * (g[x].gy * g[x].gy);
        xy[x] += sign * (g[x].gx * g[x].gy);
    }
}

// (sxx + syy)^2 - 4 (sxx syy - sxy^2) = (sxx - syy)^2 + 4 sxy^2 >= 0, but rounding can take it
// just below 0, where the square root would give NaN.
inline double smallerEigenvalue(double sxx, double syy, double sxy)
{
    const double trace = sxx + syy;
    const double discriminant = std::max(0.0, trace * trace - 4.0 * (sxx * syy - sxy * sxy));
    return 0.5 * trace - 0.5 * std::sqrt(discriminant);
}

} // namespace

KipLACCornerDetector::KipLACCornerDetector(double threshold, uint32_t windowHalfSize)
    : KipCornerDetectorBase("LAC"), m_threshold(threshold), m_windowHalfSize(windowHalfSize)
{
}

double KipLACCornerDetector::minEigenvalue(double sxx, double syy, double sxy)
{
    return smallerEigenvalue(sxx, syy, sxy);
}

void KipLACCornerDetector::detect()
{
    m_corners.clear();
    const KipGreyView view(m_image);
    if (!view.valid()) {
        m_gradients.clear();
        m_responses.clear();
        return;
    }
    const int w = view.width();
    const int h = view.height();
    const size_t n = size_t(w) * size_t(h);
    m_gradients.resize(n);
    m_responses.resize(n);
    m_grey.resize(n);

    switch (view.bytesPerPixel()) {
    case 4:
        greyRows<4>(view, m_grey.data());
        break;
    case 3:
        greyRows<3>(view, m_grey.data());
        break;
    default:
        greyRows<0>(view, m_grey.data());
        break;
    }
    sobelRows(m_grey.data(), w, h, m_gradients.data());

    // Window sums: column sums over 2r + 1 rows slide down, row sums over 2r + 1 columns slide
    // right. Every gradient is a multiple of 1/8 with |g| <= 127.5, so every product and every
    // partial sum is a multiple of 1/64 far below 2^47: the sliding sums are exact and equal the
    // direct window sums bit for bit.
    const int64_t r = m_windowHalfSize;
    const int64_t side = 2 * r + 1;
    if (side > w || side > h) {
        std::fill(m_responses.begin(), m_responses.end(), 0.0);
    } else {
        const int ri = int(r);
        // zero where the window does not fit; the rest is written below
        double* resp = m_responses.data();
        std::fill(resp, resp + size_t(ri) * w, 0.0);
        std::fill(resp + size_t(h - ri) * w, resp + size_t(h) * w, 0.0);
        for (int y = ri; y < h - ri; ++y) {
            std::fill(resp + size_t(y) * w, resp + size_t(y) * w + ri, 0.0);
            std::fill(resp + size_t(y) * w + (w - ri), resp + size_t(y + 1) * w, 0.0);
        }
        const double area = double(side) * double(side);
        m_columnSums.assign(3 * size_t(w), 0.0);
        double* xx = m_columnSums.data();
        double* yy = xx + w;
        double* xy = yy + w;
        const tGradient* g = m_gradients.data();
        for (int y = 0; y < side; ++y)
            addRowProducts(g + size_t(y) * w, w, 1.0, xx, yy, xy);
        // one row of window sums first (a serial chain of additions), then the eigenvalues over
        // that row in a loop without carried dependencies
        const int outputs = w - 2 * ri;
        m_rowSums.resize(3 * size_t(outputs));
        double* rxx = m_rowSums.data();
        double* ryy = rxx + outputs;
        double* rxy = ryy + outputs;
        for (int y = ri; y < h - ri; ++y) {
            double sxx = 0.0, syy = 0.0, sxy = 0.0;
            for (int x = 0; x < side; ++x) {
                sxx += xx[x];
                syy += yy[x];
                sxy += xy[x];
            }
            for (int i = 0;; ++i) {
                rxx[i] = sxx;
                ryy[i] = syy;
                rxy[i] = sxy;
                if (i + 1 >= outputs)
                    break;
                sxx += xx[i + side] - xx[i];
                syy += yy[i + side] - yy[i];
                sxy += xy[i + side] - xy[i];
            }
            double* out = m_responses.data() + size_t(y) * w + ri;
            for (int i = 0; i < outputs; ++i)
                out[i] = smallerEigenvalue(rxx[i] / area, ryy[i] / area, rxy[i] / area);
            if (y + ri + 1 < h) {
                addRowProducts(g + size_t(y + ri + 1) * w, w, 1.0, xx, yy, xy);
                addRowProducts(g + size_t(y - ri) * w, w, -1.0, xx, yy, xy);
            }
        }
    }

    selectCorners(m_responses.data(), w, h, m_threshold, m_corners);
}

void KipLACCornerDetector::selectCorners(const double* responses, int width, int height, double threshold,
                                         std::vector<KipPoint2d>& corners)
{
    if (height < 11 || width < 11)
        return;
    const ptrdiff_t w = width;
    for (int y = 5; y < height - 5; ++y) {
        const double* row = responses + y * w;
        for (int x = 5; x < width - 5; ++x) {
            const double v = row[x];
            if (!(v > threshold))
                continue;
            bool isMax = true;
            // rows above: nothing greater
            for (int dy = -5; dy < 0 && isMax; ++dy) {
                const double* q = row + dy * w + x;
                for (int dx = -5; dx <= 5; ++dx)
                    if (q[dx] > v) {
                        isMax = false;
                        break;
                    }
            }
            // own row and rows below: nothing greater on the left, nothing equal or greater from
            // the own column (below) or the next column (own row) to the right
            for (int dy = 0; dy <= 5 && isMax; ++dy) {
                const double* q = row + dy * w + x;
                for (int dx = -5; dx < 0; ++dx)
                    if (q[dx] > v) {
                        isMax = false;
                        break;
                    }
                for (int dx = dy == 0 ? 1 : 0; dx <= 5 && isMax; ++dx)
                    if (q[dx] >= v)
                        isMax = false;
            }
            if (isMax)
                corners.push_back({double(x), double(y)});
        }
    }
}
