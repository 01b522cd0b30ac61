#pragma once
// Arranges the corners of a chessboard into a grid: finds a corner of the board, walks along its
// two edges to learn the number of rows and columns, walks each row and returns the points row by
// row, with the columns running to the right of the rows (x to the right, y downward).

#include "image/analysis/kippoint2d.h"

#include <cstdint>
#include <list>
#include <optional>
#include <utility>
#include <vector>

class KipCornerGrid
{
public:
    struct tStart
    {
        KipPoint2d s, a, b;
    };

    // points = corners; the remaining points are the corners too until match rebuilds them.
    explicit KipCornerGrid(std::vector<KipPoint2d> corners);

    // Orders the points when every row has the column count (regular); otherwise the points keep
    // their order and the counts describe the two edge walks. Without a start corner (fewer than
    // four points, or no two neighbours at an angle) the grid is irregular with both counts 0.
    void match();

    bool isRegular() const { return m_regular; }
    uint32_t columnCount() const { return m_columnCount; }
    uint32_t rowCount() const { return m_rowCount; }
    const std::vector<KipPoint2d>& points() const { return m_points; }

    // The steps of match, over the remaining points.

    // Angle in radians (0 to pi) between u and v; NaN when either is zero.
    static double angleBetween(const KipPoint2d& u, const KipPoint2d& v);
    // Up to k remaining points other than p, nearest first; of equal distances the one met first.
    std::vector<KipPoint2d> nearestNeighbours(const KipPoint2d& p, uint32_t k) const;
    // The nearest of the three nearest remaining points that lies less than 25 degrees from the
    // direction d seen from p.
    std::optional<KipPoint2d> findNext(const KipPoint2d& p, const KipPoint2d& d) const;
    // s and the points found by stepping from s in direction d, then on in the direction of the
    // last step; empty when the first step finds nothing. Stops at a point already in the list.
    std::vector<KipPoint2d> walk(const KipPoint2d& s, const KipPoint2d& d) const;
    // As walk, erasing each point put into the list (the start included) from the remaining ones.
    std::vector<KipPoint2d> walkAndRemove(const KipPoint2d& s, const KipPoint2d& d);
    // Variances of x and of y over the points.
    static std::pair<double, double> spread(const std::vector<KipPoint2d>& points);
    // A corner of the board and its two neighbours along the board's edges.
    std::optional<tStart> findStart() const;

private:
    // removeFrom: null for walk, the remaining points for walkAndRemove
    std::vector<KipPoint2d> walkImpl(const KipPoint2d& s, const KipPoint2d& d,
                                     std::list<KipPoint2d>* removeFrom) const;
    void orient();

    bool m_regular = false;
    uint32_t m_columnCount = 0;
    uint32_t m_rowCount = 0;
    std::vector<KipPoint2d> m_points;
    std::list<KipPoint2d> m_remaining;
};
