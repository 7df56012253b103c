/*
 * Checks the IMU window queries and the inertial corrections against values worked out by hand.
 * Most tests run a table of named cases, with SCOPED_TRACE putting the case name into any failure
 * message. Inputs are chosen so that one rule decides each case, such as the step cap, an interval
 * end, a gate or a threshold, and several sit right at that limit.
 */
#include "engine/odometry/icp/inertial_aids.h"

#include <gtest/gtest.h>

#include <cmath>

namespace talvex {
namespace {

// The default acceleration is that of a level sensor at rest, so gyro cases need to give only time
// and rate.
ImuSample sample(double t, Vec3 gyro, Vec3 accel = {0, 0, 9.81}) { return {t, gyro, accel}; }

void expectVecNear(const Vec3& a, const Vec3& b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(ImuWindow, GyroIntegral) {
    struct Case {
        const char* name;
        std::vector<ImuSample> samples;
        double t0, t1;
        Vec3 expected;
    };
    const Vec3 g1(1, 2, 3), g2(-4, 5, 0.5);
    // Expected values are rate times step, where a step runs from the previous sample, or t0, to
    // the current one. In the t1 case the second step is 10.1 - 10.01 = 0.09 s, which the cap cuts
    // to 0.02. With equal times the second sample gets a zero step, so only the first one's rate
    // shows up in the sum.
    const Case cases[] = {
        {"one sample 0.05 s in integrates 0.02 s", {sample(10.05, g1)}, 10.0, 10.2, g1 * 0.02},
        {"a sample exactly at t0 adds nothing", {sample(10.0, g2), sample(10.01, g1)}, 10.0, 10.2, g1 * 0.01},
        {"the stretch after the last sample is not integrated",
         {sample(10.01, g1), sample(10.02, g2)}, 10.0, 10.5, g1 * 0.01 + g2 * 0.01},
        {"a sample exactly at t1 counts", {sample(10.01, g1), sample(10.1, g2)}, 10.0, 10.1,
         g1 * 0.01 + g2 * 0.02},
        {"samples are used in time order", {sample(10.02, g2), sample(10.01, g1)}, 10.0, 10.5,
         g1 * 0.01 + g2 * 0.01},
        {"equal times keep their input order", {sample(10.01, g1), sample(10.01, g2)}, 10.0, 10.5, g1 * 0.01},
        {"equal times keep their input order (swapped)", {sample(10.01, g2), sample(10.01, g1)}, 10.0, 10.5,
         g2 * 0.01},
        {"t0 not below t1", {sample(10.01, g1)}, 10.1, 10.1, Vec3(0, 0, 0)},
        {"no samples", {}, 10.0, 10.1, Vec3(0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectVecNear(ImuWindow(c.samples).gyroDelta(c.t0, c.t1), c.expected, 1e-12);
    }
}

TEST(ImuWindow, AccelerationWindows) {
    const ImuWindow w({sample(1.00, {}, {0, 0, 9}), sample(1.05, {}, {0, 0, 11}), sample(1.10, {}, {0, 0, 13}),
                       sample(2.00, {}, {0, 11.4, 0}), sample(3.0, {}, {0, 0, 0})});
    // Both ends are inclusive, so the samples at 1.00 and 1.05 average to (9 + 11) / 2 = 10.
    expectVecNear(*w.accelMean(1.0, 1.05), {0, 0, 10}, 1e-12);
    // An interval of zero length yields nothing even though a sample lies exactly on it.
    EXPECT_FALSE(w.accelMean(1.05, 1.05).has_value());
    EXPECT_FALSE(w.accelMean(1.2, 1.9).has_value());
    // +-0.06 s around 1.05 takes all three samples: mean magnitude 11.
    expectVecNear(*w.gravityDir(1.05, 9.81, 1.5), {0, 0, 1}, 1e-12);
    // Magnitude 11.4 is more than gravity + gate: the sensor is accelerating.
    EXPECT_FALSE(w.gravityDir(2.0, 9.81, 1.5).has_value());
    // The deviation is 11.4 - 9.81 = 1.59, so a gate of 1.6 accepts what 1.5 refused.
    EXPECT_TRUE(w.gravityDir(2.0, 9.81, 1.6).has_value());
    // No sample lies between 2.44 and 2.56, so there is nothing to average.
    EXPECT_FALSE(w.gravityDir(2.5, 9.81, 1.5).has_value());
    // With gravity 0 and a gate of 100 the magnitude check would pass, which leaves the length
    // check alone to refuse.
    EXPECT_FALSE(w.gravityDir(3.0, 0.0, 100).has_value());  // zero mean has no direction
}

TEST(InertialAids, RotationBetweenDirections) {
    struct Case {
        const char* name;
        Vec3 a, b;
        Mat3 expected;
    };
    // The first two pairs have a zero cross product and differ only in the sign of the dot
    // product, so they reach the two fallback branches. The third takes the general path: axis +z,
    // angle acos(0).
    const Case cases[] = {
        {"equal vectors", {0, 0, 1}, {0, 0, 1}, Mat3::identity()},
        {"opposite vectors: half turn about x", {0, 1, 0}, {0, -1, 0}, expSO3({M_PI, 0, 0})},
        {"quarter turn", {1, 0, 0}, {0, 1, 0}, expSO3({0, 0, M_PI / 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mat3 R = rotFromTo(c.a, c.b);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(R(i, j), c.expected(i, j), 1e-12);
    }
    const Vec3 a = Vec3(0.2, -0.5, 0.8) / norm(Vec3(0.2, -0.5, 0.8));
    // For an oblique vector the defining property is checked instead of a matrix: a must land on
    // b.
    expectVecNear(rotFromTo(a, {0, 0, 1}).apply(a), {0, 0, 1}, 1e-12);
}

TEST(InertialAids, GravityLockRemovesItsShareOfTheTilt) {
    struct Case {
        const char* name;
        double tiltDeg;
        std::optional<double> remainingDeg;
    };
    // In the last case 0.0005 degrees is about 8.7e-6 rad, and 0.08 of that is about 7e-7 rad,
    // below the 1e-6 limit.
    const Case cases[] = {
        {"one degree loses 0.08 degree", 1.0, 0.92},
        {"ten degrees lose 0.8 degree", 10.0, 9.2},
        {"a step below 1e-6 rad is not applied", 0.0005, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sensor is level in truth; the pose believes it is tilted about x.
        const Mat3 R = expSO3({c.tiltDeg * M_PI / 180, 0, 0});
        const auto out = gravityLockStep(R, {0, 0, 1}, 0.08);
        ASSERT_EQ(out.has_value(), c.remainingDeg.has_value());
        if (!out) continue;
        // The pose is a pure tilt about x and the correction turns about the same axis, so the
        // whole remaining rotation angle is the remaining tilt.
        EXPECT_NEAR(norm(logSO3(*out)) * 180 / M_PI, *c.remainingDeg, 1e-9);
    }
}

TEST(InertialAids, GyroBiasUpdate) {
    // (delta - registered) / dt = 0.1 rad/s along z: one step of gain 0.02.
    expectVecNear(updateGyroBias({0, 0, 0}, {0, 0, 0.01}, {0, 0, 0}, 0.1, 0.02, 0.02), {0, 0, 0.002}, 1e-15);
    // A result of norm 0.05 is scaled to 0.02, keeping its direction.
    const Vec3 b = updateGyroBias({0, 0, 0}, {0.3, 0.4, 0}, {0, 0, 0}, 0.1, 0.01, 0.02);
    // Before the cap the bias is (3, 4, 0) * 0.01 = (0.03, 0.04, 0); scaling by 0.02 / 0.05 = 0.4
    // gives the expected vector.
    expectVecNear(b, {0.012, 0.016, 0}, 1e-15);
}

TEST(InertialAids, InertialAidReplacesOnlyDegenerateDirections) {
    LidarOdometryConfig cfg;
    const Vec3 tLast(1, 1, 1), t(1.05, 1.2, 1.0), v(1.5, 2, 0);
    const double dt = 0.1;
    // World acceleration (0.5, 0, 0): the accelerometer reads it plus gravity.
    const Vec3 accel(0.5, 0, cfg.gravity);
    const Vec3 dImu = v * dt + Vec3(0.5, 0, 0) * (0.5 * dt * dt);  // (0.1525, 0.2, 0)
    struct Case {
        const char* name;
        Mat3 Htt;
        Vec3 expectedT;
        bool replaced;
        std::optional<double> ratio;
    };
    // Diagonal matrices make the eigenvectors the map axes, so each diagonal entry divided by the
    // largest is the ratio of its axis. In the second case x has 0.02 and z 0.04, both below the
    // threshold of 0.05, and the smaller one is reported. The third case has exactly 0.05 and pins
    // the strict comparison.
    const Case cases[] = {
        {"corridor along x: x from the IMU", Mat3({1, 0, 0}, {0, 100, 0}, {0, 0, 100}),
         {tLast.x + dImu.x, t.y, t.z}, true, 0.01},
        {"open floor: z and x unconstrained", Mat3({2, 0, 0}, {0, 100, 0}, {0, 0, 4}),
         {tLast.x + dImu.x, t.y, tLast.z + dImu.z}, true, 0.02},
        {"ratio exactly at the threshold is kept", Mat3({5, 0, 0}, {0, 100, 0}, {0, 0, 100}), t, false, 0.05},
        {"well constrained", Mat3({50, 0, 0}, {0, 100, 0}, {0, 0, 80}), t, false, 0.5},
        {"no information at all", Mat3::zero(), t, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InertialAidResult r = applyInertialAid(c.Htt, Mat3::identity(), t, tLast, v, accel, dt, cfg);
        expectVecNear(r.t, c.expectedT, 1e-12);
        EXPECT_EQ(r.replaced, c.replaced);
        // A zero matrix has no ratio at all, which is distinct from a ratio of 0.
        ASSERT_EQ(r.ratio.has_value(), c.ratio.has_value());
        if (r.ratio) {
            EXPECT_NEAR(*r.ratio, *c.ratio, 1e-12);
        }
        // Velocity follows from the final translation in every case, also when no direction was
        // replaced; the incoming velocity matters only through dImu.
        expectVecNear(r.velocity, (c.expectedT - tLast) / dt, 1e-9);
    }
    // The velocity is capped at inertialMaxSpeed.
    const InertialAidResult fast =
        applyInertialAid(Mat3::identity(), Mat3::identity(), {2, 1, 1}, tLast, v, accel, dt, cfg);
    // All eigenvalues are equal, so the registered step of 1 m in 0.1 s stands and implies 10 m/s
    // along x. The cap shortens this vector without turning it.
    EXPECT_NEAR(norm(fast.velocity), cfg.inertialMaxSpeed, 1e-12);
    expectVecNear(fast.velocity, {cfg.inertialMaxSpeed, 0, 0}, 1e-12);
}

}  // namespace
}  // namespace talvex
