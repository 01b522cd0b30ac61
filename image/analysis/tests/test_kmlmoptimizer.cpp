/*
 * Tests the numeric Jacobian, the Levenberg-Marquardt optimizer built on it, circle fitting and
 * value-table interpolation. The residual functors are the inputs: Squares gives smooth residuals
 * with a known derivative, while Scripted returns prepared values so a test controls which damped
 * trial steps count as improvements. The lambda cases check how damping grows on failure and
 * shrinks on success, and the optimize cases check convergence, the start error, correlation
 * output and the failure message on standard output.
 */
#include "image/analysis/kmlmoptimizer.h"

#include "image/analysis/kmcirclefitting.h"
#include "image/analysis/kmnumericderivation.h"
#include "image/analysis/kmvaluetable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Residuals p_i^2 - target_i: the derivative shows the difference step.
struct Squares
{
    using Records = std::vector<double>;
    // Targets are copied, so the functor keeps them for its whole life.
    explicit Squares(const Records& targets) : t(targets) {}
    std::vector<double> operator()(const std::vector<double>& p) const
    {
        std::vector<double> r(t.size());
        // Residual i uses parameter i % p.size(), so extra residuals reuse the parameters in turn;
        // with targets {1, 4, 1.2, 4.4} and two parameters, residuals 0 and 2 depend on p0 and
        // residuals 1 and 3 on p1.
        for (size_t i = 0; i < t.size(); ++i)
            r[i] = p[i % p.size()] * p[i % p.size()] - t[i];
        return r;
    }
    Records t;
};

// Residuals from a script shared with the test: each evaluation takes the next entry (the last one
// repeats), so a test decides which trial steps succeed.
struct Scripted
{
    struct Script
    {
        std::deque<double> values;
    };
    using Records = std::vector<std::shared_ptr<Script>>;
    // Only the first record is used; at(0) throws std::out_of_range on empty records.
    explicit Scripted(const Records& r) : script(r.at(0)) {}
    std::vector<double> operator()(const std::vector<double>&) const
    {
        const double v = script->values.front();
        // The last entry is never popped, so once the script is down to one value every later
        // evaluation returns it.
        if (script->values.size() > 1)
            script->values.pop_front();
        return {v};
    }
    std::shared_ptr<Script> script;
};

using SquaresOptimizer = KmLMOptimizer<Squares, KmNumericDerivation<Squares>>;
using ScriptedOptimizer = KmLMOptimizer<Scripted, KmNumericDerivation<Scripted>>;

// The cases give a step of 1e-5 * max(1, p) with signed p: 250 gives 0.0025, but -3 gives 1e-5
// like 0 and 0.5.
TEST(NumericDerivation, StepRule)
{
    const struct
    {
        double p, step;
    } cases[] = {{0.5, 1e-5}, {1.0, 1e-5}, {250.0, 0.0025}, {-3.0, 1e-5}, {0.0, 1e-5}, {2.0, 2e-5}};
    for (const auto& c : cases) {
        // Exact equality: the step must come out bit for bit as listed.
        EXPECT_EQ(KmNumericDerivation<Squares>::step(c.p), c.step) << c.p;
        // J = -((p + h)^2 - p^2) / h = -(2p + h): negated, and shows h
        KmNumericDerivation<Squares> derivation(1, 1, {0.0});
        std::vector<double> p{c.p};
        KmMatrix<double> j(1, 1);
        derivation.jacobian(p, j);
        // The tolerance grows with p^2 because the difference (p + h)^2 - p^2 loses precision as p
        // grows.
        EXPECT_NEAR(-j(0, 0) - 2 * c.p, c.step, 1e-9 * std::max(1.0, c.p * c.p)) << c.p;
        EXPECT_NEAR(p[0], c.p, 1e-15 * std::max(1.0, c.p)); // restored by subtracting h again
    }
}

// Targets {1, 2, 3} with two parameters give residuals p0^2 - 1, p1^2 - 2 and p0^2 - 3.
TEST(NumericDerivation, FormsAgree)
{
    KmNumericDerivation<Squares> derivation(2, 3, {1.0, 2.0, 3.0});
    std::vector<double> p{1.5, 40.0};
    // Rows are residuals and columns are parameters, so the matrix is 3 x 2.
    const KmMatrix<double>& j = derivation.jacobian(p);
    ASSERT_EQ(j.getRows(), 3u);
    ASSERT_EQ(j.getCols(), 2u);
    EXPECT_NEAR(j(0, 0), -3.0, 1e-4);
    // Residual 0 does not depend on p1, so the difference is exactly zero.
    EXPECT_EQ(j(0, 1), 0.0);
    // The step for p1 = 40 is 4e-4, so J(1,1) is near -80.0004; hence the looser tolerance.
    EXPECT_NEAR(j(1, 1), -80.0, 1e-2);
    std::vector<double> g, d;
    // Exact equality: the gradient of residual 2 must match Jacobian row 2, and the parameter
    // derivative must match column 1, bit for bit.
    derivation.residualGradient(2, p, g);
    EXPECT_EQ(g, (std::vector<double>{j(2, 0), j(2, 1)}));
    derivation.parameterDerivative(1, p, d);
    EXPECT_EQ(d, (std::vector<double>{j(0, 1), j(1, 1), j(2, 1)}));
}

// The expected values follow one rule: each failed trial multiplies lambda by 10, unless lambda is
// already at least 100, in which case it becomes 0; a success divides it by 10 and ends the
// iteration; at most 20 trials run. For example 0.001 fails three times (0.01, 0.1, 1), then
// succeeds and ends at 0.1 after 4 trials.
TEST(LMOptimizer, LambdaSchedule)
{
    const KmMatrix<double> j(1); // 1 x 1 identity
    struct Case
    {
        const char* name;
        std::deque<double> script; // residual at p, then one per trial
        double lambda, expectedLambda;
        uint32_t expectedTrials;
    };
    const Case cases[] = {
        {"three_failures_then_success", {1, 2, 2, 2, 0.5}, 0.001, 0.1, 4},
        {"success_at_once", {1, 0.5}, 0.001, 0.0001, 1},
        {"failure_at_100_gives_0", {1, 2, 0.5}, 100.0, 0.0, 2},
        {"failure_below_100_grows", {1, 2}, 99.0, 0.0, 20}, // 990 -> 0 -> stays 0
        {"all_twenty_fail", {1, 1}, 0.001, 0.0, 20},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<Scripted::Script>();
        script->values = c.script;
        ScriptedOptimizer optimizer(1, 1, {script});
        // The residual at the start point is 1, so any trial residual above 1 is a failure.
        std::vector<double> p{3.0}, r{1.0};
        double lambda = c.lambda;
        EXPECT_EQ(optimizer.lmIteration(j, p, r, lambda), c.expectedTrials) << c.name;
        EXPECT_DOUBLE_EQ(lambda, c.expectedLambda) << c.name;
    }
    // an iteration without improvement leaves the parameters
    auto script = std::make_shared<Scripted::Script>();
    // The trailing 2 repeats, so every trial fails.
    script->values = {1, 2, 2, 2};
    ScriptedOptimizer optimizer(1, 1, {script});
    std::vector<double> p{3.0}, r{1.0};
    double lambda = 0.001;
    optimizer.lmIteration(j, p, r, lambda);
    EXPECT_EQ(p[0], 3.0); // nothing improved
}

TEST(LMOptimizer, ComputeStepSolvesDampedNormalEquations)
{
    // The targets do not matter here; computeStep only uses the given J, r and lambda.
    SquaresOptimizer optimizer(2, 3, {0, 0, 0});
    const KmMatrix<double> j = [] {
        KmMatrix<double> m(3, 2);
        // Values fill the matrix row by row, so the rows are (1, 0), (0, 2) and (1, 1).
        const double v[] = {1, 0, 0, 2, 1, 1};
        std::copy(v, v + 6, m.data());
        return m;
    }();
    std::vector<double> delta;
    optimizer.computeStep(j, {1, 2, 3}, 0.5, delta);
    // J^T J = [[2, 1], [1, 5]], damped [[3, 1], [1, 7.5]], J^T r = (4, 7)
    const double det = 3 * 7.5 - 1;
    EXPECT_NEAR(delta[0], (7.5 * 4 - 1 * 7) / det, 1e-12);
    EXPECT_NEAR(delta[1], (3 * 7 - 1 * 4) / det, 1e-12);
}

TEST(LMOptimizer, Optimize)
{
    // p^2 = 2 and p^2 = 9 for two parameters
    SquaresOptimizer optimizer(2, 2, {2.0, 9.0});
    EXPECT_TRUE(std::isnan(optimizer.getError())); // nothing measured yet
    optimizer.setParameters({1.0, 1.0});
    // A tight tolerance lets the iteration get within 1e-6 of the roots.
    optimizer.tolerance = 1e-12;
    optimizer.optimize();
    EXPECT_NEAR(optimizer.getParameters()[0], std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(optimizer.getParameters()[1], 3.0, 1e-6);
    EXPECT_LT(optimizer.getError(), 1e-6);

    SquaresOptimizer idle(2, 2, {2.0, 9.0});
    idle.setParameters({1.0, 1.0});
    idle.maxIterations = 0;
    idle.optimize();
    EXPECT_EQ(idle.getParameters(), (std::vector<double>{1.0, 1.0}));
    // Residuals at (1, 1) are -1 and -8, so even with no iterations the error of the start point
    // is measured; the expression comes to sqrt(65).
    EXPECT_DOUBLE_EQ(idle.getError(), std::sqrt(2.0 * (1.0 + 64.0) / 2)); // the initial error
}

TEST(LMOptimizer, CorrelationAnalysis)
{
    // four residuals, two parameters: p0^2 - t for t = 1, 1.2 and p1^2 - t for t = 4, 4.4
    SquaresOptimizer optimizer(2, 4, {1.0, 4.0, 1.2, 4.4});
    optimizer.setParameters({1.0, 2.0});
    optimizer.correlationAnalysisEnabled = true;
    optimizer.tolerance = 1e-14;
    // The fit settles at p0^2 = 1.1 and p1^2 = 4.2, leaving nonzero residuals, so the variance is
    // positive.
    optimizer.optimize();
    EXPECT_GT(optimizer.getResidualVariance(), 0.0);
    EXPECT_TRUE(std::isfinite(optimizer.getResidualVariance()));
    EXPECT_NEAR(optimizer.getCorrelation()(0, 0), 1.0, 1e-12);
    // p0 and p1 act on disjoint residuals, so they come out uncorrelated.
    EXPECT_NEAR(optimizer.getCorrelation()(0, 1), 0.0, 1e-6);

    // as many residuals as parameters: no degrees of freedom, the variance is NaN
    SquaresOptimizer exact(2, 2, {1.0, 4.0});
    exact.setParameters({1.1, 2.1});
    exact.correlationAnalysisEnabled = true;
    exact.optimize();
    EXPECT_TRUE(std::isnan(exact.getResidualVariance()));
}

TEST(LMOptimizer, FailedStepWritesInvertError)
{
    // NaN residuals make the decomposition fail (it never converges); the parameters stay
    struct NotANumber
    {
        using Records = std::vector<double>;
        // The records are ignored; the optimizer is built with empty ones.
        explicit NotANumber(const Records&) {}
        std::vector<double> operator()(const std::vector<double>&) const { return {NAN, NAN}; }
    };
    KmLMOptimizer<NotANumber, KmNumericDerivation<NotANumber>> optimizer(2, 2, {});
    optimizer.setParameters({5.0, 6.0});
    optimizer.maxIterations = 1;
    std::ostringstream captured;
    // std::cout is redirected into the string stream and restored before the checks, so only the
    // optimizer's output is captured.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    optimizer.optimize();
    std::cout.rdbuf(old);
    EXPECT_EQ(optimizer.getParameters(), (std::vector<double>{5.0, 6.0}));
    // Exactly one message is expected for the single iteration.
    EXPECT_EQ(captured.str(), "invert error\n");
}

TEST(CircleFitting, ExactStart)
{
    KmCircleFitting fit;
    // The four points are at distance 2 from (1, 1), which is also their centroid.
    fit.setPoints({{3, 1}, {1, 3}, {-1, 1}, {1, -1}});
    fit.fit();
    // Exact equality: the centre, radius and error must come out with no rounding at all.
    EXPECT_EQ(fit.getCenter(), (std::array<double, 3>{1, 1, 1}));
    EXPECT_EQ(fit.getRadius(), 2.0);
    EXPECT_EQ(fit.getError(), 0.0);
}

TEST(CircleFitting, NoisyArc)
{
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 40; ++i) {
        const double a = i * 0.05; // an arc of 2 radians: the centroid is far from the centre
        // (i * 7) % 5 - 2 cycles through -2, 0, 2, -1, 1, so x gets noise of at most 0.02 and y
        // none.
        pts.push_back({10 + 7 * std::cos(a) + 0.01 * ((i * 7) % 5 - 2), -4 + 7 * std::sin(a)});
    }
    KmCircleFitting fit;
    fit.setPoints(pts);
    fit.fit();
    EXPECT_NEAR(fit.getCenter()[0], 10.0, 0.05);
    EXPECT_NEAR(fit.getCenter()[1], -4.0, 0.05);
    EXPECT_NEAR(fit.getRadius(), 7.0, 0.05);
    const auto first = fit.getCenter();
    fit.fit(); // the same computation again
    // A second fit must give a bit-identical centre.
    EXPECT_EQ(fit.getCenter(), first);

    KmCircleFitting none;
    // An empty point set must not throw and leaves the centre at zero.
    none.setPoints({});
    EXPECT_NO_THROW(none.fit());
    EXPECT_EQ(none.getCenter(), (std::array<double, 3>{0, 0, 0}));
}

TEST(ValueTable, Interpolates)
{
    KmValueTable<float> t;
    // An empty table yields 0.
    EXPECT_EQ(t.value(3.0f), 0.0);
    t.samples[3.0f] = 7.0f;
    // With a single sample the value is constant everywhere.
    for (float x : {-100.0f, 3.0f, 1e6f})
        EXPECT_EQ(t.value(x), 7.0) << x;
    t.samples.clear();
    t.samples = {{0.0f, 0.0f}, {10.0f, 100.0f}};
    EXPECT_DOUBLE_EQ(t.value(5.0f), 50.0);
    // Outside the samples the end segment is extended: the slope 10 gives -10 at -1 and 120 at 12.
    EXPECT_NEAR(t.value(-1.0f), -10.0, 1e-12);
    EXPECT_NEAR(t.value(12.0f), 120.0, 1e-12);
    t.samples = {{1.0f, 2.0f}, {2.0f, 4.0f}, {4.0f, 4.0f}};
    EXPECT_DOUBLE_EQ(t.value(3.0f), 4.0);
    EXPECT_DOUBLE_EQ(t.value(2.0f), 4.0);
    EXPECT_DOUBLE_EQ(t.value(1.5f), 3.0);
    // The first segment has slope 2, so extrapolating from (1, 2) to 0 gives 0.
    EXPECT_DOUBLE_EQ(t.value(0.0f), 0.0);
    // dirty is still set after the lookups.
    EXPECT_TRUE(t.dirty);
}

} // namespace
