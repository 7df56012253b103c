// Wall cells and segments of one storey at 1, 4 and 16 M points. Target: 16 M
// points in at most 2 s on 2 cores; the cell pass grows linearly with the
// points, the segment pass is bounded by the thinned cells.
// The cleaning passes (regularisation to overshoot trimming) on the ground
// storey of the two-storey scansim building and on a grid of rooms with 400
// walls, one core. Targets: 50 ms and 1 s per call; the passes are quadratic
// in walls by design.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <cmath>

#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_map.h"
#include "testing/plan_scansim.h"
#include "testing/plan_steps.h"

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

// Segments and cells of a storey in the plan frame, as the cleaning passes
// receive them.
quarlis::testing::WallSteps scansimStorey() {
    const auto& st = quarlis::testing::planStorey(false, 0);
    quarlis::testing::WallSteps steps = quarlis::testing::runWallSteps(st.cloud, float(st.truth.floorZ),
                                                                       float(st.truth.ceilZ));
    steps.walls.clear(), steps.doors.clear(), steps.bridges.clear();
    return steps;
}

// A 10 x 10 grid of 3 m rooms with 0.2 m walls, each face a segment, the
// walls stopping 0.3 m short of the crossings and each inner wall broken by a
// 0.9 m door: 400 walls once regularised.
quarlis::testing::WallSteps roomGrid() {
    quarlis::testing::WallSteps steps;
    auto face = [&](P::Vec2 a, P::Vec2 b) {
        steps.segments.push_back({a, b, 0});
        const float len = std::hypot(b.x - a.x, b.y - a.y);
        for (float t = 0; t <= len; t += 0.05f)
            steps.cells.push_back({a.x + (b.x - a.x) * t / len, a.y + (b.y - a.y) * t / len}), steps.full.push_back(true);
    };
    for (int line = 0; line <= 10; ++line)
        for (int span = 0; span < 10; ++span) {
            const float c = 3.0f * float(line), s0 = 3.0f * float(span) + 0.3f, s1 = s0 + 2.4f;
            const bool inner = line > 0 && line < 10;
            for (float side : {-0.1f, 0.1f}) {
                const float o = c + side;
                if (inner) {
                    face({s0, o}, {s0 + 0.75f, o}), face({s0 + 1.65f, o}, {s1, o});
                    face({o, s0}, {o, s0 + 0.75f}), face({o, s0 + 1.65f}, {o, s1});
                } else {
                    face({s0, o}, {s1, o}), face({o, s0}, {o, s1});
                }
            }
        }
    steps.stage = "segments";
    return steps;
}

void runClean(benchmark::State& state, const quarlis::testing::WallSteps& input) {
    // The passes run on the calling thread alone.
    size_t walls = 0;
    for (auto _ : state) {
        quarlis::testing::WallSteps steps = input;
        quarlis::testing::cleanWalls(steps);
        walls = steps.walls.size();
    }
    state.counters["walls"] = double(walls);
}

void BM_CleanWallsScansimStorey(benchmark::State& state) {
    static const auto input = scansimStorey();
    runClean(state, input);
}
BENCHMARK(BM_CleanWallsScansimStorey)->Unit(benchmark::kMillisecond);

void BM_CleanWallsGrid400(benchmark::State& state) {
    static const auto input = roomGrid();
    runClean(state, input);
}
BENCHMARK(BM_CleanWallsGrid400)->Unit(benchmark::kMillisecond);

}  // namespace
