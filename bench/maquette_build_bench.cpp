// The textured building model at its largest: built from a 20 M-point cloud
// with three storeys of 100 walls each (one pass over the cloud on the event
// loop's thread: target 10 M points a second, with the peak memory rise),
// then one painter frame of that model at 1800 x 1200.
#include "app/plan/maquette_model.h"
#include "app/plan/maquette_painter.h"
#include "bench/peak_memory.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace quarlis::app;

constexpr int kStoreys = 3;
constexpr double kStorey = 3.0, kCeiling = 2.6;

// A 40 x 40 m storey cut into 4 x 4 m rooms: 10 runs of 5 walls each way.
std::vector<PlanJson> levels()
{
  std::vector<PlanJson> out;
  for (int s = 0; s < kStoreys; ++s) {
    PlanJson level = PlanJson::parse(R"({"walls":[]})");
    for (int line = 0; line < 10; ++line)
      for (int k = 0; k < 5; ++k) {
        const double a = 4.0 * line + 2, t0 = 8.0 * k, t1 = 8.0 * (k + 1);
        level["walls"].push_back(PlanJson::array({a, t0, a, t1}));
        level["walls"].push_back(PlanJson::array({t0, a, t1, a}));
      }
    level["floor"] = kStorey * s;
    level["ceiling"] = kStorey * s + kCeiling;
    out.push_back(std::move(level));
  }
  return out;
}

// Points on both faces of every wall and on the floors, coloured by place.
const CloudData& cloud()
{
  static const CloudData data = [] {
    CloudData c;
    const int64_t n = 20'000'000;
    c.positions.resize(size_t(3 * n));
    c.colors.resize(size_t(3 * n));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1);
    for (int64_t i = 0; i < n; ++i) {
      const int s = int(i % kStoreys);
      const float floor = float(kStorey * s);
      float x, y, z;
      if (i % 4 == 0) {  // floor
        x = 40 * u(rng), y = 40 * u(rng), z = floor + 0.01f * u(rng);
      } else {
        const float a = 4.0f * float(rng() % 10) + 2 + (u(rng) < 0.5f ? -0.06f : 0.06f), t = 40 * u(rng);
        const bool vertical = rng() % 2;
        x = vertical ? a : t, y = vertical ? t : a, z = floor + float(kCeiling) * u(rng);
      }
      c.positions[size_t(3 * i)] = x, c.positions[size_t(3 * i + 1)] = y, c.positions[size_t(3 * i + 2)] = z;
      c.colors[size_t(3 * i)] = uint8_t(6 * x), c.colors[size_t(3 * i + 1)] = uint8_t(6 * y),
      c.colors[size_t(3 * i + 2)] = uint8_t(40 + 60 * s);
    }
    c.count = n;
    c.min[0] = c.min[1] = 0, c.min[2] = 0;
    c.max[0] = c.max[1] = 40, c.max[2] = kStorey * kStoreys;
    return c;
  }();
  return data;
}

void BM_BatirMaquette(benchmark::State& state)
{
  const std::vector<PlanJson> plan = levels();
  const CloudData& c = cloud();
  for (auto _ : state) {
    MaquetteModel model;
    const double rise = quarlis::bench::peakRiseMiBOf([&] { model = batirMaquette(plan, &c); });
    state.counters["faces"] = double(model.faces.size());
    state.counters["peak_rise_MiB"] = rise;
  }
  state.counters["Mpoints_per_s"] =
      benchmark::Counter(double(c.count) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatirMaquette)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_MaquettePainterFrame(benchmark::State& state)
{
  static const MaquetteModel model = batirMaquette(levels(), &cloud());
  const std::array<double, 3> centre{20, 20, kStorey * kStoreys / 2};
  for (auto _ : state) {
    QImage canvas(1800, 1200, QImage::Format_ARGB32_Premultiplied);
    MaquettePainter painter(model.faces, model.contour, model.zContour, kStoreys - 1, 0.75, 0.55, 90, centre);
    painter.paint(canvas);
    benchmark::DoNotOptimize(canvas.constBits());
  }
}
BENCHMARK(BM_MaquettePainterFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
