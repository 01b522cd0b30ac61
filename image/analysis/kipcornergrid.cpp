/*
 * Orders detected corners of a rectangular grid into rows. match chooses a start point by its x
 * position and walks from it toward its two widest-apart neighbours to learn the row and column
 * counts. It then walks one row from each point of the shorter line, removing walked points from
 * m_remaining so none is used twice. Every walk steps to the nearest remaining point within 25
 * degrees of the previous step. When every row has the column count, m_points becomes row-major,
 * and orient reverses the rows if the handedness is negative.
 */
#include "image/analysis/kipcornergrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

KipPoint2d operator-(const KipPoint2d& a, const KipPoint2d& b)
{
    return {a.x - b.x, a.y - b.y};
}

double length(const KipPoint2d& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y);
}

bool contains(const std::vector<KipPoint2d>& list, const KipPoint2d& p)
{
    return std::find(list.begin(), list.end(), p) != list.end();
}

// Erases the first point equal to p in both coordinates, if any.
void eraseFirst(std::list<KipPoint2d>& list, const KipPoint2d& p)
{
    const auto it = std::find(list.begin(), list.end(), p);
    if (it != list.end())
        list.erase(it);
}

bool lessByY(const KipPoint2d& a, const KipPoint2d& b)
{
    return a.y < b.y;
}

bool lessByX(const KipPoint2d& a, const KipPoint2d& b)
{
    return a.x < b.x;
}

} // namespace

KipCornerGrid::KipCornerGrid(std::vector<KipPoint2d> corners)
    : m_points(std::move(corners)), m_remaining(m_points.begin(), m_points.end())
{
}

// Returns the unsigned angle in radians, 0 to π; the clamp keeps rounding just past ±1 out of
// acos's invalid range.
double KipCornerGrid::angleBetween(const KipPoint2d& u, const KipPoint2d& v)
{
    // a zero vector makes the quotient NaN, which std::clamp passes through to acos
    const double q = (u.x * v.x + u.y * v.y) / (length(u) * length(v));
    return std::acos(std::clamp(q, -1.0, 1.0));
}

std::vector<KipPoint2d> KipCornerGrid::nearestNeighbours(const KipPoint2d& p, uint32_t k) const
{
    struct Slot
    {
        double distance = std::numeric_limits<double>::max();
        const KipPoint2d* point = nullptr;
    };
    // The k slots stay sorted by ascending distance. Each candidate is carried down the slots,
    // swapping with any farther entry, which pushes the displaced ones back one slot. Example with
    // k = 2 and distances 5, 3, 7: [5, –], then [3, 5], and 7 changes nothing.
    std::vector<Slot> slots(k);
    for (const KipPoint2d& q : m_remaining) {
        // Only remaining points are searched and only exact copies of p are skipped; the stored
        // pointers stay valid because the list is not changed during the loop.
        if (q.x == p.x && q.y == p.y)
            continue;
        Slot carry{length(q - p), &q};
        for (Slot& slot : slots)
            if (carry.distance < slot.distance)
                std::swap(carry, slot);
    }
    std::vector<KipPoint2d> result;
    for (const Slot& slot : slots)
        if (slot.point)
            result.push_back(*slot.point);
    return result;
}

std::optional<KipPoint2d> KipCornerGrid::findNext(const KipPoint2d& p, const KipPoint2d& d) const
{
    // Neighbours come closest first, so the nearest of the three within 25 degrees of d wins.
    for (const KipPoint2d& q : nearestNeighbours(p, 3))
        if (angleBetween(q - p, d) * kDegreesPerRadian < 25.0)
            return q;
    return std::nullopt;
}

std::vector<KipPoint2d> KipCornerGrid::walk(const KipPoint2d& s, const KipPoint2d& d) const
{
    // Leaves m_remaining untouched, so only the contains check stops the walk from revisiting
    // points.
    return walkImpl(s, d, nullptr);
}

std::vector<KipPoint2d> KipCornerGrid::walkAndRemove(const KipPoint2d& s, const KipPoint2d& d)
{
    return walkImpl(s, d, &m_remaining);
}

std::vector<KipPoint2d> KipCornerGrid::walkImpl(const KipPoint2d& s, const KipPoint2d& d,
                                                std::list<KipPoint2d>* removeFrom) const
{
    std::vector<KipPoint2d> line;
    if (removeFrom)
        eraseFirst(*removeFrom, s);
    std::optional<KipPoint2d> next = findNext(s, d);
    // A start with no neighbour in direction d gives an empty line, not a line of one point.
    if (!next)
        return line;
    line.push_back(s);
    // A walk that comes back to a point of its own line (points spaced evenly on a closed curve)
    // ends there instead of circling forever.
    while (next && !contains(line, *next)) {
        line.push_back(*next);
        if (removeFrom)
            eraseFirst(*removeFrom, *next);
        const KipPoint2d& a = line[line.size() - 2];
        const KipPoint2d& b = line.back();
        // Each step follows the previous step's direction, so a line may bend up to 25 degrees per
        // point and still continue.
        next = findNext(b, b - a);
    }
    return line;
}

// Population variances of x and y; an empty list divides 0 by 0 and yields NaN.
std::pair<double, double> KipCornerGrid::spread(const std::vector<KipPoint2d>& points)
{
    const double n = double(points.size());
    double mx = 0.0, my = 0.0;
    for (const KipPoint2d& p : points) {
        mx += p.x;
        my += p.y;
    }
    mx /= n;
    my /= n;
    double vx = 0.0, vy = 0.0;
    for (const KipPoint2d& p : points) {
        vx += (p.x - mx) * (p.x - mx);
        vy += (p.y - my) * (p.y - my);
    }
    return {vx / n, vy / n};
}

std::optional<KipCornerGrid::tStart> KipCornerGrid::findStart() const
{
    if (m_remaining.empty())
        return std::nullopt;
    KipPoint2d s = m_remaining.front();
    for (const KipPoint2d& q : m_remaining) {
        // Scanning in list order, s moves to any point more than 10 further left. Points within 10
        // in x replace s unless they are exactly above or below it, so the result depends on list
        // order.
        if (s.x - q.x > 10.0) {
            s = q;
        } else if (std::fabs(s.x - q.x) < 10.0) {
            KipPoint2d v = s.y <= q.y ? q - s : s - q;
            const double l = length(v);
            if (l != 0.0)
                v = {v.x / l, v.y / l};
            // 0 only for a point exactly above or below s; NaN (no replacement) for s itself
            if (angleBetween(v, {0.0, 1.0}) > 0.0)
                s = q;
        }
    }
    // Needs at least three neighbours. The pair with the widest angle at s is kept, which at a
    // grid corner picks the two edge neighbours (90°) over either one paired with the diagonal
    // (45°).
    const std::vector<KipPoint2d> n = nearestNeighbours(s, 3);
    if (n.size() < 3)
        return std::nullopt;
    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    double best = 0.0;
    const int* pair = nullptr;
    for (const auto& candidate : kPairs) {
        const double angle = angleBetween(n[size_t(candidate[0])] - s, n[size_t(candidate[1])] - s);
        if (angle > best) {
            best = angle;
            pair = candidate;
        }
    }
    // Only when every pair is at angle 0, that is, all three neighbours lie in one direction.
    if (!pair)
        return std::nullopt;
    return tStart{s, n[size_t(pair[0])], n[size_t(pair[1])]};
}

void KipCornerGrid::match()
{
    // Refilled from m_points so match can run again on the same corners.
    m_remaining.assign(m_points.begin(), m_points.end());
    const std::optional<tStart> start = findStart();
    if (!start) {
        m_regular = false;
        m_columnCount = 0;
        m_rowCount = 0;
        return;
    }
    const KipPoint2d& s = start->s;
    // These probing walks consume nothing; only their lengths and the shorter line are used.
    const std::vector<KipPoint2d> lineA = walk(s, start->a - s);
    const std::vector<KipPoint2d> lineB = walk(s, start->b - s);
    std::vector<KipPoint2d> first;
    KipPoint2d step;
    // The shorter line supplies the row starts, and the other direction becomes the row step.
    // Example: lines of 6 and 9 points give 6 rows of 9 columns. With equal lengths, lineB is
    // taken as the first line.
    if (!lineB.empty() && lineA.size() < lineB.size()) {
        first = lineA;
        step = start->b - s;
        m_rowCount = uint32_t(lineA.size());
        m_columnCount = uint32_t(lineB.size());
    } else {
        first = lineB;
        step = start->a - s;
        m_rowCount = uint32_t(lineB.size());
        m_columnCount = uint32_t(lineA.size());
    }
    // Removing the first line from m_remaining keeps row walks from stepping onto it, while each
    // of its points still starts a row because walkImpl begins at the given point.
    for (const KipPoint2d& p : first)
        eraseFirst(m_remaining, p);
    // Sorting row starts by y makes the rows come out top to bottom.
    std::stable_sort(first.begin(), first.end(), lessByY);

    std::vector<KipPoint2d> ordered;
    m_regular = true;
    for (const KipPoint2d& q : first) {
        std::vector<KipPoint2d> row = walkAndRemove(q, step);
        if (row.size() != m_columnCount)
            m_regular = false;
        const auto [vx, vy] = spread(row);
        // Each row is sorted along its larger spread: by y when it varies more in y, otherwise by
        // x.
        std::stable_sort(row.begin(), row.end(), vx < vy ? lessByY : lessByX);
        ordered.insert(ordered.end(), row.begin(), row.end());
    }
    // An irregular grid leaves m_points in its input order.
    if (m_regular) {
        m_points = std::move(ordered);
        orient();
    }
}

void KipCornerGrid::orient()
{
    if (m_rowCount == 0 || m_columnCount == 0)
        return;
    const std::vector<KipPoint2d>& p = m_points;
    // u runs along the first row and v down the first column. A negative cross product means the
    // opposite handedness, and reversing every row flips its sign for a parallelogram-shaped grid.
    // Example: u = (−1, 0) and v = (0, 1) give −1, so the rows are reversed.
    KipPoint2d u = p[m_columnCount - 1] - p[0];
    KipPoint2d v = p[size_t(m_rowCount - 1) * m_columnCount] - p[0];
    const double lu = length(u), lv = length(v);
    u = {u.x / lu, u.y / lu};
    v = {v.x / lv, v.y / lv};
    if (u.x * v.y - u.y * v.x < 0.0)
        for (uint32_t row = 0; row < m_rowCount; ++row) {
            const auto begin = m_points.begin() + std::ptrdiff_t(size_t(row) * m_columnCount);
            std::reverse(begin, begin + m_columnCount);
        }
}
