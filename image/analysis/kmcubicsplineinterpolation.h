#pragma once
// Natural cubic spline through the samples of a value table, with slope and inflection-point
// queries. Coefficients are recomputed lazily after the samples change (dirty).

#include "image/analysis/kmvaluetable.h"

#include <cstdint>
#include <vector>

template <class T>
class KmCubicSplineInterpolation : public KmValueTable<T>
{
public:
    struct tInterval
    {
        bool found = false;
        uint32_t interval = 0;
        T knot = 0;
    };

    // Recomputes the coefficients when the samples changed.
    void update() override
    {
        if (!this->dirty)
            return;
        computeCoefficients();
        this->dirty = false;
    }

    // S(x) of the piece findInterval picks (the end pieces continue beyond the knots); 0 for an
    // empty table, the sample's value for a single sample.
    double value(T x) override
    {
        update();
        if (this->samples.size() == 1)
            return this->samples.begin()->second;
        const tInterval in = findInterval(x);
        if (!in.found)
            return 0.0;
        const size_t i = in.interval;
        const T t = x - in.knot;
        return t * ((m_a[i] * t + m_b[i]) * t + m_c[i]) + m_d[i];
    }

    // S'(x) without recomputing (call value, update or inflectionPoints first); 0 without a piece.
    T derivative(T x) const
    {
        const tInterval in = findInterval(x);
        if (!in.found || in.interval >= m_a.size())
            return 0;
        const size_t i = in.interval;
        const T t = x - in.knot;
        return t * (3 * m_a[i] * t + 2 * m_b[i]) + m_c[i];
    }

    // Zeros of S'' inside every piece but the last, 0 < t <= piece length, ascending.
    std::vector<T> inflectionPoints()
    {
        update();
        std::vector<T> points;
        for (size_t i = 0; i + 2 < m_knots.size(); ++i) {
            if (m_a[i] == 0)
                continue;
            const T t = -(2 * m_b[i]) / (6 * m_a[i]);
            if (t > 0 && t <= m_knots[i + 1] - m_knots[i])
                points.push_back(m_knots[i] + t);
        }
        return points;
    }

    // The piece for x: 0 at or before the first knot, the piece left of the first knot not below
    // x, the last piece beyond the last knot; not found for an empty table or beyond a single knot.
    tInterval findInterval(T x) const
    {
        tInterval result;
        if (this->samples.empty())
            return result;
        auto it = this->samples.begin();
        if (x <= it->first)
            return {true, 0, it->first};
        const auto upper = this->samples.lower_bound(x);
        if (upper != this->samples.end()) {
            const auto lower = std::prev(upper);
            return {true, uint32_t(std::distance(this->samples.begin(), lower)), lower->first};
        }
        if (this->samples.size() < 2)
            return result;
        const auto lower = std::prev(this->samples.end(), 2);
        return {true, uint32_t(this->samples.size() - 2), lower->first};
    }

private:
    void computeCoefficients()
    {
        m_knots.clear();
        std::vector<double> y;
        for (const auto& [kx, ky] : this->samples) {
            m_knots.push_back(kx);
            y.push_back(ky);
        }
        const size_t n = m_knots.size();
        const size_t pieces = n > 0 ? n - 1 : 0;
        m_a.assign(pieces, 0);
        m_b.assign(pieces, 0);
        m_c.assign(pieces, 0);
        m_d.assign(pieces, 0);
        if (n < 2)
            return;
        std::vector<double> h(n - 1), s(n - 1), u(n, 0.0), v(n, 0.0), m(n, 0.0);
        for (size_t i = 0; i + 1 < n; ++i) {
            h[i] = double(m_knots[i + 1]) - double(m_knots[i]);
            s[i] = 6.0 * (y[i + 1] - y[i]) / h[i];
        }
        // second derivatives with natural ends M(0) = M(n - 1) = 0: tridiagonal elimination
        if (n > 2) {
            u[1] = 2.0 * (h[0] + h[1]);
            v[1] = s[1] - s[0];
            for (size_t i = 2; i + 1 < n; ++i) {
                u[i] = 2.0 * (h[i - 1] + h[i]) - h[i - 1] * h[i - 1] / u[i - 1];
                v[i] = (s[i] - s[i - 1]) - h[i - 1] * v[i - 1] / u[i - 1];
            }
            for (size_t i = n - 2; i >= 1; --i)
                m[i] = (v[i] - h[i] * m[i + 1]) / u[i];
        }
        for (size_t i = 0; i + 1 < n; ++i) {
            m_a[i] = T((m[i + 1] - m[i]) / (6.0 * h[i]));
            m_b[i] = T(m[i] / 2.0);
            m_c[i] = T((y[i + 1] - y[i]) / h[i] - (2.0 * m[i] + m[i + 1]) * h[i] / 6.0);
            m_d[i] = T(y[i]);
        }
    }

    std::vector<T> m_knots;
    std::vector<T> m_a, m_b, m_c, m_d; // S = a t^3 + b t^2 + c t + d on piece i, t = x - x(i)
};
