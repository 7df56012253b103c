#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/plan/plan_detect.h"
#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

constexpr size_t kMinInliers = 45;
constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 6.283185f;

struct Circle {
    Vec2 c;
    float r = 0;
    std::vector<size_t> inliers;
};

// Angular stretches of the inliers that look like a wall.
void acceptStretches(const Circle& best, const std::vector<Vec2>& pts, std::vector<Arc>& arcs) {
    const float r = best.r;
    std::vector<float> ang;
    ang.reserve(best.inliers.size());
    for (size_t i : best.inliers) ang.push_back(std::atan2(pts[i].y - best.c.y, pts[i].x - best.c.x));
    std::sort(ang.begin(), ang.end());
    // Start just after the widest empty sector so that the sequence does not
    // wrap through it.
    float gap = ang.front() + kTwoPi - ang.back();
    size_t after = 0;
    for (size_t i = 1; i < ang.size(); ++i)
        if (ang[i] - ang[i - 1] > gap) gap = ang[i] - ang[i - 1], after = i;
    if (after != 0) {
        std::vector<float> turned(ang.begin() + long(after), ang.end());
        for (size_t i = 0; i < after; ++i) turned.push_back(ang[i] + kTwoPi);
        ang = std::move(turned);
    }
    const float split = std::max(0.08726645f, 0.35f / r);
    size_t first = 0;
    for (size_t i = 1; i <= ang.size(); ++i) {
        if (i < ang.size() && ang[i] - ang[i - 1] <= split) continue;
        const float s = ang[i - 1] - ang[first];
        const bool ok = !(s > 1.7453291f && r < 1.5f) && s >= 0.6981316f && s * r >= 1.5f &&
                        (1 - std::cos(s / 2)) * r >= 0.25f;
        if (ok) arcs.push_back({best.c, r, ang[first], ang[i - 1]});
        first = i;
    }
}

// Angle around c of the wall end nearest to p within 0.45 m, if any.
bool nearestWallEnd(const std::vector<Seg>& walls, Vec2 c, Vec2 p, float& theta) {
    float bestD = 0.45f;
    bool found = false;
    Vec2 best;
    for (const Seg& w : walls)
        for (Vec2 e : {w.a, w.b}) {
            const float d = std::hypot(e.x - p.x, e.y - p.y);
            if (d < bestD) bestD = d, best = e, found = true;
        }
    if (found) theta = std::atan2(best.y - c.y, best.x - c.x);
    return found;
}

// An angle brought within half a turn of [lo, hi], with a bounded loop count
// (the angles involved are all within a few turns).
float unwrap(float t, float lo, float hi) {
    for (int i = 0; i < 8 && t < lo - kPi; ++i) t += kTwoPi;
    for (int i = 0; i < 8 && t > hi + kPi; ++i) t -= kTwoPi;
    return t;
}

// Least-squares circle (algebraic fit) through the cells within 0.1 m of the
// circle, repeated until it settles, then the inliers of that circle. A
// circle through three wall cells is only as good as those cells (5 cm apart,
// on either face of the wall), and on an arc of a third of a turn centre and
// radius trade against each other inside the inlier band: the circle can sit
// 0.15 m off, which the fit over a band wider than the inliers' takes out.
void refine(Circle& best, const std::vector<Vec2>& pts) {
    std::vector<size_t> band;
    for (int round = 0; round < 8; ++round) {
        band.clear();
        for (size_t q = 0; q < pts.size(); ++q)
            if (std::fabs(std::hypot(pts[q].x - best.c.x, pts[q].y - best.c.y) - best.r) < 0.1f) band.push_back(q);
        double mx = 0, my = 0;
        for (size_t i : band) mx += pts[i].x, my += pts[i].y;
        const double n = double(band.size());
        mx /= n, my /= n;
        double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
        for (size_t i : band) {
            const double u = pts[i].x - mx, v = pts[i].y - my;
            suu += u * u, svv += v * v, suv += u * v;
            suuu += u * u * u, svvv += v * v * v, suvv += u * v * v, svuu += v * u * u;
        }
        const double det = suu * svv - suv * suv;
        if (!(std::fabs(det) > 1e-12)) return;
        const double bu = (suuu + suvv) / 2, bv = (svvv + svuu) / 2;
        const double uc = (bu * svv - bv * suv) / det, vc = (bv * suu - bu * suv) / det;
        const double r = std::sqrt(uc * uc + vc * vc + (suu + svv) / n);
        if (!(r >= 0.8 && r <= 8.0)) return;
        Circle fitted;
        fitted.c = {float(mx + uc), float(my + vc)};
        fitted.r = float(r);
        for (size_t q = 0; q < pts.size(); ++q)
            if (std::fabs(std::hypot(pts[q].x - fitted.c.x, pts[q].y - fitted.c.y) - fitted.r) < 0.06f) fitted.inliers.push_back(q);
        if (fitted.inliers.size() < kMinInliers) return;
        const bool settled = std::hypot(fitted.c.x - best.c.x, fitted.c.y - best.c.y) < 1e-4f;
        best = std::move(fitted);
        if (settled) return;
    }
}

}  // namespace

std::vector<Arc> detectArcs(const std::vector<Vec2>& cells, const std::vector<Seg>& walls) {
    std::vector<Vec2> pts;
    for (Vec2 p : cells) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        bool explained = false;
        for (const Seg& w : walls)
            if (distanceToWall(p, w) < 0.12f) {
                explained = true;
                break;
            }
        if (!explained) pts.push_back(p);
    }
    std::vector<Arc> arcs;
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto draw = [&](size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return size_t(state % uint64_t(n));
    };
    for (int pass = 0; pass < 4 && pts.size() >= kMinInliers; ++pass) {
        Circle best;
        const size_t n = pts.size();
        // The second and third points are drawn near the first: a curved
        // wall is a few metres of cells among a room's worth of clutter, and
        // three draws over all the cells would seldom all land on it.
        std::vector<size_t> near;
        for (int trial = 0; trial < 800; ++trial) {
            const size_t i = draw(n);
            near.clear();
            for (size_t q = 0; q < n; ++q)
                if (q != i && std::hypot(pts[q].x - pts[i].x, pts[q].y - pts[i].y) < 1.5f) near.push_back(q);
            if (near.size() < 2) continue;
            const size_t j = near[draw(near.size())], k = near[draw(near.size())];
            if (j == k) continue;
            const double x1 = pts[i].x, y1 = pts[i].y, x2 = pts[j].x, y2 = pts[j].y, x3 = pts[k].x, y3 = pts[k].y;
            const double D = 2 * (x1 * (y2 - y3) + x2 * (y3 - y1) + x3 * (y1 - y2));
            if (std::fabs(D) < 1e-6) continue;
            const double s1 = x1 * x1 + y1 * y1, s2 = x2 * x2 + y2 * y2, s3 = x3 * x3 + y3 * y3;
            const Vec2 c{float((s1 * (y2 - y3) + s2 * (y3 - y1) + s3 * (y1 - y2)) / D),
                         float((s1 * (x3 - x2) + s2 * (x1 - x3) + s3 * (x2 - x1)) / D)};
            const float r = std::hypot(pts[i].x - c.x, pts[i].y - c.y);
            if (!(r >= 0.8f && r <= 8.0f)) continue;
            size_t count = 0;
            for (Vec2 p : pts) count += std::fabs(std::hypot(p.x - c.x, p.y - c.y) - r) < 0.06f;
            if (count <= best.inliers.size()) continue;
            best.c = c, best.r = r, best.inliers.clear();
            for (size_t q = 0; q < n; ++q)
                if (std::fabs(std::hypot(pts[q].x - c.x, pts[q].y - c.y) - r) < 0.06f) best.inliers.push_back(q);
        }
        if (best.inliers.size() < kMinInliers) break;
        refine(best, pts);
        acceptStretches(best, pts, arcs);
        std::vector<char> drop(n, 0);
        for (size_t q : best.inliers) drop[q] = 1;
        std::vector<Vec2> rest;
        for (size_t q = 0; q < n; ++q)
            if (!drop[q]) rest.push_back(pts[q]);
        pts = std::move(rest);
    }
    // Curved and straight walls meet: each end moves onto a wall end close by
    // when that lengthens the arc.
    for (Arc& a : arcs) {
        const Vec2 start = a.point(a.a0), finish = a.point(a.a1);
        float theta;
        if (nearestWallEnd(walls, a.c, start, theta)) a.a0 = std::min(unwrap(theta, a.a0, a.a1), a.a0);
        if (nearestWallEnd(walls, a.c, finish, theta)) a.a1 = std::max(unwrap(theta, a.a0, a.a1), a.a1);
    }
    return arcs;
}

}  // namespace talvex::Plan2D
