/*
 * Draws a point cloud into a QPainter, with OpenGL off screen when that works and with
 * CloudPainter otherwise. GpuPainter::paint first calls setData, which creates the pipeline and
 * uploads vertices when its inputs changed, then sets the renderer's camera and effect fields and
 * calls render. A frame makes any missing photo textures, draws the points, may add eye-dome
 * lighting, and is read back as a QImage. Errors travel as exceptions to render, which gives up
 * the photo first, then the lighting, and finally the GPU path as a whole.
 */
#include "app/viewer/gpu_painter.h"

#include "app/common/chunks.h"
#include "app/viewer/cloud_painter.h"
#include "platform/gl/gl.h"
#include "platform/gl/gl_context.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarlis::app {

using gl::GlContext;
using gl::GlError;

namespace {

// Three for position, three for colour and one more, written as 1. uploadVertices and vertexLayout
// must agree on this order.
constexpr int kFloatsPerVertex = 7;
// Each number serves both as the block's binding point and as its place in the shared uniform
// buffer, at slot times stride.
constexpr GLuint kFrameInfo = 0, kPhotoInfo = 1, kPhotoFrag = 2, kEdlInfo = 3;
// Texture units are assigned once in buildProgram; drawing code only has to bind textures to them.
constexpr GLint kPhotoUnit = 0, kDepthUnit = 1, kSceneUnit = 2;

// Compares ownership, not addresses. A new object allocated where a dead one stood is therefore
// not mistaken for it, and an expired pointer matches nothing.
bool sameObject(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b)
{
  return !a.expired() && !a.owner_before(b) && !b.owner_before(a);
}

std::string text(const std::exception& e) { return e.what(); }

}  // namespace

// Owns one texture name and may outlive the context that made it, because a GpuPhoto holds it
// while the renderer can drop its context.
class GpuTexture {
 public:
  GpuTexture(const std::shared_ptr<GlContext>& context, GLuint name)
      : m_context(context), m_owner(context.get()), m_name(name)
  {
  }
  ~GpuTexture()
  {
    // A destroyed context took the texture with it.
    if (auto context = m_context.lock()) {
      try {
        // A texture can only be deleted with its context current. If that fails the error is
        // swallowed, since a destructor must not throw.
        GlContext::Scope scope(*context);
        glDeleteTextures(1, &m_name);
      } catch (const GlError&) {
      }
    }
  }
  GpuTexture(const GpuTexture&) = delete;
  GpuTexture& operator=(const GpuTexture&) = delete;
  GLuint name() const { return m_name; }
  // The expiry test matters: after a context dies, a new one may get the same address, and the
  // pointer alone would match.
  bool belongsTo(const GlContext* context) const { return !m_context.expired() && m_owner == context; }

 private:
  std::weak_ptr<GlContext> m_context;
  // Only compared, never dereferenced, as it may dangle.
  const GlContext* m_owner;
  GLuint m_name;
};

// An off-screen framebuffer with its colour texture and optional depth-stencil buffer. It has no
// destructor: its holder must call release() with the context current.
struct Target {
  GLuint fbo = 0, color = 0, depth = 0;
  int width = 0, height = 0;
  GLenum format = 0;

  // (Re)made for a size and colour format; depth-stencil only when asked.
  void ensure(int w, int h, GLenum fmt, bool withDepth, GLenum filter = GL_NEAREST)
  {
    // Nothing to do when all properties match, so it can be called every frame. Any difference,
    // such as a resized window, rebuilds everything.
    if (fbo && width == w && height == h && format == fmt && (depth != 0) == withDepth) return;
    release();
    glGenTextures(1, &color);
    glBindTexture(GL_TEXTURE_2D, color);
    const GLenum type = fmt == GL_RGBA16F ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE;
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(fmt), w, h, 0, GL_RGBA, type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    if (withDepth) {
      glGenRenderbuffers(1, &depth);
      glBindRenderbuffer(GL_RENDERBUFFER, depth);
      glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    }
    gl::checkGl("cible de rendu");
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      release();
      throw GlError("cible de rendu incomplète (" + gl::glErrorName(status) + ")");
    }
    // Recorded last. If checkGl throws above, the size is still 0, so the next call cannot take
    // the half-made target for a finished one.
    width = w, height = h, format = fmt;
  }
  // Hands the colour texture over (the target forgets it).
  GLuint takeColor()
  {
    // Zeroing the field first makes release() spare the texture while it frees the framebuffer and
    // depth buffer. The caller must now delete the texture.
    const GLuint c = color;
    color = 0;
    release();
    return c;
  }
  void release()
  {
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (color) glDeleteTextures(1, &color);
    if (depth) glDeleteRenderbuffers(1, &depth);
    fbo = color = depth = 0;
    width = height = 0;
    format = 0;
  }
  int objects() const { return (fbo != 0) + (color != 0) + (depth != 0); }
};

// All GL names of one context. Like Target it frees nothing by itself; release() has to run with
// the context current, before the context goes.
struct GpuCloudRenderer::Gl {
  std::shared_ptr<GlContext> context;
  // The point pipeline with and without the photo's inputs.
  GLuint cloudProgram = 0, cloudPhotoProgram = 0, photoDepthProgram = 0, edlProgram = 0;
  GLuint placeholder = 0;
  GLuint triangleBuffer = 0, triangleVao = 0;
  GLuint vertexBuffer = 0, vertexVao = 0;
  GLuint uniforms = 0;
  GLint uniformAlign = 256;
  Target points, edl;

  // Counts the names held here. Photo textures belong to the GpuPhoto and are not included.
  int objects() const
  {
    const GLuint names[] = {cloudProgram, cloudPhotoProgram, photoDepthProgram, edlProgram, placeholder,
                            triangleBuffer, triangleVao, vertexBuffer, vertexVao, uniforms};
    int n = 0;
    for (GLuint name : names) n += name != 0;
    return n + points.objects() + edl.objects();
  }

  // Each name is zeroed once deleted, so a second call does nothing and objects() drops to 0.
  void release()
  {
    for (GLuint* p : {&cloudProgram, &cloudPhotoProgram, &photoDepthProgram, &edlProgram})
      if (*p) glDeleteProgram(*p), *p = 0;
    for (GLuint* b : {&triangleBuffer, &vertexBuffer, &uniforms})
      if (*b) glDeleteBuffers(1, b), *b = 0;
    for (GLuint* v : {&triangleVao, &vertexVao})
      if (*v) glDeleteVertexArrays(1, v), *v = 0;
    if (placeholder) glDeleteTextures(1, &placeholder), placeholder = 0;
    points.release();
    edl.release();
  }
};

namespace {

// Compiles and links one pipeline from two bundle entries, with our block
// and texture slots.
// Lines inserted after a source's first line (its #version).
std::string withDefines(const std::string& source, const std::string& defines)
{
  if (defines.empty()) return source;
  const size_t eol = source.find('\n');
  if (eol == std::string::npos) return source + "\n" + defines;
  // GLSL wants #version ahead of all other code, so the defines become the lines right after it.
  return source.substr(0, eol + 1) + defines + source.substr(eol + 1);
}

// Either returns a linked program or throws. Shaders compiled before a failure are deleted on the
// way out. bundle.at throws for a missing name, so callers look the entries up first.
GLuint buildProgram(const std::map<std::string, std::string>& bundle, const std::string& vertexName,
                    const std::string& fragmentName, const std::string& defines = {})
{
  const GLuint vs = gl::compileShader(GL_VERTEX_SHADER, withDefines(bundle.at(vertexName), defines), vertexName);
  GLuint fs = 0;
  try {
    fs = gl::compileShader(GL_FRAGMENT_SHADER, withDefines(bundle.at(fragmentName), defines), fragmentName);
  } catch (...) {
    glDeleteShader(vs);
    throw;
  }
  GLuint program = 0;
  try {
    program = gl::linkProgram(vs, fs, vertexName + "/" + fragmentName);
  } catch (...) {
    glDeleteShader(vs);
    glDeleteShader(fs);
    throw;
  }
  // A linked program no longer needs its shader objects.
  glDeleteShader(vs);
  glDeleteShader(fs);
  const std::pair<const char*, GLuint> blocks[] = {
      {"FrameInfo", kFrameInfo}, {"PhotoInfo", kPhotoInfo}, {"PhotoFrag", kPhotoFrag}, {"EdlInfo", kEdlInfo}};
  for (auto [name, binding] : blocks) {
    const GLuint index = glGetUniformBlockIndex(program, name);
    // A block the program does not use has no index and is skipped, so one table can serve all
    // pipelines.
    if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, binding);
  }
  // glUniform1i acts on the current program, so the program must be in use while the sampler units
  // are set.
  glUseProgram(program);
  const std::pair<const char*, GLint> textures[] = {
      {"uPhoto", kPhotoUnit}, {"uDepth", kDepthUnit}, {"uScene", kSceneUnit}};
  for (auto [name, unit] : textures) {
    const GLint at = glGetUniformLocation(program, name);
    if (at >= 0) glUniform1i(at, unit);
  }
  glUseProgram(0);
  gl::checkGl("pipeline");
  return program;
}

std::map<std::string, std::string> loadBundle(const QString& path)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw GlError("bibliothèque de shaders introuvable : " + path.toStdString());
  const QByteArray bytes = file.readAll();
  return gl::parseShaderBundle(bytes.toStdString());
}

// The vertex array remembers the buffer bound at this moment, so this must run again for each new
// vertex buffer. With a stride of 28 bytes, colour starts at byte 12 and the last float at byte
// 24.
void vertexLayout(GLuint vao, GLuint buffer)
{
  glBindVertexArray(vao);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  const GLsizei stride = kFloatsPerVertex * sizeof(float);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(3 * sizeof(float)));
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 1, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(6 * sizeof(float)));
  glBindVertexArray(0);
}

// Packs the photo's camera into 28 floats, the 112 bytes bound as PhotoInfo. Without a photo all
// are zero, including f[26], which is 1 otherwise.
std::array<float, 28> photoInfo(const GpuPhoto* p)
{
  std::array<float, 28> f{};
  if (!p) return f;
  // The source matrix is stored by rows and the block wants columns: row 1, column 3 moves from
  // index 7 to index 13.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) f[4 * c + r] = float(p->camFromWorld[4 * r + c]);
  for (int i = 0; i < 4; ++i) f[16 + i] = float(p->k[i]);
  f[20] = float(p->fx), f[21] = float(p->fy), f[22] = float(p->cx), f[23] = float(p->cy);
  f[24] = float(p->width), f[25] = float(p->height);
  f[26] = 1.0f;
  f[27] = float(p->depthFactor);
  return f;
}

// Sampled positions (x, y, z) taken every `step`-th vertex: the spacing
// from the median cell occupancy of a coarse grid.
double spacingOfSamples(const std::vector<float>& xyz, int64_t step)
{
  // Takes the extent of the samples, counts them per grid cell, and turns the occupancy of a
  // typical cell into a distance. 0.03 is the answer when there is nothing to measure.
  const size_t n = xyz.size() / 3;
  if (n == 0) return 0.03;
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) lo[a] = hi[a] = xyz[a];
  for (size_t i = 1; i < n; ++i)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min<double>(lo[a], xyz[3 * i + a]);
      hi[a] = std::max<double>(hi[a], xyz[3 * i + a]);
    }
  const double diag = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                (hi[2] - lo[2]) * (hi[2] - lo[2]));
  // Catches points that all coincide and non-finite extents, which would make the cell size
  // useless.
  if (!std::isfinite(diag) || diag <= 0) return 0.03;
  // A diagonal of 100 gives cells of 0.25; the clamp keeps small clouds at 0.15 and huge ones at
  // 0.8.
  const double cell = std::clamp(diag / 400, 0.15, 0.8);
  std::unordered_map<uint64_t, int64_t> cells;
  cells.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Each axis keeps 21 bits of its cell index, so three fit in one 64-bit key. Negative indexes
    // wrap: -1 becomes 0x1FFFFF. Cells 2,097,152 apart on an axis would share a key.
    auto k = [&](int a) { return uint64_t(int64_t(std::floor(xyz[3 * i + a] / cell))) & 0x1FFFFFu; };
    ++cells[k(0) | k(1) << 21 | k(2) << 42];
  }
  if (cells.empty()) return 0.03;
  std::vector<int64_t> counts;
  counts.reserve(cells.size());
  int64_t total = 0;
  for (const auto& [key, c] : cells) counts.push_back(c), total += c;
  std::sort(counts.begin(), counts.end(), std::greater<>());
  int64_t acc = 0;
  for (int64_t c : counts) {
    acc += c;
    // The first cell, from the fullest down, at which half the samples are reached. Counts 5, 3, 2
    // give 5. Each sample stands for `step` points spread over a surface, hence the square root:
    // cell 0.25, step 10 and count 40 give 0.25 / 20 = 0.0125.
    if (2 * acc >= total) return std::clamp(cell / std::sqrt(double(step) * double(c)), 0.004, 0.05);
  }
  return 0.03;
}

}  // namespace

GpuCloudRenderer::GpuCloudRenderer(QString bundlePath) : m_bundlePath(std::move(bundlePath)) {}

GpuCloudRenderer::~GpuCloudRenderer() { releaseGl(); }

// Deletes the GL names with their context current, then drops the context with m_gl. A second call
// finds m_gl empty and returns.
void GpuCloudRenderer::releaseGl()
{
  if (!m_gl) return;
  if (m_gl->context) {
    try {
      GlContext::Scope scope(*m_gl->context);
      m_gl->release();
    } catch (const GlError&) {
      // Destroying the context frees what it holds.
    }
  }
  m_gl.reset();
}

int GpuCloudRenderer::liveObjects() const { return m_gl ? m_gl->objects() : 0; }

// True once after a failure, so that the caller reports it a single time and not at every repaint.
bool GpuCloudRenderer::takeFailureReport()
{
  if (!m_failed || m_failureReported) return false;
  m_failureReported = true;
  return true;
}

// Calls the hook, if set, at the start of a named stage. A standard exception thrown by the hook
// takes the same path as a real GL error there.
void GpuCloudRenderer::fault(std::string_view stage) const
{
  if (m_faultHook) m_faultHook(stage);
}

// Polynomial approximation of the Turbo colour map for t from 0 to 1, in Horner form. The
// polynomials can stray slightly out of range, so each channel is clamped.
std::array<float, 3> GpuCloudRenderer::turbo(double t)
{
  auto ch = [](double v) { return float(std::clamp(v, 0.0, 1.0)); };
  return {ch(0.1357 + t * (4.5974 + t * (-42.3277 + t * (130.5887 + t * (-150.5666 + t * 58.1375))))),
          ch(0.0914 + t * (2.1856 + t * (4.8052 + t * (-14.0195 + t * (4.2109 + t * 2.7747))))),
          ch(0.1067 + t * (12.5925 + t * (-60.1097 + t * (109.0745 + t * (-88.5066 + t * 26.8183)))))};
}

double GpuCloudRenderer::estimateSpacing(const float* vertices, int64_t n, int strideFloats)
{
  // Integer division: a million vertices give step 16 and 62,500 samples. Below 120,000 vertices
  // the step is 1 and all are used.
  const int64_t step = std::max<int64_t>(n / 60000, 1);
  std::vector<float> xyz;
  xyz.reserve(3 * size_t(n / step + 1));
  for (int64_t i = 0; i < n; i += step) xyz.insert(xyz.end(), vertices + i * strideFloats, vertices + i * strideFloats + 3);
  return spacingOfSamples(xyz, step);
}

// Creates the context and programs on first use. The photo depth map and eye-dome lighting are
// optional, and losing them only sets a status text. Any other error sets m_failed, after which
// this returns at once.
void GpuCloudRenderer::ensurePipeline()
{
  if (m_failed || (m_gl && m_gl->cloudProgram)) return;
  try {
    m_gl = std::make_unique<Gl>();
    m_gl->context = GlContext::create();
    GlContext::Scope scope(*m_gl->context);
    Gl& g = *m_gl;
    const auto bundle = loadBundle(m_bundlePath);
    if (!bundle.count("CloudVertex") || !bundle.count("CloudFragment")) throw GlError("shaders manquants");
    g.cloudProgram = buildProgram(bundle, "CloudVertex", "CloudFragment");
    g.cloudPhotoProgram = buildProgram(bundle, "CloudVertex", "CloudFragment", "#define PHOTO 1\n");
    if (bundle.count("PhotoDepthVertex") && bundle.count("PhotoDepthFragment")) {
      try {
        // On failure the program stays 0, renderPhotoDepth is never called, and the photo is drawn
        // with the placeholder as its depth.
        g.photoDepthProgram = buildProgram(bundle, "PhotoDepthVertex", "PhotoDepthFragment");
      } catch (const std::exception& e) {
        m_statusText = QString::fromStdString("carte de profondeur photo indisponible : " + text(e));
      }
    }
    // One transparent pixel, bound wherever a sampler has no real texture.
    glGenTextures(1, &g.placeholder);
    glBindTexture(GL_TEXTURE_2D, g.placeholder);
    const uint8_t zero[4] = {0, 0, 0, 0};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
    // The default minifying filter expects mipmaps; without this the one-level texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenBuffers(1, &g.uniforms);
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &g.uniformAlign);
    g.uniformAlign = std::max(g.uniformAlign, 16);
    glGenVertexArrays(1, &g.vertexVao);
    // Checked before the optional part, so an error from the basics is not blamed on the lighting.
    gl::checkGl("textures de base");
    try {
      if (!bundle.count("EdlVertex") || !bundle.count("EdlFragment")) throw GlError("stages EDL absents");
      g.edlProgram = buildProgram(bundle, "EdlVertex", "EdlFragment");
      // One triangle reaching to 3 covers the whole clip square from -1 to 1, with no diagonal
      // seam as two triangles would have.
      const float corners[6] = {-1, -1, 3, -1, -1, 3};
      glGenBuffers(1, &g.triangleBuffer);
      glBindBuffer(GL_ARRAY_BUFFER, g.triangleBuffer);
      glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
      glGenVertexArrays(1, &g.triangleVao);
      glBindVertexArray(g.triangleVao);
      glEnableVertexAttribArray(0);
      glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
      glBindVertexArray(0);
      gl::checkGl("triangle plein écran");
    } catch (const std::exception& e) {
      // Undoes the partly built lighting stage, so points can still be drawn without it.
      for (GLuint* b : {&g.triangleBuffer})
        if (*b) glDeleteBuffers(1, b), *b = 0;
      if (g.triangleVao) glDeleteVertexArrays(1, &g.triangleVao), g.triangleVao = 0;
      if (g.edlProgram) glDeleteProgram(g.edlProgram), g.edlProgram = 0;
      m_edlOff = true;
      m_statusText = QString::fromStdString("EDL indisponible : " + text(e));
    }
  } catch (const std::exception& e) {
    m_failed = true;
    m_statusText = QString::fromStdString(text(e));
    releaseGl();
  }
}

// The kept points as vertices, coloured by `colorMode`, into a new vertex
// buffer; `kept` holds each chunk's first kept vertex.
void GpuCloudRenderer::uploadVertices(const CloudData& d, const uint8_t* keep, int64_t count,
                                      const std::vector<int64_t>& kept, ColorMode colorMode, double xrayGain)
{
  // `kept` is a running total with one more entry than there are chunks, so its last entry is the
  // number of vertices. Each chunk writes its own range and no locking is needed.
  Gl& g = *m_gl;
  const int chunks = int(kept.size()) - 1;
  const int64_t n = kept[size_t(chunks)];
  fault("upload");
  glGenBuffers(1, &g.vertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, g.vertexBuffer);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n * kFloatsPerVertex * sizeof(float)), nullptr, GL_STATIC_DRAW);
  gl::checkGl("tampon de sommets");
  auto* out = static_cast<float*>(glMapBufferRange(GL_ARRAY_BUFFER, 0, GLsizeiptr(n * kFloatsPerVertex * sizeof(float)),
                                                   GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
  // checkGl throws when GL recorded an error; the second throw covers a null mapping with none.
  if (!out) {
    gl::checkGl("copie des sommets");
    throw GlError("copie des sommets impossible");
  }
  const double zmin = d.min[2];
  double zspan = d.max[2] - zmin;
  // A flat cloud would divide by zero; with a span of 1 its points all take the low end of the
  // colour map.
  if (std::fabs(zspan) < 1e-6) zspan = 1;
  const bool hasIntensity = bool(d.intensity);
  // A table for the 256 intensity values saves a pow() per point. At gain 1 it runs from 0.06 for
  // 0 to 1 for 255.
  std::array<float, 256> xray{};
  for (int i = 0; i < 256; ++i)
    xray[i] = float(std::clamp((0.94 * std::pow(i / 255.0, 0.7) + 0.06) * xrayGain, 0.0, 1.0));
  const float xrayNone = float(std::clamp(0.7 * xrayGain, 0.0, 1.0));
  const float* p = d.positions.data();
  // The callbacks only write to mapped memory and make no GL calls, which would need the context
  // current on their thread.
  forChunks(count, chunks, [&](int c, int64_t a, int64_t b) {
    // With kept = {0, 3, 5}, chunk 1 starts at vertex 3, which is float 21.
    float* v = out + kept[c] * kFloatsPerVertex;
    for (int64_t i = a; i < b; ++i) {
      // Must be the same test as the count in setData, or a chunk would run into its neighbour's
      // range.
      if (keep && keep[i] == 0) continue;
      v[0] = p[3 * i], v[1] = p[3 * i + 1], v[2] = p[3 * i + 2];
      switch (colorMode) {
        case ColorMode::mono:
          // The CPU path's 0xFF22D3EE, so both paths show one colour.
          v[3] = 34 / 255.0f, v[4] = 211 / 255.0f, v[5] = 238 / 255.0f;
          break;
        case ColorMode::height: {
          const auto t = turbo(std::clamp((p[3 * i + 2] - zmin) / zspan, 0.0, 1.0));
          v[3] = t[0], v[4] = t[1], v[5] = t[2];
          break;
        }
        case ColorMode::xray: {
          // Intensities may be missing or fewer than the points; those points get the fixed grey.
          const float g = hasIntensity && int64_t(d.intensity->size()) > i ? xray[(*d.intensity)[i]] : xrayNone;
          v[3] = v[4] = v[5] = g;
          break;
        }
        default: {
          const auto rgb = pointColor(d, i);
          v[3] = rgb[0] / 255.0f, v[4] = rgb[1] / 255.0f, v[5] = rgb[2] / 255.0f;
        }
      }
      v[6] = 1.0f;
      v += kFloatsPerVertex;
    }
  });
  // GL may report that the buffer's contents were lost while mapped; the vertices are then
  // unusable.
  if (!glUnmapBuffer(GL_ARRAY_BUFFER)) throw GlError("copie des sommets perdue");
  vertexLayout(g.vertexVao, g.vertexBuffer);
  gl::checkGl("tampon de sommets");
  ++m_uploads;
}

// The point spacing of the kept points, estimated on at most about 60 000.
double GpuCloudRenderer::keptSpacing(const CloudData& d, const uint8_t* keep, int64_t count, int64_t n)
{
  // Every step-th kept vertex, as the estimate samples the vertex list.
  const int64_t step = std::max<int64_t>(n / 60000, 1);
  std::vector<float> xyz;
  xyz.reserve(3 * size_t(n / step + 1));
  int64_t j = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (keep && keep[i] == 0) continue;
    // j counts kept points, not all points, so a mask does not skew the sampling: step 16 takes
    // kept points 0, 16, 32 and so on.
    if (j++ % step == 0) xyz.insert(xyz.end(), d.positions.data() + 3 * i, d.positions.data() + 3 * i + 3);
  }
  return spacingOfSamples(xyz, step);
}

// Uploads the visible points unless data, mask, colour mode and gain are those of the last upload.
// Data and mask are compared by owner, so one edited in place is not noticed; pass a new object
// instead.
void GpuCloudRenderer::setData(std::shared_ptr<const CloudData> data, ColorMode colorMode, PointMask mask,
                               double xrayGain)
{
  ensurePipeline();
  if (m_failed) return;
  // The gain only affects x-ray colours. Storing 0 for other modes keeps a change of gain from
  // causing a useless upload.
  const double gain = colorMode == ColorMode::xray ? xrayGain : 0;
  // m_keyMasked tells "no mask was given" apart from "a mask was given and has since gone".
  const bool sameMask = mask ? m_keyMasked && sameObject(m_keyMask, mask) : !m_keyMasked;
  if (m_hasKey && data && sameObject(m_keyData, data) && sameMask && m_keyMode == colorMode && m_keyGain == gain)
    return;

  static const CloudData kEmpty;
  const CloudData& d = data ? *data : kEmpty;
  // Trusts neither number alone: a declared count larger than the position array is cut to the
  // complete triples there.
  const int64_t count = std::min<int64_t>(d.count, int64_t(d.positions.size() / 3));
  // A short mask is not used, as on the CPU path.
  const uint8_t* keep = mask && int64_t(mask->size()) >= count ? mask->data() : nullptr;
  const int chunks = chunkCount(count);
  std::vector<int64_t> kept(chunks + 1, 0);
  forChunks(count, chunks, [&](int c, int64_t a, int64_t b) {
    int64_t n = b - a;
    if (keep) n = b - a - std::count(keep + a, keep + b, uint8_t(0));
    // Each chunk writes only its own slot, one place to the right, which leaves kept[0] at 0 for
    // the running total.
    kept[c + 1] = n;
  });
  // Counts of 3 and 2 turn {0, 3, 2} into {0, 3, 5}: the start of each chunk, then the total.
  for (int c = 0; c < chunks; ++c) kept[c + 1] += kept[c];
  const int64_t n = kept[chunks];

  try {
    GlContext::Scope scope(*m_gl->context);
    Gl& g = *m_gl;
    // The old buffer goes first, so two full copies of a large cloud are not held at once.
    if (g.vertexBuffer) glDeleteBuffers(1, &g.vertexBuffer), g.vertexBuffer = 0;
    if (n > 0)
      uploadVertices(d, keep, count, kept, colorMode, xrayGain);
    m_vertexCount = n;
    // Too few points say little about density; the previous spacing is kept.
    if (n > 1000)
      m_spacing = keptSpacing(d, keep, count, n);
    // The key is stored only after a successful upload, so it always describes what is in the
    // buffer.
    m_keyData = data;
    m_keyMask = mask;
    m_keyMasked = bool(mask);
    m_keyMode = colorMode;
    m_keyGain = gain;
    m_hasKey = true;
  } catch (const std::exception& e) {
    m_failed = true;
    m_statusText = QString::fromStdString(text(e));
    m_vertexCount = 0;
    releaseGl();
  }
}

// Returns a null image when there is nothing to draw or the GPU path has failed. An exception
// drops one feature and tries again: the photo first, whichever stage threw, then the lighting.
// There are thus at most three attempts.
QImage GpuCloudRenderer::render(const std::array<double, 16>& viewProjection, int width, int height, QColor clear,
                                double pointSize)
{
  if (m_failed || !m_gl || !m_gl->cloudProgram || !m_gl->vertexBuffer || m_vertexCount == 0 || width <= 0 ||
      height <= 0)
    return {};
  const bool useEdl = !m_edlOff && m_gl->edlProgram && m_gl->triangleBuffer && edlStrength > 0;
  try {
    GlContext::Scope scope(*m_gl->context);
    return renderOnce(viewProjection, width, height, clear, pointSize);
  } catch (const std::exception& e) {
    // The scope of the failed attempt has already closed here, so the retry enters the context
    // afresh.
    if (photo) {
      m_statusText = QString::fromStdString("texture photo désactivée : " + text(e));
      photo.reset();
      return render(viewProjection, width, height, clear, pointSize);
    }
    if (useEdl) {
      m_edlOff = true;
      m_statusText = QString::fromStdString("EDL désactivé : " + text(e));
      return render(viewProjection, width, height, clear, pointSize);
    }
    m_failed = true;
    m_statusText = QString::fromStdString(text(e));
    releaseGl();
    return {};
  }
}

namespace {

// A target cleared for points drawn with depth: colour, depth and stencil.
void beginPointPass(GLuint fbo, int width, int height, GLfloat r, GLfloat g, GLfloat b, GLfloat a)
{
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, width, height);
  glClearColor(r, g, b, a);
  glClearDepth(1.0);
  glClearStencil(0);
  // glClear leaves depth untouched while depth writes are off, so they must be on before clearing.
  glDepthMask(GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
}

}  // namespace

// The photo's depth map: the points seen from the photo's camera, at an
// eighth of its size.
void GpuCloudRenderer::renderPhotoDepth(const std::vector<uint8_t>& blocks, std::ptrdiff_t stride)
{
  Gl& g = *m_gl;
  const GpuPhoto* ph = photo.get();
  const GLsizei vertices = GLsizei(m_vertexCount);
  fault("photoDepth");
  // A 4000 × 3000 photo gives 500 × 375. Small ones are held at 64 per side, which may change the
  // aspect ratio.
  const int dw = std::max(ph->width / 8, 64), dh = std::max(ph->height / 8, 64);
  Target t;
  try {
    t.ensure(dw, dh, GL_RGBA16F, true);
    // Red starts at 60000 where no point lands, a value still below the half-float maximum of
    // 65504.
    beginPointPass(t.fbo, dw, dh, 60000, 0, 0, 1);
    glUseProgram(g.photoDepthProgram);
    glBindBuffer(GL_UNIFORM_BUFFER, g.uniforms);
    // Only the PhotoInfo block is filled at this stage; renderOnce uploads the buffer again once
    // all four are ready.
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(blocks.size()), blocks.data(), GL_STREAM_DRAW);
    glBindBufferRange(GL_UNIFORM_BUFFER, kPhotoInfo, g.uniforms, kPhotoInfo * stride, 112);
    glBindVertexArray(g.vertexVao);
    glDrawArrays(GL_POINTS, 0, vertices);
    glBindVertexArray(0);
    gl::checkGl("carte de profondeur photo");
  } catch (...) {
    // Target does not free itself, so the names must be released before the exception leaves.
    t.release();
    throw;
  }
  // The texture is kept in the photo, so later frames in this context skip this pass.
  photo->depthTexture = std::make_shared<GpuTexture>(g.context, t.takeColor());
  ++m_depthMaps;
}

void GpuCloudRenderer::uploadPhotoTexture()
{
  Gl& g = *m_gl;
  const GpuPhoto* ph = photo.get();
  if (ph->image.isNull()) throw GlError("photo sans image");
  // Fixes the byte order as red, green, blue, alpha, which is what GL_RGBA with unsigned bytes
  // reads.
  const QImage rgba = ph->image.convertToFormat(QImage::Format_RGBA8888);
  GLuint name = 0;
  glGenTextures(1, &name);
  // Wrapped before the upload, so the name is freed if a check below throws.
  auto texture = std::make_shared<GpuTexture>(g.context, name);
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // QImage rows can be longer than the picture is wide. GL counts the row length in pixels, hence
  // the division by 4.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(rgba.bytesPerLine() / 4));
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, rgba.width(), rgba.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               rgba.constBits());
  // Pixel-store settings belong to the context and would distort later uploads if left.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl::checkGl("texture photo");
  photo->texture = std::move(texture);
}

// Eye-dome lighting of the points' picture; the framebuffer holding it.
unsigned GpuCloudRenderer::edlPass(int width, int height, QColor clear)
{
  Gl& g = *m_gl;
  fault("edl");
  // A target of its own is needed, because the shader reads the points' colour texture and must
  // not write to it in the same pass.
  g.edl.ensure(width, height, GL_RGBA8, false);
  glBindFramebuffer(GL_FRAMEBUFFER, g.edl.fbo);
  glViewport(0, 0, width, height);
  glClearColor(clear.redF(), clear.greenF(), clear.blueF(), 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // The triangle has to reach every pixel, and this target has no depth buffer.
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_FALSE);
  glUseProgram(g.edlProgram);
  glActiveTexture(GL_TEXTURE0 + kSceneUnit);
  glBindTexture(GL_TEXTURE_2D, g.points.color);
  glBindVertexArray(g.triangleVao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glDepthMask(GL_TRUE);
  gl::checkGl("passe EDL");
  return g.edl.fbo;
}

// One attempt at a frame, with the context current. Any failure throws and leaves the choice of
// what to drop to render().
QImage GpuCloudRenderer::renderOnce(const std::array<double, 16>& viewProjection, int width, int height,
                                    QColor clear, double pointSize)
{
  Gl& g = *m_gl;
  // Clears errors left from earlier calls; otherwise the next checkGl would blame them on this
  // frame.
  while (glGetError() != GL_NO_ERROR) {
  }
  const bool useEdl = !m_edlOff && g.edlProgram && g.triangleBuffer && edlStrength > 0;
  const GpuPhoto* ph = photo.get();
  const auto info = photoInfo(ph);
  // The largest block, 112 bytes, rounded up to the offset alignment GL demands: alignment 256
  // gives 256, 64 gives 128, 16 gives 112.
  const GLsizeiptr stride = (112 + g.uniformAlign - 1) / g.uniformAlign * g.uniformAlign;
  // FrameInfo, PhotoInfo, PhotoFrag and EdlInfo, each at an aligned offset.
  std::vector<uint8_t> blocks(size_t(4 * stride), 0);
  auto put = [&](int slot, const float* f, size_t n) { std::memcpy(blocks.data() + slot * stride, f, n * 4); };
  put(kPhotoInfo, info.data(), info.size());

  glDisable(GL_BLEND);
  glEnable(GL_PROGRAM_POINT_SIZE);
  glDisable(GL_CULL_FACE);

  const GLsizei vertices = GLsizei(m_vertexCount);
  // Also runs when the depth texture came from a context that no longer exists. PhotoInfo must be
  // in `blocks` by now, because this pass uploads it.
  if (ph && g.photoDepthProgram && !(ph->depthTexture && ph->depthTexture->belongsTo(g.context.get())))
    renderPhotoDepth(blocks, stride);
  if (ph && !(ph->texture && ph->texture->belongsTo(g.context.get())))
    uploadPhotoTexture();

  fault("points");
  const double P = pointSize;
  // The point spacing in pixels at distance 1. With spacing 0.02, height 1000 and a field of view
  // of 60°, given in radians, that is 0.02 × 500 / tan 30° = 17.3.
  const double g0 = m_spacing > 0 ? m_spacing * (height / 2.0) / std::tan(fov / 2) : 0;
  float frame[20];
  for (int i = 0; i < 16; ++i) frame[i] = float(viewProjection[i]);
  frame[16] = float(P);
  // Continuing that example, a point size of 1.5 gives 26 pixels, or 36.4 with surfaces on.
  frame[17] = float(P * g0 * (surfaces ? 1.4 : 1.0));
  frame[18] = float(std::clamp(P, 0.5, 1.0));
  frame[19] = float(3 * P);
  put(kFrameInfo, frame, 20);
  // With no photo the first value is 0 and the factors are the fixed 1, 0, 1.
  const float fragInfo[4] = {ph ? 1.0f : 0.0f, ph ? float(ph->fragFactors[0]) : 1.0f,
                             ph ? float(ph->fragFactors[1]) : 0.0f, ph ? float(ph->fragFactors[2]) : 1.0f};
  put(kPhotoFrag, fragInfo, 4);
  const float edlInfo[4] = {1.0f / width, 1.0f / height, float(edlStrength), 1.0f};
  put(kEdlInfo, edlInfo, 4);
  glBindBuffer(GL_UNIFORM_BUFFER, g.uniforms);
  glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(blocks.size()), blocks.data(), GL_STREAM_DRAW);
  // The sizes are those of the data copied above: 20 floats, 28 floats, and 4 floats for each of
  // the last two.
  glBindBufferRange(GL_UNIFORM_BUFFER, kFrameInfo, g.uniforms, kFrameInfo * stride, 80);
  glBindBufferRange(GL_UNIFORM_BUFFER, kPhotoInfo, g.uniforms, kPhotoInfo * stride, 112);
  glBindBufferRange(GL_UNIFORM_BUFFER, kPhotoFrag, g.uniforms, kPhotoFrag * stride, 16);
  glBindBufferRange(GL_UNIFORM_BUFFER, kEdlInfo, g.uniforms, kEdlInfo * stride, 16);

  // Half floats are used only when the lighting pass reads the picture next. Toggling the lighting
  // changes the format and so rebuilds the target.
  g.points.ensure(width, height, useEdl ? GL_RGBA16F : GL_RGBA8, true);
  beginPointPass(g.points.fbo, width, height, clear.redF(), clear.greenF(), clear.blueF(), 0);
  glUseProgram(ph ? g.cloudPhotoProgram : g.cloudProgram);
  glActiveTexture(GL_TEXTURE0 + kPhotoUnit);
  glBindTexture(GL_TEXTURE_2D, ph ? ph->texture->name() : g.placeholder);
  glActiveTexture(GL_TEXTURE0 + kDepthUnit);
  // The depth texture may be missing even with a photo, when its program could not be built.
  glBindTexture(GL_TEXTURE_2D, ph && ph->depthTexture && ph->depthTexture->belongsTo(g.context.get())
                                   ? ph->depthTexture->name()
                                   : g.placeholder);
  glBindVertexArray(g.vertexVao);
  glDrawArrays(GL_POINTS, 0, vertices);
  glBindVertexArray(0);
  gl::checkGl("passe des points");

  // The last frame's memory is reused when its caller has let it go (a
  // fresh 8 MB image per frame costs page faults on every read-back).
  QImage& image = m_lastImage;
  if (image.size() != QSize(width, height)) image = QImage(width, height, QImage::Format_RGBA8888);
  // QImage is null when its memory cannot be had; reading pixels into it would write through a
  // null pointer.
  if (image.isNull()) throw GlError("image de " + std::to_string(width) + " × " + std::to_string(height) + " impossible");
  GLuint source = g.points.fbo;
  if (useEdl)
    source = edlPass(width, height, clear);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // bits() detaches the image if a caller still shares it, so a frame handed out earlier is never
  // overwritten.
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(0);
  gl::checkGl("lecture de l'image");
  return image;
}

// Holds the renderer by reference, so it must outlive this painter. The renderer keeps the
// uploaded cloud between painters, which makes a new painter per repaint cheap.
GpuPainter::GpuPainter(GpuCloudRenderer& renderer, std::shared_ptr<const CloudData> data, PointMask mask,
                       const OrbitCamera& camera, ColorMode colorMode, double xrayGain, double pointScale,
                       double devicePixelRatio, bool edl, bool surfaces, std::shared_ptr<GpuPhoto> photo,
                       std::function<void()> onGpuError)
    : m_renderer(renderer), m_data(std::move(data)), m_mask(std::move(mask)), m_camera(camera),
      m_colorMode(colorMode), m_xrayGain(xrayGain), m_pointScale(pointScale), m_devicePixelRatio(devicePixelRatio),
      m_edl(edl), m_surfaces(surfaces), m_photo(std::move(photo)), m_onGpuError(std::move(onGpuError))
{
}

QColor GpuPainter::clearColor(ColorMode mode)
{
  return mode == ColorMode::xray ? QColor(0, 0, 0) : QColor::fromRgba(0xFF0E1116u);
}

// Although const, this changes the shared renderer: its data, camera and effect fields are set
// anew for each paint.
void GpuPainter::paint(QPainter& canvas, QSizeF size) const
{
  if (size.width() <= 0 || size.height() <= 0) return;
  bool drawn = false;
  if (!m_renderer.failed()) {
    // Must precede render, which returns a null image until the pipeline and vertex buffer exist.
    m_renderer.setData(m_data, m_colorMode, m_mask, m_xrayGain);
    // The GPU image is made in device pixels: a width of 801 at a ratio of 1.25 is 1001.25,
    // rounded to 1001.
    const int width = int(std::lround(size.width() * m_devicePixelRatio));
    const int height = int(std::lround(size.height() * m_devicePixelRatio));
    const auto vp = m_camera.viewProjection(size.width() / size.height()).values;
    m_renderer.fov = m_camera.fov;
    // X-ray pictures are drawn without eye-dome lighting, whatever m_edl says.
    m_renderer.edlStrength = m_edl && m_colorMode != ColorMode::xray ? 15 : 0;
    m_renderer.surfaces = m_surfaces;
    m_renderer.photo = m_photo;
    // Point size is in device pixels too: scale 2 at a pixel ratio of 2 gives 6.
    const QImage image =
        m_renderer.render(vp, width, height, clearColor(m_colorMode), m_pointScale * 1.5 * m_devicePixelRatio);
    if (!image.isNull() && !m_renderer.failed()) {
      canvas.save();
      canvas.setRenderHint(QPainter::SmoothPixmapTransform, false);
      // The target rectangle is in logical units, so the painter's own scaling brings the image
      // back to device pixels.
      canvas.drawImage(QRectF(QPointF(0, 0), size), image);
      canvas.restore();
      drawn = true;
    }
  }
  // Reached after a GPU failure, but also when the renderer had nothing to draw, for example with
  // every point masked.
  if (!drawn) {
    QImage frame(QSize(int(std::ceil(size.width())), int(std::ceil(size.height()))),
                 QImage::Format_ARGB32_Premultiplied);
    CloudPainter(m_mask, m_camera, m_data, m_colorMode, m_pointScale, m_xrayGain, m_surfaces).paint(frame);
    canvas.drawImage(QPointF(0, 0), frame);
  }
  // Asked after the CPU picture is drawn, so the frame is complete either way. The report is used
  // up even when no callback is set.
  if (m_renderer.takeFailureReport() && m_onGpuError) {
    // With an application running, the callback waits for the event loop, so it cannot trigger
    // changes in the middle of a paint. Without one, a timer would not fire, so it is called
    // directly.
    if (QCoreApplication::instance())
      QTimer::singleShot(0, m_onGpuError);
    else
      m_onGpuError();
  }
}

}  // namespace quarlis::app
