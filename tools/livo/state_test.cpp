/*
 * Compares the rotation maths and the state operators with scipy, then checks properties that need
 * no reference. The scipy tests write their inputs as raw doubles into a temporary directory, run
 * a short Python script on them, and read its result files back as flat arrays indexed by case.
 * The remaining tests cover the threshold of Exp, the default covariance, the round trip of minus
 * and plus, and the side on which a rotation increment is applied.
 */
#include "tools/livo/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "testing/peers.h"

namespace trelk {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// Bytes in the host's own order; the scripts read them as '<f8', so the host has to be
// little-endian.
std::string bytesOf(const std::vector<double>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

// Bytes beyond the last whole double are dropped; the callers compare the count with what they
// expect.
std::vector<double> doublesOf(const std::string& bytes) {
    std::vector<double> v(bytes.size() / sizeof(double));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
}

// Rotation vectors covering the thresholds of Exp and Log, right angles and
// turns close to a half turn.
std::vector<Vec3> rotationVectors() {
    std::vector<Vec3> v;
    const double half = std::numbers::pi / 2;
    v.push_back({half, 0, 0});
    // Has to stay at index 1: the quarter-turn check in the first test takes its matrix from
    // there.
    v.push_back({0, half, 0});
    v.push_back({0, 0, -half});
    // The axis below has length 1 (0.1296 + 0.2304 + 0.64), so the number is the angle itself.
    // 1.0001e-5 lies just above the threshold of Exp. 0.99e-3 and 1.01e-3 lie on either side of
    // both switches in Log: 3 - trace is about the angle squared, so 1e-6 there also means 1e-3
    // rad.
    for (double angle : {1.0001e-5, 5e-5, 1e-4, 5e-4, 0.99e-3, 1.01e-3, 1.3e-3, 1.42e-3, 2e-3, 0.1,
                         1.0, 2.5, 3.0, 3.1})
        v.push_back(angle * Vec3(0.36, -0.48, 0.8));
    std::mt19937 rng(7);
    // The longest vector possible is 1.7 * sqrt(3), about 2.94, below pi. Beyond pi, Log would
    // return the shorter turn the other way and the round trip would not match.
    std::uniform_real_distribution<double> u(-1.7, 1.7);
    for (int i = 0; i < 40; ++i) v.push_back({u(rng), u(rng), u(rng)});
    return v;
}

TEST(FilterState, ExpAndLogAgreeWithScipyRotation) {
    const std::vector<Vec3> vectors = rotationVectors();
    std::vector<double> vecs, ours;
    for (const Vec3& w : vectors) {
        vecs.insert(vecs.end(), w.data(), w.data() + 3);
        // Row-major, as numpy reads it.
        const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> R = Exp(w);
        ours.insert(ours.end(), R.data(), R.data() + 9);
    }
    TempDir dir;
    writeFile(dir.file("vec.bin"), bytesOf(vecs));
    writeFile(dir.file("ours.bin"), bytesOf(ours));
    // The script takes the logarithm of our own matrices, not of scipy's, so a difference found in
    // the second comparison comes from Log and not from Exp.
    const auto py = quarlis::testing::runPython(
        "import sys, numpy as np\n"
        "from scipy.spatial.transform import Rotation\n"
        "v = np.fromfile(sys.argv[1], dtype='<f8').reshape(-1, 3)\n"
        "Rotation.from_rotvec(v).as_matrix().astype('<f8').tofile(sys.argv[2])\n"
        "m = np.fromfile(sys.argv[3], dtype='<f8').reshape(-1, 3, 3)\n"
        "Rotation.from_matrix(m).as_rotvec().astype('<f8').tofile(sys.argv[4])\n",
        {dir.file("vec.bin"), dir.file("scipy_R.bin"), dir.file("ours.bin"),
         dir.file("scipy_log.bin")},
        "python3-numpy python3-scipy");
    // Fatal, because without a successful run there are no result files worth reading; the
    // script's error text is shown.
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const std::vector<double> R = doublesOf(readFile(dir.file("scipy_R.bin")));
    const std::vector<double> L = doublesOf(readFile(dir.file("scipy_log.bin")));
    // The sizes are fatal as well: the loop maps Eigen objects straight onto these buffers without
    // a bounds check.
    ASSERT_EQ(R.size(), 9 * vectors.size());
    ASSERT_EQ(L.size(), 3 * vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE("rotation vector " + std::to_string(i) + " of angle " +
                     std::to_string(vectors[i].norm()));
        const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> theirs(&R[9 * i]);
        EXPECT_LT((Exp(vectors[i]) - Mat3(theirs)).cwiseAbs().maxCoeff(), 1e-12);
        // Below the small-angle threshold the first-order form is used: its
        // error grows as the cube of the angle.
        const Vec3 log = Log(Exp(vectors[i]));
        // The first-order form returns the sine of the angle instead of the angle, which is off by
        // about angle^3 / 6. At 0.99e-3 rad that is about 1.6e-10, within the 1e-9 allowed.
        EXPECT_LT((log - Vec3(&L[3 * i])).norm(), 1e-9);
        EXPECT_LT((log - vectors[i]).norm(), 1e-9);
    }
    // A right angle about one axis gives that axis times pi/2.
    const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> quarterTurnY(&R[9]);
    const Vec3 axis = Log(Mat3(quarterTurnY));
    EXPECT_NEAR(axis.y(), std::numbers::pi / 2, 1e-12);
    EXPECT_NEAR(axis.x(), 0, 1e-15);
    EXPECT_NEAR(axis.z(), 0, 1e-15);
}

TEST(FilterState, BoxplusAndBoxminusAgreeWithScipyRotation) {
    // Pairs of states: scipy gives the body-frame rotation vector from b to a
    // (b^-1 a) and the rotation of b turned on the right by an increment.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> rotvecs;  // a, b, increment per case
    std::vector<Vec19> minus;
    std::vector<Mat3> plus;
    const int kCases = 30;
    for (int i = 0; i < kCases; ++i) {
        const Vec3 ra(u(rng), u(rng), u(rng)), rb(u(rng), u(rng), u(rng));
        // Cases 0, 3, 6 and so on turn by less than about 1.8e-4 rad, the others by up to about
        // 0.87 rad.
        const Vec3 inc = (i % 3 == 0 ? 1e-4 : 0.5) * Vec3(u(rng), u(rng), u(rng));
        // Nine doubles per case in this order, which the script's reshape to (-1, 3, 3) depends
        // on: case, then a, b or increment, then x, y, z.
        for (const Vec3& v : {ra, rb, inc}) rotvecs.insert(rotvecs.end(), v.data(), v.data() + 3);
        StatesGroup a, b;
        a.rotation = Exp(ra);
        b.rotation = Exp(rb);
        a.position = Vec3(1, 2, 3);
        // Taken before the increment below changes b, since the script computes both of its
        // results from the original b.
        minus.push_back(a - b);
        Vec19 d = Vec19::Zero();
        d.head<3>() = inc;
        b += d;
        plus.push_back(b.rotation);
    }
    TempDir dir;
    writeFile(dir.file("vec.bin"), bytesOf(rotvecs));
    const auto py = quarlis::testing::runPython(
        "import sys, numpy as np\n"
        "from scipy.spatial.transform import Rotation as R\n"
        "v = np.fromfile(sys.argv[1], dtype='<f8').reshape(-1, 3, 3)\n"
        "a, b, d = R.from_rotvec(v[:, 0]), R.from_rotvec(v[:, 1]), R.from_rotvec(v[:, 2])\n"
        "(b.inv() * a).as_rotvec().astype('<f8').tofile(sys.argv[2])\n"
        "(b * d).as_matrix().astype('<f8').tofile(sys.argv[3])\n",
        {dir.file("vec.bin"), dir.file("minus.bin"), dir.file("plus.bin")},
        "python3-numpy python3-scipy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const std::vector<double> m = doublesOf(readFile(dir.file("minus.bin")));
    const std::vector<double> p = doublesOf(readFile(dir.file("plus.bin")));
    ASSERT_EQ(m.size(), 3u * kCases);
    ASSERT_EQ(p.size(), 9u * kCases);
    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT((minus[std::size_t(i)].head<3>() - Vec3(&m[3 * std::size_t(i)])).norm(), 1e-9);
        // Exact, because b keeps its zero position and the subtraction does not round.
        EXPECT_EQ(minus[std::size_t(i)].segment<3>(3), Vec3(1, 2, 3));
        const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> theirs(&p[9 * std::size_t(i)]);
        EXPECT_LT((plus[std::size_t(i)] - Mat3(theirs)).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(FilterState, ExpIsTheIdentityUpToItsThreshold) {
    EXPECT_EQ(Exp(Vec3(1e-5, 0, 0)), Mat3::Identity());
    // The threshold applies to the length and not to the components: 0.6e-5 and 0.8e-5 combine to
    // 1e-5.
    EXPECT_EQ(Exp(Vec3(0.6e-5, 0.8e-5, 0)), Mat3::Identity());
    EXPECT_EQ(Exp(Vec3::Zero()), Mat3::Identity());
    EXPECT_NE(Exp(Vec3(1.0001e-5, 0, 0)), Mat3::Identity());
}

TEST(FilterState, DefaultState) {
    const StatesGroup s;
    EXPECT_EQ(s.rotation, Mat3::Identity());
    EXPECT_EQ(s.inv_exposure, 1);
    EXPECT_TRUE(s.position.isZero() && s.velocity.isZero() && s.gravity.isZero());
    EXPECT_TRUE(s.gyro_bias.isZero() && s.accel_bias.isZero());
    for (int i = 0; i < 19; ++i)
        for (int j = 0; j < 19; ++j) {
            // Diagonal indices 0 to 5 and 7 to 9 hold 0.01; index 6 and indices 10 to 18 hold
            // 0.00001.
            const double expected = i != j ? 0 : i == 6 || i >= 10 ? 0.00001 : 0.01;
            EXPECT_EQ(s.covariance(i, j), expected) << i << "," << j;
        }
}

StatesGroup randomState(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    auto v = [&] { return Vec3(u(rng), u(rng), u(rng)); };
    StatesGroup s;
    // The components of v() lie within ±1, so its length is at most sqrt(3) and the angle at most
    // 2.5 rad.
    s.rotation = Exp(2.5 * v() / std::sqrt(3.0));
    s.position = 10 * v();
    s.velocity = v();
    s.inv_exposure = 1 + 0.1 * u(rng);
    s.gyro_bias = 0.01 * v();
    s.accel_bias = 0.1 * v();
    s.gravity = Vec3(0, 0, -9.81) + 0.1 * v();
    // Neither symmetric nor a real covariance: it merely has to be recognisable, to show that
    // boxplus leaves it as it was.
    s.covariance = Mat19::Random() * 0.001;
    return s;
}

TEST(FilterState, BoxplusOfTheDifferenceGivesBackTheState) {
    std::mt19937 rng(11);
    for (int i = 0; i < 50; ++i) {
        const StatesGroup a = randomState(rng);
        StatesGroup b = randomState(rng);
        const Mat19 covariance = b.covariance;
        // The difference is complete before b changes, as operator- returns its vector by value.
        b += a - b;
        EXPECT_LT((b.rotation - a.rotation).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((b - a).norm(), 1e-11);
        EXPECT_EQ(b.covariance, covariance);  // boxplus never touches it
    }
}

TEST(FilterState, EdgeCasesOfBoxplusAndBoxminus) {
    std::mt19937 rng(3);
    StatesGroup a = randomState(rng);
    const StatesGroup before = a;
    Vec19 d = Vec19::Zero();
    d.segment<3>(0) = Vec3(0.6e-5, 0, -0.8e-5);  // norm 1e-5
    d(3) = 1;
    d(6) = 0.5;
    // Index 18 is the z component of gravity, the last entry of the error vector.
    d(18) = -2;
    a += d;
    // Exp returns the identity for this increment, and a product with the identity is exact.
    EXPECT_EQ(a.rotation, before.rotation);
    EXPECT_EQ(a.position.x(), before.position.x() + 1);
    EXPECT_EQ(a.inv_exposure, before.inv_exposure + 0.5);
    EXPECT_EQ(a.gravity.z(), before.gravity.z() - 2);

    // a - a is exactly zero for an exactly orthonormal rotation, and of the
    // order of rounding otherwise.
    StatesGroup exact;
    // A quarter turn about z made of zeros and ones: its transpose times itself has a trace of
    // exactly 3, so Log returns zero without rounding.
    exact.rotation << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    exact.position = Vec3(1, 2, 3);
    EXPECT_EQ(exact - exact, Vec19::Zero());
    EXPECT_LT((before - before).norm(), 1e-15);

    // The increment is applied on the right, in the body frame.
    StatesGroup turned;
    turned.rotation = Exp(Vec3(0, 0, std::numbers::pi / 2));
    Vec19 roll = Vec19::Zero();
    roll(0) = std::numbers::pi / 2;
    turned += roll;
    const Mat3 expected = Exp(Vec3(0, 0, std::numbers::pi / 2)) * Exp(Vec3(std::numbers::pi / 2, 0, 0));
    EXPECT_LT((turned.rotation - expected).cwiseAbs().maxCoeff(), 1e-15);
    // The other order must clearly fail. The first row is (0, 0, 1) for z times x but (0, -1, 0)
    // for x times z, so entries differ by 1.
    EXPECT_GT((turned.rotation - Exp(Vec3(std::numbers::pi / 2, 0, 0)) *
                                    Exp(Vec3(0, 0, std::numbers::pi / 2)))
                  .cwiseAbs()
                  .maxCoeff(),
              0.5);
}

}  // namespace
}  // namespace trelk
