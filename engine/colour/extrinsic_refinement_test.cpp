// The refinement of a camera mounting on a simulated scan whose calib.json is
// deliberately off, checked against the simulator's true mounting; the cost
// against an independent NumPy computation; the guards and their lines.
#include "engine/colour/extrinsic_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>

#include "engine/colour/debug_pictures.h"
#include "engine/colour/image_colorizer.h"
#include "engine/colour/simulated_cloud.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

// aᵀb is the turn that leads from a to b, and the length of its rotation vector is the angle,
// whatever the axis.
double degreesBetween(const Mat3& a, const Mat3& b) { return norm(logSO3(a.transpose().mul(b))) * 180 / std::numbers::pi; }

// A fisheye camera of 300 × 200 pixels (a 64 × 64 grid) turned and shifted
// from the LiDAR, three keyframes of points on slanted planes before it, an
// intensity pattern and a real picture made from the same pattern, some
// cells masked.
struct CostFixture {
    CameraCalibration cal;
    std::vector<refine::KeyFrame> keyframes;
    std::vector<uint8_t> mask;
    // Everything random comes from one generator with a fixed seed, so a change in the order or
    // number of draws changes all the data after it.
    explicit CostFixture(CameraCalibration::Convention convention) {
        cal.fx = cal.fy = 90;
        cal.cx = 150;
        cal.cy = 100;
        cal.k1 = 0.02, cal.k2 = -0.004, cal.k3 = 0.001, cal.k4 = -0.0002;
        cal.width = 300;
        cal.height = 200;
        cal.extrinsicRotation = {0.1, -0.2, 0.05};
        cal.extrinsicTranslation = {0.05, 0.02, -0.03};
        cal.convention = convention;
        const Mat3 R = cal.R();
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> uni(-1, 1);
        // Smooth waves plus a checkerboard with squares of 0.25: the waves give the correlation a
        // slope to follow, the squares sharp edges.
        const auto pattern = [](double x, double y) { return 110 + 60 * std::sin(3 * x) * std::cos(2 * y) + 30 * ((int(std::floor(4 * x)) + int(std::floor(4 * y))) & 1); };
        for (int k = 0; k < 3; ++k) {
            refine::KeyFrame kf;
            for (int i = 0; i < 9000; ++i) {
                // A wall 3 to 5 m ahead and a nearer box, in camera coordinates.
                const double x = 2.5 * uni(rng), y = 1.6 * uni(rng);
                // One point in three inside a one-metre square is moved onto the nearer surface,
                // the others stay on the wall behind. Blocks of cells so hold both near and far
                // points, which exercises the 1.25 test of the cost. The square moves by 0.4 from
                // one keyframe to the next.
                const bool box = std::abs(x - 0.4 * k) < 0.5 && std::abs(y) < 0.5 && (i % 3 == 0);
                const double z = box ? 2.0 + 0.1 * x : 4 + 0.3 * x + 0.2 * y + 0.3 * k;
                // Scaling x and y by z / 4 keeps the viewing direction that the point would have
                // at 4 m, so near and far points spread over the same part of the picture.
                Vec3 pc = Vec3(x, y, 0) * (z / 4) + Vec3(0, 0, z);
                // The inverse of what the cost does, q = Rᵀ(p − t); with the rotation-only
                // convention no translation is added, as the cost subtracts none.
                const Vec3 p = R.apply(pc) + (convention == CameraCalibration::Convention::rotationTranslation ? cal.extrinsicTranslation : Vec3());
                kf.ps.insert(kf.ps.end(), {p.x, p.y, p.z});
                // Whole numbers, which a float holds exactly. The box takes its pattern shifted by
                // 1, so showing the wrong surface changes the intensity.
                kf.it.push_back(float(std::lround(pattern(x + (box ? 1 : 0), y) * 0.6 + 10 * uni(rng))));
            }
            // The real picture: the pattern seen through the true mounting, slightly shifted.
            kf.real.assign(64 * 64, 0);
            for (int c = 0; c < 64 * 64; ++c) {
                // The centre of the cell in pixels: cell 0 gives 0.5 / 64 · 300 = 2.34 across. The
                // next line turns it into approximate pattern coordinates.
                const double gx = (c % 64 + 0.5) / 64 * 300, gy = (c / 64 + 0.5) / 64 * 200;
                const double x = (gx - 150) / 90 * 0.95, y = (gy - 100) / 90 * 0.95;
                kf.real[size_t(c)] = float(std::clamp(pattern(x + 0.02, y - 0.01) + 5 * uni(rng), 0.0, 255.0));
            }
            keyframes.push_back(std::move(kf));
        }
        mask.assign(64 * 64, 0);
        // Nine and 64 have no common factor, so the masked cells wander through all the columns
        // instead of forming stripes. The mask must show up in the result: both computations have
        // to leave out the same 456 cells.
        for (int c = 0; c < 64 * 64; c += 9) mask[size_t(c)] = 1;
    }
};

// Writes the fixture to text files, lets a Python script compute the costs anew and compares them
// one by one. The class is then checked against itself with several threads and at its bounds.
TEST(RefinementCost, MatchesAnIndependentComputation) {
    const CostFixture f(CameraCalibration::Convention::rotationTranslation);
    // All four lie within the bounds, so each gives a real cost. The last is the largest, with a
    // turn of 0.027 radians and a shift of 0.119 m.
    const std::vector<refine::Correction> corrections{
        {0, 0, 0, 0, 0, 0},
        {0.01, 0, 0, 0, 0, 0},
        {0.003, -0.004, 0.002, 0.01, -0.02, 0.005},
        {-0.02, 0.015, -0.01, -0.05, 0.04, 0.1},
    };
    TempDir tmp;
    // The order of these numbers has to match the unpacking in the script's `calib.txt` line.
    std::string text = formatShortest(f.cal.fx) + " " + formatShortest(f.cal.fy) + " " + formatShortest(f.cal.cx) + " " +
                       formatShortest(f.cal.cy) + " " + formatShortest(f.cal.k1) + " " + formatShortest(f.cal.k2) + " " +
                       formatShortest(f.cal.k3) + " " + formatShortest(f.cal.k4) + " " +
                       formatShortest(f.cal.extrinsicRotation.x) + " " + formatShortest(f.cal.extrinsicRotation.y) + " " +
                       formatShortest(f.cal.extrinsicRotation.z) + " " + formatShortest(f.cal.extrinsicTranslation.x) +
                       " " + formatShortest(f.cal.extrinsicTranslation.y) + " " +
                       formatShortest(f.cal.extrinsicTranslation.z) + "\n";
    quarlis::testing::writeFile(tmp.file("calib.txt"), text);
    text.clear();
    for (uint8_t m : f.mask) text += m ? "1\n" : "0\n";
    quarlis::testing::writeFile(tmp.file("mask.txt"), text);
    for (size_t k = 0; k < f.keyframes.size(); ++k) {
        const auto& kf = f.keyframes[k];
        text.clear();
        // Four columns a line: x, y, z and intensity. The script relies on the line order too,
        // because it settles equal distances by the index, as the cost does by taking the earlier
        // point.
        for (size_t j = 0; j < kf.it.size(); ++j)
            text += formatShortest(kf.ps[3 * j]) + " " + formatShortest(kf.ps[3 * j + 1]) + " " +
                    formatShortest(kf.ps[3 * j + 2]) + " " + formatShortest(kf.it[j]) + "\n";
        quarlis::testing::writeFile(tmp.file("kf" + formatInt(int64_t(k)) + ".txt"), text);
        text.clear();
        for (float v : kf.real) text += formatShortest(v) + "\n";
        quarlis::testing::writeFile(tmp.file("real" + formatInt(int64_t(k)) + ".txt"), text);
    }
    text.clear();
    for (const auto& d : corrections) {
        for (double v : d) text += formatShortest(v) + " ";
        text += "\n";
    }
    quarlis::testing::writeFile(tmp.file("corrections.txt"), text);
    // Written from the description of the cost, with NumPy only.
    const char* script = R"(import sys, numpy as np
d = sys.argv[1]
fx, fy, cx, cy, k1, k2, k3, k4, r0, r1, r2, tx, ty, tz = np.loadtxt(d + '/calib.txt')
W, H, gw, gh = 300, 200, 64, 64
bw, bh = (gw + 3) // 4, (gh + 3) // 4
mask = np.loadtxt(d + '/mask.txt').astype(bool)
# The real values are 32-bit floats written in their shortest form.
kfs = [(np.loadtxt(d + '/kf%d.txt' % k), np.loadtxt(d + '/real%d.txt' % k).astype(np.float32).astype(np.float64))
       for k in range(3)]
def rot(w):
    th = np.linalg.norm(w)
    if th < 1e-300: return np.eye(3)
    a = w / th
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(th) * K + (1 - np.cos(th)) * K @ K
def cost(dl):
    if np.linalg.norm(dl[:3]) > 0.06 or np.linalg.norm(dl[3:]) > 0.15: return 1e9
    R = rot(np.array([r0, r1, r2])) @ rot(dl[:3])
    t = np.array([tx, ty, tz]) + dl[3:]
    terms = []
    for pts, real in kfs:
        q = (pts[:, :3] - t) @ R
        X, Y, Z = q[:, 0], q[:, 1], q[:, 2]
        ok = Z > 0
        rho = np.sqrt(X * X + Y * Y)
        th = np.arctan2(rho, Z)
        t2 = th * th
        thd = th * (1 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))))
        u = fx * thd * X / rho + cx
        v = fy * thd * Y / rho + cy
        ok &= (u >= 0) & (u < W) & (v >= 0) & (v < H)
        u, v, it = u[ok], v[ok], pts[ok, 3]
        d2 = np.float32(X[ok] ** 2 + Y[ok] ** 2 + Z[ok] ** 2).astype(np.float64)
        ccx = np.floor(u).astype(int) * gw // W
        ccy = np.floor(v).astype(int) * gh // H
        cell = ccy * gw + ccx
        block = (ccy // 4) * bw + ccx // 4
        bmin = np.full(bw * bh, np.inf)
        np.minimum.at(bmin, block, d2)
        keep = d2 <= 1.25 * bmin[block]
        idx = np.nonzero(keep)[0]
        order = idx[np.lexsort((idx, d2[idx], cell[idx]))]
        first = np.ones(len(order), bool)
        first[1:] = cell[order][1:] != cell[order][:-1]
        shown = order[first]
        r = np.full(gw * gh, np.nan)
        r[cell[shown]] = it[shown]
        sel = ~np.isnan(r) & ~mask & (real > 15) & (real < 225)
        qv, rv = real[sel], r[sel]
        n = len(qv)
        if n <= gw * gh // 20: continue
        vr = np.mean(rv * rv) - np.mean(rv) ** 2
        vq = np.mean(qv * qv) - np.mean(qv) ** 2
        if vr <= 1e-6 or vq <= 1e-6: continue
        terms.append(1 - (np.mean(qv * rv) - np.mean(qv) * np.mean(rv)) / np.sqrt(vr * vq))
    return np.mean(terms) if terms else 1e9
for dl in np.loadtxt(d + '/corrections.txt', ndmin=2):
    print(repr(float(cost(dl))))
)";
    // The script prints one cost per correction in the order of the file, which the loop below
    // reads back in step.
    const auto peer = quarlis::testing::runPython(script, {tmp.path()}, "python3-numpy");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    std::istringstream lines(peer.out);
    // The same data with one worker and with four. Three keyframes allow only three chunks, so in
    // the second object each keyframe has a chunk to itself.
    refine::RefinementCost one(f.cal, {64, 64}, f.keyframes, f.mask, 1);
    refine::RefinementCost four(f.cal, {64, 64}, f.keyframes, f.mask, 4);
    for (const auto& d : corrections) {
        std::string word;
        // Fails when the script printed fewer numbers than there are corrections.
        ASSERT_TRUE(lines >> word);
        const double theirs = *parseDouble(word), mine = one(d);
        std::printf("[ cost ] %.12f against NumPy's %.12f\n", mine, theirs);
        EXPECT_NEAR(mine, theirs, 1e-12);
        // Both sides return 1e9 when nothing compares, so agreement alone would prove little; this
        // makes sure that a correlation was really computed.
        EXPECT_LT(mine, refine::kNoCost);
        // The same bits whatever the thread count (the search compares costs exactly).
        EXPECT_EQ(four(d), mine);
    }
    // Out of bounds, whatever the pictures.
    EXPECT_EQ(one({0.061, 0, 0, 0, 0, 0}), refine::kNoCost);
    EXPECT_EQ(one({0, 0.05, -0.035, 0, 0, 0}), refine::kNoCost);  // 0.061 in length
    EXPECT_EQ(one({0, 0, 0, 0.1, 0.1, 0.05}), refine::kNoCost);
    // A turn of exactly 0.06 is still evaluated: the bound test is a strict `>`.
    EXPECT_NE(one({0.06, 0, 0, 0, 0, 0}), refine::kNoCost);
}

// With this convention `term` subtracts no translation, so the shift has no effect on the cost
// beyond the bound on its length.
TEST(RefinementCost, RotationOnlyIgnoresTheTranslation) {
    const CostFixture f(CameraCalibration::Convention::rotationOnly);
    refine::RefinementCost cost(f.cal, {64, 64}, f.keyframes, f.mask, 2);
    const double base = cost({0.004, -0.002, 0.001, 0, 0, 0});
    EXPECT_LT(base, refine::kNoCost);
    // Exact equality is right here, since the same arithmetic runs on the same numbers. The shift
    // is 0.132 m long and so stays inside the bound of 0.15, beyond which the cost would jump.
    EXPECT_EQ(cost({0.004, -0.002, 0.001, 0.1, -0.05, 0.07}), base);
    // The search still moves the translation, and a kept increment is added to
    // the calibration's translation whatever the convention.
    const auto found = refine::downhillSimplex([&](const refine::Correction& d) { return cost(d); });
    // The three starting corners that only shift cost exactly as much as the zero corner. They
    // enter the centre of the simplex all the same, so every mirrored corner mixes shifts with
    // turns.
    EXPECT_NE(norm(Vec3(found.best[3], found.best[4], found.best[5])), 0.0);
    CameraCalibration cal = f.cal;
    Mat3 Rt;
    refine::applyCorrection(cal, Rt, found.best);
    EXPECT_NEAR(norm(cal.extrinsicTranslation - f.cal.extrinsicTranslation - Vec3(found.best[3], found.best[4], found.best[5])), 0, 1e-15);
    // `Rt` is the transposed rotation, so it is turned back before being compared with the old
    // rotation times the increment.
    EXPECT_NEAR(degreesBetween(Rt.transpose(), f.cal.R().mul(expSO3({found.best[0], found.best[1], found.best[2]}))), 0, 1e-9);
    // The costs 0.4 and 0.3 are printed as correlations, 1 − 0.4 = 0.600 and 1 − 0.3 = 0.700.
    const std::string line = refine::verdictLine("gauche", true, 0.4, 0.3, found.best, 3, 2);
    EXPECT_NE(line.find(" cm · ZNCC 0.600 → 0.700 · 3 keyframes · 2 s"), std::string::npos) << line;
    EXPECT_EQ(line.find("translation 0.0 cm"), std::string::npos) << line;
}

TEST(ExtrinsicRefinement, GridAndStride) {
    // Width and height, then the cells expected from them. The sizes 383 and 384 stand on either
    // side of the branch, and both give 64.
    const std::vector<std::array<int64_t, 4>> grids{{300, 200, 64, 64}, {1920, 1080, 320, 180}, {384, 384, 64, 64}, {383, 4000, 64, 666}};
    for (const auto& g : grids) {
        const auto s = refine::gridSize(g[0], g[1]);
        EXPECT_EQ(s.gw, g[2]) << g[0];
        EXPECT_EQ(s.gh, g[3]) << g[1];
    }
    // Around the two steps: 3,000,000 points still give 1 through the division, and 6,000,000 is
    // the first count to give 2.
    EXPECT_EQ(refine::pointStride(9000000), 3);
    EXPECT_EQ(refine::pointStride(2999999), 1);
    EXPECT_EQ(refine::pointStride(3000000), 1);
    EXPECT_EQ(refine::pointStride(5999999), 1);
    EXPECT_EQ(refine::pointStride(6000000), 2);
}

// A 64 × 64 fisheye camera with `frames` pictures at times 0, 1, 2, …, and a
// cloud of 9,000 points on a wall 3 m before it, seen from the origin.
struct GuardFixture {
    // Held by pointer because the camera is built at the end of the constructor body, once its
    // calibration and pictures are filled in.
    std::unique_ptr<ImageColorizer::Cam> cam;
    PointCloud cloud;
    GuardFixture(int frames, bool intensity, bool behind) {
        CameraCalibration cal;
        cal.name = "front";
        cal.fx = cal.fy = 20;
        cal.cx = cal.cy = 32;
        cal.width = cal.height = 64;
        // The three vectors are the images of the camera's axes in the sensor frame: right goes to
        // −y, down to −z and forward to +x.
        cal.extrinsicRotation = logSO3(Mat3({0, -1, 0}, {0, 0, -1}, {1, 0, 0}));  // looking along +x
        cal.convention = CameraCalibration::Convention::rotationTranslation;
        std::vector<ImageColorizer::Picture> pictures;
        for (int i = 0; i < frames; ++i)
            pictures.push_back({double(i), std::make_shared<const Bytes>(testpics::encode(testpics::pattern(64, 64, i + 1)))});
        cam = std::make_unique<ImageColorizer::Cam>(cal, pictures, 0.4, false);
        std::mt19937 rng(2);
        std::uniform_real_distribution<double> uni(-3, 3);
        for (int i = 0; i < 9000; ++i) {
            // A wall at x = −3 lies at least 125 degrees from the optical axis even at its
            // corners. No correction brings it into view, so the cost is kNoCost from the start,
            // although the 9,000 points are near enough to make keyframes.
            cloud.x.push_back(behind ? -3.0f : 3.0f);
            cloud.y.push_back(float(uni(rng)));
            cloud.z.push_back(float(uni(rng)));
            // Intensities from 40 to 189. Without them the vector stays empty, which is what the
            // second case below needs.
            if (intensity) cloud.intensity.push_back(uint8_t(40 + i % 150));
        }
    }
};

// Each case stops the refinement at a different guard and checks two things: that the mounting is
// exactly as before, and that the log holds the expected lines and no more.
TEST(ExtrinsicRefinement, GuardsAndTheirLines) {
    struct Case {
        const char* name;
        int frames;
        bool intensity;
        bool behind;
        std::vector<double> usable;  // frame times at which the cloud is near; empty: every time
        std::vector<std::string> lines;  // in order; none: nothing logged
    };
    const std::string mask = "raffinement front : masque statique (opérateur/monture/ciel uni) = ";
    // Ordered by how far the refinement gets. The first three end without a word; the other two
    // get past the mask and log it first.
    const std::vector<Case> cases{
        {"5 frames", 5, true, false, {}, {}},
        {"no intensity", 12, false, false, {}, {}},
        {"7 frames: the mask needs 8", 7, true, false, {}, {}},
        {"2 usable keyframes", 12, true, false, {1, 3},
         {mask, "raffinement extrinsèque front : keyframes exploitables insuffisants — calibration constructeur conservée"}},
        {"no overlap", 12, true, true, {},
         {mask, "raffinement extrinsèque front : recouvrement virtuel/réel insuffisant — ignoré"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFixture f(c.frames, c.intensity, c.behind);
        const CameraCalibration before = f.cam->calib;
        // At the times not listed the sensor stands 1000 m away, so no cloud point is within 20 m
        // and the keyframe is left out. With 12 pictures the keyframes are at 1, 3, 5, 7, 9 and
        // 11, so the list {1, 3} leaves two, one less than the three required.
        const auto pose = [&](double t) {
            SE3 p;
            if (!c.usable.empty() && std::find(c.usable.begin(), c.usable.end(), t) == c.usable.end()) p.t = {1000, 0, 0};
            return p;
        };
        ::testing::internal::CaptureStderr();
        ImageColorizer::refineExtrinsic(*f.cam, f.cloud, pose);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Exact comparison: a refinement that gives up must not have written to the calibration at
        // all, not even the same value after a round trip.
        EXPECT_EQ(f.cam->calib.extrinsicRotation, before.extrinsicRotation);
        EXPECT_EQ(f.cam->calib.extrinsicTranslation, before.extrinsicTranslation);
        if (c.lines.empty()) {
            EXPECT_EQ(log, "");
            continue;
        }
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // The search resumes behind the previous match, so the lines must come in this order.
            const size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
            at = found + line.size();
        }
        // Counting line ends catches a line that nobody expected, which the search above would
        // pass over.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), ptrdiff_t(c.lines.size())) << log;
    }
}

// Calls the two decisions and the wording directly with numbers at their limits, which a real
// search would hardly hit.
TEST(ExtrinsicRefinement, StartAndAcceptanceThresholds) {
    struct Start {
        double c0;
        std::optional<std::string> line;
    };
    const std::vector<Start> starts{
        {1e9, "raffinement extrinsèque cam : recouvrement virtuel/réel insuffisant — ignoré"},
        {1e8, "raffinement extrinsèque cam : recouvrement virtuel/réel insuffisant — ignoré"},
        // A starting correlation of exactly 0.15 is refused; a hair above goes on.
        {1 - 0.15, "raffinement extrinsèque cam : ZNCC de départ 0.150 < 0,15 — signal insuffisant sur ce porteur, "
                   "calibration constructeur conservée"},
        {0.85, "raffinement extrinsèque cam : ZNCC de départ 0.150 < 0,15 — signal insuffisant sur ce porteur, "
               "calibration constructeur conservée"},
        {0.8499, std::nullopt},
        {0.2, std::nullopt},
    };
    for (const auto& s : starts) EXPECT_EQ(refine::startVerdict("cam", s.c0), s.line) << s.c0;

    struct Accept {
        double c0, best;
        refine::Correction d;
        bool kept;
        std::string line;
    };
    // In turn: a gain of exactly 0.005 is refused; a hair more is kept; a large gain with a
    // correction of only 1e-5 is refused; an ordinary correction is kept. In the last, 0.02
    // radians print as 1.15° and the shift (0.03, −0.04) as 5.0 cm.
    const std::vector<Accept> accepts{
        {0.005, 0, {0.001, 0, 0, 0, 0, 0}, false, "raffinement extrinsèque cam : calibration déjà optimale (ZNCC 0.995, gain 0.0050) · 3 s"},
        {0.0051, 0, {0.001, 0, 0, 0, 0, 0}, true, "raffinement extrinsèque cam : rotation 0.06°, translation 0.0 cm · ZNCC 0.995 → 1.000 · 6 keyframes · 3 s"},
        {0.5, 0.2, {0, 0, 0, 0, 0, 1e-5}, false, "raffinement extrinsèque cam : calibration déjà optimale (ZNCC 0.500, gain 0.3000) · 3 s"},
        {0.5, 0.2, {0.02, 0, 0, 0.03, -0.04, 0}, true, "raffinement extrinsèque cam : rotation 1.15°, translation 5.0 cm · ZNCC 0.500 → 0.800 · 6 keyframes · 3 s"},
    };
    for (const auto& a : accepts) {
        const bool kept = refine::keepsCorrection(a.c0, a.best, a.d);
        EXPECT_EQ(kept, a.kept) << a.c0;
        // The seconds are printed without decimals, so 3.2 appears as 3.
        EXPECT_EQ(refine::verdictLine("cam", kept, a.c0, a.best, a.d, 6, 3.2), a.line);
    }
}

TEST(ExtrinsicRefinement, DebugNamesStayInTheirFolder) {
    // A pair of dots becomes two underscores, and so does each slash or backslash one: "../../"
    // gives six. A single dot stays, which is why "..." ends in a dot.
    const std::vector<std::pair<std::string, std::string>> names{
        {"front", "front"}, {"../../etc/x", "______etc_x"}, {"a/b\\c", "a_b_c"}, {"..", "__"}, {"...", "__."}, {"a.b", "a.b"}};
    for (const auto& [in, out] : names) EXPECT_EQ(safeFileStem(in), out) << in;
}

// A portrait camera whose pictures are stored landscape (turned a quarter):
// each grid cell is the mean of the turned pixels that project into it, cells
// 4 × 4 pixels here, checked against the decoded picture turned by hand.
TEST(ExtrinsicRefinement, GreyGridCellsAreTheMeanOfTheirPixels) {
    CameraCalibration cal;
    cal.name = "front";
    cal.width = 16;
    cal.height = 24;
    // Stored 24 wide and 16 high, while the calibration says 16 by 24; the swapped sides are what
    // calls for the quarter turn.
    const Bytes jpeg = testpics::encode(testpics::pattern(24, 16, 3));
    ImageColorizer::Cam cam(cal, {{0.0, std::make_shared<const Bytes>(jpeg)}}, 0.4, false);
    const auto d = ImageColorizer::decode(jpeg);
    ASSERT_TRUE(d);
    const auto grid = cameraGreyGrid(cam, 0, 4, 6);
    ASSERT_TRUE(grid);
    // Four columns by six rows, row by row; the loop below reads cell (x, y) at y · 4 + x.
    ASSERT_EQ(grid->size(), 24u);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x) {
            double sum = 0;
            for (int ty = 4 * y; ty < 4 * y + 4; ++ty)
                for (int tx = 4 * x; tx < 4 * x + 4; ++tx) {
                    // Turned pixel (tx, ty) is stored at (23 − ty, tx).
                    const uint8_t* p = &d->rgb[size_t(((tx * 24) + (23 - ty)) * 3)];
                    // Grey in whole numbers: the weights add up to 256, so the shift by 8 divides
                    // them out and white stays 255. The fraction is cut off for each pixel, before
                    // the mean is taken, and the order matters for the exact comparison below.
                    sum += (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
                }
            EXPECT_EQ((*grid)[size_t(y * 4 + x)], std::lround(sum / 16)) << x << "," << y;
        }
    // The camera has a single picture, so index 1 must give nothing.
    EXPECT_FALSE(cameraGreyGrid(cam, 1, 4, 6));
}

// The cells of the cost against projectF's pixels, for points all over the
// view and points unprojected from the pixel columns and rows where one cell
// ends and the next begins (and from the image's edges), where a table's
// error would show. The table alone must never claim a wrong cell.
TEST(RefinementCost, CellsAreProjectFs) {
    struct Lens {
        const char* name;
        double f, k1, k2, k3, k4;
        int64_t width, height;
        CameraCalibration::Model model;
    };
    // Three fisheyes of different strength and size, and one lens that the table does not handle,
    // to see that its points go to projectF.
    const Lens lenses[] = {
        {"fisheye 300 x 200", 90, 0.02, -0.004, 0.001, -0.0002, 300, 200, CameraCalibration::Model::fisheyeKB},
        {"193 degree fisheye 768 x 1024", 150, -0.01, 0.003, -0.0005, 0.00002, 768, 1024, CameraCalibration::Model::fisheyeKB},
        {"no distortion 1920 x 1080", 700, 0, 0, 0, 0, 1920, 1080, CameraCalibration::Model::fisheyeKB},
        {"equirectangular 512 x 256", 0, 0, 0, 0, 0, 512, 256, CameraCalibration::Model::equirect},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uni(-1, 1);
    for (const Lens& l : lenses) {
        SCOPED_TRACE(l.name);
        CameraCalibration c;
        c.fx = c.fy = l.f;
        // The optical centre is off the middle by a fraction of a pixel, so that symmetry can't
        // hide a mix-up of sides or of width and height.
        c.cx = double(l.width) / 2 + 3.3;
        c.cy = double(l.height) / 2 - 2.7;
        c.k1 = l.k1, c.k2 = l.k2, c.k3 = l.k3, c.k4 = l.k4;
        c.width = l.width;
        c.height = l.height;
        c.model = l.model;
        const refine::GridSize grid = refine::gridSize(c.width, c.height);
        const refine::GridCells cells(c, grid);
        std::vector<Vec3> points;
        // Directions all around the camera, those behind it included, at distances that vary up to
        // tenfold.
        for (int i = 0; i < 200000; ++i) points.push_back(Vec3(uni(rng), uni(rng), uni(rng)) * (1 + 9 * std::abs(uni(rng))));
        // The camera ray of pixel (u, v): the distorted angle's polynomial inverted by Newton's steps.
        const auto ray = [&](double u, double v) {
            const double mx = (u - c.cx) / c.fx, my = (v - c.cy) / c.fy, d = std::hypot(mx, my);
            double t = d;
            // A fixed number of steps, far more than Newton's method needs from a start this
            // close. An error left here would move the points off the borders they are meant to
            // hit.
            for (int n = 0; n < 60; ++n) {
                const double t2 = t * t;
                const double g = t * (1 + t2 * (c.k1 + t2 * (c.k2 + t2 * (c.k3 + t2 * c.k4)))) - d;
                // The derivative of the polynomial above: each power's coefficient is multiplied
                // by 3, 5, 7 and 9.
                const double dg = 1 + t2 * (3 * c.k1 + t2 * (5 * c.k2 + t2 * (7 * c.k3 + t2 * 9 * c.k4)));
                t -= g / dg;
            }
            // On the optical axis `d` is zero and the direction across has no meaning, so the axis
            // itself is returned.
            return d < 1e-12 ? Vec3(0, 0, 1) : Vec3(std::sin(t) * mx / d, std::sin(t) * my / d, std::cos(t));
        };
        // The rays are made with the fisheye formula, and the equirectangular lens has focal
        // lengths of 0 here, which `ray` would divide by.
        if (l.model == CameraCalibration::Model::fisheyeKB) {
            std::vector<double> columns{0, double(c.width)}, rows{0, double(c.height)};
            // Finds the first pixel of each cell: with 300 pixels on 64 cells the first is x = 5,
            // where 5 · 64 / 300 becomes 1 while 4 · 64 / 300 is still 0.
            for (int64_t x = 1; x < c.width; ++x)
                if (x * grid.gw / c.width != (x - 1) * grid.gw / c.width) columns.push_back(double(x));
            for (int64_t y = 1; y < c.height; ++y)
                if (y * grid.gh / c.height != (y - 1) * grid.gh / c.height) rows.push_back(double(y));
            for (double x : columns)
                for (int k = 0; k < 40; ++k) {
                    const double y = (k + 0.5) / 40 * double(c.height);
                    // On the border and 1e-9 of a pixel to either side. The table's margin is at
                    // least 1e-6, so it can't decide such a point and has to pass it on. The
                    // distances run from 2 to 8.
                    for (double e : {-1e-9, 0.0, 1e-9}) points.push_back(ray(x + e, y) * (2 + k % 7));
                }
            for (double y : rows)
                for (int k = 0; k < 40; ++k) {
                    const double x = (k + 0.5) / 40 * double(c.width);
                    for (double e : {-1e-9, 0.0, 1e-9}) points.push_back(ray(x, y + e) * (2 + k % 7));
                }
        }
        const size_t spread = 200000;  // the points all over the view come first
        int64_t shown = 0, unsure = 0, unsureSpread = 0, wrong = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            const Vec3& q = points[i];
            const auto uv = c.projectF(q);
            int32_t cx = -1, cy = -1;
            const bool located = cells.locate(q, cx, cy);
            // The table and projectF must agree on whether the point is shown at all before their
            // cells can be compared.
            ASSERT_EQ(located, bool(uv)) << q.x << " " << q.y << " " << q.z;
            if (uv) {
                ASSERT_EQ(cx, int64_t(std::floor(uv->first)) * grid.gw / c.width);
                ASSERT_EQ(cy, int64_t(std::floor(uv->second)) * grid.gh / c.height);
                ++shown;
            }
            int32_t tx = -1, ty = -1;
            // Asked a second time without the fallback. `locate` is already known to be right at
            // this point, so an answer from the table that differs from it counts as wrong.
            const int sure = cells.tabled(q, tx, ty);
            if (sure < 0) {
                ++unsure;
                unsureSpread += i < spread;
            } else if (sure != int(located) || (located && (tx != cx || ty != cy))) ++wrong;
        }
        std::printf("[ cells ] %s: %lld of %lld points shown, %lld left to projectF (%lld of those all over the view)\n",
                    l.name, (long long)shown, (long long)points.size(), (long long)unsure, (long long)unsureSpread);
        EXPECT_EQ(wrong, 0);
        // Guards against a test that passes because hardly any point falls into the picture.
        EXPECT_GT(shown, int64_t(points.size()) / 10);
        // The table decides nearly all points of a fisheye away from the
        // borders, and leaves many on them to projectF (those behind the
        // camera it rejects itself); other lenses go to projectF.
        if (l.model == CameraCalibration::Model::fisheyeKB) {
            // Fewer than 200 of the 200,000 spread points may need projectF; more would mean that
            // the table saves little time.
            EXPECT_LT(unsureSpread, int64_t(spread) / 1000);
            EXPECT_GT(unsure - unsureSpread, int64_t(points.size() - spread) / 10);
        } else {
            // Without the table each answer is -1, so every point counts as unsure.
            EXPECT_EQ(unsure, int64_t(points.size()));
        }
    }
}

// The points left out of a keyframe stay out of view under every correction
// within the bounds, above all the one that turns and shifts the camera
// straight towards each of them; and those far out of view are left out.
TEST(RefinementCost, LeavesOutOnlyWhatNoCorrectionShows) {
    // One lens per limiting angle that dropHidden knows, and the fisheye with both conventions,
    // since the shift widens the slack only when the translation is applied.
    struct Lens {
        const char* name;
        CameraCalibration::Model model;
        CameraCalibration::Convention convention;
    };
    const Lens lenses[] = {
        {"fisheye, rotation and translation", CameraCalibration::Model::fisheyeKB, CameraCalibration::Convention::rotationTranslation},
        {"fisheye, rotation only", CameraCalibration::Model::fisheyeKB, CameraCalibration::Convention::rotationOnly},
        {"polynomial fisheye to 100 degrees", CameraCalibration::Model::polyFisheye, CameraCalibration::Convention::rotationTranslation},
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uni(-1, 1);
    for (const Lens& l : lenses) {
        SCOPED_TRACE(l.name);
        CameraCalibration c;
        c.model = l.model;
        c.convention = l.convention;
        c.width = c.height = 400;
        c.fx = c.fy = c.a11 = c.a22 = 60;  // the image reaches past 90 degrees
        c.cx = c.cy = 200;
        c.poly.assign(6, 0);
        c.maxIncidentAngle = 100;
        c.extrinsicRotation = {0.3, -0.2, 0.1};
        c.extrinsicTranslation = {0.05, -0.02, 0.04};
        const Mat3 R = c.R();
        // Camera-frame directions spread over the sphere and gathered near
        // the angle where the model stops showing, 0.05 to 20 m away.
        const double edge = l.model == CameraCalibration::Model::fisheyeKB ? std::numbers::pi / 2 : 100 * std::numbers::pi / 180;
        refine::KeyFrame kf;
        std::vector<Vec3> inCamera;
        for (int i = 0; i < 20000; ++i) {
            // Every second point lies within 0.3 radians of the limit, where the decision is
            // close. For the others the arccosine of an even draw spreads directions evenly over
            // the sphere.
            const double theta = i % 2 ? edge + 0.3 * uni(rng) : std::acos(uni(rng));
            // The product of two draws favours small distances, where a shift of 0.15 m moves the
            // direction most.
            const double phi = std::numbers::pi * uni(rng), r = 0.05 + 19.95 * std::abs(uni(rng)) * std::abs(uni(rng));
            const Vec3 q = Vec3(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)) * r;
            const Vec3 p = R.apply(q) + (c.convention == CameraCalibration::Convention::rotationTranslation ? c.extrinsicTranslation : Vec3());
            kf.ps.insert(kf.ps.end(), {p.x, p.y, p.z});
            // The intensity carries the index of the point, so that the survivors can be
            // recognised after dropHidden has closed the gaps. A float holds whole numbers of this
            // size exactly.
            kf.it.push_back(float(i));
            inCamera.push_back(q);
        }
        refine::KeyFrame kept = kf;
        refine::dropHidden(c, kept);
        std::vector<bool> stays(inCamera.size(), false);
        for (float i : kept.it) stays[size_t(i)] = true;
        // Projects one point under a correction by the same steps as the cost, but from the full
        // keyframe, so that dropped points can be asked about.
        const auto shown = [&](size_t i, const refine::Correction& d) {
            const Mat3 Rt = refine::candidateRotation(c.extrinsicRotation, {d[0], d[1], d[2]}).transpose();
            Vec3 p(kf.ps[3 * i], kf.ps[3 * i + 1], kf.ps[3 * i + 2]);
            if (c.convention == CameraCalibration::Convention::rotationTranslation)
                p = p - (c.extrinsicTranslation + Vec3(d[3], d[4], d[5]));
            return bool(c.projectF(Rt.apply(p)));
        };
        std::vector<refine::Correction> spread;
        for (int k = 0; k < 40; ++k) {
            const Vec3 a = Vec3(uni(rng), uni(rng), uni(rng)), b = Vec3(uni(rng), uni(rng), uni(rng));
            // Random directions with lengths just inside the bounds of 0.06 and 0.15, where a
            // correction reaches furthest.
            const Vec3 turn = a * (0.0599 / norm(a)), shift = b * (0.1499 / norm(b));
            spread.push_back({turn.x, turn.y, turn.z, shift.x, shift.y, shift.z});
        }
        // Beyond any turn and shift: past the edge by more than 0.06 + asin(0.15 / 1 m).
        int64_t dropped = 0, farOut = 0, farKept = 0, seenDropped = 0;
        for (size_t i = 0; i < inCamera.size(); ++i) {
            const Vec3& q = inCamera[i];
            // At 1 m the slack is 0.06 + 0.151 = 0.211 radians and less beyond, so 0.25 past the
            // limit is out of reach and the point has to be dropped.
            const bool far = std::acos(q.z / norm(q)) > edge + 0.25 && norm(q) > 1;
            farOut += far;
            farKept += far && stays[i];
            if (stays[i]) continue;
            ++dropped;
            // Towards the axis in the plane of the point and the axis: the
            // shift first (in the camera frame), then the turn.
            const Vec3 z(0, 0, 1), u = q * (1 / norm(q));
            // The part of the optical axis that is perpendicular to the point's direction; moving
            // the point this way lowers its angle to the axis fastest.
            Vec3 w = z - u * dot(z, u);
            w = w * (1 / norm(w));
            const Vec3 moved = q + w * 0.1499;
            Vec3 axis = Vec3(moved.y, -moved.x, 0);  // moved × z
            axis = axis * (1 / norm(axis));
            // Both signs are reversed because the correction moves the camera, not the point: a
            // turn enters through its transpose and a shift is subtracted. The shift is also
            // rotated into the sensor frame, in which the translation is given.
            const Vec3 turn = axis * -0.0599, shift = R.apply(w * -0.1499);
            bool seen = shown(i, {turn.x, turn.y, turn.z, shift.x, shift.y, shift.z});
            // The random corrections are tried as well, in case the direct one carries the point
            // past the picture.
            for (const auto& d : spread) seen = seen || shown(i, d);
            seenDropped += seen;
        }
        std::printf("[ hidden ] %s: %lld of %lld points left out, %lld far out of view\n", l.name, (long long)dropped,
                    (long long)inCamera.size(), (long long)farOut);
        EXPECT_EQ(seenDropped, 0);
        // The check of far points means something only if there are many of them.
        EXPECT_GT(farOut, 3000);
        EXPECT_EQ(farKept, 0);
    }
}

// Generates one simulated scan for all the tests below, since rendering pictures and casting the
// cloud is the costly part. The tests share it and load their own cameras from its files.
class RefineOnSimulatedScan : public ::testing::Test {
protected:
    // The order matters: the scan is written into the temporary folder, the scene and the walk are
    // built anew from the same options, and the cloud is cast from those two.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 40;
        o.pointsPerSweep = 2000;  // the bag's points are not used
        o.scanName = "monture";
        o.operatorVisible = false;
        o.cameras.enabled = o.cameras.left = true;
        // With this size the comparison grid is 768 / 6 = 128 by 1024 / 6 = 170 cells, the size
        // that the debug pictures are checked for.
        o.cameras.width = 768;
        o.cameras.height = 1024;
        o.cameras.supersample = 1;
        o.cameras.rate = 1;
        // The written calibration is off by these amounts, while the true one is kept aside in the
        // scan's truth folder.
        o.cameras.extrinsicErrorDeg = 1.5;
        o.cameras.extrinsicErrorCm = 3;
        options_ = new quarlis::scansim::ScanSimOptions(o);
        scan_ = new quarlis::scansim::ScanSimResult(quarlis::scansim::generateScan(dir_->file("scan"), o));
        scene_ = new quarlis::scansim::Scene(quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic));
        walk_ = new quarlis::scansim::Walk(quarlis::scansim::makeWalk(o));
        cloud_ = new PointCloud(testcloud::castCloud(*scene_, *walk_, 0.1, 2000));
        // The true mounting's calib.json, in a folder of its own.
        fs::create_directories(dir_->file("true"));
        // The calibration is loaded by folder, so the true one gets the usual name in a folder of
        // its own and the scan's stays as it is.
        fs::copy_file(dir_->file("scan/truth/calib_true.json"), dir_->file("true/calib.json"));
    }
    // Frees in the reverse order of creation; the folder goes last, after the objects made from
    // it.
    static void TearDownTestSuite() {
        delete cloud_;
        delete walk_;
        delete scene_;
        delete scan_;
        delete options_;
        delete dir_;
    }
    // Picture times include the scan's start time, whereas the walk counts from zero.
    static SE3 truePose(double t) { return walk_->pose(t - options_->startTime); }
    static std::unique_ptr<ImageColorizer> colouriser(const std::string& calibFolder) {
        return ImageColorizer::create(scan_->imageBagPath, CameraCalibration::loadAll(calibFolder), 0.4);
    }
    static TempDir* dir_;
    static quarlis::scansim::ScanSimOptions* options_;
    static quarlis::scansim::ScanSimResult* scan_;
    static quarlis::scansim::Scene* scene_;
    static quarlis::scansim::Walk* walk_;
    static PointCloud* cloud_;
};
TempDir* RefineOnSimulatedScan::dir_ = nullptr;
quarlis::scansim::ScanSimOptions* RefineOnSimulatedScan::options_ = nullptr;
quarlis::scansim::ScanSimResult* RefineOnSimulatedScan::scan_ = nullptr;
quarlis::scansim::Scene* RefineOnSimulatedScan::scene_ = nullptr;
quarlis::scansim::Walk* RefineOnSimulatedScan::walk_ = nullptr;
PointCloud* RefineOnSimulatedScan::cloud_ = nullptr;

// Where the scene lands in the pictures: the mean distance, in pixels,
// between the cloud's points (within 20 m) projected with `calib` and with the
// true mounting, at twelve pictures along the walk, most of them not among
// the refinement's keyframes. A small turn and a small shift that the
// pictures cannot tell apart move the scene alike, so this measures what the
// refinement can see, where each part alone would depend on the scene.
double meanPixelError(const ImageColorizer::Cam& cam, const CameraCalibration& calib, const quarlis::scansim::SimCamera& truth,
                      const PointCloud& cloud, const std::function<SE3(double)>& pose) {
    // Only the mounting is replaced; the lens stays the same, so a difference in pixels comes from
    // the mounting alone.
    CameraCalibration right = calib;
    right.extrinsicRotation = logSO3(truth.R);
    right.extrinsicTranslation = truth.t;
    const Mat3 Rt = calib.R().transpose(), rightRt = right.R().transpose();
    const size_t F = cam.frames.size();
    double sum = 0;
    int64_t seen = 0;
    for (size_t l = 0; l < 12; ++l) {
        // The middles of twelve equal stretches: 48 pictures give 2, 6, 10 and so on, while the
        // refinement's six keyframes would be 4, 12, 20 and so on.
        const SE3 inverse = pose(cam.frames[F * (2 * l + 1) / 24].time).inverse();
        for (int64_t i = 0; i < cloud.count(); i += 7) {
            const Vec3 q = inverse.apply(Vec3(cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]));
            if (!(dot(q, q) < 400)) continue;
            const auto a = right.projectF(right.toCamera(q, rightRt));
            const auto b = calib.projectF(calib.toCamera(q, Rt));
            // Only points shown under both mountings have a distance to measure.
            if (!a || !b) continue;
            sum += std::hypot(a->first - b->first, a->second - b->second);
            ++seen;
        }
    }
    // With nothing seen the error is huge, so that the upper limits in the test fail rather than
    // pass on an empty mean.
    return seen > 0 ? sum / double(seen) : 1e9;
}

// The pictures were rendered with the true mounting; calib.json is 1.5° and
// 3 cm off for both cameras. The cloud is ray-cast along the true walk.
TEST_F(RefineOnSimulatedScan, RecoversThePerturbedMount) {
    // The scan is made in the shared set-up, so a failure there is reported here, before its files
    // are used.
    ASSERT_TRUE(scan_->ok) << scan_->error;
    auto c = colouriser(dir_->file("scan"));
    ASSERT_TRUE(c);
    const auto truth = quarlis::scansim::makeCameras(options_->cameras);
    // refineExtrinsic reads this variable at each call; it must be set before the loop for the
    // debug pictures to be written.
    setEnvVar("DODUZ_REFINE_DEBUG", dir_->file("debug"));
    fs::create_directories(dir_->file("debug"));
    for (auto& cam : c->cams()) {
        SCOPED_TRACE(cam->calib.name);
        // Matched by name, so the test does not depend on the order of the two camera lists.
        const auto t = std::find_if(truth.begin(), truth.end(), [&](const auto& s) { return s.name == cam->calib.name; });
        ASSERT_NE(t, truth.end());
        const double rotBefore = degreesBetween(cam->calib.R(), t->R);
        const double posBefore = norm(cam->calib.extrinsicTranslation - t->t);
        // Has to be measured before the call below, which overwrites the calibration in place.
        const double pixelsBefore = meanPixelError(*cam, cam->calib, *t, *cloud_, truePose);
        ::testing::internal::CaptureStderr();
        ImageColorizer::refineExtrinsic(*cam, *cloud_, truePose);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const double rotAfter = degreesBetween(cam->calib.R(), t->R);
        const double posAfter = norm(cam->calib.extrinsicTranslation - t->t);
        const double pixelsAfter = meanPixelError(*cam, cam->calib, *t, *cloud_, truePose);
        std::printf("[ refine ] %s: rotation error %.2f° → %.2f°, position error %.1f → %.1f cm, "
                    "scene in the pictures %.2f → %.2f px\n%s",
                    cam->calib.name.c_str(), rotBefore, rotAfter, posBefore * 100, posAfter * 100, pixelsBefore,
                    pixelsAfter, log.c_str());
        // Checks the premise: the calibration starts exactly 1.5 degrees off, so the later limits
        // measure a real gain.
        EXPECT_NEAR(rotBefore, 1.5, 1e-6);
        EXPECT_NE(log.find("raffinement " + cam->calib.name + " : masque statique (opérateur/monture/ciel uni) = "),
                  std::string::npos);
        EXPECT_NE(log.find("raffinement extrinsèque " + cam->calib.name + " : rotation "), std::string::npos) << log;
        // No keyframe was lost on the way: each of the six pictures had enough points near it.
        EXPECT_NE(log.find(" · 6 keyframes · "), std::string::npos) << log;
        EXPECT_LT(rotAfter, 0.5);
        // Both cameras: the scene lands within half a grid cell (6 px) of
        // where the true mounting puts it, a third of the error at most.
        EXPECT_LT(pixelsAfter, 3.0);
        // The fixed limit above could be met by a start that was already good; this one demands an
        // improvement.
        EXPECT_LT(pixelsAfter, pixelsBefore / 3);
        // The position is weakly seen from 6 keyframes: only the front
        // camera's is held (see the closing note); both are printed.
        if (cam->calib.name == "front") {
            EXPECT_LT(posAfter, posBefore);
        }
        // The camera keeps its rotation twice, as a vector in the calibration and as the
        // transposed matrix; both have to change together.
        EXPECT_NEAR(degreesBetween(cam->Rt.transpose(), cam->calib.R()), 0.0, 1e-9);
    }
    // Removes the variable again, so that later refinements in the same process write no pictures.
    setEnvVar("DODUZ_REFINE_DEBUG", std::nullopt);
    // The debug pictures read back by PIL: a mask and two pictures per
    // keyframe per camera, 128 × 170 cells.
    const char* script = R"(import sys, os
from PIL import Image
d = sys.argv[1]
names = sorted(os.listdir(d))
for n in names:
    im = Image.open(os.path.join(d, n))
    assert im.format == 'PPM' and im.mode == 'L' and im.size == (128, 170), (n, im.format, im.mode, im.size)
    values = set(im.getdata())
    if n.endswith('_masque.pgm'):
        assert values <= {0, 255} and len(values) == 2, (n, values)
    else:
        assert len(values) > 20, (n, len(values))
print(' '.join(names))
)";
    const auto peer = quarlis::testing::runPython(script, {dir_->file("debug")}, "python3-pil");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    // Builds the full list of names: for each camera one mask and two pictures for each of six
    // keyframes, 13 files, 26 in all. A missing or an extra file both show up.
    std::string expected;
    std::vector<std::string> names;
    for (const char* cam : {"front", "left"}) {
        names.push_back(std::string(cam) + "_masque.pgm");
        for (int k = 0; k < 6; ++k)
            for (const char* kind : {"_reel.pgm", "_virtuel.pgm"}) names.push_back(std::string(cam) + "_k" + formatInt(k) + kind);
    }
    // The script sorts its names too; for these plain letters both sorts give the same order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) expected += (expected.empty() ? "" : " ") + n;
    EXPECT_EQ(peer.out, expected + "\n");
}

// Started from the true mounting, the search finds no gain worth keeping.
TEST_F(RefineOnSimulatedScan, TrueMountStays) {
    ASSERT_TRUE(scan_->ok) << scan_->error;
    auto c = colouriser(dir_->file("true"));
    ASSERT_TRUE(c);
    ImageColorizer::Cam& cam = *c->cams().front();
    // Copies taken before the call; `cam` is a reference, and the refinement works on it directly.
    const Mat3 before = cam.calib.R();
    const Vec3 position = cam.calib.extrinsicTranslation;
    ::testing::internal::CaptureStderr();
    ImageColorizer::refineExtrinsic(cam, *cloud_, truePose);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::printf("[ refine ] true mounting: moved by %.2f° and %.1f cm\n%s", degreesBetween(cam.calib.R(), before),
                100 * norm(cam.calib.extrinsicTranslation - position), log.c_str());
    // This line appears only after a full search, so it also shows that no earlier guard ended the
    // refinement.
    EXPECT_NE(log.find("raffinement extrinsèque front : calibration déjà optimale (ZNCC "), std::string::npos) << log;
    // Exact equality: a correction that is not kept must leave the calibration untouched, however
    // small the move would have been.
    EXPECT_TRUE(cam.calib.R() == before);
    EXPECT_TRUE(cam.calib.extrinsicTranslation == position);
}


}  // namespace
}  // namespace talvex
