// The plan of a cloud the built-in road extracted from a short scansim
// walk: what odometry error does to a plan, from the level builder and from
// the plan entry. The figures are reported, not gated; the gates are on the
// truth-pose clouds (plan_clean_test, plan_entries_scansim_test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "engine/interface/stores.h"
#include "engine/plan/plan_level.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/plan_figures.h"
#include "testing/plan_scansim.h"
#include "testing/scansim/scansim.h"
#include "testing/wall_matcher.h"

namespace {

using namespace quarlis::testing;
namespace P = talvex::Plan2D;

TEST(PlanRoad, WallsOfABuiltInRoadCloud) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 40;
    o.pointsPerSweep = 10000;
    o.scanName = "walk";
    const auto scan = quarlis::scansim::generateScan(dir.file("walk"), o);
    ASSERT_TRUE(scan.ok) << scan.error;
    talvex::setEnvVar("DODUZ_VARU", "0");
    ::testing::internal::CaptureStderr();
    const int64_t handle = doduz_extract_bag(scan.bagPath.c_str(), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    talvex::setEnvVar("DODUZ_VARU", std::nullopt);
    ASSERT_GE(handle, 1) << log;
    const auto cloud = talvex::CloudStore::get(handle);
    const auto trajectory = talvex::TrajStore::get();
    ASSERT_TRUE(cloud && !trajectory.empty());

    // The odometry's map frame is its first sensor frame: carry it onto the
    // building with the truth pose at that time.
    const auto truth = quarlis::scansim::readTum(dir.file("walk/truth/truth.tum"));
    const talvex::SE3 toWorld = 
        quarlis::scansim::poseAt(truth, trajectory.front().time).compose(trajectory.front().pose.inverse());
    const quarlis::scansim::Scene scene = quarlis::scansim::makeBuilding(1, o.seed);
    PlanStorey st;
    st.scene = &scene;
    st.truth = scene.planStoreys().front();
    for (const auto& w : scene.planWalls()) st.walls.push_back(&w);
    for (int64_t i = 0; i < cloud->count(); ++i) {
        const talvex::Vec3 p = toWorld.apply(talvex::Vec3(cloud->x[size_t(i)], cloud->y[size_t(i)], cloud->z[size_t(i)]));
        if (p.z < st.truth.floorZ - 0.1 || p.z > st.truth.ceilZ + 0.1) continue;
        st.cloud.x.push_back(float(p.x)), st.cloud.y.push_back(float(p.y)), st.cloud.z.push_back(float(p.z));
    }
    const auto plan = P::build(st.cloud, float(st.truth.floorZ), float(st.truth.ceilZ), false);
    ASSERT_TRUE(plan);
    // Walls outside the building (garden walls seen through the windows) are
    // not the storey's.
    std::vector<DetectedWall> detected;
    double outside = 0;
    for (size_t i = 0; i < plan->walls.size(); ++i) {
        const P::Seg w{plan->walls[i].first, plan->walls[i].second, plan->wallThick[i]};
        const DetectedWall d{turnPoint(w.a, plan->angle), turnPoint(w.b, plan->angle), w.thick};
        const double mx = (d.a.x + d.b.x) / 2, my = (d.a.y + d.b.y) / 2;
        if (mx < -0.5 || mx > 18.5 || my < -0.5 || my > 10.5)
            outside += w.len();
        else
            detected.push_back(d);
    }
    std::vector<TruthWall> walls;
    double scanned = 0;
    for (const auto* w : st.walls) {
        TruthWall t{{float(w->x0), float(w->y0)}, {float(w->x1), float(w->y1)}, float(w->thick), {}};
        for (const auto& g : w->openings) t.openings.push_back({float(g.from), float(g.to)});
        walls.push_back(t);
        const auto a = seenStations(st, *w, 0), b = seenStations(st, *w, 1);
        for (size_t k = 0; k < a.size(); ++k) scanned += (a[k] || b[k]) ? 0.05 : 0;
    }
    const WallMatchReport r = matchWalls(detected, walls);
    double worst = 0, thick = 0, covered = 0, length = 0;
    for (const auto& m : r.walls) worst = std::max(worst, m.positionError), thick = std::max(thick, m.thickError),
                                  covered += m.covered, length += m.length;
    std::printf("built-in road, %.0f s walk: %zu walls, position RMS %.3f worst %.3f m, thickness worst %.3f m, "
                "covered %.1f m (%.1f m scanned), spurious %.2f m; %.1f m of walls outside\n",
                o.durationSeconds, plan->walls.size(), r.rmsPosition(), worst, thick, covered, scanned,
                r.spuriousLength, outside);
    EXPECT_GT(covered, 0);

    // The whole cloud through the plan entry, its storeys found by the
    // engine: the same figures from the levels text.
    const int32_t textLength = doduz_plan2d(handle, nullptr, 0);
    ASSERT_GT(textLength, 0);
    std::string text(size_t(textLength) + 1, '\0');
    ASSERT_EQ(doduz_plan2d(handle, text.data(), textLength + 1), textLength);
    text.resize(size_t(textLength));
    const auto levels = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(levels.is_discarded());
    for (const auto& level : levels["levels"]) {
        const double angle = level["angle"].get<double>(), floorZ = level["floor"].get<double>();
        LevelFigures f = measureLevel(level, st, [&](P::Vec2 p) {
            const P::Vec2 q = turnPoint(p, angle);
            const talvex::Vec3 w = toWorld.apply(talvex::Vec3(q.x, q.y, floorZ));
            return P::Vec2{float(w.x), float(w.y)};
        });
        f.what = "built-in road, plan entry, level from " + std::to_string(floorZ);
        reportLevel(f);
    }
}

}  // namespace
