/*
 * Exercises the integer and floating geometry types through their public API. Shared helpers turn
 * a value into its text form (written) and run the point reader on a text, reporting the exception
 * message (pointReadError). Scaling and normalizing are table-driven parameterized suites whose
 * PrintTo functions make failing cases readable. Integer cases at the int limits check that edge
 * and sum arithmetic wraps and that scaling saturates.
 */
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace {

constexpr int kMax = std::numeric_limits<int>::max();
constexpr int kMin = std::numeric_limits<int>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Must match, character for character, the message the KuPoint reader throws, because
// ReaderRefusesWrongOrMissingDelimiters compares the two strings.
const char* const kPointReadError =
    "operator << for KuPoint<> couldn't read values from istream: wrong/missing delimiting characters.";

// Uses the type's own operator<< with default stream flags, so the result is the plain decimal
// bracket form.
template <typename V>
std::string written(const V& v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

// The point starts as (7, 8) rather than the default, so the check that it was left unchanged
// cannot pass by accident on a zero point. Returning "no exception" lets a text that is wrongly
// accepted show up as a string mismatch.
std::string pointReadError(const std::string& text)
{
    std::istringstream is(text);
    KuPoint<int> p(7, 8);
    try {
        is >> p;
    } catch (const KxBase& e) {
        EXPECT_EQ(p, KuPoint<int>(7, 8)) << "a refused text must not change the point";
        return e.what();
    }
    return "no exception";
}

} // namespace

// ---- rounding ---------------------------------------------------------------------------------

struct ScaleCase
{
    // The input goes into x. The test keeps y at 0 to check that a zero component stays zero.
    int in;
    double factor;
    int out;
};

// googletest calls this to print a parameter in failure messages instead of dumping raw bytes.
void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << c.in << " * " << c.factor << " -> " << c.out;
}

class KuPointScale : public testing::TestWithParam<ScaleCase>
{
};

TEST_P(KuPointScale, RoundsHalfAwayFromZeroAndSaturates)
{
    const ScaleCase c = GetParam();
    const KuPoint<int> p = KuPoint<int>(c.in, 0) * c.factor;
    EXPECT_EQ(p.x(), c.out) << c.in << " * " << c.factor;
    EXPECT_EQ(p.y(), 0);
    // Rounding is symmetric about zero, so the negated input gives the negated result (checked
    // where neither side sits on the int limits).
    if (c.in != kMin && c.out != kMin && c.out != kMax) {
        // The guard skips kMin, whose negation overflows, and saturated results. For example, kMax
        // * 2.0 gives kMax, but -kMax * 2.0 saturates to kMin, not -kMax.
        const KuPoint<int> q = KuPoint<int>(0, -c.in) * c.factor;
        EXPECT_EQ(q.y(), -c.out) << -c.in << " * " << c.factor;
    }
}

// Traces: 5 * 0.5 = 2.5, plus 0.5 is 3.0, so 3. -3 * 0.5 = -1.5, minus 0.5 is -2.0, so -2. kMin *
// -1.0 = 2147483648.0, which reaches the upper bound and gives kMax. 0 * kInf never multiplies,
// because scaled treats a zero coordinate as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, KuPointScale,
    testing::Values(
        // .5 and -.5 go away from zero
        ScaleCase{1, 0.5, 1}, ScaleCase{-1, 0.5, -1}, ScaleCase{5, 0.5, 3}, ScaleCase{-5, 0.5, -3},
        ScaleCase{3, 0.5, 2}, ScaleCase{-3, 0.5, -2}, ScaleCase{2, 1.25, 3}, ScaleCase{4, 0.125, 1},
        // below and above the half
        ScaleCase{1, 0.4, 0}, ScaleCase{-1, 0.4, 0}, ScaleCase{10, 0.49, 5}, ScaleCase{10, -0.49, -5},
        ScaleCase{7, 0.1, 1}, ScaleCase{100, 0.004, 0}, ScaleCase{100, 0.006, 1},
        // zero stays zero, also against an infinite factor
        ScaleCase{0, 123.0, 0}, ScaleCase{0, -0.5, 0}, ScaleCase{0, kInf, 0},
        // identity and negative factors
        ScaleCase{123456, 1.0, 123456}, ScaleCase{9, -1.0, -9},
        // results outside int saturate
        ScaleCase{kMax, 1.0, kMax}, ScaleCase{kMax - 1, 1.0, kMax - 1}, ScaleCase{kMin, 1.0, kMin},
        ScaleCase{kMax, 2.0, kMax}, ScaleCase{kMin, 2.0, kMin}, ScaleCase{kMin, -1.0, kMax},
        ScaleCase{1, 1e300, kMax}, ScaleCase{1, -1e300, kMin}, ScaleCase{1, kInf, kMax},
        ScaleCase{-1, kInf, kMin}, ScaleCase{1073741824, 2.0, kMax},
        ScaleCase{1073741824, 1.999999999, 2147483647}, ScaleCase{-1073741824, 2.0, kMin}));

// 1 / 3.0 gives 0.333, and adding 0.5 then truncating gives 0. -7 / 4.0 = -1.75, which becomes
// -2.25 and truncates to -2.
TEST(KuPoint, ScaleExamples)
{
    EXPECT_EQ(KuPoint<int>(3, -5) * 0.5, KuPoint<int>(2, -3));
    EXPECT_EQ(KuPoint<int>(1, 1) / 3.0, KuPoint<int>(0, 0));
    EXPECT_EQ(KuPoint<int>(10, -7) / 4.0, KuPoint<int>(3, -2));
    EXPECT_EQ(KuPoint<int>(5, -5) / 2.0, KuPoint<int>(3, -3));
}

TEST(KuPoint, DivisionMultipliesByTheReciprocal)
{
    // 33 / 4.4 is 7.4999999999999991 but 33 * (1 / 4.4) is 7.5; 37 / 14.8 is 2.5 but
    // 37 * (1 / 14.8) is 2.4999999999999996.
    ASSERT_LT(33 / 4.4, 7.5);
    // These asserts confirm the premise on this platform's doubles; without it the next two checks
    // would not tell division from reciprocal multiplication. 7.5 rounds to 8, while
    // 2.4999999999999996 rounds to 2.
    ASSERT_EQ(33 * (1.0 / 4.4), 7.5);
    ASSERT_EQ(37 / 14.8, 2.5);
    ASSERT_LT(37 * (1.0 / 14.8), 2.5);
    EXPECT_EQ(KuPoint<int>(33, 37) / 4.4, KuPoint<int>(8, 8));
    EXPECT_EQ(KuPoint<int>(37, -37) / 14.8, KuPoint<int>(2, -2));
}

TEST(KuPoint, DivisionByZeroThrows)
{
    const KuPoint<int> p(4, 6);
    for (double d : {0.0, -0.0}) {
        // -0.0 compares equal to 0.0, so the d == 0.0 test catches both signs.
        try {
            (void)(p / d);
            ADD_FAILURE() << "no exception for divisor " << d;
        } catch (const KxGeometryError& e) {
            EXPECT_STREQ(e.what(), "KuPoint::operator/ division by zero");
        }
    }
    // KxGeometryError derives from KxBase, so it can be caught as KxBase. Zero coordinates do not
    // avoid the throw, because the divisor is checked before scaling.
    EXPECT_THROW((void)(KuPoint<int>(0, 0) / 0.0), KxBase);
}

TEST(KuPoint, NaNFactorOrDivisorThrows)
{
    // For operator/ the zero test runs first, but NaN is not equal to 0.0, so a NaN divisor
    // reaches the NaN check and its own message.
    const KuPoint<int> p(4, 6);
    try {
        (void)(p * kNaN);
        ADD_FAILURE() << "no exception";
    } catch (const KxGeometryError& e) {
        EXPECT_STREQ(e.what(), "KuPoint::operator* factor is not a number");
    }
    try {
        (void)(p / kNaN);
        ADD_FAILURE() << "no exception";
    } catch (const KxGeometryError& e) {
        EXPECT_STREQ(e.what(), "KuPoint::operator/ divisor is not a number");
    }
}

TEST(KuPoint, DivisionSaturatesAndInfinityGivesZero)
{
    // 1 / 1e-320 overflows to infinity.
    EXPECT_EQ(KuPoint<int>(1, -1) / 1e-320, KuPoint<int>(kMax, kMin));
    // The reciprocal of 0.5 is 2.0, so both limits saturate where they are. Dividing by kInf
    // multiplies by 0.0, which turns even kMax and kMin into 0.
    EXPECT_EQ(KuPoint<int>(kMax, kMin) / 0.5, KuPoint<int>(kMax, kMin));
    EXPECT_EQ(KuPoint<int>(kMax, kMin) / kInf, KuPoint<int>(0, 0));
}

// ---- point basics ------------------------------------------------------------------------------

TEST(KuPoint, AccessorsEqualityAndArithmetic)
{
    // A default point is (0, 0), so it is null. Setting either coordinate to a nonzero value makes
    // it non-null.
    KuPoint<int> p;
    EXPECT_TRUE(p.isNull());
    p.setX(3);
    EXPECT_FALSE(p.isNull());
    p.setY(-4);
    EXPECT_EQ(p.x(), 3);
    EXPECT_EQ(p.y(), -4);
    EXPECT_FALSE(KuPoint<int>(0, 1).isNull());

    EXPECT_TRUE(KuPoint<int>(1, 2) == KuPoint<int>(1, 2));
    EXPECT_FALSE(KuPoint<int>(1, 2) != KuPoint<int>(1, 2));
    EXPECT_TRUE(KuPoint<int>(1, 2) != KuPoint<int>(1, 3));
    EXPECT_TRUE(KuPoint<int>(1, 2) != KuPoint<int>(0, 2));

    EXPECT_EQ(KuPoint<int>(1, 2) + KuPoint<int>(10, -20), KuPoint<int>(11, -18));
    EXPECT_EQ(KuPoint<int>(1, 2) - KuPoint<int>(10, -20), KuPoint<int>(-9, 22));
    // 32-bit sums wrap instead of being undefined.
    EXPECT_EQ(KuPoint<int>(kMax, kMin) + KuPoint<int>(1, -1), KuPoint<int>(kMin, kMax));
    // kMin - 1 wraps to kMax through the unsigned 32-bit subtraction.
    EXPECT_EQ(KuPoint<int>(kMin, 0) - KuPoint<int>(1, 0), KuPoint<int>(kMax, 0));

    // KuPoint<double> stores and returns its values unchanged, with no rounding.
    KuPoint<double> d(1.5, -2.25);
    EXPECT_EQ(d.x(), 1.5);
    d.setY(7.0);
    EXPECT_EQ(d.y(), 7.0);
    EXPECT_EQ(d.x(), 1.5);
}

TEST(KuPoint, ArrayConversions)
{
    const KuPoint<int> p(-3, 9);
    // The conversion operator is explicit, so a static_cast is needed.
    const auto a = static_cast<std::array<int, 2>>(p);
    EXPECT_EQ(a, (std::array<int, 2>{-3, 9}));
    EXPECT_EQ(KuPoint<int>(std::array<int, 2>{5, -6}), KuPoint<int>(5, -6));
    EXPECT_EQ(KuPoint<int>(a), p);
}

// ---- point text form and reader ----------------------------------------------------------------

TEST(KuPoint, WritesBracketForm)
{
    EXPECT_EQ(written(KuPoint<int>(3, -4)), "[3,-4]");
    // The stream's format flags apply to the numbers: 255 and 16 print as ff and 10.
    std::ostringstream hex;
    hex << std::hex << KuPoint<int>(255, 16);
    EXPECT_EQ(hex.str(), "[ff,10]");
}

TEST(KuPoint, ReadsBracketFormSkippingWhiteSpace)
{
    // Formatted extraction skips spaces, tabs and newlines before each of the five items.
    for (const char* text : {"[3,4]", " [ 3 , 4 ] ", "\t[3,\n4]"}) {
        std::istringstream is(text);
        KuPoint<int> p;
        is >> p;
        EXPECT_FALSE(is.fail()) << text;
        EXPECT_EQ(p, KuPoint<int>(3, 4)) << text;
    }
    // Reading stops after "]".
    std::istringstream is("[-1,2]rest");
    // The reader consumes nothing after "]", so the remaining word can still be extracted.
    KuPoint<int> p;
    is >> p;
    EXPECT_EQ(p, KuPoint<int>(-1, 2));
    std::string rest;
    is >> rest;
    EXPECT_EQ(rest, "rest");
}

TEST(KuPoint, ReaderRefusesWrongOrMissingDelimiters)
{
    // After a failed number, such as "a" or the out-of-range 99999999999, the stream is failed and
    // the delimiter reads after it are skipped. The characters stay 0, and the delimiter test
    // throws the same message. An empty text fails in the same way.
    for (const char* text : {"[3;4]", "(3,4)", "[3,4)", "[3,4", "3,4]", "", "[", "[a,4]", "[3,b]",
                             "[99999999999,1]"}) {
        EXPECT_EQ(pointReadError(text), kPointReadError) << '"' << text << '"';
    }
}

TEST(KuPoint, RoundTrips)
{
    // kMax and kMin are included so the decimal text form is checked at the int limits.
    for (const KuPoint<int>& p : {KuPoint<int>(0, 0), KuPoint<int>(-17, 42), KuPoint<int>(kMax, kMin)}) {
        std::istringstream is(written(p));
        KuPoint<int> back(1, 1);
        is >> back;
        EXPECT_EQ(back, p) << written(p);
    }
}

// ---- size ----------------------------------------------------------------------------------------

TEST(KuSize, ValidityAndEquality)
{
    // Validity needs both extents to be at least 1, so a zero or negative extent is invalid.
    EXPECT_TRUE(KuSize<int>(1, 1).isValid());
    EXPECT_FALSE(KuSize<int>(0, 1).isValid());
    EXPECT_FALSE(KuSize<int>(1, 0).isValid());
    EXPECT_FALSE(KuSize<int>(-2, 5).isValid());
    EXPECT_FALSE(KuSize<int>().isValid());
    EXPECT_EQ(KuSize<int>(), KuSize<int>(0, 0));
    EXPECT_NE(KuSize<int>(2, 3), KuSize<int>(3, 2));
    KuSize<int> s;
    s.setWidth(4);
    s.setHeight(5);
    EXPECT_EQ(s, KuSize<int>(4, 5));
}

TEST(KuSize, TextFormAndUncheckedReader)
{
    EXPECT_EQ(written(KuSize<int>(640, -480)), "[640,-480]");

    // Each delimiter read takes one non-blank character whatever it is, and the width extraction
    // stops at 'x'.
    std::istringstream odd("<1x2>");
    KuSize<int> s;
    odd >> s;
    EXPECT_FALSE(odd.fail());
    EXPECT_EQ(s, KuSize<int>(1, 2));

    std::istringstream round(written(KuSize<int>(kMin, kMax)));
    round >> s;
    EXPECT_EQ(s, KuSize<int>(kMin, kMax));

    // Reading the height fails at 'x', so the stream is failed and the size is not assigned.
    std::istringstream bad("[1,x]");
    KuSize<int> kept(9, 9);
    bad >> kept;
    EXPECT_TRUE(bad.fail());
    EXPECT_EQ(kept, KuSize<int>(9, 9));
}

// ---- integer rectangle ---------------------------------------------------------------------------

TEST(KuRectInt, ConstructionAndInclusiveEdges)
{
    // With inclusive edges, right = 10 + 4 - 1 = 13 and bottom = 20 + 2 - 1 = 21, and the area is
    // 4 * 2 = 8.
    const KuRect<int> r(10, 20, 4, 2);
    EXPECT_EQ(r.right(), 13);
    EXPECT_EQ(r.bottom(), 21);
    EXPECT_EQ(r.topLeft(), KuPoint<int>(10, 20));
    EXPECT_EQ(r.bottomRight(), KuPoint<int>(13, 21));
    EXPECT_TRUE(r.contains(KuPoint<int>(13, 21)));
    EXPECT_TRUE(r.contains(KuPoint<int>(10, 20)));
    EXPECT_FALSE(r.contains(KuPoint<int>(14, 21)));
    EXPECT_FALSE(r.contains(KuPoint<int>(13, 22)));
    EXPECT_FALSE(r.contains(KuPoint<int>(9, 20)));
    EXPECT_FALSE(r.contains(KuPoint<int>(10, 19)));
    EXPECT_EQ(r.area(), 8);

    EXPECT_EQ(KuRect<int>(KuSize<int>(5, 6)), KuRect<int>(0, 0, 5, 6));
    EXPECT_EQ(KuRect<int>(KuPoint<int>(10, 20), KuPoint<int>(13, 21)), r);
    EXPECT_EQ(KuRect<int>(KuPoint<int>(3, 3), KuPoint<int>(3, 3)), KuRect<int>(3, 3, 1, 1));
    // For the corners (5,5) and (2,4), width = 2 - 5 + 1 = -2 and height = 4 - 5 + 1 = 0. The
    // constructor stores them without reordering.
    EXPECT_EQ(KuRect<int>(KuPoint<int>(5, 5), KuPoint<int>(2, 4)), KuRect<int>(5, 5, -2, 0));
    EXPECT_EQ(KuRect<int>(), KuRect<int>(0, 0, 0, 0));

    // Empty rectangles contain nothing; a negative one neither.
    EXPECT_FALSE(KuRect<int>(0, 0, 0, 5).contains(KuPoint<int>(0, 0)));
    // Width 0 gives right = -1 < x. Width -3 gives right = -4, so no x can satisfy x <= p.x <=
    // right. The area keeps its sign: -3 * 5 = -15.
    EXPECT_FALSE(KuRect<int>(0, 0, -3, 5).contains(KuPoint<int>(-1, 0)));
    EXPECT_EQ(KuRect<int>(0, 0, -3, 5).area(), -15);
}

TEST(KuRectInt, SettersAndEdgeMoves)
{
    KuRect<int> r(1, 2, 3, 4);
    r.setX(5);
    r.setY(6);
    r.setWidth(7);
    r.setHeight(8);
    EXPECT_EQ(r, KuRect<int>(5, 6, 7, 8));
    r.setSize(KuSize<int>(9, 10));
    EXPECT_EQ(r, KuRect<int>(5, 6, 9, 10));

    // setLeft(12) sets width = 10 + 4 - 12 = 2. setLeft(15) sets width = 14 - 15 = -1, and right
    // stays 15 - 1 - 1 = 13.
    KuRect<int> left(10, 20, 4, 2); // right 13
    left.setLeft(12);
    EXPECT_EQ(left, KuRect<int>(12, 20, 2, 2));
    EXPECT_EQ(left.right(), 13);
    left.setLeft(15); // past the right edge: width goes negative, right stays
    EXPECT_EQ(left, KuRect<int>(15, 20, -1, 2));
    EXPECT_EQ(left.right(), 13);

    KuRect<int> top(10, 20, 4, 2); // bottom 21
    // height = 20 + 2 - 5 = 17, so bottom stays 5 + 17 - 1 = 21.
    top.setTop(5);
    EXPECT_EQ(top, KuRect<int>(10, 5, 4, 17));
    EXPECT_EQ(top.bottom(), 21);
}

TEST(KuRectInt, ValidityEmptinessAndEquality)
{
    // Validity depends only on the size, so negative coordinates are allowed.
    EXPECT_TRUE(KuRect<int>(-5, -5, 1, 1).isValid());
    EXPECT_FALSE(KuRect<int>(0, 0, 0, 1).isValid());
    EXPECT_TRUE(KuRect<int>(0, 0, 0, 1).isEmpty());
    EXPECT_TRUE(KuRect<int>(0, 0, 1, 0).isEmpty());
    EXPECT_FALSE(KuRect<int>(0, 0, 1, 1).isEmpty());
    const KuRect<int> negative(0, 0, -1, 4);
    EXPECT_FALSE(negative.isEmpty());
    EXPECT_FALSE(negative.isValid());

    const KuRect<int> r(1, 2, 3, 4);
    EXPECT_TRUE(r == KuRect<int>(1, 2, 3, 4));
    // Each rectangle differs from r in exactly one field, so equality must compare all four.
    for (const KuRect<int>& o : {KuRect<int>(0, 2, 3, 4), KuRect<int>(1, 0, 3, 4), KuRect<int>(1, 2, 0, 4),
                                 KuRect<int>(1, 2, 3, 0)}) {
        EXPECT_TRUE(r != o) << written(o);
        EXPECT_FALSE(r == o) << written(o);
    }
}

TEST(KuRectInt, GetEdge)
{
    const KuRect<int> r(10, 20, 4, 2);
    EXPECT_EQ(r.getEdge(0), 20);
    EXPECT_EQ(r.getEdge(1), 21);
    EXPECT_EQ(r.getEdge(2), 10);
    EXPECT_EQ(r.getEdge(3), 13);
    // Any side outside 0 to 3, including negative numbers and kMax, falls to the default.
    for (int side : {-1, 4, 7, kMax})
        EXPECT_EQ(r.getEdge(side), 666) << side;
}

struct NormalizeCase
{
    KuRect<int> in;
    KuRect<int> out;
};

void PrintTo(const NormalizeCase& c, std::ostream* os)
{
    *os << c.in << " -> " << c.out;
}

class KuRectNormalize : public testing::TestWithParam<NormalizeCase>
{
};

// Each case starts from a copy of the parameter, so normalize() runs once on fresh input.
TEST_P(KuRectNormalize, SwapsEdgesOfNonPositiveExtents)
{
    KuRect<int> r = GetParam().in;
    r.normalize();
    EXPECT_EQ(r, GetParam().out) << written(GetParam().in) << " -> " << written(r);
}

// Trace for (10,0,-3,2): right = 10 - 3 - 1 = 6 < 10, so x becomes 6 and width = 10 - 6 + 1 = 5.
// For (0,0,-1,7): right = -2, so x = -2 and width = 3.
INSTANTIATE_TEST_SUITE_P(Table, KuRectNormalize,
                         testing::Values(NormalizeCase{KuRect<int>(5, 5, 0, 3), KuRect<int>(4, 5, 2, 3)},
                                         NormalizeCase{KuRect<int>(5, 5, 4, 3), KuRect<int>(5, 5, 4, 3)},
                                         NormalizeCase{KuRect<int>(5, 5, 1, 1), KuRect<int>(5, 5, 1, 1)},
                                         NormalizeCase{KuRect<int>(10, 0, -3, 2), KuRect<int>(6, 0, 5, 2)},
                                         NormalizeCase{KuRect<int>(0, 10, 2, -3), KuRect<int>(0, 6, 2, 5)},
                                         NormalizeCase{KuRect<int>(5, 5, 0, 0), KuRect<int>(4, 4, 2, 2)},
                                         NormalizeCase{KuRect<int>(0, 0, -1, 7), KuRect<int>(-2, 0, 3, 7)}));

// united rebuilds the result from inclusive corners. (0,0,2,2) with (5,5,1,1) gives the corners
// (0,0) and (5,5), so width and height are 6.
TEST(KuRectInt, United)
{
    const KuRect<int> zero(0, 0, 0, 0);
    const KuRect<int> r(2, 3, 4, 5);
    EXPECT_EQ(zero.united(r), r);
    EXPECT_EQ(r.united(zero), r);
    EXPECT_EQ(zero.united(zero), zero);
    EXPECT_EQ(KuRect<int>(0, 0, 2, 2).united(KuRect<int>(5, 5, 1, 1)), KuRect<int>(0, 0, 6, 6));
    EXPECT_EQ(KuRect<int>(5, 5, 1, 1).united(KuRect<int>(0, 0, 2, 2)), KuRect<int>(0, 0, 6, 6));
    // Only an all-zero rectangle is skipped: an empty one at another place still counts.
    EXPECT_EQ(KuRect<int>(10, 10, 0, 0).united(KuRect<int>(2, 3, 4, 5)), KuRect<int>(2, 3, 8, 7));
    // (10,10,0,0) has right = bottom = 9, and that corner widens the union to (2,3) through (9,9),
    // which is 8 by 7. (0,0,1,0) has bottom -1 but still contributes the origin.
    EXPECT_EQ(KuRect<int>(0, 0, 1, 0).united(KuRect<int>(2, 3, 4, 5)), KuRect<int>(0, 0, 6, 8));
    // A rectangle inside another unites to the outer one (the clip test of rectangle properties).
    const KuRect<int> outer(0, 0, 640, 480);
    // The second rectangle reaches column 699, past the outer right edge at 639, so the union is
    // wider than outer.
    EXPECT_EQ(KuRect<int>(10, 10, 100, 100).united(outer), outer);
    EXPECT_NE(KuRect<int>(600, 10, 100, 100).united(outer), outer);
}

TEST(KuRectInt, EdgeArithmeticWrapsInsteadOfOverflowing)
{
    // kMax + 2 wraps to kMin + 1, and subtracting 1 gives kMin. 65536 * 65536 = 2^32 wraps to 0.
    const KuRect<int> r(kMax, kMax, 2, 2);
    EXPECT_EQ(r.right(), kMin);
    EXPECT_EQ(r.bottom(), kMin);
    EXPECT_EQ(KuRect<int>(0, 0, 65536, 65536).area(), 0);
}

TEST(KuRectInt, ArrayConversions)
{
    const KuRect<int> r(1, -2, 3, 4);
    const auto a = static_cast<std::array<int, 4>>(r);
    EXPECT_EQ(a, (std::array<int, 4>{1, -2, 3, 4}));
    EXPECT_EQ(KuRect<int>(std::array<int, 4>{5, 6, 7, 8}), KuRect<int>(5, 6, 7, 8));
    EXPECT_EQ(KuRect<int>(a), r);
}

TEST(KuRectInt, TextFormAndUncheckedReader)
{
    EXPECT_EQ(written(KuRect<int>(1, -2, 3, 4)), "[1,-2,3,4]");

    // Delimiters are not checked, so parentheses and semicolons are read like brackets and commas.
    for (const char* text : {"[1,-2,3,4]", "(1;-2;3;4)", " [ 1 , -2 , 3 , 4 ] "}) {
        std::istringstream is(text);
        KuRect<int> r;
        is >> r;
        EXPECT_FALSE(is.fail()) << text;
        EXPECT_EQ(r, KuRect<int>(1, -2, 3, 4)) << text;
    }
    // The round trip covers the all-zero rectangle and negative or zero extents at the int limits.
    for (const KuRect<int>& r : {KuRect<int>(), KuRect<int>(kMin, kMax, -1, 0)}) {
        std::istringstream is(written(r));
        KuRect<int> back(9, 9, 9, 9);
        is >> back;
        EXPECT_EQ(back, r);
    }
    // In "[1,2,3]" the height extraction meets "]" and then end of input. In "[1,2,3,4" the final
    // delimiter read hits end of input. Both leave the stream failed.
    for (const char* text : {"[1,2,3]", "[1,2,x,4]", "[1,2,3,4"}) {
        std::istringstream is(text);
        KuRect<int> r;
        is >> r;
        EXPECT_TRUE(is.fail()) << text;
    }
}

// ---- double rectangle ----------------------------------------------------------------------------

TEST(KuRectDouble, ExclusiveEdgesAndTextForm)
{
    // Edges are exclusive: right = 1 + 3 = 4 and bottom = 2 + 4 = 6.
    KuRect<double> r(1.0, 2.0, 3.0, 4.0);
    EXPECT_EQ(r.right(), 4.0);
    EXPECT_EQ(r.bottom(), 6.0);
    EXPECT_EQ(written(r), "[1,2,3,4]");
    // With the default precision of 6 significant digits, 1e20 is written in exponent form.
    EXPECT_EQ(written(KuRect<double>(0.5, -1.25, 2.0, 1e20)), "[0.5,-1.25,2,1e+20]");

    // height = 2 + 4 - 3.5 = 2.5, which keeps bottom at 6.
    r.setTop(3.5);
    EXPECT_EQ(r.y(), 3.5);
    EXPECT_EQ(r.height(), 2.5);
    EXPECT_EQ(r.bottom(), 6.0);

    r.setSize(KuSize<double>(8.0, 9.0));
    EXPECT_EQ(r.width(), 8.0);
    EXPECT_EQ(r.height(), 9.0);
    r.setHeight(0.25);
    EXPECT_EQ(r.height(), 0.25);
    EXPECT_EQ(r.x(), 1.0);
}

TEST(KuRectDouble, IsEmptyIsExact)
{
    // -0.0 == 0 is true, so a negative zero extent is empty. Every comparison with NaN is false,
    // so a NaN extent is not empty.
    EXPECT_TRUE(KuRect<double>(1, 1, 0.0, 5).isEmpty());
    EXPECT_TRUE(KuRect<double>(1, 1, 5, 0.0).isEmpty());
    EXPECT_TRUE(KuRect<double>(1, 1, -0.0, 5).isEmpty());
    EXPECT_FALSE(KuRect<double>(1, 1, 1e-300, 5).isEmpty());
    EXPECT_FALSE(KuRect<double>(1, 1, -2.0, 5).isEmpty());
    EXPECT_FALSE(KuRect<double>(1, 1, kNaN, 5).isEmpty());
    EXPECT_FALSE(KuRect<double>(1, 1, 5, kNaN).isEmpty());
}
