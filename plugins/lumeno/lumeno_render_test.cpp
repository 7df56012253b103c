// Frames drawn with OpenGL against the CPU reference, scene by scene.
#include "plugins/lumeno/lumeno_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

using namespace quarlis::lumeno;

namespace {

// Draws the same scenes through two engines, one on the default OpenGL backend and one on the CPU
// backend, and compares the frames pixel by pixel. Seeded generators supply the points and
// colours, and each scene's set-up runs on both engines before their outputs are fetched, so the
// input is identical. compare tolerates small level differences and shifted dot edges, but no
// larger difference within a flat area. The second test instead checks exact bytes for the
// background and for one uncoloured point on each backend.
constexpr int kWidth = 160, kHeight = 120;

// Copies the points as raw memory, which needs Float3 to be exactly three packed floats, 12 bytes.
std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// A room of 8 × 6 × 3 m: floor, walls, a ceiling and a box on the floor.
std::vector<Float3> room(int n, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<Float3> points;
  for (int i = 0; i < n; ++i) {
    const float a = u(rng), b = u(rng);
    // Deals the points out in turn, so 4,000 give 800 to each surface. The walls are those at x =
    // 0 and y = 6; the box is filled through its volume up to 1.5 m.
    switch (i % 5) {
      case 0: points.push_back({8 * a, 6 * b, 0}); break;
      case 1: points.push_back({8 * a, 6 * b, 3}); break;
      case 2: points.push_back({0, 6 * a, 3 * b}); break;
      case 3: points.push_back({8 * a, 6, 3 * b}); break;
      default: points.push_back({3 + a, 2 + b, 1.5f * u(rng)}); break;
    }
  }
  return points;
}

std::vector<uint8_t> colours(size_t n, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::vector<uint8_t> rgb(n * 3);
  for (auto& c : rgb) c = uint8_t(rng() & 255);
  return rgb;
}

struct Comparison {
  double within = 0;  // share of pixels within 2 levels
  int offRim = 0;     // differing pixels that are not on a dot's rim
  int drawn = 0;      // pixels of the reference that are not the clear colour
};

// All four channels, alpha included, must be within the tolerance, which itself still passes.
bool near(const uint8_t* a, const uint8_t* b, int tolerance)
{
  for (int c = 0; c < 4; ++c)
    if (std::abs(int(a[c]) - int(b[c])) > tolerance) return false;
  return true;
}


// Both buffers must be kWidth by kHeight with four bytes a pixel, since they are indexed without a
// size check.
Comparison compare(const quarlis::gpu::PixelBuffer& gl, const quarlis::gpu::PixelBuffer& cpu)
{
  Comparison c;
  const uint8_t clear[4] = {19, 17, 14, 255};
  int within = 0;
  auto at = [](const quarlis::gpu::PixelBuffer& b, int x, int y) { return &b.bytes[(size_t(y) * kWidth + x) * 4]; };
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      c.drawn += !near(at(cpu, x, y), clear, 0);
      if (near(at(gl, x, y), at(cpu, x, y), 2)) {
        ++within;
        continue;
      }
      // A differing pixel is excused if one of its neighbours differs from it by more than 2
      // levels in either image. A dot edge that lands one pixel over passes this way, while a
      // wrong colour across a flat area does not.
      bool rim = false;
      for (int dy = -1; dy <= 1 && !rim; ++dy)
        for (int dx = -1; dx <= 1 && !rim; ++dx) {
          const int nx = x + dx, ny = y + dy;
          // Neighbours beyond the frame are skipped, so the frame's border does not count as a
          // rim.
          if (nx < 0 || ny < 0 || nx >= kWidth || ny >= kHeight) continue;
          rim = !near(at(gl, nx, ny), at(gl, x, y), 2) || !near(at(cpu, nx, ny), at(cpu, x, y), 2);
        }
      c.offRim += !rim;
    }
  c.within = double(within) / (kWidth * kHeight);
  return c;
}

}  // namespace

TEST(LumenoRender, OpenGlMatchesTheCpuReferenceOnEveryScene)
{
  const auto points = room(4000, 7);
  const auto rgb = colours(points.size(), 9);
  // Row by row, 16 cells each: the first six of every row become 0 and the other ten stay 1, so
  // the scene meets both values.
  auto mask = std::make_shared<std::vector<uint8_t>>(16 * 12, 1);
  for (int gy = 0; gy < 12; ++gy)
    for (int gx = 0; gx < 6; ++gx) (*mask)[size_t(gy) * 16 + size_t(gx)] = 0;

  // setUp runs once on each engine, so it must do the same thing both times. minimumDrawn stops
  // two equally blank frames from passing as a match.
  struct Scene {
    const char* name;
    std::function<void(LumenoEngine&)> setUp;
    int minimumDrawn;
  };
  const Scene scenes[] = {
      {"empty engine", [](LumenoEngine&) {}, 0},
      {"uncoloured points", [&](LumenoEngine& e) { e.append(bytesOf(points)); }, 500},
      {"given colours, tone off",
       [&](LumenoEngine& e) {
         e.append(bytesOf(points), rgb);
         e.setView({{"autoTone", false}});
       },
       500},
      {"given colours, tone on",
       [&](LumenoEngine& e) {
         e.tone = {0.05f, 0.9f, 1.2f, 1.3f};
         e.append(bytesOf(points), rgb);
       },
       500},
      {"height ramp, top view",
       [&](LumenoEngine& e) {
         e.append(bytesOf(points), rgb);
         e.setView({{"heightColors", true}, {"top", true}, {"yaw", 0.3}});
       },
       500},
      {"indoor slice with cell-sized dots",
       [&](LumenoEngine& e) {
         e.append(bytesOf(points), rgb);
         e.setView({{"indoor", true}, {"ceilingZ", 1.4}, {"floorZ", 0.2}, {"cellSize", 0.2}});
       },
       200},
      {"follow view, roof cut, on-the-spot squares",
       [&](LumenoEngine& e) {
         e.append(bytesOf(points), rgb);
         e.setView({{"follow", true}, {"eyeX", 1.5}, {"eyeY", 1.0}, {"eyeZ", 1.2}, {"lookYaw", 0.6},
                    {"followRoofCut", true}, {"followRoofForce", true}, {"cellSize", 0.05}, {"followPointMax", 9.0}});
       },
       500},
      {"interior mask",
       [&](LumenoEngine& e) {
         e.append(bytesOf(points), rgb);
         {
           // Grid and mask change under one lock, so a reader holding it sees them as a pair. The
           // inner block releases it before setView is called.
           std::lock_guard lock(e.interiorLock);
           e.interiorGrid = InteriorGrid{{1, 0, 0}, {0, 1, 0}, 0, 0, 0.5f, 16, 12};
           e.interiorMask = mask;
         }
         e.setView({{"interiorOnly", true}, {"top", true}});
       },
       300},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    // With chunks of 1,500, the 4,000 points fill two chunks and part of a third, so drawing has
    // to cross chunk borders.
    LumenoEngine gl(kWidth, kHeight, 1500);
    LumenoEngine cpu(kWidth, kHeight, 1500, [] { return makeCpuBackend(); });
    scene.setUp(gl);
    scene.setUp(cpu);
    const auto a = gl.currentOutput(), b = cpu.currentOutput();
    ASSERT_TRUE(a && b);
    const Comparison c = compare(*a, *b);
    // Of 19,200 pixels at most 192 may differ, and the next check requires each of those to be on
    // a rim.
    EXPECT_GE(c.within, 0.99);
    EXPECT_EQ(c.offRim, 0);
    EXPECT_GE(c.drawn, scene.minimumDrawn);
  }
}

TEST(LumenoRender, ClearColourAndPlaceholderGreyAreExact)
{
  for (bool useGl : {true, false}) {
    SCOPED_TRACE(useGl ? "OpenGL" : "CPU");
    auto engine = useGl ? std::make_unique<LumenoEngine>(64, 64, 16)
                        : std::make_unique<LumenoEngine>(64, 64, 16, [] { return makeCpuBackend(); });
    auto frame = engine->currentOutput();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->bytes.size(), 64u * 64 * 4);
    for (size_t i = 0; i < frame->bytes.size(); i += 4) {
      const uint8_t expected[4] = {19, 17, 14, 255};
      ASSERT_EQ(std::memcmp(&frame->bytes[i], expected, 4), 0) << "pixel " << i / 4;
    }
    // One uncoloured point framed at the centre, tone on and off alike.
    engine->tone = {0.1f, 0.8f, 1.5f, 1.4f};
    engine->append(bytesOf({{1, 2, 3}}));
    frame = engine->currentOutput();
    // The point has no colour of its own, so this grey must come out unchanged whatever the tone
    // values are. The pixel read is (32, 32), at byte (32 * 64 + 32) * 4 = 8320.
    const uint8_t grey[4] = {148, 140, 133, 255};
    EXPECT_EQ(std::memcmp(&frame->bytes[(32 * 64 + 32) * 4], grey, 4), 0);
    engine->setView({{"autoTone", false}});
    // Fetched again because the earlier frame was drawn before autoTone was switched off.
    frame = engine->currentOutput();
    EXPECT_EQ(std::memcmp(&frame->bytes[(32 * 64 + 32) * 4], grey, 4), 0);
  }
}
