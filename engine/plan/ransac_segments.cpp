/*
 * Finds straight pieces in a point set by repeated line search. Each round draws line hypotheses
 * from local neighbourhoods, keeps the one with the most points near it, refits it, cuts its
 * points into runs and removes them before the next round. One generator runs through all rounds
 * and is drawn from sequentially, so the order of the draws is part of the result. A separate
 * length-weighted sum gives the main direction of the finished segments.
 */
#include "engine/plan/ransac_segments.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "engine/core/common/parallel.h"

namespace talvex::Plan2D {

namespace {

// Must not be smaller than the 0.4 m neighbour radius in makeHypothesis, or the 3 x 3 bucket
// search would miss neighbours.
constexpr float kBucket = 0.4f;

// A line through `origin` with unit direction `d` and unit normal `n`; the fields mean something
// only when `valid` is set.
struct Hypothesis {
    bool valid = false;
    Vec2 origin, d, n;
};

// A sparse grid over the points. `o` has to be their minimum corner: the conversion in `of` cuts
// towards zero, which equals rounding down only for offsets that are not negative. A point 1.0 m
// from `o` lands in bucket 2.
struct Buckets {
    Vec2 o;
    std::unordered_map<int64_t, std::vector<int32_t>> lists;
    static int64_t key(int64_t bx, int64_t by) { return bx * 1000003 + by; }
    std::pair<int64_t, int64_t> of(Vec2 p) const {
        return {int64_t((p.x - o.x) / kBucket), int64_t((p.y - o.y) / kBucket)};
    }
};

Buckets buildBuckets(const std::vector<Vec2>& P) {
    Buckets b;
    b.o = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    for (const Vec2& p : P) {
        if (p.x < b.o.x) b.o.x = p.x;
        if (p.y < b.o.y) b.o.y = p.y;
    }
    // A second pass, because the buckets depend on the final corner.
    for (int32_t j = 0; j < int32_t(P.size()); ++j) {
        auto [bx, by] = b.of(P[size_t(j)]);
        b.lists[Buckets::key(bx, by)].push_back(j);
    }
    return b;
}

// The mean of the points `idx` names and their scatter about it.
struct Scatter {
    // The scatter terms are sums, not divided by the count, so they grow with the number of
    // points; their ratios do not.
    float mx, my, sxx, syy, sxy;
};

// `idx` must not be empty, since the mean divides by its size. Subtracting the mean before
// squaring keeps precision for points far from the origin.
Scatter scatterOf(const std::vector<Vec2>& P, const std::vector<int32_t>& idx) {
    Scatter s{0, 0, 0, 0, 0};
    for (int32_t j : idx) s.mx += P[size_t(j)].x, s.my += P[size_t(j)].y;
    s.mx /= float(idx.size()), s.my /= float(idx.size());
    for (int32_t j : idx) {
        const float ex = P[size_t(j)].x - s.mx, ey = P[size_t(j)].y - s.my;
        s.sxx += ex * ex, s.syy += ey * ey, s.sxy += ex * ey;
    }
    return s;
}

// Draws a point and looks at its neighbours within 0.4 m. If they form a narrow band, the line is
// their principal axis; otherwise, as at a corner, it runs through the point and a random
// neighbour. The second draw happens only in that case, so the generator's state afterwards
// depends on the data.
Hypothesis makeHypothesis(const std::vector<Vec2>& P, const Buckets& buckets, SegmentRng& rng,
                          std::vector<int32_t>& nb) {
    Hypothesis h;
    const Vec2 p0 = P[size_t(rng.draw(P.size()))];
    auto [bx, by] = buckets.of(p0);
    nb.clear();
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            auto it = buckets.lists.find(Buckets::key(bx + dx, by + dy));
            if (it == buckets.lists.end()) continue;
            for (int32_t j : it->second) {
                const float ex = P[size_t(j)].x - p0.x, ey = P[size_t(j)].y - p0.y;
                if (ex * ex + ey * ey <= 0.4f * 0.4f) nb.push_back(j);
            }
        }
    // The drawn point counts itself, so this asks for three others.
    if (nb.size() < 4) return h;
    const auto [mx, my, sxx, syy, sxy] = scatterOf(P, nb);
    const float hh = (sxx + syy) / 2;
    // Eigenvalues of the 2 x 2 scatter are half the trace plus and minus this root; the clamp
    // catches a slightly negative rounding result. With sxx = 4, syy = 1, sxy = 2 both hh and r
    // are 2.5, so l1 = 5, l2 = 0 and the axis below is (4, 2).
    const float r = std::sqrt(std::max(0.0f, (sxx + syy) * (sxx + syy) / 4 - (sxx * syy - sxy * sxy)));
    const float l1 = hh + r, l2 = hh - r;
    // Neighbours that practically coincide have no direction, and the ratio below would divide by
    // almost zero.
    if (l1 <= 1e-6f) return h;
    Vec2 v;
    if (l2 / l1 < 0.35f) {
        h.origin = {mx, my};
        // Without a mixed term the general formula can collapse to (0, 0), as for a line along y,
        // so the larger spread picks the axis.
        if (std::fabs(sxy) > 1e-6f)
            v = {l1 - syy, sxy};
        else
            v = sxx >= syy ? Vec2{1, 0} : Vec2{0, 1};
    } else {
        const Vec2 q = P[size_t(nb[size_t(rng.draw(nb.size()))])];
        v = {q.x - p0.x, q.y - p0.y};
        // The neighbour drawn may be the point itself or lie within 1 cm of it, too close to give
        // a direction.
        if (v.x * v.x + v.y * v.y <= 0.0001f) return h;
        h.origin = p0;
    }
    const float len = std::sqrt(v.x * v.x + v.y * v.y);
    h.d = {v.x / len, v.y / len};
    h.n = {-h.d.y, h.d.x};
    h.valid = true;
    return h;
}

// `n` has unit length, so the product is the distance to the infinite line. The strict comparison
// must match the one that collects inliers in ransacSegments.
int64_t countInliers(const std::vector<Vec2>& P, const Hypothesis& h, float thr) {
    int64_t c = 0;
    for (const Vec2& p : P)
        if (std::fabs((p.x - h.origin.x) * h.n.x + (p.y - h.origin.y) * h.n.y) < thr) ++c;
    return c;
}

// The line of the most points of `trials` hypotheses drawn in order; its
// count in `count`.
Hypothesis bestHypothesis(const std::vector<Vec2>& P, SegmentRng& rng, float thr, int64_t& count) {
    // Rebuilt for each line, because dropInliers renumbers the points.
    const Buckets buckets = buildBuckets(P);
    // The draws are sequential; only the inlier counting, which dominates,
    // runs in parallel, so the result does not depend on the worker count.
    const int trials = P.size() <= 2000 ? 250 : 400;
    std::vector<int32_t> nb;
    std::vector<Hypothesis> hyps;
    for (int t = 0; t < trials; ++t) hyps.push_back(makeHypothesis(P, buckets, rng, nb));
    // Invalid hypotheses keep a count of 0 and so cannot win.
    std::vector<int64_t> counts(hyps.size(), 0);
    parallelFor(int64_t(hyps.size()), [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
            if (hyps[size_t(t)].valid) counts[size_t(t)] = countInliers(P, hyps[size_t(t)], thr);
    });
    // On equal counts the earliest hypothesis wins. If none has a point, `count` stays 0 and the
    // returned one may be invalid, so callers check the count first.
    count = 0;
    size_t best = 0;
    for (size_t t = 0; t < hyps.size(); ++t)
        if (counts[t] > count) count = counts[t], best = t;
    return hyps[best];
}

// The inliers' own principal direction, when it stays within 18 degrees of
// the hypothesis's: the line through their centre along it.
void refitLine(const std::vector<Vec2>& P, const std::vector<int32_t>& inliers, Vec2& origin, Vec2& d) {
    const auto [cx, cy, sxx, syy, sxy] = scatterOf(P, inliers);
    // For an almost axis-parallel scatter the hypothesis stays as it is.
    if (!(std::fabs(sxy) > 1e-6f)) return;
    const float hh = (sxx + syy) / 2;
    const float r = std::sqrt(std::max(0.0f, (sxx + syy) * (sxx + syy) / 4 - (sxx * syy - sxy * sxy)));
    Vec2 d2{hh + r - syy, sxy};
    const float l = std::sqrt(d2.x * d2.x + d2.y * d2.y);
    if (!(l > 0)) return;
    d2 = {d2.x / l, d2.y / l};
    // The absolute value is needed because a principal axis may point either way; 0.95 is about
    // the cosine of 18 degrees.
    if (std::fabs(d2.x * d.x + d2.y * d.y) > 0.95f) origin = {cx, cy}, d = d2;
}

// The inliers along the line cut at gaps into runs; the runs long, dense
// and full enough appended to `segments`.
void appendRuns(const std::vector<Vec2>& P, const std::vector<bool>& F, const std::vector<int32_t>& inliers,
                Vec2 origin, Vec2 d, size_t stride, const RansacParams& params, std::vector<Seg>& segments) {
    std::vector<std::pair<float, bool>> ts;
    ts.reserve(inliers.size());
    for (int32_t j : inliers)
        ts.push_back({(P[size_t(j)].x - origin.x) * d.x + (P[size_t(j)].y - origin.y) * d.y, F[size_t(j)]});
    std::stable_sort(ts.begin(), ts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto closeRun = [&](size_t from, size_t to) {  // [from, to)
        const float t0 = ts[from].first, t1 = ts[to - 1].first;
        const size_t k = to - from;
        size_t f = 0;
        for (size_t i = from; i < to; ++i) f += ts[i].second;
        const float span = t1 - t0;
        // Occupancy is points per cell of length: 5 points over 1 m with 0.05 m cells give 5 / 21
        // = 0.24, below the default 0.3. The stride makes up for the points thinned away.
        if (span >= params.minSegmentLength && float(k * stride) / (span / params.cell + 1) >= params.minOccupancy &&
            float(f) >= float(k) * params.minFullFrac)
            segments.push_back({{origin.x + t0 * d.x, origin.y + t0 * d.y}, {origin.x + t1 * d.x, origin.y + t1 * d.y}, 0});
    };
    size_t start = 0;
    for (size_t i = 1; i < ts.size(); ++i)
        if (ts[i].first - ts[i - 1].first > params.gapThreshold) closeRun(start, i), start = i;
    // The last run has no gap after it. This needs at least one inlier, which the caller's minimum
    // guarantees.
    closeRun(start, ts.size());
}

// P and F without the (ascending) inliers.
void dropInliers(std::vector<Vec2>& P, std::vector<bool>& F, const std::vector<int32_t>& inliers) {
    std::vector<Vec2> keptP;
    std::vector<bool> keptF;
    keptP.reserve(P.size() - inliers.size());
    // One cursor is enough because the inliers ascend; P and F are filtered together so their
    // indices keep matching.
    size_t next = 0;
    for (size_t j = 0; j < P.size(); ++j) {
        if (next < inliers.size() && size_t(inliers[next]) == j) {
            ++next;
            continue;
        }
        keptP.push_back(P[j]);
        keptF.push_back(F[j]);
    }
    P.swap(keptP);
    F.swap(keptF);
}

}  // namespace

std::vector<Seg> ransacSegments(const std::vector<Vec2>& points, const std::vector<bool>& fullIn,
                                const RansacParams& params) {
    const size_t n = points.size();
    const bool haveFlags = fullIn.size() == n;
    // At least 1, so that an accepted line has inliers to average and to cut into runs.
    const int minInliers = std::max(1, params.minInliers);
    // Keeps at most 20 000 points: 30 000 give stride 2 and leave 15 000.
    const size_t stride = n > 20000 ? n / 20000 + 1 : 1;
    std::vector<Vec2> P;
    std::vector<bool> F;
    P.reserve(n / stride + 1);
    for (size_t i = 0; i < n; i += stride) {
        P.push_back(points[i]);
        F.push_back(haveFlags ? bool(fullIn[i]) : true);
    }
    std::vector<Seg> segments;
    if (P.size() < size_t(minInliers)) return segments;
    const size_t m0 = P.size();
    // One line per 60 points, from 60 lines below 3600 points up to 200 from 12 000 on.
    const int lines = params.maxLines >= 1 ? params.maxLines
                      : m0 < 3600         ? 60
                                          : int(std::min<size_t>(m0 / 60, 200));

    SegmentRng rng;
    for (int line = 0; line < lines; ++line) {
        const size_t m = P.size();
        if (m < size_t(minInliers)) break;
        int64_t bestCount = 0;
        const Hypothesis h = bestHypothesis(P, rng, params.distanceThreshold, bestCount);
        // Ends the whole search, not just this round.
        if (bestCount < minInliers) break;
        std::vector<int32_t> inliers;
        inliers.reserve(size_t(bestCount));
        for (int32_t j = 0; j < int32_t(m); ++j) {
            const Vec2 p = P[size_t(j)];
            if (std::fabs((p.x - h.origin.x) * h.n.x + (p.y - h.origin.y) * h.n.y) < params.distanceThreshold)
                inliers.push_back(j);
        }
        Vec2 origin = h.origin, d = h.d;
        refitLine(P, inliers, origin, d);
        appendRuns(P, F, inliers, origin, d, stride, params, segments);
        // Also removes inliers whose run was rejected, so the points shrink each round and the
        // same line is not found again.
        dropInliers(P, F, inliers);
    }
    return segments;
}

// Multiplying angles by four makes directions 90 degrees apart coincide, so perpendicular walls
// reinforce each other. Walls at 10 and 100 degrees become 40 and 400, the same angle, and a
// quarter of it is 10 again.
float dominantAngle(const std::vector<Seg>& segments) {
    double C = 0, S = 0;
    for (const Seg& s : segments) {
        const double w = s.len(), a = s.angle();
        C += w * std::cos(4 * a);
        S += w * std::sin(4 * a);
    }
    if (segments.empty()) return 0;
    return float(std::atan2(S, C) / 4);
}

}  // namespace talvex::Plan2D
