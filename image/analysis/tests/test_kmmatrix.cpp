/*
 * Tests KmMatrix construction, element-wise fills, products, transposition, scaling, copying,
 * runtime type, inversion and allocation limits, plus the cubic convolution weight function. The
 * matrix and elements helpers write and read the flat data() buffer row by row, so expected values
 * are listed in row-major order. The message helper turns an expected exception into its what()
 * text, so a check can compare error messages directly.
 */
#include "image/analysis/kmmatrix.h"

#include "image/analysis/kmvector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// values must hold at least rows * cols entries, given row by row.
KmMatrix<double> matrix(uint32_t rows, uint32_t cols, const std::vector<double>& values)
{
    KmMatrix<double> m(rows, cols);
    for (uint32_t i = 0; i < rows * cols; ++i)
        m.data()[i] = values[i];
    return m;
}

std::vector<double> elements(const KmMatrix<double>& m)
{
    // The size_t cast keeps rows * cols from overflowing 32 bits.
    return std::vector<double>(m.data(), m.data() + size_t(m.getRows()) * m.getCols());
}

// Returns what() of an E thrown by f, or "not thrown"; exceptions of other types propagate.
template <class E>
std::string message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "not thrown";
}

TEST(KmMatrix, IdentityAndDiagonal)
{
    const KmMatrix<double> id(3);
    EXPECT_EQ(elements(id), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    KmMatrix<double> m = matrix(2, 3, {5, 5, 5, 5, 5, 5});
    // Only (i, i) for i < min(rows, cols) is set: flat positions 0 and 4 here, 0 and 3 for the 3 x
    // 2 matrix.
    m.setDiagonal(2.0);
    EXPECT_EQ(elements(m), (std::vector<double>{2, 5, 5, 5, 2, 5}));
    KmMatrix<double> tall = matrix(3, 2, {5, 5, 5, 5, 5, 5});
    tall.setDiagonal(-1.0);
    EXPECT_EQ(elements(tall), (std::vector<double>{-1, 5, 5, -1, 5, 5}));

    KmMatrix<unsigned> u(2, 3);
    u.fill(7u);
    EXPECT_EQ(std::vector<unsigned>(u.data(), u.data() + 6), std::vector<unsigned>(6, 7u));
}

TEST(KmMatrix, ProductTransposeScale)
{
    const KmMatrix<double> a = matrix(3, 2, {1, 2, 3, 4, 5, 6});
    const KmMatrix<double> b = matrix(2, 4, {1, 0, -1, 2, 0, 1, 3, -2});
    const KmMatrix<double> p = a * b;
    EXPECT_EQ(p.getRows(), 3u);
    EXPECT_EQ(p.getCols(), 4u);
    // Row 0, for example, is (1, 2) times each column of b: 1, 2, -1 + 6 = 5 and 2 - 4 = -2.
    EXPECT_EQ(elements(p), (std::vector<double>{1, 2, 5, -2, 3, 4, 9, -2, 5, 6, 13, -2}));

    const KmMatrix<double> t = a.transpose();
    EXPECT_EQ(t.getRows(), 2u);
    EXPECT_EQ(t.getCols(), 3u);
    EXPECT_EQ(elements(t), (std::vector<double>{1, 3, 5, 2, 4, 6}));

    const KmMatrix<double> s = 2.5 * a;
    EXPECT_EQ(elements(s), (std::vector<double>{2.5, 5, 7.5, 10, 12.5, 15}));
    // Scaling returns a new matrix and leaves a unchanged.
    EXPECT_EQ(elements(a), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // A 3 x 2 matrix times a 3 x 2 matrix does not fit, so the product throws KxMaths.
    EXPECT_EQ(message<KxMaths>([&] { (void)(a * a); }), "KmMatrix<T>::multiply dimensions do not match");
}

TEST(KmMatrix, CopiesAreDeep)
{
    KmMatrix<double> a = matrix(2, 2, {1, 2, 3, 4});
    KmMatrix<double> b(a);
    b(0, 0) = 9;
    EXPECT_EQ(a(0, 0), 1.0);
    KmMatrix<double> c(1, 1);
    // Assigning into a 1 x 1 matrix takes on a's 2 x 2 shape, which is why c(1, 1) is valid.
    c = a;
    c(1, 1) = 8;
    EXPECT_EQ(elements(a), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(elements(c), (std::vector<double>{1, 2, 3, 8}));
}

TEST(KmMatrix, RuntimeTypes)
{
    const KmVector<double> v(3);
    const KmMatrix<double>& asMatrix = v;
    // typeid on a reference yields the dynamic type only for a polymorphic class, so this requires
    // KmMatrix to have a virtual member.
    EXPECT_EQ(typeid(asMatrix), typeid(KmVector<double>));
    EXPECT_EQ(v.getRows(), 3u);
    // A vector is a single column.
    EXPECT_EQ(v.getCols(), 1u);
    const KmMatrix<unsigned> u(1, 1);
    EXPECT_NE(typeid(u), typeid(KmMatrix<double>));
}

struct InvertCase
{
    const char* name;
    uint32_t n;
    std::vector<double> in;
    std::vector<double> expected;
};

// Exact equality is expected; every entry here, such as 0.25 and 0.5, is representable, and the
// permutation's inverse is its transpose.
TEST(KmMatrix, InvertExact)
{
    const InvertCase cases[] = {
        {"swap_rows", 2, {0, 1, 1, 0}, {0, 1, 1, 0}},
        {"diagonal", 3, {2, 0, 0, 0, 4, 0, 0, 0, 0.5}, {0.5, 0, 0, 0, 0.25, 0, 0, 0, 2}},
        {"upper", 2, {1, 2, 0, 1}, {1, -2, 0, 1}},
        {"permutation", 3, {0, 0, 1, 1, 0, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1, 1, 0, 0}},
        {"one", 1, {4}, {0.25}},
    };
    for (const InvertCase& c : cases) {
        KmMatrix<double> m = matrix(c.n, c.n, c.in);
        m.invert();
        EXPECT_EQ(elements(m), c.expected) << c.name;
    }
}

// Random well-conditioned matrices: A^-1 A = I.
TEST(KmMatrix, InvertRandom)
{
    // A fixed seed keeps the matrices reproducible.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (uint32_t n : {2u, 3u, 6u, 10u}) {
        KmMatrix<double> a(n, n);
        for (uint32_t i = 0; i < n * n; ++i)
            a.data()[i] = d(rng);
        // Off-diagonal entries lie in (-1, 1), so each row's off-diagonal sum is below n - 1, less
        // than the diagonal n; such a matrix is nonsingular.
        a.setDiagonal(double(n)); // diagonally dominant
        KmMatrix<double> inv(a);
        inv.invert();
        const KmMatrix<double> p = inv * a;
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t c = 0; c < n; ++c)
                EXPECT_NEAR(p(r, c), r == c ? 1.0 : 0.0, 1e-12) << n;
    }
}

TEST(KmMatrix, InvertSingular)
{
    KmMatrix<double> zero = matrix(2, 2, {0, 0, 0, 0});
    // Both a zero matrix and a rank-1 matrix must raise KxDivisionByZero with the same message.
    EXPECT_EQ(message<KxDivisionByZero>([&] { zero.invert(); }), "KmMatrix<T>::invert()");
    KmMatrix<double> rank1 = matrix(2, 2, {1, 2, 2, 4});
    EXPECT_EQ(message<KxDivisionByZero>([&] { rank1.invert(); }), "KmMatrix<T>::invert()");
    KmMatrix<double> wide(2, 3);
    // A non-square matrix raises the more general KxMaths instead.
    EXPECT_EQ(message<KxMaths>([&] { wide.invert(); }), "KmMatrix<T>::invert() matrix not square");
}

// A byte count beyond the address range is refused before anything is allocated.
TEST(KmMatrix, OversizeThrowsBadAlloc)
{
    // (2^32 - 1)^2 elements is just under 2^64, so times 4 or 8 bytes per element the size cannot
    // be represented in 64 bits.
    EXPECT_THROW(KmMatrix<double>(0xFFFFFFFFu, 0xFFFFFFFFu), std::bad_alloc);
    EXPECT_THROW(KmMatrix<unsigned>(0xFFFFFFFFu, 0xFFFFFFFFu), std::bad_alloc);
    EXPECT_THROW(KmMatrix<double>(0xFFFFFFFFu), std::bad_alloc);
}

TEST(KmMatrix, CubicConvolutionWeight)
{
    const struct
    {
        // The cases fit |x|^3 - 2|x|^2 + 1 for |x| <= 1 and -|x|^3 + 5|x|^2 - 8|x| + 4 for 1 < |x|
        // < 2, with 0 beyond and for NaN; x = 0.5 gives 0.125 - 0.5 + 1 = 0.625.
        double x, w;
    } cases[] = {{0, 1},     {1, 0},    {-1, 0},    {2, 0},        {-2, 0},    {1.5, -0.125}, {-1.5, -0.125},
                 {0.5, 0.625}, {-0.5, 0.625}, {2.5, 0}, {0.25, 0.890625}, {1e9, 0}, {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(cubicConvolutionWeight(c.x), c.w) << c.x;
    // the pieces meet continuously at 1 and 2
    EXPECT_NEAR(cubicConvolutionWeight(std::nextafter(1.0, 0.0)), 0.0, 1e-15);
    // Near 2 the cubic cancels larger terms, hence the looser tolerance.
    EXPECT_NEAR(cubicConvolutionWeight(std::nextafter(2.0, 0.0)), 0.0, 1e-14);
}

} // namespace
