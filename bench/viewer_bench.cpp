// CPU frames of the viewer at 1920x1080: our own projection or the engine's
// projector, then our round-point rasteriser; the cloud view's 60-frame
// orbit with its adaptive stride; and the rasteriser beside a round-capped
// QPainter pen. The target: with the projector, a frame within
// twice the projector's own time (see the "vs_projector" counter).
#include "app/viewer/cloud_painter.h"
#include "app/viewer/cloud_view.h"
#include "app/viewer/disc_raster.h"
#include "app/viewer/gpu_painter.h"
#include "bench/room_cloud.h"
#include "platform/gl/gl.h"
#include "platform/gl/gl_context.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <map>
#include <random>

using namespace quarlis::app;
using quarlis::bench::room;

namespace {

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
  // One frame before the timing, as a view has drawn before: the painter
  // keeps its buffers from frame to frame.
  int64_t drawn = p.paintImpl(img);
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
// The CPU column: the processor time of every thread (the projector's, the
// painter's workers).
BENCHMARK(BM_CpuFrame)
    ->ArgsProduct({{250, 1000, 4000, 10000}, {0, 1}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The full-density frame's discs alone, from one projection by the engine's
// projector: the drawing's time and its processor time over all workers (the
// CPU column). args: drawing threads.
void BM_CpuDiscs(benchmark::State& state)
{
  auto d = room(10'000'000);
  OrbitCamera cam = framed();
  auto proj = NativeProjector::create(*d);
  if (!proj) {
    state.SkipWithError("engine projector unavailable");
    return;
  }
  CloudPainter p(nullptr, cam, d, ColorMode::height, 1.5, 1, false, {});
  const int64_t visible = proj->frame(cam.viewProjection(1920.0 / 1080).values, 1, 1, false, p.bucketCount(), 1920,
                                      1080, 2, 4.5, 9, 0, 3, 0);
  std::vector<DiscBatch> batches;
  int64_t at = 0;
  for (int b = 0; b < p.bucketCount(); ++b) {
    const int64_t c = proj->counts()[b];
    if (c > 0)
      batches.push_back({proj->xy() + 2 * at, c, p.bucketColour(b, proj->sums(), c), float(p.bucketDiameter(b))});
    at += c;
  }
  QImage img(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  img.fill(0xFF101822u);
  drawDiscs(img, batches, int(state.range(0)));  // the buffers the painter keeps
  for (auto _ : state) {
    img.fill(0xFF101822u);
    drawDiscs(img, batches, int(state.range(0)));
  }
  state.counters["points"] = double(visible);
}
BENCHMARK(BM_CpuDiscs)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The process (and the engine's workers it starts) on the first `n` processors.
class Pinned {
 public:
  explicit Pinned(int n)
  {
    sched_getaffinity(0, sizeof m_saved, &m_saved);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; ++c)
      if (CPU_ISSET(c, &m_saved)) CPU_SET(c, &set), ++kept;
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { sched_setaffinity(0, sizeof m_saved, &m_saved); }

 private:
  cpu_set_t m_saved;
};

double msSince(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The viewer's benchmark mode offscreen: a 60-step orbit of (6, 2) px while
// interacting, with the engine projector and the adaptive stride, then the
// full-density paint once the interaction ended. args: millions of points,
// threads (the painter's and the engine's).
void BM_ViewerOrbit(benchmark::State& state)
{
  const int64_t n = state.range(0) * 1'000'000;
  const int threads = int(state.range(1));
  Pinned pin(threads);
  if (!NativeProjector::available()) {
    state.SkipWithError("engine projector unavailable");
    return;
  }
  CloudViewConfig c;
  c.data = room(n);
  c.drawThreads = threads;
  CloudView view(c);
  view.resize(1920, 1080);
  QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  double mean = 0, max = 0, rest = 0;
  int startStride = view.stride(), finalStride = 0;
  for (auto _ : state) {
    std::vector<double> gesture;
    for (int i = 0; i < 60; ++i) {
      view.camera.orbit(6, 2, 1920, 1080);
      view.touchInteract();
      view.bump();
      const auto t0 = std::chrono::steady_clock::now();
      view.drawFrame(frame);
      gesture.push_back(msSince(t0));
      QCoreApplication::processEvents();  // the new stride's rebuild
    }
    finalStride = view.stride();
    QElapsedTimer idle;
    idle.start();
    while (view.interacting() && idle.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto t0 = std::chrono::steady_clock::now();
    view.drawFrame(frame);
    rest = msSince(t0);
    // As the benchmark mode: the first three paints are left out.
    mean = 0, max = 0;
    for (size_t i = 3; i < gesture.size(); ++i) mean += gesture[i], max = std::max(max, gesture[i]);
    mean /= double(gesture.size() - 3);
  }
  state.counters["gesture_mean_ms"] = mean;
  state.counters["gesture_max_ms"] = max;
  state.counters["start_stride"] = startStride;
  state.counters["final_stride"] = finalStride;
  state.counters["full_density_ms"] = rest;
  state.counters["in_3_10_band"] = mean >= 3 && mean <= 10 ? 1 : 0;
}
BENCHMARK(BM_ViewerOrbit)->ArgsProduct({{1, 5, 10}, {2, 8}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// ---- GPU path (OpenGL 3.3 core on Mesa's llvmpipe here) ----
// A frame of the renderer at 1920x1080 (round points, eye-dome lighting
// when asked, one read-back), beside a bare glDrawArrays(GL_POINTS) of the
// same 28-byte vertices with a minimal shader and the same read-back.
// Target: gpu_over_bare <= 1.3.

// The bare reference: its own context, the same vertices and point sizes,
// square points of one flat colour each.
struct BareDraw {
  std::shared_ptr<quarlis::gl::GlContext> context = quarlis::gl::GlContext::create();
  GLuint program = 0, vao = 0, vbo = 0, fbo = 0, color = 0, depth = 0;
  GLint vpAt = -1, sizesAt = -1;
  GLsizei count = 0;
  explicit BareDraw(const CloudData& d)
  {
    quarlis::gl::GlContext::Scope scope(*context);
    const GLuint vs = quarlis::gl::compileShader(GL_VERTEX_SHADER, R"(#version 330 core
layout(location = 0) in vec3 p;
layout(location = 1) in vec3 c;
uniform mat4 vp;
uniform vec4 sizes;
out vec3 vc;
void main() {
  vec4 q = vp * vec4(p, 1.0);
  gl_Position = q;
  gl_PointSize = clamp(sizes.y / q.w, sizes.z, sizes.w);
  vc = c;
})", "bare");
    const GLuint fs = quarlis::gl::compileShader(GL_FRAGMENT_SHADER, R"(#version 330 core
in vec3 vc;
out vec4 o;
void main() { o = vec4(vc, 1.0); })", "bare");
    program = quarlis::gl::linkProgram(vs, fs, "bare");
    vpAt = glGetUniformLocation(program, "vp");
    sizesAt = glGetUniformLocation(program, "sizes");
    count = GLsizei(d.count);
    std::vector<float> v(size_t(7) * d.count);
    for (int64_t i = 0; i < d.count; ++i) {
      float* o = v.data() + 7 * i;
      o[0] = d.positions[3 * i], o[1] = d.positions[3 * i + 1], o[2] = d.positions[3 * i + 2];
      o[3] = d.colors[3 * i] / 255.0f, o[4] = d.colors[3 * i + 1] / 255.0f, o[5] = d.colors[3 * i + 2] / 255.0f;
      o[6] = 1;
    }
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(v.size() * 4), v.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 28, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 28, reinterpret_cast<void*>(12));
    glGenTextures(1, &color);
    glBindTexture(GL_TEXTURE_2D, color);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1920, 1080, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1920, 1080);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    quarlis::gl::checkGl("bare");
  }
  // sizes: the renderer's point sizes (base, spacing scale, minimum, maximum).
  void frame(const std::array<double, 16>& m, const std::array<float, 4>& sizes, QImage& out)
  {
    quarlis::gl::GlContext::Scope scope(*context);
    float f[16];
    for (int i = 0; i < 16; ++i) f[i] = float(m[i]);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, 1920, 1080);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glUseProgram(program);
    glUniformMatrix4fv(vpAt, 1, GL_FALSE, f);
    glUniform4fv(sizesAt, 1, sizes.data());
    glBindVertexArray(vao);
    glDrawArrays(GL_POINTS, 0, count);
    glReadPixels(0, 0, 1920, 1080, GL_RGBA, GL_UNSIGNED_BYTE, out.bits());
  }
  ~BareDraw()
  {
    quarlis::gl::GlContext::Scope scope(*context);
    glDeleteProgram(program);
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &color);
    glDeleteRenderbuffers(1, &depth);
  }
};

// args: thousands of points, EDL (0/1).
void BM_GpuFrame(benchmark::State& state)
{
  const int64_t n = state.range(0) * 1000;
  const bool edl = state.range(1) != 0;
  auto d = room(n);
  OrbitCamera cam = framed();
  const auto vp = cam.viewProjection(1920.0 / 1080).values;
  GpuCloudRenderer r;
  r.setData(d, ColorMode::file, nullptr, 1);
  r.fov = cam.fov;
  r.edlStrength = edl ? 15 : 0;
  if (r.failed()) {
    state.SkipWithError(r.statusText().toStdString().c_str());
    return;
  }
  r.render(vp, 1920, 1080, QColor(0x0E, 0x11, 0x16), 1.5);  // targets made once
  BareDraw bare(*d);
  QImage out(1920, 1080, QImage::Format_RGBA8888);
  const double P = 1.5, g = r.spacing() * 540 / std::tan(cam.fov / 2);
  const std::array<float, 4> sizes = {float(P), float(P * g), float(std::clamp(P, 0.5, 1.0)), float(3 * P)};
  bare.frame(vp, sizes, out);
  // Alternated, so that both see the machine alike.
  double gpuMs = 0, bareMs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const QImage img = r.render(vp, 1920, 1080, QColor(0x0E, 0x11, 0x16), 1.5);
    auto t1 = std::chrono::steady_clock::now();
    bare.frame(vp, sizes, out);
    auto t2 = std::chrono::steady_clock::now();
    gpuMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bareMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    benchmark::DoNotOptimize(img.constBits());
  }
  const int reps = int(state.iterations());
  bareMs /= reps;
  state.counters["gpu_ms"] = gpuMs / reps;
  state.counters["bare_ms"] = bareMs;
  state.counters["gpu_over_bare"] = gpuMs / reps / bareMs;
  state.counters["spacing_mm"] = r.spacing() * 1000;
}
BENCHMARK(BM_GpuFrame)
    ->ArgsProduct({{250, 1000, 4000, 16000}, {0, 1}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// setData of 16 M points: colours, the 448 MB vertex buffer and the spacing
// estimate (a new colour mode each time, so the buffer is rebuilt).
void BM_GpuSetData(benchmark::State& state)
{
  auto d = room(16'000'000);
  GpuCloudRenderer r;
  r.setData(d, ColorMode::mono, nullptr, 1);
  int i = 0;
  for (auto _ : state) r.setData(d, (i++ % 2) ? ColorMode::height : ColorMode::file, nullptr, 1);
  state.counters["uploads"] = r.uploads();
}
BENCHMARK(BM_GpuSetData)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
