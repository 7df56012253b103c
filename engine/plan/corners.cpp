/*
 * Closes the gaps between straight walls in two ways: one pass prolongs wall ends along their own
 * direction to a crossing with another wall, the other pulls ends already close to a crossing
 * exactly onto it. Prolonging over a longer gap asks an index of the cells whether something
 * stands there; snapping relies on geometry alone. Both passes edit the walls in place and in list
 * order, so a wall handled later sees the ends moved before it.
 */
#include <algorithm>
#include <cmath>

#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

constexpr float kCornerGap = 0.3490658f;  // 20 degrees

float cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
float dist(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// Files each cell under the key of its 0.25 m square (x = 0.6 gives floor(2.4) = 2) and sorts by
// key, so that a square's cells are contiguous and a binary search finds them.
CellSupport::CellSupport(const std::vector<Vec2>& cells) {
    sorted_.reserve(cells.size());
    for (const Vec2& c : cells)
        sorted_.push_back({key((long long)std::floor(c.x * 4), (long long)std::floor(c.y * 4)), c});
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
}

// Share of the samples, one every 5 cm from p towards q, that have a cell beside them. A gap of
// 0.52 m gives N = 10, hence 11 samples; 4 hits return 0.36.
float CellSupport::operator()(Vec2 p, Vec2 q) const {
    const float D = dist(p, q);
    // Also keeps the division by D below away from zero.
    if (D <= 0.05f) return 1;
    const Vec2 u{(q.x - p.x) / D, (q.y - p.y) / D}, n{-u.y, u.x};
    const int N = int(std::floor(D / 0.05f));
    int hits = 0;
    for (int k = 0; k <= N; ++k) {
        const Vec2 s{p.x + u.x * 0.05f * float(k), p.y + u.y * 0.05f * float(k)};
        const long long bx = (long long)std::floor(s.x / 0.25f), by = (long long)std::floor(s.y / 0.25f);
        bool hit = false;
        // A matching cell is at most about 0.11 m from the sample, less than one 0.25 m square, so
        // the neighbouring squares are enough.
        for (long long dx = -1; dx <= 1 && !hit; ++dx)
            for (long long dy = -1; dy <= 1 && !hit; ++dy) {
                const long long k2 = key(bx + dx, by + dy);
                auto lo = std::lower_bound(sorted_.begin(), sorted_.end(), k2,
                                           [](const auto& e, long long v) { return e.first < v; });
                for (auto it = lo; it != sorted_.end() && it->first == k2 && !hit; ++it) {
                    const float ex = it->second.x - s.x, ey = it->second.y - s.y;
                    hit = std::fabs(ex * u.x + ey * u.y) <= 0.05f && std::fabs(ex * n.x + ey * n.y) <= 0.1f;
                }
            }
        hits += hit;
    }
    return float(hits) / float(N + 1);
}

void extendToCorners(std::vector<Seg>& walls, const std::vector<Vec2>& cells, float maxExt) {
    if (walls.size() < 2 || cells.empty()) return;
    const CellSupport support(cells);
    for (size_t i = 0; i < walls.size(); ++i)
        for (int end = 0; end < 2; ++end) {
            // A reference: assigning P moves the wall itself, and the second end is then measured
            // from the moved first one.
            Vec2& P = end == 0 ? walls[i].a : walls[i].b;
            const Vec2 O = end == 0 ? walls[i].b : walls[i].a;
            const float len = dist(P, O);
            if (len <= 0.3f) continue;
            const Vec2 u{(P.x - O.x) / len, (P.y - O.y) / len};
            float limit = maxExt;
            bool found = false;
            Vec2 X;
            for (size_t j = 0; j < walls.size(); ++j) {
                if (j == i) continue;
                const Vec2 d{walls[j].b.x - walls[j].a.x, walls[j].b.y - walls[j].a.y};
                const float c = cross(u, d);
                if (!(angleGap(walls[i], walls[j]) > kCornerGap && std::fabs(c) > 1e-6f)) continue;
                const Vec2 w{walls[j].a.x - P.x, walls[j].a.y - P.y};
                // Solves P + s·u = a + t·d. As u has unit length, s is in metres; d is not
                // normalised, so t runs from 0 to 1 along wall j.
                const float s = cross(w, d) / c, t = cross(w, u) / c;
                // 0.15 m of tolerance expressed in units of t: 0.05 on a 3 m wall.
                const float m = 0.15f / std::max(std::hypot(d.x, d.y), 0.001f);
                // Lowering limit at each match leaves the nearest crossing ahead of P.
                if (s > 0.05f && s < limit && t >= -m && t <= 1 + m) {
                    limit = s, found = true;
                    X = {P.x + u.x * s, P.y + u.y * s};
                }
            }
            // Up to 0.45 m the gap closes without evidence. If the nearest crossing lacks support,
            // the end stays put; farther ones are not tried.
            if (found && (limit <= 0.45f || support(P, X) >= 0.3f)) P = X;
        }
}

void snapCorners(std::vector<Seg>& walls) {
    if (walls.size() < 2) return;
    // An end moves onto the crossing only when the other wall reaches it
    // too (an L or a T): the mere line of a wall ending far away is no
    // corner, and snapping to it would push ends into doorways.
    auto moveNearer = [](Seg& w, const Seg& other, Vec2 X) {
        const float da = dist(w.a, X), db = dist(w.b, X);
        if (std::min(da, db) >= 0.45f || distanceToWall(X, other) >= 0.45f) return;
        (db > da ? w.a : w.b) = X;
    };
    for (size_t i = 0; i < walls.size(); ++i)
        for (size_t j = i + 1; j < walls.size(); ++j) {
            Seg &wi = walls[i], &wj = walls[j];
            const Vec2 di{wi.b.x - wi.a.x, wi.b.y - wi.a.y}, dj{wj.b.x - wj.a.x, wj.b.y - wj.a.y};
            const float c = cross(di, dj);
            if (!(angleGap(wi, wj) > kCornerGap && std::fabs(c) > 1e-6f)) continue;
            // Not clamped to the wall, since the crossing may lie beyond its end; moveNearer
            // judges the distance.
            const float f = cross({wj.a.x - wi.a.x, wj.a.y - wi.a.y}, dj) / c;
            const Vec2 X{wi.a.x + di.x * f, wi.a.y + di.y * f};
            // wj has to be tested against wi as it stood, not against an end that has just been
            // moved onto X.
            const Seg before = wi;
            moveNearer(wi, wj, X);
            moveNearer(wj, before, X);
        }
}

}  // namespace talvex::Plan2D
