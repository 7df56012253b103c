// The Lumeno renderer: a frame of 1, 4 and 16 million points at 1024 x 768
// and 2048 x 2048 through the engine's OpenGL path, beside a bare OpenGL draw
// of the same points into a framebuffer of the same size read back (the
// floor; target: the engine within 1.5 times, counter "vs_floor"), and the
// CPU reference beside them. Appending 10 million points without the render:
// target within 4 times a copy of the same bytes (counter "vs_copy"). Saving
// and loading 20 million points beside a file copy ("vs_file_copy", target 2).
#include "plugins/lumeno/lumeno_engine.h"
#include "platform/gl/gl.h"
#include "platform/gpu/gpu.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

using namespace quarlis::lumeno;

namespace {

// A 20 x 12 x 3 m room filled on its faces, with colours.
struct Cloud {
  std::vector<uint8_t> xyz, rgb;
};

const Cloud& room(int64_t n)
{
  static std::map<int64_t, Cloud> made;
  Cloud& c = made[n];
  if (!c.xyz.empty()) return c;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  c.xyz.resize(size_t(n) * 12);
  c.rgb.resize(size_t(n) * 3);
  for (int64_t i = 0; i < n; ++i) {
    float p[3] = {u(rng) * 20, u(rng) * 12, u(rng) * 3};
    p[i % 3] = (i / 3) % 2 ? 0.0f : (i % 3 == 0 ? 20.0f : i % 3 == 1 ? 12.0f : 3.0f);
    std::memcpy(&c.xyz[size_t(i) * 12], p, 12);
    for (int k = 0; k < 3; ++k) c.rgb[size_t(i) * 3 + size_t(k)] = uint8_t(40 + 50 * (i % 3) + 30 * k);
  }
  return c;
}

const int kSizes[2][2] = {{1024, 768}, {2048, 2048}};
std::map<std::string, double> g_seconds;

std::string key(const char* what, int64_t points, int size) { return std::string(what) + std::to_string(points) + "/" + std::to_string(size); }

void BM_EngineFrameCpu(benchmark::State& state)
{
  const int64_t n = state.range(0) << 20;
  const int size = int(state.range(1));
  const Cloud& cloud = room(n);
  LumenoEngine engine(kSizes[size][0], kSizes[size][1], 1 << 20, [] { return makeCpuBackend(); });
  engine.append(cloud.xyz, cloud.rgb);
  for (auto _ : state) engine.renderFrame();
  const auto gl = g_seconds.find(key("gl", n, size));
  if (gl != g_seconds.end()) state.counters["gl_ms"] = gl->second * 1000;
}

void BM_EngineFrameGl(benchmark::State& state)
{
  int64_t frames = 0;
  {
    const int64_t n = state.range(0) << 20;
    const int size = int(state.range(1));
    const Cloud& cloud = room(n);
    LumenoEngine engine(kSizes[size][0], kSizes[size][1], 1 << 20);
    engine.append(cloud.xyz, cloud.rgb);
    double total = 0;
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      engine.renderFrame();
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++frames;
    }
    const double perFrame = total / double(frames);
    g_seconds[key("gl", n, size)] = perFrame;
    const auto floor = g_seconds.find(key("floor", n, size));
    if (floor != g_seconds.end()) state.counters["vs_floor"] = perFrame / floor->second;
  }
}

// The floor: the same points from one buffer, the plainest shaders, one draw
// into a colour and depth framebuffer, read back.
void BM_BareGlFloor(benchmark::State& state)
{
  const int64_t n = state.range(0) << 20;
  const int size = int(state.range(1));
  const int w = kSizes[size][0], h = kSizes[size][1];
  const Cloud& cloud = room(n);
  auto device = quarlis::gpu::Device::create();
  quarlis::gpu::Device::Current current(*device);
  // The engine's 32-byte records, so that both read the same bytes.
  quarlis::gpu::MappedBuffer points(device, size_t(n) * sizeof(Point));
  auto* p = static_cast<Point*>(points.data());
  for (int64_t i = 0; i < n; ++i) {
    float v[3];
    std::memcpy(v, &cloud.xyz[size_t(i) * 12], 12);
    p[i] = Point{{v[0], v[1], v[2], 0}, {0.5f, 0.5f, 0.5f, 10}};
  }
  const char* vs = R"(#version 450 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 rgbScore;
uniform mat4 mvp;
out vec3 rgb;
void main() { gl_Position = mvp * vec4(position.xyz, 1.0); gl_PointSize = 3.5; rgb = rgbScore.rgb; })";
  const char* fs = R"(#version 450 core
in vec3 rgb;
out vec4 colour;
void main() { colour = vec4(rgb, 1.0); })";
  const GLuint v = quarlis::gl::compileShader(GL_VERTEX_SHADER, vs, "floor");
  const GLuint f = quarlis::gl::compileShader(GL_FRAGMENT_SHADER, fs, "floor");
  const GLuint program = quarlis::gl::linkProgram(v, f, "floor");
  // The engine's own camera on the same cloud.
  LumenoEngine framing(w, h, 1 << 20, [] { return makeCpuBackend(); });
  framing.append(std::vector<uint8_t>(cloud.xyz.begin(), cloud.xyz.begin() + 12 * 1024));
  framing.minimum = {0, 0, 0};
  framing.maximum = {20, 12, 3};
  framing.count = 1;
  framing.fitView();
  const Float4x4 mvp = framing.viewProjection();
  GLuint vao = 0, fbo = 0;
  glCreateVertexArrays(1, &vao);
  glEnableVertexArrayAttrib(vao, 0);
  glEnableVertexArrayAttrib(vao, 1);
  glVertexArrayAttribFormat(vao, 0, 4, GL_FLOAT, GL_FALSE, 0);
  glVertexArrayAttribFormat(vao, 1, 4, GL_FLOAT, GL_FALSE, 16);
  glVertexArrayAttribBinding(vao, 0, 0);
  glVertexArrayAttribBinding(vao, 1, 0);
  glVertexArrayVertexBuffer(vao, 0, points.name(), 0, sizeof(Point));
  quarlis::gpu::Texture colour(device, GL_RGBA8, w, h), depth(device, GL_DEPTH_COMPONENT32F, w, h);
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, colour.name(), 0);
  glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth.name(), 0);
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
  double total = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glClearColor(0.055f, 0.065f, 0.075f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program);
    glUniformMatrix4fv(glGetUniformLocation(program, "mvp"), 1, GL_FALSE, mvp.data());
    glBindVertexArray(vao);
    glDrawArrays(GL_POINTS, 0, GLsizei(n));
    glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++frames;
  }
  g_seconds[key("floor", n, size)] = total / double(frames);
  glDeleteFramebuffers(1, &fbo);
  glDeleteVertexArrays(1, &vao);
  glDeleteProgram(program);
  glDeleteShader(v);
  glDeleteShader(f);
}


// Appending without the frame: the chunks are the GL backend's mapped
// buffers, the render a no-op.
class NoFrames : public RenderBackend {
 public:
  NoFrames() : m_gl(makeGlBackend(64, 64)) {}
  std::unique_ptr<ChunkStorage> allocateChunk(int64_t capacity) override { return m_gl->allocateChunk(capacity); }
  void render(const FrameInput&, quarlis::gpu::PixelBuffer&) override {}
  std::shared_ptr<GpuTexture> makeTexture(const TextureImage& image) override { return m_gl->makeTexture(image); }
  std::shared_ptr<GpuTexture> makeFrameTexture(const quarlis::gpu::PixelBuffer& f) override { return m_gl->makeFrameTexture(f); }
  std::unique_ptr<DepthGridStorage> makeDepthGrid(size_t cells) override { return m_gl->makeDepthGrid(cells); }
  void colorPasses(DoduzColorParams& params, const ColorChunks& chunks, DepthGridStorage& grid, const GpuTexture& camera,
                   const GpuTexture& rejectMask) override
  {
    m_gl->colorPasses(params, chunks, grid, camera, rejectMask);
  }

 private:
  std::unique_ptr<RenderBackend> m_gl;
};

double g_copySeconds = 0, g_copyStoredSeconds = 0;

// The reference: a copy of the input's bytes (12 a point); the store writes
// 32 a point, so a copy of that many bytes is reported too
// ("vs_stored_copy").
void copyBytes(benchmark::State& state, size_t bytes, double& seconds)
{
  std::vector<uint8_t> from(bytes, 3), to(bytes, 1);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  seconds = total / double(runs);
}

void BM_CopyTenMillion(benchmark::State& state) { copyBytes(state, size_t(10'000'000) * 12, g_copySeconds); }
void BM_CopyTenMillionStored(benchmark::State& state)
{
  copyBytes(state, size_t(10'000'000) * sizeof(Point), g_copyStoredSeconds);
}

// Fresh chunks each run: Mesa zero-fills new buffer storage, so most of this
// is first-touch page faults of 320 MB.
void BM_AppendTenMillion(benchmark::State& state)
{
  const Cloud& cloud = room(10'000'000);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<LumenoEngine>(64, 64, 1 << 20, [] { return std::make_unique<NoFrames>(); });
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    engine->append(cloud.xyz);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  if (g_copySeconds > 0) state.counters["vs_copy"] = total / double(runs) / g_copySeconds;
  if (g_copyStoredSeconds > 0) state.counters["vs_stored_copy"] = total / double(runs) / g_copyStoredSeconds;
}

// Into chunks already there: a batch of refused points reserves them (the
// store takes chunks for a whole batch before it filters), then the timed
// append fills them.
void BM_AppendTenMillionReserved(benchmark::State& state)
{
  const Cloud& cloud = room(10'000'000);
  const std::vector<uint8_t> refused = [&] {
    std::vector<uint8_t> b(cloud.xyz.size());
    const float nan = std::nanf("");
    for (size_t i = 0; i < b.size(); i += 4) std::memcpy(&b[i], &nan, 4);
    return b;
  }();
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<LumenoEngine>(64, 64, 1 << 20, [] { return std::make_unique<NoFrames>(); });
    engine->append(refused);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    engine->append(cloud.xyz);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  if (g_copySeconds > 0) state.counters["vs_copy"] = total / double(runs) / g_copySeconds;
  if (g_copyStoredSeconds > 0) state.counters["vs_stored_copy"] = total / double(runs) / g_copyStoredSeconds;
}

void frameArgs(benchmark::internal::Benchmark* b)
{
  for (int size : {0, 1})
    for (int64_t m : {1, 4, 16}) b->Args({m, size});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

}  // namespace

BENCHMARK(BM_BareGlFloor)->Apply(frameArgs);
BENCHMARK(BM_EngineFrameGl)->Apply(frameArgs);
BENCHMARK(BM_EngineFrameCpu)->Apply(frameArgs)->Iterations(2);
BENCHMARK(BM_CopyTenMillion)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CopyTenMillionStored)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AppendTenMillion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendTenMillionReserved)->Unit(benchmark::kMillisecond)->Iterations(3);

// Saving and loading 20 million points beside a copy of a file of the same
// size (target: within 2 times, counters "vs_file_copy").
namespace {

std::string g_benchFolder;
double g_fileCopySeconds = 0;

const std::string& benchFolder()
{
  if (g_benchFolder.empty()) {
    char name[] = "/tmp/lumeno-bench-XXXXXX";
    g_benchFolder = mkdtemp(name);
  }
  return g_benchFolder;
}

std::unique_ptr<LumenoEngine> twentyMillion()
{
  auto engine = std::make_unique<LumenoEngine>(64, 64, 1 << 20, [] { return makeCpuBackend(); });
  const Cloud& cloud = room(20'000'000);
  engine->append(cloud.xyz, cloud.rgb);
  return engine;
}

void BM_SaveTwentyMillion(benchmark::State& state)
{
  auto engine = twentyMillion();
  const std::string path = benchFolder() + "/cloud.ply";
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    engine->saveCloud(path);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  if (g_fileCopySeconds > 0) state.counters["vs_file_copy"] = total / double(runs) / g_fileCopySeconds;
}

// The reference: read the saved file and write a copy of it, flushed once.
void BM_FileCopyTwentyMillion(benchmark::State& state)
{
  const std::string from = benchFolder() + "/cloud.ply", to = benchFolder() + "/copy.ply";
  if (::access(from.c_str(), R_OK) != 0) twentyMillion()->saveCloud(from);
  std::vector<uint8_t> buffer(1 << 20);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
      if (::write(out, buffer.data(), size_t(n)) != n) state.SkipWithError("write failed");
    ::fsync(out);
    ::close(in);
    ::close(out);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  g_fileCopySeconds = total / double(runs);
}

void BM_LoadTwentyMillion(benchmark::State& state)
{
  const std::string path = benchFolder() + "/cloud.ply";
  if (::access(path.c_str(), R_OK) != 0) twentyMillion()->saveCloud(path);
  // The chunks are the GL backend's mapped buffers; the frame is left out.
  LumenoEngine engine(64, 64, 1 << 20, [] { return std::make_unique<NoFrames>(); });
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    engine.loadCloud(path);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  if (g_fileCopySeconds > 0) state.counters["vs_file_copy"] = total / double(runs) / g_fileCopySeconds;
}

}  // namespace

BENCHMARK(BM_FileCopyTwentyMillion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveTwentyMillion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadTwentyMillion)->Unit(benchmark::kMillisecond)->Iterations(3);
