/*
 * Runs a damped Gauss-Newton fit on the base's parameters. optimize allocates three work matrices
 * and evaluates the residuals and the Jacobian, then repeats lmIteration, which calls computeStep
 * with a shrinking or growing lambda until the residual norm drops. After each iteration the
 * residuals and m_jacobian are refreshed at the current point, while computeStep reuses m_normal
 * and m_step as scratch. The loop ends after maxIterations, when the error changes by less than
 * tolerance, or after three successive iterations that used every lambda trial.
 */
#pragma once
// Levenberg-Marquardt iterations with a numerically estimated (negated) Jacobian; each step solves
// the damped normal equations with the pseudo-inverse of a singular value decomposition. Progress
// goes to the standard output when verbose; nothing is logged.

#include "image/analysis/kmoptimizerbase.h"
#include "image/analysis/kmsingularvaluedecomposition.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <vector>

template <class R, class D>
class KmLMOptimizer : public KmOptimizerBase<R, D>
{
    using Base = KmOptimizerBase<R, D>;

public:
    using typename Base::Records;

    // Every parameter starts free; m_free holds one flag per parameter, so setParameterFree throws
    // std::out_of_range for i >= n.
    KmLMOptimizer(uint32_t n, uint32_t m, const Records& data) : Base(n, m, data), m_free(n, true) {}
    ~KmLMOptimizer() override = default;

    // A parameter that is not free is never changed by a step.
    void setParameterFree(uint32_t i, bool free) { m_free.at(i) = free; }

    void optimize() override
    {
        const uint32_t n = this->m_n, m = this->m_m;
        // A return after a failed allocation therefore leaves the error NaN.
        this->m_error = std::numeric_limits<double>::quiet_NaN();
        releaseWorkMatrices();
        try {
            m_normal = std::make_unique<KmMatrix<double>>(n, n);
            m_jacobian = std::make_unique<KmMatrix<double>>(m, n);
            m_step = std::make_unique<KmMatrix<double>>(n, m);
        } catch (const std::bad_alloc&) {
            // The work matrices hold n x n, m x n and n x m doubles of 8 bytes each: n = 3 and m =
            // 1000 give 8 x 3 x 2003 = 48072 bytes, printed as 46 KB.
            const unsigned long long bytes = 8ull * n * (uint64_t(n) + 2ull * m);
            std::cout << "------------------------------------------" << std::endl
                      << "Memory allocation error!" << std::endl
                      << "Tried to allocate " << (bytes >> 10) << " KB." << std::endl
                      << "Problem size too big for system memory!" << std::endl
                      << "------------------------------------------" << std::endl;
            releaseWorkMatrices();
            return;
        }
        std::vector<double>& p = this->m_parameters;
        std::vector<double> r = this->m_residual(p);
        this->m_derivation.jacobian(p, *m_jacobian);
        // This is the root of twice the mean squared residual; the loop's sum / (m x 0.5) gives
        // the same value. Four residuals of 1 give sqrt(2 x 4 / 4) = 1.414.
        this->m_error = std::sqrt(2.0 * sumOfSquares(r) / m);
        if (this->verbose)
            std::cout << "initial error " << this->m_error << std::endl;

        // Lambda carries over between iterations, so each lmIteration starts from the value the
        // previous one left.
        double lambda = 0.001;
        uint32_t failures = 0;
        uint32_t trials = 0;
        for (uint32_t iteration = 0; iteration < this->maxIterations; ++iteration) {
            try {
                trials = lmIteration(*m_jacobian, p, r, lambda);
            } catch (...) {
                std::cout << "invert error" << std::endl;
            }
            r = this->m_residual(p);
            this->m_derivation.jacobian(p, *m_jacobian);
            const double previous = this->m_error;
            this->m_error = std::sqrt(sumOfSquares(r) / (m * 0.5));
            if (this->verbose)
                std::cout << iteration << ". LM step - error: " << this->m_error << " lambda: " << lambda
                          << " num. steps: " << trials << std::endl;
            if (this->tolerance > std::fabs(previous - this->m_error))
                break;
            // trials reaches maxLambdaTrials whenever the last trial ran, accepted or not. Three
            // such iterations in a row end the fit, and any shorter iteration resets the count.
            if (trials == maxLambdaTrials) {
                if (++failures > 2)
                    break;
            } else {
                failures = 0;
            }
        }
        if (this->correlationAnalysisEnabled)
            correlationAnalysis();
        releaseWorkMatrices();
    }

    // delta = (pinv((J^T J) with its diagonal times (1 + lambda)) J^T) r. KxSingularValueDec when
    // the decomposition fails.
    void computeStep(const KmMatrix<double>& j, const std::vector<double>& r, double lambda, std::vector<double>& delta)
    {
        const uint32_t n = j.getCols(), m = j.getRows();
        // Sizes are checked because computeStep may be called on its own, after the work matrices
        // were released or with a j of another shape.
        if (!m_normal || m_normal->getRows() != n)
            m_normal = std::make_unique<KmMatrix<double>>(n, n);
        if (!m_step || m_step->getRows() != n || m_step->getCols() != m)
            m_step = std::make_unique<KmMatrix<double>>(n, m);
        KmMatrix<double>& normal = *m_normal;
        KmMatrix<double>& step = *m_step;
        for (uint32_t a = 0; a < n; ++a)
            for (uint32_t b = 0; b < n; ++b) {
                double sum = 0.0;
                for (uint32_t k = 0; k < m; ++k)
                    sum += j(k, a) * j(k, b);
                normal(a, b) = sum;
            }
        for (uint32_t a = 0; a < n; ++a)
            normal(a, a) *= 1.0 + lambda;
        KmSingularValueDecomposition svd(normal);
        svd.decompose();
        // From here m_normal holds the pseudo-inverse rather than J^T J, so it is rebuilt on every
        // call.
        normal = svd.pseudoInverse();
        for (uint32_t a = 0; a < n; ++a)
            for (uint32_t k = 0; k < m; ++k) {
                double sum = 0.0;
                for (uint32_t b = 0; b < n; ++b)
                    sum += normal(a, b) * j(k, b);
                step(a, k) = sum;
            }
        // Because J is stored negated, delta is the Gauss-Newton correction that lmIteration adds
        // to p.
        delta.assign(n, 0.0);
        for (uint32_t a = 0; a < n; ++a) {
            double sum = 0.0;
            for (uint32_t k = 0; k < m; ++k)
                sum += step(a, k) * r[k];
            delta[a] = sum;
        }
    }

    // Up to maxLambdaTrials damped steps until one lowers the residual norm; lambda shrinks by 10
    // on success and grows by 10 on failure, and becomes 0 once it reached 100. Returns the trials
    // made.
    uint32_t lmIteration(const KmMatrix<double>& j, std::vector<double>& p, const std::vector<double>& r,
                         double& lambda)
    {
        // The reference norm is recomputed from p with unweighted residuals; r only feeds the
        // step.
        double best = std::sqrt(sumOfSquares(this->m_residual(p)));
        std::vector<double> delta, candidate(p.size());
        uint32_t trial = 0;
        while (trial < maxLambdaTrials) {
            ++trial;
            computeStep(j, r, lambda, delta);
            for (size_t i = 0; i < p.size(); ++i)
                candidate[i] = m_free[i] ? p[i] + delta[i] : p[i];
            const double e = std::sqrt(sumOfSquares(this->m_residual(candidate)));
            if (best > e) {
                best = e;
                p = candidate;
                lambda *= 0.1;
                break;
            }
            // Starting at 0.001, lambda climbs by factors of 10 to about 100, and the next failure
            // sets it to 0. Once it is 0, both this rule and the 0.1 factor on success keep it 0.
            lambda = lambda < 100.0 ? lambda * 10.0 : 0.0;
        }
        return trial;
    }

    // Residual variance, covariance and correlation of the parameters at the current point. The
    // variance needs more residuals than parameters; with m <= n it is NaN.
    void correlationAnalysis()
    {
        const uint32_t n = this->m_n, m = this->m_m;
        if (this->verbose)
            std::cout << "correlation analysis" << std::endl;
        std::vector<double>& p = this->m_parameters;
        const std::vector<double> r = this->m_residual(p);
        const KmMatrix<double> j = this->m_derivation.jacobian(p);
        const KmMatrix<double> jt = j.transpose();
        KmMatrix<double> normalInverse = jt * j;
        // A singular J^T J makes invert throw, and the exception leaves this function and
        // optimize.
        normalInverse.invert();
        const KmMatrix<double> b = normalInverse * jt;
        std::vector<double> delta(n, 0.0);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t q = 0; q < m; ++q)
                delta[i] += b(i, q) * r[q];
        // chi2 is the weighted squared misfit of the linearised model, J delta against the
        // residuals.
        double chi2 = 0.0;
        for (uint32_t k = 0; k < m; ++k) {
            double jd = 0.0;
            for (uint32_t i = 0; i < n; ++i)
                jd += j(k, i) * delta[i];
            const double e = jd - r[k];
            chi2 += this->m_weights[k] * e * e;
        }
        // The divisor is the m - n degrees of freedom: 10 residuals and 3 parameters give chi2 /
        // 7.
        this->m_residualVariance = m > n ? chi2 / double(m - n) : std::numeric_limits<double>::quiet_NaN();
        this->m_covariance = this->m_residualVariance * normalInverse;
        for (uint32_t a = 0; a < n; ++a)
            for (uint32_t c = 0; c < n; ++c)
                this->m_correlation(a, c) = this->m_covariance(a, c) /
                                            (std::sqrt(this->m_covariance(a, a)) * std::sqrt(this->m_covariance(c, c)));
    }

    // The work matrices live only during optimize; computeStep recreates them when it is called
    // afterwards.
    void releaseWorkMatrices()
    {
        m_jacobian.reset();
        m_step.reset();
        m_normal.reset();
    }

    // The cap on trials per lmIteration; optimize compares against it to detect an iteration that
    // exhausted them.
    static constexpr uint32_t maxLambdaTrials = 20;

private:
    static double sumOfSquares(const std::vector<double>& v)
    {
        double s = 0.0;
        for (double x : v)
            s += x * x;
        return s;
    }

    std::unique_ptr<KmMatrix<double>> m_normal;
    std::unique_ptr<KmMatrix<double>> m_step;
    std::unique_ptr<KmMatrix<double>> m_jacobian;
    std::vector<bool> m_free;
};
