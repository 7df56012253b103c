/*
 * Tests the noise model and the plane fit against random sampling, and the octree against small
 * fixed point sequences. The sampling tests draw noisy points, collect their covariance and
 * compare it entry by entry with the analytic one. The octree tests feed flat or spread points one
 * at a time into a root built by root(), then check the counters, planes and children that result.
 * Their expected numbers follow from a first-fit threshold of 5 or 7 and a refit on every sixth
 * point, so changing either means working them out again.
 */
#include "tools/livo/voxel_octree.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <random>
#include <vector>

namespace trelk {
namespace {

// Entry-wise comparison of a sample covariance (N draws) with the model: each
// entry within `k` standard errors of a Gaussian sample covariance.
void expectWithinSamplingError(const Eigen::MatrixXd& sample, const Eigen::MatrixXd& model, int N,
                               double k = 5) {
    for (int i = 0; i < model.rows(); ++i)
        for (int j = 0; j < model.cols(); ++j) {
            // The variance of a sample covariance entry is (Sii * Sjj + Sij^2) / N. On the
            // diagonal with N = 100000 this gives a relative error of sqrt(2 / N), about 0.45 %,
            // so five of them allow about 2.2 %.
            const double se =
                std::sqrt((model(i, i) * model(j, j) + model(i, j) * model(i, j)) / N);
            // The added 1e-15 leaves room for rounding where the model variance is practically
            // zero.
            EXPECT_NEAR(sample(i, j), model(i, j), k * se + 1e-15) << "entry " << i << "," << j;
        }
}

TEST(PointCovariance, MatchesRangeAndBearingNoise) {
    const float rangeNoise = 0.05f, bearingNoiseDeg = 1.0f;
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 1);
    const int N = 100000;
    for (const Vec3& point : {Vec3(10, 2, -1), Vec3(0.5, -3, 4), Vec3(-2, -2, 0.3)}) {
        SCOPED_TRACE(point.transpose());
        Vec3 p = point;
        const Mat3 model = calcBodyCov(p, rangeNoise, bearingNoiseDeg);
        // None of the three points has a zero z, so the call must leave its argument alone.
        EXPECT_EQ(p, point);
        // The measurement: a range with noise along a direction turned by a
        // small random angle about an axis across the beam.
        const double r = point.norm();
        const Vec3 d = point / r;
        // u and v complete the beam to an orthogonal frame; independent turns about both spread
        // the bearing noise evenly around it.
        const Vec3 u = d.unitOrthogonal(), v = d.cross(u);
        // The model takes the sine of this angle; at one degree the two differ by only about 0.005
        // %, far below the sampling error.
        const double sigmaB = bearingNoiseDeg * M_PI / 180;
        Mat3 sum = Mat3::Zero();
        for (int i = 0; i < N; ++i) {
            const Vec3 turn = sigmaB * (g(rng) * u + g(rng) * v);
            const Vec3 q = (r + rangeNoise * g(rng)) * (Exp(turn) * d);
            // Deviations are taken from the true point, not from the sample mean, so the sum is
            // divided by N and not by N - 1.
            sum += (q - point) * (q - point).transpose();
        }
        expectWithinSamplingError(sum / N, model, N);
    }
}

TEST(PointCovariance, ZeroHeightBecomesATenthOfAMillimetre) {
    Vec3 p(3, 4, 0);
    Vec3 lifted(3, 4, 0.0001);
    const Mat3 expected = calcBodyCov(lifted, 0.02f, 0.15f);
    // Exact equality is expected because both calls compute with the same z once the zero is
    // replaced.
    EXPECT_EQ(calcBodyCov(p, 0.02f, 0.15f), expected);
    EXPECT_EQ(p.z(), 0.0001);
}

// Fills only the world fields, the ones the octree reads. The default variance of 1e-4 is a
// deviation of 1 cm on each axis.
pointWithVar worldPoint(const Vec3& p, double var = 1e-4) {
    pointWithVar pv;
    pv.world_point = p;
    pv.world_cov = Mat3::Identity() * var;
    return pv;
}

TEST(PlaneFit, UncertaintyMatchesTheScatterOfRefits) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0, 0.5);
    std::normal_distribution<double> g(0, 1);
    // Points on a tilted plane, each with an anisotropic covariance of a few
    // millimetres.
    std::vector<pointWithVar> truth;
    std::vector<Mat3> chol;
    for (int i = 0; i < 30; ++i) {
        const double x = u(rng), y = u(rng);
        pointWithVar pv = worldPoint(Vec3(x, y, 0.1 * x + 0.05 * y + 1));
        // Eigen draws these entries from its own random source, not from rng.
        Mat3 A = Mat3::Random() * 0.004;
        // A * A^T alone may be singular; the added 4e-6, a deviation of 2 mm, makes the matrix
        // positive definite as the Cholesky factorisation requires.
        pv.world_cov = A * A.transpose() + Mat3::Identity() * 4e-6;
        // With L * L^T equal to the covariance, L times a standard normal vector has exactly that
        // covariance.
        chol.push_back(pv.world_cov.llt().matrixL());
        truth.push_back(pv);
    }
    const VoxelOctoTree node(2, 0, 5, 50, 0.0025f);
    VoxelPlane ref;
    node.init_plane(truth, &ref);
    ASSERT_TRUE(ref.planar);
    // An eigenvector's sign is arbitrary, hence the absolute value.
    EXPECT_NEAR(std::abs(ref.normal.dot(Vec3(-0.1, -0.05, 1).normalized())), 1, 1e-12);

    const int M = 4000;
    Eigen::Matrix<double, 6, 1> mean = Eigen::Matrix<double, 6, 1>::Zero();
    Mat6 second = Mat6::Zero();
    std::vector<pointWithVar> noisy = truth;
    for (int m = 0; m < M; ++m) {
        for (std::size_t i = 0; i < truth.size(); ++i)
            noisy[i].world_point = truth[i].world_point + chol[i] * Vec3(g(rng), g(rng), g(rng));
        VoxelPlane fit;
        node.init_plane(noisy, &fit);
        ASSERT_TRUE(fit.planar);
        Eigen::Matrix<double, 6, 1> x;
        // A refit may return the opposite normal. Without the flip such a sample would differ from
        // the reference by a vector of length 2 and swamp the scatter.
        x << (fit.normal.dot(ref.normal) < 0 ? -fit.normal : fit.normal), fit.center;
        // Subtracting the reference first keeps the sums small, so little precision is lost when
        // the mean is taken out below.
        x -= (Eigen::Matrix<double, 6, 1>() << ref.normal, ref.center).finished();
        mean += x;
        second += x * x.transpose();
    }
    mean /= M;
    const Mat6 scatter = second / M - mean * mean.transpose();
    expectWithinSamplingError(scatter, ref.uncertainty, M);
}

TEST(PlaneFit, PlanarityRadiusAndOffset) {
    const VoxelOctoTree node(2, 0, 5, 50, 0.0025f);
    // Points on a line pass: only the smallest eigenvalue is tested.
    std::vector<pointWithVar> line;
    for (int i = 0; i < 8; ++i) line.push_back(worldPoint(Vec3(0.1 * i, 0.05 * i, 2)));
    VoxelPlane plane;
    plane.planar = false;
    node.init_plane(line, &plane);
    EXPECT_TRUE(plane.planar);
    EXPECT_NEAR(plane.normal.norm(), 1, 1e-12);
    // A line has two zero eigenvalues, so any direction across it is a valid normal; only
    // perpendicularity can be checked.
    EXPECT_NEAR(plane.normal.dot(Vec3(0.1, 0.05, 0).normalized()), 0, 1e-9);

    // A square of side a on z = 1: radius sqrt(a^2 / 4)... the spread of its
    // corners, and an offset so that normal . p + offset vanishes on it.
    std::vector<pointWithVar> square;
    for (double x : {0.0, 0.4})
        for (double y : {0.0, 0.2}) square.push_back(worldPoint(Vec3(x, y, 1)));
    node.init_plane(square, &plane);
    ASSERT_TRUE(plane.planar);
    // The x values lie 0.2 either side of their mean, a variance of 0.04 against 0.01 in y, so the
    // radius is sqrt(0.04) = 0.2.
    EXPECT_FLOAT_EQ(plane.radius, 0.2f);
    EXPECT_NEAR(plane.normal.dot(Vec3(0.3, 0.1, 1)) + plane.offset, 0, 1e-7);
    EXPECT_EQ(plane.center, Vec3(0.2, 0.1, 1));

    // The threshold is strict: a smallest eigenvalue of exactly 0.0025 fails.
    std::vector<pointWithVar> slab;
    for (double x : {0.0, 1.0})
        for (double y : {0.0, 1.0})
            for (double z : {0.0, 0.1}) slab.push_back(worldPoint(Vec3(x, y, z)));  // lambda_min 0.0025
    const VoxelOctoTree exact(2, 0, 5, 50, 0.0025f);
    // The two levels lie 0.05 from their mean, which gives a z variance of 0.0025, while x and y
    // have 0.25. A threshold of 0.00251 is just enough to pass.
    const VoxelOctoTree wider(2, 0, 5, 50, 0.00251f);
    exact.init_plane(slab, &plane);
    EXPECT_FALSE(plane.planar);
    wider.init_plane(slab, &plane);
    EXPECT_TRUE(plane.planar);
}

// A root covering the voxel [0, 0.5)^3.
VoxelOctoTree root(int maxLayer, int maxPoints, int initThreshold = 5) {
    VoxelOctoTree node(maxLayer, 0, initThreshold, maxPoints, 0.0025f);
    node.center = Vec3(0.25, 0.25, 0.25);
    // A quarter of the voxel's side of 0.5, the distance from its centre to a child's centre along
    // each axis.
    node.quarter_size = 0.125f;
    // Needs one entry for each layer from 0 to maxLayer, because child() looks up the threshold of
    // the layer below with at().
    node.layer_init_num = std::vector<int>(std::size_t(maxLayer) + 1, initThreshold);
    return node;
}

// Points on the plane z = 0.2 spread over the voxel, in a fixed order.
pointWithVar flat(int i) {
    return worldPoint(Vec3(0.05 + 0.037 * (i % 11), 0.05 + 0.041 * ((i * 7) % 10), 0.2));
}

// Points spread through the whole voxel: never planar.
pointWithVar spread(int i) {
    // For any i that is not a multiple of ten, the y and z steps add up to ten, so those points
    // share a plane. A sequence needs a multiple of ten to be non-planar, which is why the tests
    // start at i = 0.
    return worldPoint(Vec3(0.02 + 0.045 * (i % 10), 0.02 + 0.045 * ((i * 3) % 10),
                           0.02 + 0.045 * ((i * 7) % 10)));
}

TEST(Octree, FirstFitJustAboveTheInitThreshold) {
    VoxelOctoTree node = root(2, 50);
    for (int i = 0; i < 5; ++i) node.UpdateOctoTree(flat(i));
    EXPECT_FALSE(node.initialised);
    EXPECT_FALSE(node.plane.planar);
    EXPECT_EQ(node.added_since_fit, 5);
    // Five points are not more than the threshold of 5; the sixth triggers the fit and resets the
    // counter.
    node.UpdateOctoTree(flat(5));
    EXPECT_TRUE(node.initialised);
    EXPECT_TRUE(node.plane.planar);
    EXPECT_EQ(node.added_since_fit, 0);
    EXPECT_EQ(node.points.size(), 6u);
    // A negative threshold, compared unsigned, never fits.
    VoxelOctoTree never = root(2, 50, -1);
    // Converted to std::size_t, -1 becomes the largest value, which no point count exceeds.
    for (int i = 0; i < 40; ++i) never.UpdateOctoTree(flat(i));
    EXPECT_FALSE(never.initialised);
}

TEST(Octree, RefitOnEverySixthPoint) {
    VoxelOctoTree node = root(2, 50);
    for (int i = 0; i < 6; ++i) node.UpdateOctoTree(flat(i));
    ASSERT_TRUE(node.plane.planar);
    // Later points lie a little higher: only a refit moves the centre.
    for (int k = 1; k <= 13; ++k) {
        SCOPED_TRACE(k);
        const Vec3 before = node.plane.center;
        pointWithVar pv = flat(k + 6);
        pv.world_point.z() = 0.21;
        node.UpdateOctoTree(pv);
        // The counter starts at 0 after the first fit. At k = 6 it reaches 6, above
        // refit_threshold = 5, so the node refits and starts again from 0; the same happens at k =
        // 12.
        EXPECT_EQ(node.added_since_fit, k % 6);
        EXPECT_EQ(node.plane.center != before, k % 6 == 0);
    }
}

TEST(Octree, StopsUpdatingAtMaxPoints) {
    struct Case {
        const char* name;
        int maxLayer, maxPoints;
        bool planar;
        std::size_t pointsWhenStopped;  // 0: stops at the first fit
    };
    // In the third case the first fit holds 6 points, not more than 6, so the node stays open; the
    // seventh goes through accumulate, where 7 >= 6 closes it. The deepest non-planar node needs
    // 11 > 10.
    const Case cases[] = {
        {"planar node stops at exactly max_points", 2, 10, true, 10},
        {"first fit stops only above max_points (6 > 5)", 2, 5, true, 0},
        {"first fit at max_points keeps updating", 2, 6, true, 7},
        {"non-planar deepest node stops only above", 0, 10, false, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelOctoTree node = root(c.maxLayer, c.maxPoints);
        std::size_t added = 0;
        // The bound of 100 ends the loop even if a node never stops.
        while (node.updating && added < 100) {
            node.UpdateOctoTree(c.planar ? flat(int(added)) : spread(int(added)));
            ++added;
            if (node.updating) {
                EXPECT_LE(node.points.size(), std::size_t(c.maxPoints));
            }
        }
        EXPECT_EQ(node.plane.planar, c.planar);
        // A zero in the table stands for the first fit, which comes with the sixth point.
        EXPECT_EQ(added, c.pointsWhenStopped ? c.pointsWhenStopped : 6u);
        EXPECT_TRUE(node.points.empty());
        EXPECT_EQ(node.added_since_fit, 0);
        // Later points are dropped.
        const VoxelPlane plane = node.plane;
        node.UpdateOctoTree(flat(3));
        EXPECT_TRUE(node.points.empty());
        EXPECT_EQ(node.plane.center, plane.center);
    }
}

TEST(Octree, PointOnTheCentreGoesToTheLowOctant) {
    VoxelOctoTree node = root(1, 50);
    // Six spread points make the root non-planar, so it splits. With a maximum layer of 1 its
    // children are the deepest nodes, and Insert goes no further.
    for (int i = 0; i < 6; ++i) node.UpdateOctoTree(spread(i));
    ASSERT_TRUE(node.initialised);
    ASSERT_FALSE(node.plane.planar);
    const double c = 0.25, e = 1e-12;
    struct Case {
        Vec3 p;
        int octant;
    };
    const Case cases[] = {
        {{c, c, c}, 0},         {{c + e, c, c}, 4},     {{c, c + e, c}, 2},
        {{c, c, c + e}, 1},     {{c - e, c - e, c}, 0}, {{c + e, c + e, c + e}, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.octant);
        // An octant that has received no point has no child yet, and the search then stays at the
        // root. The Insert below creates the child.
        EXPECT_EQ(node.find_correspond(k.p), node.leaves[std::size_t(k.octant)].get() ? node.leaves[std::size_t(k.octant)].get() : &node);
        VoxelOctoTree* at = node.Insert(worldPoint(k.p));
        ASSERT_EQ(at, node.leaves[std::size_t(k.octant)].get());
        EXPECT_EQ(at->points.back().world_point, k.p);
        EXPECT_EQ(at->layer, 1);
        EXPECT_FLOAT_EQ(at->quarter_size, 0.0625f);
        const double q = 0.125;
        EXPECT_EQ(at->center, Vec3(k.octant & 4 ? c + q : c - q, k.octant & 2 ? c + q : c - q,
                                   k.octant & 1 ? c + q : c - q));
    }
}

TEST(Octree, MaxLayerZeroNeverSubdivides) {
    VoxelOctoTree node = root(0, 20);
    int refits = 0;
    Vec3 last = Vec3::Zero();
    for (int i = 0; i < 21; ++i) {
        node.UpdateOctoTree(spread(i));
        // The centre moves only when a fit runs, so counting its changes counts the fits.
        if (node.initialised && node.plane.center != last) ++refits, last = node.plane.center;
    }
    EXPECT_FALSE(node.plane.planar);
    for (const auto& leaf : node.leaves) EXPECT_EQ(leaf, nullptr);
    EXPECT_FALSE(node.updating);  // stopped above max_points
    EXPECT_EQ(refits, 3);         // first fit at 6, refits at 12 and 18
}

TEST(Octree, NonPlanarRootSplitsItsPointsAmongChildren) {
    // Points on two levels of the voxel: not planar, so the first fit hands
    // them to the children of their octants.
    VoxelOctoTree mixed = root(2, 50, 7);
    for (int i = 0; i < 8; ++i) {
        pointWithVar a = flat(i);
        // Levels 0.1 and 0.4 lie on either side of the centre at 0.25, so each level gets four
        // points and no child can hold more than four.
        a.world_point.z() = i % 2 ? 0.1 : 0.4;
        mixed.UpdateOctoTree(a);
    }
    ASSERT_TRUE(mixed.initialised);
    EXPECT_FALSE(mixed.plane.planar);
    EXPECT_EQ(mixed.points.size(), 8u);  // the node keeps its own points
    std::size_t inChildren = 0;
    for (const auto& leaf : mixed.leaves)
        if (leaf) {
            inChildren += leaf->points.size();
            // The children count the points they are handed, and the count is not reset because
            // their own first fit does not run.
            EXPECT_EQ(leaf->added_since_fit, int(leaf->points.size()));
            EXPECT_FALSE(leaf->initialised);  // no child holds more than 7
        }
    EXPECT_EQ(inChildren, 8u);
}

}  // namespace
}  // namespace trelk
