#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "engine/odometry/icp/icp_test_scenes.h"
#include "engine/odometry/icp/lidar_odometry.h"

namespace talvex {
namespace {

constexpr double kT0 = 500.0;

using icptest::scanOf;

TEST(MirrorFilter, CeilingRatio) {
    struct Case {
        const char* name;
        std::vector<Vec3> points;
        SE3 pose;
        double ratio;
    };
    const SE3 level;
    // Sensor x turned to point straight up.
    const SE3 lookingUp{expSO3({0, -M_PI / 2, 0}), {5, 5, 5}};
    const Case cases[] = {
        {"empty sweep", {}, level, 0},
        {"0.5 m straight up is not counted (d2 = 0.25)", {{0, 0, 0.5}}, level, 0},
        {"0.6 m straight up counts", {{0, 0, 0.6}}, level, 1},
        {"7 m up is not counted (d2 = 49)", {{0, 0, 7}}, level, 0},
        {"horizontal and slightly rising points do not count", {{3, 0, 0}, {3, 0, 1.2}, {0, 0, 2}, {0, 2, 2}}, level,
         0.5},
        {"the pose's rotation is applied, not its translation", {{2, 0, 0}, {0, 0, 2}}, lookingUp, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(LidarOdometry::ceilingRatio(c.points, c.pose), c.ratio);
    }
}

// 100 points per sweep, of which `ceiling` rise steeply 2 m above the sensor;
// the rest lie level 3 m away. Poses stay at the identity
// (maxICPIterations 0 rejects every registration).
LidarScan sceneSweep(int ceiling, int index) {
    std::vector<Vec3> pts;
    for (int k = 0; k < 100; ++k) {
        const double a = 2 * M_PI * (k + 0.37 * index) / 100;
        pts.push_back(k < ceiling ? Vec3(0.3 * std::cos(a), 0.3 * std::sin(a), 2.0)
                                  : Vec3(3 * std::cos(a), 3 * std::sin(a), 0.0));
    }
    return scanOf(pts, kT0 + 0.1 * index);
}

TEST(MirrorFilter, SceneDecisionWithHysteresis) {
    struct Case {
        const char* name;
        bool filter, sceneAuto;
        int64_t warmup;
        std::vector<int> ceilings;  // per sweep, the first seeds the map
        std::vector<bool> active;   // per sweep after the first
    };
    const Case cases[] = {
        {"ratios 0.05, 0.07, 0.04, 0.02", true, true, 1, {0, 5, 7, 4, 2}, {false, true, true, false}},
        {"exactly 0.06 stays outdoor, exactly 0.03 stays indoor", true, true, 1, {0, 6, 7, 3, 2},
         {false, true, true, false}},
        {"no scene decision in the warm-up: 0.07 there does not switch", true, true, 1, {7, 5}, {false}},
        {"scene test off: every sweep past the warm-up", true, false, 1, {0, 0, 9, 0}, {true, true, true}},
        {"filter off", false, false, 1, {0, 9, 9}, {false, false}},
        {"warm-up not reached", true, false, 1000, {0, 9, 9}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LidarScan> scans;
        for (size_t i = 0; i < c.ceilings.size(); ++i) scans.push_back(sceneSweep(c.ceilings[i], int(i)));
        LidarOdometry::Config cfg;
        cfg.useIMU = false;
        cfg.maxICPIterations = 0;
        cfg.mirrorFilter = c.filter;
        cfg.mirrorSceneAuto = c.sceneAuto;
        cfg.mirrorWarmupVoxels = c.warmup;
        LidarOdometry odo(cfg);
        std::vector<int64_t> filtered;
        odo.process(scans, {}, false, std::nullopt, nullptr,
                    [&](int64_t, int64_t) { filtered.push_back(odo.mirrorIndoorScans); });
        ASSERT_EQ(filtered.size(), c.ceilings.size());
        EXPECT_EQ(filtered[0], 0);
        for (size_t i = 0; i < c.active.size(); ++i)
            EXPECT_EQ(filtered[i + 1] - filtered[i], c.active[i] ? 1 : 0) << "sweep " << i + 1;
        EXPECT_EQ(odo.mirrorTested, 100 * odo.mirrorIndoorScans);
    }
}

TEST(MirrorFilter, WarmUpCountsTheMapVoxels) {
    const LidarScan first = sceneSweep(0, 0);
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    cfg.maxICPIterations = 0;
    cfg.mirrorFilter = true;
    cfg.mirrorSceneAuto = false;
    LidarOdometry probe(cfg);
    probe.process({first}, {}, false);
    const int64_t voxels = probe.map.voxelCount();
    for (int64_t extra : {0, 1}) {
        cfg.mirrorWarmupVoxels = voxels + extra;
        LidarOdometry odo(cfg);
        // The same sweep again adds no voxel.
        odo.process({first, first}, {}, false);
        EXPECT_EQ(odo.mirrorIndoorScans, extra == 0 ? 1 : 0) << extra;
    }
}

// A wall at x = 3 with a doorway (y 0.4 to 1.6, z below 0.8). Behind it, at
// x = 6, phantom points as a mirror in the wall would show them, and real
// points seen through the doorway.
struct WallScene {
    std::vector<Vec3> wall, phantoms, throughDoor;
    WallScene() {
        for (double y = -3; y <= 3.001; y += 0.05)
            for (double z = -1.4; z <= 1.6; z += 0.05) {
                const bool door = y > 0.4 && y < 1.6 && z < 0.8;
                if (!door) wall.push_back({3, y, z});
            }
        for (double y = -2.5; y <= -0.5; y += 0.1)
            for (double z = -1; z <= 1; z += 0.1) phantoms.push_back({6, y, z});
        // Their rays cross the doorway at least 0.2 m from its edges.
        for (double y = 1.3; y <= 2.4; y += 0.1)
            for (double z = -0.8; z <= 0.6; z += 0.1) throughDoor.push_back({6, y, z});
    }
};

std::vector<Vec3> join(std::initializer_list<const std::vector<Vec3>*> parts) {
    std::vector<Vec3> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Passes the poses through and records nothing: the odometry then builds its
// cloud after the run from the kept flags.
class PassThroughLink : public LoopClosureLink {
public:
    void addKeyframe(int64_t, double, const SE3&, const std::deque<KeyframeSweep>&, const LidarOdometryConfig&) override {}
    std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses, const std::vector<double>&,
                                                             const LidarOdometryConfig&) override {
        return {poses, {}};
    }
};

TEST(MirrorFilter, DropsPointsSeenThroughAMappedSurface) {
    const WallScene s;
    // The wall's voxels hold one point per sweep: five sweeps make them surface.
    std::vector<LidarScan> scans;
    for (int i = 0; i < 5; ++i) scans.push_back(scanOf(s.wall, kT0 + 0.1 * i));
    scans.push_back(scanOf(join({&s.wall, &s.phantoms, &s.throughDoor}), kT0 + 0.5));
    scans.push_back(scanOf(s.phantoms, kT0 + 0.6));  // nothing but reflections
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    cfg.mirrorFilter = true;
    cfg.mirrorSceneAuto = false;
    cfg.mirrorWarmupVoxels = 1;
    LidarOdometry odo(cfg);
    const auto r = odo.process(scans, {}, true);
    ASSERT_EQ(r.trajectory.size(), scans.size());
    const int64_t phantoms = int64_t(s.phantoms.size());
    // The first sweep meets an empty map; the next four see the wall, still too
    // thin to count as surface in the second, with nothing behind it.
    EXPECT_EQ(odo.mirrorIndoorScans, 6);
    EXPECT_EQ(odo.mirrorRejected, 2 * phantoms);
    const int64_t wall = int64_t(s.wall.size());
    EXPECT_EQ(r.cloud.count(), 6 * wall + int64_t(s.throughDoor.size()));
    // The last sweep lost every point: nothing to register, so it is rejected.
    EXPECT_EQ(odo.rejectedFrames, 1);
    EXPECT_LT(norm(r.trajectory.back().pose.t), 1e-9);

    // Built after the run (loop closure on), the cloud applies the same flags.
    cfg.enableLoopClosure = true;
    LidarOdometry late(cfg);
    late.setLoopClosureLink(std::make_shared<PassThroughLink>());
    const auto again = late.process(scans, {}, true);
    EXPECT_EQ(again.cloud.x, r.cloud.x);
    EXPECT_EQ(again.cloud.z, r.cloud.z);
}

}  // namespace
}  // namespace talvex
