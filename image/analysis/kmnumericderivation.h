#pragma once
// Jacobian of a residual function by forward differences. The stored derivative is negated:
// J(k, i) = -(r_k(p + h e_i) - r_k(p)) / h, the form the optimiser's step formulas use.

#include "image/analysis/kmmatrix.h"

#include <cstdint>
#include <memory>
#include <vector>

template <class R>
class KmNumericDerivation
{
public:
    using Records = typename R::Records;

    KmNumericDerivation(uint32_t n, uint32_t m, const Records& data) : m_n(n), m_m(m), m_residual(data) {}
    virtual ~KmNumericDerivation() = default;

    // The step for a parameter of value p: relative (p x 1e-5) above 1, absolute (1e-5) otherwise.
    static double step(double p) { return p * 1e-4 > 1e-4 ? p * 1e-5 : 1e-5; }

    // Fills j (m x n).
    virtual void jacobian(std::vector<double>& parameters, KmMatrix<double>& j)
    {
        const std::vector<double> r = m_residual(parameters);
        for (uint32_t i = 0; i < m_n; ++i) {
            const std::vector<double> shifted = shift(parameters, i);
            for (uint32_t k = 0; k < m_m; ++k)
                j(k, i) = -(shifted[k] - r[k]) / m_lastStep;
        }
    }

    // Fills and returns the owned m x n matrix.
    virtual KmMatrix<double>& jacobian(std::vector<double>& parameters)
    {
        if (!m_jacobian)
            m_jacobian = std::make_unique<KmMatrix<double>>(m_m, m_n);
        jacobian(parameters, *m_jacobian);
        return *m_jacobian;
    }

    // The derivatives of residual k by every parameter (n values).
    virtual void residualGradient(uint32_t k, std::vector<double>& parameters, std::vector<double>& out)
    {
        const std::vector<double> r = m_residual(parameters);
        out.resize(m_n);
        for (uint32_t i = 0; i < m_n; ++i) {
            const std::vector<double> shifted = shift(parameters, i);
            out[i] = -(shifted[k] - r[k]) / m_lastStep;
        }
    }

    // The derivatives of every residual by parameter i (m values).
    virtual void parameterDerivative(uint32_t i, std::vector<double>& parameters, std::vector<double>& out)
    {
        const std::vector<double> r = m_residual(parameters);
        const std::vector<double> shifted = shift(parameters, i);
        out.resize(m_m);
        for (uint32_t k = 0; k < m_m; ++k)
            out[k] = -(shifted[k] - r[k]) / m_lastStep;
    }

private:
    // Residuals with parameter i moved by its step; the parameter is restored by subtracting the
    // step again.
    std::vector<double> shift(std::vector<double>& parameters, uint32_t i)
    {
        m_lastStep = step(parameters[i]);
        parameters[i] += m_lastStep;
        std::vector<double> r = m_residual(parameters);
        parameters[i] -= m_lastStep;
        return r;
    }

    uint32_t m_n, m_m;
    R m_residual;
    std::unique_ptr<KmMatrix<double>> m_jacobian;
    double m_lastStep = 0.0;
};
