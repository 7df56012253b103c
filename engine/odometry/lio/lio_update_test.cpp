/*
 * Checks the point-to-plane correction of the lidar filter, from a single residual up to the full
 * iterated update. One test compares the row from planeRow with finite differences. The others
 * insert points into odo.map, set the filter's state, call iteratedUpdate and judge the result by
 * the information gained, by the pose error, or against a reference rebuilt here from
 * nearestWithNormal, planeRow and solveSPDn. The map has to be filled before the update, since
 * matches come from it. lastMatched belongs to the class rather than to one object, so each check
 * reads it right after the update it concerns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/odometry/icp/icp_test_scenes.h"
#include "engine/odometry/lio/lio_odometry.h"

namespace talvex {
namespace {

using namespace lio;

// The matrix is one flat row-major array, so row i starts at i * kDim; the index is right only for
// kDim by kDim matrices.
double at(const Matrix& A, int i, int j) { return A[size_t(i) * kDim + size_t(j)]; }

// The scan holds its coordinates in three parallel arrays; the length of x sets the count, so y
// and z must be at least as long.
std::vector<Vec3> localPoints(const LidarScan& s) {
    std::vector<Vec3> out;
    for (size_t j = 0; j < s.x.size(); ++j) out.push_back({s.x[j], s.y[j], s.z[j]});
    return out;
}

// A floor patch z = 0 and a wall patch x = 10 on a 0.25 m grid (exact in
// binary), at most 16 points per 1 m voxel.
std::vector<Vec3> floorAndWall() {
    // Each patch has 9 by 9 points: the floor covers -0.5 to 1.5 in x and y, the wall -0.5 to 1.5
    // in y and 1.5 to 3.5 in z. They lie 8.5 m apart, so a 0.5 m search can reach only one of
    // them.
    std::vector<Vec3> pts;
    for (int i = -2; i <= 6; ++i)
        for (int j = -2; j <= 6; ++j) {
            pts.push_back({i * 0.25, j * 0.25, 0});
            pts.push_back({10, i * 0.25, 2 + j * 0.25});
        }
    return pts;
}

// The residual's derivative against the body-side rotation error and the
// position error, against central differences of the residual itself.
TEST(LioUpdate, PlaneRowMatchesNumericalDifferences) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    auto vec = [&](double s) { return Vec3{u(rng) * s, u(rng) * s, u(rng) * s}; };
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        const Mat3 R = expSO3(vec(2.5));
        // The map point m is the transformed q shifted by up to 0.3 per axis, so the residual is
        // generally not zero and the derivative is tested away from a perfect match.
        const Vec3 p = vec(10), q = vec(20), m = R.apply(q) + p + vec(0.3);
        Vec3 n = vec(1);
        n = n / norm(n);
        const LioOdometry::PlaneRow row = LioOdometry::planeRow(R, p, q, m, n);
        EXPECT_NEAR(row.r, dot(n, R.apply(q) + p - m), 1e-12);
        const double eps = 1e-6;
        // These six components are the rotation and position part of the error state. Perturbing
        // through boxplus ties the row to the convention with which the filter applies its
        // corrections; a row built for a world-side rotation error would fail here.
        for (int k = 0; k < 6; ++k) {
            ErrorState dx{};
            dx[size_t(k)] = eps;
            NominalState plus, minus;
            plus.R = minus.R = R;
            plus.p = minus.p = p;
            plus.boxplus(dx);
            // Only component k is ever nonzero, so overwriting it turns the forward step into the
            // backward one.
            dx[size_t(k)] = -eps;
            minus.boxplus(dx);
            const double numeric = (LioOdometry::planeRow(plus.R, plus.p, q, m, n).r -
                                    LioOdometry::planeRow(minus.R, minus.p, q, m, n).r) /
                                   (2 * eps);
            EXPECT_NEAR(row.J[k], numeric, 1e-6 * (1 + std::fabs(numeric))) << "component " << k;
        }
    }
}

// One source point against a flat patch, covariance pass only: the
// information it adds is its weight times J J^T.
TEST(LioUpdate, OnePointMatchingAndWeight) {
    // The expected weight is min(1, kScale / |r|), and the floor also gets the factor 1 + boost. A
    // floor residual of 0.2 with a kernel of 0.1 gives 0.5; a residual of 0.05 with a boost of 2
    // gives 1 * 3 = 3.
    struct Case {
        const char* name;
        Vec3 point;      // body frame = world frame (identity state)
        double boost;    // lioVerticalBoost
        bool matched;
        int infoIndex;   // diagonal entry that holds the weight (n = +-e_axis)
        double weight;   // times sigma2
    };
    // Each point lies straight off a grid point along the normal, so its search distance equals
    // its plane residual: (0.5, 0.5, 0.4375) is 0.4375 from (0.5, 0.5, 0). The heights 0.5 and
    // 0.4375 are exact in binary, so rounding cannot move them across the distance limit.
    const Case cases[] = {
        {"floor, small residual", {0.5, 0.5, 0.05}, 0, true, kPos + 2, 1.0},
        {"floor, residual at the kernel", {0.5, 0.5, 0.1}, 0, true, kPos + 2, 1.0},
        {"floor, residual twice the kernel", {0.5, 0.5, 0.2}, 0, true, kPos + 2, 0.5},
        {"floor, boosted", {0.5, 0.5, 0.05}, 2, true, kPos + 2, 3.0},
        {"wall, boost ignored", {10.0625, 0.5, 2.5}, 2, true, kPos + 0, 1.0},
        {"wall, residual twice the kernel", {9.8, 0.5, 2.5}, 0, true, kPos + 0, 0.5},
        {"exactly at the correspondence distance", {0.5, 0.5, 0.5}, 0, false, kPos + 2, 0},
        {"just inside it", {0.5, 0.5, 0.4375}, 0, true, kPos + 2, 0.1 / 0.4375},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LioOdometry::Config cfg;
        cfg.mapVoxelSize = 1.0;  // the 0.5 m search stays inside the neighbourhood
        cfg.maxCorrDistance = 0.5;
        cfg.lioVerticalBoost = c.boost;
        cfg.maxIESKFIters = 0;
        LioOdometry odo(cfg);
        odo.map.insert(floorAndWall());
        LioFilter f;
        // The update overwrites f.P, so the prior has to be copied first.
        const Matrix prior = f.P;
        const double sigma2 = 0.0004, kScale = 0.1;
        odo.iteratedUpdate(f, {c.point}, sigma2, kScale);
        EXPECT_EQ(f.x.p, Vec3(0, 0, 0));  // no iteration: the state stays
        const Matrix before = *invSPD(prior, kDim), after = *invSPD(f.P, kDim);
        // Inverse covariances add, so the difference is what the point contributed. J is +-1 along
        // the normal's axis, which makes the gain weight / sigma2; the factor sigma2 below
        // recovers the weight.
        const double added = at(after, c.infoIndex, c.infoIndex) - at(before, c.infoIndex, c.infoIndex);
        EXPECT_NEAR(added * sigma2, c.weight, 1e-6 * (1 + c.weight));
        // Nothing reaches velocity, biases or gravity directly.
        for (int i = kVel; i < kDim; ++i) EXPECT_NEAR(at(after, i, i), at(before, i, i), 1e-6 * at(before, i, i));
    }

    LioOdometry::Config cfg;
    cfg.mapVoxelSize = 1.0;
    cfg.maxIESKFIters = 1;
    LioOdometry odo(cfg);
    odo.map.insert(floorAndWall());
    LioFilter f;
    // A count that the update cannot produce from two points, so a value left unwritten would fail
    // the check.
    LioOdometry::lastMatched = 99;
    // The points hang 0.5 and 0.25 above floor grid points. With the default correspondence
    // distance only the nearer one may count.
    odo.iteratedUpdate(f, {{0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}}, 0.0004, 0.1);
    EXPECT_EQ(LioOdometry::lastMatched, 1);
}

// Shared scene for the tests on realistic data. Call build before using source, which is empty
// until then.
struct RoomFixture {
    icptest::Scene scene = icptest::twoRooms();
    SE3 truth{expSO3({0.05, -0.03, 0.7}), {4.0, 3.0, 1.4}};
    LioOdometry::Config cfg;
    std::vector<Vec3> source;

    // The map holds three sweeps taken near the true pose; the source is a
    // fourth sweep at the true pose, downsampled, in the body frame.
    void build(LioOdometry& odo) {
        // The generator restarts from the same seed in each build, so every odometry built from
        // the fixture gets the same map and the same source.
        std::mt19937 rng(7);
        const SE3 around[] = {{expSO3({0, 0, 0.5}), {3.6, 2.8, 1.4}},
                              {expSO3({0, 0.05, 1.0}), {4.4, 3.3, 1.3}},
                              {expSO3({0.03, 0, 0.2}), {4.1, 2.6, 1.5}}};
        for (const SE3& pose : around) {
            std::vector<Vec3> world;
            // Each sweep is thinned in its own sensor frame and only then moved to the world, as
            // the source is thinned in the body frame.
            for (const Vec3& q : voxelDownsample(localPoints(icptest::sweepAt(scene, pose, 0, {}, 0.003, rng)),
                                                 cfg.sourceVoxelSize))
                world.push_back(pose.apply(q));
            odo.map.insert(world);
        }
        source = voxelDownsample(localPoints(icptest::sweepAt(scene, truth, 0, {}, 0.003, rng)), cfg.sourceVoxelSize);
    }
};

TEST(LioUpdate, IteratedUpdateOnARoom) {
    RoomFixture room;
    const double sigma2 = 0.02 * 0.02, kScale = 0.1;
    const SE3 offset{expSO3({0.015, -0.01, 0.03}), {0.06, -0.05, 0.04}};

    {
        SCOPED_TRACE("converges from an offset prior");
        LioOdometry odo(room.cfg);
        room.build(odo);
        LioFilter f;
        // Composed on the right, the offset is expressed in the true body frame, not along the
        // world axes.
        const SE3 start = room.truth.compose(offset);
        f.x.R = start.R;
        f.x.p = start.t;
        odo.iteratedUpdate(f, room.source, sigma2, kScale);
        // Normals fitted across edges leave a small bias (a few milliradians
        // from the true pose on this scene); the 2 degree, 9 cm offset is gone.
        EXPECT_LT(norm(f.x.p - room.truth.t), 0.005);
        // The logarithm of the relative rotation is a rotation vector; its length is the remaining
        // angle in radians.
        EXPECT_LT(norm(logSO3(room.truth.R.transpose().mul(f.x.R))), 0.006);
        EXPECT_GT(LioOdometry::lastMatched, int64_t(room.source.size() / 2));
        // The posterior is tighter than the prior in rotation and position.
        for (int i = 0; i < 6; ++i) EXPECT_LT(f.P[size_t(i) * kDim + size_t(i)], 0.01 * 0.1);
    }
    {
        SCOPED_TRACE("one iteration is one information-form step");
        LioOdometry::Config cfg = room.cfg;
        cfg.maxIESKFIters = 1;
        LioOdometry odo(cfg);
        room.build(odo);
        LioFilter f;
        const SE3 start = room.truth.compose(offset);
        f.x.R = start.R;
        f.x.p = start.t;
        f.x.v = {0.3, 0, 0};
        // The same step assembled here from the public pieces.
        Matrix A = *invSPD(f.P, kDim);
        // No prior term is needed: the first step is linearised at the prior state itself, where
        // the deviation from the prior is zero.
        std::vector<double> rhs(kDim, 0.0);
        int64_t matched = 0;
        for (const Vec3& q : room.source) {
            const auto hit = odo.map.nearestWithNormal(f.x.R.apply(q) + f.x.p, cfg.maxCorrDistance);
            if (!hit || !hit->normal) continue;
            ++matched;
            const LioOdometry::PlaneRow row = LioOdometry::planeRow(f.x.R, f.x.p, q, hit->point, *hit->normal);
            // Beyond the kernel the weight falls as 1 / |r|, so a residual of 0.2 with kScale 0.1
            // counts half. No vertical boost appears here, so the reference fits only a config
            // whose boost adds nothing.
            const double h = std::fabs(row.r) <= kScale ? 1 : kScale / std::fabs(row.r);
            const double w = h / sigma2;
            for (int i = 0; i < 6; ++i) {
                rhs[size_t(i)] -= w * row.J[i] * row.r;
                for (int j = 0; j < 6; ++j) A[size_t(i) * kDim + size_t(j)] += w * row.J[i] * row.J[j];
            }
        }
        // The system has the full kDim size although measurements fill only the top-left 6 by 6
        // block, so prior correlations can carry the correction into the other states.
        const std::vector<double> delta = *solveSPDn(A, rhs, kDim);
        NominalState expected = f.x;
        expected.boxplus(delta);
        odo.iteratedUpdate(f, room.source, sigma2, kScale);
        EXPECT_EQ(LioOdometry::lastMatched, matched);
        EXPECT_LT(norm(f.x.p - expected.p), 1e-9);
        EXPECT_LT(norm(f.x.v - expected.v), 1e-9);
        EXPECT_LT(norm(logSO3(expected.R.transpose().mul(f.x.R))), 1e-9);
    }
    {
        SCOPED_TRACE("no correspondence leaves state and covariance");
        LioOdometry odo(room.cfg);
        room.build(odo);
        LioFilter f;
        // Far beyond the room, so no source point finds a map point within the search distance.
        f.x.p = {500, 500, 500};
        f.predict({0.01, 0, 0}, {0.1, 0, 9.8}, 0.01);  // some correlations
        const LioFilter before = f;
        // Covers both ways to have no match: no points at all, and points with nothing near them.
        // The filter is not reset in between, so the second update starts from the result of the
        // first.
        for (const std::vector<Vec3>& src : {std::vector<Vec3>{}, room.source}) {
            LioOdometry::lastMatched = 7;
            odo.iteratedUpdate(f, src, sigma2, kScale);
            EXPECT_EQ(LioOdometry::lastMatched, 0);
            EXPECT_EQ(f.x.boxminus(before.x), ErrorState{});
            for (size_t k = 0; k < f.P.size(); ++k) EXPECT_NEAR(f.P[k], before.P[k], 1e-12 * (1 + std::fabs(before.P[k])));
        }
    }
}

// The update carries each point's last search into its later passes; the
// result must be the one of a fresh map search at every pass. The reference
// here searches afresh each time.
TEST(LioUpdate, EveryPassMatchesAFreshSearch) {
    RoomFixture room;
    const double sigma2 = 0.02 * 0.02, kScale = 0.1;
    // In the last case the offset is about 0.088 m, longer than the 0.06 m limit, so points can
    // gain or lose their match as the state moves between passes.
    struct Case {
        const char* name;
        SE3 offset;
        double maxCorr;
    };
    const Case cases[] = {
        {"small offset", {expSO3({0.004, -0.003, 0.006}), {0.02, -0.01, 0.015}}, 0.5},
        {"large offset", {expSO3({0.02, -0.015, 0.05}), {0.12, -0.08, 0.06}}, 0.5},
        {"short correspondence distance", {expSO3({0.01, 0.01, -0.03}), {-0.05, 0.07, 0.02}}, 0.06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LioOdometry::Config cfg = room.cfg;
        cfg.maxCorrDistance = c.maxCorr;
        cfg.maxIESKFIters = 6;
        LioOdometry odo(cfg);
        room.build(odo);
        LioFilter f;
        const SE3 start = room.truth.compose(c.offset);
        f.x.R = start.R;
        f.x.p = start.t;
        f.predict({0.02, -0.01, 0.03}, {0.2, -0.1, 9.9}, 0.05);  // some correlations

        // Copied after predict, so the reference and the real update start from the same state and
        // correlated covariance.
        LioFilter expected = f;
        // The prior information is inverted once and reused in each pass; feeding an updated
        // covariance back in would count the same measurements repeatedly.
        const Matrix Pinv = *invSPD(f.P, kDim);
        // Returns the prior information plus the sum of w J J^T at state x. It also resets and
        // fills b with the sum of w J r and counts the matches, so b and matched describe the
        // latest call only.
        auto information = [&](const NominalState& x, std::vector<double>& b, int64_t& matched) {
            Matrix A = Pinv;
            b.assign(6, 0.0);
            matched = 0;
            for (const Vec3& q : room.source) {
                const auto hit = odo.map.nearestWithNormal(x.R.apply(q) + x.p, cfg.maxCorrDistance);
                if (!hit || !hit->normal) continue;
                ++matched;
                const LioOdometry::PlaneRow row = LioOdometry::planeRow(x.R, x.p, q, hit->point, *hit->normal);
                const double h = std::fabs(row.r) <= kScale ? 1 : kScale / std::fabs(row.r);
                const double w = h / sigma2;
                for (int i = 0; i < 6; ++i) {
                    b[size_t(i)] += w * row.J[i] * row.r;
                    for (int j = 0; j < 6; ++j) A[size_t(i) * kDim + size_t(j)] += w * row.J[i] * row.J[j];
                }
            }
            return A;
        };
        const NominalState x0 = expected.x;
        int64_t matched = 0;
        int iterations = 0;
        std::vector<double> b;
        for (int it = 0; it < cfg.maxIESKFIters; ++it) {
            const Matrix A = information(expected.x, b, matched);
            const ErrorState dx = expected.x.boxminus(x0);
            // The step minimises prior and measurement cost together, so the right side is -(Pinv
            // * dx) - b. dx is zero in the first pass; later it pulls the state back towards x0,
            // and without it the prior would lose its hold as passes go on.
            std::vector<double> rhs = matVec(Pinv, std::vector<double>(dx.begin(), dx.end()), kDim);
            for (double& v : rhs) v = -v;
            for (int k = 0; k < 6; ++k) rhs[size_t(k)] -= b[size_t(k)];
            const std::vector<double> delta = *solveSPDn(A, rhs, kDim);
            expected.x.boxplus(delta);
            ++iterations;
            double n2 = 0;
            for (double v : delta) n2 += v * v;
            // The test comes after the step is applied, so the last small step is kept. The
            // stopping rule must agree with the one in iteratedUpdate, or the two end on different
            // states.
            if (std::sqrt(n2) < 0.0001) break;
        }
        // The covariance is formed from a further search at the final state. Its count is kept
        // apart because lastMatched is compared with that of the last iteration.
        int64_t finalMatched = 0;
        expected.P = *invSPD(information(expected.x, b, finalMatched), kDim);
        matSymmetrize(expected.P, kDim);

        odo.iteratedUpdate(f, room.source, sigma2, kScale);
        // With a single iteration there would be little carried search to compare against a fresh
        // one.
        EXPECT_GT(iterations, 1);
        EXPECT_EQ(LioOdometry::lastMatched, matched);
        const ErrorState d = f.x.boxminus(expected.x);
        for (int k = 0; k < kDim; ++k) EXPECT_NEAR(d[size_t(k)], 0.0, 1e-12) << k;
        for (size_t k = 0; k < f.P.size(); ++k) EXPECT_NEAR(f.P[k], expected.P[k], 1e-12 * (1 + std::fabs(expected.P[k])));
    }
}

// Points on one wall observe one translation and two rotations; the other
// directions keep their prior exactly.
TEST(LioUpdate, OneWallKeepsUnobservedDirections) {
    LioOdometry::Config cfg;
    LioOdometry odo(cfg);
    std::vector<Vec3> wall, source;
    for (int i = -20; i <= 20; ++i)
        for (int j = 0; j <= 20; ++j) wall.push_back({3.0, i * 0.05, j * 0.05});
    odo.map.insert(wall);
    // The source stays inside the mapped patch, within 0.88 of the 1.0 limits, and has its own
    // spacing, so points rarely face a map point directly. Every point is 0.03 off the plane.
    for (int i = -8; i <= 8; ++i)
        for (int j = 1; j <= 8; ++j) source.push_back({3.03, i * 0.11, j * 0.11});
    LioFilter f;
    const LioFilter before = f;
    odo.iteratedUpdate(f, source, 0.0004, 0.1);
    EXPECT_NEAR(f.x.p.x, -0.03, 0.002);  // the wall is pulled back onto the map
    // The normal has no y or z part, so these components get no correction at all and can be
    // compared exactly.
    EXPECT_EQ(f.x.p.y, 0.0);
    EXPECT_EQ(f.x.p.z, 0.0);
    // Rotation about the wall normal and the in-plane translations.
    for (int i : {kRot + 0, kPos + 1, kPos + 2})
        EXPECT_NEAR(at(f.P, i, i), at(before.P, i, i), 1e-8 * at(before.P, i, i)) << i;
    // Rotations about y and z tilt the wall, which the spread of the points in z and y reveals.
    for (int i : {kRot + 1, kRot + 2, kPos + 0}) EXPECT_LT(at(f.P, i, i), 0.1 * at(before.P, i, i)) << i;
}

}  // namespace
}  // namespace talvex
