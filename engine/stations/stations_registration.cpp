#include "engine/stations/stations_registration.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/core/geometry/dense.h"

namespace talvex {

namespace {

bool finite(const Vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool cellLess(const StCell& a, const StCell& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

// A thin planar patch of the points, or nothing.
std::optional<StSurfel> fitSurfel(const std::vector<Vec3>& pts) {
    const size_t n = pts.size();
    if (n < 8) return std::nullopt;
    Vec3 m;
    for (const Vec3& p : pts) m += p;
    m = m / double(n);
    Mat3 S = Mat3::zero();
    for (const Vec3& p : pts) S = add(S, outer(p - m, p - m), 1.0);
    const Eigen3 e = eigenSymmetric3(S);
    std::array<int, 3> order = {0, 1, 2};
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e.values[a] < e.values[b]; });
    const double l0 = e.values[order[0]], l1 = e.values[order[1]], l2 = e.values[order[2]];
    const bool accepted = l1 > 5e-5 * double(n) && l0 / std::max(l1, 1e-12) < 0.12 && l1 / std::max(l2, 1e-12) > 0.03;
    if (!accepted) return std::nullopt;
    return StSurfel{m, e.vectors.col(order[0])};
}

}  // namespace

StSurfaceMap::StSurfaceMap(const std::vector<StSample>& samples, double size) : size_(size) {
    std::unordered_map<StCell, size_t, StCellHash> index;
    std::vector<StCell> occupied;
    std::vector<std::vector<Vec3>> points;
    for (const StSample& s : samples) {
        // Positions the data model does not allow are left out.
        const auto cell = finite(s.p) ? cellOf(s.p, size) : std::nullopt;
        if (!cell) continue;
        const auto [it, fresh] = index.try_emplace(*cell, occupied.size());
        if (fresh) {
            occupied.push_back(*cell);
            points.emplace_back();
        }
        points[it->second].push_back(s.p);
    }
    std::vector<size_t> order(occupied.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cellLess(occupied[a], occupied[b]); });
    for (size_t i : order) {
        if (const auto surfel = fitSurfel(points[i])) {
            cells_.emplace(occupied[i], int64_t(surfaces_.size()));
            surfaces_.push_back(*surfel);
        }
    }
}

std::optional<StSurfel> StSurfaceMap::nearest(const Vec3& p, double radius) const {
    const auto c = finite(p) ? cellOf(p, size_) : std::nullopt;
    if (!c || !(radius > 0)) return std::nullopt;
    const int64_t k = int64_t(std::ceil(radius / size_));
    double best = radius * radius;
    const StSurfel* answer = nullptr;
    for (int64_t dx = -k; dx <= k; ++dx)
        for (int64_t dy = -k; dy <= k; ++dy)
            for (int64_t dz = -k; dz <= k; ++dz) {
                const auto it = cells_.find(StCell(c->x + dx, c->y + dy, c->z + dz));
                if (it == cells_.end()) continue;
                const StSurfel& s = surfaces_[size_t(it->second)];
                const Vec3 d = s.p - p;
                const double d2 = dot(d, d);
                if (d2 < best) {
                    best = d2;
                    answer = &s;
                }
            }
    if (!answer) return std::nullopt;
    return *answer;
}

StSurfelGrid::StSurfelGrid(std::vector<StSurfel> surfels, double size) : surfels_(std::move(surfels)), size_(size) {
    for (size_t i = 0; i < surfels_.size(); ++i) {
        const auto cell = finite(surfels_[i].p) ? cellOf(surfels_[i].p, size_) : std::nullopt;
        if (cell) cells_[*cell].push_back(int64_t(i));
    }
}

std::vector<int64_t> StSurfelGrid::around(const Vec3& p) const {
    std::vector<int64_t> out;
    const auto c = finite(p) ? cellOf(p, size_) : std::nullopt;
    if (!c) return out;
    for (int64_t dx = -1; dx <= 1; ++dx)
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dz = -1; dz <= 1; ++dz) {
                const auto it = cells_.find(StCell(c->x + dx, c->y + dy, c->z + dz));
                if (it != cells_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
            }
    return out;
}

}  // namespace talvex
