// The ortho and section rasters against a brute-force evaluation pixel by
// pixel, their sizes, the hole filling, the band and the thickness text.
#include "app/common/cloud_rasters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quarlis::app {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Cloud {
  std::vector<float> pos;
  std::vector<uint8_t> col;
  void add(float x, float y, float z, uint8_t r, uint8_t g, uint8_t b)
  {
    pos.insert(pos.end(), {x, y, z});
    col.insert(col.end(), {r, g, b});
  }
  int64_t count() const { return int64_t(pos.size() / 3); }
};

// Heights on a 5 cm ladder and positions on a coarse lattice, so that
// pixels hold several points and equal heights.
Cloud randomCloud(int n, unsigned seed, double x0, double x1, double y0, double y1, double z0, double z1)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> ix(0, int((x1 - x0) / 0.01)), iy(0, int((y1 - y0) / 0.01)),
      iz(0, int(std::lround((z1 - z0) / 0.05))), c(0, 255);
  Cloud cl;
  for (int i = 0; i < n; ++i)
    cl.add(float(x0 + 0.01 * ix(rng)), float(y0 + 0.01 * iy(rng)), float(z0 + 0.05 * iz(rng)), uint8_t(c(rng)),
           uint8_t(c(rng)), uint8_t(c(rng)));
  return cl;
}

// Hole filling as written: a full snapshot per pass.
void referenceFill(std::vector<uint8_t>& rgba, int w, int h)
{
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<uint8_t> snap = rgba;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        if (snap[4 * (size_t(r) * w + c) + 3] != 0)
          continue;
        int k = 0, s[3] = {0, 0, 0};
        for (int rr = r - 1; rr <= r + 1; ++rr)
          for (int cc = c - 1; cc <= c + 1; ++cc) {
            if (rr < 0 || cc < 0 || rr >= h || cc >= w)
              continue;
            const uint8_t* q = &snap[4 * (size_t(rr) * w + cc)];
            if (q[3] == 0)
              continue;
            ++k;
            for (int j = 0; j < 3; ++j) s[j] += q[j];
          }
        if (k >= 3) {
          uint8_t* p = &rgba[4 * (size_t(r) * w + c)];
          for (int j = 0; j < 3; ++j) p[j] = uint8_t(s[j] / k);
          p[3] = 255;
        }
      }
  }
}

// The winner's colour (grey without colours) at (row, c); nothing for none.
void paintWinner(RasterRecord& r, int row, int c, const std::vector<uint8_t>& col, int64_t best)
{
  if (best < 0)
    return;
  uint8_t* p = &r.rgba[4 * (size_t(row) * r.w + c)];
  for (int j = 0; j < 3; ++j) p[j] = col.empty() ? 128 : col[size_t(3 * best + j)];
  p[3] = 255;
}

// For each pixel, every point is looked at: the highest in the band wins,
// the earliest of equal heights.
RasterRecord referenceOrtho(const OrthoRequest& q)
{
  const int64_t n = q.count;
  std::vector<double> X(size_t(n), NAN), Y(size_t(n), NAN);
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (int64_t i = 0; i < n; ++i) {
    const double x = q.pos[size_t(3 * i)], y = q.pos[size_t(3 * i + 1)], z = q.pos[size_t(3 * i + 2)];
    if (!(z >= q.zLo && z <= q.zHi) || !std::isfinite(x) || !std::isfinite(y))
      continue;
    const double x1 = x * std::cos(q.angle) + y * std::sin(q.angle);
    const double y1 = -x * std::sin(q.angle) + y * std::cos(q.angle);
    X[size_t(i)] = q.cx + (x1 - q.cx) * std::cos(q.theta) - (y1 - q.cy) * std::sin(q.theta);
    Y[size_t(i)] = q.cy + (x1 - q.cx) * std::sin(q.theta) + (y1 - q.cy) * std::cos(q.theta);
    minX = std::min(minX, X[size_t(i)]), maxX = std::max(maxX, X[size_t(i)]);
    minY = std::min(minY, Y[size_t(i)]), maxY = std::max(maxY, Y[size_t(i)]);
  }
  RasterRecord r;
  if (minX > maxX)
    return r;
  r.gsd = std::max(std::max(maxX - minX, maxY - minY) / q.maxPx, 0.004);
  r.w = int(std::ceil((maxX - minX) / r.gsd)) + 1;
  r.h = int(std::ceil((maxY - minY) / r.gsd)) + 1;
  r.minX = minX, r.maxY = maxY;
  r.rgba.assign(size_t(4 * r.w * r.h), 0);
  for (int row = 0; row < r.h; ++row)
    for (int c = 0; c < r.w; ++c) {
      int64_t best = -1;
      for (int64_t i = 0; i < n; ++i) {
        if (std::isnan(X[size_t(i)]) || std::floor((X[size_t(i)] - minX) / r.gsd) != c ||
            std::floor((maxY - Y[size_t(i)]) / r.gsd) != row)
          continue;
        if (best < 0 || q.pos[size_t(3 * i + 2)] > q.pos[size_t(3 * best + 2)])
          best = i;
      }
      paintWinner(r, row, c, q.col, best);
    }
  referenceFill(r.rgba, r.w, r.h);
  return r;
}

// The same for sections: the point nearest the plane (as a 32-bit distance).
RasterRecord referenceSection(const SectionRequest& q)
{
  RasterRecord r;
  const double L = std::sqrt((q.bx - q.ax) * (q.bx - q.ax) + (q.by - q.ay) * (q.by - q.ay));
  if (L < 0.2 || q.zHi <= q.zLo)
    return r;
  const double ux = (q.bx - q.ax) / L, uy = (q.by - q.ay) / L;
  r.gsd = std::max(std::max(L, q.zHi - q.zLo) / q.maxPx, 0.004);
  r.w = int(std::ceil(L / r.gsd)) + 1;
  r.h = int(std::ceil((q.zHi - q.zLo) / r.gsd)) + 1;
  r.len = L;
  r.rgba.assign(size_t(4 * r.w * r.h), 0);
  for (int row = 0; row < r.h; ++row)
    for (int c = 0; c < r.w; ++c) {
      int64_t best = -1;
      float bestD = 0;
      for (int64_t i = 0; i < q.count; ++i) {
        const double x = q.pos[size_t(3 * i)], y = q.pos[size_t(3 * i + 1)], z = q.pos[size_t(3 * i + 2)];
        if (!(z >= q.zLo && z <= q.zHi))
          continue;
        const double along = (x - q.ax) * ux + (y - q.ay) * uy;
        const double across = -(x - q.ax) * uy + (y - q.ay) * ux;
        if (!(along >= 0 && along <= L) || !(std::abs(across) <= q.half))
          continue;
        if (std::floor(along / r.gsd) != c || std::floor((q.zHi - z) / r.gsd) != row)
          continue;
        if (best < 0 || float(std::abs(across)) < bestD)
          best = i, bestD = float(std::abs(across));
      }
      paintWinner(r, row, c, q.col, best);
    }
  referenceFill(r.rgba, r.w, r.h);
  return r;
}

size_t countData(const RasterRecord& r)
{
  size_t k = 0;
  for (size_t p = 3; p < r.rgba.size(); p += 4) k += r.rgba[p] != 0;
  return k;
}

TEST(CloudRasters, OrthoAgreesWithBruteForce)
{
  struct Case {
    const char* name;
    double angle, theta, cx, cy;
    bool colours;
    int threads;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 0, true, 1},
      {"turned level and cloud", 0.37, -0.81, 1.2, 0.4, true, 1},
      {"no colours", 1.1, 0.2, 0, 3, false, 1},
      {"turned, three threads", 0.37, -0.81, 1.2, 0.4, true, 3},
      {"plain, eight threads", 0, 0, 0, 0, true, 8},
      {"turned, more threads than a key can rank", 0.37, -0.81, 1.2, 0.4, true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cl = randomCloud(4000, 5, 0, 2, 0, 1.5, -0.5, 2.5);
    // Band ends are included; a point out of the band and far away, and
    // points with a non-finite coordinate, take no part.
    cl.add(0.5f, 0.5f, 0.0f, 1, 2, 3);
    cl.add(0.7f, 0.5f, 1.5f, 4, 5, 6);
    cl.add(500.f, -400.f, 3.0f, 9, 9, 9);
    cl.add(kNaN, 0.3f, 1.0f, 9, 9, 9);
    cl.add(0.3f, INFINITY, 1.0f, 9, 9, 9);
    cl.add(0.3f, 0.3f, kNaN, 9, 9, 9);
    OrthoRequest q;
    q.pos = cl.pos;
    if (c.colours)
      q.col = cl.col;
    q.count = cl.count();
    q.angle = c.angle, q.theta = c.theta, q.cx = c.cx, q.cy = c.cy;
    q.zLo = 0, q.zHi = 1.5;
    q.maxPx = 50;
    q.threads = c.threads;
    const RasterRecord got = orthoRaster(q), want = referenceOrtho(q);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.w, want.w);
    EXPECT_EQ(got.h, want.h);
    EXPECT_DOUBLE_EQ(got.gsd, want.gsd);
    EXPECT_DOUBLE_EQ(got.minX, want.minX);
    EXPECT_DOUBLE_EQ(got.maxY, want.maxY);
    EXPECT_EQ(got.rgba, want.rgba);
    EXPECT_LT(countData(got), size_t(got.w * got.h));  // some gaps stay open
  }
}

TEST(CloudRasters, OrthoSizesAndWinners)
{
  // One point in the band: 1 x 1 at 4 mm, its colour.
  Cloud one;
  one.add(3, 4, 1, 200, 100, 50);
  one.add(3, 9, 2.5f, 1, 1, 1);  // above the band
  OrthoRequest q;
  q.pos = one.pos, q.col = one.col, q.count = one.count();
  q.zLo = 0, q.zHi = 2;
  RasterRecord r = orthoRaster(q);
  ASSERT_EQ(r.w, 1);
  ASSERT_EQ(r.h, 1);
  EXPECT_DOUBLE_EQ(r.gsd, 0.004);
  EXPECT_EQ(r.rgba, (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_DOUBLE_EQ(r.minX, 3);
  EXPECT_DOUBLE_EQ(r.maxY, 4);

  // Nothing in the band, or no point: the empty record.
  q.zLo = 5, q.zHi = 6;
  EXPECT_TRUE(orthoRaster(q).empty());
  EXPECT_TRUE(orthoRaster(OrthoRequest{}).empty());

  // 10 m along the longer side at 4000 px: 2.5 mm raised to 4 mm, 2501 px.
  Cloud wide;
  wide.add(0, 0, 1, 0, 0, 0);
  wide.add(10, 3, 1, 0, 0, 0);
  q.pos = wide.pos, q.col = wide.col, q.count = wide.count();
  q.zLo = 0, q.zHi = 2, q.maxPx = 4000;
  r = orthoRaster(q);
  EXPECT_DOUBLE_EQ(r.gsd, 0.004);
  EXPECT_EQ(r.w, 2501);
  EXPECT_EQ(r.h, 751);

  // Two points in one pixel: the higher wins, of equal heights the first.
  Cloud two;
  two.add(0, 0, 1, 10, 10, 10);
  two.add(0.001f, 0.001f, 1.2f, 20, 20, 20);
  two.add(0.002f, 0.002f, 1.2f, 30, 30, 30);
  q.pos = two.pos, q.col = two.col, q.count = two.count();
  r = orthoRaster(q);
  ASSERT_EQ(r.w, 2);  // 2 mm wide: one column more than the extent needs
  ASSERT_EQ(r.h, 2);
  EXPECT_EQ(r.rgba[0], 20);
  EXPECT_EQ(r.rgba[7], 0);
  // -0 and +0 are equal heights, on one thread and on several.
  Cloud zeros;
  zeros.add(0, 0, -0.0f, 1, 1, 1);
  zeros.add(0, 0, 0.0f, 2, 2, 2);
  for (int threads : {1, 2}) {
    OrthoRequest zq;
    zq.pos = zeros.pos, zq.col = zeros.col, zq.count = zeros.count(), zq.zLo = -1, zq.zHi = 1, zq.threads = threads;
    EXPECT_EQ(orthoRaster(zq).rgba[0], 1) << threads;
  }
  // Equal heights in one pixel across every thread's share of the cloud,
  // later points brighter: the first point stays, however the threads run.
  Cloud level;
  for (int i = 0; i < 256; ++i) level.add(0.001f * float(i % 3), 0.001f, 1.0f, uint8_t(i), uint8_t(255 - i), 7);
  for (int threads : {1, 2, 7, 32}) {
    OrthoRequest lq;
    lq.pos = level.pos, lq.col = level.col, lq.count = level.count(), lq.zLo = 0, lq.zHi = 2, lq.threads = threads;
    for (int run = 0; run < 5; ++run) {
      const RasterRecord lr = orthoRaster(lq);
      ASSERT_EQ(std::vector<uint8_t>(lr.rgba.begin(), lr.rgba.begin() + 4), (std::vector<uint8_t>{0, 255, 7, 255}))
          << threads;
    }
  }
  // A colour array shorter than the points is not read: grey.
  q.col.resize(6);
  r = orthoRaster(q);
  EXPECT_EQ(std::vector<uint8_t>(r.rgba.begin(), r.rgba.begin() + 4), (std::vector<uint8_t>{128, 128, 128, 255}));
}

TEST(CloudRasters, HoleFillingTwoPasses)
{
  // Data at the corners but (2, 0), and at (1, 0):
  //   D . D
  //   D . .
  //   . . D
  const int w = 3, h = 3;
  std::vector<uint8_t> img(4 * w * h, 0);
  const auto set = [&](int r, int c, uint8_t v) {
    uint8_t* p = &img[4 * (r * w + c)];
    p[0] = v, p[1] = uint8_t(v + 1), p[2] = uint8_t(v + 2), p[3] = 255;
  };
  set(0, 0, 10);
  set(0, 2, 21);
  set(1, 0, 40);
  set(2, 2, 60);
  const auto at = [&](int r, int c) { return &img[4 * (r * w + c)]; };
  std::vector<uint8_t> want = img;
  referenceFill(want, w, h);
  fillHoles(img.data(), w, h);
  EXPECT_EQ(img, want);
  // First pass: (0, 1) from 10, 21, 40 (means rounded toward zero) and (1, 1) from all four.
  EXPECT_EQ(at(0, 1)[0], 23);
  EXPECT_EQ(at(1, 1)[0], 32);
  EXPECT_EQ(at(1, 1)[1], 33);
  // (1, 2) had two data neighbours, so waited for the second pass, where
  // (0, 1) and (1, 1) count too.
  EXPECT_EQ(at(1, 2)[3], 255);
  EXPECT_EQ(at(1, 2)[0], (23 + 21 + 32 + 60) / 4);
  // (2, 0) sees (1, 0) and (1, 1) only: still two, stays open.
  EXPECT_EQ(at(2, 0)[3], 0);
  EXPECT_EQ(at(2, 1)[3], 255);

  // A large sparse image, shared out among threads by rows, fills as written.
  {
    const int W = 700, H = 500;
    std::vector<uint8_t> big(size_t(4 * W * H), 0);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> v(0, 255), keep(0, 9);
    for (size_t p = 0; p < size_t(W * H); ++p)
      if (keep(rng) < 6)
        big[4 * p] = uint8_t(v(rng)), big[4 * p + 1] = uint8_t(v(rng)), big[4 * p + 2] = uint8_t(v(rng)), big[4 * p + 3] = 255;
    std::vector<uint8_t> bigWant = big;
    referenceFill(bigWant, W, H);
    fillHoles(big.data(), W, H);
    EXPECT_EQ(big, bigWant);
  }

  // A wide empty area stays transparent; an image without data is left alone.
  std::vector<uint8_t> blank(4 * 16 * 16, 0);
  fillHoles(blank.data(), 16, 16);
  EXPECT_EQ(blank, std::vector<uint8_t>(4 * 16 * 16, 0));
  fillHoles(nullptr, 0, 0);
}

TEST(CloudRasters, SectionAgreesWithBruteForce)
{
  Cloud cl = randomCloud(5000, 9, -1, 2, -0.4, 0.4, 0, 2.5);
  // Exactly half a thickness from the line (0.25 is exact in float): used;
  // farther: not. Ties of distance on both sides of the plane: the first.
  cl.add(0.5f, 0.25f, 1.0f, 1, 2, 3);
  cl.add(0.7f, 0.2501f, 1.0f, 4, 5, 6);
  cl.add(0.9f, 0.1f, 1.0f, 7, 7, 7);
  cl.add(0.9f, -0.1f, 1.0f, 8, 8, 8);
  cl.add(kNaN, 0.0f, 1.0f, 9, 9, 9);
  cl.add(1e30f, 0.0f, 1.0f, 9, 9, 9);
  SectionRequest q;
  q.pos = cl.pos, q.col = cl.col, q.count = cl.count();
  q.ax = 0, q.ay = 0, q.bx = 1.5, q.by = 0;
  q.half = 0.25;
  q.zLo = 0.2, q.zHi = 2.2;
  q.maxPx = 60;
  RasterRecord got = sectionRaster(q), want = referenceSection(q);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.w, want.w);
  EXPECT_EQ(got.h, want.h);
  EXPECT_DOUBLE_EQ(got.len, 1.5);
  EXPECT_EQ(got.rgba, want.rgba);

  // A slanted line, colourless.
  q.col.clear();
  q.ax = -0.8, q.ay = -0.3, q.bx = 1.7, q.by = 0.35, q.half = 0.1;
  got = sectionRaster(q), want = referenceSection(q);
  EXPECT_EQ(got.w, want.w);
  EXPECT_EQ(got.rgba, want.rgba);
  EXPECT_GT(countData(got), 100u);

  // The exact half thickness on its own: one pixel.
  Cloud edge;
  edge.add(0.5f, 0.25f, 1.0f, 1, 2, 3);
  edge.add(0.5f, -0.2501f, 1.0f, 4, 5, 6);
  q.pos = edge.pos, q.col = edge.col, q.count = edge.count();
  q.ax = 0, q.ay = 0, q.bx = 1, q.by = 0, q.half = 0.25, q.zLo = 0, q.zHi = 2, q.maxPx = 4000;
  EXPECT_EQ(countData(sectionRaster(q)), 1u);
}

TEST(CloudRasters, SectionSizes)
{
  struct Case {
    const char* name;
    double bx, zLo, zHi;
    int w, h;
  };
  const Case cases[] = {
      {"12 m over 3 m", 12, 0, 3, 3001, 751},
      {"0.3 m line", 0.3, 0, 3, 76, 751},
      {"line under 0.2 m", 0.19, 0, 3, 0, 0},
      {"no height band", 5, 1, 1, 0, 0},
      {"long line", 40, 0, 3, 4001, 301},
      {"no point in the band", 5, 1.5, 3, 0, 0},
  };
  Cloud one;
  one.add(0.1f, 0, 1, 1, 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionRequest q;
    q.pos = one.pos, q.col = one.col, q.count = one.count();
    q.bx = c.bx, q.zLo = c.zLo, q.zHi = c.zHi;
    const RasterRecord r = sectionRaster(q);
    EXPECT_EQ(r.w, c.w);
    EXPECT_EQ(r.h, c.h);
    if (c.w) {
      EXPECT_EQ(r.rgba.size(), size_t(4) * size_t(c.w) * size_t(c.h));
    }
  }
}

TEST(CloudRasters, BandThicknessAndWorldFile)
{
  struct Band {
    double floor, ceiling, lo, hi;
  };
  for (const Band& b : {Band{0, 2.5, -0.05, 1.6}, Band{0, 1.5, -0.05, 1.2}, Band{0, 0.25, -0.05, 0.15},
                        Band{0, 0.2, -0.05, 0.1}, Band{2.8, 3.05, 2.75, 2.95}, Band{2.8, 5.3, 2.75, 4.4}}) {
    SCOPED_TRACE(b.ceiling);
    const auto [lo, hi] = orthoBand(b.floor, b.ceiling);
    EXPECT_NEAR(lo, b.lo, 1e-12);
    EXPECT_NEAR(hi, b.hi, 1e-12);
  }
  struct Text {
    const char* text;
    double value;
  };
  for (const Text& t : {Text{"0,5", 0.5}, Text{"0.20", 0.2}, Text{" 0.35 ", 0.35}, Text{"abc", 0.2}, Text{"0", 0.2},
                        Text{"-1", 0.2}, Text{"", 0.2}, Text{"inf", 0.2}, Text{"1,5e-1", 0.15}}) {
    SCOPED_TRACE(t.text);
    EXPECT_DOUBLE_EQ(sectionThickness(t.text), t.value);
  }
  EXPECT_EQ(worldFileText(0.004, 2.5 + 0.002, 7.25 - 0.002), "0.004000\n0.0\n0.0\n-0.004000\n2.502000\n7.248000\n");
  EXPECT_EQ(worldFileText(0.05, -12.345678, 1e6), "0.050000\n0.0\n0.0\n-0.050000\n-12.345678\n1000000.000000\n");
}

}  // namespace
}  // namespace quarlis::app
