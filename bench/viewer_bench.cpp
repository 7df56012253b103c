// CPU frames of the viewer at 1920x1080: our own projection or the engine's
// projector, then our round-point rasteriser; and the rasteriser beside a
// round-capped QPainter pen. The target: with the projector, a frame within
// twice the projector's own time (see the "vs_projector" counter).
#include "app/viewer/cloud_painter.h"
#include "app/viewer/disc_raster.h"

#include <QPainter>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>

using namespace quarlis::app;

namespace {

// A 20 x 12 x 3 m room, walls, floor and ceiling, colours by face.
std::shared_ptr<const CloudData> room(int64_t n)
{
  static std::map<int64_t, std::shared_ptr<const CloudData>> made;
  auto& slot = made[n];
  if (slot) return slot;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  auto d = std::make_shared<CloudData>();
  d->positions.resize(3 * n);
  d->colors.resize(3 * n);
  for (int64_t i = 0; i < n; ++i) {
    float x = u(rng) * 20, y = u(rng) * 12, z = u(rng) * 3;
    const int face = int(i % 6);
    if (face == 0) z = 0;
    if (face == 1) z = 3;
    if (face == 2) x = 0;
    if (face == 3) x = 20;
    if (face == 4) y = 0;
    if (face == 5) y = 12;
    d->positions[3 * i] = x, d->positions[3 * i + 1] = y, d->positions[3 * i + 2] = z;
    d->colors[3 * i] = uint8_t(40 * face + 20), d->colors[3 * i + 1] = uint8_t(200 - 30 * face),
    d->colors[3 * i + 2] = uint8_t(x * 12);
  }
  d->count = n;
  d->max[0] = 20, d->max[1] = 12, d->max[2] = 3;
  slot = d;
  return slot;
}

OrbitCamera framed()
{
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {20, 12, 3});
  cam.distance *= 0.7;
  return cam;
}

// args: thousands of points, native (0/1), drawing threads.
void BM_CpuFrame(benchmark::State& state)
{
  const int64_t n = state.range(0) * 1000;
  const bool native = state.range(1) != 0;
  auto d = room(n);
  OrbitCamera cam = framed();
  std::unique_ptr<NativeProjector> proj;
  CloudPainter::Options o;
  o.threads = int(state.range(2));
  if (native) {
    proj = NativeProjector::create(*d);
    if (!proj) {
      state.SkipWithError("engine projector unavailable");
      return;
    }
    o.native = proj.get();
  }
  CloudPainter p(nullptr, cam, d, ColorMode::height, 1.5, 1, false, o);
  QImage img(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  double projectorMs = 0;
  if (native) {
    const auto vp = cam.viewProjection(1920.0 / 1080).values;
    const int reps = 3;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) proj->frame(vp, 1, 1, false, 28, 1920, 1080, 2, 4.5, 9, 0, 3, 0);
    projectorMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
  }
  int64_t drawn = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) drawn = p.paintImpl(img);
  const double frameMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
  state.counters["points"] = double(drawn);
  if (native) {
    state.counters["projector_ms"] = projectorMs;
    state.counters["vs_projector"] = frameMs / projectorMs;
  }
}
BENCHMARK(BM_CpuFrame)
    ->ArgsProduct({{250, 1000, 4000, 10000}, {0, 1}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1 M points of 2 pixels: our rasteriser, then QPainter with a round cap.
void BM_RasterVsQPainter(benchmark::State& state)
{
  const int64_t n = 1'000'000;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> ux(0, 1920), uy(0, 1080);
  std::vector<float> xy(2 * n);
  std::vector<QPointF> pts(n);
  for (int64_t i = 0; i < n; ++i) {
    xy[2 * i] = ux(rng), xy[2 * i + 1] = uy(rng);
    pts[i] = QPointF(xy[2 * i], xy[2 * i + 1]);
  }
  QImage img(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  double oursMs = 0, qtMs = 0;
  for (auto _ : state) {
    img.fill(Qt::black);
    auto t0 = std::chrono::steady_clock::now();
    drawDiscs(img, {{xy.data(), n, qRgb(200, 180, 90), 2.0f}}, 8);
    auto t1 = std::chrono::steady_clock::now();
    {
      QPainter painter(&img);
      painter.setRenderHint(QPainter::Antialiasing);
      QPen pen(QColor(200, 180, 90), 2.0);
      pen.setCapStyle(Qt::RoundCap);
      painter.setPen(pen);
      painter.drawPoints(pts.data(), int(n));
    }
    auto t2 = std::chrono::steady_clock::now();
    oursMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    qtMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double it = double(state.iterations());
  state.counters["ours_ms"] = oursMs / it;
  state.counters["qpainter_ms"] = qtMs / it;
  state.counters["qpainter_over_ours"] = qtMs / std::max(oursMs, 1e-9);
}
BENCHMARK(BM_RasterVsQPainter)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
