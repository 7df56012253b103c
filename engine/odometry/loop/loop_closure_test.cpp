#include "engine/odometry/loop/loop_closure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "engine/core/common/env.h"
#include "engine/odometry/icp/voxel_hash_map.h"

namespace talvex {
namespace {

// Sets an environment switch for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getEnv(name_)) {
        setEnvVar(name_, value);
    }
    ~ScopedEnv() { setEnvVar(name_, old_); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(PlaceDescriptor, BinsHorizontalRanges) {
    struct Case {
        const char* name;
        std::vector<Vec3> points;
        std::vector<double> expected;
    };
    const std::vector<double> zeros(10, 0.0);
    std::vector<double> last = zeros;
    last[9] = 1.0;
    std::vector<double> mixed = zeros;
    mixed[0] = 0.25;  // (1, 1, 40): z is ignored
    mixed[1] = 0.5;   // 2.5 m exactly starts bin 1; 4.99 m
    mixed[9] = 0.25;  // 22.5 m and on
    const Case cases[] = {
        {"no points", {}, zeros},
        {"all beyond 25 m", {{30, 0, 0}, {0, -26, 5}, {100, 100, 0}}, last},
        {"mixed", {{1, 1, 40}, {2.5, 0, 0}, {0, 4.99, -3}, {22.5, 0, 0}}, mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> d = placeDescriptor(c.points, 10, 25.0);
        ASSERT_EQ(d.size(), 10u);
        for (size_t i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(d[i], c.expected[i]) << i;
    }
    EXPECT_EQ(descriptorDistance({0.5, 0.5}, {0.25, 0.25, 0.5}), 0.5);  // over the shorter length
    EXPECT_EQ(descriptorDistance({}, {}), 0.0);
}

// Points on a floor and two walls of a room, seen from its middle.
std::vector<Vec3> roomCloud() {
    std::vector<Vec3> pts;
    for (double a = -4; a <= 4; a += 0.1)
        for (double b = -3; b <= 3; b += 0.1) pts.push_back({a, b, -1.4});
    for (double a = -4; a <= 4; a += 0.1)
        for (double z = -1.4; z <= 1.2; z += 0.1) pts.push_back({a, 3.1, z});
    for (double b = -3; b <= 3; b += 0.1)
        for (double z = -1.4; z <= 1.2; z += 0.1) pts.push_back({4.2, b, z});
    for (double b = -1; b <= 1; b += 0.1)
        for (double z = -1.4; z <= 0.2; z += 0.1) pts.push_back({-1.5, b, z});  // a cupboard face
    return voxelDownsample(pts, 0.3);
}

Keyframe keyframe(int64_t poseIndex, const SE3& pose, const std::vector<Vec3>& points) {
    Keyframe k;
    k.poseIndex = poseIndex;
    k.time = 100.0 + double(poseIndex);
    k.odomPose = pose;
    k.points = points;
    k.descriptor = placeDescriptor(points, 10, 25.0);
    return k;
}

struct KeyframeRun {
    std::vector<Keyframe> keyframes;
    std::vector<SE3> poses;
    std::vector<double> times;
};

// n keyframes, one per pose, moving 1 m along x each, with `points` each.
KeyframeRun straightRun(int64_t n, const std::vector<Vec3>& points) {
    KeyframeRun r;
    for (int64_t i = 0; i < n; ++i) {
        const SE3 pose{Mat3::identity(), {double(i), 0, 0}};
        r.poses.push_back(pose);
        r.times.push_back(100.0 + double(i));
        r.keyframes.push_back(keyframe(i, pose, points));
    }
    return r;
}

TEST(LoopClosure, NodeCap) {
    struct Case {
        const char* name;
        int64_t keyframes;
        std::optional<std::string> maxNodes;
        int64_t strideSetting;
        int64_t nodes;
    };
    const Case cases[] = {
        {"1000 under the default cap", 1000, std::nullopt, 1, 501},
        {"601: the last is already kept", 601, "600", 1, 301},
        {"600 fit the cap", 600, "600", 1, 600},
        {"no cap with 0", 1000, "0", 1, 1000},
        {"no cap below 0", 1000, "-5", 1, 1000},
        {"leading space gives 600", 1000, " 300", 1, 501},
        {"trailing space gives 600", 1000, "300 ", 1, 501},
        {"not a number gives 600", 1000, "3e2", 1, 501},
        {"cap 300: stride 4", 1000, "300", 1, 251},
        {"stride setting wins when larger", 1000, "600", 5, 201},
        {"stride setting alone", 10, std::nullopt, 3, 4},
    };
    // A single point per keyframe: no pair goes to verification.
    const KeyframeRun run = straightRun(1000, {{1, 0, 0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("DODUZ_PG_MAXNODES", c.maxNodes);
        LidarOdometryConfig cfg;
        cfg.pgKeyframeStride = c.strideSetting;
        const std::vector<Keyframe> kf(run.keyframes.begin(), run.keyframes.begin() + c.keyframes);
        const LoopClosureResult r = closeLoops(kf, run.poses, run.times, cfg);
        EXPECT_EQ(r.stats.keyframes, c.nodes);
        EXPECT_EQ(r.stats.dbgMeanKfPoints, 1.0);
        ASSERT_EQ(r.poses.size(), run.poses.size());
    }
}

TEST(LoopClosure, TwoKeyframesChangeNothing) {
    const KeyframeRun run = straightRun(2, roomCloud());
    const LoopClosureResult r = closeLoops(run.keyframes, run.poses, run.times, LidarOdometryConfig());
    const LoopClosureStats defaults;
    EXPECT_EQ(r.stats.keyframes, 2);
    EXPECT_EQ(r.stats.loopCandidates, 0);
    EXPECT_EQ(r.stats.dbgMeanKfPoints, 0.0);
    EXPECT_EQ(r.stats.dbgBestResidual, defaults.dbgBestResidual);
    ASSERT_EQ(r.poses.size(), 2u);
    EXPECT_EQ(r.poses[1].t, run.poses[1].t);
}

// Every keyframe sees the same room from the same place and every gate but
// the loop count lets each pair through: greedy in scan order, each keyframe
// takes part in at most three loops, and a keyframe of 50 points makes a
// candidate without verification.
TEST(LoopClosure, CandidatesInScanOrder) {
    const std::vector<Vec3> room = roomCloud();
    ASSERT_GT(room.size(), 200u);
    std::vector<Vec3> fifty(room.begin(), room.begin() + 50);
    struct Case {
        const char* name;
        bool fiftyPointFirst;
        int64_t candidates;
        int64_t verified;
    };
    const Case cases[] = {
        // (0,1) (0,2) (0,3) (1,2) (1,3) (2,3); keyframe 4 finds everyone full.
        {"all verified", false, 6, 6},
        // (0,j) four candidates without edges, then (1,2) (1,3) (1,4) (2,3) (2,4) (3,4).
        {"first keyframe has 50 points", true, 10, 6},
    };
    LidarOdometryConfig cfg;
    cfg.minKeyframeGap = 1;
    cfg.minLoopArc = 0;
    cfg.descMaxDist = 2.0;  // histograms summing to 1 are never farther apart
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyframeRun run;
        for (int64_t i = 0; i < 5; ++i) {
            run.poses.push_back(SE3::identity());
            run.times.push_back(100.0 + double(i));
            run.keyframes.push_back(keyframe(i, SE3::identity(), c.fiftyPointFirst && i == 0 ? fifty : room));
        }
        const LoopClosureResult r = closeLoops(run.keyframes, run.poses, run.times, cfg);
        EXPECT_EQ(r.stats.loopCandidates, c.candidates);
        EXPECT_EQ(r.stats.loopsVerified, c.verified);
        EXPECT_EQ(r.stats.dbgPassInlier, c.verified);
        EXPECT_EQ(int64_t(r.stats.loopResiduals.size()), c.verified);
        EXPECT_DOUBLE_EQ(r.stats.dbgBestInlier, 1.0);
        EXPECT_LT(r.stats.dbgBestResidual, 1e-9);
        EXPECT_GE(r.stats.gnIterations, 1);
        for (double res : r.stats.loopResiduals) EXPECT_LT(res, 1e-6);
    }

    // Only a 50-point pair: counted, not verified, the statistics untouched.
    KeyframeRun run;
    for (int64_t i = 0; i < 3; ++i) {
        run.poses.push_back(SE3::identity());
        run.times.push_back(100.0 + double(i));
        run.keyframes.push_back(keyframe(i, SE3::identity(), i == 0 ? fifty : std::vector<Vec3>{{1, 0, 0}}));
    }
    const LoopClosureResult r = closeLoops(run.keyframes, run.poses, run.times, cfg);
    EXPECT_EQ(r.stats.loopCandidates, 3);
    EXPECT_EQ(r.stats.loopsVerified, 0);
    EXPECT_EQ(r.stats.dbgBestInlier, 0.0);
    EXPECT_EQ(r.stats.dbgBestResidual, 9.99);
    EXPECT_EQ(r.stats.gnIterations, 0);
}

// Sparse clouds whose points lie farther apart than twice any offset used
// below, so that registration pairs every point with its own copy from the
// first iteration: `layers` levels 8 m apart of a 10 x 10 grid 6 m apart
// (100 points a level), or four columns at (+-3, +-3) of 13 points.
std::vector<Vec3> lattice(int layers) {
    std::vector<Vec3> pts;
    for (int z = 0; z < layers; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) pts.push_back({6.0 * x - 27, 6.0 * y - 27, 8.0 * z});
    return pts;
}

std::vector<Vec3> columns() {
    std::vector<Vec3> pts;
    for (int z = 0; z < 13; ++z)
        for (const auto& [x, y] : {std::pair{3, 3}, {-3, 3}, {-3, -3}, {3, -3}})
            pts.push_back({double(x), double(y), 8.0 * z});
    return pts;
}

// Three keyframes at the same odometry pose; the third sees the place moved
// by X, so the pairs (0, 2) and (1, 2) register to X while the odometry
// guessed the identity. The correction gate takes X up to 3 m and 0.5 rad;
// the loop weight follows the correspondence count. With one iteration and
// no Huber scaling the reported cost is that of the start: the two loop
// edges to keyframe 2, each 1/2 * weight * |X|^2.
TEST(LoopClosure, CorrectionGateAndLoopWeight) {
    struct Case {
        const char* name;
        std::vector<Vec3> cloud;
        SE3 X;
        int64_t verified;
        double cost;  // < 0: not checked
    };
    const Case cases[] = {
        {"1000 correspondences: full weight", lattice(10), {Mat3::identity(), {0, 0, 2}}, 3, 50 * 4.0},
        {"400: 0.5 of the weight", lattice(4), {Mat3::identity(), {0, 0, 2}}, 3, 25 * 4.0},
        {"100: the floor of 0.3", lattice(1), {Mat3::identity(), {0, 0, 2}}, 3, 15 * 4.0},
        {"2.9 m accepted", lattice(1), {Mat3::identity(), {0, 0, 2.9}}, 3, -1},
        {"3.5 m rejected", lattice(1), {Mat3::identity(), {0, 0, 3.5}}, 1, -1},
        {"0.45 rad accepted", columns(), {expSO3({0, 0, 0.45}), {0, 0, 0}}, 3, -1},
        {"0.6 rad rejected", columns(), {expSO3({0, 0, 0.6}), {0, 0, 0}}, 1, -1},
    };
    LidarOdometryConfig cfg;
    cfg.minKeyframeGap = 1;
    cfg.minLoopArc = 0;
    cfg.kfVoxel = 4.0;  // every point in its own voxel, the copies in the neighbourhood
    cfg.loopCorrDistance = 5.0;
    cfg.pgMaxIters = 1;
    cfg.pgHuberDelta = 1e9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyframeRun run;
        std::vector<Vec3> moved;
        for (const Vec3& p : c.cloud) moved.push_back(c.X.inverse().apply(p));
        for (int64_t i = 0; i < 3; ++i) {
            run.poses.push_back(SE3::identity());
            run.times.push_back(100.0 + double(i));
            run.keyframes.push_back(keyframe(i, SE3::identity(), i == 2 ? moved : c.cloud));
        }
        const LoopClosureResult r = closeLoops(run.keyframes, run.poses, run.times, cfg);
        EXPECT_EQ(r.stats.loopCandidates, 3);
        EXPECT_EQ(r.stats.dbgPassInlier, 3);  // registration itself succeeded every time
        EXPECT_LT(r.stats.dbgBestResidual, 1e-9);
        EXPECT_EQ(r.stats.loopsVerified, c.verified);
        if (c.cost >= 0) {
            EXPECT_NEAR(r.stats.finalCost, c.cost, 1e-6 * c.cost);
        }
    }
}

}  // namespace
}  // namespace talvex
