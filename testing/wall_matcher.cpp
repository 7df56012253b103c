/*
 * Scores detected walls against true ones by projecting every detection into each truth wall's own
 * coordinates. A match adds to that wall's error sums and leaves two intervals: one on the truth
 * wall, for coverage, and one on the detection, for finding its unmatched length. Coverage is
 * totalled only after the last detection, when overlapping intervals can be merged and openings
 * taken out.
 */
#include "testing/wall_matcher.h"

#include <algorithm>
#include <cmath>

namespace quarlis::testing {

namespace {

// Coordinates relative to a wall: along() is the distance from a towards b, across() the signed
// distance from the centre line, positive to the left of that direction. A wall of zero length
// gets the x axis as its direction, which avoids a division by zero.
struct Frame {
    double ox, oy, dx, dy, len;
    explicit Frame(const TruthWall& w) {
        ox = w.a.x, oy = w.a.y;
        const double ex = w.b.x - w.a.x, ey = w.b.y - w.a.y;
        len = std::hypot(ex, ey);
        dx = len > 0 ? ex / len : 1, dy = len > 0 ? ey / len : 0;
    }
    double along(Vec2 p) const { return (p.x - ox) * dx + (p.y - oy) * dy; }
    double across(Vec2 p) const { return -(p.x - ox) * dy + (p.y - oy) * dx; }
};

using Intervals = std::vector<std::pair<double, double>>;

// Sorts, drops empty intervals and joins those that overlap or touch: {3,5}, {0,2}, {2,3} become
// {0,5}.
Intervals merged(Intervals v) {
    std::sort(v.begin(), v.end());
    Intervals out;
    for (auto iv : v) {
        if (iv.second <= iv.first) continue;
        if (!out.empty() && iv.first <= out.back().second)
            out.back().second = std::max(out.back().second, iv.second);
        else
            out.push_back(iv);
    }
    return out;
}

double total(const Intervals& v) {
    double s = 0;
    for (auto iv : v) s += iv.second - iv.first;
    return s;
}

// Length of `v` outside the (merged) holes.
double outside(const Intervals& v, const Intervals& holes) {
    // Both lists must be free of overlaps, or shared stretches would be counted or subtracted
    // twice. Wall {0,6} with hole {2,3} gives 6 - 1 = 5.
    double s = total(v);
    for (auto a : v)
        for (auto h : holes) s -= std::max(0.0, std::min(a.second, h.second) - std::max(a.first, h.first));
    return s;
}

}  // namespace

WallMatchReport matchWalls(const std::vector<DetectedWall>& detected, const std::vector<TruthWall>& truth,
                           const WallMatchTolerance& tol) {
    WallMatchReport report;
    report.walls.resize(truth.size());
    std::vector<Intervals> cover(truth.size()), holes(truth.size());
    for (size_t t = 0; t < truth.size(); ++t) {
        const Frame f(truth[t]);
        Intervals h;
        for (auto o : truth[t].openings) h.push_back({o.first, o.second});
        holes[t] = merged(h);
        report.walls[t].length = outside({{0, f.len}}, holes[t]);
    }
    for (const DetectedWall& d : detected) {
        const double dlen = std::hypot(d.b.x - d.a.x, d.b.y - d.a.y);
        Intervals claimed;
        for (size_t t = 0; t < truth.size(); ++t) {
            const Frame f(truth[t]);
            const double t0 = f.along(d.a), t1 = f.along(d.b);
            const double c0 = f.across(d.a), c1 = f.across(d.b);
            // The change in across() over the length is the sine of the angle between the two,
            // whichever way the detection was drawn. At the default 0.087 rad, a 4 m detection may
            // drift about 0.35 m. The length test comes first, to guard the division.
            if (dlen <= 0 || std::fabs(c1 - c0) / dlen > std::sin(tol.maxAngle)) continue;
            const double mid = (c0 + c1) / 2;
            double ref = 0;  // centre line
            // Without a thickness the line is compared with the face on its own side: at -0.13 m
            // beside a 0.2 m wall, the reference is -0.1 and the error 0.03.
            if (!(d.thick > 0)) ref = mid >= 0 ? truth[t].thick / 2 : -truth[t].thick / 2;
            const double err = std::fabs(mid - ref);
            if (err > tol.maxOffset) continue;
            // Only the stretch within the wall's ends counts; a detection that merely touches an
            // end is no match.
            const double lo = std::max(0.0, std::min(t0, t1)), hi = std::min(f.len, std::max(t0, t1));
            if (hi <= lo) continue;
            TruthWallMatch& m = report.walls[t];
            ++m.matched;
            m.positionError = std::max(m.positionError, err);
            m.squaredErrorLength += err * err * (hi - lo);
            m.matchedLength += hi - lo;
            if (d.thick > 0) m.thickError = std::max(m.thickError, std::fabs(double(d.thick) - truth[t].thick));
            cover[t].push_back({lo, hi});
            // The part of the detection on this wall, in the detection's own terms.
            const double s0 = (std::min(t0, t1) < lo ? lo - std::min(t0, t1) : 0);
            claimed.push_back({s0, s0 + (hi - lo)});
        }
        // A detection from 4 to 7 m on a 6 m wall claims 2 of its 3 m, leaving 1 m spurious.
        // Merging keeps a stretch claimed by two truth walls from counting twice, and the cap
        // keeps the term from going negative.
        report.spuriousLength += dlen - std::min(dlen, total(merged(claimed)));
    }
    for (size_t t = 0; t < truth.size(); ++t) report.walls[t].covered = outside(merged(cover[t]), holes[t]);
    return report;
}

double WallMatchReport::rmsPosition() const {
    double sum = 0, len = 0;
    // Pools the sums of all walls before dividing, so long matches weigh more than short ones.
    // Without a match the result is 0.
    for (const TruthWallMatch& m : walls) sum += m.squaredErrorLength, len += m.matchedLength;
    return len > 0 ? std::sqrt(sum / len) : 0;
}

}  // namespace quarlis::testing
