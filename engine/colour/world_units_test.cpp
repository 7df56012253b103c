// The world recolouring's work units against a single-threaded reference
// written here from the rules, plus the small helpers' edge cases.
#include "engine/colour/world_units.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"

namespace talvex::world {
namespace {

// The rotation vector's components lie within ±1.5, so its length stays below 2.6, under π: the
// angle never wraps. The three draws in a Vec3 call have no fixed order in C++, so one seed may
// give other poses elsewhere; the tests using this must hold for any pose.
SE3 randomPose(std::mt19937& rng) {
    std::uniform_real_distribution<double> a(-3, 3);
    return {expSO3(Vec3(a(rng), a(rng), a(rng)) * 0.5), Vec3(a(rng), a(rng), a(rng))};
}

// Copied element by element, so the result does not depend on how either library lays a matrix out
// in memory.
Eigen::Matrix3d eig(const Mat3& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) e(i, j) = m(i, j);
    return e;
}

// Eigen's quaternions give a second route to the same pose, so an error in the pose code's own
// rotation maths cannot cancel out.
TEST(WorldUnits, SensorPoseIsSlerpAndLerp) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        const std::vector<double> times{1.0, 1.5, 2.25, 4.0};
        std::vector<SE3> poses;
        for (int i = 0; i < 4; ++i) poses.push_back(randomPose(rng));
        std::uniform_real_distribution<double> tt(1.0, 4.0);
        const double t = tt(rng);
        // upper_bound finds the first time strictly after t, so hi − 1 and hi bracket it: t = 2.0
        // gives hi = 2 and a = (2.0 − 1.5) / 0.75 ≈ 0.667.
        const size_t hi = size_t(std::upper_bound(times.begin(), times.end(), t) - times.begin());
        const double a = (t - times[hi - 1]) / (times[hi] - times[hi - 1]);
        const Eigen::Quaterniond q0(eig(poses[hi - 1].R)), q1(eig(poses[hi].R));
        // Eigen's slerp takes the shorter way round, as scaling the relative rotation does. The
        // two computations round differently, hence a tolerance below rather than equality.
        const Eigen::Matrix3d Rref = q0.slerp(a, q1).toRotationMatrix();
        const SE3 p = sensorPose(times, poses, t);
        EXPECT_LT((eig(p.R) - Rref).cwiseAbs().maxCoeff(), 1e-9) << t;
        const Vec3 tref = poses[hi - 1].t * (1 - a) + poses[hi].t * a;
        EXPECT_LT(norm(p.t - tref), 1e-9);
    }
    // Outside the times, at a pose time, and two poses at the same time.
    std::vector<SE3> poses{randomPose(rng), randomPose(rng), randomPose(rng)};
    const std::vector<double> times{1, 2, 3};
    // Exact equality from here on: outside the times and at a pose time, the stored pose has to
    // come back without any rounding from an interpolation.
    EXPECT_EQ(sensorPose(times, poses, 0.5).R, poses[0].R);
    EXPECT_EQ(sensorPose(times, poses, 9).t.x, poses[2].t.x);
    EXPECT_EQ(sensorPose(times, poses, 2).t.y, poses[1].t.y);
    // Two equal times make an interval of zero length, where the interpolation ratio would be 0/0.
    // The earlier pose is the expected answer.
    const std::vector<double> same{1, 1};
    EXPECT_EQ(sensorPose(same, std::span(poses).first(2), 1).t.z, poses[0].t.z);
    EXPECT_EQ(sensorPose(std::span(times).first(1), std::span(poses).first(1), 7).t.x, poses[0].t.x);
}

TEST(WorldUnits, ParsersEtaAndPercentile) {
    // The whole text has to be a number: a space on either side, an exponent or a second sign
    // gives nothing. The last four rows sit on the 64-bit limits and just past them, where the
    // answer must be nothing rather than a wrapped or clamped value.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> ints{
        {"4", 4}, {"+12", 12}, {"-1", -1}, {"0", 0}, {"", std::nullopt}, {"+", std::nullopt}, {" 4", std::nullopt},
        {"4 ", std::nullopt}, {"1e3", std::nullopt}, {"+-4", std::nullopt}, {"2.5", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& [text, want] : ints) EXPECT_EQ(parseInteger(text), want) << text;

    // "abc" is dropped before the pieces are counted, so four numbers remain and the text is
    // accepted. The last one comes back squared: 0.5 gives 0.25.
    auto probe = parseProbe("1.5,-2,abc,3,0.5");
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, (std::array<float, 4>{1.5f, -2, 3, 0.25f}));
    EXPECT_FALSE(parseProbe("1,2,3"));
    EXPECT_FALSE(parseProbe("1,2,3,4,5"));
    EXPECT_FALSE(parseProbe(""));
    {
        // Numbers read the same under a decimal-comma locale.
        const char* old = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
        // setlocale returns null and changes nothing where this locale is not installed; the check
        // then runs under the current one. Despite its name, the variable only tells whether the
        // change took and has to be undone.
        EXPECT_EQ(parseProbe("0.5,0,0,2")->at(0), 0.5f);
        if (old) std::setlocale(LC_NUMERIC, "C");
    }

    EXPECT_EQ(fmtEta(89.4), "89 s");
    // The choice of unit looks at the unrounded seconds: 89.99 is still below 90, so it prints as
    // "90 s", while 90 itself is 1.5 minutes and rounds up to "2 min".
    EXPECT_EQ(fmtEta(89.99), "90 s");
    EXPECT_EQ(fmtEta(90), "2 min");
    EXPECT_EQ(fmtEta(600), "10 min");

    // The running count is 5 from bin 10 and 10 from bin 20. A target of 5 is therefore met at bin
    // 10, and a target of 6 only at bin 20.
    std::array<int64_t, 256> h{};
    h[10] = 5;
    h[20] = 5;
    EXPECT_EQ(pct(h, 10, 0.5), 10);
    EXPECT_EQ(pct(h, 10, 0.51), 10);  // target ⌊5.1⌋ = 5
    EXPECT_EQ(pct(h, 10, 0.6), 20);
    EXPECT_EQ(pct(h, 10, 0.0), 0);
    EXPECT_EQ(pct(h, 20, 0.9), 255);  // target above the histogram's total

    EXPECT_EQ(coeursRapides(), int64_t(activeProcessorCount()) - 1);
    // From here the processor count is forced, so the expected worker counts do not depend on the
    // machine running the test. The check just above needs the real count and so comes first.
    setProcessorCountForTesting(2);
    setEnvVar("DODUZ_COLOR_THREADS", std::nullopt);
    EXPECT_EQ(workerCount(), 2);  // one fast core still gives two workers
    setProcessorCountForTesting(9);
    EXPECT_EQ(workerCount(), 8);
    // A valid number wins over the processor count but is raised to 1, as zero workers would do no
    // work.
    setEnvVar("DODUZ_COLOR_THREADS", "0");
    EXPECT_EQ(workerCount(), 1);
    // Text that is not a number counts as no setting at all, so the answer is again the 8 derived
    // from nine processors.
    setEnvVar("DODUZ_COLOR_THREADS", "x3");
    EXPECT_EQ(workerCount(), 8);
    // Both settings outlive the calls that make them, so a value left here would reach other tests
    // run in the same process.
    setEnvVar("DODUZ_COLOR_THREADS", std::nullopt);
    setProcessorCountForTesting(0);

    std::vector<Lap> laps;
    // Starting the clock 50 ms in the past gives a known lap without sleeping.
    Clock::time_point clock = Clock::now() - std::chrono::milliseconds(50);
    lap("a", laps, clock);
    ASSERT_EQ(laps.size(), 1u);
    EXPECT_GE(laps[0].seconds, 0.049);
    // lap must also move the clock on to the present. Left where it was, it would still show at
    // least 50 ms here.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - clock).count(), 0.04);
}

// ---- the single-threaded reference ----------------------------------------

struct RefEntry {
    int32_t i;
    // Pixel position after the clamp to half a pixel from the right and bottom edges, then the
    // squared distance to the camera centre, all rounded to float as the units store them.
    float u, v, d2;
};

// Projection of candidate positions [from, to) of the blocks listed, in order,
// into one depth map.
std::vector<RefEntry> refProject(const std::vector<int32_t>& cand, const std::vector<int64_t>& positions,
                                 const ProjectionInput& in, int64_t z, int64_t wd, int64_t hd,
                                 std::vector<float>& depth) {
    std::vector<RefEntry> out;
    // The map is wiped on each call, so a list of positions without any entry gives a map of empty
    // cells only.
    depth.assign(size_t(wd * hd), kEmptyDepth);
    const CameraCalibration& c = *in.calib;
    for (int64_t pos : positions) {
        const int32_t i = cand[size_t(pos)];
        const double px = in.x[i], py = in.y[i], pz = in.z[i];
        // Worked out in double and rounded to float only when stored. The range test sees the
        // unrounded value, and a point exactly at the range is kept.
        const double d2 = (px - in.centre.x) * (px - in.centre.x) + (py - in.centre.y) * (py - in.centre.y) +
                          (pz - in.centre.z) * (pz - in.centre.z);
        if (d2 > in.range2) continue;
        const Vec3 ps = in.worldToSensor.apply(Vec3(px, py, pz));
        // With this convention the translation is the camera's place in the sensor frame, so it is
        // subtracted before the rotation; otherwise the rotation alone is applied.
        const Vec3 pc = c.convention == CameraCalibration::Convention::rotationTranslation
                            ? in.rotation.apply(ps - c.extrinsicTranslation)
                            : in.rotation.apply(ps);
        const auto uv = c.projectF(pc);
        if (!uv) continue;
        // A pixel just under the width can round up to the width itself as a float, which would be
        // one column too far. The clamp prevents that: for a width of 320, 319.75 becomes 319.5,
        // still in pixel column 319.
        out.push_back({i, std::min(float(uv->first), float(c.width - 0.5)),
                       std::min(float(uv->second), float(c.height - 0.5)), float(d2)});
        const int64_t cu = int64_t(uv->first) / z, cv = int64_t(uv->second) / z;
        // Splat radius in cells, at most 12. A negative setting asks for the size the point
        // spacing has at that distance: focal 2000, spacing 0.05, distance 20 and z = 1 give ⌊100
        // / 20⌋ = 5, and z = 4 gives 1. Distances under 0.2 count as 0.2, so the divisor cannot
        // reach zero.
        int64_t rho = in.splat >= 0 ? std::min<int64_t>(12, in.splat)
                                    : std::min<int64_t>(12, int64_t(std::floor(in.focal * in.spacing /
                                                                                 (std::max(0.2, std::sqrt(d2)) * z))));
        for (int64_t b = -rho; b <= rho; ++b)
            for (int64_t a = -rho; a <= rho; ++a) {
                // The square of (2ρ + 1)² cells is clipped at the grid's borders; without the test
                // below, a column past the right edge would land in the next row.
                const int64_t col = cu + a, row = cv + b;
                if (col < 0 || row < 0 || col >= wd || row >= hd) continue;
                // Taking the minimum makes the map independent of the order of the points, which
                // is why maps built by separate workers can be merged afterwards.
                depth[size_t(row * wd + col)] = std::min(depth[size_t(row * wd + col)], float(d2));
            }
    }
    return out;
}

std::vector<float> refEdges(const std::vector<float>& merged, int64_t wd, int64_t hd) {
    std::vector<float> w(merged.size());
    for (int64_t row = 0; row < hd; ++row)
        for (int64_t col = 0; col < wd; ++col) {
            // True when the square of radius r around the cell holds an empty cell or leaves the
            // grid. The bounds are tested first, so merged is not read outside its range.
            auto hole = [&](int r) {
                for (int64_t y = row - r; y <= row + r; ++y)
                    for (int64_t x = col - r; x <= col + r; ++x)
                        if (y < 0 || x < 0 || y >= hd || x >= wd || merged[size_t(y * wd + x)] == kEmptyDepth)
                            return true;
                return false;
            };
            // The narrow square comes first: a hole in it is also in the wide one, and the cell
            // must get the lower weight.
            w[size_t(row * wd + col)] = hole(1) ? 0.05f : (hole(2) ? 0.4f : 1.0f);
        }
    return w;
}

// The accumulation of one entry, the rules read from top to bottom.
void refAccumulate(const RefEntry& e, const AccumulationInput& in, const std::vector<float>& merged,
                   const std::vector<float>& edges, int64_t z, int64_t wd, PointSums& s,
                   std::array<int64_t, 4>& count) {
    const CameraCalibration& cal = *in.calib;
    // Taken from the stored, clamped pixel, while the splat used the unclamped one. Both give the
    // same cell, since the clamp only moves a position within the last column or row.
    const int64_t c = (int64_t(e.v) / z) * wd + int64_t(e.u) / z;
    const int32_t i = e.i;
    // Points below onlyFrom are passed over before any counter moves, so they do not show up as
    // refusals either.
    if (in.onlyFrom > 0 && i < in.onlyFrom) return;
    // The default rmax is the largest double and means no limit; its square would be infinite, so
    // the test is passed over then. Pixels outside the circle count as outliers.
    if (in.rmax < 1e308 && std::pow(e.u - cal.cx, 2) + std::pow(e.v - cal.cy, 2) > in.rmax * in.rmax) {
        ++count[3];
        return;
    }
    const double d = std::sqrt(double(e.d2));
    // Refuses points seen at too flat an angle: dz / d is the sine of the angle below the
    // horizontal, compared here without a division. With a sine limit of 0.5, a point 1 below the
    // camera and 3 away gives 1.5 > 1 and is refused. Points less than 0.3 below or less than 0.3
    // away are exempt.
    if (in.minElev > 0) {
        const double dz = in.camZ - in.z[i];
        if (dz > 0.3 && e.d2 > 0.09f && d * in.sinMinElev > dz) {
            ++count[3];
            return;
        }
    }
    // The ratio and margin leave room for the depth spread within a cell. With 1.18 and 0.3, a
    // nearest point at distance 2 hides what lies beyond 2.66. An empty cell hides nothing.
    if (in.occlusion && merged[size_t(c)] != kEmptyDepth &&
        d > std::sqrt(double(merged[size_t(c)])) * in.occlRatio + in.occlMargin) {
        ++count[0];
        return;
    }
    // An entry without a sample leaves quietly: it is in none of the four counters.
    const auto rgb = in.image->sampleBilinear(e.u, e.v, cal.width, cal.height);
    if (!rgb) return;
    const auto [r, g, b] = *rgb;
    const double mu = (r + g + b) / 3, mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // Sky is either nearly white with little spread between the channels, or clearly blue. The
    // blue (60, 90, 160) passes the second test: 160 is above 130 and above 60 + 40, and the mean
    // is 103. These tests and the dark one use the picture's raw colour, before the gain.
    if ((mu > 225 && mx - mn < 22) || (b > 130 && b > r + 40 && mu > 80)) {
        ++count[1];
        return;
    }
    if (mu < 15) {
        ++count[2];
        return;
    }
    // Only now does the gain apply, with each channel capped at 255 so that the cast to a byte in
    // keepBest stays in range.
    const double a = in.gain;
    const double cc[3] = {std::min(r * a, 255.0), std::min(g * a, 255.0), std::min(b * a, 255.0)};
    // The comparison is strict, so of two equal weights the earlier frame's colour stays; the
    // units must visit a point's frames in order to agree. The casts cut the fraction off: 119.9
    // is stored as 119.
    auto keepBest = [&](float w) {
        if (w > s.best[size_t(i)]) {
            s.best[size_t(i)] = w;
            s.bestR[size_t(i)] = uint8_t(cc[0]);
            s.bestG[size_t(i)] = uint8_t(cc[1]);
            s.bestB[size_t(i)] = uint8_t(cc[2]);
        }
    };
    if (in.finalPass) {
        // Counted before the comparison with the prior, so an entry refused as an outlier still
        // counts as seen. The sum is made in int and cut at 65000, which keeps the 16-bit counter
        // from wrapping.
        s.seen[size_t(i)] = uint16_t(std::min(65000, s.seen[size_t(i)] + 1));
        if (s.hasPrior[size_t(i)] && !in.photo) {
            const double p[3] = {double(s.priorR[size_t(i)]), double(s.priorG[size_t(i)]), double(s.priorB[size_t(i)])};
            // The comparison has two parts: the largest difference in a channel's share of the
            // colour, which ignores brightness, and the largest plain difference. A floor of 1 on
            // the sums keeps a black colour from dividing by zero.
            const double Sc = std::max(cc[0] + cc[1] + cc[2], 1.0), Sp = std::max(p[0] + p[1] + p[2], 1.0);
            double chi = 0, lambda = 0;
            for (int k = 0; k < 3; ++k) {
                chi = std::max(chi, std::fabs(cc[k] / Sc - p[k] / Sp));
                lambda = std::max(lambda, std::fabs(cc[k] - p[k]));
            }
            // The share limit works out at about 0.052. Against a prior of (10, 250, 0), the
            // colour (200, 40, 90) differs in green share by 0.84, which scales to 643, far above
            // 40.
            if (3 * 255 * chi > 40 || lambda > 110) {
                ++count[3];
                // An outlier adds nothing to the sums but may still become the point's best
                // colour, so a point whose entries all disagree with its prior is not left without
                // one. Its weight uses distance and sharpness only.
                keepBest(float(1 / (e.d2 + 0.25f)) * in.sharp);
                return;
            }
            s.consistent[size_t(i)] = uint16_t(std::min(65000, s.consistent[size_t(i)] + 1));
        }
    }
    // Favours mid-tones: 1 at a mean of 127.5, falling to about 0.044 at 0 or 255. The mean is the
    // one taken before the gain.
    const float phi = in.mertens ? float(std::exp(-std::pow(mu / 255 - 0.5, 2) / 0.08)) : 1.0f;
    // Fades the picture's rim. For fx = 110, L is 151.8 pixels: the factor is 1 up to 0.85 L ≈ 129
    // from the centre, falls linearly, and stays at 0.1 from about 149.5 outwards.
    const double L = 1.38 * cal.fx, rp = std::hypot(e.u - cal.cx, e.v - cal.cy), tau = (L - rp) / (0.15 * L);
    const float lam = tau >= 1 ? 1.0f : (tau >= 0.1 ? float(tau) : 0.1f);
    // The factors are multiplied in float, in this order. Reordering them or widening to double
    // could change the last bit, and the sums are compared bit for bit.
    float w = (1.0f / (e.d2 + 0.25f)) * in.sharp * phi * edges[size_t(c)] * lam;
    s.sumR[size_t(i)] += float(cc[0]) * w;
    s.sumG[size_t(i)] += float(cc[1]) * w;
    s.sumB[size_t(i)] += float(cc[2]) * w;
    s.sumW[size_t(i)] += w;
    if (in.finalPass) keepBest(w);
}

// ---- a small scene --------------------------------------------------------

struct Scene {
    CameraCalibration cal;
    std::vector<float> x, y, z;
    std::shared_ptr<ImageColorizer::Decoded> image;
    Scene() {
        cal.fx = cal.fy = 110;
        // The centre is off the middle and fractional, so an error that swaps or mirrors the axes
        // does not go unnoticed by symmetry.
        cal.cx = 161.3;
        cal.cy = 118.7;
        cal.k1 = 0.02;
        cal.k2 = -0.004;
        cal.width = 320;
        cal.height = 240;
        cal.convention = CameraCalibration::Convention::rotationTranslation;
        cal.extrinsicTranslation = Vec3(0.05, -0.02, 0.1);
        // A fixed seed, so that every Scene built holds the same points.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> a(-6, 6), d(1, 12);
        // Walls of points with nearer clutter in front of part of them.
        for (int k = 0; k < 9000; ++k) {
            x.push_back(a(rng));
            y.push_back(a(rng));
            // Every third point is pulled in to 0.4 to 4.8, in front of many of those at 1 to 12,
            // so the occlusion test has something to refuse.
            z.push_back(k % 3 == 0 ? d(rng) * 0.4f : d(rng));
        }
        auto pic = testpics::pattern(320, 240, 2);
        // The value 6 is below the dark limit of 15, so points landing here feed the dark counter.
        for (int py = 100; py < 140; ++py)  // a dark patch
            for (int px = 20; px < 90; ++px) pic.at(px, py)[0] = pic.at(px, py)[1] = pic.at(px, py)[2] = 6;
        image = std::make_shared<ImageColorizer::Decoded>(320, 240, pic.rgb);
        image->keepLandscape = true;
    }
};

struct FrameSetup {
    ProjectionInput proj;
    AccumulationInput acc;
};

// The result holds plain pointers into the scene, its calibration and its picture; the scene must
// outlive it and its vectors must not grow meanwhile.
FrameSetup frameSetup(const Scene& s, const SE3& pose, const Mat3& R, int64_t splat, int64_t frameIndex) {
    FrameSetup f;
    f.proj.x = s.x.data();
    f.proj.y = s.y.data();
    f.proj.z = s.z.data();
    f.proj.worldToSensor = pose.inverse();
    // The camera centre in world coordinates is the extrinsic translation moved by the pose. A
    // point there becomes zero once refProject has subtracted the translation, so distances and
    // projection share one origin.
    f.proj.centre = pose.apply(s.cal.extrinsicTranslation);
    f.proj.rotation = R;
    f.proj.calib = &s.cal;
    // Some points lie farther than 10 away, so the range test refuses a few as well.
    f.proj.range2 = 10.0 * 10.0;
    f.proj.splat = splat;
    f.proj.focal = splatFocal(s.cal);
    f.acc.calib = &s.cal;
    f.acc.image = s.image.get();
    f.acc.x = s.x.data();
    f.acc.y = s.y.data();
    f.acc.z = s.z.data();
    f.acc.points = int64_t(s.x.size());
    f.acc.camZ = f.proj.centre.z;
    // A gain above 1 makes the cap at 255 matter: a channel of 240 would otherwise become 264.
    f.acc.gain = 1.1;
    f.acc.sharp = 0.9f;
    f.acc.frameIndex = frameIndex;
    return f;
}

std::vector<int32_t> allIndices(int64_t n, bool shuffled) {
    std::vector<int32_t> c(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) c[size_t(i)] = int32_t(i);
    // The generator is made anew with the same seed on each call, so the units and the reference
    // receive the same shuffled list. Shuffling keeps point order and candidate order apart, and a
    // mix-up between them shows.
    if (shuffled) std::shuffle(c.begin(), c.end(), std::mt19937(11));
    return c;
}

// Runs two frames (the second final, with priors on a third of the points)
// through the units with T workers.
struct UnitsRun {
    PointSums sums;
    // Refusals of both frames and all workers: occlusion, sky, dark, outlier.
    std::array<int64_t, 4> counters{};
    std::vector<std::vector<float>> merged, edges;
    // One map per frame, keyed by point, so that the comparison does not depend on which worker
    // made an entry.
    std::vector<std::map<int32_t, std::array<float, 3>>> entries;
    std::vector<std::vector<int32_t>> candidateOrder;  // the projected points as inCandidateOrder visits them
    explicit UnitsRun(int64_t n) : sums(n) {}
};

// Priors for every third point. The byte casts wrap, for instance 39 · 7 = 273 gives 17, which
// spreads the colours so that some agree with the picture and others do not. A run and its
// reference must both start from these same priors.
void seedPriors(PointSums& s) {
    for (size_t i = 0; i < s.hasPrior.size(); i += 3) {
        s.hasPrior[i] = 1;
        s.priorR[i] = uint8_t(i * 7);
        s.priorG[i] = uint8_t(i * 13);
        s.priorB[i] = 120;
    }
}

const std::vector<SE3> kPoses{{expSO3(Vec3(0.05, -0.1, 0.02)), Vec3(0.1, 0.2, -0.3)},
                              {expSO3(Vec3(-0.08, 0.15, 0.3)), Vec3(-0.4, 0.1, 0.5)}};

UnitsRun runUnits(const Scene& sc, int T, bool oneBlockEach, int64_t splat) {
    UnitsRun run(int64_t(sc.x.size()));
    seedPriors(run.sums);
    // The grid and the entries serve both frames, as in a real run, so anything left over from the
    // first frame would show up in the second.
    DepthGrid grid(sc.cal.width, sc.cal.height, 4, T);
    FrameEntries e;
    for (int f = 0; f < 2; ++f) {
        FrameSetup fs = frameSetup(sc, kPoses[size_t(f)], sc.cal.R().transpose(), splat, f);
        fs.acc.finalPass = f == 1;
        e.candidates = allIndices(int64_t(sc.x.size()), true);
        // Comes after the candidates are set and before any worker starts, since it splits that
        // list among the workers.
        e.plan(T, oneBlockEach);
        // runWorkers returns only when all workers are done, and the steps rely on it: merging
        // reads every worker's slice, the edge weights read neighbouring merged cells, and the
        // accumulation reads both grids.
        runWorkers(T, [&](int k) { projectCandidates(k, fs.proj, e, grid); });
        std::map<int32_t, std::array<float, 3>> got;
        for (int k = 0; k < T; ++k)
            for (int64_t j = e.offsets[size_t(k)]; j < e.offsets[size_t(k)] + e.counts[size_t(k)]; ++j)
                got[e.index[size_t(j)]] = {e.u[size_t(j)], e.v[size_t(j)], e.d2[size_t(j)]};
        run.entries.push_back(got);
        std::vector<int32_t>& order = run.candidateOrder.emplace_back();
        e.inCandidateOrder([&](int64_t b, int64_t end) {
            for (int64_t j = b; j < end; ++j) order.push_back(e.index[size_t(j)]);
        });
        // Each worker's map equals the reference over that worker's blocks.
        const int64_t n = int64_t(e.candidates.size()), blocks = (n + e.block - 1) / e.block;
        for (int k = 0; k < T; ++k) {
            std::vector<int64_t> mine;
            // Worker k owns blocks k, k + T and so on. With 9000 candidates in blocks of 2048
            // there are five blocks, so of eight workers the last three have none, and their
            // slices must come out entirely empty.
            for (int64_t b = k; b < blocks; b += T)
                for (int64_t j = b * e.block; j < std::min(n, b * e.block + e.block); ++j) mine.push_back(j);
            std::vector<float> depth;
            refProject(e.candidates, mine, fs.proj, grid.z, grid.wd, grid.hd, depth);
            EXPECT_EQ(0, std::memcmp(depth.data(), grid.slices.data() + size_t(k) * size_t(grid.cells),
                                     depth.size() * sizeof(float)))
                << "worker " << k << " of " << T;
        }
        runWorkers(T, [&](int k) { mergeDepth(k, grid); });
        runWorkers(T, [&](int k) { depthEdges(k, grid); });
        // Copies are needed, as the next frame overwrites the grid.
        run.merged.push_back(grid.merged);
        run.edges.push_back(grid.edges);
        runWorkers(T, [&](int k) { accumulateFrame(k, fs.acc, e, grid, run.sums); });
        for (const auto& c : e.counters)
            for (int q = 0; q < 4; ++q) run.counters[size_t(q)] += c[size_t(q)];
    }
    return run;
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    // Compares bytes, not values: 0 and −0 differ, and equal NaN patterns match. The length is
    // checked first, so memcmp stays within both vectors.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(WorldUnits, UnitsMatchTheSingleThreadedReference) {
    const Scene sc;
    // One cell per point, the radius adapted to the distance, and a fixed square of 5 × 5 cells.
    for (int64_t splat : {int64_t(0), int64_t(-1), int64_t(2)}) {
        // The reference: every candidate in list order, one depth map.
        PointSums ref(int64_t(sc.x.size()));
        seedPriors(ref);
        std::array<int64_t, 4> refCount{};
        std::vector<std::vector<float>> refMerged, refEdgesV;
        std::vector<std::map<int32_t, std::array<float, 3>>> refEntries;
        std::vector<std::vector<int32_t>> refOrder;
        for (int f = 0; f < 2; ++f) {
            FrameSetup fs = frameSetup(sc, kPoses[size_t(f)], sc.cal.R().transpose(), splat, f);
            fs.acc.finalPass = f == 1;
            const auto cand = allIndices(int64_t(sc.x.size()), true);
            std::vector<int64_t> all(cand.size());
            std::iota(all.begin(), all.end(), 0);
            std::vector<float> depth;
            // A scale of 4 on the 320 × 240 view gives the grid of 80 × 60 cells used here.
            const auto entries = refProject(cand, all, fs.proj, 4, 80, 60, depth);
            const auto edges = refEdges(depth, 80, 60);
            std::map<int32_t, std::array<float, 3>> m;
            std::vector<int32_t>& order = refOrder.emplace_back();
            for (const auto& en : entries) {
                order.push_back(en.i);
                m[en.i] = {en.u, en.v, en.d2};
                refAccumulate(en, fs.acc, depth, edges, 4, 80, ref, refCount);
            }
            refEntries.push_back(m);
            refMerged.push_back(depth);
            refEdgesV.push_back(edges);
        }
        // Without enough entries, and without each refusal occurring at least once, the
        // comparisons below could pass while testing nothing.
        ASSERT_GT(refEntries[1].size(), 2000u);
        for (int q = 0; q < 4; ++q) EXPECT_GT(refCount[size_t(q)], 0) << "counter " << q << " never exercised";

        // These pairs cover one worker, more workers than blocks, and one block per worker, so a
        // result that depends on how the work is shared out fails for at least one of them.
        for (const auto& [T, blocs0] : std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {8, false}, {8, true}, {3, true}}) {
            SCOPED_TRACE("T=" + std::to_string(T) + (blocs0 ? " blocs 0" : "") + " splat " + std::to_string(splat));
            const UnitsRun run = runUnits(sc, T, blocs0, splat);
            EXPECT_EQ(run.entries, refEntries);
            EXPECT_EQ(run.candidateOrder, refOrder);
            for (int f = 0; f < 2; ++f) {
                EXPECT_TRUE(sameBits(run.merged[size_t(f)], refMerged[size_t(f)]));
                EXPECT_TRUE(sameBits(run.edges[size_t(f)], refEdgesV[size_t(f)]));
            }
            EXPECT_EQ(run.counters, refCount);
            const PointSums& s = run.sums;
            // Float addition depends on its order, so equal bits also show that each point
            // received its frames in the same order as the reference.
            EXPECT_TRUE(sameBits(s.sumR, ref.sumR) && sameBits(s.sumG, ref.sumG) && sameBits(s.sumB, ref.sumB) &&
                        sameBits(s.sumW, ref.sumW));
            EXPECT_TRUE(sameBits(s.best, ref.best) && sameBits(s.bestR, ref.bestR) && sameBits(s.bestG, ref.bestG) &&
                        sameBits(s.bestB, ref.bestB));
            EXPECT_TRUE(sameBits(s.seen, ref.seen) && sameBits(s.consistent, ref.consistent));
        }
    }
}

// One frame's final pass, all its candidates or those a memo keeps.
struct FinalPass {
    std::vector<float> merged, edges;
    PointSums sums;
    std::array<int64_t, 4> counters{};
    int64_t kept = 0;
    explicit FinalPass(int64_t n) : sums(n) {}
};

// The setup is taken by value because the final flag is set on it below; the caller's copy stays
// as it was.
FinalPass finalPass(const Scene& sc, FrameSetup fs, const std::vector<int32_t>& cand, int T, const FrameMemo* memo) {
    FinalPass out(int64_t(sc.x.size()));
    seedPriors(out.sums);
    DepthGrid grid(sc.cal.width, sc.cal.height, 4, T);
    FrameEntries e;
    e.candidates = cand;
    // This points into the memo, which has to live until the projection is done. Null projects
    // every candidate.
    e.skip = memo ? memo->skip.data() : nullptr;
    e.plan(T, false);
    runWorkers(T, [&](int k) { projectCandidates(k, fs.proj, e, grid); });
    runWorkers(T, [&](int k) { mergeDepth(k, grid); });
    runWorkers(T, [&](int k) { depthEdges(k, grid); });
    fs.acc.finalPass = true;
    runWorkers(T, [&](int k) { accumulateFrame(k, fs.acc, e, grid, out.sums); });
    for (const auto& c : e.counters)
        for (int q = 0; q < 4; ++q) out.counters[size_t(q)] += c[size_t(q)];
    out.kept = e.kept();
    out.merged = grid.merged;
    out.edges = grid.edges;
    return out;
}

// What the first pass notes of a frame lets the final pass leave candidates
// out and still find the same depth grid, sums and counters, with the usual
// occlusion and with one that refuses a cell's own nearest point (which must
// stay for the cell's depth).
TEST(WorldUnits, MemoLeavesTheFinalPassAsItWas) {
    const Scene sc;
    const int64_t n = int64_t(sc.x.size());
    const auto cand = allIndices(n, true);
    struct Case {
        const char* name;
        double ratio, margin;
        bool darkLeftOut;  // else hidden first
    };
    // With the second pair a cell's nearest point is itself refused once d > 0.97 d + 0.15, that
    // is beyond a distance of 5. Dropping such a point would change the cell's depth, so the memo
    // has to keep it.
    for (const Case& c : {Case{"usual occlusion", 1.18, 0.3, true}, Case{"below the nearest depth", 0.97, 0.15, false}})
        for (int T : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", T=" + std::to_string(T));
            FrameSetup fs = frameSetup(sc, kPoses[0], sc.cal.R().transpose(), 0, 0);
            fs.acc.occlRatio = c.ratio;
            fs.acc.occlMargin = c.margin;
            DepthGrid grid(sc.cal.width, sc.cal.height, 4, T);
            FrameEntries e;
            e.candidates = cand;
            // Makes the projection and the accumulation leave the notes that frameMemo reads; both
            // must have run before it is called.
            e.record = true;
            e.plan(T, false);
            runWorkers(T, [&](int k) { projectCandidates(k, fs.proj, e, grid); });
            runWorkers(T, [&](int k) { mergeDepth(k, grid); });
            runWorkers(T, [&](int k) { depthEdges(k, grid); });
            PointSums first(n);
            // Only the copy is marked as a first pass, so fs can go unchanged to both final passes
            // below.
            AccumulationInput firstPass = fs.acc;
            firstPass.finalPass = false;
            runWorkers(T, [&](int k) { accumulateFrame(k, firstPass, e, grid, first); });
            const FrameMemo memo = frameMemo(e);
            EXPECT_EQ(memo.candidates, n);
            EXPECT_GT(memo.refused[0], 0);  // hidden points left out
            EXPECT_EQ(memo.refused[2] > 0, c.darkLeftOut);

            const FinalPass all = finalPass(sc, fs, cand, T, nullptr), left = finalPass(sc, fs, cand, T, &memo);
            EXPECT_LT(left.kept, all.kept);
            // Nothing may vanish: each entry is either made by the shortened pass or accounted for
            // in the memo. The same balance must hold for each refusal counter below.
            EXPECT_EQ(left.kept + memo.entries, all.kept);
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(left.counters[size_t(q)] + memo.refused[size_t(q)], all.counters[size_t(q)]) << "counter " << q;
            // The depth grid may not change at all, since the occlusion tests and edge weights of
            // the remaining candidates depend on it.
            EXPECT_TRUE(sameBits(left.merged, all.merged));
            EXPECT_TRUE(sameBits(left.edges, all.edges));
            const PointSums &a = all.sums, &b = left.sums;
            EXPECT_TRUE(sameBits(a.sumR, b.sumR) && sameBits(a.sumG, b.sumG) && sameBits(a.sumB, b.sumB) &&
                        sameBits(a.sumW, b.sumW));
            EXPECT_TRUE(sameBits(a.best, b.best) && sameBits(a.bestR, b.bestR) && sameBits(a.seen, b.seen) &&
                        sameBits(a.consistent, b.consistent));
        }
}

// The cell lookup's shifts against the plain quotient of the floor, for
// power-of-two scales and others, either side of zero.
TEST(WorldUnits, CellLookupIsTheQuotientOfTheFloor) {
    for (int64_t zscale : {1, 2, 3, 4, 5, 8, 32}) {
        const DepthGrid g(640, 480, zscale, 1);
        // Negative pixels must round towards zero as the division does: −5 / 4 is −1, while a
        // shift would give −2. Scales 3 and 5 take the division throughout.
        for (int64_t p = -70; p <= 70; ++p) ASSERT_EQ(g.cellCoord(p), p / zscale) << p << " / " << zscale;
        // The negative fractions tell a floor from a plain cast: at scale 1, −0.25 belongs to
        // column −1, where a cast would give 0.
        for (float u : {-5.5f, -1.0f, -0.25f, 0.0f, 0.75f, 7.99f, 8.0f, 639.5f})
            for (float v : {-3.5f, 0.5f, 31.9f, 479.5f})
                EXPECT_EQ(g.cellOf(u, v), (int64_t(std::floor(v)) / zscale) * g.wd + int64_t(std::floor(u)) / zscale)
                    << u << " " << v << " / " << zscale;
    }
}

// The samples by fixed steps are the picture's own bit for bit, in each of
// its orientations, inside, along the last column and row and outside.
TEST(WorldUnits, ViewSamplerIsThePicturesSampler) {
    struct Case {
        const char* name;
        int w, h;              // as stored
        int64_t viewW, viewH;  // the calibrated view
        bool flip180, keepLandscape, upright;
    };
    const std::vector<Case> cases{
        {"as stored", 40, 30, 40, 30, false, true, false},
        {"landscape turned to portrait", 40, 30, 30, 40, false, false, false},
        {"turned by 180 degrees", 30, 40, 30, 40, true, false, false},
        {"upright landscape", 40, 30, 40, 30, false, false, true},
        {"too small for steps", 1, 5, 1, 5, false, false, false},
    };
    std::vector<double> at;
    for (double t = -1.5; t < 42; t += 0.37) at.push_back(t);
    // The last column or row of the 30 and 40 pixel sides, with values just before and after, is
    // where the sampler changes between its two ways of reading. 1e300 does not fit an integer, so
    // it has to be turned away before the cast.
    for (double t : {0.0, 28.999, 29.0, 29.5, 38.999, 39.0, 39.999, 40.0, 1e300}) at.push_back(t);
    // NaN fails every comparison. The sampler's range test is written as a negated "inside", so
    // NaN goes to the picture's own sampler and is never cast.
    at.push_back(std::numeric_limits<double>::quiet_NaN());
    for (const Case& c : cases) {
        ImageColorizer::Decoded image(c.w, c.h, testpics::pattern(c.w, c.h, 3).rgb);
        image.flip180 = c.flip180;
        image.keepLandscape = c.keepLandscape;
        image.upright = c.upright;
        // Built only once the orientation flags are set, since the first pixel and the steps it
        // keeps depend on them.
        const ViewSampler sample(image, c.viewW, c.viewH);
        int64_t inside = 0;
        for (double u : at)
            for (double v : at) {
                const auto want = image.sampleBilinear(u, v, c.viewW, c.viewH);
                const auto got = sample(u, v);
                ASSERT_EQ(got.has_value(), want.has_value()) << c.name << " " << u << " " << v;
                if (!want) continue;
                ++inside;
                EXPECT_EQ(0, std::memcmp(got->data(), want->data(), sizeof(*want))) << c.name << " " << u << " " << v;
            }
        // Guards against a case in which every position falls outside and no sample is compared.
        EXPECT_GT(inside, 20) << c.name;
    }
}

TEST(WorldUnits, BlockPlans) {
    FrameEntries e;
    e.candidates.assign(10, 0);
    // ⌈10 / 4⌉ = 3 candidates per block, which leaves one for the last worker.
    e.plan(4, true);
    EXPECT_EQ(e.block, 3);
    EXPECT_EQ(e.offsets, (std::vector<int64_t>{0, 3, 6, 9, 10}));
    e.candidates.assign(5000, 0);
    e.plan(2, false);
    EXPECT_EQ(e.block, 2048);
    // The 5000 candidates make blocks of 2048, 2048 and 904. Worker 0 has the first and third,
    // 2952 in all, and worker 1 the second.
    EXPECT_EQ(e.offsets, (std::vector<int64_t>{0, 2048 + 904, 5000}));
    DepthGrid small(40, 30, 4, 2);
    // 40 / 4 and 30 / 4 give fewer than 16 cells, so both sides are raised to the minimum of 16.
    // The scale itself is held between 1 and 32, as the last two checks show.
    EXPECT_EQ(small.wd, 16);
    EXPECT_EQ(small.hd, 16);
    DepthGrid wide(4000, 3000, 4, 1);
    EXPECT_EQ(wide.wd, 1000);
    EXPECT_EQ(DepthGrid(400, 300, 0, 1).wd, 400);
    EXPECT_EQ(DepthGrid(4000, 3000, 100, 1).z, 32);
}

TEST(WorldUnits, ProjectionEdgeCases) {
    // A camera looking along +Z from the origin; no distortion.
    CameraCalibration cal;
    cal.fx = cal.fy = 100;
    cal.cx = 300;
    cal.cy = 50;
    cal.width = 320;
    cal.height = 100;
    std::vector<float> x, y, z;
    auto add = [&](double px, double py, double pz) {
        x.push_back(float(px));
        y.push_back(float(py));
        z.push_back(float(pz));
        return int32_t(x.size() - 1);
    };
    const int32_t atRange = add(0, 0, 5);    // d² = r² exactly
    const int32_t beyond = add(0, 0, 5.001);  // past the range
    // Lands at u = 300 + 100·θ with θ chosen for u in (319.5, 320).
    const double theta = 0.1975;
    // The pixel's offset grows with the angle, not its tangent, so the point lands at u = 300 +
    // 19.75 = 319.75 and is stored clamped, as 319.5.
    const int32_t edge = add(std::tan(theta) * 2, 0, 2);
    ProjectionInput in;
    in.x = x.data();
    in.y = y.data();
    in.z = z.data();
    in.calib = &cal;
    in.range2 = 25;
    std::map<int64_t, int64_t> filledBy;
    for (int64_t splat : {0, 3, 12, 20}) {
        DepthGrid g(cal.width, cal.height, 4, 1);
        FrameEntries e;
        e.candidates = {atRange, beyond, edge};
        e.plan(1, false);
        in.splat = splat;
        projectCandidates(0, in, e, g);
        ASSERT_EQ(e.counts[0], 2);
        EXPECT_EQ(e.index[0], atRange);
        EXPECT_EQ(e.index[1], edge);
        EXPECT_EQ(e.u[1], 319.5f);
        int64_t filled = 0;
        for (int64_t c = 0; c < g.cells; ++c) filled += g.slices[size_t(c)] < kEmptyDepth;
        filledBy[splat] = filled;
    }
    EXPECT_EQ(filledBy[0], 2);  // each point its own cell
    // The first point's 7 × 7 square lies wholly inside the grid of 80 × 25 cells. The second
    // point's square is cut at the right edge and mostly overlaps it, hence a lower bound.
    EXPECT_GE(filledBy[3], 49);
    EXPECT_GT(filledBy[12], filledBy[3]);
    EXPECT_EQ(filledBy[20], filledBy[12]);  // capped
    // Adaptive radius: a near point splats wider than a far one, capped at 12.
    auto radius = [&](double dist) {
        // One point on the axis at scale 1 fills 2ρ + 1 cells of its column, so the radius can be
        // read back from the count.
        std::vector<float> px{0}, py{0}, pz{float(dist)};
        ProjectionInput p = in;
        p.x = px.data();
        p.y = py.data();
        p.z = pz.data();
        p.range2 = 1e6;
        p.splat = -1;
        p.focal = 2000;
        // Moves the point into column 160, the one counted below. This changes the calibration
        // shared with the checks above, which have finished by now.
        cal.cx = 160;
        DepthGrid g(cal.width, cal.height, 1, 1);
        FrameEntries e;
        e.candidates = {0};
        e.plan(1, false);
        projectCandidates(0, p, e, g);
        int64_t filled = 0;
        for (int64_t r = 0; r < g.hd; ++r) filled += g.slices[size_t(r * g.wd + 160)] < kEmptyDepth;
        return (filled - 1) / 2;
    };
    EXPECT_EQ(radius(0.1), 12);  // 2000·0.05/0.2 = 500 → cap
    EXPECT_EQ(radius(20), 5);    // ⌊100/20⌋
    EXPECT_EQ(radius(60), 1);
}

TEST(WorldUnits, EdgeWeightsAtBordersAndHoles) {
    DepthGrid g(64, 64, 4, 1);  // 16 × 16 cells
    // The merged grid is filled by hand, so depthEdges is tested without any projection or merging
    // before it.
    std::fill(g.merged.begin(), g.merged.end(), 1.0f);
    g.merged[10 * 16 + 10] = kEmptyDepth;
    depthEdges(0, g);
    auto w = [&](int row, int col) { return g.edges[size_t(row * 16 + col)]; };
    EXPECT_EQ(w(0, 5), 0.05f);   // 3 × 3 leaves the grid
    EXPECT_EQ(w(5, 15), 0.05f);
    EXPECT_EQ(w(5, 1), 0.4f);    // 5 × 5 leaves the grid
    EXPECT_EQ(w(5, 5), 1.0f);
    EXPECT_EQ(w(9, 9), 0.05f);   // next to the hole
    EXPECT_EQ(w(8, 10), 0.4f);   // two cells from it
    EXPECT_EQ(w(10, 10), 0.05f);
}

// One point seen through a solid-colour picture.
struct OnePoint {
    CameraCalibration cal;
    // Two points at the same place, so both fall into one cell with equal distances and neither
    // hides the other.
    std::vector<float> x{0, 0}, y{0, 0}, z{3, 3};
    std::shared_ptr<ImageColorizer::Decoded> image;
    DepthGrid grid{64, 48, 4, 1};
    FrameEntries e;
    PointSums sums{2};
    AccumulationInput in;
    OnePoint(uint8_t r, uint8_t g, uint8_t b) {
        cal.fx = cal.fy = 40;
        cal.cx = 32;
        cal.cy = 24;
        cal.width = 64;
        cal.height = 48;
        image = std::make_shared<ImageColorizer::Decoded>(64, 48, testpics::solid(64, 48, r, g, b).rgb);
        image->keepLandscape = true;
        e.candidates = {0, 1};
        e.plan(1, false);
        ProjectionInput p;
        p.x = x.data();
        p.y = y.data();
        p.z = z.data();
        p.calib = &cal;
        // Projection, merging and edge weights are done once here, so a test can still change the
        // inputs, sums or entries before run accumulates them.
        projectCandidates(0, p, e, grid);
        mergeDepth(0, grid);
        depthEdges(0, grid);
        in.calib = &cal;
        in.image = image.get();
        in.x = x.data();
        in.y = y.data();
        in.z = z.data();
        in.points = 2;
    }
    std::array<int64_t, 4> run() {
        accumulateFrame(0, in, e, grid, sums);
        return e.counters[0];
    }
};

TEST(WorldUnits, SkyDarkAndCaps) {
    struct Case {
        uint8_t r, g, b;
        std::array<int64_t, 4> counters;
    };
    // Both points see the same colour, so a refusal counts 2. The rows sit on either side of the
    // limits for sky and dark.
    const std::vector<Case> cases{
        {236, 215, 227, {0, 2, 0, 0}},  // mean 226, spread 21: grey sky
        {237, 215, 226, {0, 0, 0, 0}},  // spread 22: a colour
        {60, 90, 160, {0, 2, 0, 0}},    // clear blue sky
        {15, 15, 15, {0, 0, 0, 0}},     // mean 15 is not dark
        {14, 15, 15, {0, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        OnePoint p(c.r, c.g, c.b);
        EXPECT_EQ(p.run(), c.counters) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(p.sums.sumW[0] > 0, (c.counters == std::array<int64_t, 4>{}));
    }
    // Counts stop at 65000; points below onlyFrom stay as they were.
    OnePoint p(120, 100, 80);
    // One step below the cap, next to a counter already at it: the first must stop at 65000 and
    // the second must not move.
    p.sums.seen[1] = 64999;
    p.sums.consistent[1] = 65000;
    p.sums.hasPrior[1] = 1;
    // The prior equals the picture's colour, so the entry agrees with it and reaches the
    // consistent counter.
    p.sums.priorR[1] = 120;
    p.sums.priorG[1] = 100;
    p.sums.priorB[1] = 80;
    p.in.onlyFrom = 1;
    p.run();
    p.run();
    EXPECT_EQ(p.sums.sumW[0], 0.0f);
    EXPECT_EQ(p.sums.seen[0], 0);
    EXPECT_EQ(p.sums.seen[1], 65000);
    EXPECT_EQ(p.sums.consistent[1], 65000);
    EXPECT_GT(p.sums.sumW[1], 0.0f);
    EXPECT_EQ(p.sums.bestR[1], 120);
    // An incidence circle that leaves the centre out makes an outlier.
    OnePoint q(120, 100, 80);
    // The entry is moved by hand after the projection: 60 is 28 pixels from the centre at 32,
    // outside the circle of 10. The other point stays at the centre, so just one outlier is
    // counted.
    q.e.u[0] = 60;  // away from the centre
    q.in.rmax = 10;
    EXPECT_EQ(q.run(), (std::array<int64_t, 4>{0, 0, 0, 1}));
}

// Photo mode: the weight is the edge weight over distance and time apart
// (0.75 s for a point without its time), whatever the frame's sharpness or
// exposure; a prior colour never makes an outlier.
TEST(WorldUnits, PhotoModeWeights) {
    struct Case {
        const char* name;
        bool withTimes;
        std::array<double, 2> dt;  // seconds between each point and the frame
    };
    const std::vector<Case> cases{
        {"point times", true, {0.25, 0.75}},  // the second point's time is -1: unknown
        {"no point times", false, {0.75, 0.75}},
    };
    // Point times count from timeBase: 100 + 1.25 is 0.25 s from the frame at 101.
    const std::vector<float> times{1.25f, -1.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnePoint p(200, 40, 90);
        p.in.photo = true;
        p.in.finalPass = true;
        p.in.sharp = 0.3f;  // left out of the photo weight, as the Mertens factor
        p.in.mertens = true;
        p.in.time = c.withTimes ? times.data() : nullptr;
        p.in.timeBase = 100;
        p.in.frameTime = 101;
        for (int i = 0; i < 2; ++i) {
            p.sums.hasPrior[size_t(i)] = 1;
            // Outside photo mode this prior would refuse the entry, as the second half of the test
            // confirms with the same colours.
            p.sums.priorR[size_t(i)] = 10;  // far from the picture's colour
            p.sums.priorG[size_t(i)] = 250;
        }
        EXPECT_EQ(p.run(), (std::array<int64_t, 4>{}));
        // Only one cell of the grid is filled, so its neighbours are holes and W is the lowest
        // edge weight, 0.05.
        const float W = p.grid.edges[size_t(p.grid.cellOf(p.e.u[0], p.e.v[0]))];
        ASSERT_GT(W, 0.0f);
        for (size_t i = 0; i < 2; ++i) {
            // The 3 is the points' distance. The first weight is 0.05 / (0.03 + 0.25 + 0.001) ≈
            // 0.178 and the second, with 0.75 s, about 0.064.
            const float w = W / float(0.01 * 3 + c.dt[i] + 0.001);
            EXPECT_FLOAT_EQ(p.sums.sumW[i], w) << i;
            EXPECT_FLOAT_EQ(p.sums.sumR[i], 200 * w) << i;
            EXPECT_FLOAT_EQ(p.sums.best[i], w) << i;
            // The comparison with the prior is left out in photo mode, so nothing is counted as
            // consistent although the point was seen.
            EXPECT_EQ(p.sums.consistent[i], 0) << i;
            EXPECT_EQ(p.sums.seen[i], 1) << i;
        }
        // The same frame outside photo mode: both samples disagree with the prior.
        OnePoint q(200, 40, 90);
        q.in.finalPass = true;
        for (int i = 0; i < 2; ++i) {
            q.sums.hasPrior[size_t(i)] = 1;
            q.sums.priorR[size_t(i)] = 10;
            q.sums.priorG[size_t(i)] = 250;
        }
        EXPECT_EQ(q.run(), (std::array<int64_t, 4>{0, 0, 0, 2}));
        // The outliers must leave the weighted sums untouched.
        EXPECT_EQ(q.sums.sumW[0], 0.0f);
    }
}

}  // namespace
}  // namespace talvex::world
