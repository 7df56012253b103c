// Wall cells and segments of one storey at 1, 4 and 16 M points. Target: 16 M
// points in at most 2 s on 2 cores; the cell pass grows linearly with the
// points, the segment pass is bounded by the thinned cells.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_map.h"

namespace {

namespace P = talvex::Plan2D;

// A 24 x 12 m storey 3 m high: outer walls, a wall every 4 m along x and a
// corridor, with a fifth of the points on the floor and the ceiling.
talvex::PointCloud storey(int64_t n) {
    talvex::PointCloud c;
    c.x.reserve(size_t(n)), c.y.reserve(size_t(n)), c.z.reserve(size_t(n));
    uint64_t s = 42;
    auto u = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return float(double(s >> 11) / 9007199254740992.0);
    };
    for (int64_t i = 0; i < n; ++i) {
        const float r = u(), a = u(), z = 3 * u();
        float x, y, zz = z;
        if (r < 0.1f) x = 24 * a, y = 12 * u(), zz = 0;
        else if (r < 0.2f) x = 24 * a, y = 12 * u(), zz = 3;
        else if (r < 0.4f) x = 24 * a, y = u() < 0.5f ? 0 : 12;
        else if (r < 0.6f) x = 24 * a, y = u() < 0.5f ? 5 : 7;
        else x = 4 * float(int(u() * 7)), y = 12 * a;
        c.x.push_back(x), c.y.push_back(y), c.z.push_back(zz);
    }
    return c;
}

void BM_WallCells(benchmark::State& state) {
    const auto cloud = storey(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(P::wallMapFlags(cloud, 0, 3));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WallCells)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_WallCellsAndSegments(benchmark::State& state) {
    const auto cloud = storey(state.range(0));
    for (auto _ : state) {
        const auto cells = P::wallMapFlags(cloud, 0, 3);
        benchmark::DoNotOptimize(P::ransacSegments(cells.pts, cells.full));
    }
}
BENCHMARK(BM_WallCellsAndSegments)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
