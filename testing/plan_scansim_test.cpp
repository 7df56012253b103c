// The floor-plan passes on clouds assembled from scansim sweeps with the truth
// poses (no odometry error), against the building's truth plan: the
// two-storey building, with a flat roof and with the attic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_map.h"
#include "testing/plan_scansim.h"
#include "testing/wall_matcher.h"

namespace {

using namespace quarlis::scansim;
using namespace quarlis::testing;
namespace P = talvex::Plan2D;

constexpr double kPi = 3.14159265358979;

struct WallFrame {
    double ox, oy, dx, dy, len;
    explicit WallFrame(const PlanWallTruth& w) : ox(w.x0), oy(w.y0) {
        len = std::hypot(w.x1 - w.x0, w.y1 - w.y0);
        dx = (w.x1 - w.x0) / len, dy = (w.y1 - w.y0) / len;
    }
    double along(double x, double y) const { return (x - ox) * dx + (y - oy) * dy; }
    double across(double x, double y) const { return -(x - ox) * dy + (y - oy) * dx; }
};

// Per face of a truth wall: the 5 cm stations, outside doors, where the raw
// cloud shows the face between the wall map's band limits, and of them the
// stations with a wall cell beside them (and a full one).
struct FaceCover {
    int scanned = 0, covered = 0, full = 0;
};

std::vector<FaceCover> faceCover(const PlanStorey& st, const PlanWallTruth& w, const P::WallCells& cells) {
    const WallFrame f(w);
    const int n = int(f.len / 0.05) + 1;
    std::vector<FaceCover> out(2);
    for (int side = 0; side < 2; ++side) {
        const double face = (side ? 1 : -1) * w.thick / 2;
        const std::vector<char> seen = seenStations(st, w, side);
        std::vector<char> cov(size_t(n), 0), full(size_t(n), 0);
        for (size_t i = 0; i < cells.pts.size(); ++i) {
            const double t = f.along(cells.pts[i].x, cells.pts[i].y);
            if (t < 0 || t > f.len || std::fabs(f.across(cells.pts[i].x, cells.pts[i].y) - face) > 0.08) continue;
            for (int k = int(t / 0.05) - 1; k <= int(t / 0.05) + 1; ++k)
                if (k >= 0 && k < n) cov[size_t(k)] = 1, full[size_t(k)] |= char(cells.full[i]);
        }
        for (int k = 0; k < n; ++k)
            if (seen[size_t(k)]) ++out[size_t(side)].scanned, out[size_t(side)].covered += cov[size_t(k)],
                                 out[size_t(side)].full += full[size_t(k)];
    }
    return out;
}

TEST(PlanOnScansim, WallCellsFollowEveryWallAndIgnoreFurniture) {
    for (bool attic : {false, true})
        for (int storey : {0, 1}) {
            const PlanStorey& st = planStorey(attic, storey);
            SCOPED_TRACE(std::string(attic ? "attic building, storey " : "flat roof, storey ") + char('0' + storey));
            const P::WallCells cells = P::wallMapFlags(st.cloud, float(st.truth.floorZ), float(st.truth.ceilZ));
            ASSERT_GT(cells.pts.size(), 1000u);
            const double storeyHeight = st.truth.ceilZ - st.truth.floorZ;
            double leastCover = 1, leastFull = 1, leastLowFull = 1;
            for (const PlanWallTruth* w : st.walls) {
                const auto faces = faceCover(st, *w, cells);
                // A wall lower than the storey stands under the roof's slope.
                const bool low = w->height < storeyHeight - 0.3;
                for (int side = 0; side < 2; ++side) {
                    const FaceCover& c = faces[size_t(side)];
                    if (c.scanned * 0.05 < 0.5) continue;
                    SCOPED_TRACE(::testing::Message() << "wall (" << w->x0 << "," << w->y0 << ")-(" << w->x1 << ","
                                                      << w->y1 << ") side " << side);
                    EXPECT_GE(c.covered, 0.9 * c.scanned) << c.covered << " of " << c.scanned;
                    // Full-height flags: windows only leave the wall above and
                    // below them, so walls with windows are looser.
                    bool windows = false;
                    for (const auto& g : w->openings) windows |= g.bottom > 0;
                    EXPECT_GE(c.full, (windows ? 0.6 : 0.95) * c.covered) << c.full << " of " << c.covered;
                    leastCover = std::min(leastCover, double(c.covered) / c.scanned);
                    if (c.covered == 0) continue;
                    if (low) leastLowFull = std::min(leastLowFull, double(c.full) / c.covered);
                    else if (!windows) leastFull = std::min(leastFull, double(c.full) / c.covered);
                }
            }
            // Furniture below 2 m and the staircase.
            size_t clutter = 0;
            for (const P::Vec2& p : cells.pts) clutter += onClutter(st, p.x, p.y);
            std::printf("%s storey %d: %zu cells, %zu on furniture or stairs; least face cover %.3f, least full share "
                        "%.3f (walls without windows), %.3f (low walls)\n",
                        attic ? "attic" : "flat", storey, cells.pts.size(), clutter, leastCover, leastFull, leastLowFull);
            EXPECT_LT(double(clutter), 0.01 * double(cells.pts.size()));
        }
}

TEST(PlanOnScansim, SegmentsFindEveryFaceAtAnyTurn) {
    for (bool attic : {false, true})
        for (int storey : {0, 1})
            for (double deg : {0.0, 23.0}) {
                const PlanStorey& st = planStorey(attic, storey);
                SCOPED_TRACE(::testing::Message() << (attic ? "attic" : "flat") << " storey " << storey << " turned "
                                                  << deg);
                const double turn = deg * kPi / 180;
                const talvex::PointCloud cloud = turnedCloud(st.cloud, turn);
                const P::WallCells cells = P::wallMapFlags(cloud, float(st.truth.floorZ), float(st.truth.ceilZ));
                const auto segs = P::ransacSegments(cells.pts, cells.full);
                EXPECT_EQ(P::ransacSegments(cells.pts, cells.full), segs);
                EXPECT_NEAR(P::dominantAngle(segs), turn, 0.3 * kPi / 180);
                std::vector<DetectedWall> detected;
                for (const P::Seg& g : segs) detected.push_back({turnPoint(g.a, -turn), turnPoint(g.b, -turn), 0});
                // Every face 1 m long or more that the cloud shows over a metre
                // is found by a segment lying along it.
                const P::WallCells plain = P::wallMapFlags(st.cloud, float(st.truth.floorZ), float(st.truth.ceilZ));
                double worst = 0;
                for (const PlanWallTruth* w : st.walls) {
                    const auto faces = faceCover(st, *w, plain);
                    const WallFrame f(*w);
                    for (int side = 0; side < 2; ++side) {
                        if (faces[size_t(side)].scanned * 0.05 < 1 || f.len < 1) continue;
                        const double face = (side ? 1 : -1) * w->thick / 2;
                        double best = 1e9, bestLen = 0;
                        for (const DetectedWall& d : detected) {
                            const double c0 = f.across(d.a.x, d.a.y), c1 = f.across(d.b.x, d.b.y);
                            const double t0 = f.along(d.a.x, d.a.y), t1 = f.along(d.b.x, d.b.y);
                            const double overlap = std::min(f.len, std::max(t0, t1)) - std::max(0.0, std::min(t0, t1));
                            const double err = std::fabs((c0 + c1) / 2 - face);
                            // Its segment: the longest one along the face.
                            if (overlap > 0.3 && err < 0.08 && overlap > bestLen) best = err, bestLen = overlap;
                        }
                        EXPECT_LT(best, 1) << "face missing: wall (" << w->x0 << "," << w->y0 << ")-(" << w->x1 << ","
                                           << w->y1 << ") side " << side;
                        if (best < 1) worst = std::max(worst, best);
                        if (best < 1 && best > 0.03)
                            std::printf("  face (%.1f,%.1f)-(%.1f,%.1f) side %d: %.3f m\n", w->x0, w->y0, w->x1, w->y1,
                                        side, best);
                    }
                }
                std::printf("%s storey %d turned %.0f: %zu segments, worst face position %.3f m\n",
                            attic ? "attic" : "flat", storey, deg, segs.size(), worst);
                // Turned off the grid, a face's cells form a band about 0.15 m
                // wide (2 cm range noise and the staircase of 5 cm cells)
                // against the 0.07 m inlier distance: lines a little tilted
                // gather as many cells as the true one, and the single refit
                // over their inliers keeps the tilt, so a piece's middle can
                // sit up to 7 cm off its face. Regularisation and the
                // thickness pass put the walls back on their faces (measured
                // after them in plan_clean_test).
                EXPECT_LT(worst, deg == 0 ? 0.03 : 0.08);
            }
}

}  // namespace
