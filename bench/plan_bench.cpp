// Wall cells and segments of one storey at 1, 4 and 16 M points. Target: 16 M
// points in at most 2 s on 2 cores; the cell pass grows linearly with the
// points, the segment pass is bounded by the thinned cells.
// The cleaning passes (regularisation to overshoot trimming, arcs included) on
// the ground storey of the two-storey scansim building and on a grid of rooms
// with 400 walls, one core. Targets: 50 ms and 1 s per call; the passes are
// quadratic in walls by design.
// Opening detection on the same storey at 1, 4 and 16 M points with 40 wall
// lines, 2 cores: linear in the points, target 16 M points in at most 1 s.
// Roof windows on a 16 M-point attic, 2 cores: target at most 0.5 s.
// The whole plan of the storey at 1, 4 and 16 M points, 2 cores: linear,
// target 16 M points in at most 3 s. One core: rooms on a grid at the
// 7,999,999-cell cap in at most 1 s, free heights over 16 M points in at most
// 0.4 s.
// The storeys of a two-storey building at 1, 4, 16 and 32 M points, 2 cores:
// linear, 32 M in at most 0.5 s. The plans of both storeys and their surface
// panels at 4 and 16 M points, 2 cores: the panels in at most 1.3 times the
// plans (each level is built once for its panels too); the plans' peak
// memory at most twice the cloud's positions.
// doduz_plan2d on scansim clouds (truth poses; the ground storey alone and
// both storeys) resampled to 1, 4, 16 and 32 M points, 2 cores: at most
// linear, 16 M points in at most 4 s, the peak memory at most twice the
// cloud's own arrays.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <cmath>

#include "bench/peak_memory.h"
#include "engine/core/common/parallel.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/plan/plan_detect.h"
#include "engine/plan/plan_level.h"
#include "engine/plan/ransac_segments.h"
#include "engine/plan/storeys.h"
#include "engine/plan/wall_map.h"
#include "talvex.h"
#include "testing/plan_scansim.h"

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
struct CleanInput {
    std::vector<P::Seg> segments;
    std::vector<P::Vec2> cells;
    std::vector<bool> full;
};

CleanInput scansimStorey() {
    const auto& st = quarlis::testing::planStorey(false, 0);
    P::WallCells wc = P::levelCells(st.cloud, float(st.truth.floorZ), float(st.truth.ceilZ), false);
    CleanInput in{P::ransacSegments(wc.pts, wc.full), std::move(wc.pts), std::move(wc.full)};
    const float angle = P::dominantAngle(in.segments), c = std::cos(angle), s = -std::sin(angle);
    P::turnPoints(in.cells, c, s);
    for (P::Seg& g : in.segments) {
        std::vector<P::Vec2> ends{g.a, g.b};
        P::turnPoints(ends, c, s);
        g = {ends[0], ends[1], 0};
    }
    return in;
}

// A 10 x 10 grid of 3 m rooms with 0.2 m walls, each face a segment, the
// walls stopping 0.3 m short of the crossings and each inner wall broken by a
// 0.9 m door: 400 walls once regularised.
CleanInput roomGrid() {
    CleanInput in;
    auto face = [&](P::Vec2 a, P::Vec2 b) {
        in.segments.push_back({a, b, 0});
        const float len = std::hypot(b.x - a.x, b.y - a.y);
        for (float t = 0; t <= len; t += 0.05f)
            in.cells.push_back({a.x + (b.x - a.x) * t / len, a.y + (b.y - a.y) * t / len}), in.full.push_back(true);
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
    return in;
}

void runClean(benchmark::State& state, const CleanInput& in) {
    // The passes run on the calling thread alone.
    size_t walls = 0;
    for (auto _ : state) {
        P::Regularized r = P::cleanWalls(in.segments, in.cells, in.full);
        benchmark::DoNotOptimize(P::detectArcs(in.cells, r.walls));
        P::trimOvershoots(r.walls, in.cells, 0.8f);
        benchmark::DoNotOptimize(P::bridgeWallGaps(r.walls));
        walls = r.walls.size();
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

// 20 lines along x and 20 along y over the storey, each its own wall line.
std::vector<P::Seg> fortyLines() {
    std::vector<P::Seg> walls;
    for (int k = 0; k < 20; ++k) walls.push_back({{0, 0.6f * float(k)}, {24, 0.6f * float(k)}, 0});
    for (int k = 0; k < 20; ++k) walls.push_back({{1.2f * float(k), 0}, {1.2f * float(k), 12}, 0});
    return walls;
}

void BM_Openings(benchmark::State& state) {
    const auto cloud = storey(state.range(0));
    const auto walls = fortyLines();
    talvex::setProcessorCountForTesting(2);
    for (auto _ : state) benchmark::DoNotOptimize(P::detectOpenings(cloud, 1, 0, walls, 0, 3));
    talvex::setProcessorCountForTesting(0);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Openings)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
    ->UseRealTime();

// An 18 x 10 m attic: a roof pitched 1:2 from knee walls 1.6 m high to the
// ridge along y = 5, two unscanned roof windows, the floor and the walls.
talvex::PointCloud attic(int64_t n) {
    talvex::PointCloud c;
    c.x.reserve(size_t(n)), c.y.reserve(size_t(n)), c.z.reserve(size_t(n));
    uint64_t s = 7;
    auto u = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return float(double(s >> 11) / 9007199254740992.0);
    };
    auto roof = [](float y) { return 1.6f + 0.5f * std::min(y, 10 - y); };
    while (int64_t(c.x.size()) < n) {
        const float r = u(), x = 18 * u(), y = 10 * u();
        float z;
        if (r < 0.6f) {
            if ((x > 3 && x < 4.2f && y > 1.6f && y < 2.6f) || (x > 10 && x < 10.8f && y > 7.4f && y < 8.6f)) continue;
            z = roof(y);
        } else if (r < 0.8f) {
            z = 0;
        } else {
            const float side = u();
            const float wx = side < 0.5f ? (side < 0.25f ? 0.0f : 18.0f) : x, wy = side < 0.5f ? y : (side < 0.75f ? 0.0f : 10.0f);
            c.x.push_back(wx), c.y.push_back(wy), c.z.push_back(roof(wy) * u());
            continue;
        }
        c.x.push_back(x), c.y.push_back(y), c.z.push_back(z);
    }
    return c;
}

void BM_RoofWindows(benchmark::State& state) {
    const auto cloud = attic(state.range(0));
    talvex::setProcessorCountForTesting(2);
    size_t found = 0;
    for (auto _ : state) found = P::detectRoofWindows(cloud, 1, 0, 0, 4).size();
    talvex::setProcessorCountForTesting(0);
    state.counters["windows"] = double(found);
}
BENCHMARK(BM_RoofWindows)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Build(benchmark::State& state) {
    const auto cloud = storey(state.range(0));
    talvex::setProcessorCountForTesting(2);
    size_t walls = 0;
    for (auto _ : state) {
        const auto plan = P::build(cloud, 0, 3, true);
        walls = plan ? plan->walls.size() : 0;
    }
    talvex::setProcessorCountForTesting(0);
    state.counters["walls"] = double(walls);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Build)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
    ->UseRealTime();

// A 168 m square of 12 m rooms: 2807 x 2807 cells of 6 cm with the margin,
// just under the cap.
void BM_RoomsAtTheCellCap(benchmark::State& state) {
    std::vector<P::Vec2> points;
    std::vector<std::vector<P::Vec2>> lines;
    for (int k = 0; k <= 14; ++k) {
        const float c = 12.0f * float(k);
        lines.push_back({{c, 0}, {c, 168}});
        lines.push_back({{0, c}, {168, c}});
    }
    for (int k = 0; k < 400; ++k) points.push_back({0.42f * float(k), 0}), points.push_back({0.42f * float(k), 168});
    talvex::setProcessorCountForTesting(1);
    size_t rooms = 0;
    for (auto _ : state) rooms = P::detectRooms(points, lines, 0.06f, 1, 1.0f).size();
    talvex::setProcessorCountForTesting(0);
    state.counters["rooms"] = double(rooms);
}
BENCHMARK(BM_RoomsAtTheCellCap)->Unit(benchmark::kMillisecond);

void BM_HeightStats(benchmark::State& state) {
    const auto cloud = storey(state.range(0));
    talvex::setProcessorCountForTesting(1);
    for (auto _ : state) benchmark::DoNotOptimize(P::heightStats(cloud, 1, 0, 0, 3));
    talvex::setProcessorCountForTesting(0);
}
BENCHMARK(BM_HeightStats)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Two of the storeys above, the second 3.2 m up.
talvex::PointCloud twoStoreys(int64_t n) {
    talvex::PointCloud c = storey(n / 2);
    const size_t half = c.x.size();
    c.x.resize(2 * half), c.y.resize(2 * half), c.z.resize(2 * half);
    for (size_t i = 0; i < half; ++i) c.x[half + i] = c.x[i], c.y[half + i] = c.y[i], c.z[half + i] = c.z[i] + 3.2f;
    return c;
}

void BM_DetectAllLevels(benchmark::State& state) {
    const auto cloud = twoStoreys(state.range(0));
    talvex::setProcessorCountForTesting(2);
    size_t levels = 0;
    for (auto _ : state) levels = P::detectAllLevels(cloud, 0, 6.2f).size();
    talvex::setProcessorCountForTesting(0);
    state.counters["levels"] = double(levels);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DetectAllLevels)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Arg(32 << 20)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)->UseRealTime();

void BM_BuildAll(benchmark::State& state) {
    const auto cloud = twoStoreys(state.range(0));
    talvex::setProcessorCountForTesting(2);
    size_t plans = 0;
    double peak = 0;
    for (auto _ : state) peak = quarlis::bench::peakRiseMiBOf([&] { plans = P::buildAll(cloud).size(); });
    talvex::setProcessorCountForTesting(0);
    state.counters["plans"] = double(plans);
    // Target: at most 2 (the peak over the cloud's positions).
    state.counters["peakOverPositions"] = peak / (12.0 * double(cloud.x.size()) / 1048576.0);
}
BENCHMARK(BM_BuildAll)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SurfacePanels(benchmark::State& state) {
    const auto cloud = twoStoreys(state.range(0));
    talvex::setProcessorCountForTesting(2);
    size_t bytes = 0;
    for (auto _ : state) bytes = P::surfacePanelsJson(cloud).size();
    talvex::setProcessorCountForTesting(0);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SurfacePanels)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scansim storeys' points taken evenly down to n, or repeated up to n
// with each copy shifted by a few millimetres so that no two points coincide.
talvex::PointCloud scansimCloud(bool bothStoreys, int64_t n) {
    talvex::PointCloud base = quarlis::testing::planStorey(false, 0).cloud;
    if (bothStoreys) {
        const talvex::PointCloud& up = quarlis::testing::planStorey(false, 1).cloud;
        base.x.insert(base.x.end(), up.x.begin(), up.x.end());
        base.y.insert(base.y.end(), up.y.begin(), up.y.end());
        base.z.insert(base.z.end(), up.z.begin(), up.z.end());
    }
    const int64_t m = base.count();
    talvex::PointCloud c;
    c.x.resize(size_t(n)), c.y.resize(size_t(n)), c.z.resize(size_t(n));
    uint64_t s = 5;
    for (int64_t k = 0; k < n; ++k) {
        const int64_t i = n <= m ? int64_t(double(k) * double(m) / double(n)) : k % m;
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const float d = n > m && k >= m ? float(double(s >> 40) / 16777216.0 - 0.5) * 0.006f : 0.0f;
        c.x[size_t(k)] = base.x[size_t(i)] + d, c.y[size_t(k)] = base.y[size_t(i)] - d, c.z[size_t(k)] = base.z[size_t(i)];
    }
    return c;
}

void BM_Plan2dEntry(benchmark::State& state) {
    const bool both = state.range(1) != 0;
    const int64_t h = talvex::CloudStore::add(scansimCloud(both, state.range(0)));
    talvex::setProcessorCountForTesting(2);
    std::vector<char> buf(1 << 20);
    int32_t length = 0;
    double peak = 0;
    for (auto _ : state)
        peak = quarlis::bench::peakRiseMiBOf([&] {
            length = doduz_plan2d(h, buf.data(), int32_t(buf.size()));
            if (length >= int32_t(buf.size())) {
                buf.resize(size_t(length) + 1);
                length = doduz_plan2d(h, buf.data(), int32_t(buf.size()));
            }
        });
    talvex::setProcessorCountForTesting(0);
    talvex::CloudStore::remove(h);
    state.counters["length"] = double(length);
    // Target: at most 2 (the peak over the cloud's x, y, z).
    state.counters["peakOverCloud"] = peak / (12.0 * double(state.range(0)) / 1048576.0);
}
BENCHMARK(BM_Plan2dEntry)->ArgsProduct({{1 << 20, 4 << 20, 16 << 20, 32 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
