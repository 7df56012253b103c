#include <gtest/gtest.h>

#include "engine/odometry/bag/ros_message_decoder.h"

#include <cmath>

#include "engine/extraction/pose_checks.h"
#include "testing/peers.h"

using namespace talvex;
using namespace talvex::VaruBridge;

namespace {

Quaternion yawQ(double a) { return {0, 0, std::sin(a / 2), std::cos(a / 2)}; }

// Poses at 10 Hz and IMU at 200 Hz, yawing at `rate` rad/s; `extra` adds a
// turn of `extraDeg` degrees spread over [extraAt, extraAt + 3 s) to the
// trajectory only.
void makeWalk(double seconds, double rate, Vec3 bias, double extraDeg, double extraAt, std::vector<TumPose>& traj,
              std::vector<ImuSample>& imu) {
    auto extraAngle = [&](double t) {
        if (t < extraAt) return 0.0;
        return std::min((t - extraAt) / 3.0, 1.0) * extraDeg * M_PI / 180;
    };
    for (double t = 0; t <= seconds + 1e-9; t += 0.1) traj.push_back({t, {t, 0, 0}, yawQ(rate * t + extraAngle(t))});
    for (double t = -0.5; t <= seconds + 0.5; t += 0.005) imu.push_back({t, Vec3(0, 0, rate) + bias, {0, 0, 9.81}});
}

}  // namespace

TEST(PoseChecks, Slerp) {
    const Quaternion a = yawQ(0), b = yawQ(1.0);
    auto r0 = slerp(a, b, 0), r1 = slerp(a, b, 1);
    EXPECT_NEAR(r0.w, a.w, 1e-15);
    EXPECT_NEAR(r1.z, b.z, 1e-15);
    const Quaternion nb{-b.x, -b.y, -b.z, -b.w};
    auto r2 = slerp(a, nb, 1);  // the shorter path gives b back, not -b
    EXPECT_NEAR(r2.z, b.z, 1e-15);
    EXPECT_NEAR(r2.w, b.w, 1e-15);
    auto half = slerp(a, b, 0.5);
    EXPECT_NEAR(2 * std::atan2(half.z, half.w), 0.5, 1e-12);
    // Nearly equal rotations take the normalised linear path.
    auto near = slerp(a, yawQ(0.01), 0.5);
    EXPECT_NEAR(near.x * near.x + near.y * near.y + near.z * near.z + near.w * near.w, 1, 1e-15);
}

TEST(PoseChecks, Pauses) {
    quarlis::testing::TempDir dir;
    EXPECT_TRUE(readPauses("", 0).empty());
    EXPECT_TRUE(readPauses(dir.path(), 0).empty());
    quarlis::testing::writeFile(dir.file("pauses.txt"), "12.0 30.5\n30.5 12.0\n7.0 7.0\n7.0\n40 word 45\n");
    auto p = readPauses(dir.path(), 0);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], std::make_pair(12.0, 30.5));
    EXPECT_EQ(p[1], std::make_pair(40.0, 45.0));
    EXPECT_EQ(readPauses(dir.path(), 100)[0].first, 112.0);
    // The extraction's own: nothing before its scan folder is known, then its
    // file on the decoded samples' clock.
    setLastScanDir("");
    EXPECT_TRUE(readPauses().empty());
    setLastScanDir(dir.path());
    RosMessageDecoder::lastClockOffset = 3600;
    EXPECT_EQ(readPauses()[0], std::make_pair(3612.0, 3630.5));
    RosMessageDecoder::lastClockOffset = 0;
    setLastScanDir("");
}

TEST(PoseChecks, HeadingDepartureFromGyro) {
    {
        std::vector<TumPose> traj;
        std::vector<ImuSample> imu;
        makeWalk(30, 0.2, {0.01, -0.02, 0.03}, 0, 0, traj, imu);
        auto r = ecartCapGyro(traj, imu);
        ASSERT_TRUE(r);
        EXPECT_LT(*r, 0.2);
        traj.resize(20);
        EXPECT_FALSE(ecartCapGyro(traj, imu));
    }
    {
        std::vector<TumPose> traj;
        std::vector<ImuSample> imu;
        makeWalk(30, 0.2, {0, 0, 0.03}, 10, 12, traj, imu);
        auto r = ecartCapGyro(traj, imu);
        ASSERT_TRUE(r);
        EXPECT_NEAR(*r, 10, 0.5);
        imu.resize(100);
        EXPECT_FALSE(ecartCapGyro(traj, imu));
    }
}

TEST(PoseChecks, YawTurnedInAWindow) {
    std::vector<TumPose> turn, tilt;
    for (int i = 0; i <= 100; ++i) {
        const double t = i * 0.1;
        turn.push_back({t, {0, 0, 0}, yawQ(2 * M_PI * t / 10)});
        // Tilted back and forth about x without turning.
        const double a = 0.3 * std::sin(t);
        tilt.push_back({t, {0, 0, 0}, {std::sin(a / 2), 0, 0, std::cos(a / 2)}});
    }
    EXPECT_NEAR(*lacetRobusteDeg(turn, 0, 10), 360, 1e-6);
    EXPECT_LT(*lacetRobusteDeg(tilt, 0, 10), 1);
    EXPECT_FALSE(lacetRobusteDeg(turn, 50, 60));
    // Poses up to 0.05 s outside the window still count: 0.5 and 1.5 here.
    std::vector<TumPose> half;
    for (int i = 0; i <= 4; ++i) half.push_back({i * 0.5, {0, 0, 0}, yawQ(0.1 * i)});
    EXPECT_NEAR(*lacetRobusteDeg(half, 0.54, 1.46), 0.2 * 180 / M_PI, 1e-9);
    EXPECT_FALSE(lacetRobusteDeg(half, 0.56, 1.44));
}
