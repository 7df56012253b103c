/*
 * Checks the scan registration and the cloud downsampling of LidarOdometry from small exact cases
 * up to a simulated scene. Hand-built maps come first, where the match count, residual and
 * translation block can be worked out on paper. A two-room scene with a known sensor pose then
 * tests how close the registration lands, and Open3D solves the same problem as an independent
 * reference. Throughout, map points are in world coordinates and source points in the sensor's
 * frame, so the pose under test is the one that carries source onto map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/dense.h"
#include "engine/odometry/icp/icp_test_scenes.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using icptest::Pattern;
using icptest::sweepAt;

std::vector<Vec3> pointsOf(const LidarScan& s) {
    std::vector<Vec3> out;
    for (size_t i = 0; i < s.x.size(); ++i) out.push_back({s.x[i], s.y[i], s.z[i]});
    return out;
}

std::vector<Vec3> transformed(const std::vector<Vec3>& pts, const SE3& T) {
    std::vector<Vec3> out;
    for (const Vec3& p : pts) out.push_back(T.apply(p));
    return out;
}

// The relative rotation's logarithm has the turning angle in radians as its length, so one number
// compares two orientations whatever the axis.
double angleBetween(const Mat3& a, const Mat3& b) { return norm(logSO3(a.transpose().mul(b))); }

void expectMat3Near(const Mat3& a, const Mat3& b, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

Mat3 diag(double x, double y, double z) { return Mat3({x, 0, 0}, {0, y, 0}, {0, 0, z}); }

// Map points 1 m apart in 1 m voxels: a neighbourhood holds at most three
// points, so no voxel has a normal.
std::vector<Vec3> isolatedPoints(int n) {
    std::vector<Vec3> v;
    for (int i = 0; i < n; ++i) v.push_back({1.0 + i, 2.0, 3.0});
    return v;
}

// A flat patch z = 0 on a 10 cm grid: with 25 cm voxels every voxel has the
// normal (0, 0, 1).
std::vector<Vec3> floorPatch() {
    std::vector<Vec3> v;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) v.push_back({0.1 * i, 0.1 * j, 0});
    return v;
}

// Each row of the table drives one exit or weighting rule of icpAgainst. Rows that solve are
// capped at one iteration, because the returned figures are measured before the pose update and a
// second pass would measure them again from the moved pose.
TEST(IcpAgainst, FiguresOfTheLastIteration) {
    LidarOdometry::Config base;
    // The kernel and the point-to-point offsets are sums of powers of two, so the comparisons at
    // the thresholds are not blurred by decimal rounding.
    base.kernelScale = 0.125;
    struct Case {
        const char* name;
        std::vector<Vec3> map;
        std::vector<Vec3> source;
        double voxel;
        int64_t iterations;
        bool pointToPlane;
        // Set for the exits taken before any solve: no iterations, an empty source, or five
        // matches or fewer.
        bool poseUnchanged;
        int64_t numCorr;
        double residual;
        // Sum of the weighted translation blocks, taken before the 1e-9 damping is added to the
        // diagonal. A point match adds its weight times the identity; a plane match adds its
        // weight times n n^T.
        Mat3 Htt;
    };
    // Keeps the first count points and shifts them by d; the vector is taken by value, so the
    // map's own points stay as they were.
    auto offset = [](std::vector<Vec3> v, Vec3 d, size_t count) {
        v.resize(count);
        for (Vec3& p : v) p += d;
        return v;
    };
    std::vector<Vec3> sixAndOneAtLimit = offset(isolatedPoints(7), {0.25, 0, 0}, 7);
    // The distance test is strict on squares: 0.25 < 0.25 fails, so this point is dropped and six
    // matches remain. Those six have e = 0.25, twice the kernel, hence weight 0.125 / 0.25 = 1/2
    // and a block of 6 * 1/2 = 3 on the diagonal.
    sixAndOneAtLimit[6] = isolatedPoints(7)[6] + Vec3(0, 0.5, 0);  // exactly maxCorrDistance away
    std::vector<Vec3> plane = floorPatch();
    std::vector<Vec3> abovePlane;
    // A step of 9 through 400 points picks 45 of them, and since 9 shares no factor with the row
    // length of 20 they spread over all columns. With weight 1 and normal (0, 0, 1) the expected
    // block is diag(0, 0, 45).
    for (size_t i = 0; i < plane.size(); i += 9) abovePlane.push_back(plane[i] + Vec3(0, 0, 0.0625));
    const double nPlane = double(abovePlane.size());
    const Case cases[] = {
        {"no iterations", isolatedPoints(10), offset(isolatedPoints(10), {0.01, 0, 0}, 10), 1.0, 0, false, true, 0, 0,
         Mat3::zero()},
        {"empty source", isolatedPoints(10), {}, 1.0, 30, false, true, 0, 0, Mat3::zero()},
        {"five correspondences stop before the solve", isolatedPoints(10),
         offset(isolatedPoints(10), {0.0625, 0, 0}, 5), 1.0, 30, false, true, 5, 0.0625, Mat3::zero()},
        {"six correspondences solve", isolatedPoints(10), offset(isolatedPoints(10), {0.0625, 0, 0}, 6), 1.0, 1, false,
         false, 6, 0.0625, diag(6, 6, 6)},
        {"a point exactly maxCorrDistance away has no partner", isolatedPoints(7), sixAndOneAtLimit, 1.0, 1, false,
         false, 6, 0.25, diag(3, 3, 3)},
        {"residual equal to the kernel has weight 1", isolatedPoints(8),
         offset(isolatedPoints(8), {0.125, 0, 0}, 8), 1.0, 1, false, false, 8, 0.125, diag(8, 8, 8)},
        {"twice the kernel has weight 1/2", isolatedPoints(8), offset(isolatedPoints(8), {0.25, 0, 0}, 8), 1.0, 1, false,
         false, 8, 0.25, diag(4, 4, 4)},
        {"plane mode without voxel normals falls back to points", isolatedPoints(8),
         offset(isolatedPoints(8), {0.0625, 0, 0}, 8), 1.0, 1, true, false, 8, 0.0625, diag(8, 8, 8)},
        {"plane mode on a flat map", plane, abovePlane, 0.25, 1, true, false, int64_t(nPlane), 0.0625,
         diag(0, 0, nPlane)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelHashMap map(c.voxel, 20);
        map.insert(c.map);
        LidarOdometry::Config cfg = base;
        cfg.maxICPIterations = c.iterations;
        cfg.usePointToPlane = c.pointToPlane;
        // With the identity as the starting pose, the offsets in the table are directly the
        // residual vectors of the first iteration.
        const SE3 initial{expSO3({0, 0, 0}), {0, 0, 0}};
        const IcpResult r = LidarOdometry::icpAgainst(map, c.source, initial, cfg);
        EXPECT_EQ(r.numCorr, c.numCorr);
        EXPECT_NEAR(r.residual, c.residual, 1e-12);
        expectMat3Near(r.Htt, c.Htt, 1e-9);
        if (c.poseUnchanged) {
            // Exact equality is intended: the early exits hand back the initial pose with no
            // arithmetic done on it.
            EXPECT_TRUE(r.pose.R == initial.R && r.pose.t == initial.t);
        } else {
            // Movement shows that the solve succeeded, as a failed one returns the same count,
            // residual and block with the pose unmoved. The flat map leaves sliding in x and y and
            // turning about z unconstrained, so there the damping is what keeps the system
            // solvable.
            EXPECT_GT(norm(r.pose.t), 1e-6);
        }
    }
}

TEST(IcpAgainst, SourceOnTheMapConvergesInOneIterationWithZeroResidual) {
    const std::vector<Vec3> pts = floorPatch();
    VoxelHashMap map(0.15, 20);
    map.insert(pts);
    for (bool plane : {false, true}) {
        SCOPED_TRACE(plane ? "point-to-plane" : "point-to-point");
        LidarOdometry::Config cfg;
        cfg.usePointToPlane = plane;
        cfg.maxICPIterations = 1;  // the first iteration must already meet the criteria
        const SE3 T{expSO3({0, 0, 0.3}), {1, 2, 0}};
        // Moving the map points by the inverse of T makes T the exact answer, so under the initial
        // pose each source point falls back on its own map point up to rounding.
        const IcpResult r = LidarOdometry::icpAgainst(map, transformed(pts, T.inverse()), T, cfg);
        EXPECT_EQ(r.numCorr, int64_t(pts.size()));
        EXPECT_NEAR(r.residual, 0, 1e-12);
        EXPECT_LT(norm(r.pose.t - T.t), 1e-9);
        EXPECT_LT(angleBetween(r.pose.R, T.R), 1e-9);
    }
}

// A map of the two-room scene from a few sweeps, and a new sweep taken 25 cm
// and 5 degrees away from where the odometry would guess.
struct RoomFixture {
    icptest::Scene scene = icptest::twoRooms();
    VoxelHashMap map{0.15, 20};
    std::vector<Vec3> mapPoints;
    std::vector<Vec3> source;
    SE3 guess{expSO3({0, 0, 0.2}), {3, 2, 1.4}};
    SE3 truth;
    RoomFixture() {
        // One generator with a fixed seed serves the ten map sweeps and then the test sweep.
        // Adding, removing or reordering sweeps changes the later draws and so the data the
        // tolerances are applied to.
        std::mt19937 rng(3);
        Pattern pat;
        for (int k = 0; k < 10; ++k) {
            const SE3 at{expSO3({0, 0, 0.2 + 0.05 * k}), {2.6 + 0.1 * k, 2.0 + 0.05 * k, 1.4}};
            const auto w = transformed(voxelDownsample(pointsOf(sweepAt(scene, at, 0, pat, 0.005, rng)), 0.15), at);
            map.insert(w);
            // A flat copy of what was inserted, for handing the same points to Open3D.
            mapPoints.insert(mapPoints.end(), w.begin(), w.end());
        }
        // The offset has length sqrt(0.2^2 + 0.12^2 + 0.06^2) = 0.24 m and a rotation of about
        // 0.088 rad, or 5 degrees.
        truth = guess.compose(SE3{expSO3({0.02, -0.03, 0.08}), {0.2, -0.12, 0.06}});
        source = voxelDownsample(pointsOf(sweepAt(scene, truth, 0, pat, 0.005, rng)), 0.15);
    }
};

TEST(IcpAgainst, RecoversTheSweepPoseInBothModes) {
    RoomFixture f;
    struct Case {
        bool plane;
        double metres, degrees, residual;
    };
    // Closest points on a sampled map pull a little along the surfaces; the
    // plane residuals do not.
    for (const Case c : {Case{false, 0.015, 0.5, 0.07}, Case{true, 0.006, 0.25, 0.02}}) {
        SCOPED_TRACE(c.plane ? "point-to-plane" : "point-to-point");
        LidarOdometry::Config cfg;
        cfg.usePointToPlane = c.plane;
        // icpAgainst takes the map by non-const reference and fills its normal cache in plane
        // mode, so each mode works on a fresh copy.
        VoxelHashMap map = f.map;
        const IcpResult r = LidarOdometry::icpAgainst(map, f.source, f.guess, cfg);
        EXPECT_LT(norm(r.pose.t - f.truth.t), c.metres);
        EXPECT_LT(angleBetween(r.pose.R, f.truth.R), c.degrees * M_PI / 180);
        EXPECT_GT(r.numCorr, int64_t(f.source.size()) * 9 / 10);
        EXPECT_LT(r.residual, c.residual);
        // A room constrains every direction.
        const Eigen3 e = eigenSymmetric3(r.Htt);
        // The smallest over the largest eigenvalue nears 0 when the plane normals leave a
        // direction unconstrained, as a lone floor would. Taking min and max over all three avoids
        // relying on their order.
        EXPECT_GT(std::min({e.values.x, e.values.y, e.values.z}) / std::max({e.values.x, e.values.y, e.values.z}),
                  0.05);
    }
}

// Open3D's point-to-plane ICP on the same map, sweep and starting pose must
// land on the same pose.
TEST(IcpAgainst, AgreesWithOpen3dPointToPlane) {
    RoomFixture f;
    quarlis::testing::TempDir dir;
    auto save = [](const std::string& path, const std::vector<Vec3>& pts) {
        std::string text;
        for (const Vec3& p : pts)
            text += formatShortest(p.x) + " " + formatShortest(p.y) + " " + formatShortest(p.z) + "\n";
        quarlis::testing::writeFile(path, text);
    };
    save(dir.file("map.xyz"), f.mapPoints);
    save(dir.file("sweep.xyz"), f.source);
    std::string guess;
    // Writes the top three rows of the 4x4 pose row by row, rotation then translation, which is
    // the layout the script reshapes to 3 by 4.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) guess += formatShortest(j < 3 ? f.guess.R(i, j) : f.guess.t[i]) + " ";
    const char* script = R"(
import sys, numpy as np, open3d as o3d
target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.loadtxt(sys.argv[1])))
source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.loadtxt(sys.argv[2])))
target.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.45, max_nn=30))
init = np.eye(4)
init[:3, :] = np.array([float(v) for v in sys.argv[3].split()]).reshape(3, 4)
r = o3d.pipelines.registration.registration_icp(
    source, target, 0.5, init,
    o3d.pipelines.registration.TransformationEstimationPointToPlane(),
    o3d.pipelines.registration.ICPConvergenceCriteria(max_iteration=60))
print(" ".join(repr(v) for v in r.transformation[:3, :].reshape(-1)))
)";
    const auto run = quarlis::testing::runPython(script, {dir.file("map.xyz"), dir.file("sweep.xyz"), guess},
                                                 "python3-open3d python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<double> m;
    size_t at = 0;
    while (at < run.out.size()) {
        // Without a further separator the search gives npos, which min turns into the end of the
        // text; empty tokens between adjacent separators are skipped.
        const size_t end = std::min(run.out.find_first_of(" \n", at), run.out.size());
        if (end > at) m.push_back(parseDouble(run.out.substr(at, end - at)).value());
        at = end + 1;
    }
    ASSERT_EQ(m.size(), 12u);
    // The twelve numbers arrive row by row while Mat3 is built from columns, hence the stride of
    // 4: m[0], m[4], m[8] form the first column and m[3], m[7], m[11] the translation.
    const SE3 theirs{Mat3({m[0], m[4], m[8]}, {m[1], m[5], m[9]}, {m[2], m[6], m[10]}), {m[3], m[7], m[11]}};
    LidarOdometry::Config cfg;
    cfg.usePointToPlane = true;
    const IcpResult ours = LidarOdometry::icpAgainst(f.map, f.source, f.guess, cfg);
    EXPECT_LT(norm(ours.pose.t - theirs.t), 0.01);
    EXPECT_LT(angleBetween(ours.pose.R, theirs.R), 0.2 * M_PI / 180);
    // The reference is held to the known pose too, so that two solvers agreeing on a wrong answer
    // would not pass.
    EXPECT_LT(norm(theirs.t - f.truth.t), 0.01);
    EXPECT_LT(angleBetween(theirs.R, f.truth.R), 0.3 * M_PI / 180);
}

TEST(DownsampleCloud, KeepsTheFirstPointPerVoxelWithItsAttributes) {
    // With 10 cm voxels the first two points share a voxel and the third has its own, so indices 0
    // and 2 survive and every attribute must follow them.
    PointCloud c({0.01f, 0.02f, 0.5f}, {0.01f, 0.02f, 0.5f}, {0.01f, 0.02f, 0.5f}, {7, 8, 9}, {1, 2, 3}, {4, 5, 6},
                 {10, 11, 12});
    c.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    c.time = {1, 2, 3};
    c.timeBase = 5;
    c.epsg = 2154;
    PointCloud d = LidarOdometry::downsampleCloud(c, 0.1);
    EXPECT_EQ(d.x, (std::vector<float>{0.01f, 0.5f}));
    EXPECT_EQ(d.intensity, (std::vector<uint8_t>{7, 9}));
    EXPECT_EQ(d.red, (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(d.green, (std::vector<uint8_t>{4, 6}));
    EXPECT_EQ(d.blue, (std::vector<uint8_t>{10, 12}));
    // Only coordinates, intensity and colour are carried over; the other fields keep the defaults
    // of a new cloud.
    EXPECT_TRUE(d.normals.empty());
    EXPECT_TRUE(d.time.empty());
    EXPECT_EQ(d.timeBase, 0);
    EXPECT_EQ(d.epsg, 0);

    // Attribute arrays whose size differs from the point count are not copied, so a cloud of bare
    // coordinates stays bare.
    PointCloud plain({0.01f, 0.02f}, {0.01f, 0.02f}, {0.01f, 0.02f});
    PointCloud e = LidarOdometry::downsampleCloud(plain, 0.1);
    EXPECT_EQ(e.count(), 1);
    EXPECT_FALSE(e.hasColor());
    EXPECT_FALSE(e.hasIntensity());
}

}  // namespace
}  // namespace talvex
