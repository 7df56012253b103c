/*
 * Checks the cell index, the 3 by 3 eigen solver, the spacing estimate and the normals, mostly
 * against a second way of getting the same answer. The index and the spacing are compared with
 * brute-force searches, the eigen solver with Eigen, and the normals with Open3D run through a
 * Python script. The random clouds use fixed seeds, so a failure repeats. Expected values that
 * depend on cell borders are computed with the same float and double steps as the code under test,
 * since a point that rounds into another cell would change the answer.
 */
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

#include "engine/core/common/parallel.h"
#include "engine/core/filters/cell_index.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/filters/test_clouds.h"
#include "testing/peers.h"

using namespace talvex;
using namespace talvex::CloudFilters;
using talvex::testclouds::append;
using talvex::testclouds::logLines;
using talvex::testclouds::planeGrid;

namespace {

std::array<float, 3> normalOf(const PointCloud& c, size_t i) {
    return {c.normals[3 * i], c.normals[3 * i + 1], c.normals[3 * i + 2]};
}

}  // namespace

// The NaN point keeps its place in the cloud, so the last point of cell A is still number 4, but
// it is left out of pointCount. findCell returns a position in cells(), and the value
// cells().size(), here 2, means that no cell was found.
TEST(CellIndex, GroupsPointsByCellInIndexOrderAndSkipsNonFinite) {
    PointCloud c;
    append(c, 0.1f, 0.1f, 0.1f);  // cell A
    append(c, 5.1f, 0.1f, 0.1f);  // cell B
    append(c, 0.2f, 0.3f, 0.4f);  // cell A
    append(c, NAN, 0, 0);
    append(c, 0.9f, 0.9f, 0.9f);  // cell A
    const PointCellIndex index(c, 1.0);
    EXPECT_EQ(index.pointCount(), 4);
    ASSERT_EQ(index.cells().size(), 2u);
    const size_t a = index.findCell(0.5f, 0.5f, 0.5f);
    ASSERT_LT(a, 2u);
    const auto& cell = index.cells()[a];
    ASSERT_EQ(cell.end - cell.begin, 3);
    EXPECT_EQ(index.pointAt(cell.begin), 0);
    EXPECT_EQ(index.pointAt(cell.begin + 1), 2);
    EXPECT_EQ(index.pointAt(cell.begin + 2), 4);
    EXPECT_EQ(index.positionAt(cell.begin + 1)[2], 0.4f);
    EXPECT_EQ(index.findCell(2.5f, 0.5f, 0.5f), 2u);  // empty cell
    EXPECT_EQ(index.findCell(NAN, 0.5f, 0.5f), 2u);
    NeighbourRuns runs;
    EXPECT_EQ(index.neighbourRuns(a, runs), 1);  // B is five cells away

    PointCloud far;
    // At cell size 1 the box spans 2e17 by 1e17 by 1e17 cells, far more than 64 bits can number,
    // so the constructor has to refuse it.
    append(far, -1e17f, 0, 0);
    append(far, 1e17f, 1e17f, 1e17f);
    EXPECT_THROW(PointCellIndex(far, 1.0), std::length_error);
}

// The runs around each cell hold exactly the points of the 27 cells around
// it, checked by brute force on scattered points either side of the origin,
// with one point 2^21 cells away from the others (no aliasing).
TEST(CellIndex, NeighbourRunsCoverExactlyTheTwentySevenCells) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1, 1);
    PointCloud c;
    for (int i = 0; i < 3000; ++i) append(c, u(rng), 0.5f * u(rng), 0.3f * u(rng));
    // The point lands in x cell 2097142, which is -10 + 2^21. A key that kept only 21 bits per
    // axis would confuse it with cell -10, where scattered points also lie.
    append(c, -0.95f + 0.1f * 2097152.0f, 0.05f, 0.05f);
    const double size = 0.1;
    const PointCellIndex index(c, size);
    // floor is needed because a plain cast rounds towards zero: -0.05 / 0.1 is -0.5, which belongs
    // to cell -1, but a cast would merge it into cell 0.
    auto cellOf = [&](size_t i) {
        return std::array<int64_t, 3>{int64_t(std::floor(double(c.x[i]) / size)),
                                      int64_t(std::floor(double(c.y[i]) / size)),
                                      int64_t(std::floor(double(c.z[i]) / size))};
    };
    // The walker is a second way to get the runs and is asked for the cells in rising order, while
    // neighbourRuns is called on its own for each cell. Both have to agree with the brute-force
    // set.
    PointCellIndex::Walker walker(index, 0);
    for (size_t k = 0; k < index.cells().size(); ++k) {
        const auto& cell = index.cells()[k];
        const auto centre = cellOf(size_t(index.pointAt(cell.begin)));
        // Sets compare which points are covered, whatever order the runs come in.
        std::set<int32_t> expected, found, walked;
        for (size_t i = 0; i < c.x.size(); ++i) {
            const auto other = cellOf(i);
            if (std::abs(other[0] - centre[0]) <= 1 && std::abs(other[1] - centre[1]) <= 1 &&
                std::abs(other[2] - centre[2]) <= 1)
                expected.insert(int32_t(i));
        }
        NeighbourRuns runs;
        for (int r = 0, nr = index.neighbourRuns(k, runs); r < nr; ++r)
            for (int32_t p = runs[size_t(r)].first; p < runs[size_t(r)].second; ++p) found.insert(index.pointAt(p));
        for (int r = 0, nr = walker.runs(k, runs); r < nr; ++r)
            for (int32_t p = runs[size_t(r)].first; p < runs[size_t(r)].second; ++p) walked.insert(index.pointAt(p));
        ASSERT_EQ(found, expected) << "cell " << k;
        ASSERT_EQ(walked, expected) << "cell " << k;
        // The points stored under one cell must also share its coordinates, since the centre was
        // taken from the first of them alone.
        for (int32_t p = cell.begin; p < cell.end; ++p) ASSERT_EQ(cellOf(size_t(index.pointAt(p))), centre);
    }
}

// Diagonal covariances must take the axis-aligned path and return an exact unit axis, hence the
// comparison without tolerance. The ties pin down a choice that the mathematics leaves open: with
// variances 0, 2, 0 both x and z are valid smallest directions, and x has to win.
TEST(SmallestEigenpair, MatchesAnIndependentSolverAndTheAxisAlignedRules) {
    struct Case {
        const char* name;
        double c[6];  // xx yy zz xy xz yz
        double u[3];
    };
    for (const Case& k : {Case{"all zero: x and z tie, x wins", {0, 0, 0, 0, 0, 0}, {1, 0, 0}},
                          Case{"x and z tie on a line along y", {0, 2, 0, 0, 0, 0}, {1, 0, 0}},
                          Case{"y smallest", {2, 1, 3, 0, 0, 0}, {0, 1, 0}},
                          Case{"z smallest", {2, 3, 1, 0, 0, 0}, {0, 0, 1}}}) {
        SCOPED_TRACE(k.name);
        const Eigenpair e = smallestEigenpair(k.c[0], k.c[1], k.c[2], k.c[3], k.c[4], k.c[5]);
        EXPECT_TRUE(e.axisAligned);
        EXPECT_FALSE(e.degenerate);
        EXPECT_EQ(std::vector<double>(e.u, e.u + 3), std::vector<double>(k.u, k.u + 3));
    }
    // General covariances against Eigen's iterative solver.
    std::mt19937 rng(7);
    std::normal_distribution<double> g(0, 1);
    for (int t = 0; t < 200; ++t) {
        Eigen::Matrix3d a;
        for (int i = 0; i < 9; ++i) a(i / 3, i % 3) = g(rng);
        // The factor steps through 0, 0.05, 0.1, 0.15 and 0.2. At 0 the covariance has rank two,
        // so its smallest eigenvalue is zero up to rounding, as for points lying exactly on a
        // plane.
        a.col(2) *= 0.05 * (t % 5);  // from flat to round neighbourhoods
        const Eigen::Matrix3d cov = a * a.transpose();
        const Eigenpair e = smallestEigenpair(cov(0, 0), cov(1, 1), cov(2, 2), cov(0, 1), cov(0, 2), cov(1, 2));
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> ref(cov);
        ASSERT_FALSE(e.degenerate);
        // The tolerance is scaled by the largest eigenvalue because the smallest can be zero,
        // where an error relative to itself would mean nothing.
        EXPECT_NEAR(e.lambdaMin, ref.eigenvalues()(0), 1e-9 * ref.eigenvalues()(2));
        EXPECT_NEAR(e.lambdaMax, ref.eigenvalues()(2), 1e-9 * ref.eigenvalues()(2));
        // When the two smallest eigenvalues nearly coincide, any direction in their plane is
        // almost as good, so the vectors are compared only across a clear gap. The sign of an
        // eigenvector is arbitrary, hence the absolute value of the dot product.
        if (ref.eigenvalues()(1) - ref.eigenvalues()(0) > 1e-3 * ref.eigenvalues()(2)) {
            const Eigen::Vector3d u(e.u[0], e.u[1], e.u[2]);
            EXPECT_NEAR(std::fabs(u.dot(ref.eigenvectors().col(0))), 1.0, 1e-6);
        }
    }
    // A vanishing covariance with an off-diagonal term has no usable direction.
    EXPECT_TRUE(smallestEigenpair(0, 0, 0, 1e-9, 0, 0).degenerate);
}

TEST(MedianSpacing, GridsDuplicatesSmallCloudsAndABruteForceMedian) {
    EXPECT_NEAR(medianSpacing(planeGrid(60, 60, 0.01f), 3000), 0.01, 1e-7);  // float grid positions
    // One point short of the 101 that medianSpacing requires, so it returns 0 without searching.
    EXPECT_EQ(medianSpacing(planeGrid(10, 10, 0.01f), 3000), 0);  // 100 points

    PointCloud twins = planeGrid(20, 20, 0.05f);
    // The count is taken first because the loop below grows the same arrays. Afterwards each point
    // has a twin at distance 0, which makes the median exactly 0 and shows that twins are not
    // mistaken for the point itself.
    const size_t n = twins.x.size();
    for (size_t i = 0; i < n; ++i) append(twins, twins.x[i], twins.y[i], twins.z[i]);
    EXPECT_EQ(medianSpacing(twins, 3000), 0);

    // Against a brute-force median, over the sampled points (every point when
    // the sample exceeds the count), of the distance to the nearest other
    // point among the 27 cells of size diagonal / sqrt(n) around each.
    struct Case {
        const char* name;
        int points;
        int64_t sample, step;
    };
    // The step is the count over the sample in whole numbers, at least 1: 700 / 1000000 gives 0
    // and is raised to 1, while 20000 / 100 gives 200 and so 100 sampled points.
    for (const Case& k : {Case{"sample above the count", 700, 1'000'000, 1}, Case{"every 200th point", 20000, 100, 200}}) {
        SCOPED_TRACE(k.name);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0, 1);
        PointCloud c;
        for (int i = 0; i < k.points; ++i) append(c, u(rng), u(rng), 0.2f * u(rng));
        const auto b = *c.bounds();
        const float ex = b.max[0] - b.min[0], ey = b.max[1] - b.min[1], ez = b.max[2] - b.min[2];
        // Repeats the arithmetic of medianSpacing, with the diagonal in float and the rest in
        // double, so that both sides use the same cell size.
        const double size = std::max(0.001, double(std::sqrt(ex * ex + ey * ey + ez * ez)) / std::sqrt(double(k.points)));
        auto cell = [&](size_t i, int a) {
            // Multiplying by the reciprocal can round differently from dividing by the size, which
            // matters for a coordinate right at a cell border.
            return int64_t(std::floor(double(a == 0 ? c.x[i] : a == 1 ? c.y[i] : c.z[i]) * (1.0 / size)));
        };
        std::vector<double> nearest;
        for (size_t i = 0; i < c.x.size(); i += size_t(k.step)) {
            double best = 1e9;
            for (size_t j = 0; j < c.x.size(); ++j) {
                // A nearest point outside the 27 cells is ignored on purpose: medianSpacing cannot
                // see it either, so a true nearest-neighbour search could give another median.
                if (i == j || std::abs(cell(i, 0) - cell(j, 0)) > 1 || std::abs(cell(i, 1) - cell(j, 1)) > 1 ||
                    std::abs(cell(i, 2) - cell(j, 2)) > 1)
                    continue;
                const double dx = double(c.x[j]) - c.x[i], dy = double(c.y[j]) - c.y[i],
                             dz = double(c.z[j]) - c.z[i];
                best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
            // A point with nobody in its 27 cells adds no distance, just as in medianSpacing,
            // instead of pulling the median up with the 1e9 start value.
            if (best < 1e9) nearest.push_back(best);
        }
        std::sort(nearest.begin(), nearest.end());
        // For an even count both sides take the upper of the two middle values, for example
        // element 50 of 100, counting from 0.
        EXPECT_DOUBLE_EQ(medianSpacing(c, k.sample), nearest[nearest.size() / 2]);
    }
}

TEST(ComputeNormals, PlaneOrientationIsolatedPointsAndSmallClouds) {
    // 100 points: untouched, existing normals kept, nothing logged.
    PointCloud small = planeGrid(10, 10, 0.01f);
    // 0.5 in all three components is not a unit normal, so a recomputed normal would show up at
    // once.
    small.normals.assign(300, 0.5f);
    EXPECT_TRUE(logLines([&] { computeNormals(small, 0, std::nullopt); }).empty());
    EXPECT_EQ(small.normals, std::vector<float>(300, 0.5f));

    struct Case {
        const char* name;
        std::optional<std::array<float, 3>> viewpoint;
        float nz;
    };
    // The plane lies at z = 2. From z = -5 the direction to the viewpoint has z = -7, against an
    // upward normal, so it is flipped; from z = 5 it is +3 and the normal stays up.
    for (const Case& k : {Case{"no viewpoint: up", std::nullopt, 1.0f},
                          Case{"viewpoint below", std::array<float, 3>{0.1f, 0.1f, -5.0f}, -1.0f},
                          Case{"viewpoint above", std::array<float, 3>{0.1f, 0.1f, 5.0f}, 1.0f}}) {
        SCOPED_TRACE(k.name);
        // With spacing 0.01 and radius 0.025 even a corner of the grid finds 8 points, itself
        // included, so the whole plane gets normals.
        PointCloud c = planeGrid(30, 30, 0.01f, 2.0f);
        append(c, 3, 3, 3);  // far from everything: no normal
        std::vector<std::string> log;
        log = logLines([&] { computeNormals(c, 0.025, k.viewpoint); });
        ASSERT_EQ(c.normals.size(), 3 * c.x.size());
        // The bound stops before the last point, the isolated one, which is checked separately
        // below.
        for (size_t i = 0; i + 1 < c.x.size(); ++i) {
            const auto nrm = normalOf(c, i);
            ASSERT_NEAR(nrm[0], 0, 1e-6) << i;
            ASSERT_NEAR(nrm[1], 0, 1e-6) << i;
            ASSERT_NEAR(nrm[2], k.nz, 1e-6) << i;
        }
        EXPECT_EQ(normalOf(c, c.x.size() - 1), (std::array<float, 3>{0, 0, 0}));
        EXPECT_EQ(log, std::vector<std::string>{"Normales : 901 points, rayon 0.025 m"});
    }

    // Four neighbours or fewer (itself included) give no normal: a cross of
    // five points has a normal only at its centre.
    PointCloud cross = planeGrid(11, 11, 1.0f);  // spacing 1: no neighbours
    // The grid takes indices 0 to 120, so this centre is point 121 and the arms follow it.
    append(cross, 20, 20, 0);
    append(cross, 20.01f, 20, 0);
    append(cross, 20, 20.01f, 0);
    append(cross, 19.99f, 20, 0);
    // Raising one arm by 0.001 keeps the five points from being perfectly flat; the normal at the
    // centre still points mostly up.
    append(cross, 20, 19.99f, 0.001f);
    // The radius separates the centre from the arms: an arm is about 0.01 from the centre but
    // about 0.014 from the next arm, so only the centre reaches all five points.
    computeNormals(cross, 0.011, std::nullopt);
    EXPECT_EQ(normalOf(cross, 0), (std::array<float, 3>{0, 0, 0}));
    EXPECT_GT(normalOf(cross, 121)[2], 0.9f);  // the centre sees all five
    EXPECT_EQ(normalOf(cross, 122), (std::array<float, 3>{0, 0, 0}));  // sees three
}

// The equality is exact, so splitting the work between 1 or 17 processors must not change even the
// last bit of a normal. The count goes back to 0 at the end so that the 17 does not carry over
// into later tests.
TEST(ComputeNormals, SameResultWhateverTheChunkCount) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    PointCloud c;
    for (int i = 0; i < 20000; ++i) append(c, u(rng), u(rng), 0.1f * std::sin(6 * u(rng)));
    PointCloud one = c, many = c;
    setProcessorCountForTesting(1);
    computeNormals(one, 0.05, std::nullopt);
    setProcessorCountForTesting(17);
    computeNormals(many, 0.05, std::nullopt);
    setProcessorCountForTesting(0);
    EXPECT_EQ(one.normals, many.normals);
}

// Open3D's estimate_normals with a hybrid search of the same radius (and a
// neighbour cap above any neighbourhood here) on planes and a sphere.
TEST(ComputeNormals, AgreesWithOpen3dOnPlanesAndASphere) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    PointCloud c;
    enum Part : uint8_t { floorPart, wallPart, spherePart };
    // Runs parallel to the points of c: each append is paired with a push_back, and the final loop
    // reads both with the same index.
    std::vector<uint8_t> part;
    for (int i = 0; i < 24000; ++i) {  // floor z = 0 on [0, 4] x [0, 4]
        append(c, 4 * u(rng), 4 * u(rng), 0);
        part.push_back(floorPart);
    }
    for (int i = 0; i < 12000; ++i) {  // wall x = 0, z in [0, 2]
        append(c, 0, 4 * u(rng), 2 * u(rng));
        part.push_back(wallPart);
    }
    for (int i = 0; i < 6000; ++i) {  // sphere of radius 0.5 around (2, 2, 1)
        float v[3];
        std::normal_distribution<float> g(0, 1);
        // Three independent normal deviates divided by their length give directions spread evenly
        // over the sphere, without crowding at the poles.
        for (float& a : v) a = g(rng);
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        append(c, 2 + 0.5f * v[0] / len, 2 + 0.5f * v[1] / len, 1 + 0.5f * v[2] / len);
        part.push_back(spherePart);
    }
    const double radius = 0.12;
    // The viewpoint is the centre of the sphere, so sphere normals face inwards, floor normals +z
    // and wall normals +x. Radius and viewpoint are repeated as literals for the script and have
    // to be changed there too.
    const std::array<float, 3> viewpoint{2, 2, 1};

    quarlis::testing::TempDir dir;
    // 12 bytes per point, x, y and z as consecutive floats, which is the layout the script reads
    // and writes back.
    std::string bytes(c.x.size() * 12, '\0');
    for (size_t i = 0; i < c.x.size(); ++i) {
        const float p[3] = {c.x[i], c.y[i], c.z[i]};
        std::memcpy(&bytes[12 * i], p, 12);
    }
    quarlis::testing::writeFile(dir.file("points.f32"), bytes);
    // The cap of 200 is not reached: 24000 points on 16 square units are 1500 per unit, so a disc
    // of radius 0.12 holds about 68 floor points. With the cap in force Open3D would use fewer
    // neighbours than computeNormals.
    const char* script = R"(
import sys
import numpy as np
import open3d as o3d
pts = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 3).astype(np.float64)
pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
pc.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=float(sys.argv[2]), max_nn=200))
pc.orient_normals_towards_camera_location(np.array([2.0, 2.0, 1.0]))
np.asarray(pc.normals).astype('<f4').tofile(sys.argv[3])
)";
    const auto run = quarlis::testing::runPython(
        script, {dir.file("points.f32"), "0.12", dir.file("normals.f32")}, "python3-open3d python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string theirs = quarlis::testing::readFile(dir.file("normals.f32"));
    ASSERT_EQ(theirs.size(), c.x.size() * 12);

    PointCloud up = c;
    computeNormals(up, radius, std::nullopt);
    computeNormals(c, radius, viewpoint);
    double worstPlane = 0, worstSphere = 0, worstTruth = 0;
    for (size_t i = 0; i < c.x.size(); ++i) {
        const auto ours = normalOf(c, i);
        float ref[3];
        std::memcpy(ref, &theirs[12 * i], 12);
        // A squared length near 1 rules out the zero normal of a point with too few neighbours,
        // which would otherwise enter the angles as a right angle.
        ASSERT_GT(ours[0] * ours[0] + ours[1] * ours[1] + ours[2] * ours[2], 0.99f) << i;
        ASSERT_GE(normalOf(up, i)[2], 0.0f) << i;  // without a viewpoint normals point up
        const double dot = double(ours[0]) * ref[0] + double(ours[1]) * ref[1] + double(ours[2]) * ref[2];
        // Rounding can push the dot product of two unit vectors just above 1, where acos gives
        // NaN. std::max would then keep the old worst value and hide that point.
        const double angle = std::acos(std::clamp(dot, -1.0, 1.0));
        (part[i] == spherePart ? worstSphere : worstPlane) = std::max(
            part[i] == spherePart ? worstSphere : worstPlane, angle);
        // Away from the floor-wall edge a plane's normal is its true normal.
        const bool nearEdge = c.x[i] < radius && c.z[i] < radius;
        if (part[i] == floorPart && !nearEdge) worstTruth = std::max(worstTruth, std::acos(double(ours[2])));
        if (part[i] == wallPart && !nearEdge) worstTruth = std::max(worstTruth, std::acos(double(ours[0])));
    }
    EXPECT_LT(worstPlane, 2e-3);   // radians, signed: both face the viewpoint
    EXPECT_LT(worstSphere, 2e-3);
    EXPECT_LT(worstTruth, 1e-4);
}
