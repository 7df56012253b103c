// VARU's neighbour search alone, on one thread: the k = 10 neighbours of every
// point of a sweep-sized cloud (what preprocessing and sub-mapping ask for each
// sweep and sub-map), and single nearest-point queries off the cloud within a
// largest distance (the sub-map registration's). The cloud is rooms' walls,
// floor and ceiling as a sweep sees them: dense near the sensor, thin surfaces.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "platform/varu/knn.h"

namespace {

varu::Points4d sweepLike(size_t n, uint32_t seed) {
    std::mt19937 mt(seed);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), up(-0.4, 0.4), noise(-0.005, 0.005);
    varu::Points4d points;
    points.reserve(n);
    while (points.size() < n) {
        // A ray from the sensor to the first of a 6 x 4 room's sides, 2.5 m high.
        const double a = angle(mt), e = up(mt);
        const Eigen::Vector3d d(std::cos(a) * std::cos(e), std::sin(a) * std::cos(e), std::sin(e));
        double t = 1e9;
        for (double wall : {3.0, -3.0}) if (d.x() * wall > 0) t = std::min(t, wall / d.x());
        for (double wall : {2.0, -2.0}) if (d.y() * wall > 0) t = std::min(t, wall / d.y());
        if (d.z() > 0) t = std::min(t, 1.5 / d.z());
        if (d.z() < 0) t = std::min(t, -1.0 / d.z());
        const Eigen::Vector3d p = t * d + Eigen::Vector3d(noise(mt), noise(mt), noise(mt));
        points.emplace_back(p.x(), p.y(), p.z(), 1.0);
    }
    return points;
}

void BM_VaruKnnNeighbours(benchmark::State& state) {
    const varu::Points4d points = sweepLike(size_t(state.range(0)), 1);
    for (auto _ : state) benchmark::DoNotOptimize(varu::knn_neighbors(points, 10, 1));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VaruKnnNeighbours)->Arg(12000)->Arg(60000)->Unit(benchmark::kMillisecond);

void BM_VaruKdTreeNearest(benchmark::State& state) {
    const varu::Points4d target = sweepLike(60000, 2), queries = sweepLike(12000, 3);
    const varu::KdTree tree(target);
    for (auto _ : state) {
        size_t found = 0, idx;
        double d2;
        for (const auto& q : queries) found += tree.knn(q.head<3>(), 1, &idx, &d2, 0.25);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(queries.size()));
}
BENCHMARK(BM_VaruKdTreeNearest)->Unit(benchmark::kMillisecond);

void BM_VaruKdTreeBuild(benchmark::State& state) {
    const varu::Points4d points = sweepLike(60000, 4);
    for (auto _ : state) benchmark::DoNotOptimize(varu::KdTree(points));
}
BENCHMARK(BM_VaruKdTreeBuild)->Unit(benchmark::kMillisecond);

}  // namespace
