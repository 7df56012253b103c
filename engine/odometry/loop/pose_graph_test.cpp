#include "engine/odometry/loop/pose_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace talvex {
namespace {

SE3 poseOf(double yaw, const Vec3& t) { return {expSO3({0, 0, yaw}), t}; }

double poseDistance(const SE3& a, const SE3& b) {
    double d = norm(a.t - b.t);
    for (int j = 0; j < 3; ++j) d = std::max(d, norm(a.R.col(j) - b.R.col(j)));
    return d;
}

TEST(PoseGraph, TrivialGraphsComeBackUntouched) {
    struct Case {
        const char* name;
        int nodes;
        bool edge;
        int64_t maxIters;
    };
    const Case cases[] = {
        {"one node", 1, false, 25},
        {"nodes without edges", 4, false, 25},
        {"no iteration", 4, true, 0},
        {"negative iteration limit", 4, true, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseGraph g;
        for (int i = 0; i < c.nodes; ++i) g.addNode(poseOf(0.1 * i, {double(i), 0, 0}));
        if (c.edge) g.addEdge({0, 1, poseOf(0.3, {2, 0, 0}), 50, 50, false});
        LoopClosureStats stats;
        stats.gnIterations = 77;
        stats.finalCost = -1;
        const std::vector<SE3> out = g.optimize(c.maxIters, 0.3, stats);
        ASSERT_EQ(out.size(), g.nodes.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(poseDistance(out[i], g.nodes[i]), 0.0);
        EXPECT_EQ(stats.gnIterations, 77);
        EXPECT_EQ(stats.finalCost, -1);
    }
}

TEST(PoseGraph, ConsistentEdgesStopAfterOneStep) {
    PoseGraph g;
    for (int i = 0; i < 6; ++i) g.addNode(poseOf(0.2 * i, {double(i), 0.5 * i, 0.1 * i}));
    for (int i = 1; i < 6; ++i) g.addEdge({i - 1, i, g.nodes[size_t(i - 1)].inverse().compose(g.nodes[size_t(i)]), 50, 50, false});
    g.addEdge({0, 5, g.nodes[0].inverse().compose(g.nodes[5]), 50, 50, true});
    LoopClosureStats stats;
    const std::vector<SE3> out = g.optimize(25, 0.3, stats);
    EXPECT_EQ(stats.gnIterations, 1);
    EXPECT_LT(stats.finalCost, 1e-20);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_LT(poseDistance(out[i], g.nodes[i]), 1e-6);
}

// One iteration on two equal nodes and an edge expecting 3 m along x: the
// residual norm is 3, so a Huber threshold of 0.3 scales the weights by 0.1.
TEST(PoseGraph, HuberScalesLargeErrors) {
    struct Case {
        double huber;
        double cost;  // 1/2 * 50 * 9 * w
    };
    const Case cases[] = {{0.3, 22.5}, {1e9, 225.0}, {3.0, 225.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.huber);
        PoseGraph g;
        g.addNode(SE3::identity());
        g.addNode(SE3::identity());
        g.addEdge({0, 1, SE3{Mat3::identity(), {3, 0, 0}}, 50, 50, false});
        LoopClosureStats stats;
        const std::vector<SE3> out = g.optimize(1, c.huber, stats);
        EXPECT_EQ(stats.gnIterations, 1);
        EXPECT_NEAR(stats.finalCost, c.cost, 1e-9);
        // The prior holds node 0; node 1 moves towards the measurement.
        EXPECT_LT(norm(out[0].t), 1e-3);
        EXPECT_NEAR(out[1].t.x, 3.0, 1e-3);
    }
}

// A walk of `n` nodes, three laps of a circle, whose odometry edges drift in
// yaw, with loop edges at every revisit, some of them wrong (for the Huber
// weights).
PoseGraph driftedLoops(int n, double yawDrift, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<SE3> truth;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / (n / 3.0);
        truth.push_back(poseOf(a + M_PI / 2, {10 * std::cos(a), 10 * std::sin(a), 0.02 * i}));
    }
    PoseGraph g;
    SE3 est = truth[0];
    g.addNode(est);
    for (int i = 1; i < n; ++i) {
        const SE3 err{expSO3({0.002 * noise(rng), 0.002 * noise(rng), yawDrift + 0.003 * noise(rng)}),
                      {0.02 * noise(rng), 0.02 * noise(rng), 0.01 * noise(rng)}};
        const SE3 rel = truth[size_t(i - 1)].inverse().compose(truth[size_t(i)]).compose(err);
        g.addEdge({i - 1, i, rel, 50, 50, false});
        est = est.compose(rel);
        g.addNode(est);
    }
    const int lap = n / 3;
    for (int i = 0; i + lap < n; i += 7) {
        SE3 rel = truth[size_t(i)].inverse().compose(truth[size_t(i + lap)]);
        if (i % 5 == 0) rel = rel.compose(SE3{expSO3({0, 0, 0.4}), {1.5, -1, 0}});  // a false loop
        g.addEdge({i, i + lap, rel, 35, 35, true});
    }
    return g;
}

double worstDistance(const std::vector<SE3>& a, const std::vector<SE3>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, poseDistance(a[i], b[i]));
    return worst;
}

// Each Gauss-Newton step solved sparsely equals the dense solve of the same
// normal equations, from the start and from later linearisation points.
TEST(PoseGraph, SparseStepEqualsDenseStep) {
    const PoseGraph start = driftedLoops(240, 0.01, 4);
    for (int64_t before : {0, 2, 5}) {
        SCOPED_TRACE(before);
        PoseGraph g = start;
        LoopClosureStats ignored;
        if (before > 0) g.nodes = start.optimize(before, 0.3, ignored);
        LoopClosureStats sparseStats, denseStats;
        const std::vector<SE3> sparse = g.optimize(1, 0.3, sparseStats, PoseGraphSolver::Sparse);
        const std::vector<SE3> dense = g.optimize(1, 0.3, denseStats, PoseGraphSolver::Dense);
        EXPECT_EQ(sparseStats.gnIterations, 1);
        EXPECT_EQ(denseStats.gnIterations, 1);
        EXPECT_EQ(sparseStats.finalCost, denseStats.finalCost);
        EXPECT_LT(worstDistance(sparse, dense), 1e-9);
        EXPECT_GT(worstDistance(sparse, g.nodes), 1e-3);
    }
}

// Whole runs: the same iterations and cost. The poses agree to about 1e-7
// only, whatever the solver: the forward-difference Jacobians (step 1e-6)
// turn last-bit differences of the poses into 1e-8 differences of the steps.
TEST(PoseGraph, SparseRunFollowsDenseRun) {
    const PoseGraph g = driftedLoops(90, 0.004, 7);
    for (double huber : {0.3, 1e9}) {
        SCOPED_TRACE(huber);
        LoopClosureStats sparseStats, denseStats;
        const std::vector<SE3> sparse = g.optimize(25, huber, sparseStats, PoseGraphSolver::Sparse);
        const std::vector<SE3> dense = g.optimize(25, huber, denseStats, PoseGraphSolver::Dense);
        EXPECT_GT(sparseStats.gnIterations, 3);
        EXPECT_LT(sparseStats.gnIterations, 25);  // converged
        EXPECT_EQ(sparseStats.gnIterations, denseStats.gnIterations);
        EXPECT_NEAR(sparseStats.finalCost, denseStats.finalCost, 1e-9 * denseStats.finalCost);
        EXPECT_LT(worstDistance(sparse, dense), 1e-6);
        // The loops pulled the drifted end back.
        EXPECT_GT(poseDistance(sparse.back(), g.nodes.back()), 0.5);
    }
}

Keyframe keyframeAt(int64_t poseIndex, double time, const SE3& odom) {
    Keyframe k;
    k.poseIndex = poseIndex;
    k.time = time;
    k.odomPose = odom;
    return k;
}

TEST(PoseGraph, RepropagationFollowsKeyframeCorrections) {
    // Keyframes at poses 2 and 6 (times 2 and 6), and a repeated time at 8.
    const std::vector<Keyframe> kf = {keyframeAt(2, 2.0, SE3::identity()), keyframeAt(6, 6.0, SE3::identity()),
                                      keyframeAt(8, 6.0, SE3::identity())};
    const SE3 c0{Mat3::identity(), {0, 0, 0}};
    const SE3 c1{expSO3({0, 0, 0.4}), {2, 0, 0}};
    const SE3 c2{Mat3::identity(), {0, 4, 0}};
    std::vector<SE3> poses;
    std::vector<double> times;
    for (int q = 0; q < 10; ++q) {
        poses.push_back(SE3{Mat3::identity(), {double(q), 1, 0}});
        times.push_back(q);
    }
    const std::vector<SE3> out = repropagate(kf, {c0, c1, c2}, poses, times);
    ASSERT_EQ(out.size(), poses.size());
    struct Case {
        int q;
        SE3 correction;
    };
    const Case cases[] = {
        {0, c0},                          // before the first keyframe
        {2, c0},                          // at it
        {4, scaleSE3(c1, 0.5)},           // halfway in time between 2 and 6
        {6, c1},                          // start of the segment of equal times
        {7, c1},                          // equal times: weight 0
        {9, c2},                          // after the last keyframe
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_LT(poseDistance(out[size_t(c.q)], c.correction.compose(poses[size_t(c.q)])), 1e-12);
    }
}

}  // namespace
}  // namespace talvex
