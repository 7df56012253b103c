// The point store: limits, appends, chunks, statistics, reset, roll-back and
// the frame pool.
#include "plugins/lumeno/lumeno_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace quarlis::lumeno;

namespace {

// Packs each point as three 32-bit floats, 12 bytes, which is the layout append takes. The copy
// relies on Float3 having no padding, and it carries NaN and infinity through unchanged.
std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// The last constructor argument is a factory, so the engine makes its own backend. Passing the CPU
// one lets these tests run without a GPU.
std::unique_ptr<LumenoEngine> cpuEngine(int64_t chunk = 1024, int64_t w = 64, int64_t h = 64)
{
  return std::make_unique<LumenoEngine>(w, h, chunk, [] { return makeCpuBackend(); });
}

// Returns a reference into the map, so the map must outlive it. A missing key throws with its
// name, which reads better in a failed test than a null dereference.
const LumenoValue& at(const LumenoMap& map, const std::string& key)
{
  const LumenoValue* v = find(map, key);
  if (!v) throw std::runtime_error("no key " + key);
  return *v;
}

// An empty result means that nothing was thrown, so a test can compare success and failure in a
// single expectation.
std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Turns a store-wide index into a chunk and a slot: with chunks of 4, index 5 is slot 1 of chunk
// 1. This holds because a chunk is filled before the next one is used; g must be below count.
const Point& pointAt(const LumenoEngine& e, int64_t g)
{
  return e.pointChunks[size_t(g / e.pointChunkSize)]->buffer()[g % e.pointChunkSize];
}

// Draws with the CPU reference until told to fail.
class FailingBackend : public RenderBackend {
 public:
  // The flag is borrowed, so it must outlive the engine that owns this backend. Tests flip it
  // between calls to choose which frame fails.
  explicit FailingBackend(bool* fail) : m_fail(fail), m_inner(makeCpuBackend()) {}
  std::unique_ptr<ChunkStorage> allocateChunk(int64_t capacity) override { return m_inner->allocateChunk(capacity); }
  void render(const FrameInput& frame, quarlis::gpu::PixelBuffer& out) override
  {
    // Throws before the inner backend draws, so the output buffer is left untouched by the failed
    // frame.
    if (*m_fail) throw LumenoError::unavailable("The Metal command failed.");
    m_inner->render(frame, out);
  }
  std::shared_ptr<GpuTexture> makeTexture(const TextureImage& image) override { return m_inner->makeTexture(image); }
  std::shared_ptr<GpuTexture> makeFrameTexture(const quarlis::gpu::PixelBuffer& f) override { return m_inner->makeFrameTexture(f); }
  std::unique_ptr<DepthGridStorage> makeDepthGrid(size_t cells) override { return m_inner->makeDepthGrid(cells); }
  void colorPasses(DoduzColorParams& params, const ColorChunks& chunks, DepthGridStorage& grid, const GpuTexture& camera,
                   const GpuTexture& rejectMask) override
  {
    m_inner->colorPasses(params, chunks, grid, camera, rejectMask);
  }

 private:
  bool* m_fail;
  std::unique_ptr<RenderBackend> m_inner;
};

}  // namespace

TEST(LumenoEngine, LimitsOfConstruction)
{
  const std::string limits = "Texture dimensions must be 64…2048; pointChunkSize must be 1…1048576.";
  struct Case {
    int64_t w, h, chunk;
    bool ok;
  };
  // Each limit is tried just outside and at its edge: 63 and 2049 fail where 64 and 2048 pass, and
  // 0 and 1048577 fail where 1 and 1048576 pass.
  const Case cases[] = {{63, 64, 1, false},   {2049, 64, 1, false},  {64, 63, 1, false},       {64, 2049, 1, false},
                        {64, 64, 0, false},   {64, 64, 1048577, false}, {64, 64, 1, true},      {2048, 2048, 1048576, true},
                        {64, 2048, 17, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " chunk " + std::to_string(c.chunk));
    const std::string message = messageOf([&] { cpuEngine(c.chunk, c.w, c.h); });
    EXPECT_EQ(message, c.ok ? "" : limits);
  }
  // The limits are checked before the GPU is touched.
  try {
    LumenoEngine(64, 64, 0);
    FAIL();
  } catch (const LumenoError& e) {
    EXPECT_EQ(e.kind(), LumenoError::Kind::invalid);
  }
  // Without a factory the engine makes its default backend. An output exists straight after
  // construction, before any point is appended.
  LumenoEngine gl(64, 64, 1);
  EXPECT_TRUE(gl.currentOutput());
}

TEST(LumenoEngine, ShaderFailuresPassGlLogThrough)
{
  // The vertex stage uses an undeclared name, so the compiler's log has to mention "nothing". The
  // test looks for that word instead of the whole log, whose wording differs between drivers.
  const std::string broken =
      "@@ cloudVertex\n#version 450 core\nvoid main() { gl_Position = nothing; }\n"
      "@@ cloudFragment\n#version 450 core\nout vec4 c;\nvoid main() { c = vec4(1); }\n";
  try {
    makeGlBackend(64, 64, broken);
    FAIL() << "compiled";
  } catch (const LumenoError&) {
    // Reaching this handler means the compile error was turned into a LumenoError, which would
    // hide the log behind the plug-in's own kinds.
    FAIL() << "wrapped";
  } catch (const quarlis::gpu::GpuError& e) {
    EXPECT_NE(std::string(e.what()).find("nothing"), std::string::npos) << e.what();
  }
  // This source compiles as far as it goes but has just one section, so the failure is a missing
  // function and carries the plug-in's fixed message.
  const std::string missing = "@@ cloudVertex\n#version 450 core\nvoid main() {}\n";
  EXPECT_EQ(messageOf([&] { makeGlBackend(64, 64, missing); }), "The Metal colorization functions could not be loaded.");
}

TEST(LumenoEngine, AppendChecksDropsAndKeepsColoursAligned)
{
  auto e = cpuEngine(4);
  // Not whole triples: refused, nothing changes.
  EXPECT_EQ(messageOf([&] { e->append(std::vector<uint8_t>(13)); }), "xyz must contain Float32 x,y,z triples.");
  EXPECT_EQ(e->count, 0);
  // Nothing to append: no chunk, a frame, statistics.
  auto stats = e->append({});
  EXPECT_EQ(at(stats, "points").asInt(), 0);
  EXPECT_TRUE(e->pointChunks.empty());

  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    Float3 p;
    bool kept;
  };
  // A coordinate must be finite and smaller than 1e8 in magnitude. Floats near 1e8 are 8 apart, so
  // 99999992 is the last one below the limit and is kept, while 1e8 itself is refused. Five of the
  // nine points are dropped.
  const Case cases[] = {{{1, 2, 3}, true},        {{nan, 0, 0}, false},        {{0, inf, 0}, false},
                        {{0, 0, -inf}, false},    {{1e8f, 0, 0}, false},       {{0, -1e8f, 0}, false},
                        {{99999992.0f, 0, 0}, true}, {{-4, 5, -6}, true},      {{0, 0, 0}, true}};
  std::vector<Float3> points;
  for (const Case& c : cases) points.push_back(c.p);
  std::vector<uint8_t> rgb;
  // The colour encodes the input index, so input 6 carries 60, 61, 62 and a shifted colour shows
  // up as a wrong number.
  for (size_t i = 0; i < points.size(); ++i) rgb.insert(rgb.end(), {uint8_t(10 * i), uint8_t(10 * i + 1), uint8_t(10 * i + 2)});
  // 26 bytes hold eight whole colours. The ninth point is still kept, so four points are stored
  // and three of them are coloured.
  rgb.resize(rgb.size() - 1);  // the last point's colour is incomplete
  stats = e->append(bytesOf(points), rgb);
  EXPECT_EQ(at(stats, "dropped").asInt(), 5);
  EXPECT_EQ(at(stats, "points").asInt(), 4);
  EXPECT_EQ(at(stats, "colored").asInt(), 3);
  // Counts stored points while i counts inputs. Input 6 lands in slot 1 and must still have its
  // own colour, not that of input 1.
  int64_t slot = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!cases[i].kept) continue;
    SCOPED_TRACE("input " + std::to_string(i));
    const Point& p = pointAt(*e, slot++);
    EXPECT_EQ(p.position[0], points[i][0]);
    EXPECT_EQ(p.position[2], points[i][2]);
    EXPECT_GE(p.position[3], 0);
    EXPECT_LT(p.position[3], 60);
    if (i + 1 < points.size()) {
      EXPECT_EQ(p.rgbScore[0], float(10 * i) / 255.0f);
      EXPECT_EQ(p.rgbScore[2], float(10 * i + 2) / 255.0f);
      // A colour supplied with the points is stored with score 10; a point without one has score
      // 0, as the last input shows.
      EXPECT_EQ(p.rgbScore[3], 10);
    } else {
      EXPECT_EQ(p.rgbScore[3], 0);
    }
  }
  EXPECT_EQ(e->colorSources.at("extraction").points, 3);
  EXPECT_EQ(e->colorSources.at("extraction").images, 0);
  EXPECT_FALSE(e->appendRGB);
}

TEST(LumenoEngine, ChunksFillInOrder)
{
  auto one = cpuEngine(1);
  one->append(bytesOf({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
  ASSERT_EQ(one->pointChunks.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(one->pointChunks[size_t(k)]->count, 1);
    EXPECT_EQ(one->pointChunks[size_t(k)]->buffer()[0].position[0], float(k));
  }
  // Chunks are reserved for a whole batch before refused points are known.
  auto e = cpuEngine(4);
  std::vector<Float3> batch;
  for (int i = 0; i < 6; ++i) batch.push_back({float(i), 0, 0});
  batch.push_back({NAN, 0, 0});
  batch.push_back({INFINITY, 0, 0});
  batch.push_back({NAN, 0, 0});
  e->append(bytesOf(batch));
  // Nine inputs need three chunks of 4, although the six points that are kept would fit in two.
  // The third chunk stays empty until later points reach it.
  ASSERT_EQ(e->pointChunks.size(), 3u);
  EXPECT_EQ(e->pointChunks[0]->count, 4);
  EXPECT_EQ(e->pointChunks[1]->count, 2);
  EXPECT_EQ(e->pointChunks[2]->count, 0);
  // Two of these fill the free slots of chunk 1 and the third opens chunk 2, so the spare chunk is
  // used before another is allocated.
  e->append(bytesOf({{6, 0, 0}, {7, 0, 0}, {8, 0, 0}}));
  EXPECT_EQ(e->pointChunks.size(), 3u);
  EXPECT_EQ(e->pointChunks[1]->count, 4);
  EXPECT_EQ(e->pointChunks[2]->count, 1);
  for (int64_t g = 0; g < e->count; ++g) EXPECT_EQ(pointAt(*e, g).position[0], float(g));
}

TEST(LumenoEngine, FirstAppendFramesTheCloudOnce)
{
  auto e = cpuEngine();
  e->append(bytesOf({{0, 0, 0}, {4, 2, 0}}));
  EXPECT_FALSE(e->autoFit);
  EXPECT_EQ(e->center, (Float3{2, 1, 0}));
  const float beta = std::atan(0.5773502f);
  // The half diagonal of the bounds is sqrt(20) / 2, about 2.236. Beta is 30 degrees with a sine
  // of 0.5, so the distance is 2.236 / 0.5 * 1.12, about 5.009.
  EXPECT_NEAR(e->distance, std::sqrt(20.0f) / 2 / std::sin(beta) * 1.12f, 1e-4);
  const float distance = e->distance;
  // This point stretches the bounds to x = 40, so framing again would move the centre to x = 20.
  // The view has to stay put once it has been fitted.
  e->append(bytesOf({{40, 0, 0}}));
  EXPECT_EQ(e->center, (Float3{2, 1, 0}));
  EXPECT_EQ(e->distance, distance);
  e->reset();
  EXPECT_TRUE(e->autoFit);
  e->append(bytesOf({{5, 5, 5}}));
  EXPECT_EQ(e->center, (Float3{5, 5, 5}));
}

TEST(LumenoEngine, WorldUpIsEstimatedOnASchedule)
{
  auto e = cpuEngine(65536);
  // Appends just the points still missing, so count lands exactly on the target. They lie on a
  // flat grid, 300 to a row, in the plane z = 0.
  auto grow = [&](int64_t to) {
    std::vector<Float3> batch;
    for (int64_t i = e->count; i < to; ++i) batch.push_back({float(i % 300) * 0.01f, float(i / 300) * 0.01f, 0});
    e->append(bytesOf(batch));
  };
  struct Step {
    int64_t to, estimatedAt;
  };
  // The first estimate comes at 20000 points and the next ones when the count has grown by half:
  // 20000 gives 30000, and 30000 gives 45000. One point less must not trigger it.
  const Step steps[] = {{19999, 0}, {20000, 20000}, {29999, 20000}, {30000, 30000}, {44999, 30000}, {45000, 45000}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.to);
    grow(s.to);
    EXPECT_EQ(e->worldUpEstimatedAt, s.estimatedAt);
  }
  e->setView({{"worldUp", LumenoList{0.0, 0.0, 2.0}}});
  // By growth alone an estimate would be due at 67500 points. A direction given by the caller
  // stops the schedule, and the given vector of length 2 is stored as a unit vector.
  grow(70000);
  EXPECT_EQ(e->worldUpEstimatedAt, 45000);
  EXPECT_EQ(e->followWorldUp, (Float3{0, 0, 1}));
}

TEST(LumenoEngine, StatisticsKeysOrderAndValues)
{
  auto e = cpuEngine();
  e->append(bytesOf({{0, 0, 0}, {1, 1, 1}, {2, 2, 5}}), std::vector<uint8_t>{1, 2, 3});
  // The start time is set a quarter of a second back, so at least 250 ms must be reported. The
  // upper bound is loose to allow for slow machines.
  auto s = e->stats(uptimeSeconds() - 0.25);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  const std::vector<std::string> expected{"points",         "colored", "processingMs", "dropped",       "yaw",
                                          "pitch",          "distance", "top",          "heightColors",  "interiorOnly",
                                          "interiorHidden", "colorSources", "indoor",   "ceilingZ",      "zoom",
                                          "floorZ",         "visiblePoints", "indoorHalfHeight", "center"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(at(s, "points").asInt(), 3);
  EXPECT_EQ(at(s, "colored").asInt(), 1);
  EXPECT_GE(at(s, "processingMs").asDouble(), 250);
  EXPECT_LT(at(s, "processingMs").asDouble(), 5000);
  // Camera values are held as floats and reported as doubles, so the expected value takes the same
  // rounding through float.
  EXPECT_DOUBLE_EQ(at(s, "yaw").asDouble(), -double(float(M_PI / 2)));
  EXPECT_DOUBLE_EQ(at(s, "pitch").asDouble(), double(0.65f));
  EXPECT_DOUBLE_EQ(at(s, "distance").asDouble(), double(e->distance));
  EXPECT_FALSE(at(s, "top").asBool());
  EXPECT_TRUE(std::isnan(at(s, "floorZ").asDouble()));
  EXPECT_DOUBLE_EQ(at(s, "ceilingZ").asDouble(), double(0.35f));
  EXPECT_EQ(at(s, "visiblePoints").asInt(), 3);
  const LumenoMap& sources = *at(s, "colorSources").map();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].first, "extraction");
  EXPECT_EQ(at(*sources[0].second.map(), "images").asInt(), 0);
  EXPECT_EQ(at(*sources[0].second.map(), "points").asInt(), 1);
  const LumenoList& c = *at(s, "center").list();
  EXPECT_EQ(c[2].asDouble(), 2.5);

  // The indoor view reports its own camera and its slice.
  s = e->setView({{"indoor", true}, {"ceilingZ", 1.5}, {"floorZ", -0.5}});
  EXPECT_EQ(at(s, "yaw").asDouble(), 0);
  EXPECT_EQ(at(s, "pitch").asDouble(), double(float(M_PI / 2)));
  EXPECT_TRUE(at(s, "top").asBool());
  // The slice from -0.5 to 1.5 holds the points at z = 0 and z = 1 and hides the one at z = 5. The
  // total stays at 3.
  EXPECT_EQ(at(s, "visiblePoints").asInt(), 2);
  EXPECT_EQ(at(s, "points").asInt(), 3);
  EXPECT_DOUBLE_EQ(at(s, "distance").asDouble(), 1.5);
  EXPECT_DOUBLE_EQ(at(s, "floorZ").asDouble(), -0.5);
  EXPECT_EQ((*at(s, "center").list())[0].asDouble(), 0.5);
}

TEST(LumenoEngine, ColourSourcesGrowByNewPointsAndImages)
{
  auto e = cpuEngine();
  e->append(bytesOf(std::vector<Float3>(1000, Float3{1, 1, 1})));
  for (int64_t added : {500, 200, 0}) {
    const int64_t before = e->coloredTotal();
    // Raises the chunk's counter directly in place of colouring an image. The earlier total must
    // be read first, since the source is credited with the difference.
    e->pointChunks[0]->coloredCounter() += uint32_t(added);
    e->noteColorSource("camera_doduz", before, 1);
  }
  // The third image added no points but still counts as an image, while the points add up to 500 +
  // 200 + 0.
  EXPECT_EQ(e->colorSources.at("camera_doduz").images, 3);
  EXPECT_EQ(e->colorSources.at("camera_doduz").points, 700);
}

TEST(LumenoEngine, ResetEmptiesTheStoreAndKeepsTheView)
{
  auto e = cpuEngine(2);
  // Two points are kept with colours and one is dropped, so points, colored and dropped are all
  // non-zero before the reset.
  e->append(bytesOf({{0, 0, 0}, {NAN, 0, 0}, {1, 2, 3}}), std::vector<uint8_t>(9, 200));
  e->setView({{"yaw", 1.0}, {"pitch", 0.3}, {"zoom", 2.0}, {"ceilingZ", 2.0}, {"floorZ", -1.0},
              {"worldUp", LumenoList{0.0, 1.0, 0.0}}});
  e->followAnchor = Float3{1, 1, 1};
  e->tone = {0.1f, 0.9f, 1, 1};
  const auto s = e->reset();
  EXPECT_EQ(at(s, "points").asInt(), 0);
  EXPECT_EQ(at(s, "colored").asInt(), 0);
  EXPECT_EQ(at(s, "dropped").asInt(), 0);
  EXPECT_TRUE(at(s, "colorSources").map()->empty());
  EXPECT_TRUE(e->pointChunks.empty());
  EXPECT_FLOAT_EQ(e->yaw, 1.0f);
  EXPECT_FLOAT_EQ(e->pitch, 0.3f);
  EXPECT_FLOAT_EQ(e->zoom, 2.0f);
  EXPECT_EQ(e->ceilingZ, 2.0f);
  EXPECT_EQ(e->floorZ, -1.0f);
  EXPECT_EQ(e->distance, 8);
  EXPECT_EQ(e->followWorldUp, (Float3{0, 0, 1}));
  EXPECT_FALSE(e->worldUpGiven);
  EXPECT_FALSE(e->followAnchor);
  EXPECT_EQ(e->tone, (Float4{0, 1, 1, 0}));
  EXPECT_EQ(e->interiorGeneration, 1);
  // Empty bounds start at infinity, so the first new point replaces them whatever its coordinates.
  EXPECT_EQ(e->minimum[0], INFINITY);
}

TEST(LumenoEngine, FailedRenderRollsTheAppendBack)
{
  bool fail = false;
  LumenoEngine e(64, 64, 3, [&] { return std::make_unique<FailingBackend>(&fail); });
  e.append(bytesOf({{0, 0, 0}, {1, 1, 1}}), std::vector<uint8_t>(6, 9));
  const Float3 center = e.center;
  const float distance = e.distance;
  fail = true;
  const std::string message = messageOf([&] {
    // Chunk 0 has one free slot. The first point takes it, the NaN is refused and the other three
    // need new storage, so the roll-back has to undo both a partly filled chunk and added ones.
    e.append(bytesOf({{5, 5, 5}, {NAN, 0, 0}, {6, 6, 0.2f}, {7, 7, 7}, {8, 8, 8}}), std::vector<uint8_t>(15, 50));
  });
  EXPECT_EQ(message, "The Metal command failed.");
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.dropped, 0);
  EXPECT_EQ(e.pointChunks.size(), 1u);
  EXPECT_EQ(e.pointChunks[0]->count, 2);
  EXPECT_EQ(e.maximum, (Float3{1, 1, 1}));
  EXPECT_EQ(e.center, center);
  EXPECT_EQ(e.distance, distance);
  // The colour of the point taken back from the kept chunk no longer counts,
  // and the colour sources report only what stayed.
  EXPECT_EQ(e.coloredTotal(), 2);
  EXPECT_EQ(e.colorSources.at("extraction").points, 2);
  EXPECT_EQ(e.visibleCount, 1);
  fail = false;
  // The new point reuses slot 2, where the rolled-back point had a colour. A score of 0 shows that
  // the old colour does not leak into it.
  e.append(bytesOf({{9, 9, 9}}));
  EXPECT_EQ(pointAt(e, 2).position[0], 9);
  EXPECT_EQ(pointAt(e, 2).rgbScore[3], 0);
}

TEST(LumenoEngine, FramesSkipWhileFourBuffersAreHeld)
{
  LumenoEngine e(64, 64, 16);
  std::vector<std::shared_ptr<quarlis::gpu::PixelBuffer>> held{e.currentOutput()};
  // Each append draws into a buffer nobody holds. With the first output already held, three more
  // use up all four.
  for (int i = 0; i < 3; ++i) {
    e.append(bytesOf({{float(i), 0, 0}}));
    held.push_back(e.currentOutput());
    EXPECT_NE(held.back(), held[held.size() - 2]);
  }
  // All four are on screen somewhere: the next frame is skipped, no error.
  const auto s = e.append(bytesOf({{9, 0, 0}}));
  // The point is stored even though its frame was skipped; the output just stays at the last one
  // drawn.
  EXPECT_EQ(at(s, "points").asInt(), 4);
  EXPECT_EQ(e.currentOutput(), held.back());
  // Giving up the oldest buffer frees one for drawing, so the empty view change that follows
  // produces a new frame.
  held.erase(held.begin());
  e.setView({});
  EXPECT_NE(e.currentOutput(), held.back());
  // Disposed output fails every later frame.
  e.disposeOutput();
  EXPECT_EQ(messageOf([&] { e.setView({}); }), "The output texture has been disposed.");
}
