// Station colours from the scanner's cameras: which pictures each station
// keeps, the pixel rules, occlusion, weights and warnings of `apply`, and the
// sharpness and bilinear sample against a NumPy re-computation.
#include "engine/stations/station_colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <numbers>
#include <random>

#include "engine/colour/test_pictures.h"
#include "engine/core/common/numfmt.h"
#include "engine/interface/stores.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"

namespace talvex {
namespace {

using quarlis::testing::TempDir;
namespace pics = testpics;

// A distortion-free fisheye looking along the LiDAR's +z (identity mounting
// unless turned): the on-axis point lands exactly on (cx, cy).
CameraCalibration camera(const std::string& name, int64_t width = 120, int64_t height = 160, double cx = 60,
                         double cy = 80) {
    // With fx = fy = 50 and the distortion coefficients left at their defaults, the distance from
    // (cx, cy) in pixels is 50 times the angle from the axis in radians. A point 45° off the axis
    // lands 50 × π/4 ≈ 39.3 pixels from the centre, still inside the default 120 × 160 frame.
    CameraCalibration c;
    c.name = name;
    c.width = width;
    c.height = height;
    c.fx = c.fy = 50;
    c.cx = cx;
    c.cy = cy;
    c.model = CameraCalibration::Model::fisheyeKB;
    return c;
}

// The default content is a single byte that is no JPEG. That is enough wherever only the choice of
// pictures is tested: `create` keeps such a picture, so the choice does not depend on decoding.
// Tests that call `apply` pass real JPEG bytes, or bytes that must fail.
ImageColorizer::Frame picture(double t, const std::string& cam, std::vector<uint8_t> jpeg = {1}) {
    return {t, std::make_shared<const Bytes>(std::move(jpeg)), cam};
}

StWindow window(double t0, double t1) {
    StWindow w;
    w.t0 = t0;
    w.t1 = t1;
    w.trusted = true;
    return w;
}

// Kept pictures as "station:camera@time" for comparison.
std::vector<std::string> kept(const StColorizer& c) {
    // The lists are written in the order the colouriser holds them and are not sorted here, so a
    // comparison with the result also checks the order of stations and of pictures within a
    // station.
    std::vector<std::string> out;
    for (const auto& [station, list] : c.frames)
        for (const auto& f : list) out.push_back(formatInt(station) + ":" + f.camera + "@" + formatFixed(f.time, 4));
    return out;
}

// Stations are numbered from 1 in the order the windows are given, and a picture goes to the first
// window that contains it, both ends included. Within a station, one picture stays per camera and
// bin: the one nearest the bin's centre. With the window 10 to 34, a picture at 15.6 falls in bin
// 5, centre 15.5, and beats one at 15.9.
TEST(StationColourFrames, OnePicturePerWindowCameraAndTwentyFourthOfTheTurn) {
    struct Case {
        const char* name;
        std::vector<StWindow> windows;
        // Listed in reading order, which matters for ties: 15.7 and 15.3 both lie 0.2 s from 15.5,
        // and the one read first is kept.
        std::vector<ImageColorizer::Frame> pictures;
        std::vector<std::string> expected;
    };
    // A 24 s turn: bins of 1 s, centres at x.5.
    const std::vector<Case> cases = {
        {"exactly at t0 and t1", {window(10, 34)}, {picture(10, "front"), picture(34, "front")},
         {"1:front@10.0000", "1:front@34.0000"}},
        {"just outside the window", {window(10, 34)}, {picture(9.9999, "front"), picture(34.0001, "front")}, {}},
        {"overlapping windows: the first only", {window(10, 34), window(30, 54)}, {picture(31.5, "front")},
         {"1:front@31.5000"}},
        {"window order, not time order", {window(30, 54), window(10, 34)}, {picture(31.5, "front")},
         {"1:front@31.5000"}},
        // At t1 the bin is 23 (not 24): 33.9 is nearer its centre (33.5) than 34.
        {"t1 falls in bin 23", {window(10, 34)}, {picture(33.9, "front"), picture(34, "front")}, {"1:front@33.9000"}},
        {"equally near: the first read stays", {window(10, 34)}, {picture(15.7, "front"), picture(15.3, "front")},
         {"1:front@15.7000"}},
        {"a nearer one replaces", {window(10, 34)}, {picture(15.9, "front"), picture(15.6, "front")},
         {"1:front@15.6000"}},
        {"per camera", {window(10, 34)}, {picture(15.9, "left"), picture(15.6, "front")},
         {"1:front@15.6000", "1:left@15.9000"}},
        {"no name is the front camera; uncalibrated dropped", {window(10, 34)},
         {picture(12.5, ""), picture(13.5, "back")}, {"1:front@12.5000"}},
        {"by time, then camera", {window(10, 34), window(40, 64)},
         {picture(50.5, "left"), picture(20.5, "left"), picture(20.5, "front"), picture(11.5, "left")},
         {"1:left@11.5000", "1:front@20.5000", "1:left@20.5000", "2:left@50.5000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto col = StColorizer::create({camera("front"), camera("left")}, c.pictures, c.windows, 0.01);
        ASSERT_TRUE(col);
        EXPECT_EQ(kept(*col), c.expected);
        // A warning is expected exactly when nothing was kept. Dropping a picture of the
        // uncalibrated camera "back" therefore raises none as long as another picture stays.
        EXPECT_EQ(col->warnings.empty(), !c.expected.empty());
    }
}

// Reads the stored distance to the bin centre instead of the chosen picture, which shows both the
// bin and the centre that were computed.
TEST(StationColourFrames, BinsOfShortWindowsAndDistances) {
    struct Case {
        const char* name;
        double t0, t1, t;
        // In seconds, and unsigned: the pictures at t0 and at t1 lie on opposite sides of their
        // bin's centre and both expect 0.5.
        double distance;
    };
    // For the 24 s window, 22.5 is 12.5 s in, so bin 12 with its centre at 12.5 and a distance of
    // 0. For the 0.4 ms window the bin is floor(0.4 × 24) = 9, but the centre is placed with the
    // real length: 0.4 ms × 9.5 / 24 ≈ 0.158 ms, leaving about 0.242 ms. The zero-length window
    // must give 0, not a division by zero.
    const std::vector<Case> cases = {
        {"at t0: bin 0", 10, 34, 10, 0.5},
        {"at t1: bin 23", 10, 34, 34, 0.5},
        {"mid-bin", 10, 34, 22.5, 0},
        // Under 1 ms the turn is divided as if it lasted 1 ms: 0.4 ms in is
        // bin 9, whose centre lies at 0.4 ms × 9.5 / 24.
        {"0.4 ms window, at t1", 5, 5.0004, 5.0004, 0.0004 - 0.0004 * 9.5 / 24},
        {"zero-length window", 5, 5, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto col = StColorizer::create({camera("front")}, {picture(c.t, "front")}, {window(c.t0, c.t1)}, 0.01);
        ASSERT_TRUE(col);
        // Asserted rather than expected, because the next line reads element 0.
        ASSERT_EQ(col->frames[1].size(), 1u);
        EXPECT_NEAR(col->frames[1][0].distanceToBinCenter, c.distance, 1e-12);
    }
}

TEST(StationColourFrames, CalibrationsAndEmptyResults) {
    // Without any calibration there is no colouriser at all, even though a picture lies in the
    // window. Having calibrations but no pictures is different: that gives a colouriser with a
    // warning, as checked below.
    EXPECT_FALSE(StColorizer::create({}, {picture(1, "front")}, {window(0, 2)}, 0.01));
    CameraCalibration first = camera("front"), second = camera("front");
    // The differing focal length marks the second calibration, so the check on `fx` can tell which
    // of two with the same name was kept: the first.
    second.fx = 99;
    const auto col = StColorizer::create({first, second}, {}, {window(0, 2)}, 0.01);
    ASSERT_TRUE(col);
    ASSERT_EQ(col->calibrations.size(), 1u);
    EXPECT_EQ(col->calibrations.at("front").fx, 50);
    EXPECT_EQ(col->warnings, std::vector<std::string>{"aucune image caméra pendant les tours STATION"});
}

// ---- sharpness and sample against NumPy ----

struct RandomPicture {
    int w, h;
    Bytes rgb;
};

// The C++ results are collected for every size first, then one Python run recomputes them all from
// the same raw bytes and positions. Its output has one line per picture, in the order of `sizes`,
// so index k ties the two sides together.
TEST(StationColourPixels, SharpnessAndSampleMatchNumPy) {
    std::mt19937_64 rng(78);
    // `std::uniform_int_distribution` is not specified for 8-bit types, hence `int` here and the
    // cast where the bytes are filled.
    std::uniform_int_distribution<int> byte(0, 255);
    // Chosen around the grid rules. 1 × 1 and 2 × 3 have no inner point and give sharpness 0; 3 ×
    // 3 has exactly one. The grid step is 1 while the shorter side is under 320, and becomes 333 /
    // 160 = 2 for the last two. Wide and tall sizes are mixed so that both the turned and the
    // unturned reading are covered.
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 3}, {3, 3}, {7, 5},     {5, 7},
                                                    {159, 200}, {160, 120}, {333, 481}, {481, 333}};
    TempDir dir;
    std::string list;
    std::vector<double> sharp;
    std::vector<std::string> samples;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const auto [w, h] = sizes[k];
        Bytes rgb(size_t(w) * size_t(h) * 3);
        for (auto& b : rgb) b = uint8_t(byte(rng));
        const std::string file = dir.file("p" + formatInt((long long)k) + ".rgb");
        // The file holds bare interleaved RGB rows without a header, so the size has to travel in
        // the list line for the script to reshape the bytes.
        quarlis::testing::writeFile(file, std::string(rgb.begin(), rgb.end()));
        const ImageColorizer::Decoded image(w, h, rgb);
        sharp.push_back(StColorizer::sharpness(image));
        // Calibrated frame: landscape pictures hold it turned a quarter.
        const int W = w > h ? h : w, H = w > h ? w : h;
        // The ranges reach past the calibrated frame on each side, so positions without a colour
        // and positions whose neighbours fall off the picture can both be drawn.
        std::uniform_real_distribution<double> uu(-1.5, W + 0.5), vv(-1.5, H + 0.5);
        std::string line = file + " " + formatInt(w) + " " + formatInt(h);
        // Fixed positions for the borders, whatever the random ones hit: the first and the last
        // pixel, a fraction beyond the last pixel where the right and lower neighbours are
        // missing, and −0.25, whose floor is −1 and therefore off the picture.
        std::vector<std::pair<double, double>> at = {{0, 0}, {W - 1.0, H - 1.0}, {W - 0.5, H - 0.25}, {-0.25, 0}};
        // Inside braces the two calls are evaluated left to right, so u is drawn before v on every
        // compiler.
        for (int i = 0; i < 60; ++i) at.push_back({uu(rng), vv(rng)});
        std::string got;
        for (const auto& [u, v] : at) {
            // The text must read back as the same double in Python: a position that moved across a
            // whole number would have another base pixel.
            line += " " + formatShortest(u) + "," + formatShortest(v);
            const auto c = StColorizer::sample(image, u, v);
            // A position without a colour is written as "-", the same mark the script prints. Each
            // entry ends with a space; the last one is removed before the comparison.
            got += c ? formatInt(c->r) + "/" + formatInt(c->g) + "/" + formatInt(c->b) + " " : std::string("- ");
        }
        samples.push_back(got);
        list += line + "\n";
    }
    quarlis::testing::writeFile(dir.file("list.txt"), list);
    // Written from the description: luma sums over a sparse grid; bilinear
    // reads through the quarter turn, neighbours off the picture take the base.
    const std::string script = R"PY(
import sys, numpy as np
for line in open(sys.argv[1]):
    parts = line.split()
    w, h = int(parts[1]), int(parts[2])
    img = np.fromfile(parts[0], dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    luma = 0.299 * img[:, :, 0] + 0.587 * img[:, :, 1] + 0.114 * img[:, :, 2]
    step = 1 if min(w, h) < 160 else min(w, h) // 160
    if step >= h - step:
        sharp = 0.0
    else:
        ys = np.arange(step, h - step, step); xs = np.arange(step, w - step, step)
        if len(xs) == 0:
            sharp = 0.0
        else:
            Y, X = np.meshgrid(ys, xs, indexing='ij')
            L = 4 * luma[Y, X] - luma[Y, X - step] - luma[Y, X + step] - luma[Y - step, X] - luma[Y + step, X]
            sharp = float(np.sqrt(np.sum(L * L) / max(L.size, 1)))
    landscape = h < w
    def where(i, j):
        return (w - 1 - j, i) if landscape else (i, j)
    out = []
    for uv in parts[3:]:
        u, v = (float(x) for x in uv.split(','))
        i, j = int(np.floor(u)), int(np.floor(v)); fx, fy = u - i, v - j
        bc, br = where(i, j)
        if not (0 <= bc < w and 0 <= br < h):
            out.append('-'); continue
        def px(a, b):
            c, r = where(a, b)
            if not (0 <= c < w and 0 <= r < h): c, r = bc, br
            return img[r, c]
        p00, p10, p01, p11 = px(i, j), px(i + 1, j), px(i, j + 1), px(i + 1, j + 1)
        val = p00 * ((1 - fx) * (1 - fy)) + p10 * (fx * (1 - fy)) + p01 * ((1 - fx) * fy) + p11 * (fx * fy)
        ch = [int(min(max(np.floor(x + 0.5), 0), 255)) for x in val]
        out.append('%d/%d/%d' % tuple(ch))
    print(repr(sharp), ' '.join(out))
)PY";
    // The script gets only the list file; the picture paths are inside it. The `TempDir` above has
    // to outlive this call, as it holds all of these files.
    const auto run = quarlis::testing::runPython(script, {dir.file("list.txt")}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    for (size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(formatInt(sizes[k].first) + " x " + formatInt(sizes[k].second));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const size_t space = line.find(' ');
        const double expected = std::stod(line.substr(0, space));
        // Relative above 1 and absolute below it: the two sides may add the squares in a different
        // order, which changes the last digits, while an expected 0 needs an absolute limit.
        EXPECT_NEAR(sharp[k], expected, 1e-9 * std::max(1.0, expected));
        std::string trimmed = samples[k];
        trimmed.pop_back();
        // Samples are compared as text without tolerance, so the rounding must agree too: halves
        // go up, as in floor(x + 0.5), then the value is held to 0..255.
        EXPECT_EQ(trimmed, line.substr(space + 1));
    }
}

TEST(StationColourPixels, SharpnessEdgeCases) {
    struct Case {
        const char* name;
        pics::Picture picture;
        double expected;
    };
    pics::Picture checker = pics::solid(20, 10, 0, 0, 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            // At a point of 132 the four direct neighbours are 128, so L = 4 × 132 − 4 × 128 = 16;
            // at a point of 128 it is −16. The root of the mean square is then 16 wherever the
            // grid starts, as long as its step is 1, which a picture 10 high gives.
            const uint8_t g = (x + y) % 2 ? 132 : 128;
            checker.at(x, y)[0] = checker.at(x, y)[1] = checker.at(x, y)[2] = g;
        }
    const std::vector<Case> cases = {
        {"uniform", pics::solid(400, 300, 200, 10, 90), 0},
        {"two rows: no grid", pics::pattern(50, 2), 0},
        // Grey ±2 alternating: L = ±4·4 at every grid point.
        {"one-pixel checker", checker, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(StColorizer::sharpness(ImageColorizer::Decoded(c.picture.w, c.picture.h, c.picture.rgb)),
                    c.expected, 1e-9);
    }
}

TEST(StationColourPixels, SampleReadsTheQuarterTurnAndItsBorders) {
    // Landscape 4 × 3 stored: the calibrated frame is 3 wide, 4 high; pixel
    // (u, v) lies at column 3 − v, row u.
    pics::Picture p = pics::solid(4, 3, 0, 0, 0);
    // Red encodes the stored position: 10 per column and 100 per row, at most 230, so it fits a
    // byte and a wrong column or row shows in the value. Green is a constant 7, which would betray
    // swapped channels.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) p.at(x, y)[0] = uint8_t(10 * x + 100 * y), p.at(x, y)[1] = 7;
    const ImageColorizer::Decoded landscape(4, 3, p.rgb);
    struct Case {
        const char* name;
        double u, v;
        std::optional<uint8_t> red;
    };
    // Half way along v mixes column 3 (30) with column 2 (20), giving 25; half way along u mixes
    // row 0 (30) with row 1 (130), giving 80. At (2.5, 3.5) the base is column 0, row 2 (200), and
    // the other three pixels lie outside, so 200 stands in for them as well.
    const std::vector<Case> cases = {
        {"origin: column 3, row 0", 0, 0, 30},
        {"u 2, v 0: column 3, row 2", 2, 0, 230},
        {"u 0, v 3: column 0, row 0", 0, 3, 0},
        {"half way along v", 0, 0.5, 25},
        {"half way along u", 0.5, 0, 80},
        {"last column: neighbour off the picture takes the base", 2.5, 3.5, 200},
        {"u 3 is off the calibrated frame", 3, 0, std::nullopt},
        {"v 4 is off", 0, 4, std::nullopt},
        {"just below 0", -0.001, 0, std::nullopt},
        {"not finite", std::nan(""), 0, std::nullopt},
        {"infinite", 0, INFINITY, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = StColorizer::sample(landscape, c.u, c.v);
        // Has to stop the case on a mismatch, since `*c.red` is read below whenever a colour came
        // back.
        ASSERT_EQ(got.has_value(), c.red.has_value());
        if (got) {
            EXPECT_EQ(got->r, *c.red);
            EXPECT_EQ(got->g, 7);
        }
    }
    // Not landscape (square counts as not): read unturned.
    const ImageColorizer::Decoded upright(3, 4, pics::solid(3, 4, 1, 2, 3).rgb);
    // The base pixel is the last one, (2, 3), and its missing neighbours take its colour, so the
    // fractions change nothing.
    EXPECT_EQ(StColorizer::sample(upright, 2.9, 3.9), (StRGB{1, 2, 3}));
    // A picture stored turned by half a turn (an Eagle's front and right
    // cameras): (u, v) at column w − 1 − u, row h − 1 − v.
    ImageColorizer::Decoded turned(4, 3, p.rgb);
    // The half turn takes the place of the quarter turn, although the picture is landscape: the
    // calibrated frame is 4 wide and 3 high here. (0, 0) reads column 3, row 2: 30 + 200 = 230.
    // (1, 0.5) reads column 2 between rows 2 and 1: (220 + 120) / 2 = 170.
    turned.flip180 = true;
    EXPECT_EQ(StColorizer::sample(turned, 0, 0)->r, 230);
    EXPECT_EQ(StColorizer::sample(turned, 3, 2)->r, 0);
    EXPECT_EQ(StColorizer::sample(turned, 1, 0.5)->r, 170);
}

// ---- apply ----

std::vector<StPose> still(double t0, double t1, const Quaternion& q = {}) {
    // Two equal poses at the ends of the span: interpolation at any picture time between them
    // gives the same pose, so a picture's time does not affect where its camera stands. The span
    // must cover the times of the pictures used.
    return {{t0, {0, 0, 0}, q}, {t1, {0, 0, 0}, q}};
}

// Starts without a colour and with intensity 9, a value the tests look for afterwards to see that
// `apply` leaves the intensity alone.
StSample at(double x, double y, double z) { return {{x, y, z}, 9, std::nullopt}; }

// A portrait calibrated picture stored landscape (as the scanner stores them).
std::vector<uint8_t> landscapeJpeg(const pics::Picture& portrait, int quality = 100) {
    // Width and height swap, and pixel (u, v) is written to column h − 1 − v, row u, h being the
    // portrait height. This is the exact inverse of the turn `sample` undoes: for 120 × 160, pixel
    // (0, 0) is stored at column 159, row 0 and read back from there. The `const_cast` is only
    // there to call `at`; the portrait is read, not changed.
    pics::Picture stored{portrait.h, portrait.w, Bytes(portrait.rgb.size())};
    for (int v = 0; v < portrait.h; ++v)
        for (int u = 0; u < portrait.w; ++u) std::copy_n(
            const_cast<pics::Picture&>(portrait).at(u, v), 3, stored.at(stored.w - 1 - v, u));
    return pics::encode(stored, quality);
}

// The ramp is encoded upright, not through `landscapeJpeg`, because with `flip180` the stored
// picture has the calibrated width and height. Red is twice the stored column and green the stored
// row, so the colour tells where the pixel was read: column 119 − 30.5 = 88.5 gives 177, row 159 −
// 40.5 = 118.5 rounds to 119. The tolerance of 2 is for the JPEG.
TEST(StationColourApply, PicturesOfACameraStoredTurnedByHalfATurn) {
    pics::Picture ramp = pics::solid(120, 160, 0, 0, 0);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 120; ++x) ramp.at(x, y)[0] = uint8_t(2 * x), ramp.at(x, y)[1] = uint8_t(y);
    CameraCalibration cal = camera("front", 120, 160, 30.5, 40.5);
    cal.flip180 = true;
    auto col = StColorizer::create({cal}, {picture(5, "front", pics::encode(ramp, 100))}, {window(0, 10)}, 0.01);
    std::vector<StSample> s = {at(0, 0, 2)};
    col->apply(s, 1, {}, {}, still(0, 10));
    ASSERT_TRUE(s[0].rgb);
    // Calibrated (30.5, 40.5) lies between stored columns 88, 89 and rows 118, 119.
    EXPECT_NEAR(s[0].rgb->r, 177, 2);
    EXPECT_NEAR(s[0].rgb->g, 119, 2);
}

// The limits are 1 ≤ u < W − 2 and 1 ≤ v < H − 2, so u in [1, 118) and v in [1, 158) for 120 ×
// 160. Moving the optical centre moves the projected point with it, without rounding from a
// slanted ray.
TEST(StationColourApply, PixelsAtOneAndBeforeTheLastTwo) {
    // The on-axis point lands exactly on (cx, cy).
    struct Case {
        const char* name;
        double cx, cy;
        bool coloured;
    };
    const std::vector<Case> cases = {
        {"u 1", 1, 80, true},           {"u below 1", 0.999, 80, false}, {"u W − 2", 118, 80, false},
        {"u just below W − 2", 117.999, 80, true}, {"v 1", 60, 1, true}, {"v H − 2", 60, 158, false},
        {"v just below H − 2", 60, 157.999, true},
    };
    const auto jpeg = landscapeJpeg(pics::solid(120, 160, 40, 120, 200));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto col = StColorizer::create({camera("front", 120, 160, c.cx, c.cy)}, {picture(5, "front", jpeg)},
                                       {window(0, 10)}, 0.01);
        ASSERT_TRUE(col);
        std::vector<StSample> samples = {at(0, 0, 2)};
        col->apply(samples, 1, {0, 0, 0}, {0, 0, 0}, still(0, 10));
        EXPECT_EQ(samples[0].rgb.has_value(), c.coloured);
        // The picture counts as used once it decodes and fits the calibration, even if the only
        // point falls outside the pixel limits and stays uncoloured.
        EXPECT_EQ(col->summaries.back().frames, 1);
        EXPECT_EQ(samples[0].intensity, 9);
    }
}

// The size is compared after a landscape JPEG has been turned upright. 1920 × 1080 becomes 1080 ×
// 1920 and a portrait JPEG stays 1080 × 1920, so neither fits a calibration of 1920 × 1080.
TEST(StationColourApply, PictureSizeAgainstTheCalibration) {
    struct Case {
        const char* name;
        int jpegW, jpegH;
        int64_t calW, calH;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"landscape JPEG, portrait calibration", 1920, 1080, 1080, 1920, true},
        {"portrait JPEG, portrait calibration", 1080, 1920, 1080, 1920, true},
        {"landscape JPEG, landscape calibration", 1920, 1080, 1920, 1080, false},
        {"portrait JPEG, landscape calibration", 1080, 1920, 1920, 1080, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = pics::encode(pics::solid(c.jpegW, c.jpegH, 90, 90, 90), 90);
        // The optical centre is put in the middle of each calibrated size, so the point is well
        // inside the limits and only the size can cost it its colour.
        auto col = StColorizer::create({camera("left", c.calW, c.calH, double(c.calW) / 2, double(c.calH) / 2)},
                                       {picture(5, "left", jpeg)}, {window(0, 10)}, 0.01);
        ASSERT_TRUE(col);
        std::vector<StSample> samples = {at(0, 0, 2)};
        col->apply(samples, 1, {}, {}, still(0, 10));
        EXPECT_EQ(samples[0].rgb.has_value(), c.matches);
        EXPECT_EQ(col->summaries.back().frames, c.matches ? 1 : 0);
        // A picture of the wrong size is left out of the frame count, so the station ends without
        // a coloured point and the second warning follows the first.
        std::vector<std::string> expected;
        if (!c.matches)
            expected = {"station 1 : taille JPEG incompatible avec la calibration left",
                        "station 1 : aucun point colorisé, intensité conservée"};
        EXPECT_EQ(col->warnings, expected);
    }
}

TEST(StationColourApply, OcclusionToleranceGrowsWithDistance) {
    struct Case {
        const char* name;
        // Distances along the axis, in metres. The fixed 2.5 cm holds up to 0.025 / 0.015 ≈ 1.67
        // m; beyond that the growing part takes over, with 3 cm at 2 m and 15 cm at 10 m. The
        // cases sit just on either side of these limits.
        double surface, behind;
        bool visible;
    };
    // voxel 0.01: max(0.025, 0.015 d).
    const std::vector<Case> cases = {
        {"3 cm behind at 2 m", 2, 2.03, true},
        {"5 cm behind at 2 m", 2, 2.05, false},
        {"14 cm behind at 10 m", 10, 10.14, true},
        {"16 cm behind at 10 m", 10, 10.16, false},
        {"2.5 cm behind at 1 m", 1, 1.025, true},
        {"2.6 cm behind at 1 m", 1, 1.026, false},
    };
    const auto jpeg = landscapeJpeg(pics::solid(120, 160, 200, 30, 30));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto col = StColorizer::create({camera("front")}, {picture(5, "front", jpeg)}, {window(0, 10)}, 0.01);
        // Both samples lie on the same ray and project to the same pixel. The station's own
        // samples are what hides other samples: the nearer one sets the depth that the farther one
        // is measured against.
        std::vector<StSample> samples = {at(0, 0, c.surface), at(0, 0, c.behind)};
        col->apply(samples, 1, {}, {}, still(0, 10));
        EXPECT_TRUE(samples[0].rgb);
        EXPECT_EQ(samples[1].rgb.has_value(), c.visible);
        EXPECT_EQ(col->summaries.back().colored, c.visible ? 2 : 1);
    }
}

// A thin pillar half a metre in front of the camera, a wall at 3 m: the
// camera behind the pillar cannot colour the wall samples it hides; a second
// camera beside it sees them.
TEST(StationColourApply, PointsHiddenBehindAPillarTakeNoColourFromThatCamera) {
    // Rendered from the description of the scene at pixel centres (distortion-free fisheye).
    auto render = [](const CameraCalibration& c, const Vec3& centre) {
        pics::Picture p = pics::solid(int(c.width), int(c.height), 0, 0, 0);
        for (int v = 0; v < c.height; ++v)
            for (int u = 0; u < c.width; ++u) {
                // Inverts the projection of `camera`: the offset from the centre divided by the
                // focal length has the ray's angle from the axis as its length, which the sine and
                // cosine below turn into a unit direction.
                const double mx = (u + 0.5 - c.cx) / c.fx, my = (v + 0.5 - c.cy) / c.fy;
                const double th = std::hypot(mx, my);
                const Vec3 dir = th < 1e-12 ? Vec3{0, 0, 1}
                                            : Vec3{std::sin(th) * mx / th, std::sin(th) * my / th, std::cos(th)};
                uint8_t* q = p.at(u, v);
                // The corners lie hypot(60, 80) / 50 = 2 radians from the axis, more than a
                // quarter turn, so their rays point backwards and do not meet the plane z = 0.5
                // ahead. They stay black.
                if (dir.z <= 0) continue;
                // Pillar: |x| ≤ 0.06 at z = 0.5, facing the cameras; the wall behind.
                const double xp = centre.x + (0.5 - centre.z) / dir.z * dir.x;
                if (std::abs(xp) <= 0.06) {
                    q[0] = 220, q[1] = 40, q[2] = 40;
                } else {
                    q[0] = 40, q[1] = 200, q[2] = 60;
                }
            }
        return landscapeJpeg(p, 95);
    };
    CameraCalibration front = camera("front"), left = camera("left");
    // The translation counts only under this convention; without it the second camera would stand
    // at the first one's place and be blocked by the pillar too.
    left.convention = CameraCalibration::Convention::rotationTranslation;
    left.extrinsicTranslation = {-0.4, 0, 0};
    std::vector<StSample> pillar, wall;
    for (int i = -12; i <= 12; ++i) pillar.push_back(at(i * 0.005, 0.01, 0.5));
    // Seen from the origin, the ray to x = −0.2 at 3 m crosses z = 0.5 at −0.033, within the
    // pillar's ±0.06. Seen from x = −0.4, the rays to these samples cross there between −0.367 and
    // −0.333, well clear of it.
    for (int i = -10; i <= 0; ++i) wall.push_back(at(i * 0.02, 0.01, 3));  // behind the pillar from the front camera
    // The run with the front camera alone shows that the wall samples really are hidden; the
    // second run then shows that their colour comes from the left camera.
    for (bool withLeft : {false, true}) {
        SCOPED_TRACE(withLeft ? "front and left" : "front only");
        std::vector<ImageColorizer::Frame> shots = {picture(2.5, "front", render(front, {0, 0, 0}))};
        if (withLeft) shots.push_back(picture(7.5, "left", render(left, {-0.4, 0, 0})));
        auto col = StColorizer::create({front, left}, shots, {window(0, 10)}, 0.01);
        std::vector<StSample> samples = pillar;
        samples.insert(samples.end(), wall.begin(), wall.end());
        col->apply(samples, 1, {}, {}, still(0, 10));
        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            const bool isWall = i >= pillar.size();
            if (!isWall) {
                ASSERT_TRUE(samples[i].rgb);
                // The pillar's own colour, away from its silhouette's blended pixels.
                if (std::abs(int(i) - 12) <= 8) {
                    // Samples 4 to 20 lie within 4 cm of the pillar's middle, about 4 pixels from
                    // the centre, while its edge is at about 6. Reading between pixels and the
                    // JPEG can mix in the wall's green nearer the edge.
                    EXPECT_GT(samples[i].rgb->r, 180);
                }
            } else if (!withLeft) {
                EXPECT_FALSE(samples[i].rgb);
            } else {
                ASSERT_TRUE(samples[i].rgb);
                EXPECT_GT(samples[i].rgb->g, 160);
                EXPECT_LT(samples[i].rgb->r, 80);
            }
        }
    }
}

TEST(StationColourApply, BestViewWeights) {
    // Sharp: a one-pixel grey checker of ±2 (sharpness about 16, weight factor
    // 0.53); blurred: uniform (sharpness 0, counted as 0.25).
    pics::Picture checker = pics::solid(120, 160, 0, 0, 0);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 120; ++x) std::fill_n(checker.at(x, y), 3, uint8_t((x + y) % 2 ? 132 : 128));
    const auto sharpJpeg = landscapeJpeg(checker);
    {
        // Checks the picture before relying on it. Unless distances under 0.5 m are raised to 0.5
        // m, the blurred view would win: 0.25 / 0.2² = 6.25 against about 0.53 / 0.45² ≈ 2.6. With
        // both counted as 0.5 m, only the sharpness decides. Outside these two bounds the result
        // would not show which rule was applied.
        const auto d = ImageColorizer::decode(sharpJpeg);
        ASSERT_TRUE(d);
        const double s = StColorizer::sharpness(*d) / 30;
        ASSERT_GT(s, 0.25);
        ASSERT_LT(s, 0.25 * (0.45 * 0.45) / (0.2 * 0.2));  // else the rule below would not show
    }
    const auto blurredJpeg = landscapeJpeg(pics::solid(120, 160, 30, 140, 70));
    // Near the camera: 0.45 m from the sharp one and 0.2 m from the blurred one
    // both count as 0.5 m, so the sharper picture wins at equal angle.
    CameraCalibration sharp = camera("front"), blurred = camera("left");
    // Puts the second camera 0.25 m along the axis, hence 0.2 m from the sample at 0.45 m. Its
    // picture is also the earlier one, so taking whichever picture came first would give the wrong
    // colour.
    blurred.convention = CameraCalibration::Convention::rotationTranslation;
    blurred.extrinsicTranslation = {0, 0, 0.25};
    auto col = StColorizer::create({sharp, blurred},
                                   {picture(1.5, "left", blurredJpeg), picture(8.5, "front", sharpJpeg)},
                                   {window(0, 10)}, 0.01);
    std::vector<StSample> samples = {at(0, 0, 0.45)};
    col->apply(samples, 1, {}, {}, still(0, 10));
    ASSERT_TRUE(samples[0].rgb);
    // Red tells the two apart: about 130 in the checker against 30 in the blurred picture.
    EXPECT_NEAR(samples[0].rgb->r, 130, 3);
    EXPECT_NEAR(samples[0].rgb->g, 130, 3);

    // A nearly black or saturated colour counts a quarter: the worse view
    // (45° off its axis: half the weight) replaces it; 4 and 251 count whole.
    struct Case {
        const char* name;
        uint8_t r, g, b;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"(0, 0, 2)", 0, 0, 2, true},       {"(255, 255, 255)", 255, 255, 255, true},
        {"(3, 3, 3)", 3, 3, 3, true},       {"(252, 252, 252)", 252, 252, 252, true},
        {"(4, 4, 4)", 4, 4, 4, false},      {"(251, 251, 251)", 251, 251, 251, false},
    };
    CameraCalibration onAxis = camera("front"), turned = camera("left");
    // Both pictures are uniform and both cameras are 2 m from the point, so only angle and colour
    // differ. The turned view weighs 0.5 of the straight one: it loses to a normal colour (1) and
    // beats a nearly black or saturated one (0.25). The point still lands inside its picture,
    // about 39 pixels off the centre.
    turned.extrinsicRotation = {0, std::numbers::pi / 4, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = landscapeJpeg(pics::solid(120, 160, c.r, c.g, c.b));
        const auto decoded = ImageColorizer::decode(first);
        // The cases are one level apart at the limits, 3 against 4 and 251 against 252, so a JPEG
        // that shifted the colour by one would test the wrong side.
        ASSERT_EQ(StColorizer::sample(*decoded, 60, 80), (StRGB{c.r, c.g, c.b}));  // the JPEG kept it
        auto two = StColorizer::create({onAxis, turned},
                                       {picture(1.5, "front", first),
                                        picture(8.5, "left", landscapeJpeg(pics::solid(120, 160, 90, 160, 90)))},
                                       {window(0, 10)}, 0.01);
        std::vector<StSample> s = {at(0, 0, 2)};
        two->apply(s, 1, {}, {}, still(0, 10));
        ASSERT_TRUE(s[0].rgb);
        EXPECT_EQ(*s[0].rgb == (StRGB{c.r, c.g, c.b}), !c.replaced);
    }
}

TEST(StationColourApply, CameraPoseFromTheStationYawAndLever) {
    // A horizontal gradient: a few pixels of error change the colour.
    pics::Picture ramp = pics::solid(120, 160, 0, 0, 0);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 120; ++x) ramp.at(x, y)[0] = uint8_t(2 * x), ramp.at(x, y)[1] = uint8_t(y), ramp.at(x, y)[2] = 50;
    const auto jpeg = landscapeJpeg(ramp);
    const auto decoded = ImageColorizer::decode(jpeg);
    // The colour at the optical centre. Each case chooses its point so that a correct camera pose
    // puts it exactly there, 2 m ahead, which lets the result be compared without a tolerance.
    const StRGB centre = *StColorizer::sample(*decoded, 60, 80);
    struct Case {
        const char* name;
        double yaw;
        Vec3 lever, translation;
        bool rotationTranslation;
        Vec3 point;
    };
    const double q = std::numbers::pi / 2;
    // The station stands at (0.5, 0.2, 0.7), so without a lever the point on the axis is at height
    // 0.7 + 2 = 2.7. A lever of (0.1, 0, 0) turned by 90° adds 0.1 to y: 0.3. A lever height of
    // 0.3 raises the point to 3.0. The camera's own 0.2, turned likewise, gives y = 0.4.
    const std::vector<Case> cases = {
        {"no lever", 0, {}, {}, false, {0.5, 0.2, 2.7}},
        // The lever turned by the yaw of the picture's pose: (0.1, 0) at 90° is (0, 0.1).
        {"lever turned by the yaw", q, {0.1, 0, 0}, {}, false, {0.5, 0.3, 2.7}},
        {"lever height", 0, {0, 0, 0.3}, {}, false, {0.5, 0.2, 3.0}},
        // The camera's own offset counts only under rotationTranslation
        // (in the camera frame turned by the pose: (0.2, 0) at 90° is (0, 0.2)).
        {"translation ignored", 0, {}, {0.2, 0, 0}, false, {0.5, 0.2, 2.7}},
        {"translation used", q, {}, {0.2, 0, 0}, true, {0.5, 0.4, 2.7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraCalibration cal = camera("front");
        cal.extrinsicTranslation = c.translation;
        if (c.rotationTranslation) cal.convention = CameraCalibration::Convention::rotationTranslation;
        auto col = StColorizer::create({cal}, {picture(5, "front", jpeg)}, {window(0, 10)}, 0.01);
        std::vector<StSample> s = {{c.point, 0, std::nullopt}};
        // A turn about z, in the order x, y, z, w: half the angle goes into the sine and cosine,
        // so 90° is (0, 0, 0.707, 0.707).
        const Quaternion yaw{0, 0, std::sin(c.yaw / 2), std::cos(c.yaw / 2)};
        col->apply(s, 1, {0.5, 0.2, 0.7}, c.lever, still(0, 10, yaw));
        ASSERT_TRUE(s[0].rgb);
        EXPECT_EQ(*s[0].rgb, centre);
    }
}

TEST(StationColourApply, SummariesWarningsAndReleasedStations) {
    const auto jpeg = landscapeJpeg(pics::solid(120, 160, 100, 100, 100));
    auto col = StColorizer::create({camera("front")},
                                   {picture(2, "front", jpeg), picture(12, "front", {0xff, 0xd8, 0x00}),
                                    picture(22, "front", jpeg)},
                                   {window(0, 10), window(10, 20), window(20, 30), window(40, 50)}, 0.01);
    // One entry per station that has pictures: the fourth window contains none and gets no entry.
    // The picture that cannot be decoded is still there, because decoding is left to `apply`.
    ASSERT_EQ(col->frames.size(), 3u);
    // Station 1 sees its point; station 2's only picture does not decode;
    // station 3's picture sees nothing (point behind the camera); station 4 has none.
    std::vector<StSample> one = {at(0, 0, 2), at(0, 0, -2)}, two = {at(0, 0, 2)}, three = {at(0, 0, -2)},
                          four = {at(0, 0, 2)};
    // Each call drops the pictures of its station once they have been used, which is why the map
    // is empty after the fourth. A second call for the same station would find no pictures.
    col->apply(one, 1, {}, {}, still(0, 50));
    col->apply(two, 2, {}, {}, still(0, 50));
    col->apply(three, 3, {}, {}, still(0, 50));
    col->apply(four, 4, {}, {}, still(0, 50));
    EXPECT_TRUE(col->frames.empty());
    ASSERT_EQ(col->summaries.size(), 4u);
    // Station, pictures used, points, coloured points. A picture that does not decode is not
    // counted as used, while one that decodes but sees no point is.
    const std::vector<std::array<int64_t, 4>> expected = {{1, 1, 2, 1}, {2, 0, 1, 0}, {3, 1, 1, 0}, {4, 0, 1, 0}};
    for (size_t i = 0; i < 4; ++i) {
        const StColorSummary& s = col->summaries[i];
        EXPECT_EQ((std::array<int64_t, 4>{s.station, s.frames, s.points, s.colored}), expected[i]);
    }
    // Only stations that had pictures and ended without colour are warned about. Station 4 had
    // none and stays silent, though its summary is still added.
    EXPECT_EQ(col->warnings, (std::vector<std::string>{"station 2 : aucun point colorisé, intensité conservée",
                                                       "station 3 : aucun point colorisé, intensité conservée"}));
    EXPECT_FALSE(one[1].rgb);
    EXPECT_EQ(one[1].intensity, 9);
}

// The pictures an extraction already read are taken from the store; without
// them the image bag is read.
TEST(StationColourStore, SharedPicturesOrTheImageBag) {
    TempDir dir;
    quarlis::scansim::CameraSimOptions options;
    options.enabled = true;
    std::filesystem::create_directories(dir.file("calibration"));
    quarlis::testing::writeFile(dir.file("calibration/calib.json"),
                                quarlis::scansim::cameraCalibrationJson(quarlis::scansim::makeCameras(options), false, 1));
    const std::string bag = dir.file("IMAGE_absent.bag");
    // Given out of time order and with one picture after the window, to show that shared pictures
    // go through the same choice and sorting as any others.
    StationStore::setSharedFrames({picture(5, "front"), picture(1, "front"), picture(25, "front")});
    auto shared = StColorizer::create(dir.path(), bag, {window(0, 10)}, 0.01);
    ASSERT_TRUE(shared);
    EXPECT_EQ(kept(*shared), (std::vector<std::string>{"1:front@1.0000", "1:front@5.0000"}));
    // An empty store means the bag is read instead. That file does not exist here, and the result
    // is still a colouriser, without pictures and with the warning.
    StationStore::setSharedFrames({});
    auto own = StColorizer::create(dir.path(), bag, {window(0, 10)}, 0.01);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->frames.empty());
    EXPECT_EQ(own->warnings, std::vector<std::string>{"aucune image caméra pendant les tours STATION"});
    // No calibration in the folder: no colouriser, whatever the store holds.
    TempDir bare;
    StationStore::setSharedFrames({picture(5, "front")});
    EXPECT_FALSE(StColorizer::create(bare.path(), bag, {window(0, 10)}, 0.01));
    // The store is shared by the whole process, so pictures left in it would reach the tests that
    // run afterwards.
    StationStore::setSharedFrames({});
}

}  // namespace
}  // namespace talvex
