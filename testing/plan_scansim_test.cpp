// The floor-plan passes on a cloud assembled from scansim sweeps with the
// truth poses (no odometry error), against the building's truth walls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_map.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/sweep_points.h"
#include "testing/wall_matcher.h"

namespace {

using namespace quarlis::scansim;
namespace P = talvex::Plan2D;

constexpr double kPi = 3.14159265358979;

struct Storey {
    Scene scene;
    talvex::PointCloud cloud;
};

// One tour of the one-storey building, turned by `turn` about the origin.
const Storey& groundFloor() {
    static const Storey s = [] {
        Storey st{makeBuilding(1, 1), {}};
        ScanSimOptions o;
        const Walk walk = makeWalk(o);
        const int count = int((walk.duration() - 3) / 0.1);
        for (const Sweep& sw : castSweeps(st.scene, walk, count, 3000))
            for (const SweepPoint& p : sw.points) {
                const talvex::Vec3 w = sw.pose.apply(talvex::Vec3(p.x, p.y, p.z));
                st.cloud.x.push_back(float(w.x));
                st.cloud.y.push_back(float(w.y));
                st.cloud.z.push_back(float(w.z));
            }
        return st;
    }();
    return s;
}

talvex::PointCloud turned(const talvex::PointCloud& c, double turn) {
    talvex::PointCloud out = c;
    const double cs = std::cos(turn), sn = std::sin(turn);
    for (size_t i = 0; i < c.x.size(); ++i) {
        out.x[i] = float(c.x[i] * cs - c.y[i] * sn);
        out.y[i] = float(c.x[i] * sn + c.y[i] * cs);
    }
    return out;
}

bool nearWall(const Scene& scene, double x, double y, double margin) {
    for (const PlanWallTruth& w : scene.planWalls()) {
        const double x0 = std::min(w.x0, w.x1) - (w.y0 == w.y1 ? 0 : w.thick / 2) - margin;
        const double x1 = std::max(w.x0, w.x1) + (w.y0 == w.y1 ? 0 : w.thick / 2) + margin;
        const double y0 = std::min(w.y0, w.y1) - (w.x0 == w.x1 ? 0 : w.thick / 2) - margin;
        const double y1 = std::max(w.y0, w.y1) + (w.x0 == w.x1 ? 0 : w.thick / 2) + margin;
        if (x >= x0 && x <= x1 && y >= y0 && y <= y1) return true;
    }
    return false;
}

TEST(PlanOnScansim, WallCellsLieOnTheWalls) {
    const Storey& st = groundFloor();
    const P::WallCells cells = P::wallMapFlags(st.cloud, 0, 2.8f);
    size_t inside = 0, onWalls = 0, fullOnWalls = 0;
    for (size_t i = 0; i < cells.pts.size(); ++i) {
        const double x = cells.pts[i].x, y = cells.pts[i].y;
        if (x < 0.25 || x > 17.75 || y < 0.25 || y > 9.75) continue;  // inside the outer walls
        ++inside;
        if (nearWall(st.scene, x, y, 0.08)) ++onWalls, fullOnWalls += cells.full[i];
    }
    std::printf("cells %zu, inside %zu, on walls %zu (full %zu)\n", cells.pts.size(), inside, onWalls,
                fullOnWalls);
    ASSERT_GT(inside, 1000u);
    EXPECT_GT(double(onWalls) / double(inside), 0.95);
    // Cells beside window openings see the wall only above and below the
    // window: they are walls, but not full ones.
    EXPECT_GT(double(fullOnWalls) / double(onWalls), 0.85);
}

TEST(PlanOnScansim, SegmentsFindTheWallFacesAtAnyTurn) {
    const Storey& st = groundFloor();
    for (double deg : {0.0, 23.0}) {
        SCOPED_TRACE(deg);
        const double turn = deg * kPi / 180;
        const talvex::PointCloud cloud = turned(st.cloud, turn);
        const P::WallCells cells = P::wallMapFlags(cloud, 0, 2.8f);
        const auto segs = P::ransacSegments(cells.pts, cells.full);
        EXPECT_EQ(P::ransacSegments(cells.pts, cells.full), segs);
        EXPECT_NEAR(P::dominantAngle(segs), turn, 0.3 * kPi / 180);
        // Back to the building's frame, matched as faces against the truth.
        std::vector<quarlis::testing::DetectedWall> detected;
        const double cs = std::cos(-turn), sn = std::sin(-turn);
        auto back = [&](P::Vec2 p) { return P::Vec2{float(p.x * cs - p.y * sn), float(p.x * sn + p.y * cs)}; };
        // Wall pieces of a metre or more; shorter ones are left to the later passes.
        for (const P::Seg& g : segs)
            if (g.len() >= 1) detected.push_back({back(g.a), back(g.b), 0});
        std::vector<quarlis::testing::TruthWall> truth;
        for (const PlanWallTruth& w : st.scene.planWalls()) {
            quarlis::testing::TruthWall t{{float(w.x0), float(w.y0)}, {float(w.x1), float(w.y1)}, float(w.thick), {}};
            for (const auto& g : w.openings) t.openings.push_back({float(g.from), float(g.to)});
            truth.push_back(t);
        }
        const auto report = quarlis::testing::matchWalls(detected, truth, {0.087, 0.08});
        double length = 0, covered = 0, worst = 0;
        for (const auto& m : report.walls) {
            length += m.length, covered += m.covered;
            worst = std::max(worst, m.positionError);
            EXPECT_GT(m.matched, 0);
            if (m.positionError > 0.03) std::printf("wall %zu off by %.3f\n", size_t(&m - report.walls.data()), m.positionError);
        }
        std::printf("turn %.0f: %zu segments, covered %.1f of %.1f m, worst position %.3f m, spurious %.1f m\n",
                    deg, segs.size(), covered, length, worst, report.spuriousLength);
        // Turned, the cells of a wall seen from both sides form a stepped band
        // and a line can settle a few centimetres inside the nearer face
        // (the corridor walls, about 5 cm); the later passes measure the
        // faces again.
        EXPECT_LT(worst, deg == 0 ? 0.03 : 0.06);
        EXPECT_GT(covered, 0.8 * length);
    }
}

}  // namespace
