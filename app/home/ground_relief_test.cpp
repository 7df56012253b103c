/*
 * Checks the ground relief raster and its two separable filters on made-up point clouds. Clouds
 * are flat arrays of x, y, z floats: sheet samples a height function, the tests add outliers,
 * holes or blocks, raster wraps the array in a request, and alphaAt reads back single pixels. Two
 * tests take their expected values from Python: they write the input to a temporary directory as
 * raw floats, run a script and compare what it wrote with the C++ result. Random inputs come from
 * engines with fixed seeds, so repeated runs see the same cloud.
 */
#include "app/home/ground_relief.h"

#include "testing/build_paths.h"
#include "testing/peers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace quarlis::app {
namespace {

using Height = std::function<double(double x, double y)>;

// Points on a regular grid over [x0, x1] x [y0, y1] at `step`, heights from
// `z`, skipping where `keep` says no.
std::vector<float> sheet(double x0, double x1, double y0, double y1, double step, const Height& z,
                         const std::function<bool(double, double)>& keep = {})
{
  std::vector<float> out;
  // The 1e-9 slack absorbs the rounding that repeated additions of `step` build up, so the far
  // edge is still sampled: 0 to 20 by 0.1 gives 201 columns.
  for (double y = y0; y <= y1 + 1e-9; y += step)
    for (double x = x0; x <= x1 + 1e-9; x += step)
      if (!keep || keep(x, y))
        out.insert(out.end(), {float(x), float(y), float(z(x, y))});
  return out;
}

ReliefRecord raster(std::vector<float> pos, bool classify = false)
{
  ReliefRequest q;
  // Counted before the next line moves the contents out of `pos`; three floats make a point.
  q.count = int64_t(pos.size() / 3);
  q.pos = std::move(pos);
  q.classify = classify;
  return groundReliefRaster(q);
}

uint8_t alphaAt(const ReliefRecord& r, double x, double y)
{
  // Nearest pixel: column 0 lies at minX and row 0 at maxY, so y is measured down from the top.
  // With minX 0 and gsd 0.05, x = 10 is column 200. Nothing is clamped, so the position must lie
  // inside a non-empty raster.
  const int i = int(std::lround((x - r.minX) / r.gsd)), j = int(std::lround((r.maxY - y) / r.gsd));
  return r.rgba[4 * (size_t(j) * size_t(r.w) + size_t(i)) + 3];
}

const Height flat = [](double, double) { return 0.0; };
const Height bumpy = [](double x, double y) { return 0.05 * std::sin(x * 3) * std::cos(y * 2); };

TEST(GroundRelief, SizesAndEmptyRecords)
{
  struct Case {
    const char* name;
    std::vector<float> pos;
    int w, h;
    double gsd;
  };
  std::vector<float> line;
  for (int i = 0; i < 100; ++i) line.insert(line.end(), {1.0f, 2.0f, float(i) * 0.1f});
  std::vector<float> ninetyNine = sheet(0, 9.8, 0, 0, 0.1, flat);
  ninetyNine.resize(3 * 99);
  ninetyNine[1] = 5;  // spread in y too
  std::vector<float> withNaN = sheet(0, 20, 0, 10, 0.2, bumpy);
  // Index 3 * 7 is the x of the eighth point; this single value is expected to empty the record.
  withNaN[3 * 7] = std::numeric_limits<float>::quiet_NaN();
  // Sparse terrain: every cell of the 0.2 m coarse grid need not hold a point.
  std::vector<float> terrain;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ux(0, 400), uy(0, 300);
  for (int i = 0; i < 20000; ++i) terrain.insert(terrain.end(), {ux(rng), uy(rng), 0.0f});
  // The two corners fix the extent at exactly 400 x 300 m, which random points would only
  // approach; at 0.1 m that is 4001 x 3001 pixels.
  terrain.insert(terrain.end(), {0, 0, 0, 400, 300, 0});
  const Case cases[] = {
      {"vertical line", line, 0, 0, 0},
      {"99 points", ninetyNine, 0, 0, 0},
      {"a non-finite x", withNaN, 0, 0, 0},
      {"flat floor 20 x 10 m", sheet(0, 20, 0, 10, 0.1, bumpy), 401, 201, 0.05},
      {"terrain 400 x 300 m", terrain, 4001, 3001, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReliefRecord r = raster(c.pos);
    EXPECT_EQ(r.w, c.w);
    EXPECT_EQ(r.h, c.h);
    if (c.w == 0)
      continue;
    EXPECT_DOUBLE_EQ(r.gsd, c.gsd);
    EXPECT_EQ(r.rgba.size(), size_t(4) * size_t(r.w) * size_t(r.h));
    EXPECT_FLOAT_EQ(r.minX, 0);
    EXPECT_GT(r.filled, 0);
    EXPECT_LE(r.filled, 1);
  }
}

TEST(GroundRelief, GroundCellsAndHoles)
{
  // A single low outlier changes nothing: cells use their second lowest height.
  // (Heights constant over each 0.1 m cell, so a cell's lowest and second lowest agree.)
  const Height stepped = [](double x, double y) { return bumpy(std::floor(x / 0.1) * 0.1, std::floor(y / 0.1) * 0.1); };
  // Half-step offsets put four samples per axis in each 0.1 m square, at 0.0125, 0.0375, 0.0625
  // and 0.0875 from its corner, so none sits on an edge of `stepped`, where rounding could send it
  // to either side.
  const std::vector<float> floor = sheet(0.0125, 19.9875, 0.0125, 9.9875, 0.025, stepped);
  std::vector<float> withOutlier = floor;
  withOutlier.insert(withOutlier.end(), {10.01f, 5.01f, -3.0f});
  const ReliefRecord a = raster(floor), b = raster(withOutlier);
  // Without this, two empty records would pass the comparison below.
  ASSERT_EQ(a.w, 401);
  EXPECT_EQ(a.rgba, b.rgba);
  EXPECT_FLOAT_EQ(float(a.range), float(b.range));

  // A 4 m hole: hole filling (15 passes at 0.1 m) closes its rim but not its middle.
  const auto outsideHole = [](double x, double y) { return std::abs(x - 10) > 2 || std::abs(y - 5) > 2; };
  const ReliefRecord holed = raster(sheet(0, 20, 0, 10, 0.025, bumpy, outsideHole));
  ASSERT_EQ(holed.w, 401);
  EXPECT_EQ(alphaAt(holed, 10, 5), 0);
  EXPECT_EQ(alphaAt(holed, 9.5, 5.5), 0);
  EXPECT_EQ(alphaAt(holed, 8.1, 5), 255);  // filled within 0.1 m of the rim
  EXPECT_EQ(alphaAt(holed, 3, 3), 255);
  EXPECT_NEAR(holed.filled, 1 - 16.0 / 200.0, 0.01);

  // A flat floor: every valid pixel has the same value, the span becomes 1 and all are black.
  const ReliefRecord level = raster(sheet(0, 20, 0, 10, 0.05, flat));
  ASSERT_EQ(level.w, 401);
  size_t valid = 0;
  for (size_t p = 0; p < level.rgba.size(); p += 4)
    if (level.rgba[p + 3] == 255) {
      ++valid;
      EXPECT_EQ(level.rgba[p], 0) << p / 4;
    }
  // The raster has 401 x 201 = 80601 pixels, so at most 600 may be transparent. Without this bound
  // the loop would pass on a raster with no opaque pixel.
  EXPECT_GT(valid, size_t(400 * 200));
  EXPECT_DOUBLE_EQ(level.range, 0);
}

TEST(GroundRelief, ClassifyRemovesWhatStandsOnTheGround)
{
  // A 3 x 3 m block 2.5 m high whose cells hold no ground point: ground
  // without the filter, gone (and filled from around) with it.
  const auto off = [](double x, double y) { return std::abs(x - 10) > 1.5 || std::abs(y - 5) > 1.5; };
  std::vector<float> pos = sheet(0, 20, 0, 10, 0.025, bumpy, off);
  // The top covers the positions `off` rejects, so the block has no ground points beneath it.
  const std::vector<float> top = sheet(8.5, 11.5, 3.5, 6.5, 0.025, [](double, double) { return 2.5; },
                                       [&](double x, double y) { return !off(x, y); });
  pos.insert(pos.end(), top.begin(), top.end());
  const ReliefRecord plain = raster(pos), classified = raster(pos, true);
  ASSERT_EQ(plain.w, 401);
  ASSERT_EQ(classified.w, 401);
  // The block stands 2.5 m above ground that varies by 0.1 m at most, so a range over 1 shows that
  // it is still there and one under 0.2 that it is gone.
  EXPECT_GT(plain.range, 1.0);
  EXPECT_LT(classified.range, 0.2);
  EXPECT_EQ(alphaAt(classified, 10, 5), 255);
}

// The separable filters against a brute-force numpy evaluation.
TEST(GroundRelief, FiltersAgreeWithNumPy)
{
  // The grid size and the pattern of holes are repeated in the Python script; a change here needs
  // the same change there.
  const int nx = 23, ny = 17;
  std::vector<float> v(size_t(nx * ny));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2, 2);
  for (float& x : v) x = u(rng);
  std::vector<float> holes = v;
  for (size_t k = 0; k < holes.size(); k += 3) holes[k] = std::numeric_limits<float>::quiet_NaN();
  // A solid 6 x 6 corner of NaN makes some windows hold no number. In that corner, cells 0 to 4 on
  // both axes see only NaN with r = 1, cells 0 and 1 with r = 4, and none with r = 30.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) holes[size_t(y * nx + x)] = std::numeric_limits<float>::quiet_NaN();
  quarlis::testing::TempDir dir;
  const std::string in = dir.path() + "/v.f32", out = dir.path() + "/out.f64";
  quarlis::testing::writeFile(in, std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size()));
  // The script evaluates the definitions directly: clipped indices repeat the edge for the mean,
  // while minimum and maximum take a range cut off at the border. Warnings are silenced because
  // nanmin and nanmax warn about windows of NaN only. The three results go out as doubles, one
  // after the other.
  const std::string script = R"(
import sys, warnings, numpy as np
warnings.simplefilter('ignore')
nx, ny, r = 23, 17, int(sys.argv[3])
v = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64).reshape(ny, nx)
ix = np.clip(np.arange(nx)[:, None] + np.arange(-r, r + 1)[None, :], 0, nx - 1)
iy = np.clip(np.arange(ny)[:, None] + np.arange(-r, r + 1)[None, :], 0, ny - 1)
blur = v[:, ix].mean(axis=2)[iy, :].mean(axis=1)
h = v.copy(); h.flat[::3] = np.nan; h[:6, :6] = np.nan
def lines(a, axis, f):
    out = np.full(a.shape, np.nan)
    n = a.shape[axis]
    for i in range(n):
        m = f(np.take(a, range(max(0, i - r), min(n, i + r + 1)), axis=axis), axis=axis)
        if axis == 1: out[:, i] = m
        else: out[i, :] = m
    return out
ero = lines(lines(h, 1, np.nanmin), 0, np.nanmin)
dil = lines(lines(h, 1, np.nanmax), 0, np.nanmax)
np.concatenate([blur.ravel(), ero.ravel(), dil.ravel()]).astype('<f8').tofile(sys.argv[2])
)";
  // Radius 30 is larger than both sides of the 23 x 17 grid, so windows overrun it at both ends.
  for (int r : {1, 4, 30}) {
    SCOPED_TRACE(r);
    const auto run = quarlis::testing::runPython(script, {in, out, std::to_string(r)}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string bytes = quarlis::testing::readFile(out);
    ASSERT_EQ(bytes.size(), size_t(3 * 8 * nx * ny));
    std::vector<double> want(size_t(3 * nx * ny));
    std::memcpy(want.data(), bytes.data(), bytes.size());
    const std::vector<float> blur = relief::boxBlur(v, nx, ny, r);
    const std::vector<float> ero = relief::morphSep(holes, nx, ny, r, true);
    const std::vector<float> dil = relief::morphSep(holes, nx, ny, r, false);
    for (size_t k = 0; k < v.size(); ++k) {
      EXPECT_NEAR(blur[k], want[k], 1e-5) << k;
      const double e = want[v.size() + k], d = want[2 * v.size() + k];
      // NaN never compares equal, so the pattern of holes is checked first. Minimum and maximum
      // see the same windows, hence `e` decides for both.
      EXPECT_EQ(std::isnan(ero[k]), std::isnan(e)) << k;
      if (!std::isnan(e)) {
        EXPECT_FLOAT_EQ(ero[k], float(e)) << k;
        EXPECT_FLOAT_EQ(dil[k], float(d)) << k;
      }
    }
  }
}

// The whole raster against a numpy/scipy re-implementation of its steps
// (testing/ground_relief_reference.py): grey levels within 1, the same
// transparent pixels, "filled" and "range" within 1e-6.

TEST(GroundRelief, AgreesWithScipy)
{
  // A 30 x 20 m slope every 5 cm (jittered by up to 2 cm) with a 0.3 m bump
  // and a 4 x 4 m hole, whose middle stays open.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(-0.02, 0.02);
  const auto bump = [](double x, double y) {
    return 0.05 * x + 0.02 * y + 0.3 * std::exp(-((x - 10) * (x - 10) + (y - 8) * (y - 8))) +
           0.01 * std::sin(3 * x) * std::cos(2 * y);
  };
  std::vector<float> slope;
  for (double y = 0; y <= 20; y += 0.05)
    for (double x = 0; x <= 30; x += 0.05) {
      const double px = x + jitter(rng), py = y + jitter(rng);
      if (std::abs(px - 22) < 2 && std::abs(py - 5) < 2)
        continue;
      slope.insert(slope.end(), {float(px), float(py), float(bump(px, py))});
    }
  std::vector<float> outliers = slope;
  std::uniform_real_distribution<double> ux(0, 30), uy(0, 20);
  // These lie 1.5 m under the surface, fewer than one per square metre: 400 over 30 x 20 m.
  for (int i = 0; i < 400; ++i) {
    const double x = ux(rng), y = uy(rng);
    outliers.insert(outliers.end(), {float(x), float(y), float(bump(x, y) - 1.5)});
  }
  // A 3 x 3 m box 2 m high with nothing under it.
  std::vector<float> box;
  // The points are lifted in place, which leaves none at ground level under the box; its top
  // follows the slope 2 m higher.
  for (size_t k = 0; k + 2 < slope.size(); k += 3) {
    const float x = slope[k], y = slope[k + 1];
    const bool under = std::abs(x - 20) < 1.5f && std::abs(y - 12) < 1.5f;
    box.insert(box.end(), {x, y, under ? slope[k + 2] + 2.0f : slope[k + 2]});
  }
  struct Case {
    const char* name;
    const std::vector<float>* pos;
    bool classify;
  };
  const Case cases[] = {
      {"slope with a bump", &slope, false},
      {"low outliers", &outliers, false},
      {"box, classified", &box, true},
      {"slope, classified", &slope, true},
  };
  quarlis::testing::TempDir dir;
  const std::string reliefScript = quarlis::testing::readFile(quarlis::testing::sourcePath("testing/ground_relief_reference.py"));
  ASSERT_FALSE(reliefScript.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.file("pos.f32"), out = dir.file("relief.bin");
    quarlis::testing::writeFile(in, std::string(reinterpret_cast<const char*>(c.pos->data()), 4 * c.pos->size()));
    const auto run = quarlis::testing::runPython(reliefScript, {in, c.classify ? "1" : "0", out},
                                                 "python3-numpy python3-scipy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string bytes = quarlis::testing::readFile(out);
    ASSERT_GE(bytes.size(), 56u);
    // Header of seven doubles, 56 bytes: width, height, gsd, minX, maxY, filled and range. The
    // RGBA bytes follow it.
    double head[7];
    std::memcpy(head, bytes.data(), sizeof head);
    const ReliefRecord r = raster(*c.pos, c.classify);
    // Fatal checks: the pixel loop indexes both buffers with the size of one, and would prove
    // nothing on an empty raster.
    ASSERT_EQ(r.w, int(head[0]));
    ASSERT_EQ(r.h, int(head[1]));
    ASSERT_GT(r.w, 0);
    EXPECT_DOUBLE_EQ(r.gsd, head[2]);
    EXPECT_DOUBLE_EQ(r.minX, head[3]);
    EXPECT_DOUBLE_EQ(r.maxY, head[4]);
    EXPECT_NEAR(r.filled, head[5], 1e-6);
    EXPECT_NEAR(r.range, head[6], 1e-6);
    ASSERT_EQ(bytes.size(), 56 + r.rgba.size());
    const auto* want = reinterpret_cast<const uint8_t*>(bytes.data() + 56);
    size_t off = 0, transparent = 0;
    for (size_t p = 0; p < r.rgba.size(); p += 4) {
      ASSERT_EQ(r.rgba[p + 3], want[p + 3]) << "pixel " << p / 4;
      transparent += want[p + 3] == 0;
      ASSERT_LE(std::abs(int(r.rgba[p]) - int(want[p])), 1) << "pixel " << p / 4;
      off += r.rgba[p] != want[p];
    }
    EXPECT_LT(off, r.rgba.size() / 4 / 100) << "grey levels off by one";
    EXPECT_GT(transparent, 0u);  // the hole
  }
}

}  // namespace
}  // namespace quarlis::app
