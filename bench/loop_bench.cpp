// Pose-graph optimisation of loop closure at the default node cap (600) and at
// six times it (3600): a drifting walk of several laps with a loop edge at
// every fifth node of each revisit, optimised with the loop-closure defaults
// (25 iterations at most, Huber 0.3). A 200-node graph is also solved with
// the dense normal equations, to show what the sparse factorisation saves.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/odometry/loop/pose_graph.h"

using namespace talvex;

namespace {

// Laps of 100 nodes around a 10 m circle with a 0.4 degree yaw drift per
// step and some noise; loop edges join each node to the same place one lap
// earlier.
PoseGraph walk(int n) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int lap = 100;
    auto truth = [&](int i) {
        const double a = 2 * M_PI * i / lap;
        return SE3{expSO3({0, 0, a + M_PI / 2}), {10 * std::cos(a), 10 * std::sin(a), 0.001 * i}};
    };
    PoseGraph g;
    g.addNode(truth(0));
    for (int i = 1; i < n; ++i) {
        const SE3 err{expSO3({0.001 * noise(rng), 0.001 * noise(rng), 0.007 + 0.002 * noise(rng)}),
                      {0.01 * noise(rng), 0.01 * noise(rng), 0.005 * noise(rng)}};
        const SE3 rel = truth(i - 1).inverse().compose(truth(i)).compose(err);
        g.addEdge({i - 1, i, rel, 50, 50, false});
        g.addNode(g.nodes.back().compose(rel));
    }
    for (int i = lap; i < n; i += 5) g.addEdge({i - lap, i, truth(i - lap).inverse().compose(truth(i)), 40, 40, true});
    return g;
}

void optimise(benchmark::State& state, PoseGraphSolver solver) {
    const PoseGraph g = walk(int(state.range(0)));
    int64_t iterations = 0;
    for (auto _ : state) {
        LoopClosureStats stats;
        benchmark::DoNotOptimize(g.optimize(25, 0.3, stats, solver));
        iterations = stats.gnIterations;
    }
    state.counters["nodes"] = double(g.nodes.size());
    state.counters["edges"] = double(g.edges.size());
    state.counters["gn_iterations"] = double(iterations);
}

void BM_PoseGraphSparse(benchmark::State& state) { optimise(state, PoseGraphSolver::Sparse); }
void BM_PoseGraphDense(benchmark::State& state) { optimise(state, PoseGraphSolver::Dense); }

}  // namespace

BENCHMARK(BM_PoseGraphSparse)->Arg(200)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoseGraphDense)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);
