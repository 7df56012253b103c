// The training datasets' bulk files. Targets: the seed points.ply written at
// least at half a plain copy's speed (ratio_vs_copy at least 0.5);
// points3D.txt at 150 MB/s or more; a street-view depth raster costing the
// same (ratio_20M_vs_5M within 0.8 .. 1.2) on a 20 M-point cloud as on a 5 M-point
// cloud of the same density around the camera.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include "bench/file_copy.h"
#include "bench/work_dir.h"
#include "engine/core/common/atomic_file.h"
#include "engine/exports/colmap_export.h"
#include "engine/exports/streetview_export.h"

namespace fs = std::filesystem;
using namespace talvex;
using quarlis::bench::workDir;

namespace {

double secondsOf(const std::function<void()>& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Points spread evenly over a slab `side` metres wide and 3 m high, centred
// on the origin, coloured.
PointCloud slab(size_t n, double side, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> xy(float(-side / 2), float(side / 2)), z(0, 3);
    std::uniform_int_distribution<int> c(1, 255);
    PointCloud cloud;
    cloud.x.resize(n);
    cloud.y.resize(n);
    cloud.z.resize(n);
    cloud.red.resize(n);
    cloud.green.resize(n);
    cloud.blue.resize(n);
    for (size_t i = 0; i < n; ++i) {
        cloud.x[i] = xy(rng);
        cloud.y[i] = xy(rng);
        cloud.z[i] = z(rng);
        cloud.red[i] = uint8_t(c(rng));
        cloud.green[i] = uint8_t(c(rng));
        cloud.blue[i] = uint8_t(c(rng));
    }
    return cloud;
}

// 190 000 coloured points along a walk: every one retained (stride 1).
void BM_SeedPointsPly(benchmark::State& state) {
    const PointCloud cloud = slab(190'000, 16, 1);
    Trajectory walk;
    for (int k = 0; k < 100; ++k) walk.push_back({double(k), {Mat3(), {-8 + 0.16 * k, 0, 1.5}}});
    const fs::path out = workDir() / "seed";
    fs::create_directories(out);
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] { ColmapExport::writeBrushDataset(out.string(), {}, walk, cloud, 500, 1000); });
    const size_t bytes = fs::file_size(out / "points.ply");
    state.counters["MB/s"] = double(bytes) / 1e6 * double(state.iterations()) / seconds;
    state.counters["copy_MB/s"] = quarlis::bench::copyMBps(bytes);
    state.counters["ratio_vs_copy"] = state.counters["MB/s"].value / state.counters["copy_MB/s"].value;
}
BENCHMARK(BM_SeedPointsPly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// points3D.txt of 5 M points, formatted and written (with the two small files).
void BM_Points3DText(benchmark::State& state) {
    const PointCloud cloud = slab(5'000'000, 60, 2);
    const fs::path out = workDir() / "model";
    fs::create_directories(out);
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] {
            std::vector<std::string> unwritten;
            ColmapExport::writeModel(out.string(), {}, {}, cloud, 10'000'000, unwritten);
        });
    state.counters["MB/s"] = double(fs::file_size(out / "points3D.txt")) / 1e6 * double(state.iterations()) / seconds;
}
BENCHMARK(BM_Points3DText)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// One depth raster from the middle of a 5 M-point and a 20 M-point slab of
// the same density (the larger one twice as wide); the grids are built once.
void BM_DepthRaster20Mvs5M(benchmark::State& state) {
    const PointCloud small = slab(5'000'000, 80, 3), large = slab(20'000'000, 160, 4);
    const ColmapExport::DepthGrid smallGrid(small), largeGrid(large);
    const SE3 w2c = SE3{Mat3(), {0, 0, 1.5}}.inverse();
    double tSmall = 0, tLarge = 0;
    for (auto _ : state) {
        tSmall += secondsOf([&] { benchmark::DoNotOptimize(ColmapExport::renderDepth(smallGrid, w2c)); });
        tLarge += secondsOf([&] { benchmark::DoNotOptimize(ColmapExport::renderDepth(largeGrid, w2c)); });
    }
    state.counters["ms_5M"] = tSmall * 1e3 / double(state.iterations());
    state.counters["ms_20M"] = tLarge * 1e3 / double(state.iterations());
    state.counters["ratio_20M_vs_5M"] = tLarge / tSmall;
}
BENCHMARK(BM_DepthRaster20Mvs5M)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
