// The viewer's editing arithmetic on 1.5 M drawn points (the display cap):
// the slab mask and direction range recomputed at every slider step, against
// one pass that only streams the positions; one brush dab over a warm screen
// cache (target: 4 ms on one core); rebuilding that cache (target: 15 ms);
// the levelling fit after the third click (target: 50 ms per click).
#include "app/viewer/edit_geometry.h"
#include "app/viewer/level_fit.h"
#include "app/viewer/orbit_camera.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using namespace quarlis::app;

const CloudData& cloud()
{
  static const CloudData d = [] {
    CloudData c;
    const int64_t n = 1'500'000;
    c.count = n;
    c.positions.resize(size_t(3 * n));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, 12), y(0, 8), z(0, 2.6f);
    for (int64_t i = 0; i < n; ++i) {
      c.positions[size_t(3 * i)] = x(rng);
      c.positions[size_t(3 * i + 1)] = y(rng);
      c.positions[size_t(3 * i + 2)] = z(rng);
    }
    c.max[0] = 12, c.max[1] = 8, c.max[2] = 2.6;
    return c;
  }();
  return d;
}

ViewProj view()
{
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {12, 8, 2.6});
  return cam.viewProjection(1920.0 / 1080).values;
}

void BM_StreamPositions(benchmark::State& state)
{
  const CloudData& d = cloud();
  // Eight running sums: the pass is bound by memory, not by one adder.
  const float* p = d.positions.data();
  const size_t n = d.positions.size() / 8 * 8;
  for (auto _ : state) {
    float sum[8] = {};
    for (size_t i = 0; i < n; i += 8)
      for (int k = 0; k < 8; ++k) sum[k] += p[i + size_t(k)];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_StreamPositions)->Unit(benchmark::kMillisecond);

void BM_SliceStep(benchmark::State& state)
{
  const CloudData& d = cloud();
  double angle = 0;
  for (auto _ : state) {
    const Vec3d n = sliceNormal(0, angle);
    const auto range = dirRange(d, n);
    auto mask = sliceMask(d, n, (range->first + range->second) / 2, 0.1);
    benchmark::DoNotOptimize(mask.data());
    angle += 5;
  }
}
BENCHMARK(BM_SliceStep)->Unit(benchmark::kMillisecond);

void BM_DirRange(benchmark::State& state)
{
  const CloudData& d = cloud();
  for (auto _ : state) benchmark::DoNotOptimize(dirRange(d, sliceNormal(0, 30)));
}
BENCHMARK(BM_DirRange)->Unit(benchmark::kMillisecond);

void BM_BrushDab(benchmark::State& state)
{
  const CloudData& d = cloud();
  const EraseCache cache = buildEraseCache(d, view(), QSizeF(1920, 1080));
  std::vector<uint8_t> mask(size_t(d.count), 1);
  double x = 400;
  for (auto _ : state) {
    benchmark::DoNotOptimize(eraseDab(cache, d, mask, QPointF(x, 540), 28, std::nullopt));
    x = x > 1500 ? 400 : x + 3;
  }
}
BENCHMARK(BM_BrushDab)->Unit(benchmark::kMillisecond);

void BM_EraseCacheRebuild(benchmark::State& state)
{
  const CloudData& d = cloud();
  const ViewProj vp = view();
  EraseCache cache;
  for (auto _ : state) {
    buildEraseCache(cache, d, vp, QSizeF(1920, 1080));
    benchmark::DoNotOptimize(cache.sx.data());
  }
}
BENCHMARK(BM_EraseCacheRebuild)->Unit(benchmark::kMillisecond);

// A room whose floor, tilted 3 degrees with 5 mm noise, holds half of the
// 1.5 M points; the rest is clutter above it.
const CloudData& tiltedFloor()
{
  static const CloudData d = [] {
    CloudData c;
    const int64_t n = 1'500'000;
    c.count = n;
    c.positions.resize(size_t(3 * n));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> x(0, 12), y(0, 8), z(0.1f, 2.6f);
    std::normal_distribution<float> noise(0, 0.005f);
    const float slope = float(std::tan(3 * 3.14159265358979 / 180));
    for (int64_t i = 0; i < n; ++i) {
      const float px = x(rng), py = y(rng);
      c.positions[size_t(3 * i)] = px;
      c.positions[size_t(3 * i + 1)] = py;
      c.positions[size_t(3 * i + 2)] = i % 2 ? slope * px + noise(rng) : slope * px + z(rng);
    }
    c.max[0] = 12, c.max[1] = 8, c.max[2] = 3.2;
    return c;
  }();
  return d;
}

void BM_LevelFitThreeSpots(benchmark::State& state)
{
  const CloudData& d = tiltedFloor();
  const float slope = float(std::tan(3 * 3.14159265358979 / 180));
  const std::vector<Vec3d> spots = {{2, 2, 2 * slope}, {9, 3, 9 * slope}, {5, 6.5, 5 * slope}};
  for (auto _ : state) {
    LevelFit fit = fitLevel(d, nullptr, spots);
    if (!fit.tilt)
      state.SkipWithError("no fit");
    benchmark::DoNotOptimize(fit.normal);
  }
  state.counters["target_ms"] = 50;
}
BENCHMARK(BM_LevelFitThreeSpots)->Unit(benchmark::kMillisecond);

}  // namespace
