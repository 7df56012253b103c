// Colouring the Lumeno cloud from one 2048 x 1536 photo: 1 and 4 million
// points through the OpenGL passes and through the CPU reference on all
// cores (target: 4 M points with GL within 250 ms, the live 360 stream's
// period), the passes alone and the whole photo road (JPEG decoding, sky
// step off, frame). The sky step: a later photo of the same size and
// calibration against the first one, which computes the ray cache (target:
// "first_vs_later" at least 10).
#include "plugins/lumeno/colorize_fixtures.h"
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/sky_mask.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

using namespace quarlis::lumeno;
using namespace quarlis::lumeno::fixtures;

namespace {

// A 20 x 12 x 3 m room with points on its faces; the camera stands inside.
std::vector<uint8_t> room(int64_t n)
{
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<uint8_t> xyz(size_t(n) * 12);
  for (int64_t i = 0; i < n; ++i) {
    float p[3] = {u(rng) * 20, u(rng) * 12, u(rng) * 3};
    p[i % 3] = (i / 3) % 2 ? 0.0f : (i % 3 == 0 ? 20.0f : i % 3 == 1 ? 12.0f : 3.0f);
    std::memcpy(&xyz[size_t(i) * 12], p, 12);
  }
  return xyz;
}

TextureImage photo()
{
  TextureImage t;
  t.width = 2048;
  t.height = 1536;
  t.bytes.resize(size_t(t.width) * size_t(t.height) * 4);
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x) {
      uint8_t* p = &t.bytes[(size_t(y) * size_t(t.width) + size_t(x)) * 4];
      p[0] = uint8_t(60 + (x * 7 + y) % 150);
      p[1] = uint8_t(50 + (x + y * 3) % 120);
      p[2] = uint8_t(40 + (x * 5 + y * 2) % 90);
      p[3] = 255;
    }
  return t;
}

const LumenoMap kCalibration = kbCalibration(1150, 1150, 1999.5, 1499.5, 4000, 3000, {0.05, -0.012, 0.002, -0.0003});
const std::vector<double> kMatrix = lookAt({10, 6, 1.5}, {20, 8, 1.2});

std::unique_ptr<LumenoEngine> engine(bool gl, int64_t n)
{
  auto e = gl ? std::make_unique<LumenoEngine>(64, 64, 1 << 20)
              : std::make_unique<LumenoEngine>(64, 64, 1 << 20, [] { return makeCpuBackend(); });
  e->append(room(n));
  return e;
}

void BM_ColorPasses(benchmark::State& state)
{
  const bool gl = state.range(0) == 1;
  const int64_t n = state.range(1) << 20;
  auto e = engine(gl, n);
  const TextureImage picture = photo();
  const auto textures = e->cameraTexture(picture, kMatrix, kCalibration);
  DoduzColorParams params(kMatrix, kCalibration, picture.width, picture.height, 0);
  for (auto _ : state) {
    DoduzColorParams p = params;
    e->colorPasses(p, *textures.camera, *textures.rejectMask);
  }
  state.counters["coloured"] = double(e->coloredTotal());
  state.SetLabel(gl ? "GL" : "CPU reference");
}
BENCHMARK(BM_ColorPasses)->ArgsProduct({{1, 0}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ColorizePhoto(benchmark::State& state)
{
  const bool gl = state.range(0) == 1;
  const int64_t n = state.range(1) << 20;
  auto e = engine(gl, n);
  const auto jpeg = encodeJpeg(photo(), 92);
  for (auto _ : state) e->colorize(jpeg, kMatrix, kCalibration);
  state.SetLabel(gl ? "GL, whole road" : "CPU reference, whole road");
}
BENCHMARK(BM_ColorizePhoto)->ArgsProduct({{1, 0}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A sky photo: the upper half blue.
std::vector<uint8_t> skyPhoto()
{
  TextureImage t = photo();
  for (int y = 0; y < t.height / 2; ++y)
    for (int x = 0; x < t.width; ++x) {
      uint8_t* p = &t.bytes[(size_t(y) * size_t(t.width) + size_t(x)) * 4];
      p[0] = 90;
      p[1] = 150;
      p[2] = 230;
    }
  return t.bytes;
}

void BM_SkyMaskFirstPhoto(benchmark::State& state)
{
  const auto rgba = skyPhoto();
  const auto up = std::optional<std::vector<double>>(std::vector<double>{0, 0, 1});
  const auto matrix = lookAt({10, 6, 1.5}, {20, 8, 4});
  for (auto _ : state) {
    DoduzSkyMask sky;
    benchmark::DoNotOptimize(sky.make(rgba, 2048, 1536, kCalibration, matrix, up));
  }
}
BENCHMARK(BM_SkyMaskFirstPhoto)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SkyMaskLaterPhoto(benchmark::State& state)
{
  const auto rgba = skyPhoto();
  const auto up = std::optional<std::vector<double>>(std::vector<double>{0, 0, 1});
  const auto matrix = lookAt({10, 6, 1.5}, {20, 8, 4});
  DoduzSkyMask sky;
  const auto start = std::chrono::steady_clock::now();
  sky.make(rgba, 2048, 1536, kCalibration, matrix, up);
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double later = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sky.make(rgba, 2048, 1536, kCalibration, matrix, up));
    later += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  state.counters["first_ms"] = first * 1000;
  state.counters["first_vs_later"] = runs ? first / (later / double(runs)) : 0;
}
BENCHMARK(BM_SkyMaskLaterPhoto)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
