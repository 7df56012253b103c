// The sky mask: its HSV and rays against OpenCV, its checks and thresholds,
// and synthetic fisheye photos of sky through branches over a blue wall.
#include "plugins/lumeno/sky_mask.h"

#include "plugins/lumeno/colorize_fixtures.h"
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/lumeno_error.h"
#include "testing/peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

using namespace quarlis::lumeno;
using namespace quarlis::lumeno::fixtures;

namespace {

// With the identity as rotation and up along z, the camera looks straight up and the z of a ray is
// the sine of its elevation.
const std::vector<double> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const std::optional<std::vector<double>> kUp = std::vector<double>{0, 0, 1};

// An empty string means that nothing was thrown. Only LumenoError is caught; an exception of
// another type escapes and fails the test.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const LumenoError& e) {
    return e.what();
  }
  return "";
}

// RGBA pixels of one colour, with painting helpers.
struct Canvas {
  int w, h;
  std::vector<uint8_t> rgba;
  // Takes the byte count from the picture size, four per pixel with no row padding, which is the
  // exact size make() demands.
  Canvas(int width, int height, std::array<uint8_t, 3> c) : w(width), h(height), rgba(size_t(width * height) * 4)
  {
    fill(0, 0, w, h, c);
  }
  // The rectangle is half open: fill(20, 20, 45, 40, c) paints 25 x 20 = 500 pixels. Nothing is
  // clipped, so callers have to stay inside the picture.
  void fill(int x0, int y0, int x1, int y1, std::array<uint8_t, 3> c)
  {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, c);
  }
  void set(int x, int y, std::array<uint8_t, 3> c)
  {
    uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
    p[3] = 255;
  }
};

// hsv() gives (107, 155, 230), B - R is 140 and B - G is 80, which meets each limit of kStrong.
// Its luma is 141.
constexpr std::array<uint8_t, 3> kSky{90, 150, 230};   // candidate, strong
// hsv() gives (104, 82, 100). Saturation 82 lies between the candidate limit of 75 and the strong
// limit of 90, and B - R = 32 between 25 and 35, so it joins regions but never makes a seed.
constexpr std::array<uint8_t, 3> kPale{68, 85, 100};   // candidate, not strong
// B - R is 0, so the first colour test drops it. Its luma of 120 is close enough to that of kSky
// not to spoil the variance of a window by a single pixel.
constexpr std::array<uint8_t, 3> kGrey{120, 120, 120};

// A 200 × 200 picture whose every ray is at least 45 degrees up.
const LumenoMap kSteep = kbCalibration(200, 200, 99.5, 99.5, 200, 200, {0, 0, 0, 0});

int64_t masked(const Canvas& c, DoduzSkyMask& sky)
{
  return sky.make(c.rgba, c.w, c.h, kSteep, kIdentity, kUp).maskedPixels;
}

// θ of a distorted radius, by bisection.
double kbTheta(double r, const std::array<double, 4>& k)
{
  // Relies on the distorted radius growing with the angle between 0 and 90 degrees. A hundred
  // halvings go below the resolution of a double, and no derivative is used, so this doesn't share
  // the Newton steps of prepareRays.
  double lo = 0, hi = M_PI / 2;
  for (int i = 0; i < 100; ++i) {
    const double m = (lo + hi) / 2, t2 = m * m;
    (m * (1 + k[0] * t2 + k[1] * t2 * t2 + k[2] * t2 * t2 * t2 + k[3] * t2 * t2 * t2 * t2) < r ? lo : hi) = m;
  }
  return (lo + hi) / 2;
}

}  // namespace

// A few colours with known results come first and need no Python; then all 2^24 colours are
// compared with cv2, since rounding differences could hide in single table entries.
TEST(SkyMask, HsvAgreesWithOpenCvOnEveryColour)
{
  struct Case {
    int r, g, b, h, s, v;
  };
  // The four cases take the blue, red and green branches of the hue and the grey case, where the
  // zero table entry applies. Cyan ties green with blue and goes through green: h0 = 255 + 2 * 255
  // = 765, hue 90.
  for (const Case& c : {Case{0, 0, 255, 120, 255, 255}, Case{255, 0, 0, 0, 255, 255}, Case{0, 255, 255, 90, 255, 255},
                        Case{128, 128, 128, 0, 0, 128}})
    EXPECT_EQ(DoduzSkyMask::hsv(c.r, c.g, c.b), (std::array<int, 3>{c.h, c.s, c.v}));

  quarlis::testing::TempDir dir;
  const auto run = quarlis::testing::runPython(R"py(
import sys, numpy as np, cv2
i = np.arange(1 << 24, dtype=np.uint32)
rgb = np.stack([(i >> 16) & 255, (i >> 8) & 255, i & 255], axis=-1).astype(np.uint8).reshape(4096, 4096, 3)
cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV).tofile(sys.argv[1])
)py",
                                               {dir.file("hsv.bin")}, "python3-opencv python3-numpy");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Three bytes for each of the 2^24 colours, 50331648 in all.
  std::vector<uint8_t> expected(size_t(3) << 24);
  std::ifstream(dir.file("hsv.bin"), std::ios::binary).read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size()));
  int64_t differing = 0;
  // Red is the high byte and blue the low one, as in the Python script, so both sides list the
  // colours in the same order.
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    const auto hsv = DoduzSkyMask::hsv(int(i >> 16), int((i >> 8) & 255), int(i & 255));
    // The increment sits behind the comparison, so every mismatch is counted but only the first
    // four are printed.
    for (int c = 0; c < 3; ++c)
      if (hsv[size_t(c)] != expected[size_t(i) * 3 + size_t(c)] && ++differing < 5)
        ADD_FAILURE() << "colour " << (i >> 16) << "," << ((i >> 8) & 255) << "," << (i & 255) << " channel " << c;
  }
  EXPECT_EQ(differing, 0);
}

// Writes calibrated pixel positions to a file, lets cv2.fisheye undistort them, and measures the
// angle between its rays and those of prepareRays. The script and this loop depend on the points
// keeping their order.
TEST(SkyMask, RaysAgreeWithOpenCvUndistortion)
{
  quarlis::testing::TempDir dir;
  const std::array<double, 4> k{0.06, -0.015, 0.003, -0.0004};
  struct Orientation {
    const char* name;
    double cw, ch;
    int pw, ph;
  };
  for (const Orientation& o : {Orientation{"none", 4000, 3000, 1024, 768},
                               Orientation{"portrait_to_landscape_cw", 3000, 4000, 1024, 768}}) {
    SCOPED_TRACE(o.name);
    // Unequal focal lengths and an off-centre principal point make a swapped axis or a wrong sign
    // visible; in a symmetric lens such mistakes could cancel out.
    const double fx = 1150, fy = 1147, cx = o.cw / 2 + 10.5, cy = o.ch / 2 - 6.25;
    DoduzSkyMask sky;
    sky.prepareRays(o.pw, o.ph, kbCalibration(fx, fy, cx, cy, o.cw, o.ch, k, o.name));
    // Calibration pixel centres of every 7th picture pixel, by the inverse of
    // the picture's mapping.
    std::vector<double> centres;
    std::vector<size_t> index;
    // Steps of 7 give 147 columns and 110 rows, 16170 points for each orientation.
    for (int y = 0; y < o.ph; y += 7)
      for (int x = 0; x < o.pw; x += 7) {
        double p, q;
        if (std::string(o.name) == "none") {
          p = (x + 0.5) * o.cw / o.pw - 0.5;
          q = (y + 0.5) * o.ch / o.ph - 0.5;
        } else {
          // The turned picture swaps the axes: y = 0 lands at p = 0.5 * 3000 / 768 - 0.5 = 1.45,
          // and x = 0 near the end of the calibrated height, at q = 3997.55.
          p = (y + 0.5) * o.cw / o.ph - 0.5;
          q = (o.pw - 0.5 - x) * o.ch / o.pw - 0.5;
        }
        // Two doubles per point, while index gets one entry, so point i has its position at
        // centres[2 * i] and its ray at rays[3 * i].
        centres.insert(centres.end(), {p, q});
        index.push_back(size_t(y) * size_t(o.pw) + size_t(x));
      }
    std::ofstream(dir.file("pixels.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(centres.data()), std::streamsize(centres.size() * 8));
    std::ostringstream args;
    // 17 significant digits bring a double back unchanged from text; the default of 6 would hand
    // Python a slightly different lens.
    args.precision(17);
    args << fx << ' ' << fy << ' ' << cx << ' ' << cy << ' ' << k[0] << ' ' << k[1] << ' ' << k[2] << ' ' << k[3];
    const auto run = quarlis::testing::runPython(R"py(
import sys, numpy as np, cv2
fx, fy, cx, cy, k1, k2, k3, k4 = (float(v) for v in sys.argv[2].split())
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
D = np.array([k1, k2, k3, k4])
pts = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 1, 2)
crit = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 100, 1e-14)
und = cv2.fisheye.undistortPoints(pts, K, D, criteria=crit).reshape(-1, 2)
rays = np.hstack([und, np.ones((len(und), 1))])
rays /= np.linalg.norm(rays, axis=1, keepdims=True)
rays.astype(np.float64).tofile(sys.argv[1] + ".rays")
)py",
                                                 {dir.file("pixels.bin"), args.str()}, "python3-opencv python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<double> rays(index.size() * 3);
    std::ifstream(dir.file("pixels.bin.rays"), std::ios::binary)
        .read(reinterpret_cast<char*>(rays.data()), std::streamsize(rays.size() * 8));
    double worst = 0;
    int compared = 0;
    for (size_t i = 0; i < index.size(); ++i) {
      const auto& d = sky.rays()[index[i]];
      // OpenCV clamps the distorted angle to π/2: compare within that.
      const double r = std::hypot((centres[2 * i] - cx) / fx, (centres[2 * i + 1] - cy) / fy);
      // Stops short of 90 degrees, which is about 1.571 in this measure, and leaves out points for
      // which OpenCV returned no finite result.
      if (r >= 1.55 || !std::isfinite(rays[3 * i])) continue;
      const double dot = d[0] * rays[3 * i] + d[1] * rays[3 * i + 1] + d[2] * rays[3 * i + 2];
      const double n = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
      // Rounding can lift the cosine just above 1, where acos gives NaN, and std::max would then
      // drop that value without notice. Dividing by n removes the length error of the float ray.
      worst = std::max(worst, std::acos(std::min(1.0, dot / n)));
      ++compared;
    }
    RecordProperty(std::string("worst_rad_") + o.name, std::to_string(worst));
    // Without a minimum count, skipping nearly all points would leave worst at 0 and the test
    // would pass. The angle limit of 1e-4 is about 0.006 degrees.
    EXPECT_GT(compared, 10000);
    EXPECT_LE(worst, 1e-4);
  }
}

TEST(SkyMask, ChecksAndTheRayCache)
{
  const std::string packed = "Sky mask requires tightly packed RGBA pixels up to 2048 px.";
  const std::string upOrRotation = "Sky mask requires an explicit unit world-up and a camera rotation.";
  const std::string finiteKb = "Sky mask requires a finite KB calibration.";
  // Works on a copy of kSteep, so each case differs from a valid calibration in a single key.
  auto calibrationWith = [](const std::string& key, LumenoValue v) {
    LumenoMap m = kSteep;
    setKey(m, key, std::move(v));
    return m;
  };
  LumenoMap noCx = kSteep;
  eraseKey(noCx, "cx");
  // Its rows are orthonormal, so only the determinant of -1 gives it away.
  const std::vector<double> reflection{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  // The first row has length 1.00125 and passes the length check; its product with the second row
  // is 0.05, above the limit of 0.01.
  const std::vector<double> sheared{1, 0.05, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    int w, h;
    long bytesOff;
    LumenoMap calibration;
    std::vector<double> matrix;
    std::optional<std::vector<double>> up;
    std::string error;
  };
  // Each case breaks one rule and expects the message of the check that meets it first. Text in fy
  // counts as missing because number() doesn't tell the two apart, whereas an orientation that
  // isn't text is ignored. For k4 = -1 the radius at 90 degrees is 1.571 * (1 - 37.06), about
  // -56.6, and a domain has to be positive.
  const Case cases[] = {
      {"valid", 200, 200, 0, kSteep, kIdentity, kUp, ""},
      {"width 2048", 2048, 2, 0, kSteep, kIdentity, kUp, ""},
      {"width 2049", 2049, 2, 0, kSteep, kIdentity, kUp, packed},
      {"height 0", 4, 0, 0, kSteep, kIdentity, kUp, packed},
      {"one byte short", 200, 200, -1, kSteep, kIdentity, kUp, packed},
      {"up of length 1.02", 200, 200, 0, kSteep, kIdentity, std::vector<double>{0, 0, 1.02}, upOrRotation},
      {"up of length 1.009", 200, 200, 0, kSteep, kIdentity, std::vector<double>{0, 0, 1.009}, ""},
      {"no up", 200, 200, 0, kSteep, kIdentity, std::nullopt, upOrRotation},
      {"up of 2 values", 200, 200, 0, kSteep, kIdentity, std::vector<double>{0, 1}, upOrRotation},
      {"reflection", 200, 200, 0, kSteep, reflection, kUp, upOrRotation},
      {"sheared rows", 200, 200, 0, kSteep, sheared, kUp, upOrRotation},
      {"15 values", 200, 200, 0, kSteep, std::vector<double>(15, 0.0), kUp, upOrRotation},
      {"cx missing", 200, 200, 0, noCx, kIdentity, kUp, "Sky mask calibration is missing cx."},
      {"fy as text", 200, 200, 0, calibrationWith("fy", "2"), kIdentity, kUp, "Sky mask calibration is missing fy."},
      {"huge fx is fine", 200, 200, 0, calibrationWith("fx", 1e15), kIdentity, kUp, ""},
      {"height 1", 200, 200, 0, calibrationWith("height", 1), kIdentity, kUp, finiteKb},
      {"k of 3", 200, 200, 0, calibrationWith("k", LumenoList{0.0, 0.0, 0.0}), kIdentity, kUp, finiteKb},
      {"k with NaN", 200, 200, 0, calibrationWith("k", LumenoList{0.0, std::nan(""), 0.0, 0.0}), kIdentity, kUp, finiteKb},
      {"orientation sideways", 200, 200, 0, calibrationWith("orientation", "sideways"), kIdentity, kUp,
       "Unsupported sky mask image orientation."},
      {"orientation 3 is none", 200, 200, 0, calibrationWith("orientation", 3), kIdentity, kUp, ""},
      {"k4 −1", 200, 200, 0, calibrationWith("k", LumenoList{0.0, 0.0, 0.0, -1.0}), kIdentity, kUp,
       "Invalid forward KB projection domain for sky mask."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that no cached rays from an earlier one take part.
    DoduzSkyMask sky;
    // Grey pixels hold no candidates, so valid cases end early with an empty mask and the error
    // text is all that matters here. The offset makes the buffer shorter than the picture asks
    // for.
    const std::vector<uint8_t> rgba(size_t(std::max<long>(0, long(c.w) * c.h * 4 + c.bytesOff)), 128);
    EXPECT_EQ(errorOf([&] { sky.make(rgba, c.w, c.h, c.calibration, c.matrix, c.up); }), c.error);
  }

  DoduzSkyMask sky;
  const Canvas grey(200, 200, kGrey);
  masked(grey, sky);
  masked(grey, sky);
  EXPECT_EQ(sky.rayBuilds(), 1);
  // A copy, not a reference: the member is replaced by the rebuilds below and compared with this
  // at the end.
  const auto rays = sky.rays();
  // A failure keeps the cache.
  EXPECT_THROW(sky.make(grey.rgba, 200, 200, calibrationWith("orientation", "x"), kIdentity, kUp), LumenoError);
  masked(grey, sky);
  EXPECT_EQ(sky.rayBuilds(), 1);
  // The calibration is unchanged, so the picture size alone has to cause the rebuild.
  const Canvas smaller(100, 200, kGrey);
  sky.make(smaller.rgba, 100, 200, kSteep, kIdentity, kUp);
  EXPECT_EQ(sky.rayBuilds(), 2);
  // One set of rays is kept, not one per size, so going back to the first size is a third build.
  // It has to reproduce the first one bit for bit.
  masked(grey, sky);
  EXPECT_EQ(sky.rayBuilds(), 3);
  EXPECT_EQ(sky.rays(), rays);
}

TEST(SkyMask, Thresholds)
{
  // A strong block with (w − 6)(h − 6) seeds, pale candidates to grow its
  // region without seeds.
  struct Case {
    const char* name;
    std::function<void(Canvas&)> paint;
    bool sky;
  };
  // Blocks are sized to sit on either side of a limit. The block of 25 x 20 has 19 * 14 = 266
  // seeds; 16 x 16 gives 10 * 10 = 100 and, with 300 pale pixels, a region of 556; 15 x 17 gives 9
  // * 11 = 99.
  const Case cases[] = {
      {"500 candidates, 266 seeds", [](Canvas& c) { c.fill(20, 20, 45, 40, kSky); }, true},
      {"499 candidates", [](Canvas& c) { c.fill(20, 20, 45, 40, kSky); c.set(44, 39, kGrey); }, false},
      {"100 seeds in a region of 556", [](Canvas& c) { c.fill(20, 20, 36, 36, kSky); c.fill(36, 20, 136, 23, kPale); }, true},
      {"99 seeds in a region of 555", [](Canvas& c) { c.fill(20, 20, 35, 37, kSky); c.fill(35, 20, 135, 23, kPale); }, false},
      {"a region of 499 with seeds, another of 600 without",
       [](Canvas& c) {
         // Greying the corner leaves 499 pixels but all 266 seeds: the stencil doesn't reach the
         // corner of its 7 x 7 square, and one grey pixel among 49 adds a variance of only about
         // 9.
         c.fill(20, 20, 45, 40, kSky);
         c.set(44, 39, kGrey);
         // 120 x 5 = 600 pale pixels, large enough but without seeds. Neither region meets both
         // limits, and they don't touch.
         c.fill(20, 100, 140, 105, kPale);
       },
       false},
      {"a region of 10,000 with 99 seeds, another with 100",
       [](Canvas& c) {
         c.fill(20, 20, 35, 37, kSky);
         c.fill(35, 20, 135, 120, kPale);
         // 256 pixels with 100 seeds, too small a region. Together the two patches hold 199 seeds,
         // so markSeeds lets the picture through and markSkyRegions has to refuse each one.
         c.fill(150, 150, 166, 166, kSky);
       },
       false},
      {"variance above 144 makes no seed",
       [](Canvas& c) {
         c.fill(20, 20, 60, 60, kSky);
         // A checkerboard of two strong blues with lumas 141 and 105. The stencil finds only
         // strong candidates, but a window has a variance of about 324, so the variance limit
         // alone decides.
         for (int y = 20; y < 60; ++y)
           for (int x = 20 + (y % 2); x < 60; x += 2) c.set(x, y, {60, 110, 200});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoduzSkyMask sky;
    Canvas canvas(200, 200, kGrey);
    c.paint(canvas);
    EXPECT_EQ(masked(canvas, sky) > 0, c.sky);
  }

  // The output stencil: two columns beside the region, two rows above and
  // below it in its columns, not the diagonal beyond.
  DoduzSkyMask sky;
  // The region covers columns and rows 50 to 79. Its pixels are all sky, so each value below
  // follows from the stencil of dilateSky.
  Canvas canvas(200, 200, kGrey);
  canvas.fill(50, 50, 80, 80, kSky);
  // Red exceeds blue, so these pixels are no candidates; the mask may still grow over them, as it
  // doesn't look at their colour.
  canvas.fill(80, 50, 90, 80, {70, 50, 30});  // a branch along its right side
  const auto result = sky.make(canvas.rgba, 200, 200, kSteep, kIdentity, kUp);
  auto at = [&](int x, int y) { return result.mask[size_t(y) * 200 + size_t(x)]; };
  // Columns 80 and 81 are one and two steps beyond the region's last column, 79; column 82 is the
  // first out of reach.
  EXPECT_EQ(at(80, 60), 255);
  EXPECT_EQ(at(81, 60), 255);
  EXPECT_EQ(at(82, 60), 0);
  EXPECT_EQ(at(82, 48), 0);
  EXPECT_EQ(at(60, 48), 255);
  EXPECT_EQ(at(60, 47), 0);
  EXPECT_EQ(at(79, 81), 255);
  // One column right of the corner and two rows below it: at two rows the stencil keeps to its own
  // column. The next check turns this round, two columns across and one row down, which is
  // covered.
  EXPECT_EQ(at(80, 81), 0);
  EXPECT_EQ(at(81, 80), 255);
  EXPECT_EQ(at(79, 82), 0);
  // Rows 49 to 80 are masked over columns 48 to 81, 32 * 34 = 1088 pixels; rows 48 and 81 add the
  // region's own 30 columns each, making 1148.
  EXPECT_EQ(result.maskedPixels, 32 * 34 + 2 * 30);
}

TEST(SkyMask, NoRayNoMask)
{
  // k4 = −0.02 bends the lens so much that only a disc near the centre has
  // rays; an all-sky picture is masked there only.
  const LumenoMap bent = kbCalibration(100, 100, 99.5, 99.5, 200, 200, {0, 0, 0, -0.02});
  DoduzSkyMask sky;
  // Every pixel has a sky colour, so only the missing rays can keep one out of the mask. The limit
  // radius of about 0.406 at a focal length of 100 makes a disc of roughly 40 pixels radius.
  const Canvas canvas(200, 200, kSky);
  const auto result = sky.make(canvas.rgba, 200, 200, bent, kIdentity, kUp);
  int64_t outside = 0, inside = 0, insideMasked = 0;
  for (size_t i = 0; i < result.mask.size(); ++i) {
    const auto& d = sky.rays()[i];
    const bool ray = d[0] != 0 || d[1] != 0 || d[2] != 0;
    // Growth at the disc's edge would reach two pixels into the part without rays; dilateSky skips
    // those pixels, so this stays 0.
    outside += !ray && result.mask[i];
    inside += ray;
    insideMasked += ray && result.mask[i];
  }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 1000);
  EXPECT_EQ(insideMasked, inside);
  EXPECT_EQ(result.maskedPixels, inside);
}

// A fisheye photo tilted 20 degrees up: sky above the horizon crossed by
// twigs and a bough, a blue wall below it; the up is known.
TEST(SkyMask, SkyThroughBranchesOverABlueWall)
{
  const std::array<double, 4> k{0.04, -0.01, 0.002, -0.0002};
  for (const std::string orientation : {"none", "portrait_to_landscape_cw"}) {
    SCOPED_TRACE(orientation);
    const bool turned = orientation != "none";
    const int pw = 1024, ph = 768;
    // The turned case describes the same 1024 x 768 picture by a calibration with its sides
    // swapped, so both orientations see the same scale.
    const double cw = turned ? 3000 : 4000, ch = turned ? 4000 : 3000;
    const LumenoMap calibration = kbCalibration(1300, 1300, cw / 2 - 3, ch / 2 + 5, cw, ch, k, orientation);
    // The camera looks north 20 degrees up; its picture's "up" is world up.
    const double tilt = 20 * M_PI / 180;
    std::array<double, 3> forward{0, std::cos(tilt), std::sin(tilt)};
    auto matrix = lookAt({0, 0, 1.5}, {forward[0], forward[1], 1.5 + forward[2]});
    if (turned) {
      // The calibrated portrait's x axis points up: the camera frame turned
      // a quarter turn about its axis.
      for (int c = 0; c < 4; ++c) {
        // Both rows are read before either is written. Swapping two rows flips the determinant and
        // negating one flips it back, so validRotation still accepts the matrix.
        const double x = matrix[size_t(c)], y = matrix[size_t(4 + c)];
        matrix[size_t(c)] = -y;
        matrix[size_t(4 + c)] = x;
      }
    }
    // A fixed seed keeps the pictures the same from run to run. One offset goes to all three
    // channels, so the differences between them stay as painted and only the brightness varies.
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> noise(-3, 3);
    Canvas canvas(pw, ph, kGrey);
    // Pixels beyond the lens keep -10, so they count as far below the horizon if the mask ever
    // reaches them.
    std::vector<double> elevation(size_t(pw * ph), -10);
    std::vector<uint8_t> kind(size_t(pw * ph), 0);  // 1 sky, 2 branch, 3 wall
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        double p, q;
        if (turned) {
          p = (y + 0.5) * cw / ph - 0.5;
          q = (pw - 0.5 - x) * ch / pw - 0.5;
        } else {
          p = (x + 0.5) * cw / pw - 0.5;
          q = (y + 0.5) * ch / ph - 0.5;
        }
        // Entries 2 and 3 are read by position as cx and cy, so this depends on the key order
        // kbCalibration builds.
        const double mx = (p - calibration[2].second.asDouble()) / 1300, my = (q - calibration[3].second.asDouble()) / 1300;
        const double r = std::hypot(mx, my), theta = kbTheta(r, k);
        const double h2 = M_PI * M_PI / 4;
        // The same radius limit as in prepareRays, so the painted edge and the edge of the rays
        // agree.
        if (r > M_PI / 2 * (1 + k[0] * h2 + k[1] * h2 * h2 + k[2] * h2 * h2 * h2 + k[3] * h2 * h2 * h2 * h2)) {
          canvas.set(x, y, {0, 0, 0});  // beyond the lens's 90 degrees
          continue;
        }
        const double s = r > 0 ? std::sin(theta) / r : 1;
        const double c[3] = {mx * s, my * s, std::cos(theta)};
        double wd[3];
        // Multiplies by the columns of the matrix, its transpose, to go from camera to world;
        // make() uses the rows for the opposite way.
        for (int a = 0; a < 3; ++a) wd[a] = matrix[size_t(a)] * c[0] + matrix[size_t(4 + a)] * c[1] + matrix[size_t(8 + a)] * c[2];
        const double e = std::asin(std::clamp(wd[2], -1.0, 1.0)) * 180 / M_PI;
        const double az = std::atan2(wd[0], wd[1]) * 180 / M_PI;
        const size_t i = size_t(y * pw + x);
        elevation[i] = e;
        // One twig every 12 degrees, one degree wide: azimuth 6 gives 186 mod 12 = 6, its middle.
        // Adding 180 keeps fmod from returning negative values.
        const bool twig = e > 8 && std::abs(std::fmod(az + 180, 12.0) - 6) < 0.5;
        // Near the centre a degree is about 5.8 pixels, so the bough is some 9 pixels thick. Its
        // middle lies beyond the two pixels of growth, which the check on far branch pixels needs.
        const bool bough = e > 32 && e < 33.5;
        const int n = noise(rng);
        if (e >= 0 && (twig || bough)) {
          kind[i] = 2;
          canvas.set(x, y, {uint8_t(70 + n), uint8_t(50 + n), uint8_t(30 + n)});
        } else if (e >= 0) {
          kind[i] = 1;
          canvas.set(x, y, {uint8_t(kSky[0] + n), uint8_t(kSky[1] + n), uint8_t(kSky[2] + n)});
        } else {
          kind[i] = 3;
          // This blue passes the strong colour limits as well, so only the direction of the rays
          // can tell the wall from the sky.
          canvas.set(x, y, {uint8_t(80 + n), uint8_t(135 + n), uint8_t(225 + n)});
        }
      }
    DoduzSkyMask sky;
    const auto result = sky.make(canvas.rgba, pw, ph, calibration, matrix, kUp);
    int64_t skyPixels = 0, skyMasked = 0, lowMasked = 0, marginMissed = 0, farBranchMasked = 0;
    // Tests the full square around a pixel, clipped to the picture. With reach 2 it contains the
    // whole stencil of dilateSky, corners included.
    auto near = [&](int x, int y, int reach, const std::function<bool(size_t)>& test) {
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx >= 0 && yy >= 0 && xx < pw && yy < ph && test(size_t(yy * pw + xx))) return true;
        }
      return false;
    };
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        const size_t i = size_t(y * pw + x);
        const bool m = result.mask[i] == 255;
        // Counts painted sky only; masked branch and wall pixels don't raise the share.
        if (kind[i] == 1) {
          ++skyPixels;
          skyMasked += m;
        }
        // Below the horizon only the candidates' two degrees and the stencil.
        if (m && !near(x, y, 2, [&](size_t j) { return elevation[j] >= -2.0; })) ++lowMasked;
        // Branch pixels beside masked sky are masked, those three or more
        // away from the sky are not.
        if (kind[i] == 2) {
          // The eight neighbours of a pixel all lie within the stencil, so a branch pixel next to
          // a sky region has to be masked.
          if (near(x, y, 1, [&](size_t j) { return kind[j] == 1 && result.mask[j]; }) && !m) ++marginMissed;
          if (m && !near(x, y, 2, [&](size_t j) { return kind[j] == 1 || elevation[j] < 0; })) ++farBranchMasked;
        }
      }
    RecordProperty("sky_masked_share_" + orientation, std::to_string(double(skyMasked) / double(skyPixels)));
    EXPECT_GT(skyPixels, 100000);
    // A share rather than all, because slivers of sky cut off by branches can fall short of 500
    // pixels or 100 seeds and stay unmasked.
    EXPECT_GE(double(skyMasked) / double(skyPixels), 0.999);
    EXPECT_EQ(lowMasked, 0);
    EXPECT_EQ(marginMissed, 0);
    EXPECT_EQ(farBranchMasked, 0);
  }
}

TEST(SkyMask, ReasonsInTheColourRoad)
{
  // One engine serves all the cases in turn, so a mask or a reason left over from the case before
  // would show up.
  LumenoEngine e(64, 64, 16, [] { return makeCpuBackend(); });
  TextureImage blue, grey;
  blue.width = grey.width = 200;
  blue.height = grey.height = 200;
  // 200 x 200 matches kSteep, where each ray is high enough for seeds, so the blue picture is
  // masked completely and the grey one not at all.
  for (int i = 0; i < 200 * 200; ++i) {
    blue.bytes.insert(blue.bytes.end(), {kSky[0], kSky[1], kSky[2], 255});
    grey.bytes.insert(grey.bytes.end(), {kGrey[0], kGrey[1], kGrey[2], 255});
  }
  // Sets the keys on a copy, so kSteep itself stays without the skyGuard keys and serves as the
  // case with the guard off.
  auto with = [](std::vector<std::pair<std::string, LumenoValue>> extra) {
    LumenoMap m = kSteep;
    for (auto& [k, v] : extra) setKey(m, k, v);
    return m;
  };
  const LumenoValue up = LumenoList{0.0, 0.0, 1.0};
  const std::vector<double> reflection{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    LumenoMap calibration;
    const TextureImage* image;
    std::vector<double> matrix;
    bool enabled, applied;
    std::string reason;  // empty: no key
    bool maskTexture;
  };
  // Each reason has a case that passes the checks named in the earlier ones. The text "true" isn't
  // accepted as a Bool and counts as off. A picture without sky still reports the guard as
  // applied, with no reason and no mask of its own.
  const Case cases[] = {
      {"off", kSteep, &blue, kIdentity, false, false, "disabled", false},
      {"not a Bool", with({{"skyGuardEnabled", "true"}, {"skyGuardWorldUp", up}}), &blue, kIdentity, false, false, "disabled", false},
      {"no up", with({{"skyGuardEnabled", true}}), &blue, kIdentity, true, false, "world_up_missing_or_invalid", false},
      {"up of length 0.98", with({{"skyGuardEnabled", true}, {"skyGuardWorldUp", LumenoList{0.0, 0.0, 0.98}}}), &blue,
       kIdentity, true, false, "world_up_missing_or_invalid", false},
      {"up holding text", with({{"skyGuardEnabled", true}, {"skyGuardWorldUp", LumenoList{0.0, "0", 1.0}}}), &blue,
       kIdentity, true, false, "world_up_missing_or_invalid", false},
      {"reflection", with({{"skyGuardEnabled", true}, {"skyGuardWorldUp", up}}), &blue, reflection, true, false,
       "camera_rotation_invalid", false},
      {"unusable lens", with({{"skyGuardEnabled", true}, {"skyGuardWorldUp", up}, {"k", LumenoList{0.0, 0.0, 0.0, -1.0}}}),
       &blue, kIdentity, true, false, "mask_calibration_invalid", false},
      {"no sky", with({{"skyGuardEnabled", true}, {"skyGuardWorldUp", up}}), &grey, kIdentity, true, true, "", false},
      {"sky", with({{"skyGuardEnabled", true}, {"skyGuardWorldUp", up}}), &blue, kIdentity, true, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = e.cameraTexture(*c.image, c.matrix, c.calibration);
    EXPECT_EQ(find(out.skyStats, "skyGuardEnabled")->asBool(), c.enabled);
    EXPECT_EQ(find(out.skyStats, "skyGuardApplied")->asBool(), c.applied);
    // A null pointer means the key is absent, which is what a successful case has to show; an
    // empty text would not do.
    const LumenoValue* reason = find(out.skyStats, "skyGuardReason");
    if (c.reason.empty())
      EXPECT_EQ(reason, nullptr);
    else
      EXPECT_EQ(std::get<std::string>(reason->v), c.reason);
    EXPECT_EQ(find(out.skyStats, "skyMaskedPixels")->asInt(), c.maskTexture ? 200 * 200 : 0);
    EXPECT_GE(find(out.skyStats, "skyGuardMs")->asDouble(), 0.0);
    // Compares the objects themselves: with no sky to reject, the texture has to be the engine's
    // own shared empty mask, one pixel wide, not a new one.
    EXPECT_EQ(out.rejectMask == e.emptySkyMask, !c.maskTexture);
    EXPECT_EQ(out.rejectMask->width, c.maskTexture ? 200 : 1);
    // Pins the order of the entries too: the time has to come last, after any reason.
    EXPECT_EQ(out.skyStats.back().first, "skyGuardMs");
  }
}
