// Colouring from 360 preview frames: the grey-world gains, the learned
// operator mask and the rear lens, on the CPU reference and through GL.
#include "plugins/lumeno/lumeno_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace quarlis::lumeno;
using quarlis::gpu::PixelBuffer;

namespace {

const std::vector<double> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

PixelBuffer frame(int w, int h, std::array<uint8_t, 3> rgb)
{
  PixelBuffer f;
  f.width = w;
  f.height = h;
  f.bytes.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = rgb[2];
    f.bytes[i + 1] = rgb[1];
    f.bytes[i + 2] = rgb[0];
    f.bytes[i + 3] = 255;
  }
  return f;
}

void put(PixelBuffer& f, int x, int y, std::array<uint8_t, 3> rgb)
{
  uint8_t* p = &f.bytes[(size_t(y) * size_t(f.width) + size_t(x)) * 4];
  p[0] = rgb[2];
  p[1] = rgb[1];
  p[2] = rgb[0];
}

// The pixels the white balance samples, as its rule states them.
std::vector<std::pair<int, int>> sampledPixels(int W, int H)
{
  std::vector<std::pair<int, int>> out;
  const int step = W < 360 ? 2 : W / 180, S = W / 2;
  const double r = 0.46 * S;
  for (int y = H / 2; y < 92 * H / 100; y += step)
    for (int x = 0; x < W; x += step) {
      const double cx = x < S ? W / 4 : W / 4 + S, dx = x - cx, dy = y - S / 2.0;
      if (dx * dx + dy * dy < r * r) out.emplace_back(x, y);
    }
  return out;
}

std::unique_ptr<LumenoEngine> cpuEngine()
{
  return std::make_unique<LumenoEngine>(64, 64, 4096, [] { return makeCpuBackend(); });
}

std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// Points in front of and behind the camera at the origin (z forward).
std::vector<Float3> aroundTheCamera()
{
  std::vector<Float3> pts;
  for (int i = -10; i <= 10; ++i)
    for (int j = -10; j <= 10; ++j) {
      pts.push_back({0.1f * i, 0.1f * j, 3});
      pts.push_back({0.1f * i, 0.1f * j, -3});
    }
  return pts;
}

}  // namespace

TEST(X4Colour, NeutralGains)
{
  auto e = cpuEngine();
  const auto sampled = sampledPixels(1664, 832);
  EXPECT_EQ(sampled.size(), 5570u);
  EXPECT_EQ(sampled.front().second, 416);
  EXPECT_EQ(sampled.back().second, 758);
  struct Case {
    const char* name;
    std::array<uint8_t, 3> colour;
    int usable;  // sampled pixels given the colour, the rest black; −1: the whole frame
    float force;
    std::optional<Float3> gains;
  };
  const Case cases[] = {
      {"(120, 100, 80), force 0.5", {120, 100, 80}, -1, 0.5f, Float3{0.9036f, 0.9898f, 1.1066f}},
      {"(120, 100, 80), force 0", {120, 100, 80}, -1, 0.0f, Float3{1, 1, 1}},
      {"(120, 100, 80), force 1", {120, 100, 80}, -1, 1.0f, Float3{0.8108f, 0.9730f, 1.2162f}},
      {"(200, 100, 60): too saturated", {200, 100, 60}, -1, 0.5f, std::nullopt},
      {"300 usable pixels", {120, 100, 80}, 300, 0.5f, std::nullopt},
      {"301 usable pixels", {120, 100, 80}, 301, 0.5f, Float3{0.9036f, 0.9898f, 1.1066f}},
      {"blown out", {250, 250, 250}, -1, 0.5f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->x4WhiteBalanceForce = c.force;
    PixelBuffer f = frame(1664, 832, c.usable < 0 ? c.colour : std::array<uint8_t, 3>{0, 0, 0});
    for (int k = 0; k < c.usable; ++k) put(f, sampled[size_t(k) * 17].first, sampled[size_t(k) * 17].second, c.colour);
    const auto g = e->x4NeutralGains(f);
    ASSERT_EQ(g.has_value(), c.gains.has_value());
    for (int k = 0; g && k < 3; ++k) EXPECT_NEAR((*g)[size_t(k)], (*c.gains)[size_t(k)], 1e-4);
  }

  // The first measured frame moves the smoothed gains a fifth of the way; a
  // frame without an estimate leaves them.
  e->x4WhiteBalanceForce = 0.5f;
  e->append(bytesOf(aroundTheCamera()));
  e->colorizeX4(frame(1664, 832, {120, 100, 80}), kIdentity);
  EXPECT_NEAR(e->x4Gains[0], 0.9807f, 1e-4);
  EXPECT_NEAR(e->x4Gains[1], 0.9980f, 1e-4);
  EXPECT_NEAR(e->x4Gains[2], 1.0213f, 1e-4);
  const Float3 kept = e->x4Gains;
  e->colorizeX4(frame(1664, 832, {200, 100, 60}), kIdentity);
  EXPECT_EQ(e->x4Gains, kept);
  e->x4WhiteBalance = false;
  e->colorizeX4(frame(1664, 832, {120, 100, 80}), kIdentity);
  EXPECT_EQ(e->x4Gains, kept);
}

TEST(X4Colour, MaskLearning)
{
  // Thirty frames 0.3 m apart sample every second one.
  {
    auto e = cpuEngine();
    e->append(bytesOf(aroundTheCamera()));
    const PixelBuffer f = frame(64, 32, {100, 100, 100});
    for (int k = 0; k < 30; ++k) {
      e->followEye = {0.3f * float(k), 0, 0};
      e->learnX4Mask(f);
    }
    EXPECT_EQ(e->x4MaskSamples, 15);
    EXPECT_EQ(e->x4MaskTexture, nullptr);
    for (int k = 30; k < 60; ++k) {
      e->followEye = {0.3f * float(k), 0, 0};
      e->learnX4Mask(f);
    }
    EXPECT_NE(e->x4MaskTexture, nullptr);
    EXPECT_EQ(e->x4MaskedShare, 1.0);
  }
  // A camera that never moves samples once.
  {
    auto e = cpuEngine();
    const PixelBuffer f = frame(64, 32, {100, 100, 100});
    for (int k = 0; k < 40; ++k) e->learnX4Mask(f);
    EXPECT_EQ(e->x4MaskSamples, 1);
    EXPECT_EQ(e->x4MaskTexture, nullptr);
  }
  // A cell whose brightness varies by exactly 12 is not static, yet is
  // masked beside a static one; the rest changes from frame to frame. The
  // sway grows the ring around static cells: a 64-pixel frame's lens spans
  // 193 degrees over 32 pixels, 48.25 degrees a cell.
  struct Case {
    const char* name;
    int staticColumn;  // in the 8 × 4 grid, row 2
    float sway;
    double share;
    bool sixMasked;  // the cell of row 2, column 6
  };
  for (const Case& c : {Case{"beside a static cell", 5, 0, 9.0 / 32, true}, Case{"alone", 2, 0, 9.0 / 32, false},
                        Case{"one cell of sway", 2, 48, 20.0 / 32, false},
                        Case{"just over one cell of sway", 2, 48.5f, 24.0 / 32, false},
                        Case{"four cells of sway", 2, 4 * 48.25f, 1.0, true}}) {
    SCOPED_TRACE(c.name);
    auto e = cpuEngine();
    e->x4MaskSway = c.sway;
    std::mt19937 rng(1);
    for (int k = 0; k < 30; ++k) {
      PixelBuffer f = frame(64, 32, {0, 0, 0});
      for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 8; ++col) {
          const uint8_t b = col == c.staticColumn && r == 2 ? 100
                            : col == 6 && r == 2          ? uint8_t(k % 2 ? 112 : 88)
                                                          : uint8_t(rng() % 256);
          put(f, 8 * col + 4, 8 * r + 4, {b, b, b});
        }
      e->followEye = {float(k), 0, 0};
      e->learnX4Mask(f);
    }
    ASSERT_NE(e->x4MaskTexture, nullptr);
    EXPECT_DOUBLE_EQ(e->x4MaskedShare, c.share);
    const TextureImage* mask = cpuTextureImage(*e->x4MaskTexture);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->bytes[size_t(8 * 2 + 4) * 64 + size_t(8 * 6 + 4)] == 255, c.sixMasked);
    int64_t cells = 0;
    EXPECT_EQ(e->x4MaskImage(64, 32, cells).bytes, mask->bytes);
    EXPECT_EQ(double(cells) / 32, c.share);
  }
  // 1660 × 830: 207 × 103 cells; the last 4 columns and 6 rows stay open.
  {
    auto e = cpuEngine();
    const PixelBuffer f = frame(1660, 830, {90, 90, 90});
    for (int k = 0; k < 30; ++k) {
      e->followEye = {float(k), 0, 0};
      e->learnX4Mask(f);
    }
    EXPECT_EQ(e->x4MaskSum.size(), 207u * 103u);
    ASSERT_NE(e->x4MaskTexture, nullptr);
    const TextureImage* mask = cpuTextureImage(*e->x4MaskTexture);
    auto at = [&](int x, int y) { return mask->bytes[size_t(y) * 1660 + size_t(x)]; };
    EXPECT_EQ(at(1655, 0), 255);
    EXPECT_EQ(at(1656, 0), 0);
    EXPECT_EQ(at(0, 823), 255);
    EXPECT_EQ(at(0, 824), 0);
    EXPECT_EQ(at(1659, 829), 0);
  }
}

TEST(X4Colour, RearLensOnceLearned)
{
  for (bool gl : {false, true}) {
    SCOPED_TRACE(gl ? "GL" : "CPU reference");
    auto e = gl ? std::make_unique<LumenoEngine>(64, 64, 4096) : cpuEngine();
    // An empty engine answers at once; a frame of two unequal halves is refused.
    const LumenoMap empty = e->colorizeX4(frame(1664, 832, {120, 100, 80}), kIdentity);
    EXPECT_EQ(find(empty, "x4RearLens"), nullptr);
    EXPECT_EQ(e->x4MaskSamples, 0);
    EXPECT_EQ(e->x4Gains, (Float3{1, 1, 1}));
    EXPECT_THROW(e->colorizeX4(frame(1664, 833, {120, 100, 80}), kIdentity), LumenoError);

    const auto pts = aroundTheCamera();
    e->append(bytesOf(pts));
    e->x4WhiteBalance = false;
    auto colouredBehind = [&] {
      int n = 0;
      for (size_t i = 1; i < pts.size(); i += 2) n += e->pointChunks[0]->buffer()[i].rgbScore[3] > 0;
      return n;
    };
    const PixelBuffer f = frame(400, 200, {150, 120, 90});
    LumenoMap reply;
    for (int k = 0; k < 29; ++k) {
      e->followEye = {float(k), 0, 0};
      reply = e->colorizeX4(f, kIdentity);
    }
    EXPECT_FALSE(find(reply, "x4RearLens")->asBool());
    EXPECT_EQ(colouredBehind(), 0);
    // The uniform frame is static everywhere: every cell is masked, so even
    // the learned rear lens colours nothing through it.
    e->followEye = {29, 0, 0};
    reply = e->colorizeX4(f, kIdentity);
    EXPECT_TRUE(find(reply, "x4RearLens")->asBool());
    EXPECT_EQ(find(reply, "x4MaskedShare")->asDouble(), 1.0);
    EXPECT_EQ(colouredBehind(), 0);
    ASSERT_EQ(e->colorSources.count("x4"), 1u);
    EXPECT_EQ(e->colorSources["x4"].images, 30);
    e->x4RearLens = false;
    reply = e->colorizeX4(f, kIdentity);
    EXPECT_TRUE(find(reply, "x4RearLens")->asBool());
    e->reset();
    EXPECT_EQ(e->x4MaskTexture, nullptr);
  }
  // With an open mask the rear lens colours what lies behind.
  auto e = cpuEngine();
  const auto pts = aroundTheCamera();
  e->append(bytesOf(pts));
  e->x4WhiteBalance = false;
  TextureImage open;
  open.width = 400;
  open.height = 200;
  open.channels = 1;
  open.bytes.assign(400 * 200, 0);
  e->x4MaskTexture = e->device->makeTexture(open);
  e->colorizeX4(frame(400, 200, {150, 120, 90}), kIdentity);
  int behind = 0;
  for (size_t i = 1; i < pts.size(); i += 2) behind += e->pointChunks[0]->buffer()[i].rgbScore[3] > 0;
  EXPECT_GT(behind, 300);
  EXPECT_NEAR(e->pointChunks[0]->buffer()[1].rgbScore[0], 150.0f / 255.0f, 1e-5);
}
