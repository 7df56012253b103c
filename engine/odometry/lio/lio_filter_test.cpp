/*
 * Tests the filter's state arithmetic, its covariance step and its motion model, going from exact
 * small cases to a simulated walk. The box operations are checked first, since the later
 * transition test uses them to disturb states and measure the outcome. Single predict steps are
 * compared with values worked out by hand, the transition matrix with finite differences of
 * predict itself. Finally predict runs alone for one second on ideal sensor readings and must stay
 * near the simulated path.
 */
#include "engine/odometry/lio/lio_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "testing/scansim/walk.h"

namespace talvex {
namespace {

using namespace lio;

double P(const LioFilter& f, int i, int j) { return f.P[size_t(i) * kDim + size_t(j)]; }

double maxAbsDiff(const Mat3& a, const Mat3& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
    return m;
}

Vec3 randomVec(std::mt19937& rng, double scale) {
    std::uniform_real_distribution<double> u(-scale, scale);
    return {u(rng), u(rng), u(rng)};
}

NominalState randomState(std::mt19937& rng) {
    NominalState s;
    s.R = expSO3(randomVec(rng, 2.0));
    s.p = randomVec(rng, 20);
    s.v = randomVec(rng, 2);
    s.bg = randomVec(rng, 0.02);
    s.ba = randomVec(rng, 0.3);
    s.g = Vec3{0, 0, -9.81} + randomVec(rng, 0.2);
    return s;
}

// a [-] b with a rotation log that stays precise for tiny angles.
ErrorState errorBetween(const NominalState& a, const NominalState& b) {
    // Only the rotation part is replaced. The antisymmetric half of D is sin(theta) times the axis
    // and (trace - 1) / 2 is cos(theta). For an angle of 1e-5 the cosine is about 1 - 5e-11, too
    // flat to recover the angle well, whereas atan2 takes its precision from the sine.
    ErrorState d = a.boxminus(b);
    const Mat3 D = b.R.transpose().mul(a.R);
    const Vec3 s{(D(2, 1) - D(1, 2)) / 2, (D(0, 2) - D(2, 0)) / 2, (D(1, 0) - D(0, 1)) / 2};
    const double sn = norm(s);
    const double theta = std::atan2(sn, (D(0, 0) + D(1, 1) + D(2, 2) - 1) / 2);
    const Vec3 w = sn > 0 ? s * (theta / sn) : Vec3{0, 0, 0};
    d[0] = w.x;
    d[1] = w.y;
    d[2] = w.z;
    return d;
}

void expectStatesNear(const NominalState& a, const NominalState& b, double tol) {
    EXPECT_LT(maxAbsDiff(a.R, b.R), tol);
    EXPECT_LT(norm(a.p - b.p), tol);
    EXPECT_LT(norm(a.v - b.v), tol);
    EXPECT_LT(norm(a.bg - b.bg), tol);
    EXPECT_LT(norm(a.ba - b.ba), tol);
    EXPECT_LT(norm(a.g - b.g), tol);
}

TEST(LioFilter, BoxOperationsAreInverse) {
    const ErrorState zero = NominalState().boxminus(NominalState());
    for (double v : zero) EXPECT_EQ(v, 0.0);

    std::mt19937 rng(5);
    struct Case {
        const char* name;
        NominalState a, b;
    };
    NominalState nearHalfTurn = randomState(rng);
    // This vector has length 3.10002, just short of pi, where the logarithm is hardest: beyond pi
    // the same rotation is described by the opposite axis.
    nearHalfTurn.R = expSO3({0, 3.1, 0.01});
    const Case cases[] = {
        {"defaults", NominalState(), NominalState()},
        {"random pair", randomState(rng), randomState(rng)},
        {"another random pair", randomState(rng), randomState(rng)},
        {"from the defaults", NominalState(), randomState(rng)},
        {"rotation near a half turn", NominalState(), nearHalfTurn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NominalState r = c.a;
        r.boxplus(c.b.boxminus(c.a));
        expectStatesNear(r, c.b, 1e-9);
    }

    NominalState s;
    // The values not listed are zero, so only the rotation about z changes. The expected matrix is
    // given by columns: x goes to (0, 1, 0) and y to (-1, 0, 0).
    const ErrorState quarter{0, 0, std::numbers::pi / 2};
    s.boxplus(quarter);
    EXPECT_LT(maxAbsDiff(s.R, Mat3({0, 1, 0}, {-1, 0, 0}, {0, 0, 1})), 1e-12);

    // Rotation errors act on the body side.
    NominalState turned;
    turned.R = expSO3({0, 0, 1});
    turned.boxplus(ErrorState{0.3, 0, 0});
    EXPECT_LT(maxAbsDiff(turned.R, expSO3({0, 0, 1}).mul(expSO3({0.3, 0, 0}))), 1e-12);

    NominalState drift;
    ErrorState tiny{1e-7, -3e-7, 2e-7};
    // Repeated products slowly drift away from a true rotation; over 100000 steps this shows
    // whether boxplus keeps R orthonormal.
    for (int k = 0; k < 100000; ++k) drift.boxplus(tiny);
    EXPECT_LT(maxAbsDiff(drift.R.transpose().mul(drift.R), Mat3::identity()), 1e-12);

    // Too short a vector leaves the state alone.
    NominalState untouched;
    const double shortDx[3] = {1, 2, 3};
    untouched.boxplus(shortDx);
    EXPECT_EQ(untouched.R, Mat3::identity());
}

TEST(LioFilter, NewFilterAndOnePredictStep) {
    const LioFilter fresh;
    const double diag[18] = {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 1, 1, 1, 1e-4, 1e-4, 1e-4, 0.1, 0.1, 0.1, 0.01, 0.01, 0.01};
    for (int i = 0; i < kDim; ++i)
        for (int j = 0; j < kDim; ++j) EXPECT_EQ(P(fresh, i, j), i == j ? diag[i] : 0.0) << i << "," << j;
    EXPECT_EQ(fresh.x.g, Vec3(0, 0, -9.81));

    const double dt = 0.01;
    // Standing still: the specific force cancels gravity.
    LioFilter still;
    // R f + g is exactly (0, 0, 9.81 - 9.81) = 0, which is why the comparisons below need no
    // tolerance.
    still.predict({0, 0, 0}, {0, 0, 9.81}, dt);
    EXPECT_EQ(still.x.v, Vec3(0, 0, 0));
    EXPECT_EQ(still.x.p, Vec3(0, 0, 0));
    EXPECT_EQ(still.x.R, Mat3::identity());
    const Matrix F = LioFilter::transition(NominalState(), {0, 0, 0}, {0, 0, 9.81}, dt);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(F[size_t(i) * kDim + size_t(j)], i == j ? 1.0 : 0.0);

    // From a zero covariance only the process noise remains, none on position.
    LioFilter noiseOnly;
    // With P at zero, F P F^T vanishes whatever the motion, so the readings below can be
    // arbitrary. Index i belongs to block i / 3.
    noiseOnly.P.assign(size_t(kDim) * kDim, 0.0);
    noiseOnly.predict({0.1, -0.2, 0.3}, {0.5, 0.2, 9.7}, dt);
    const ImuNoise n;
    const double q[6] = {n.gyro * n.gyro * dt, 0, n.accel * n.accel * dt, n.gyroBiasRW * n.gyroBiasRW * dt,
                         n.accelBiasRW * n.accelBiasRW * dt, n.grav * n.grav * dt};
    for (int i = 0; i < kDim; ++i)
        for (int j = 0; j < kDim; ++j) EXPECT_DOUBLE_EQ(P(noiseOnly, i, j), i == j ? q[i / 3] : 0.0) << i << "," << j;

    // From the default covariance, velocity variance reaches position and the
    // gyroscope-bias variance couples into rotation.
    LioFilter moving;
    moving.predict({0, 0, 0}, {0, 0, 9.81}, dt);
    for (int k = 0; k < 3; ++k) {
        // Position picks up dt times the velocity error, so its variance becomes 0.01 + 0.0001 * 1
        // = 0.0101 and its covariance with velocity 0.01. The rotation and gyroscope-bias term is
        // -0.01 * 0.0001 = -1e-6.
        EXPECT_NEAR(P(moving, kPos + k, kPos + k), 0.01 + dt * dt * 1.0, 1e-15);
        EXPECT_NEAR(P(moving, kPos + k, kVel + k), dt * 1.0, 1e-15);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(P(moving, kRot + k, kGyroBias + j), k == j ? -dt * 0.0001 : 0.0, 1e-18);
            EXPECT_EQ(P(moving, kGyroBias + j, kRot + k), P(moving, kRot + k, kGyroBias + j));
        }
    }

    // A constant body rate composes on the body side.
    LioFilter spinning;
    // Starting from a tilted attitude makes the side of the product matter; from the identity both
    // sides would agree. 500 steps of 0.002 s add up to one second, hence w * 1.0 below.
    spinning.x.R = expSO3({0.4, 0, 0});
    const Vec3 w{0.3, -0.5, 1.1};
    for (int k = 0; k < 500; ++k) spinning.predict(w, {0, 0, 9.81}, 0.002);
    EXPECT_LT(maxAbsDiff(spinning.x.R, expSO3({0.4, 0, 0}).mul(expSO3(w * 1.0))), 1e-9);
}

// The transition must describe how an error in each state component moves
// through one step; the blocks the filter leaves out are second order in dt.
TEST(LioFilter, TransitionMatchesNumericalDifferences) {
    std::mt19937 rng(17);
    const double dt = 0.001, eps = 1e-5;
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        const NominalState x = randomState(rng);
        const Vec3 omega = randomVec(rng, 3), accel = Vec3{0, 0, 9.8} + randomVec(rng, 4);
        const Matrix F = LioFilter::transition(x, omega, accel, dt);
        LioFilter nominal;
        nominal.x = x;
        nominal.predict(omega, accel, dt);
        // Column j is the answer to a push of eps along error component j: disturb the start, run
        // the same step, and divide the resulting difference by eps. The tolerance has to cover
        // terms missing from F, such as rotation into position, about 0.5 dt^2 |a|, which stays
        // below 1e-5 here.
        for (int j = 0; j < kDim; ++j) {
            ErrorState e{};
            e[size_t(j)] = eps;
            LioFilter moved;
            moved.x = x;
            moved.x.boxplus(e);
            moved.predict(omega, accel, dt);
            const ErrorState d = errorBetween(moved.x, nominal.x);
            for (int i = 0; i < kDim; ++i)
                EXPECT_NEAR(d[size_t(i)] / eps, F[size_t(i) * kDim + size_t(j)], 2e-4) << "row " << i << " column " << j;
        }
    }
}

// Pure inertial propagation from the true state along a scansim walk with
// exact IMU readings follows the walk.
TEST(LioFilter, PropagationFollowsAnIntegratedWalk) {
    constexpr double kG = 9.80665;
    struct Case {
        const char* name;
        bool aggressive;
        double start;
        double maxPos, maxRot, maxVel;  // m, rad, m/s
    };
    // The step uses each sample over the interval that ends at it, so the
    // errors grow with the changes of rate and force over the second.
    const Case cases[] = {{"walking", false, 8.0, 0.008, 0.006, 0.015},
                          {"aggressive", true, 12.0, 0.04, 0.02, 0.06}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarlis::scansim::ScanSimOptions o;
        o.aggressive = c.aggressive;
        o.durationSeconds = 30;
        const quarlis::scansim::Walk walk = quarlis::scansim::makeWalk(o);
        const double h = 1e-4;
        auto velocity = [&](double t) { return (walk.pose(t + h).t - walk.pose(t - h).t) / (2 * h); };

        LioFilter f;
        f.x.R = walk.pose(c.start).R;
        f.x.p = walk.pose(c.start).t;
        f.x.v = velocity(c.start);
        // Must match the gravity used for the simulated force below. The default of 9.81 differs
        // from kG and would appear as a steady acceleration error.
        f.x.g = {0, 0, -kG};
        const double rate = 200, seconds = 1.0;
        double maxP = 0, maxR = 0, maxV = 0;
        for (int k = 1; k <= int(rate * seconds); ++k) {
            // k starts at 1 because the state already stands at c.start; the 200 steps of 5 ms
            // each use the reading at their end.
            const double t = c.start + k / rate;
            const quarlis::scansim::SensorState s = walk.state(t);
            // An accelerometer senses acceleration minus gravity in body axes, so kG is added
            // along z before rotating. predict undoes this: R f + g gives back the world
            // acceleration.
            const Vec3 force = s.pose.R.transpose().apply(s.acceleration + Vec3{0, 0, kG});
            f.predict(s.angularRate, force, 1 / rate);
            // The largest error over the whole run is kept, so a deviation that cancels out before
            // the end still counts.
            maxP = std::max(maxP, norm(f.x.p - s.pose.t));
            maxR = std::max(maxR, norm(logSO3(s.pose.R.transpose().mul(f.x.R))));
            maxV = std::max(maxV, norm(f.x.v - velocity(t)));
        }
        EXPECT_LT(maxP, c.maxPos);
        EXPECT_LT(maxR, c.maxRot);
        EXPECT_LT(maxV, c.maxVel);
    }
}

}  // namespace
}  // namespace talvex
