#include "image/analysis/kmsingularvaluedecomposition.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// A Householder reflection H = I - beta v v^T acting on the coordinates from `first` on.
struct Reflector
{
    uint32_t first = 0;
    std::vector<double> v;
    double beta = 0.0; // 0: no reflection (the part was all zeros)

    // Sets up the reflection that maps x (scaled by the sum of its absolute values) onto a
    // multiple of the first unit vector; returns that multiple (0 when x is zero).
    double build(std::vector<double> x, uint32_t start)
    {
        first = start;
        double scale = 0.0;
        for (double xi : x)
            scale += std::fabs(xi);
        if (scale == 0.0) {
            beta = 0.0;
            return 0.0;
        }
        double sigma2 = 0.0;
        for (double& xi : x) {
            xi /= scale;
            sigma2 += xi * xi;
        }
        const double sigma = std::sqrt(sigma2);
        const double alpha = x[0] >= 0.0 ? -sigma : sigma;
        x[0] -= alpha;
        beta = 1.0 / (sigma2 - alpha * (x[0] + alpha)); // 2 / v^T v = 1 / (sigma^2 + sigma |x0|)
        v = std::move(x);
        return scale * alpha;
    }

    // y <- H y for a vector y given by an accessor of its coordinates first, first + 1, ...
    template <class At>
    void apply(At at) const
    {
        if (beta == 0.0)
            return;
        double dot = 0.0;
        for (size_t k = 0; k < v.size(); ++k)
            dot += v[k] * at(first + uint32_t(k));
        const double f = beta * dot;
        for (size_t k = 0; k < v.size(); ++k)
            at(first + uint32_t(k)) -= f * v[k];
    }
};

// Columns p and q of m <- (c p + s q, -s p + c q).
void rotateColumns(KmMatrix<double>& m, uint32_t p, uint32_t q, double c, double s)
{
    for (uint32_t r = 0; r < m.getRows(); ++r) {
        const double x = m(r, p), y = m(r, q);
        m(r, p) = c * x + s * y;
        m(r, q) = -s * x + c * y;
    }
}

// (c, s, h) with h = |(y, z)|, c = y / h, s = z / h; no rotation for a zero vector.
void givens(double y, double z, double& c, double& s, double& h)
{
    h = KmSingularValueDecomposition::pythag(y, z);
    if (h == 0.0) {
        c = 1.0;
        s = 0.0;
    } else {
        c = y / h;
        s = z / h;
    }
}

} // namespace

KmSingularValueDecomposition::KmSingularValueDecomposition(const KmMatrix<double>& a)
    : m_input(a), m_u(a.getRows(), a.getCols()), m_v(a.getCols(), a.getCols()), m_w(a.getCols()),
      m_nullVector(a.getCols())
{
}

double KmSingularValueDecomposition::pythag(double a, double b)
{
    const double x = std::fabs(a), y = std::fabs(b);
    if (x > y)
        return x * std::sqrt(1.0 + (y / x) * (y / x));
    if (y == 0.0)
        return 0.0;
    return y * std::sqrt(1.0 + (x / y) * (x / y));
}

void KmSingularValueDecomposition::decompose()
{
    m_decomposed = false;
    try {
        kernel();
    } catch (...) {
        throw KxSingularValueDec();
    }
    const uint32_t n = m_w.size();
    uint32_t smallest = 0;
    for (uint32_t i = 1; i < n; ++i)
        if (m_w[i] < m_w[smallest])
            smallest = i;
    m_smallestValue = n ? m_w[smallest] : 0.0;
    for (uint32_t r = 0; r < n; ++r)
        m_nullVector[r] = m_v(r, smallest);
    m_decomposed = true;
}

void KmSingularValueDecomposition::kernel()
{
    const uint32_t m = m_input.getRows(), n = m_input.getCols();
    KmMatrix<double>& u = m_u;
    KmMatrix<double>& v = m_v;
    u = m_input;
    std::fill(v.data(), v.data() + size_t(n) * n, 0.0);

    // 1. Bidiagonalisation: diagonal d, superdiagonal e (e[i] couples columns i - 1 and i; e[0]
    // stays 0). Left reflections act on column parts, right ones on row parts.
    std::vector<double> d(n, 0.0), e(n, 0.0);
    std::vector<Reflector> left(n), right(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (i < m) {
            std::vector<double> x(m - i);
            for (uint32_t r = i; r < m; ++r)
                x[r - i] = u(r, i);
            d[i] = left[i].build(std::move(x), i);
            for (uint32_t c = i + 1; c < n; ++c)
                left[i].apply([&](uint32_t r) -> double& { return u(r, c); });
        }
        if (i < m && i + 1 < n) {
            std::vector<double> x(n - i - 1);
            for (uint32_t c = i + 1; c < n; ++c)
                x[c - i - 1] = u(i, c);
            e[i + 1] = right[i].build(std::move(x), i + 1);
            for (uint32_t r = i + 1; r < m; ++r)
                right[i].apply([&](uint32_t c) -> double& { return u(r, c); });
        }
    }
    // 2. The scale below which values are negligible.
    double anorm = 0.0;
    for (uint32_t i = 0; i < n; ++i)
        anorm = std::max(anorm, std::fabs(d[i]) + std::fabs(e[i]));

    // 3. V = P0 P1 ... (right reflections), then U = Q0 Q1 ... applied to the first n columns of
    // the identity, the latter from min(m, n) - 1 down to 0.
    for (uint32_t i = 0; i < n; ++i)
        v(i, i) = 1.0;
    for (uint32_t i = n; i-- > 0;)
        if (i < m && i + 1 < n)
            for (uint32_t c = i + 1; c < n; ++c)
                right[i].apply([&](uint32_t r) -> double& { return v(r, c); });
    std::fill(u.data(), u.data() + size_t(m) * n, 0.0);
    const uint32_t p = std::min(m, n);
    for (uint32_t i = 0; i < p; ++i)
        u(i, i) = 1.0;
    for (uint32_t i = p; i-- > 0;)
        for (uint32_t c = i; c < n; ++c)
            left[i].apply([&](uint32_t r) -> double& { return u(r, c); });

    // 4. Diagonalisation of the bidiagonal, the bottom value first.
    auto negligible = [anorm](double x) { return std::fabs(x) + anorm == anorm; };
    for (uint32_t k = n; k-- > 0;) {
        for (int pass = 1;; ++pass) {
            // split point: e[l] negligible, or d[l - 1] negligible (then e[l] is chased out)
            uint32_t l = k;
            bool cancel = false;
            for (;; --l) {
                if (l == 0 || negligible(e[l]))
                    break;
                if (negligible(d[l - 1])) {
                    cancel = true;
                    break;
                }
            }
            if (cancel) {
                // rotations between row l - 1 and rows l..k move e[l] rightwards until it vanishes
                double f = e[l];
                e[l] = 0.0;
                for (uint32_t i = l; i <= k; ++i) {
                    if (negligible(f))
                        break;
                    double c, s, h;
                    givens(d[i], f, c, s, h);
                    d[i] = h;
                    rotateColumns(u, i, l - 1, c, s);
                    if (i < k) {
                        f = -s * e[i + 1];
                        e[i + 1] = c * e[i + 1];
                    }
                }
            }
            if (l == k) {
                if (d[k] < 0.0) {
                    d[k] = -d[k];
                    for (uint32_t r = 0; r < n; ++r)
                        v(r, k) = -v(r, k);
                }
                break;
            }
            if (pass == 30)
                throw KxMaths("KmSingularValueDecomposition::decompose no convergence in 30 passes");

            // Shift: the eigenvalue of the bottom 2 x 2 of B^T B nearer its last element, on values
            // scaled to at most 1 so that the squares neither overflow nor underflow.
            const double scale = std::max({std::fabs(d[k - 1]), std::fabs(d[k]), std::fabs(e[k]),
                                           k - 1 > l ? std::fabs(e[k - 1]) : 0.0, std::fabs(d[l]),
                                           std::fabs(e[l + 1])});
            const double dk1 = d[k - 1] / scale, dk = d[k] / scale, ek = e[k] / scale;
            const double ek1 = k - 1 > l ? e[k - 1] / scale : 0.0;
            const double t11 = dk1 * dk1 + ek1 * ek1, t12 = dk1 * ek, t22 = dk * dk + ek * ek;
            const double delta = 0.5 * (t11 - t22);
            const double root = pythag(delta, t12);
            const double denominator = delta + (delta >= 0.0 ? root : -root);
            const double mu = denominator == 0.0 ? t22 : t22 - t12 * t12 / denominator;

            // One implicit QR sweep over rows and columns l..k.
            const double dl = d[l] / scale;
            double y = dl * dl - mu;
            double z = dl * (e[l + 1] / scale);
            for (uint32_t i = l; i < k; ++i) {
                double c, s, h;
                givens(y, z, c, s, h);
                if (i > l)
                    e[i] = h; // only the first y and z are scaled (only their ratio matters)
                // right rotation of columns i, i + 1; leaves a bulge below the diagonal
                const double a = d[i], b = e[i + 1], cc = d[i + 1];
                d[i] = c * a + s * b;
                e[i + 1] = -s * a + c * b;
                const double bulge = s * cc;
                d[i + 1] = c * cc;
                rotateColumns(v, i, i + 1, c, s);
                // left rotation of rows i, i + 1 removes it; leaves one right of the superdiagonal
                givens(d[i], bulge, c, s, h);
                d[i] = h;
                const double a2 = e[i + 1], b2 = d[i + 1];
                e[i + 1] = c * a2 + s * b2;
                d[i + 1] = -s * a2 + c * b2;
                rotateColumns(u, i, i + 1, c, s);
                if (i + 1 < k) {
                    y = e[i + 1];
                    z = s * e[i + 2];
                    e[i + 2] = c * e[i + 2];
                }
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i)
        m_w[i] = d[i];
}

void KmSingularValueDecomposition::sortDescending()
{
    if (!m_decomposed)
        throw KxSingularValueDec();
    const uint32_t n = m_w.size(), m = m_u.getRows();
    for (uint32_t i = 0; i + 1 < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j)
            if (m_w[j] > m_w[i]) {
                for (uint32_t r = 0; r < n; ++r)
                    std::swap(m_v(r, i), m_v(r, j));
                for (uint32_t r = 0; r < m; ++r)
                    std::swap(m_u(r, i), m_u(r, j));
                std::swap(m_w[i], m_w[j]);
            }
}

KmMatrix<double> KmSingularValueDecomposition::pseudoInverse(double threshold)
{
    sortDescending();
    const uint32_t n = m_w.size();
    KmMatrix<double> dm(n, n);
    std::fill(dm.data(), dm.data() + size_t(n) * n, 0.0);
    for (uint32_t i = 0; i < n; ++i)
        dm(i, i) = m_w[i] > threshold ? 1.0 / m_w[i] : 0.0;
    return (m_v * dm) * m_u.transpose();
}
