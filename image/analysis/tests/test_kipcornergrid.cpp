#include "image/analysis/kipcornergrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Points = std::vector<KipPoint2d>;

constexpr double kPi = 3.14159265358979323846;

// A columns x rows lattice origin + i u + j v, listed in raster order (y, then x) as a detector
// lists its corners.
Points lattice(int columns, int rows, KipPoint2d origin, KipPoint2d u, KipPoint2d v)
{
    Points p;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            p.push_back({origin.x + i * u.x + j * v.x, origin.y + i * u.y + j * v.y});
    std::stable_sort(p.begin(), p.end(), [](const KipPoint2d& a, const KipPoint2d& b) {
        return a.y < b.y || (a.y == b.y && a.x < b.x);
    });
    return p;
}

KipPoint2d polar(double length, double degrees)
{
    return {length * std::cos(degrees * kPi / 180.0), length * std::sin(degrees * kPi / 180.0)};
}

double cross(const KipPoint2d& a, const KipPoint2d& b)
{
    return a.x * b.y - a.y * b.x;
}

KipPoint2d diff(const KipPoint2d& a, const KipPoint2d& b)
{
    return {a.x - b.x, a.y - b.y};
}

TEST(CornerGrid, AxisAligned4x3)
{
    const Points in = lattice(4, 3, {20, 10}, {30, 0}, {0, 30});
    KipCornerGrid grid(in);
    grid.match();
    EXPECT_TRUE(grid.isRegular());
    EXPECT_EQ(grid.columnCount(), 4u);
    EXPECT_EQ(grid.rowCount(), 3u);
    EXPECT_EQ(grid.points(), in); // row by row, left to right, top to bottom

    // a second match starts again from the ordered points and gives the same grid
    grid.match();
    EXPECT_EQ(grid.points(), in);
    EXPECT_EQ(grid.columnCount(), 4u);

    // the same board listed column by column comes out row by row
    Points byColumns;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            byColumns.push_back(in[size_t(j * 4 + i)]);
    KipCornerGrid shuffled(byColumns);
    shuffled.match();
    EXPECT_TRUE(shuffled.isRegular());
    EXPECT_EQ(shuffled.points(), in);
}

// Both edge walks have 3 points: line B (downward) is the first line, the rows run along a - s
// (to the right). Taking line A would give columns, reversed by the handedness fix.
TEST(CornerGrid, SquareBoardTakesLineB)
{
    const Points in = lattice(3, 3, {0, 0}, {25, 0}, {0, 25});
    KipCornerGrid grid(in);
    const auto start = grid.findStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->s, (KipPoint2d{0, 0}));
    EXPECT_EQ(start->a, (KipPoint2d{25, 0}));
    EXPECT_EQ(start->b, (KipPoint2d{0, 25}));
    grid.match();
    EXPECT_TRUE(grid.isRegular());
    EXPECT_EQ(grid.points(), in);
}

struct RotatedCase
{
    const char* name;
    double degrees;
    int columns, rows;
    bool rowsByY;       // rows spread more in y than in x
    bool rowsReversed;  // the sorted rows came out left-handed
};

class CornerGridRotated : public testing::TestWithParam<RotatedCase>
{
};

// Rotated boards: regular, every row a straight run of equal steps, sorted by the coordinate in
// which it spreads more, and right-handed after the fix (reversed rows run against that sort).
TEST_P(CornerGridRotated, OrdersRows)
{
    const RotatedCase& c = GetParam();
    const Points in = lattice(c.columns, c.rows, {200, 200}, polar(30, c.degrees), polar(30, c.degrees + 90));
    KipCornerGrid grid(in);
    grid.match();
    ASSERT_TRUE(grid.isRegular());
    const uint32_t cols = grid.columnCount(), rows = grid.rowCount();
    ASSERT_EQ(size_t(cols) * rows, in.size());
    ASSERT_GE(cols, 2u);
    ASSERT_GE(rows, 2u);
    const Points& p = grid.points();
    const KipPoint2d step = diff(p[1], p[0]);
    EXPECT_NEAR(std::hypot(step.x, step.y), 30.0, 1e-9);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t k = 1; k < cols; ++k) {
            const KipPoint2d& a = p[r * cols + k - 1];
            const KipPoint2d& b = p[r * cols + k];
            EXPECT_NEAR(b.x - a.x, step.x, 1e-9);
            EXPECT_NEAR(b.y - a.y, step.y, 1e-9);
            const double along = c.rowsByY ? b.y - a.y : b.x - a.x;
            EXPECT_EQ(along > 0, !c.rowsReversed) << r << " " << k;
        }
    EXPECT_GT(cross(diff(p[cols - 1], p[0]), diff(p[(rows - 1) * cols], p[0])), 0.0);
    // every input point appears once
    Points sorted = p, expected = in;
    auto order = [](const KipPoint2d& a, const KipPoint2d& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); };
    std::sort(sorted.begin(), sorted.end(), order);
    std::sort(expected.begin(), expected.end(), order);
    EXPECT_EQ(sorted, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CornerGridRotated,
    testing::Values(RotatedCase{"rotated_20", 20.0, 5, 4, false, false},
                    RotatedCase{"rotated_60", 60.0, 5, 4, true, false},
                    RotatedCase{"left_handed_minus_60", -60.0, 5, 4, true, true},
                    RotatedCase{"left_handed_minus_20", -20.0, 4, 3, false, false}),
    [](const testing::TestParamInfo<RotatedCase>& info) { return std::string(info.param.name); });

// The angle limit is strict. No computed angle is exactly 25.0 (the arc cosine times the degree
// factor skips it), so the boundary is shown with the nearest angles the computation yields on
// either side: the smallest one not below 25 is not taken, the largest one below is.
TEST(CornerGrid, CandidateAtTheAngleLimitIsNotTaken)
{
    const KipPoint2d d{1.0, 0.0};
    auto degrees = [&](const KipPoint2d& v) { return KipCornerGrid::angleBetween(v, d) * 57.29577951308232; };
    const KipPoint2d polar25 = polar(10.0, 25.0);
    KipPoint2d atOrAbove{0, 0}, below{0, 0};
    double lowestAtOrAbove = 90.0, highestBelow = 0.0;
    KipPoint2d v = polar25;
    for (int i = 0; i < 4000; ++i) v.y = std::nextafter(v.y, 0.0);
    for (int i = 0; i < 8000; ++i, v.y = std::nextafter(v.y, 100.0)) {
        const double a = degrees(v);
        if (a >= 25.0 && a < lowestAtOrAbove) {
            lowestAtOrAbove = a;
            atOrAbove = v;
        } else if (a < 25.0 && a > highestBelow) {
            highestBelow = a;
            below = v;
        }
    }
    ASSERT_LT(lowestAtOrAbove - 25.0, 1e-13);
    ASSERT_LT(25.0 - highestBelow, 1e-13);

    const KipPoint2d p{0.0, 0.0}; // q - p is q: no rounding
    KipCornerGrid limit({p, atOrAbove, {-50, 0}});
    EXPECT_FALSE(limit.findNext(p, d));
    KipCornerGrid inside({p, below, {-50, 0}});
    const auto next = inside.findNext(p, d);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, below);
}

TEST(CornerGrid, FindNextTakesTheNearestOfThreeWithinTheAngle)
{
    const KipPoint2d p{0, 0};
    // the nearest three are (0, 5) and (-6, 0), both off the direction, then (8, 1); (9, -1)
    // lies within the angle too but is fourth
    KipCornerGrid grid({{0, 5}, {9, -1}, {8, 1}, {-6, 0}, {20, 0}});
    EXPECT_EQ(grid.findNext(p, {1, 0}), (KipPoint2d{8, 1}));
    // (20, 0) lies straight ahead but is the fifth nearest
    KipCornerGrid far({{0, 5}, {0, -5}, {-6, 0}, {20, 0}});
    EXPECT_FALSE(far.findNext(p, {1, 0}));
}

TEST(CornerGrid, NearestNeighbours)
{
    const struct
    {
        const char* name;
        Points remaining;
        KipPoint2d p;
        uint32_t k;
        Points expected;
    } cases[] = {
        {"nearest_first", {{10, 0}, {3, 0}, {5, 5}, {0, 7}}, {0, 0}, 3, {{3, 0}, {0, 7}, {5, 5}}},
        {"ties_first_met", {{0, 4}, {4, 0}, {0, -4}, {-4, 0}}, {0, 0}, 3, {{0, 4}, {4, 0}, {0, -4}}},
        {"skips_p_and_its_copies", {{1, 1}, {2, 1}, {1, 1}}, {1, 1}, 3, {{2, 1}}},
        {"fewer_than_k", {{1, 0}, {2, 0}}, {0, 0}, 3, {{1, 0}, {2, 0}}},
        {"k_zero", {{1, 0}}, {0, 0}, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KipCornerGrid(c.remaining).nearestNeighbours(c.p, c.k), c.expected) << c.name;
}

TEST(CornerGrid, AngleAndSpread)
{
    EXPECT_DOUBLE_EQ(KipCornerGrid::angleBetween({1, 0}, {0, 3}), kPi / 2);
    EXPECT_EQ(KipCornerGrid::angleBetween({0.1, 0.3}, {0.2, 0.6}), 0.0); // clamped, never NaN
    EXPECT_EQ(KipCornerGrid::angleBetween({-3, 0}, {1, 0}), kPi);
    EXPECT_TRUE(std::isnan(KipCornerGrid::angleBetween({0, 0}, {1, 0})));
    const auto [vx, vy] = KipCornerGrid::spread({{0, 1}, {2, 1}, {4, 4}});
    EXPECT_DOUBLE_EQ(vx, 8.0 / 3.0);
    EXPECT_DOUBLE_EQ(vy, 2.0);
}

// One point missing: a row comes out short, the grid is irregular, the points keep their order and
// the counts describe the two edge walks.
TEST(CornerGrid, MissingPointIsIrregular)
{
    Points in = lattice(4, 3, {20, 10}, {30, 0}, {0, 30});
    in.erase(in.begin() + 6); // (80, 40)
    KipCornerGrid grid(in);
    grid.match();
    EXPECT_FALSE(grid.isRegular());
    EXPECT_EQ(grid.points(), in);
    EXPECT_EQ(grid.columnCount(), 4u);
    EXPECT_EQ(grid.rowCount(), 3u);
}

// Sets without a board corner end at once with an empty irregular grid; a walk around a closed
// curve stops where it started.
TEST(CornerGrid, DegenerateSetsEnd)
{
    const struct
    {
        const char* name;
        Points in;
    } cases[] = {
        {"empty", {}},
        {"three_points", {{0, 0}, {30, 0}, {0, 30}}},
        {"four_with_a_copy_of_the_start", {{0, 0}, {0, 0}, {30, 0}, {0, 30}}},
        {"collinear_horizontal", {{0, 0}, {30, 0}, {60, 0}, {90, 0}, {120, 0}}},
        {"collinear_vertical", {{5, 0}, {5, 30}, {5, 60}, {5, 90}}},
    };
    for (const auto& c : cases) {
        KipCornerGrid grid(c.in);
        EXPECT_FALSE(grid.findStart()) << c.name;
        grid.match();
        EXPECT_FALSE(grid.isRegular()) << c.name;
        EXPECT_EQ(grid.columnCount(), 0u) << c.name;
        EXPECT_EQ(grid.rowCount(), 0u) << c.name;
        EXPECT_EQ(grid.points(), c.in) << c.name;
    }

    Points circle;
    for (int i = 0; i < 36; ++i)
        circle.push_back({300 + 100 * std::cos(i * kPi / 18), 300 + 100 * std::sin(i * kPi / 18)});
    KipCornerGrid ring(circle);
    const Points around = ring.walk(circle[0], diff(circle[1], circle[0]));
    ASSERT_EQ(around.size(), 36u);
    for (size_t i = 0; i < 36; ++i)
        EXPECT_EQ(around[i], circle[i]);
    ring.match();
    EXPECT_FALSE(ring.isRegular());
    EXPECT_EQ(ring.points(), circle);
}

TEST(CornerGrid, WalkAndRemove)
{
    const Points in = lattice(4, 2, {0, 0}, {20, 0}, {0, 20});
    KipCornerGrid grid(in);
    const Points row = grid.walkAndRemove({0, 0}, {1, 0});
    EXPECT_EQ(row, (Points{{0, 0}, {20, 0}, {40, 0}, {60, 0}}));
    // the walked points are gone: from below, the nearest three are the lower row only
    EXPECT_EQ(grid.nearestNeighbours({20, 20}, 3), (Points{{0, 20}, {40, 20}, {60, 20}}));
    // walk leaves the remaining points alone
    EXPECT_EQ(grid.walk({0, 20}, {1, 0}), (Points{{0, 20}, {20, 20}, {40, 20}, {60, 20}}));
    EXPECT_EQ(grid.walk({0, 20}, {1, 0}).size(), 4u);
    EXPECT_TRUE(grid.walk({0, 20}, {-1, 0}).empty());
}

} // namespace
