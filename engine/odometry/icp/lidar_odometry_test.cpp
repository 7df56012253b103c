#include "engine/odometry/icp/lidar_odometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/odometry/icp/icp_test_scenes.h"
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
              double noise = 0.01) {
    Walk w;
    std::mt19937 rng(11);
    const Pattern pat;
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

LidarScan scanOf(const std::vector<Vec3>& pts, double time, float intensity = 50) {
    LidarScan s;
    s.headerTime = time;
    for (const Vec3& p : pts) {
        s.x.push_back(float(p.x));
        s.y.push_back(float(p.y));
        s.z.push_back(float(p.z));
        s.intensity.push_back(intensity);
        s.ring.push_back(0);
        s.pointTime.push_back(0);
    }
    return s;
}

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

}  // namespace
}  // namespace talvex
