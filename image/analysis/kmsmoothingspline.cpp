/*
 * Smooths samples taken at given positions with a cubic smoothing spline whose banded system is
 * factorised once per set of positions. setData sorts the pairs into a map keyed by position,
 * sizes the per-knot arrays, and calls setUp. setUp builds the bands of Q^T Q and of 6 (1 - p) Q^T
 * Q + p R, then factorises the latter as L D L^T into m_system. smooth solves that system for the
 * current samples and writes y - 6 (1 - p) w^2 Q u into m_smoothed. smoothingParameter must be set
 * before setData, because the factors are built with the value it has then.
 */
#include "image/analysis/kmsmoothingspline.h"

#include <cstddef>

void KmSmoothingSpline::setData(const std::vector<float>& positions, const std::vector<float>& samples)
{
    m_data.clear();
    m_smoothed.clear();
    // Pairs beyond the shorter vector are dropped, and the map sorts the knots by position.
    for (std::size_t i = 0; i < positions.size() && i < samples.size(); ++i)
        m_data[positions[i]] = samples[i];
    // The knot count is taken after duplicates collapse, so it can be less than positions.size().
    m_n = uint32_t(m_data.size());
    m_h.assign(m_n, 0.0f);
    m_system.assign(3 * std::size_t(m_n), 0.0f);
    m_products.assign(3 * std::size_t(m_n), 0.0f);
    m_weights.assign(m_n, 1.0f);
    setUp();
}

void KmSmoothingSpline::updateData(const std::vector<float>& positions, const std::vector<float>& samples)
{
    // With an unchanged count, the old h and factors are reused, so the positions are expected to
    // be the same.
    if (positions.size() != m_n) {
        setData(positions, samples);
        return;
    }
    for (std::size_t i = 0; i < positions.size() && i < samples.size(); ++i)
        m_data[positions[i]] = samples[i];
}

void KmSmoothingSpline::setUp()
{
    const uint32_t n = m_n;
    // Fewer than three knots have no second difference; smooth then copies the samples.
    if (n < 3)
        return;
    std::vector<double> x;
    for (const auto& kv : m_data)
        x.push_back(kv.first);
    const double p = smoothingParameter;
    std::vector<double> h(n - 1);
    for (uint32_t i = 0; i + 1 < n; ++i)
        h[i] = x[i + 1] - x[i];
    // second-difference operator Q, columns 1 .. n - 2
    std::vector<double> q1(n, 0.0), q2(n, 0.0), q3(n, 0.0), w(m_weights.begin(), m_weights.end());
    for (uint32_t i = 1; i + 1 < n; ++i) {
        q1[i] = w[i - 1] / h[i - 1];
        q2[i] = -w[i] / h[i] - w[i] / h[i - 1];
        q3[i] = w[i + 1] / h[i];
    }
    std::vector<double> r1(n, 0.0), r2(n, 0.0), r3(n, 0.0);
    for (uint32_t i = 1; i + 1 < n; ++i) {
        // Column i of Q has entries q1, q2 and q3 in rows i - 1, i and i + 1, so r1, r2 and r3 are
        // its dot products with columns i, i + 1 and i + 2.
        r1[i] = q1[i] * q1[i] + q2[i] * q2[i] + q3[i] * q3[i];
        if (i + 2 < n)
            r2[i] = q2[i] * q1[i + 1] + q3[i] * q2[i + 1];
        if (i + 3 < n)
            r3[i] = q3[i] * q1[i + 2];
    }
    std::vector<double> d(n, 0.0), e(n, 0.0), f(n, 0.0);
    for (uint32_t i = 1; i + 1 < n; ++i) {
        // Example with x = 0, 1, 2, unit weights and p = 0.5: q is (1, -2, 1), r1 = 6, and d[1] =
        // 3 * 6 + 2 = 20.
        d[i] = 6.0 * (1.0 - p) * r1[i] + 2.0 * p * (h[i - 1] + h[i]);
        e[i] = 6.0 * (1.0 - p) * r2[i] + p * h[i];
        f[i] = 6.0 * (1.0 - p) * r3[i];
    }
    // L D L^T in place: e and f become the multipliers
    for (uint32_t i = 1; i + 2 < n; ++i) {
        // Eliminates the two entries below each pivot; only the upper bands are stored, because
        // the matrix is symmetric.
        double ratio = e[i] / d[i];
        d[i + 1] -= ratio * e[i];
        e[i + 1] -= ratio * f[i];
        e[i] = ratio;
        ratio = f[i] / d[i];
        d[i + 2] -= ratio * f[i];
        f[i] = ratio;
    }
    for (uint32_t i = 0; i < n; ++i) {
        m_h[i] = i + 1 < n ? float(h[i]) : 0.0f;
        m_system[3 * i] = float(d[i]);
        m_system[3 * i + 1] = float(e[i]);
        m_system[3 * i + 2] = float(f[i]);
        m_products[3 * i] = float(r1[i]);
        m_products[3 * i + 1] = float(r2[i]);
        m_products[3 * i + 2] = float(r3[i]);
    }
}

void KmSmoothingSpline::smooth()
{
    m_smoothed.clear();
    const uint32_t n = m_n;
    std::vector<double> x, y;
    for (const auto& kv : m_data) {
        x.push_back(kv.first);
        y.push_back(kv.second);
    }
    if (n < 3) {
        // no second differences: nothing to smooth
        for (uint32_t i = 0; i < n; ++i)
            m_smoothed[float(x[i])] = float(y[i]);
        return;
    }
    const double p = smoothingParameter;
    auto h = [&](uint32_t i) { return double(m_h[i]); };
    auto d = [&](uint32_t i) { return double(m_system[3 * i]); };
    auto e = [&](uint32_t i) { return double(m_system[3 * i + 1]); };
    auto f = [&](uint32_t i) { return i == 0 ? 0.0 : double(m_system[3 * i + 2]); };
    std::vector<double> u(n + 1, 0.0), v(n, 0.0);
    // The right-hand side is Q^T y, the second divided differences of the samples.
    for (uint32_t i = 1; i + 1 < n; ++i)
        u[i] = (y[i + 1] - y[i]) / h(i) - (y[i] - y[i - 1]) / h(i - 1);
    // forward substitution (u holds the right-hand side on entry)
    u[0] = 0.0;
    for (uint32_t i = 1; i + 2 < n; ++i)
        u[i + 1] = u[i + 1] - e(i) * u[i] - f(i - 1) * u[i - 1];
    // back substitution
    u[n - 1] = 0.0;
    u[n - 2] = u[n - 2] / d(n - 2);
    // Runs i from n - 3 down to 1; u[n - 1] = 0 pads the access to u[i + 2].
    for (uint32_t i = n - 2; i-- > 1;)
        u[i] = u[i] / d(i) - u[i + 1] * e(i) - u[i + 2] * f(i);
    // v = Q u
    double prev = 0.0;
    // Each pass finishes v[i - 1] as the difference of consecutive slopes, leaving v[i] as a bare
    // slope.
    for (uint32_t i = 1; i < n; ++i) {
        v[i] = (u[i] - u[i - 1]) / h(i - 1);
        v[i - 1] = v[i] - prev;
        prev = v[i];
    }
    // The last row of Q u is minus the final slope.
    v[n - 1] = -v[n - 1];
    for (uint32_t i = 0; i < n; ++i) {
        const double wi = m_weights[i];
        m_smoothed[float(x[i])] = float(y[i] - 6.0 * (1.0 - p) * wi * wi * v[i]);
    }
}
