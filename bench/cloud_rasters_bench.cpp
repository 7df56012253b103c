// The cloud rasters at their largest. The ortho over 20 M points beside one
// read of the same arrays (target: at most 3 times the read); the ground
// relief at 4001 x 3001 pixels beside its numpy/scipy reference
// (testing/ground_relief_reference.py, timed after loading; target: faster).
#include "app/common/cloud_rasters.h"
#include "app/home/ground_relief.h"
#include "engine/core/common/numfmt.h"
#include "testing/build_paths.h"
#include "testing/peers.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using namespace quarlis::app;

// A 40 x 30 m storey: random points over the floor, the walls and furniture
// heights, in cloud order by position as a scanner writes them.
const OrthoRequest& storey()
{
  static const OrthoRequest q = [] {
    OrthoRequest r;
    const int64_t n = 20'000'000;
    r.pos.resize(size_t(3 * n));
    r.col.resize(size_t(3 * n));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    for (int64_t i = 0; i < n; ++i) {
      const float t = float(i) / float(n);
      r.pos[size_t(3 * i)] = 40 * t + 0.5f * u(rng);
      r.pos[size_t(3 * i + 1)] = 30 * u(rng);
      r.pos[size_t(3 * i + 2)] = 3 * u(rng) * u(rng);
      r.col[size_t(3 * i)] = uint8_t(i), r.col[size_t(3 * i + 1)] = uint8_t(i >> 8), r.col[size_t(3 * i + 2)] = 90;
    }
    r.count = n;
    r.angle = 0.3, r.theta = 0.1, r.cx = 20, r.cy = 15;
    r.zLo = -0.05, r.zHi = 1.6;
    r.maxPx = 4000;
    return r;
  }();
  return q;
}

void BM_ReadArrays(benchmark::State& state)
{
  const OrthoRequest& q = storey();
  for (auto _ : state) {
    double sum = 0;
    for (float v : q.pos) sum += v;
    uint64_t bytes = 0;
    for (uint8_t v : q.col) bytes += v;
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadArrays)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrthoRaster(benchmark::State& state)
{
  const OrthoRequest& q = storey();
  for (auto _ : state) {
    const RasterRecord r = orthoRaster(q);
    benchmark::DoNotOptimize(r.rgba.data());
    state.counters["w"] = r.w;
    state.counters["h"] = r.h;
  }
}
BENCHMARK(BM_OrthoRaster)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 400 x 300 m terrain of 3 M points: gsd 0.1, 4001 x 3001 pixels.
const ReliefRequest& terrain()
{
  static const ReliefRequest q = [] {
    ReliefRequest r;
    const int64_t n = 3'000'000;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> ux(0, 400), uy(0, 300);
    r.pos.reserve(size_t(3 * n));
    for (int64_t i = 0; i < n; ++i) {
      const float x = ux(rng), y = uy(rng);
      r.pos.insert(r.pos.end(), {x, y, 0.02f * x + 0.5f * std::sin(x / 7) * std::cos(y / 5)});
    }
    r.pos.insert(r.pos.end(), {0, 0, 0, 400, 300, 0});
    r.count = int64_t(r.pos.size() / 3);
    return r;
  }();
  return q;
}

void BM_GroundRelief(benchmark::State& state)
{
  for (auto _ : state) {
    const ReliefRecord r = groundReliefRaster(terrain());
    benchmark::DoNotOptimize(r.rgba.data());
    state.counters["w"] = r.w;
    state.counters["h"] = r.h;
  }
}
BENCHMARK(BM_GroundRelief)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroundReliefScipy(benchmark::State& state)
{
  quarlis::testing::TempDir dir;
  const std::string in = dir.file("pos.f32"), out = dir.file("relief.bin");
  const ReliefRequest& q = terrain();
  quarlis::testing::writeFile(in, std::string(reinterpret_cast<const char*>(q.pos.data()), 4 * q.pos.size()));
  const std::string script =
      quarlis::testing::readFile(quarlis::testing::sourcePath("testing/ground_relief_reference.py"));
  for (auto _ : state) {
    const auto run = quarlis::testing::runPython(script, {in, "0", out, "time"}, "python3-numpy python3-scipy");
    if (run.exitCode != 0) {
      state.SkipWithError(run.err.c_str());
      return;
    }
    state.SetIterationTime(talvex::parseDouble(run.out).value_or(0));
  }
}
BENCHMARK(BM_GroundReliefScipy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
