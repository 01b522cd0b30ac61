/*
 * Tests KmSingularValueDecomposition on fixed and random matrices: decompose() must run first,
 * after which U, w, V, the smallest value, its null vector and the pseudo-inverse can be read.
 * sortDescending() reorders w together with the columns of U and V, and calls made before a
 * successful decompose throw KxSingularValueDec. The random cases build matrices of known rank and
 * conditioning and check reconstruction, orthogonality of V and the Penrose conditions using
 * relative differences.
 */
#include "image/analysis/kmsingularvaluedecomposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

KmMatrix<double> matrix(uint32_t rows, uint32_t cols, const std::vector<double>& values)
{
    KmMatrix<double> m(rows, cols);
    for (uint32_t i = 0; i < rows * cols; ++i)
        m.data()[i] = values[i];
    return m;
}

std::vector<double> elements(const KmMatrix<double>& m)
{
    return std::vector<double>(m.data(), m.data() + size_t(m.getRows()) * m.getCols());
}

double maxAbs(const KmMatrix<double>& m)
{
    double a = 0.0;
    for (double v : elements(m))
        a = std::max(a, std::fabs(v));
    return a;
}

// max |a - b| / max |a|
double relativeDifference(const KmMatrix<double>& a, const KmMatrix<double>& b)
{
    double d = 0.0;
    // b must have at least as many elements as a; both are read in the same flat order.
    for (size_t i = 0; i < size_t(a.getRows()) * a.getCols(); ++i)
        d = std::max(d, std::fabs(a.data()[i] - b.data()[i]));
    return d / maxAbs(a);
}

TEST(SingularValueDecomposition, PseudoInverseOfDiagonals)
{
    const struct
    {
        const char* name;
        std::vector<double> a;
        std::vector<double> expected;
    } cases[] = {
        {"zero_value", {2, 0, 0, 0}, {0.5, 0, 0, 0}},
        {"below_threshold", {1e-9, 0, 0, 1}, {0, 0, 0, 1}},
        {"regular", {4, 0, 0, -0.5}, {0.25, 0, 0, -2}},
    };
    for (const auto& c : cases) {
        KmSingularValueDecomposition svd(matrix(2, 2, c.a));
        svd.decompose();
        const std::vector<double> p = elements(svd.pseudoInverse());
        ASSERT_EQ(p.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(p[i], c.expected[i], 1e-15) << c.name << " " << i;
    }
}

TEST(SingularValueDecomposition, KeepsKernelOrderUntilSorted)
{
    KmSingularValueDecomposition svd(matrix(2, 2, {1, 0, 0, 3}));
    svd.decompose();
    // Right after decompose(), w keeps the kernel's order, here {1, 3}.
    EXPECT_EQ(svd.getW()[0], 1.0);
    EXPECT_EQ(svd.getW()[1], 3.0);
    EXPECT_EQ(svd.getSmallestValue(), 1.0);
    // The null vector is the column of V for the smallest value, (±1, 0) here.
    EXPECT_EQ(std::fabs(svd.getNullVector()[0]), 1.0);
    EXPECT_EQ(svd.getNullVector()[1], 0.0);
    EXPECT_EQ(svd.getNullVector()[0], svd.getV()(0, 0));
    const std::vector<double> u = elements(svd.getU()), v = elements(svd.getV());
    svd.sortDescending();
    EXPECT_EQ(svd.getW()[0], 3.0);
    EXPECT_EQ(svd.getW()[1], 1.0);
    // Row-major {v00, v01, v10, v11} becomes {v01, v00, v11, v10}: the columns of V, and likewise
    // of U, swap along with w.
    EXPECT_EQ(elements(svd.getV()), (std::vector<double>{v[1], v[0], v[3], v[2]}));
    EXPECT_EQ(elements(svd.getU()), (std::vector<double>{u[1], u[0], u[3], u[2]}));
}

TEST(SingularValueDecomposition, UseBeforeDecomposeThrows)
{
    KmSingularValueDecomposition svd(matrix(2, 2, {1, 2, 3, 4}));
    EXPECT_THROW(svd.sortDescending(), KxSingularValueDec);
    EXPECT_THROW(svd.pseudoInverse(), KxSingularValueDec);
    EXPECT_FALSE(svd.isDecomposed());
    // a NaN never converges: the kernel's failure comes out as KxSingularValueDec
    KmSingularValueDecomposition bad(matrix(2, 2, {1, NAN, 3, 4}));
    // A NaN makes decompose() throw, and the object stays undecomposed.
    EXPECT_THROW(bad.decompose(), KxSingularValueDec);
    EXPECT_FALSE(bad.isDecomposed());
    EXPECT_THROW(bad.pseudoInverse(), KxSingularValueDec);
}

struct Shape
{
    const char* name;
    uint32_t m, n;
    double conditioning; // singular values spread over this many decades
    uint32_t rank;       // 0: full
};

class SvdRandom : public testing::TestWithParam<Shape>
{
};

// A = U diag(w) V^T, V orthogonal, w >= 0, and the pseudo-inverse satisfies the Penrose
// conditions A A+ A = A and A+ A A+ = A+.
TEST_P(SvdRandom, Reconstructs)
{
    const Shape& s = GetParam();
    // The seed depends on the shape, so each case is reproducible and the cases differ.
    std::mt19937 rng(s.m * 31 + s.n);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    // A = X diag(sigma) Y with random X (m x k) and Y (k x n): controlled conditioning and rank
    const uint32_t k = s.rank ? s.rank : std::min(s.m, s.n);
    KmMatrix<double> x(s.m, k), y(k, s.n);
    for (uint32_t i = 0; i < s.m * k; ++i)
        x.data()[i] = d(rng);
    for (uint32_t i = 0; i < k * s.n; ++i)
        y.data()[i] = d(rng);
    for (uint32_t i = 0; i < k; ++i)
        for (uint32_t c = 0; c < s.n; ++c)
            y(i, c) *= std::pow(10.0, -s.conditioning * i / std::max(1u, k - 1));
    const KmMatrix<double> a = x * y;

    KmSingularValueDecomposition svd(a);
    svd.decompose();
    ASSERT_TRUE(svd.isDecomposed());
    const KmMatrix<double>& u = svd.getU();
    const KmMatrix<double>& v = svd.getV();
    ASSERT_EQ(u.getRows(), s.m);
    // U has n columns even for wide matrices, with one entry of w per column.
    ASSERT_EQ(u.getCols(), s.n);
    KmMatrix<double> uw(u);
    // Scaling column c of U by w[c] forms U diag(w).
    for (uint32_t c = 0; c < s.n; ++c) {
        EXPECT_GE(svd.getW()[c], 0.0);
        for (uint32_t r = 0; r < s.m; ++r)
            uw(r, c) *= svd.getW()[c];
    }
    EXPECT_LT(relativeDifference(a, uw * v.transpose()), 1e-12) << s.name;
    const KmMatrix<double> vtv = v.transpose() * v;
    // V^T V must be the n x n identity.
    EXPECT_LT(relativeDifference(KmMatrix<double>(s.n), vtv), 1e-12) << s.name;

    const KmMatrix<double> pinv = svd.pseudoInverse();
    ASSERT_EQ(pinv.getRows(), s.n);
    ASSERT_EQ(pinv.getCols(), s.m);
    // These checks run after pseudoInverse() and expect w in descending order.
    for (uint32_t i = 0; i + 1 < s.n; ++i)
        EXPECT_GE(svd.getW()[i], svd.getW()[i + 1]);
    // The Penrose conditions get a looser tolerance because of the ill-conditioned cases.
    EXPECT_LT(relativeDifference(a, a * pinv * a), 1e-10) << s.name;
    EXPECT_LT(relativeDifference(pinv, pinv * a * pinv), 1e-10) << s.name;
}

INSTANTIATE_TEST_SUITE_P(Matrices, SvdRandom,
                         testing::Values(Shape{"square", 6, 6, 1, 0}, Shape{"tall", 9, 4, 2, 0},
                                         Shape{"wide", 3, 7, 2, 0}, Shape{"ill_tall", 12, 5, 5, 0},
                                         Shape{"ill_wide", 4, 9, 5, 0}, Shape{"rank_deficient", 8, 6, 1, 3},
                                         Shape{"row", 1, 5, 0, 0}, Shape{"column", 5, 1, 0, 0},
                                         Shape{"one", 1, 1, 0, 0}),
                         [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(SingularValueDecomposition, PseudoInverseShape)
{
    KmSingularValueDecomposition svd(matrix(3, 2, {1, 0, 0, 1, 1, 1}));
    svd.decompose();
    const KmMatrix<double> p = svd.pseudoInverse();
    EXPECT_EQ(p.getRows(), 2u);
    EXPECT_EQ(p.getCols(), 3u);
    // (A^T A)^-1 A^T with A^T A = [[2, 1], [1, 2]]
    const std::vector<double> expected{2.0 / 3, -1.0 / 3, 1.0 / 3, -1.0 / 3, 2.0 / 3, 1.0 / 3};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(elements(p)[i], expected[i], 1e-14);
}

TEST(SingularValueDecomposition, Pythag)
{
    EXPECT_EQ(KmSingularValueDecomposition::pythag(3, -4), 5.0);
    // Two zeros must give 0 rather than NaN.
    EXPECT_EQ(KmSingularValueDecomposition::pythag(0, 0), 0.0);
    // Squaring 3e200 overflows a double and squaring 3e-200 underflows to zero, so these results
    // require the hypotenuse to be formed without squaring the inputs directly.
    EXPECT_DOUBLE_EQ(KmSingularValueDecomposition::pythag(3e200, 4e200), 5e200);
    EXPECT_DOUBLE_EQ(KmSingularValueDecomposition::pythag(3e-200, 4e-200), 5e-200);
}

} // namespace
