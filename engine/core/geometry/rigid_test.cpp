/*
 * Checks rotation, quaternion and rigid-transform maths against Eigen and against values worked
 * out by hand. Two converters carry matrices between the libraries, and one helper compares them
 * entry by entry. The random tests seed their generators with constants, so a failure can be run
 * again on the same inputs. Fixed cases cover what random draws would hardly hit: tiny angles,
 * half turns and ties on the diagonal.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "engine/core/geometry/rigid.h"

using namespace talvex;

namespace {

Eigen::Matrix3d toEigen(const Mat3& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) e(i, j) = m(i, j);
    return e;
}

Mat3 fromEigen(const Eigen::Matrix3d& e) {
    Mat3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = e(i, j);
    return m;
}

// The indices added to the message name the entry that failed, and EXPECT lets the loop go on to
// the others. A tolerance of 0 asks for equality.
void expectNear(const Mat3& a, const Mat3& b, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

}  // namespace

TEST(Rigid, ExpAndLogAgreeWithEigen) {
    std::mt19937 rng(7);
    // With components up to 1.5 the norm stays under 1.5 * sqrt(3) = 2.6, below pi. A longer
    // vector would come back from the log as the shorter turn the other way, and the comparison
    // with w would fail.
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int k = 0; k < 200; ++k) {
        Vec3 w(u(rng), u(rng), u(rng));
        const double th = norm(w);
        Eigen::AngleAxisd aa(th, Eigen::Vector3d(w.x, w.y, w.z) / th);
        expectNear(expSO3(w), fromEigen(aa.toRotationMatrix()), 1e-12);
        Vec3 back = logSO3(expSO3(w));
        EXPECT_NEAR(back.x, w.x, 1e-9);
        EXPECT_NEAR(back.y, w.y, 1e-9);
        EXPECT_NEAR(back.z, w.z, 1e-9);
    }
}

// Half turns and rotations near them (a camera facing backwards): the log
// gives the rotation back, where the skew part alone vanishes.
TEST(Rigid, LogNearAHalfTurn) {
    // The first two are symmetric with trace -1, so they are exact half turns, the first about (0,
    // 1, -1) / sqrt(2). The others scale an axis to a length of pi or slightly less.
    const Mat3 cases[] = {
        Mat3({-1, 0, 0}, {0, 0, -1}, {0, -1, 0}),  // a camera looking along -y
        Mat3({-1, 0, 0}, {0, -1, 0}, {0, 0, 1}),   // about z
        expSO3(Vec3(0.3, -0.8, 0.52) * (M_PI / norm(Vec3(0.3, -0.8, 0.52)))),
        expSO3(Vec3(-0.6, 0.1, 0.79) * ((M_PI - 1e-7) / norm(Vec3(-0.6, 0.1, 0.79)))),
        expSO3(Vec3(0.2, 0.9, -0.4) * ((M_PI - 2e-3) / norm(Vec3(0.2, 0.9, -0.4)))),
        expSO3(Vec3(0.5, 0.5, 0.7) * (3.1399 / norm(Vec3(0.5, 0.5, 0.7)))),
    };
    for (const Mat3& R : cases) {
        const Vec3 w = logSO3(R);
        // The trace is 1 + 2 cos(angle). Rounding can push the cosine past -1, where acos gives
        // NaN, hence the clamp. Only the length is compared, because at a half turn w and -w are
        // the same rotation.
        EXPECT_NEAR(norm(w), std::acos(std::clamp((R(0, 0) + R(1, 1) + R(2, 2) - 1) / 2, -1.0, 1.0)), 1e-9);
        expectNear(expSO3(w), R, 1e-7);
    }
}

TEST(Rigid, ExpLogThresholds) {
    // The sine of 1e-13 is still a nonzero double, so equality holds only if such a small angle
    // yields the identity outright.
    EXPECT_EQ(expSO3({1e-13, 0, 0}), Mat3::identity());
    Vec3 p = expSO3({0, 0, M_PI / 2}).apply({1, 0, 0});
    EXPECT_NEAR(p.x, 0, 1e-15);
    EXPECT_NEAR(p.y, 1, 1e-15);
    EXPECT_EQ(logSO3(Mat3::identity()), Vec3(0, 0, 0));
    Mat3 over = Mat3::identity();
    over(0, 0) = 1 + 1e-15;  // trace slightly above 3 through rounding
    // The cosine computed from this trace exceeds 1, so an unguarded acos would give NaN instead
    // of zero.
    EXPECT_EQ(logSO3(over), Vec3(0, 0, 0));
}

TEST(Rigid, QuaternionBranches) {
    struct Case {
        const char* name;
        Mat3 R;
        Quaternion expected;  // exact branch output
    };
    const Mat3 rx = expSO3({M_PI, 0, 0});
    const Mat3 rz3 = expSO3({0, 0, 3.0});
    // Not a rotation: only the diagonal matters for choosing the branch, and the zeros elsewhere
    // leave y = S3 / 4 = sqrt(2) / 2 as the one nonzero component.
    Mat3 tie = Mat3::zero();  // R00 = R11 > R22, trace <= 0
    tie(0, 0) = 0;
    tie(1, 1) = 0;
    tie(2, 2) = -1;
    // The divisors repeat the branch formulas term by term, so the results can be compared with
    // EXPECT_EQ. For the half turn about x the diagonal is 1, -1, -1, which gives S2 = 4 and x =
    // 1.
    const double S2 = 2 * std::sqrt(1 + rx(0, 0) - rx(1, 1) - rx(2, 2));
    const double S3 = 2 * std::sqrt(1.0 + 0 - 0 - (-1));
    const double S4 = 2 * std::sqrt(1 + rz3(2, 2) - rz3(0, 0) - rz3(1, 1));
    const Case cases[] = {
        {"pi about x: branch 2", rx, {S2 / 4, (rx(0, 1) + rx(1, 0)) / S2, (rx(0, 2) + rx(2, 0)) / S2, (rx(2, 1) - rx(1, 2)) / S2}},
        {"tie goes to branch 3", tie, {0, S3 / 4, 0, 0}},
        {"3 rad about z: branch 4", rz3, {(rz3(0, 2) + rz3(2, 0)) / S4, (rz3(1, 2) + rz3(2, 1)) / S4, S4 / 4, (rz3(1, 0) - rz3(0, 1)) / S4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Quaternion q = c.R.toQuaternion();
        EXPECT_EQ(q.x, c.expected.x);
        EXPECT_EQ(q.y, c.expected.y);
        EXPECT_EQ(q.z, c.expected.z);
        EXPECT_EQ(q.w, c.expected.w);
    }
    Quaternion qx = rx.toQuaternion();
    EXPECT_NEAR(qx.x, 1, 1e-15);
    EXPECT_NEAR(qx.w, 0, 1e-15);
}

TEST(Rigid, QuaternionRoundTripsAndMatchesEigen) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    for (int k = 0; k < 200; ++k) {
        // Eigen's constructor takes w first, whereas the quaternion below is filled in the order
        // x, y, z, w.
        Eigen::Quaterniond e(g(rng), g(rng), g(rng), g(rng));
        e.normalize();
        Quaternion q{e.x(), e.y(), e.z(), e.w()};
        Mat3 R = Mat3::fromQuaternion(q);
        expectNear(R, fromEigen(e.toRotationMatrix()), 1e-12);
        Quaternion back = R.toQuaternion();
        // q and -q describe the same rotation, so the result is flipped to q's side before the
        // components are compared.
        const double sign = (back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z) < 0 ? -1 : 1;
        EXPECT_NEAR(back.x * sign, q.x, 1e-12);
        EXPECT_NEAR(back.y * sign, q.y, 1e-12);
        EXPECT_NEAR(back.z * sign, q.z, 1e-12);
        EXPECT_NEAR(back.w * sign, q.w, 1e-12);
    }
}

TEST(Rigid, TransformsComposeInvertAndScale) {
    SE3 T{expSO3({0.3, -0.2, 0.9}), {1, 2, 3}};
    SE3 I = T.compose(T.inverse());
    expectNear(I.R, Mat3::identity(), 1e-12);
    EXPECT_NEAR(norm(I.t), 0, 1e-12);
    // compose applies the argument first.
    SE3 A{expSO3({0, 0, M_PI / 2}), {0, 0, 0}}, B{Mat3::identity(), {1, 0, 0}};
    // B moves the origin to (1, 0, 0) and A turns that to (0, 1, 0). In the other order the point
    // would end at (1, 0, 0).
    Vec3 p = A.compose(B).apply({0, 0, 0});
    EXPECT_NEAR(p.y, 1, 1e-15);
    SE3 z = scaleSE3(T, 0);
    EXPECT_EQ(z.R, Mat3::identity());
    EXPECT_EQ(z.t, Vec3(0, 0, 0));
    SE3 one = scaleSE3(T, 1);
    expectNear(one.R, T.R, 1e-12);
    EXPECT_EQ(one.t, T.t);
    SE3 lp = T.leftPerturb({0, 0, 0}, {0, 0, 0});
    // Even a zero perturbation is expected to orthonormalise the rotation, so the reference is the
    // orthonormalised matrix and not T.R itself.
    expectNear(lp.R, T.R.orthonormalized(), 0);
    EXPECT_EQ(lp.t, T.t);
    // skew(v) u = v x u; outer and orthonormalisation against Eigen.
    Vec3 v(1, 2, 3), u(-4, 0.5, 2);
    Vec3 c = skew(v).apply(u), e = cross(v, u);
    EXPECT_EQ(c, e);
    EXPECT_EQ(outer(v, u)(1, 2), v.y * u.z);
    // The rows are neither unit nor perpendicular. A determinant of +1 is checked besides
    // orthonormality because a reflection would pass the first test alone.
    Mat3 M({1, 0.1, 0}, {0.2, 1, 0.1}, {9, 9, 9});
    Eigen::Matrix3d q = toEigen(M.orthonormalized());
    EXPECT_NEAR((q.transpose() * q - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12);
    EXPECT_NEAR(q.determinant(), 1, 1e-12);
}
