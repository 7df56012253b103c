/*
 * Shortens wall ends that stick out past another wall, moving them back to the crossing point, in
 * place. For each end, the nearest crossing wall behind it is found; the stub beyond is then kept
 * if another wall ends near it or, when it is long enough to judge, if the cells cover it clearly
 * better than the strips on either side. Walls are handled in list order, so a cut already made is
 * seen by the tests on later ends.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

float cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
float dist(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Distance from p to the segment from s to e (its point s when it has no length).
float distanceToPiece(Vec2 p, Vec2 s, Vec2 e) {
    const float dx = e.x - s.x, dy = e.y - s.y, l2 = dx * dx + dy * dy;
    if (l2 < 1e-9f) return dist(p, s);
    // Clamping to 0..1 makes a point beyond either end measure to that end, not to the infinite
    // line.
    const float t = std::clamp(((p.x - s.x) * dx + (p.y - s.y) * dy) / l2, 0.0f, 1.0f);
    return std::hypot(p.x - (s.x + t * dx), p.y - (s.y + t * dy));
}

}  // namespace

void trimOvershoots(std::vector<Seg>& walls, const std::vector<Vec2>& cells, float maxStub) {
    if (walls.size() < 2 || cells.empty() || envIs("DODUZ_PLAN2D_TRIM", "0")) return;
    const CellSupport support(cells);
    std::vector<std::string> report;
    for (size_t v = 0; v < walls.size(); ++v)
        for (int end = 0; end < 2; ++end) {
            const Vec2 P = end == 0 ? walls[v].a : walls[v].b;
            const Vec2 O = end == 0 ? walls[v].b : walls[v].a;
            const float L = dist(P, O);
            if (L <= 0.5f) continue;
            const Vec2 u{(P.x - O.x) / L, (P.y - O.y) / L};
            // The nearest crossing wall behind the end, within maxStub.
            float limit = maxStub;
            size_t crossing = walls.size();
            Vec2 X;
            for (size_t j = 0; j < walls.size(); ++j) {
                if (j == v) continue;
                const Vec2 d{walls[j].b.x - walls[j].a.x, walls[j].b.y - walls[j].a.y};
                const float c = cross(u, d);
                if (!(angleGap(walls[v], walls[j]) > 0.3490658f && std::fabs(c) > 1e-6f)) continue;
                const Vec2 w{walls[j].a.x - P.x, walls[j].a.y - P.y};
                // Solves P + s*u = a + t*d: s is in metres along the wall, negative behind the
                // end, while t is a fraction of the other wall.
                const float s = cross(w, d) / c, t = cross(w, u) / c;
                // 5 cm of slack as a fraction of that wall, 0.025 for one 2 m long.
                const float m = 0.05f / std::max(std::hypot(d.x, d.y), 0.001f);
                // At least 0.3 m of wall must remain after the cut; limit shrinks with each match,
                // so the nearest crossing wins.
                if (s < -0.02f && -s < L - 0.3f && t >= -m && t <= 1 + m && -s < limit) {
                    limit = -s, crossing = j;
                    X = {P.x + u.x * s, P.y + u.y * s};
                }
            }
            if (crossing == walls.size()) continue;
            // Another wall resting on the stub keeps it.
            const Vec2 X2{X.x + 0.05f * u.x, X.y + 0.05f * u.y};
            bool attached = false;
            for (size_t k = 0; k < walls.size() && !attached; ++k)
                if (k != v && k != crossing)
                    attached = distanceToPiece(walls[k].a, X2, P) < 0.15f || distanceToPiece(walls[k].b, X2, P) < 0.15f;
            if (attached) continue;
            const float stub = dist(P, X);
            // A crossing wall 0.2 m thick gives h = 0.2, so only stubs over 0.25 m get the cell
            // test; shorter ones are cut without it.
            const float h = std::max(0.5f * walls[crossing].thick + 0.1f, 0.12f);
            if (stub > h + 0.05f) {
                // A continuation covered by cells, clearly more than beside it, stays.
                const Vec2 M{X.x + u.x * h, X.y + u.y * h}, n{-u.y, u.x};
                auto shifted = [&](Vec2 p, float k) { return Vec2{p.x + n.x * k, p.y + n.y * k}; };
                const float main = support(M, P);
                const float side1 = support(shifted(M, 0.35f), shifted(P, 0.35f));
                const float side2 = support(shifted(M, -0.35f), shifted(P, -0.35f));
                // With 0.6 along the stub, a side average of 0.3 keeps it (0.36 > 0.3) and 0.4
                // does not.
                if (main >= 0.5f && 0.6f * main > (side1 + side2) / 2) continue;
            }
            (end == 0 ? walls[v].a : walls[v].b) = X;
            report.push_back(formatFixed(double(stub), 2));
        }
    if (!report.empty() && envIs("DODUZ_PLAN2D_DEBUG", "1")) {
        std::string line = "plan2D : " + formatInt((long long)report.size()) + " bout(s) qui dépassaient coupés (m) :";
        for (const std::string& r : report) line += " " + r;
        elog(line);
    }
}

}  // namespace talvex::Plan2D
