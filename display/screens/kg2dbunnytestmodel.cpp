/*
 * Builds the test model from formulas: a body sampled on rings below a pole, and two ear sheets,
 * each axis then scaled into fixed half-extents. make fills the points, then the triangles, then
 * area-weighted vertex normals, and merges the most alike neighbouring normals until their count
 * equals kNormals. It packs the result as floats and sextets of 16-bit indices. get keeps the
 * model in a function-local static, so make runs on the first call only.
 */
#include "display/screens/kg2dbunnytestmodel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

// Body: a pole on top and kRings rings of kSegments vertices; the bottom stays open. Ears:
// kEarRows x kEarColumns sheets. The counts make up the tables' sizes.
constexpr uint32_t kSegments = 185;
constexpr uint32_t kRings = 43;
constexpr uint32_t kEarRows = 19;
constexpr uint32_t kEarColumns = 5;
constexpr uint32_t kBodyVertices = 1 + kSegments * kRings;
constexpr uint32_t kEarVertices = kEarRows * kEarColumns;
// Positions: 1 + 185 * 43 = 7956 body vertices plus 2 * 19 * 5 = 190 ear vertices gives 8146.
// Faces: a cap fan of 185, 2 * 185 * 42 = 15540 band triangles, and 2 sides * 2 ears * 2 * 18 * 4
// = 576 ear triangles gives 16301.
static_assert(kBodyVertices + 2 * kEarVertices == Kg2dTestModel::kPositions);
static_assert(kSegments + 2 * kSegments * (kRings - 1) + 2 * 4 * (kEarRows - 1) * (kEarColumns - 1) ==
              Kg2dTestModel::kFaces);
// 8146 - 8127 = 19 vertex pairs must end up sharing a normal.
constexpr uint32_t kSharedNormals = Kg2dTestModel::kPositions - Kg2dTestModel::kNormals;

using Vec = std::array<double, 3>;

Vec operator+(const Vec& a, const Vec& b)
{
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vec operator-(const Vec& a, const Vec& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec operator*(double s, const Vec& a)
{
    return {s * a[0], s * a[1], s * a[2]};
}
Vec cross(const Vec& a, const Vec& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec unit(const Vec& a)
{
    const double length = std::sqrt(dot(a, a));
    // A zero vector has no direction, so it becomes +y instead of dividing by zero.
    return length > 0 ? (1.0 / length) * a : Vec{0, 1, 0};
}

uint32_t ringVertex(uint32_t ring, uint32_t segment)
{
    // The modulo wraps the seam: ringVertex(k, 185) is ringVertex(k, 0), so the last quad of a
    // ring closes on the first. Index 0 is the pole.
    return 1 + ring * kSegments + segment % kSegments;
}

Vec bodyPoint(double theta, double phi)
{
    // The three harmonics add at most 0.12 + 0.06 + 0.04 = 0.22, so r stays at least 0.78. Theta
    // is measured from +y: at theta 0, r is 1 and the point is (0, 0.8, 0).
    const double r = 1.0 + 0.12 * std::sin(2 * theta) * std::cos(phi) + 0.06 * std::cos(3 * phi) * std::pow(std::sin(theta), 2) +
                     0.04 * std::sin(5 * theta) * std::sin(2 * phi);
    return {1.25 * r * std::sin(theta) * std::cos(phi), 0.8 * r * std::cos(theta), 0.9 * r * std::sin(theta) * std::sin(phi)};
}

// Ear e: rising from inside the head, leaning back, cupped across its width, narrowing to the tip.
Vec earPoint(int e, uint32_t row, uint32_t column)
{
    // Ear 0 sits on the -z side, ear 1 on +z.
    const double side = e == 0 ? -1.0 : 1.0;
    const Vec base{0.45, 0.55, 0.2 * side};
    const Vec along = unit(Vec{-0.35, 1.0, 0.12 * side});
    // across is perpendicular to both the ear's axis and x and gives the sheet's width; out is
    // normal to the sheet.
    const Vec across = unit(cross(along, Vec{1, 0, 0}));
    const Vec out = unit(cross(across, along));
    // t runs from 0 at the base to 1 at the tip. u runs from -1 to 1 across the sheet: with 5
    // columns, column 0 gives -1, column 2 gives 0 and column 4 gives 1.
    const double t = double(row) / (kEarRows - 1);
    const double u = (double(column) - (kEarColumns - 1) / 2.0) / ((kEarColumns - 1) / 2.0);
    // The width shrinks from 0.14 at the base to 0.14 * 0.4 = 0.056 at the tip.
    const double width = 0.14 * (1.0 - 0.6 * t);
    // The middle column bulges 0.05 along out and the edges not at all, which cups the ear. The t
    // squared term bends the tip back by 0.25 along -x.
    return base + (1.0 * t) * along + (u * width) * across + (0.05 * (1 - u * u)) * out + Vec{-0.25 * t * t, 0, 0};
}

uint32_t earVertex(int e, uint32_t row, uint32_t column)
{
    // The ear vertices follow the body: one block of 95 per ear, stored row by row.
    return kBodyVertices + uint32_t(e) * kEarVertices + row * kEarColumns + column;
}

Kg2dTestModel make()
{
    std::vector<Vec> points(Kg2dTestModel::kPositions);
    points[0] = bodyPoint(0.0, 0.0);
    // Theta is pi (k + 1) / 44, which runs from pi/44 to 43pi/44. No ring lands on either pole,
    // and only the top pole gets a vertex, so the bottom stays open.
    for (uint32_t k = 0; k < kRings; ++k)
        for (uint32_t s = 0; s < kSegments; ++s)
            points[ringVertex(k, s)] =
                bodyPoint(std::numbers::pi * (k + 1) / (kRings + 1), 2 * std::numbers::pi * s / kSegments);
    for (int e = 0; e < 2; ++e)
        for (uint32_t j = 0; j < kEarRows; ++j)
            for (uint32_t c = 0; c < kEarColumns; ++c)
                points[earVertex(e, j, c)] = earPoint(e, j, c);

    // Extents: x onto [-0.5, 0.5], y and z centred with half-heights 0.4928 and 0.3876.
    static constexpr double kHalf[3] = {0.5, 0.4928, 0.3876};
    // Each axis maps [low, high] onto [-half, half]; the clamp keeps rounding from stepping past
    // the bounds the header promises.
    for (int axis = 0; axis < 3; ++axis) {
        double low = points[0][size_t(axis)], high = low;
        for (const Vec& p : points) {
            low = std::min(low, p[size_t(axis)]);
            high = std::max(high, p[size_t(axis)]);
        }
        const double centre = (low + high) / 2, scale = kHalf[axis] / ((high - low) / 2);
        for (Vec& p : points)
            p[size_t(axis)] = std::clamp((p[size_t(axis)] - centre) * scale, -kHalf[axis], kHalf[axis]);
    }

    // Triangles, counter-clockwise seen from outside; each ear triangle once per side.
    std::vector<std::array<uint32_t, 3>> triangles;
    triangles.reserve(Kg2dTestModel::kFaces);
    for (uint32_t s = 0; s < kSegments; ++s)
        triangles.push_back({0, ringVertex(0, s + 1), ringVertex(0, s)});
    // 43 rings bound 42 bands; each quad a-b-c-d splits into two triangles.
    for (uint32_t k = 0; k + 1 < kRings; ++k)
        for (uint32_t s = 0; s < kSegments; ++s) {
            const uint32_t a = ringVertex(k, s), b = ringVertex(k, s + 1);
            const uint32_t c = ringVertex(k + 1, s), d = ringVertex(k + 1, s + 1);
            triangles.push_back({a, b, c});
            triangles.push_back({b, d, c});
        }
    // The side-0 pass runs first and adds 2 ears * 2 * 18 * 4 = 288 triangles, so every triangle
    // before frontEnd is a body face or a front ear face.
    const size_t frontEnd = triangles.size() + 2 * 2 * (kEarRows - 1) * (kEarColumns - 1);
    for (int side = 0; side < 2; ++side)
        for (int e = 0; e < 2; ++e)
            for (uint32_t j = 0; j + 1 < kEarRows; ++j)
                for (uint32_t c = 0; c + 1 < kEarColumns; ++c) {
                    const uint32_t a = earVertex(e, j, c), b = earVertex(e, j, c + 1);
                    const uint32_t cc = earVertex(e, j + 1, c), d = earVertex(e, j + 1, c + 1);
                    if (side == 0) {
                        triangles.push_back({a, b, cc});
                        triangles.push_back({b, d, cc});
                    } else {
                        // Swapping the corners reverses the winding, so these back faces point the
                        // other way.
                        triangles.push_back({a, cc, b});
                        triangles.push_back({b, cc, d});
                    }
                }

    // Vertex normals: area-weighted face normals (an ear by its front side).
    std::vector<Vec> normals(points.size(), Vec{0, 0, 0});
    // The cross product's length is twice the triangle's area, which weights the sum by area.
    // Stopping at frontEnd matters: the reversed back faces would add the negated normals and
    // cancel every ear vertex's normal to zero.
    for (size_t f = 0; f < frontEnd; ++f) {
        const auto& t = triangles[f];
        const Vec n = cross(points[t[1]] - points[t[0]], points[t[2]] - points[t[0]]);
        for (uint32_t v : t)
            normals[v] = normals[v] + n;
    }
    for (Vec& n : normals)
        n = unit(n);

    // The most alike pairs of neighbours in a ring share one normal.
    struct Pair
    {
        double alike;
        uint32_t first, second;
    };
    std::vector<Pair> pairs;
    // Only neighbours within one ring are candidates. The seam pair of the last and first segment
    // is left out, and ears are never paired.
    for (uint32_t k = 0; k < kRings; ++k)
        for (uint32_t s = 0; s + 1 < kSegments; ++s) {
            const uint32_t a = ringVertex(k, s), b = ringVertex(k, s + 1);
            pairs.push_back({dot(normals[a], normals[b]), a, b});
        }
    // The most alike pairs come first; stable_sort keeps ring order among equal dots, so the
    // choice is deterministic.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.alike > y.alike; });
    std::vector<int64_t> sharesWith(points.size(), -1);
    std::vector<bool> taken(points.size(), false);
    uint32_t shared = 0;
    // Greedy matching: taken puts each vertex in at most one pair, and the loop stops after 19
    // merges.
    for (const Pair& p : pairs) {
        if (shared == kSharedNormals)
            break;
        if (taken[p.first] || taken[p.second])
            continue;
        taken[p.first] = taken[p.second] = true;
        // second then takes first's normal, which becomes the renormalised mean of the two.
        sharesWith[p.second] = p.first;
        normals[p.first] = unit(normals[p.first] + normals[p.second]);
        ++shared;
    }

    Kg2dTestModel model;
    std::vector<uint16_t> normalIndex(points.size());
    // Each vertex that keeps its own normal gets the next index in vertex order. The later pass
    // copies the partner's index; the partner is never itself a second, because taken marks both
    // vertices of a pair. All indices stay below 8146 and so fit in 16 bits.
    for (uint32_t v = 0; v < points.size(); ++v) {
        if (sharesWith[v] >= 0)
            continue;
        normalIndex[v] = uint16_t(model.normals.size() / 3);
        for (double c : normals[v])
            model.normals.push_back(float(c));
    }
    for (uint32_t v = 0; v < points.size(); ++v)
        if (sharesWith[v] >= 0)
            normalIndex[v] = normalIndex[size_t(sharesWith[v])];
    for (const Vec& p : points)
        for (double c : p)
            model.positions.push_back(float(c));
    // Per face: three position indices, then the normal indices of the same three corners.
    for (const auto& t : triangles) {
        for (uint32_t v : t)
            model.faces.push_back(uint16_t(v));
        for (uint32_t v : t)
            model.faces.push_back(normalIndex[v]);
    }
    return model;
}

} // namespace

const Kg2dTestModel& Kg2dTestModel::get()
{
    // A function-local static is built once, on the first call.
    static const Kg2dTestModel model = make();
    return model;
}
