// The colour record's checks, the projection against OpenCV's fisheye model,
// and the colour pass's rules point by point (CPU reference).
#include "plugins/lumeno/color_params.h"

#include "plugins/lumeno/colorize_fixtures.h"
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/lumeno_error.h"
#include "testing/peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

using namespace quarlis::lumeno;
using namespace quarlis::lumeno::fixtures;

namespace {

// Row-major identity: the camera sits at the world origin and looks along +z, with x to the right
// and y down the picture, so a test point's world coordinates are also its camera coordinates.
const std::vector<double> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Runs f and hands back the message of a LumenoError, or an empty string when nothing is thrown,
// so an empty expected text in the tables below means the input is accepted. An exception of
// another type is not caught here and fails the test.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const LumenoError& e) {
    return e.what();
  }
  return "";
}

// With one colour everywhere, a bilinear sample is the same wherever a point lands, so colours can
// be compared without working out positions. Pixels are RGBA with full alpha, matching the default
// of four channels.
TextureImage flat(int w, int h, std::array<uint8_t, 3> rgb)
{
  TextureImage t;
  t.width = w;
  t.height = h;
  for (int i = 0; i < w * h; ++i) t.bytes.insert(t.bytes.end(), {rgb[0], rgb[1], rgb[2], 255});
  return t;
}

// The 1 × 1 size is what marks the absence of a mask, so a mask meant to reject something has to
// be larger.
TextureImage noMask()
{
  TextureImage t;
  t.width = t.height = 1;
  t.channels = 1;
  t.bytes = {0};
  return t;
}

// Both passes over one chunk, as the CPU backend runs them.
void runPasses(std::vector<Point>& points, DoduzColorParams p, const TextureImage& camera,
               const TextureImage& mask, uint32_t& counter)
{
  // p is a copy, so writing the point count leaves the caller's record as it was and one record
  // can serve chunks of different sizes.
  p.config[0] = uint32_t(points.size());
  // The grid is new on each call, with every cell at the largest 32-bit value so that a measured
  // distance can lower it. Points and counter belong to the caller and carry over, which lets a
  // test colour the same points again from another picture.
  std::vector<uint32_t> depth(size_t(p.config[1]) * p.config[2], 0xFFFFFFFFu);
  // This loop has to finish before the next one starts: a later point of the chunk may hide an
  // earlier one, and its distance must already be in the grid.
  for (uint32_t i = 0; i < points.size(); ++i) cameraDepth(points.data(), depth.data(), p, i);
  for (uint32_t i = 0; i < points.size(); ++i) assignRGB(points.data(), depth.data(), p, &counter, camera, mask, i);
}

}  // namespace

TEST(ColorParams, PhotoRecordChecks)
{
  const LumenoMap good = kbCalibration(500, 510, 299.5, 199.5, 600, 400, {0.1, -0.02, 0.003, -0.0004});
  const std::string matrixMessage = "cameraFromWorld must be a finite row-major 4×4 matrix.";
  const std::string positive = "Calibration focal lengths and dimensions must be positive.";
  const std::string kMessage = "Calibration k must contain four finite KB coefficients.";
  const std::string thetaMessage = "Calibration maxTheta must be a finite angle in (0, π] radians.";
  // Works on a copy of the good map, so a case differs from an accepted calibration only in the
  // keys it changes.
  auto with = [&](const std::string& key, LumenoValue v) {
    LumenoMap m = good;
    setKey(m, key, std::move(v));
    return m;
  };
  auto without = [&](const std::string& key) {
    LumenoMap m = good;
    eraseKey(m, key);
    return m;
  };
  auto matrixWith = [&](size_t i, double v) {
    auto m = kIdentity;
    m[i] = v;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<double> matrix;
    LumenoMap calibration;
    std::string error;
  };
  // Cases with two faults pin the order of the checks: the matrix comes before the calibration, fx
  // before cy, and k before orientation. Others pin the edges: 1e20 is refused and 9.9e19
  // accepted, maxTheta may equal π but not 0, and an orientation that is not text counts as none.
  const Case cases[] = {
      {"valid", kIdentity, good, ""},
      {"15 values, before any calibration key", std::vector<double>(15, 0.0), LumenoMap{}, matrixMessage},
      {"17 values", std::vector<double>(17, 0.0), good, matrixMessage},
      {"NaN", matrixWith(3, std::nan("")), good, matrixMessage},
      {"infinity", matrixWith(5, INFINITY), good, matrixMessage},
      {"1e20", matrixWith(7, 1e20), good, matrixMessage},
      {"just below 1e20", matrixWith(7, 9.9e19), good, ""},
      {"cy missing", kIdentity, without("cy"), "Missing or non-finite calibration field: cy."},
      {"fx as text", kIdentity, with("fx", "500"), "Missing or non-finite calibration field: fx."},
      {"height 1e12", kIdentity, with("height", 1e12), "Missing or non-finite calibration field: height."},
      {"fx before cy", kIdentity, [&] { auto m = without("cy"); setKey(m, "fx", std::nan("")); return m; }(),
       "Missing or non-finite calibration field: fx."},
      {"width 1", kIdentity, with("width", 1), positive},
      {"fy 0", kIdentity, with("fy", 0), positive},
      {"k of 3", kIdentity, with("k", LumenoList{0.0, 0.0, 0.0}), kMessage},
      {"k of 5", kIdentity, with("k", LumenoList{0.0, 0.0, 0.0, 0.0, 0.0}), kMessage},
      {"k with 1e9", kIdentity, with("k", LumenoList{0.0, 1e9, 0.0, 0.0}), kMessage},
      {"k with text", kIdentity, with("k", LumenoList{0.0, "0", 0.0, 0.0}), kMessage},
      {"k missing", kIdentity, without("k"), kMessage},
      {"orientation landscape", kIdentity, with("orientation", "landscape"),
       "Unsupported calibration orientation: landscape."},
      {"orientation 5 is none", kIdentity, with("orientation", 5), ""},
      {"orientation missing", kIdentity, without("orientation"), ""},
      {"maxTheta π", kIdentity, with("maxTheta", M_PI), ""},
      {"maxTheta 0", kIdentity, with("maxTheta", 0), thetaMessage},
      {"maxTheta 3.2", kIdentity, with("maxTheta", 3.2), thetaMessage},
      {"maxTheta as text", kIdentity, with("maxTheta", "1"), thetaMessage},
      {"k checked before orientation", kIdentity,
       [&] { auto m = with("k", LumenoList{}); setKey(m, "orientation", "x"); return m; }(), kMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so rewording one in the constructor means changing it here
    // too.
    EXPECT_EQ(errorOf([&] { DoduzColorParams(c.matrix, c.calibration, 600, 400, 0); }), c.error);
  }

  LumenoMap turned = with("orientation", "portrait_to_landscape_cw");
  setKey(turned, "maxTheta", 1.5);
  const auto m = matrixWith(3, 2.5);
  const DoduzColorParams p(m, turned, 2048, 1536, 7);
  EXPECT_EQ(p.row0, (Float4{1, 0, 0, 2.5f}));
  EXPECT_EQ(p.intrinsics, (Float4{500, 510, 299.5f, 199.5f}));
  EXPECT_EQ(p.k, (Float4{0.1f, -0.02f, 0.003f, -0.0004f}));
  EXPECT_EQ(p.dimensions, (Float4{600, 400, 2048, 1536}));
  // The longer side, 2048, would halve to 1024 and is capped at 512, a factor of 4, which makes
  // the other side 1536 / 4 = 384. The last lane is the rotation code, 1 for
  // portrait_to_landscape_cw.
  EXPECT_EQ(p.config, (std::array<uint32_t, 4>{7, 512, 384, 1}));
  // Lane 1 stays 0 for a photo; x4() tells the two kinds of record apart by that lane alone.
  EXPECT_EQ(p.limits, (Float4{1.5f, 0, 0, 0}));
  EXPECT_EQ(p.timing, (Float4{0, 0, 0, 0}));
  EXPECT_FALSE(p.x4());
}

TEST(ColorParams, X4RecordAndGrids)
{
  const DoduzColorParams p(kIdentity, 1664, 832, 193);
  // S is half of 1664, the width of one fisheye. Averaging starts at 0, and a caller that wants it
  // sets lane 0 afterwards.
  EXPECT_EQ(p.limits, (Float4{0, 1, 832, 193}));
  // The point count is 0 because this constructor takes none; it has to be filled in for each
  // chunk before the passes run.
  EXPECT_EQ(p.config, (std::array<uint32_t, 4>{0, 512, 256, 0}));
  EXPECT_EQ(p.dimensions, (Float4{1664, 832, 1664, 832}));
  EXPECT_EQ(p.intrinsics, (Float4{1, 1, 1, 1}));
  EXPECT_TRUE(p.x4());
  const std::string x4 = "The X4 preview must be two square fisheyes side by side.";
  struct Case {
    std::vector<double> matrix;
    int64_t w, h;
    std::string error;
  };
  // The width must be twice the height and both positive: 2 × 1 is the smallest size accepted,
  // while 0 × 0 has the right ratio and is still refused. The last case has a bad matrix and a bad
  // size, and the matrix is reported.
  const Case cases[] = {{kIdentity, 1664, 833, x4},
                        {kIdentity, 2, 1, ""},
                        {kIdentity, 0, 0, x4},
                        {std::vector<double>(16, std::nan("")), 1664, 833,
                         "cameraFromWorld must be a finite row-major 4×4 matrix."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " × " + std::to_string(c.h));
    EXPECT_EQ(errorOf([&] { DoduzColorParams(c.matrix, c.w, c.h, 193); }), c.error);
  }
  struct Grid {
    int64_t w, h;
    uint32_t gw, gh;
  };
  // Sizes round up, so a narrow picture keeps at least one cell: 3 × 1 halves to 1.5 × 0.5 and
  // becomes 2 × 1. For 16384 × 100 the factor is 32, and 100 / 32 = 3.125 becomes 4.
  const Grid grids[] = {{2048, 1536, 512, 384}, {1664, 832, 512, 256}, {600, 400, 300, 200},
                        {1, 1, 1, 1},           {3, 1, 2, 1},          {16384, 100, 512, 4}};
  for (const Grid& g : grids) EXPECT_EQ(occlusionGridSize(g.w, g.h), (std::array<uint32_t, 2>{g.gw, g.gh}));
}

TEST(ColorParams, FixCameraMatrix)
{
  LumenoEngine e(64, 64, 16, [] { return makeCpuBackend(); });
  std::vector<double> m{0.6, -0.8, 0, 1, 0.8, 0.6, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
  // With no fix set yet, the matrix has to come back bit for bit.
  EXPECT_EQ(e.fixCameraMatrix(m), m);
  // A fix translating by t: its inverse translates by −t.
  const double t[3] = {0.5, -1.5, 2};
  e.worldFixInvD = std::array<double, 16>{1, 0, 0, -t[0], 0, 1, 0, -t[1], 0, 0, 1, -t[2], 0, 0, 0, 1};
  // The result is m times the inverse fix. In the first row the translation becomes 1 − (0.6 · 0.5
  // + 0.8 · 1.5) = −0.5.
  const auto fixed = e.fixCameraMatrix(m);
  for (int r = 0; r < 4; ++r) {
    // A fix that only translates must leave the rotation exactly as it was, hence no tolerance
    // here.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(fixed[size_t(r * 4 + c)], m[size_t(r * 4 + c)]);
    const double expected = m[size_t(r * 4 + 3)] - (m[size_t(r * 4)] * t[0] + m[size_t(r * 4 + 1)] * t[1] + m[size_t(r * 4 + 2)] * t[2]);
    EXPECT_NEAR(fixed[size_t(r * 4 + 3)], expected, 1e-12);
  }
  const std::vector<double> short15(15, 1.0);
  // A list of the wrong length passes through untouched even with a fix set; the record's
  // constructor is what refuses 15 values.
  EXPECT_EQ(e.fixCameraMatrix(short15), short15);
}

// OpenCV's fisheye model from the same calibration and pose, over the whole
// field in front of the camera; its calibration pixels carried to the
// picture as the scanner stores it.
TEST(ColorParams, ProjectionAgreesWithOpenCvFisheye)
{
  quarlis::testing::TempDir dir;
  const std::array<double, 4> k{0.05, -0.012, 0.002, -0.0003};
  struct Orientation {
    const char* name;
    double cw, ch;
    int pw, ph;
  };
  const Orientation orientations[] = {{"none", 4000, 3000, 2048, 1536},
                                      {"portrait_to_landscape_cw", 3000, 4000, 2048, 1536}};
  for (const Orientation& o : orientations) {
    SCOPED_TRACE(o.name);
    // Unequal focal lengths and a principal point off the centre make a swapped or mirrored axis
    // show up as an error. The script gets the same numbers as text further down, so change both
    // places together.
    const LumenoMap calibration = kbCalibration(1150, 1148, o.cw / 2 - 12.3, o.ch / 2 + 7.9, o.cw, o.ch, k, o.name);
    const auto matrix = lookAt({1.2, -0.7, 1.5}, {4, 2, 0.8});
    const DoduzColorParams params(matrix, calibration, o.pw, o.ph, 0);
    // Directions up to 89.5 degrees off the axis, at 0.3 to 25 m.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> world;
    for (int i = 0; i < 20000; ++i) {
      // The square root spreads the points evenly over the disc of angles instead of crowding them
      // at the axis. Theta stays below π/2 because OpenCV's model divides by z and cannot describe
      // points behind the camera.
      const double theta = 1.5621 * std::sqrt(u(rng)), phi = 2 * M_PI * u(rng), d = 0.3 + 24.7 * u(rng);
      const double c[3] = {d * std::sin(theta) * std::cos(phi), d * std::sin(theta) * std::sin(phi), d * std::cos(theta)};
      // World = Rᵀ (c − t).
      for (int a = 0; a < 3; ++a) {
        double v = 0;
        for (int r = 0; r < 3; ++r) v += matrix[size_t(r * 4 + a)] * (c[r] - matrix[size_t(r * 4 + 3)]);
        world.push_back(v);
      }
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Python opens it.
    std::ofstream(dir.file("points.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(world.data()), std::streamsize(world.size() * 8));
    std::ostringstream args;
    // Seventeen significant digits carry a double through text without loss.
    args.precision(17);
    for (double v : matrix) args << v << ' ';
    const auto run = quarlis::testing::runPython(R"py(
import sys, numpy as np, cv2
m = np.array([float(v) for v in sys.argv[2].split()]).reshape(4, 4)
fx, fy, cx, cy = (float(v) for v in sys.argv[3:7])
k = np.array([float(v) for v in sys.argv[7:11]]).reshape(4, 1)
pts = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 1, 3)
rvec, _ = cv2.Rodrigues(m[:3, :3])
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
uv, _ = cv2.fisheye.projectPoints(pts, rvec, np.ascontiguousarray(m[:3, 3]).reshape(3, 1), K, k)
uv.reshape(-1, 2).astype(np.float64).tofile(sys.argv[1] + ".uv")
)py",
                                                 {dir.file("points.bin"), args.str(), "1150", "1148",
                                                  std::to_string(o.cw / 2 - 12.3), std::to_string(o.ch / 2 + 7.9),
                                                  "0.05", "-0.012", "0.002", "-0.0003"},
                                                 "python3-opencv python3-numpy");
    // Stops here on failure, since without the script's output there is nothing to compare.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<double> uv(world.size() / 3 * 2);
    std::ifstream(dir.file("points.bin.uv"), std::ios::binary)
        .read(reinterpret_cast<char*>(uv.data()), std::streamsize(uv.size() * 8));
    int compared = 0, outside = 0;
    double worst = 0;
    for (size_t i = 0; i < uv.size() / 2; ++i) {
      const double cu = uv[2 * i], cv = uv[2 * i + 1];
      const Projected q = projectPoint({float(world[3 * i]), float(world[3 * i + 1]), float(world[3 * i + 2]), 0}, params);
      // Within a thousandth of a calibration pixel of the border, 32-bit rounding may put a point
      // on either side, so validity is not judged in that band.
      const double margin = 1e-3;
      if (cu < margin || cv < margin || cu > o.cw - 1 - margin || cv > o.ch - 1 - margin) {
        // Counts the refused points, while the next check fails for one that is accepted although
        // clearly outside the calibrated picture.
        outside += !q.valid;
        EXPECT_FALSE(q.valid && (cu < -margin || cv < -margin || cu > o.cw - 1 + margin || cv > o.ch - 1 + margin)) << i;
        continue;
      }
      ASSERT_TRUE(q.valid) << i << " at " << cu << ", " << cv;
      double px, py;
      if (std::string(o.name) == "none") {
        // Position 0 is a pixel's centre, so half a pixel is added before scaling and taken off
        // after. For a width of 4000 shown at 2048, the middle 1999.5 becomes 2000 · 0.512 − 0.5 =
        // 1023.5.
        px = (cu + 0.5) * o.pw / o.cw - 0.5;
        py = (cv + 0.5) * o.ph / o.ch - 0.5;
      } else {
        // The calibrated portrait turned clockwise: its rows become columns
        // counted from the right.
        px = o.pw - 1 - ((cv + 0.5) * o.pw / o.ch - 0.5);
        py = (cu + 0.5) * o.ph / o.cw - 0.5;
      }
      worst = std::max({worst, std::abs(px - q.px), std::abs(py - q.py)});
      ++compared;
    }
    RecordProperty(std::string("worst_px_") + o.name, std::to_string(worst));
    // These two minimums keep the test from passing because hardly any point was compared or fell
    // outside.
    EXPECT_GT(compared, 8000);
    EXPECT_GT(outside, 500);
    EXPECT_LE(worst, 1e-3);
  }
}

TEST(ColorPass, RulesPointByPoint)
{
  // With k all zero the picture offset is 100 pixels per radian, and a point on the axis lands at
  // 99.5, 99.5.
  const LumenoMap calibration = kbCalibration(100, 100, 99.5, 99.5, 200, 200, {0, 0, 0, 0});
  const DoduzColorParams photo(kIdentity, calibration, 200, 200, 0);
  const TextureImage grey = flat(200, 200, {200, 200, 200});
  // An occluder on the axis at 5 m; the point behind it within the
  // tolerance 0.04 + 0.01 · 5 is the same surface.
  struct Occlusion {
    float z;
    bool coloured;
  };
  // The limit is 5 + 0.09 = 5.09 m, so the first two cases lie on it and a millimetre beyond it.
  for (const Occlusion& c : {Occlusion{5.09f, true}, Occlusion{5.091f, false}, Occlusion{5.0f, true}}) {
    SCOPED_TRACE(c.z);
    std::vector<Point> pts{{{0, 0, 5, -1}, {0, 0, 0, 0}}, {{0, 0, c.z, -1}, {0, 0, 0, 0}}};
    uint32_t counter = 0;
    runPasses(pts, photo, grey, noMask(), counter);
    EXPECT_EQ(pts[1].rgbScore[3] > 0, c.coloured);
    // The occluder itself is coloured in every case, which accounts for the first count.
    EXPECT_EQ(counter, c.coloured ? 2u : 1u);
  }

  struct Colour {
    std::array<uint8_t, 3> rgb;
    bool kept;
  };
  // A strong light blue, a near white and a near black are refused from both kinds of picture; a
  // mid grey and a brown are kept.
  const Colour colours[] = {{{100, 150, 230}, false}, {{250, 250, 250}, false}, {{10, 10, 10}, false},
                            {{200, 200, 200}, true},  {{120, 100, 60}, true}};
  DoduzColorParams x4(kIdentity, 400, 200, 193);
  for (const Colour& c : colours)
    for (const DoduzColorParams* p : {&photo, static_cast<const DoduzColorParams*>(&x4)}) {
      SCOPED_TRACE(std::to_string(c.rgb[0]) + "," + std::to_string(c.rgb[1]) + "," + std::to_string(c.rgb[2]) +
                   (p->x4() ? " X4" : " photo"));
      // A new point with score 0 for each case, because a colour kept from an earlier one could
      // win over the new sample.
      std::vector<Point> pts{{{0.1f, 0.2f, 3, -1}, {0, 0, 0, 0}}};
      uint32_t counter = 0;
      runPasses(pts, *p, flat(int(p->dimensions[2]), int(p->dimensions[3]), c.rgb), noMask(), counter);
      EXPECT_EQ(pts[0].rgbScore[3] > 0, c.kept);
      if (c.kept) {
        EXPECT_NEAR(pts[0].rgbScore[0] * 255, c.rgb[0], 1e-3);
      }
    }

  // Behind the camera: never in a photo; in X4 only from the rear lens once
  // the operator mask is learned.
  {
    // The same point goes through all three runs, which works only because the first two must
    // leave its score at 0.
    std::vector<Point> pts{{{0, 0, -3, -1}, {0, 0, 0, 0}}};
    uint32_t counter = 0;
    runPasses(pts, photo, grey, noMask(), counter);
    EXPECT_EQ(pts[0].rgbScore[3], 0);
    runPasses(pts, x4, flat(400, 200, {200, 200, 200}), noMask(), counter);
    EXPECT_EQ(pts[0].rgbScore[3], 0);
    DoduzColorParams learned = x4;
    // For X4 these lanes are the learned flag, the absolute and relative occlusion tolerances and
    // the circle radius; the flag is what opens the rear lens.
    learned.k = {1, 0.15f, 0.05f, 0};
    runPasses(pts, learned, flat(400, 200, {200, 200, 200}), noMask(), counter);
    EXPECT_GT(pts[0].rgbScore[3], 0);
    const Projected q = projectPoint(pts[0].position, learned);
    // Each fisheye is 200 pixels wide, so a position beyond 200 lies in the right half, the rear
    // lens.
    EXPECT_GT(q.px, 200);
  }

  // A colour given with the point stays; an equal score keeps the older
  // colour; a better one replaces it.
  {
    std::vector<Point> pts{{{0, 0, 4, 2}, {0.1f, 0.2f, 0.3f, 10}}, {{0.3f, 0, 4, 2}, {0, 0, 0, 0}}};
    uint32_t counter = 0;
    DoduzColorParams p = photo;
    p.timing[0] = 2.5f;
    runPasses(pts, p, grey, noMask(), counter);
    EXPECT_EQ(pts[0].rgbScore, (Float4{0.1f, 0.2f, 0.3f, 10}));
    const Float4 first = pts[1].rgbScore;
    runPasses(pts, p, flat(200, 200, {120, 100, 60}), noMask(), counter);
    // Same pose and same instant give the same score, so replacing a colour takes a strictly
    // higher one.
    EXPECT_EQ(pts[1].rgbScore, first);
    // The counter grows only when a point gets its first colour. It stays at 1 through the later
    // replacement as well.
    EXPECT_EQ(counter, 1u);
    p.timing[0] = 2.0f;  // taken as the scanner passed: a better view
    runPasses(pts, p, flat(200, 200, {120, 100, 60}), noMask(), counter);
    EXPECT_NEAR(pts[1].rgbScore[0], 120.0f / 255.0f, 1e-6);
    EXPECT_GT(pts[1].rgbScore[3], first[3]);
    EXPECT_EQ(counter, 1u);
  }

  // Averaging: the first view gives its colour unchanged and its weight.
  {
    DoduzColorParams avg = x4;
    avg.limits[0] = 1;
    std::vector<Point> pts{{{0.2f, 0.1f, 2, -1}, {0, 0, 0, 0}}, {{0, 0.1f, 2, -1}, {0.4f, 0.4f, 0.4f, 10}}};
    uint32_t counter = 0;
    runPasses(pts, avg, flat(400, 200, {120, 100, 60}), noMask(), counter);
    const Projected q = projectPoint(pts[0].position, avg);
    EXPECT_NEAR(pts[0].rgbScore[0], 120.0f / 255.0f, 1e-6);
    // The stored weight is a quarter of the squared score, with the square held to at least
    // 0.0001: a score of 0.5 would give 0.25 / 4 = 0.0625.
    EXPECT_FLOAT_EQ(pts[0].rgbScore[3], std::max(q.score * q.score, 0.0001f) / 4);
    EXPECT_EQ(pts[1].rgbScore, (Float4{0.4f, 0.4f, 0.4f, 10}));
    EXPECT_EQ(counter, 1u);
    // A second view mixes by weight.
    runPasses(pts, avg, flat(400, 200, {60, 100, 120}), noMask(), counter);
    // Both views have the same geometry and so the same weight, which makes red the plain mean
    // (120 + 60) / 2 = 90.
    EXPECT_NEAR(pts[0].rgbScore[0], 90.0f / 255.0f, 1e-5);
    EXPECT_EQ(counter, 1u);
  }

  // maxTheta, and a reject texel under the bilinear footprint.
  {
    LumenoMap narrow = calibration;
    setKey(narrow, "maxTheta", 0.3);
    const DoduzColorParams p(kIdentity, narrow, 200, 200, 0);
    // The limit applies to the angle, not its tangent: atan 0.29 is about 0.282 and passes, atan
    // 0.32 is about 0.310 and exceeds 0.3.
    EXPECT_TRUE(projectPoint({0.29f, 0, 1, 0}, p).valid);
    EXPECT_FALSE(projectPoint({0.32f, 0, 1, 0}, p).valid);
    TextureImage mask;
    mask.width = mask.height = 200;
    mask.channels = 1;
    mask.bytes.assign(200 * 200, 0);
    const Projected q = projectPoint({0, 0, 4, 0}, photo);
    // The point projects to 99.5, 99.5, so its footprint is texels 99 and 100 on both axes. Texel
    // 100, 100 therefore rejects it, while one in row 101 does not.
    const int bx = int(std::floor(q.px)), by = int(std::floor(q.py));
    mask.bytes[size_t(by + 1) * 200 + size_t(bx + 1)] = 255;
    EXPECT_TRUE(maskedCameraFootprint(q.px, q.py, mask));
    // Cleared first, so that the next check depends on the texel outside the footprint alone.
    mask.bytes[size_t(by + 1) * 200 + size_t(bx + 1)] = 0;
    mask.bytes[size_t(by + 2) * 200 + size_t(bx)] = 255;
    EXPECT_FALSE(maskedCameraFootprint(q.px, q.py, mask));
    EXPECT_FALSE(maskedCameraFootprint(q.px, q.py, noMask()));
  }
}
