#pragma once
// The problem and the settings of a non-linear least-squares fit: n parameters, m residuals of a
// residual function R built from the problem's records, and a derivative provider D.

#include "image/analysis/kmmatrix.h"

#include <cstdint>
#include <limits>
#include <vector>

template <class R, class D>
class KmOptimizerBase
{
public:
    using Records = typename R::Records;

    KmOptimizerBase(uint32_t n, uint32_t m, const Records& data)
        : m_n(n), m_m(m), m_residual(data), m_derivation(n, m, data), m_weights(m, 1.0), m_covariance(n),
          m_correlation(n), m_parameters(n, 0.0)
    {
    }
    virtual ~KmOptimizerBase() = default;

    // Runs the fit from the current parameters.
    virtual void optimize() = 0;

    std::vector<double> getParameters() const { return m_parameters; }
    void setParameters(const std::vector<double>& p) { m_parameters = p; }
    double getError() const { return m_error; }
    double getResidualVariance() const { return m_residualVariance; }
    const KmMatrix<double>& getCovariance() const { return m_covariance; }
    const KmMatrix<double>& getCorrelation() const { return m_correlation; }

    uint32_t maxIterations = 100;
    bool correlationAnalysisEnabled = false;
    bool verbose = false;
    double tolerance = 1e-4;

protected:
    uint32_t m_n, m_m;
    R m_residual;
    D m_derivation;
    std::vector<double> m_weights;
    double m_residualVariance = 0.0;
    KmMatrix<double> m_covariance;
    KmMatrix<double> m_correlation;
    // NaN until a run has measured it, so a run that ends early never leaves a stale value
    double m_error = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> m_parameters;
};
