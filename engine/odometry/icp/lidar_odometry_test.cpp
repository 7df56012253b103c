#include "engine/odometry/icp/lidar_odometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <random>

#include "engine/core/common/parallel.h"
#include "engine/odometry/icp/icp_test_scenes.h"
#include "engine/odometry/icp/inertial_aids.h"
#include "talvex.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using icptest::Pattern;
using icptest::PoseFn;
using quarlis::testing::TimedPose;

TEST(OdometryConfig, Defaults) {
    const LidarOdometry::Config c;
    struct Field {
        const char* name;
        double value;
        double expected;
    };
    const Field fields[] = {
        {"mapVoxelSize", c.mapVoxelSize, 0.15}, {"sourceVoxelSize", c.sourceVoxelSize, 0.15},
        {"minRange", c.minRange, 0.3}, {"maxRange", c.maxRange, 60.0},
        {"maxICPIterations", double(c.maxICPIterations), 30}, {"convergenceTrans", c.convergenceTrans, 0.0001},
        {"convergenceRot", c.convergenceRot, 0.0001}, {"maxCorrDistance", c.maxCorrDistance, 0.5},
        {"kernelScale", c.kernelScale, 0.1}, {"usePointToPlane", double(c.usePointToPlane), 0},
        {"deskew", double(c.deskew), 0}, {"mapMaxRange", c.mapMaxRange, 100.0},
        {"useIMU", double(c.useIMU), 1}, {"gravityLockWeight", c.gravityLockWeight, 0.08},
        {"accelGate", c.accelGate, 1.5}, {"gravity", c.gravity, 9.81},
        {"useGyroBias", double(c.useGyroBias), 1}, {"gyroBiasGain", c.gyroBiasGain, 0.02},
        {"gyroBiasMinInlier", c.gyroBiasMinInlier, 0.5}, {"gyroBiasMax", c.gyroBiasMax, 0.02},
        {"enableInertialAid", double(c.enableInertialAid), 0}, {"degenRatio", c.degenRatio, 0.05},
        {"inertialMaxSpeed", c.inertialMaxSpeed, 6.0}, {"useLIO", double(c.useLIO), 0},
        {"lidarPointNoise", c.lidarPointNoise, 0.02}, {"maxIESKFIters", double(c.maxIESKFIters), 4},
        {"lioAccelNoise", c.lioAccelNoise, 0.1}, {"lioGyroNoise", c.lioGyroNoise, 0.05},
        {"lioInitVelCov", c.lioInitVelCov, 0.1}, {"lioGravNoise", c.lioGravNoise, 1e-6},
        {"lioAccelBiasRW", c.lioAccelBiasRW, 1e-4}, {"lioExtrinsicT.x", c.lioExtrinsicT.x, 0},
        {"lioExtrinsicT.y", c.lioExtrinsicT.y, 0}, {"lioExtrinsicT.z", c.lioExtrinsicT.z, 0},
        {"lioVerticalBoost", c.lioVerticalBoost, 0}, {"lioDeskew", double(c.lioDeskew), 1},
        {"minCorrFrac", c.minCorrFrac, 0.1}, {"minCorrAbs", double(c.minCorrAbs), 30},
        {"maxJumpTrans", c.maxJumpTrans, 1.0}, {"maxJumpRot", c.maxJumpRot, 0.52},
        {"mirrorFilter", double(c.mirrorFilter), 0}, {"mirrorMargin", c.mirrorMargin, 0.5},
        {"mirrorGapVoxels", double(c.mirrorGapVoxels), 3}, {"mirrorMinBlockPoints", double(c.mirrorMinBlockPoints), 5},
        {"mirrorWarmupVoxels", double(c.mirrorWarmupVoxels), 500}, {"mirrorSceneAuto", double(c.mirrorSceneAuto), 1},
        {"enableLoopClosure", double(c.enableLoopClosure), 0}, {"kfTransThresh", c.kfTransThresh, 1.0},
        {"kfRotThresh", c.kfRotThresh, 0.26}, {"kfTimeThresh", c.kfTimeThresh, 1.5},
        {"kfVoxel", c.kfVoxel, 0.3}, {"loopRadius", c.loopRadius, 4.0},
        {"minKeyframeGap", double(c.minKeyframeGap), 20}, {"minLoopArc", c.minLoopArc, 15.0},
        {"descMaxDist", c.descMaxDist, 0.5}, {"loopMinInlierFrac", c.loopMinInlierFrac, 0.3},
        {"loopMaxResidual", c.loopMaxResidual, 0.25}, {"loopCorrDistance", c.loopCorrDistance, 1.0},
        {"loopMaxDeltaZ", c.loopMaxDeltaZ, 1.5}, {"pgKeyframeStride", double(c.pgKeyframeStride), 1},
        {"pgMaxIters", double(c.pgMaxIters), 25}, {"pgHuberDelta", c.pgHuberDelta, 0.3},
        {"pgOdomInfo", c.pgOdomInfo, 50.0}, {"pgLoopInfo", c.pgLoopInfo, 50.0},
    };
    EXPECT_EQ(std::size(fields), 64u);  // 62 fields, the vector counted by component
    for (const Field& f : fields) EXPECT_EQ(f.value, f.expected) << f.name;
}

// ---- Walk fixtures ---------------------------------------------------------

// An ellipse around room A at about 1 m/s, heading along the path, with a
// hand-held sway in roll, pitch and height.
SE3 roomWalk(double t) {
    const double w = 0.45;
    const Vec3 p(4.0 + 2.2 * std::cos(w * t), 3.0 + 1.4 * std::sin(w * t), 1.4 + 0.05 * std::sin(1.7 * t));
    const double yaw = std::atan2(1.4 * std::cos(w * t), -2.2 * std::sin(w * t));
    const Mat3 R = expSO3({0, 0, yaw}).mul(expSO3({0.05 * std::sin(2.1 * t), 0.04 * std::sin(1.3 * t + 1), 0}));
    return {R, p};
}

struct Walk {
    std::vector<LidarScan> scans;
    std::vector<ImuSample> imu;
    std::vector<TimedPose> truth;
};

constexpr double kT0 = 1000.0;

// Sweeps every 0.1 s; with `moving` each point is seen from the pose at its
// own time, otherwise the whole sweep from the pose at its header time.
Walk makeWalk(const icptest::Scene& scene, const PoseFn& f, double seconds, bool moving = false,
              double noise = 0.01, const Pattern& pat = Pattern()) {
    Walk w;
    std::mt19937 rng(11);
    for (int k = 0; k * 0.1 <= seconds + 1e-9; ++k) {
        const double t = k * 0.1;
        w.scans.push_back(icptest::sweepAt(scene, f(t), kT0 + t, pat, noise, rng, 80, 3, moving ? &f : nullptr, t));
        w.truth.push_back({kT0 + t, f(t)});
    }
    for (double t = 0; t <= seconds + 0.2; t += 0.01) w.truth.push_back({kT0 + t, f(t)});
    std::sort(w.truth.begin(), w.truth.end(), [](const TimedPose& a, const TimedPose& b) { return a.time < b.time; });
    w.imu = icptest::imuFor(f, 0, seconds, 200);
    for (ImuSample& s : w.imu) s.time += kT0;
    return w;
}

// The trajectory with each pose moved to the instant it stands for.
std::vector<TimedPose> estimateOf(const LidarOdometry::Result& r, double shift = 0) {
    std::vector<TimedPose> out;
    for (const TrajPose& p : r.trajectory) out.push_back({p.time + shift, p.pose});
    return out;
}

LidarScan scanOf(const std::vector<Vec3>& points, double time) { return icptest::scanOf(points, time, 50.0f); }

TEST(LidarOdometry, FollowsAWalkInEveryMode) {
    const Walk walk = makeWalk(icptest::twoRooms(), roomWalk, 12);
    struct Case {
        const char* name;
        bool imu;
        bool plane;
        double ate;
    };
    const Case cases[] = {
        {"point-to-point, no IMU", false, false, 0.015},
        {"point-to-plane, no IMU", false, true, 0.01},
        {"point-to-point with IMU", true, false, 0.02},
        {"point-to-plane with IMU", true, true, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LidarOdometry::Config cfg;
        cfg.useIMU = c.imu;
        cfg.usePointToPlane = c.plane;
        LidarOdometry odo(cfg);
        std::vector<std::pair<int64_t, int64_t>> progress;
        const auto result = odo.process(walk.scans, walk.imu, true, std::nullopt, nullptr,
                                        [&](int64_t done, int64_t total) { progress.push_back({done, total}); });
        ASSERT_EQ(result.trajectory.size(), walk.scans.size());
        ASSERT_EQ(progress.size(), walk.scans.size());
        EXPECT_EQ(progress.back(), std::make_pair(int64_t(walk.scans.size()), int64_t(walk.scans.size())));
        const auto err = quarlis::testing::evaluateTrajectory(walk.truth, estimateOf(result));
        EXPECT_LT(err.ateRmse, c.ate);
        EXPECT_LT(err.driftPercent, 0.3);
        EXPECT_EQ(odo.rejectedFrames, 0);
        EXPECT_EQ(odo.usedIMU, c.imu);
        EXPECT_GT(odo.avgMatchedFrac, 0.9);
        EXPECT_GT(odo.avgCorrespondences, 1000);
        EXPECT_LT(odo.avgFinalResidual, 0.05);
        EXPECT_EQ(odo.gravityCorrections > 0, c.imu);
        size_t points = 0;
        for (const auto& s : walk.scans) points += s.x.size();
        EXPECT_EQ(size_t(result.cloud.count()), points);
        EXPECT_EQ(odo.poses.size(), walk.scans.size());
        EXPECT_EQ(odo.poseTimes.front(), kT0);
    }
}

// Standing still for a second, then turning at up to 1.5 rad/s while
// walking: a sweep seen from a moving sensor is smeared; deskew undoes it from
// the third sweep on, the pose then standing for the sweep's last point.
// Deskewing with the last estimated motion feeds each pose error back into the
// next sweep (referred to its last point, half of a motion error shows up in
// the registered pose), so the ATE stays near 12 mm here, against 5 mm with the
// true motion and 20 mm without deskew.
TEST(LidarOdometry, DeskewStartsAtTheThirdSweepAndUndoesTheSmear) {
    const PoseFn spin = [](double t) {
        const double u = std::max(0.0, t - 1.0), ramp = u - 0.3 * (1 - std::exp(-u / 0.3));
        return SE3{expSO3({0, 0, 1.5 * ramp}), {3.0 + 0.5 * ramp, 2.5 + 0.2 * ramp, 1.4}};
    };
    const Walk walk = makeWalk(icptest::twoRooms(), spin, 4, true, 0.003);
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    cfg.usePointToPlane = true;
    LidarOdometry plain(cfg);
    const auto a = plain.process(walk.scans, {}, true);
    cfg.deskew = true;
    LidarOdometry deskewed(cfg);
    const auto b = deskewed.process(walk.scans, {}, true);
    const long firstTwo = long(walk.scans[0].x.size() + walk.scans[1].x.size());
    ASSERT_EQ(a.cloud.count(), b.cloud.count());
    EXPECT_TRUE(std::equal(a.cloud.x.begin(), a.cloud.x.begin() + firstTwo, b.cloud.x.begin()));
    const long third = long(walk.scans[2].x.size());
    EXPECT_FALSE(std::equal(a.cloud.x.begin() + firstTwo, a.cloud.x.begin() + firstTwo + third,
                            b.cloud.x.begin() + firstTwo));
    const double period = 0.1 * (double(16 * 360) - 1) / (16 * 360);
    const auto errPlain = quarlis::testing::evaluateTrajectory(walk.truth, estimateOf(a, period / 2));
    const auto errDeskew = quarlis::testing::evaluateTrajectory(walk.truth, estimateOf(b, period));
    EXPECT_LT(errDeskew.ateRmse, 0.015);
    EXPECT_LT(errDeskew.ateRmse, errPlain.ateRmse * 0.7);
    EXPECT_LT(deskewed.avgFinalResidual, plain.avgFinalResidual);
}

// The per-point work (deskew, mirror rays, neighbour searches) is split over
// the processors; every sum stays in point order, so the worker count must not
// change a single bit of the trajectory, the cloud or the statistics. Sweeps
// of 32 rings keep several thousand points after thinning, enough to be split
// eight ways; a mirror on the north wall gives the ray test phantoms to drop.
TEST(LidarOdometry, SameBitsOnAnyWorkerCount) {
    icptest::Scene scene = icptest::twoRooms();
    icptest::Mirror glass;
    glass.axis = 1;
    glass.plane = 6;
    glass.lo = {2, 6, 0.4};
    glass.hi = {5, 6, 2.2};
    scene.mirrors.push_back(glass);
    Pattern dense;
    dense.rings = 32;
    const Walk walk = makeWalk(scene, roomWalk, 1.5, true, 0.01, dense);
    struct Case {
        const char* name;
        bool plane, deskew, mirror, loop;
    };
    const Case cases[] = {
        {"point-to-point", false, false, false, false},
        {"point-to-plane, deskew", true, true, false, false},
        {"mirror filter, deskew, cloud built after the run", false, true, true, true},
    };
    struct Run {
        LidarOdometry::Result result;
        double corr = 0, residual = 0;
        int64_t rejected = 0, tested = 0;
    };
    class PassThrough : public LoopClosureLink {
    public:
        void addKeyframe(int64_t, double, const SE3&, const std::deque<KeyframeSweep>&,
                         const LidarOdometryConfig&) override {}
        std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses,
                                                                 const std::vector<double>&,
                                                                 const LidarOdometryConfig&) override {
            return {poses, {}};
        }
    };
    struct Restore {
        ~Restore() { setProcessorCountForTesting(0); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LidarOdometry::Config cfg;
        cfg.usePointToPlane = c.plane;
        cfg.deskew = c.deskew;
        cfg.mirrorFilter = c.mirror;
        cfg.mirrorSceneAuto = false;
        cfg.mirrorWarmupVoxels = 1;
        cfg.enableLoopClosure = c.loop;
        std::vector<Run> runs;
        for (int workers : {1, 2, 8}) {
            setProcessorCountForTesting(workers);
            LidarOdometry odo(cfg);
            if (c.loop) odo.setLoopClosureLink(std::make_shared<PassThrough>());
            Run r;
            r.result = odo.process(walk.scans, walk.imu, true);
            r.corr = odo.avgCorrespondences;
            r.residual = odo.avgFinalResidual;
            r.rejected = odo.mirrorRejected;
            r.tested = odo.mirrorTested;
            runs.push_back(std::move(r));
        }
        const Run& one = runs[0];
        ASSERT_EQ(one.result.trajectory.size(), walk.scans.size());
        EXPECT_GT(one.corr, 2000);
        EXPECT_EQ(one.rejected > 0, c.mirror);
        for (size_t k = 1; k < runs.size(); ++k) {
            const Run& r = runs[k];
            SCOPED_TRACE(k);
            ASSERT_EQ(r.result.trajectory.size(), one.result.trajectory.size());
            for (size_t j = 0; j < r.result.trajectory.size(); ++j) {
                const SE3& a = one.result.trajectory[j].pose;
                const SE3& b = r.result.trajectory[j].pose;
                for (int i = 0; i < 3; ++i) {
                    ASSERT_EQ(a.t[i], b.t[i]) << j;
                    ASSERT_EQ(a.R.c0[i], b.R.c0[i]) << j;
                    ASSERT_EQ(a.R.c1[i], b.R.c1[i]) << j;
                    ASSERT_EQ(a.R.c2[i], b.R.c2[i]) << j;
                }
            }
            EXPECT_EQ(r.result.cloud.x, one.result.cloud.x);
            EXPECT_EQ(r.result.cloud.y, one.result.cloud.y);
            EXPECT_EQ(r.result.cloud.z, one.result.cloud.z);
            EXPECT_EQ(r.result.cloud.intensity, one.result.cloud.intensity);
            EXPECT_EQ(r.corr, one.corr);
            EXPECT_EQ(r.residual, one.residual);
            EXPECT_EQ(r.rejected, one.rejected);
            EXPECT_EQ(r.tested, one.tested);
        }
    }
}

// ---- Small fixtures of the per-sweep rules --------------------------------

// Points on the faces of a 6 x 5 x 3 m box around the sensor on a 0.2 m grid:
// a sweep that registers onto itself in one iteration.
std::vector<Vec3> boxRoom() {
    std::vector<Vec3> v;
    for (double a = -3; a <= 3.001; a += 0.2)
        for (double b = -1.2; b <= 1.801; b += 0.2) {
            v.push_back({a, -2.5, b});
            v.push_back({a, 2.5, b});
        }
    for (double a = -2.4; a <= 2.401; a += 0.2)
        for (double b = -1.2; b <= 1.801; b += 0.2) {
            v.push_back({-3, a, b});
            v.push_back({3, a, b});
        }
    for (double a = -2.8; a <= 2.801; a += 0.2)
        for (double b = -2.4; b <= 2.401; b += 0.2) {
            v.push_back({a, b, -1.4});
            v.push_back({a, b, 1.8});
        }
    return v;
}

std::vector<Vec3> concat(std::vector<Vec3> a, const std::vector<Vec3>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LidarOdometry, SkippedSweepsFirstSweepAndEmptyRuns) {
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    cfg.minRange = 0.5;
    cfg.maxRange = 8;
    // On the range limits (exact in floats) the points stay; just inside the
    // minimum or beyond the maximum they go.
    const std::vector<Vec3> edges = {{0.5, 0, 0}, {0, 0, 8}, {0.49, 0, 0}, {0, 8.01, 0}};
    const std::vector<LidarScan> scans = {scanOf(concat(boxRoom(), edges), kT0),
                                          scanOf({{0.1, 0, 0}, {0, 0.2, 0.1}}, kT0 + 0.1),
                                          scanOf(boxRoom(), kT0 + 0.2)};
    LidarOdometry odo(cfg);
    std::vector<std::pair<int64_t, int64_t>> progress;
    const auto r = odo.process(scans, {}, true, std::nullopt, nullptr,
                               [&](int64_t d, int64_t t) { progress.push_back({d, t}); });
    ASSERT_EQ(r.trajectory.size(), 2u);
    EXPECT_EQ(r.trajectory[0].time, kT0);
    EXPECT_EQ(r.trajectory[1].time, kT0 + 0.2);
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {3, 3}}));
    EXPECT_EQ(r.cloud.count(), int64_t(2 * boxRoom().size() + 2));
    EXPECT_NEAR(norm(logSO3(r.trajectory[0].pose.R)), 0, 1e-15);
    EXPECT_EQ(norm(r.trajectory[0].pose.t), 0);
    EXPECT_LT(norm(r.trajectory[1].pose.t), 1e-9);
    EXPECT_EQ(odo.rejectedFrames, 0);
    EXPECT_NEAR(odo.avgFinalResidual, 0, 1e-12);
    EXPECT_NEAR(odo.avgMatchedFrac, 1.0, 1e-12);

    // One sweep: no registration, no statistics, the map seeded.
    LidarOdometry one(cfg);
    const auto single = one.process({scans[0]}, {}, true);
    EXPECT_EQ(single.trajectory.size(), 1u);
    EXPECT_EQ(one.avgMatchedFrac, 1.0);
    EXPECT_EQ(one.avgCorrespondences, 0);
    EXPECT_EQ(one.rejectedFrames, 0);
    std::vector<Vec3> kept;
    for (size_t j = 0; j < scans[0].x.size(); ++j)
        if (j < boxRoom().size() + 2) kept.push_back({scans[0].x[j], scans[0].y[j], scans[0].z[j]});
    EXPECT_EQ(one.map.pointCount(), int64_t(voxelDownsample(kept, cfg.sourceVoxelSize).size()));

    LidarOdometry none(cfg);
    int calls = 0;
    const auto empty = none.process({}, {}, true, 0.5, nullptr, [&](int64_t, int64_t) { ++calls; });
    EXPECT_TRUE(empty.trajectory.empty());
    EXPECT_EQ(empty.cloud.count(), 0);
    EXPECT_EQ(calls, 0);
}

// IMU at 200 Hz, turning at 1 rad/s about z or still. With maxICPIterations 0 every
// registration is rejected, so a pose is its initial guess.
TEST(LidarOdometry, InertialStartAndGyroPrediction) {
    const Vec3 tilted = expSO3({0.2, -0.1, 0}).transpose().apply({0, 0, 9.81});
    struct Case {
        const char* name;
        int samples;
        double gyroZ;
        Vec3 accel;
        bool usedImu;
        Mat3 firstR;
        double secondYaw;  // rotation about z of the third sweep's pose
    };
    const Case cases[] = {
        {"ten samples are no IMU", 10, 1, {0, 0, 9.81}, false, Mat3::identity(), 0},
        {"eleven samples: the gyro spans the skipped sweep", 41, 1, {0, 0, 9.81}, true, Mat3::identity(), 0.2},
        {"accelerating: no gravity direction, no level", 41, 1, {0, 0, 11.4}, true, Mat3::identity(), 0.2},
        {"tilted: the first pose is levelled", 41, 0, tilted, true, rotFromTo(tilted / norm(tilted), {0, 0, 1}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImuSample> imu;
        for (int k = 0; k < c.samples; ++k) imu.push_back({kT0 + 0.005 * k, {0, 0, c.gyroZ}, c.accel});
        std::reverse(imu.begin(), imu.end());  // any order
        LidarOdometry::Config cfg;
        cfg.maxICPIterations = 0;
        LidarOdometry odo(cfg);
        const auto r = odo.process({scanOf(boxRoom(), kT0), scanOf({{0.1, 0, 0}}, kT0 + 0.1),
                                    scanOf(boxRoom(), kT0 + 0.2)},
                                   imu, false);
        ASSERT_EQ(r.trajectory.size(), 2u);
        EXPECT_EQ(odo.usedIMU, c.usedImu);
        EXPECT_EQ(odo.rejectedFrames, 1);
        EXPECT_LT(norm(logSO3(r.trajectory[0].pose.R.transpose().mul(c.firstR))), 1e-9);
        const Mat3 second = c.firstR.transpose().mul(r.trajectory[1].pose.R);
        EXPECT_NEAR(logSO3(second).z, c.secondYaw, 1e-9);
        // A level sensor needs no lock; a tilted one is levelled first.
        EXPECT_EQ(odo.gravityCorrections, 0);
        EXPECT_EQ(norm(odo.finalGyroBias), 0);
    }
}

// Sweep 0 is a lattice of 1000 points 0.5 m apart; sweep 1 holds m of them and
// n - m points 20 m away, where the map has nothing. The registration stays
// put with m correspondences; the gate is max(floor(0.1 n), 30).
TEST(LidarOdometry, CorrespondenceGate) {
    std::vector<Vec3> lattice, far;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            for (int k = 0; k < 10; ++k) {
                lattice.push_back({1.0 + 0.5 * i, -2.4 + 0.5 * j, -1.6 + 0.5 * k});
                far.push_back(lattice.back() + Vec3(20, 0, 0));
            }
    struct Case {
        int n, matched;
        bool rejected;
    };
    const Case cases[] = {{250, 30, false}, {250, 29, true}, {1000, 100, false}, {1000, 99, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.matched) + " of " + std::to_string(c.n));
        std::vector<Vec3> second(lattice.begin(), lattice.begin() + c.matched);
        second.insert(second.end(), far.begin(), far.begin() + (c.n - c.matched));
        LidarOdometry::Config cfg;
        cfg.useIMU = false;
        LidarOdometry odo(cfg);
        odo.process({scanOf(lattice, kT0), scanOf(second, kT0 + 0.1)}, {}, false);
        EXPECT_EQ(odo.rejectedFrames, c.rejected ? 1 : 0);
        EXPECT_EQ(odo.avgCorrespondences, c.matched);
        EXPECT_NEAR(odo.avgMatchedFrac, double(c.matched) / c.n, 1e-12);
        // Rejected or not, the sweep's points enter the map.
        EXPECT_EQ(odo.map.pointCount(), 1000 + c.n);
    }
}

// Points 4 m apart seen again from 0.9 m or 1.2 m further along x: the
// registration finds the move, and the 1.2 m one is refused as a jump.
TEST(LidarOdometry, RejectsJumpsAwayFromTheGuess) {
    std::vector<Vec3> world;
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j)
            for (int k = -1; k <= 1; ++k)
                if (i || j) world.push_back({4.0 * i + 0.3, 4.0 * j + 0.2, 3.0 * k + 0.1});
    for (double move : {0.9, 1.2}) {
        SCOPED_TRACE(move);
        std::vector<Vec3> seen;
        for (const Vec3& p : world) seen.push_back(p - Vec3(move, 0, 0));
        LidarOdometry::Config cfg;
        cfg.useIMU = false;
        cfg.maxCorrDistance = 3;
        cfg.mapVoxelSize = 2;  // the search reaches the next voxel only
        LidarOdometry odo(cfg);
        const auto r = odo.process({scanOf(world, kT0), scanOf(seen, kT0 + 0.1)}, {}, false);
        ASSERT_EQ(r.trajectory.size(), 2u);
        const bool jump = move > cfg.maxJumpTrans;
        EXPECT_EQ(odo.rejectedFrames, jump ? 1 : 0);
        EXPECT_NEAR(r.trajectory[1].pose.t.x, jump ? 0.0 : move, 1e-6);
        EXPECT_EQ(odo.map.pointCount(), int64_t(2 * world.size()));
    }
}

// Each sweep: a small cluster near the sensor and one marker 30 m away in a
// voxel of its own. With mapMaxRange 10 the purge after sweeps 0, 50, 100
// leaves the cluster alone; a skipped sweep 50 purges nothing.
TEST(LidarOdometry, PurgesFarVoxelsEveryFiftySweeps) {
    std::vector<Vec3> cluster;
    for (int k = 0; k < 20; ++k) cluster.push_back({1.0 + 0.2 * k, 1.0, 0.5});
    for (bool skip50 : {false, true}) {
        SCOPED_TRACE(skip50 ? "sweep 50 skipped" : "no sweep skipped");
        std::vector<LidarScan> scans;
        for (int i = 0; i <= 101; ++i) {
            std::vector<Vec3> pts = cluster;
            pts.push_back({30, -10 + 0.2 * i, 0});
            scans.push_back(scanOf(skip50 && i == 50 ? std::vector<Vec3>{} : pts, kT0 + 0.1 * i));
        }
        LidarOdometry::Config cfg;
        cfg.useIMU = false;
        cfg.maxICPIterations = 0;
        cfg.mapMaxRange = 10;
        LidarOdometry odo(cfg);
        std::vector<int64_t> voxels(scans.size(), -1);
        odo.process(scans, {}, false, std::nullopt, nullptr,
                    [&](int64_t done, int64_t) { voxels[size_t(done - 1)] = odo.map.voxelCount(); });
        const int64_t base = 20;
        EXPECT_EQ(voxels[0], base);
        EXPECT_EQ(voxels[49], base + 49);
        EXPECT_EQ(voxels[100], base);
        EXPECT_EQ(voxels[101], base + 1);
        if (skip50) {
            EXPECT_EQ(voxels[50], -1);  // no progress for a skipped sweep
            EXPECT_EQ(voxels[51], base + 50);
        } else {
            EXPECT_EQ(voxels[50], base);
            EXPECT_EQ(voxels[51], base + 1);
        }
    }
}

// Colours points ahead of the sensor (x > 0) red, leaves the others.
class AheadColorizer : public SweepColorizer {
public:
    void colorize(const std::vector<Vec3>& pts, double, std::vector<uint8_t>& r, std::vector<uint8_t>& g,
                  std::vector<uint8_t>& b, std::vector<bool>& colored) override {
        for (const Vec3& p : pts) {
            const bool c = p.x > 0;
            r.push_back(c ? 255 : 0);
            g.push_back(0);
            b.push_back(0);
            colored.push_back(c);
        }
    }
};

TEST(LidarOdometry, CloudIntensitiesColoursAndThinning) {
    LidarScan scan = scanOf({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {2, 2, 0}}, kT0);
    scan.intensity = {300, -4, 17.9f, std::nanf(""), 255};
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    {
        LidarOdometry odo(cfg);
        const auto r = odo.process({scan}, {}, true);
        EXPECT_EQ(r.cloud.intensity, (std::vector<uint8_t>{255, 0, 17, 255, 255}));
        EXPECT_TRUE(r.cloud.red.empty() && r.cloud.green.empty() && r.cloud.blue.empty());
        EXPECT_EQ(r.cloud.x, (std::vector<float>{1, -1, 0, 0, 2}));
    }
    {
        AheadColorizer ahead;
        LidarOdometry odo(cfg);
        const auto r = odo.process({scan}, {}, true, std::nullopt, &ahead);
        EXPECT_EQ(r.cloud.red, (std::vector<uint8_t>{255, 0, 17, 255, 255}));
        EXPECT_EQ(r.cloud.green, (std::vector<uint8_t>{0, 0, 17, 255, 0}));
        EXPECT_EQ(r.cloud.blue, (std::vector<uint8_t>{0, 0, 17, 255, 0}));
    }
    const std::vector<LidarScan> walk = {scanOf(boxRoom(), kT0), scanOf(boxRoom(), kT0 + 0.1)};
    LidarOdometry full(cfg);
    const auto all = full.process(walk, {}, true);
    struct Case {
        const char* name;
        bool accumulate;
        std::optional<double> voxel;
        int64_t count;
    };
    const Case cases[] = {
        {"not accumulated", false, 1.0, 0},
        {"final voxel 0 leaves the cloud", true, 0.0, all.cloud.count()},
        {"final voxel 1 m thins it", true, 1.0, LidarOdometry::downsampleCloud(all.cloud, 1.0).count()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LidarOdometry odo(cfg);
        const auto r = odo.process(walk, {}, c.accumulate, c.voxel);
        EXPECT_EQ(r.trajectory.size(), 2u);
        EXPECT_EQ(r.cloud.count(), c.count);
    }
    EXPECT_LT(LidarOdometry::downsampleCloud(all.cloud, 1.0).count(), all.cloud.count());
}

// Records the keyframe calls and moves every pose 10 m along x.
class ShiftingLink : public LoopClosureLink {
public:
    struct Call {
        int64_t poseIndex;
        double time;
        size_t window;
    };
    std::vector<Call> calls;
    void addKeyframe(int64_t poseIndex, double time, const SE3&, const std::deque<KeyframeSweep>& window,
                     const LidarOdometryConfig&) override {
        calls.push_back({poseIndex, time, window.size()});
    }
    std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses,
                                                             const std::vector<double>&,
                                                             const LidarOdometryConfig&) override {
        std::vector<SE3> out = poses;
        for (SE3& p : out) p.t += Vec3(10, 0, 0);
        LoopClosureStats stats;
        stats.keyframes = int64_t(calls.size());
        stats.loopsVerified = 2;
        stats.finalCost = 0.25;
        return {out, stats};
    }
};

// 32 sweeps of a still sensor, 0.1 s apart: keyframes by time at poses 0, 15
// and 30, and one for the last pose; the trajectory and the cloud come from
// the corrected poses. The statistics go to the stores behind doduz_odo_info
// and doduz_loop_info.
TEST(LidarOdometry, LoopClosureCorrectsTrajectoryAndCloudAndStatisticsArePublished) {
    std::vector<LidarScan> scans;
    for (int i = 0; i < 32; ++i) scans.push_back(scanOf(boxRoom(), kT0 + 0.1 * i));
    LidarOdometry::Config cfg;
    cfg.useIMU = false;
    cfg.enableLoopClosure = true;
    LidarOdometry odo(cfg);
    auto link = std::make_shared<ShiftingLink>();
    odo.setLoopClosureLink(link);
    const auto r = odo.process(scans, {}, true);
    ASSERT_EQ(link->calls.size(), 4u);
    const int64_t idx[] = {0, 15, 30, 31};
    const size_t window[] = {1, 6, 6, 6};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(link->calls[k].poseIndex, idx[k]);
        EXPECT_NEAR(link->calls[k].time, kT0 + 0.1 * double(idx[k]), 1e-9);
        EXPECT_EQ(link->calls[k].window, window[k]);
    }
    ASSERT_EQ(r.trajectory.size(), 32u);
    for (const TrajPose& p : r.trajectory) EXPECT_NEAR(p.pose.t.x, 10, 1e-6);
    ASSERT_EQ(r.cloud.count(), int64_t(32 * boxRoom().size()));
    EXPECT_NEAR(r.cloud.x.back(), boxRoom().back().x + 10, 1e-4);
    ASSERT_TRUE(odo.loopStats.has_value());

    // Without a link the poses stay, and there are no loop statistics.
    LidarOdometry alone(cfg);
    const auto plain = alone.process(scans, {}, false);
    EXPECT_LT(norm(plain.trajectory.back().pose.t), 1e-6);
    EXPECT_FALSE(alone.loopStats.has_value());

    odo.rejectedFrames = 3;
    odo.inertialFrames = 7;
    odo.finalGyroBias = {0, 0, 0.01};
    odo.minDegenRatio = 0.04;
    publishOdometryStatistics(odo);
    double out[9] = {};
    EXPECT_EQ(doduz_odo_info(out), 1);
    EXPECT_EQ(out[0], 3);
    EXPECT_DOUBLE_EQ(out[1], 0.5729577951308232);
    EXPECT_DOUBLE_EQ(out[2], 0.5729577951308232);
    EXPECT_EQ(out[3], 7);
    EXPECT_EQ(out[4], 0.04);
    EXPECT_EQ(doduz_loop_info(out), 1);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[2], 2);
    EXPECT_EQ(out[4], 0.25);
}

}  // namespace
}  // namespace talvex