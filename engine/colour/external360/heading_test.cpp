/*
 * Tests the heading measurement from its small routines up to whole panoramas, and the mount
 * refinement that starts from an approximate mount. The end-to-end cases build a synthetic room,
 * photograph it from known poses with a known mount, and check that the code recovers the
 * difference from a deliberately wrong one. Edge cases sit right at the thresholds, such as 10000
 * against 10001 cloud points. The refinement tests also capture stderr, because the exact progress
 * line, or its absence, is part of what they expect.
 */
#include "engine/colour/external360/heading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/colour/external360/mount_refine.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "testing/peers.h"
#include "testing/textured_room.h"

using namespace talvex;
using namespace talvex::External360;
using quarlis::testing::TempDir;

namespace {

// Radians per degree: multiply to feed expSO3, divide to read an angle back in degrees.
constexpr double kDeg = M_PI / 180;

std::shared_ptr<const Bytes> jpegOf(const testpics::Picture& p) {
    return std::make_shared<const Bytes>(testpics::encode(p, 92));
}

// A 12 x 9 m room, 3 m high, with pillars at uneven azimuths: plenty of
// vertical depth edges, none repeating with the turn.
PointCloud room(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    PointCloud c;
    auto add = [&](double x, double y, double z) {
        c.x.push_back(float(x));
        c.y.push_back(float(y));
        c.z.push_back(float(z));
    };
    for (int i = 0; i < 160000; ++i) {
        const double a = u(rng), z = 3 * u(rng);
        switch (i % 4) {
            case 0: add(-6 + 12 * a, -4.5, z); break;
            case 1: add(-6 + 12 * a, 4.5, z); break;
            case 2: add(-6, -4.5 + 9 * a, z); break;
            default: add(6, -4.5 + 9 * a, z); break;
        }
    }
    const double pillars[][2] = {{2.5, 1.0}, {-1.5, 2.8}, {-3.9, -1.2}, {1.2, -3.1}, {4.2, -2.0}};
    for (const auto& p : pillars)
        for (int i = 0; i < 6000; ++i) {
            const double a = 2 * M_PI * u(rng);
            // Points on a cylinder of radius 0.3 over the full height, so a pillar shows up as two
            // upright edges.
            add(p[0] + 0.3 * std::cos(a), p[1] + 0.3 * std::sin(a), 3 * u(rng));
        }
    return c;
}

// The photograph: the room's depth (near bright) seen from `pose` by a camera
// mounted at (rcl, tl).
testpics::Picture depthPhoto(const PointCloud& cloud, const SE3& pose, const Mat3& rcl, const Vec3& tl, int W, int H) {
    // The huge start value marks pixels no point has reached; they are recognised below and stay
    // black.
    std::vector<float> depth(size_t(W) * H, 1e9f);
    for (int64_t i = 0; i < cloud.count(); ++i) {
        double dist = 0;
        const auto px = panoramaPixel(pose, rcl, tl, {cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]}, W, H,
                                      &dist);
        if (px && dist < depth[size_t(*px)]) depth[size_t(*px)] = float(dist);
    }
    testpics::Picture p = testpics::solid(W, H, 0, 0, 0);
    for (int i = 0; i < W * H; ++i) {
        if (depth[size_t(i)] > 1e8f) continue;
        // Brightness falls by 28 per metre: 5 m gives 115, and beyond about 9.1 m the clamp makes
        // it black.
        const uint8_t v = uint8_t(std::clamp(255.0 - 28.0 * depth[size_t(i)], 0.0, 255.0));
        p.rgb[size_t(i) * 3] = p.rgb[size_t(i) * 3 + 1] = p.rgb[size_t(i) * 3 + 2] = v;
    }
    return p;
}

}  // namespace

TEST(Heading, CircularShiftCases) {
    std::vector<double> a(40);
    // The two unequal spikes, at 7 and 22, break the regularity of the sine so that one shift
    // clearly stands out.
    for (size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.3 * double(i)) + (i == 7 ? 3 : 0) - (i == 22 ? 2 : 0);
    auto same = circularShift(a, a);
    ASSERT_TRUE(same);
    // A profile correlated with itself is symmetric about shift 0, so the neighbours of the peak
    // balance and no fraction is added.
    EXPECT_EQ(same->shift, 0);
    EXPECT_NEAR(same->peak, 1, 1e-12);
    // a[i] = b[i - 5]: b shifted right by 5 is a.
    std::vector<double> b(a.size());
    for (size_t i = 0; i < a.size(); ++i) b[i] = a[(i + 5) % a.size()];
    auto shifted = circularShift(a, b);
    ASSERT_TRUE(shifted);
    EXPECT_NEAR(shifted->shift, 5, 0.5);
    EXPECT_NEAR(shifted->peak, 1, 1e-12);
    // The three refusals: fewer than 9 samples, a profile with no energy, and lengths that differ.
    EXPECT_FALSE(circularShift(std::vector<double>(8, 1.0), std::vector<double>(8, 1.0)));
    EXPECT_FALSE(circularShift(a, std::vector<double>(a.size(), 0.0)));
    EXPECT_FALSE(circularShift(a, std::vector<double>(a.size() - 1, 1.0)));
}

TEST(Heading, ImageRoutines) {
    // blur3: the interior's 3 x 3 integer mean, the border kept.
    const std::vector<uint8_t> img = {10, 20, 30, 40, 50, 60, 70, 80, 91};
    const auto b = blur3(img, 3, 3);
    EXPECT_EQ(b[4], (10 + 20 + 30 + 40 + 50 + 60 + 70 + 80 + 91) / 9);
    for (int i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(b[size_t(i)], img[size_t(i)]);
    // Below 3 x 3 there is no interior, so the picture comes back as it was.
    EXPECT_EQ(blur3({1, 2, 3, 4}, 2, 2), (std::vector<uint8_t>{1, 2, 3, 4}));

    // edgeProfile: a vertical edge in the upper half counts at its two columns.
    const int w = 20, h = 12;
    std::vector<uint8_t> edge(size_t(w * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 10; x < w; ++x) edge[size_t(y * w + x)] = 200;
    const auto prof = edgeProfile(edge, w, h);
    ASSERT_EQ(prof.size(), size_t(w));
    double sum = 0;
    for (double v : prof) sum += v;
    EXPECT_NEAR(sum, 0, 1e-9);
    const double rows = h / 2 - 2;  // rows 1 .. h/2 - 2
    // Four rows count, making 8 hits over 20 columns and a mean of 0.4: the edge columns hold 3.6
    // and the others -0.4.
    EXPECT_NEAR(prof[9], rows - 2 * rows / w, 1e-9);
    EXPECT_NEAR(prof[10], rows - 2 * rows / w, 1e-9);
    EXPECT_NEAR(prof[3], -2 * rows / w, 1e-9);
    // Five rows are one too few, so the profile is all zeros but still w long.
    EXPECT_EQ(edgeProfile(std::vector<uint8_t>(size_t(w * 5), 9), w, 5), std::vector<double>(w, 0.0));
    EXPECT_TRUE(edgeProfile({}, 0, 0).empty());
}

TEST(Heading, NearestPoseAndLevelPrior) {
    std::vector<TrajPose> traj = {{0, SE3{expSO3({0.1, 0, 0}), {}}}, {1, SE3{expSO3({0.2, 0, 0}), {}}}};
    // Addresses are compared, which also checks that a reference into the trajectory is returned
    // and not a copy.
    EXPECT_EQ(&nearestPose(traj, 0.5), &traj[1].pose);  // a tie keeps the later
    EXPECT_EQ(&nearestPose(traj, 0.49), &traj[0].pose);
    EXPECT_EQ(&nearestPose(traj, 7), &traj[1].pose);

    // Without frames, up is the body z axis, so the columns are body y, z and x.
    EXPECT_EQ(levelPrior({}, traj), Mat3({0, 1, 0}, {0, 0, 1}, {1, 0, 0}));
    // The scanner leans 10 degrees about its x axis the whole time.
    const std::vector<TrajPose> tilted = {{0, SE3{expSO3({10 * kDeg, 0, 0}), {}}}, {5, SE3{expSO3({10 * kDeg, 0, 0}), {}}}};
    // The pictures can be null because levelPrior reads only the frame times.
    const std::vector<Panorama> frames = {{0.5, nullptr}, {4.0, nullptr}};
    const Mat3 R = levelPrior(frames, tilted);
    // Column c1 is the camera's y axis in body coordinates; it must lean from the body z axis by
    // as much as the scanner leans from upright.
    EXPECT_NEAR(std::acos(std::clamp(dot(R.c1, {0, 0, 1}), -1.0, 1.0)) / kDeg, 10, 1e-9);
    EXPECT_NEAR(dot(R.c1, R.c2), 0, 1e-12);
    EXPECT_NEAR(std::abs(R.transpose().mul(R).c0.x - 1), 0, 1e-12);
    EXPECT_NEAR(dot(cross(R.c0, R.c1), R.c2), 1, 1e-12);  // right-handed
}

TEST(Heading, VoteAndCircularMean) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> headings;
        double cap;
        int64_t agree, sharp;
    };
    const Case cases[] = {
        {"across the turn", {{178, 0.5}, {-179, 0.5}}, 179.5, 2, 2},
        {"heavier cluster wins", {{10, 0.4}, {12, 0.4}, {-90, 0.9}}, -90, 1, 3},
        {"equal sums: first from -180", {{-100, 0.5}, {100, 0.5}}, -100, 1, 2},
        {"weak peaks do not vote", {{30, 0.34}, {-60, 0.6}}, -60, 1, 1},
        {"none sharp", {{30, 0.2}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CapMeasure m = voteHeadings(c.headings, 4, 2.0, 1.0);
        // The remainder compares modulo a full turn, so 179.5 and -180.5 would count as the same
        // heading.
        EXPECT_NEAR(std::abs(std::remainder(m.capDeg - c.cap, 360.0)), 0, 1e-9) << m.capDeg;
        EXPECT_EQ(m.agree, c.agree);
        EXPECT_EQ(m.sharp, c.sharp);
        EXPECT_EQ(m.tested, 4);
        // The direct sum of 2.0 over 4 tested gives 0.5. With no sharp heading the function
        // returns before the averages are set, leaving 0.
        EXPECT_EQ(m.peakDirect, c.sharp ? 0.5 : 0.0);
    }
    // The mean of 0 and 10 is 5, and each heading lies 5 away from it, so the weighted RMS is 5
    // too.
    const CapMeasure spread = voteHeadings(std::vector<std::pair<double, double>>{{0, 1}, {10, 1}}, 2, 0, 0);
    EXPECT_NEAR(spread.capDeg, 5, 1e-9);
    EXPECT_NEAR(spread.dispersionDeg, 5, 1e-9);
}

// Photographs showing the room a quarter turn further along the azimuth than
// the renders of the given mount: +90 degrees; the other way: -90.
TEST(Heading, MeasuresAQuarterTurn) {
    const PointCloud cloud = room(1);
    const Mat3 rcl0 = Mat3({0, -1, 0}, {0, 0, 1}, {1, 0, 0});  // upright: camera y = body z, z = body x
    const Vec3 tl0{0, 0, 0.3};
    std::vector<TrajPose> traj;
    // The scanner turns 0.4 rad per pose while it moves, so the headings agree only if each
    // frame's own pose is taken out.
    for (int i = 0; i <= 10; ++i)
        traj.push_back({double(i), SE3{expSO3({0, 0, 0.4 * i}), {0.3 * std::sin(i), 0.2 * i - 1, 1.2}}});
    TempDir dir;
    setEnvVar("DODUZ_360_DEBUG_DIR", dir.path());
    for (const double cap : {90.0, -90.0}) {
        SCOPED_TRACE(cap);
        // Turning the camera by -cap about its own y axis moves everything it sees by +cap in
        // azimuth. A quarter turn is 64 of the 256 columns left after halving.
        const Mat3 truth = rcl0.mul(expSO3({0, -cap * kDeg, 0}));
        std::vector<Panorama> frames;
        for (int i = 0; i <= 10; i += 2)
            frames.push_back({double(i), jpegOf(depthPhoto(cloud, traj[size_t(i)].pose, truth, tl0, 512, 256))});
        // 24 is more than the six frames supplied, so all of them are used; the number also
        // appears in the debug file names.
        const auto m = measureCap(rcl0, tl0, frames, cloud, traj, 24);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->tested, 6);
        EXPECT_EQ(m->agree, 6);
        EXPECT_NEAR(m->capDeg, cap, 2.0);
        EXPECT_LT(m->dispersionDeg, 2.0);
        // The photographs are not mirrored, so the direct match has to beat the reversed one.
        EXPECT_GT(m->peakDirect, m->peakMirror);
    }
    // Cleared so that the measurements further down write no debug pictures.
    setEnvVar("DODUZ_360_DEBUG_DIR", std::nullopt);
    // The debug pictures: the half-size photograph above the smoothed depth.
    const auto py = quarlis::testing::runPython(R"PY(
import sys
from PIL import Image
for n in (1, 2, 3):
    im = Image.open(sys.argv[1] + '/cap_debug_%d_p24.pgm' % n)
    print(im.mode, im.size[0], im.size[1], max(im.getdata()) > 0)
)PY", {dir.path()}, "python3-pil");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // Each file is 256 wide and twice 128 high, the two halves being stacked. Six panoramas are
    // tested, but only the first three are written.
    EXPECT_EQ(py.out, "L 256 256 True\nL 256 256 True\nL 256 256 True\n");

    // Too little to measure; a frame narrower than 128 pixels is not tested.
    PointCloud few;
    // Exactly 10000 points is refused; the extra one pushed below is enough for a result. With at
    // most two distinct positions that render fills too few pixels to be tested, so only the
    // presence of the result is checked.
    few.x.assign(10000, 1.f);
    few.y.assign(10000, 1.f);
    few.z.assign(10000, 1.f);
    std::vector<Panorama> three(3, Panorama{1.0, jpegOf(testpics::pattern(256, 128))});
    EXPECT_FALSE(measureCap(rcl0, tl0, three, few, traj, 24));
    few.x.push_back(2.f);
    few.y.push_back(2.f);
    few.z.push_back(2.f);
    EXPECT_TRUE(measureCap(rcl0, tl0, three, few, traj, 24));
    EXPECT_FALSE(measureCap(rcl0, tl0, std::span(three).first(2), cloud, traj, 24));
    EXPECT_FALSE(measureCap(rcl0, tl0, three, cloud, {}, 24));
    std::vector<Panorama> narrow(3, Panorama{1.0, jpegOf(testpics::pattern(127, 128))});
    // A result is still returned when every frame is skipped; its tested count of 0 tells the
    // caller that nothing was measured.
    EXPECT_EQ(measureCap(rcl0, tl0, narrow, cloud, traj, 24)->tested, 0);
    std::vector<Panorama> large(3, Panorama{1.0, jpegOf(testpics::pattern(512, 256))});
    EXPECT_EQ(measureCap(rcl0, tl0, large, cloud, traj, 24)->tested, 3);
    EXPECT_EQ(measureCap(rcl0, tl0, large, cloud, traj, 1)->tested, 1);  // only the first frame
}

// Inputs that offer nothing to optimise must hand back the mount exactly, so these comparisons use
// equality rather than a tolerance.
TEST(MountRefine, FloorsAndDegenerateInputs) {
    const PointCloud cloud = room(2);
    const std::vector<TrajPose> traj = {{0, SE3{}}, {10, SE3{Mat3(), {1, 0, 0}}}};
    const Mat3 rcl = expSO3({0.1, 0.2, 0.3});
    const Vec3 tl{0, 0.1, 0.4};
    std::vector<Panorama> four(4, Panorama{1.0, jpegOf(testpics::pattern(256, 128))});
    // Three bytes that are no picture: this frame adds to the frame count but not to the decodable
    // ones.
    four.push_back({2.0, std::make_shared<const Bytes>(Bytes{1, 2, 3})});  // undecodable
    testing::internal::CaptureStderr();
    const auto [R, t] = refine(rcl, tl, four, cloud, traj, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(R, rcl);
    EXPECT_EQ(t, tl);

    testing::internal::CaptureStderr();
    // Both calls share one capture, so between them exactly one line is expected. Too few usable
    // frames give no result, while an empty list gives an empty one.
    EXPECT_FALSE(polishPerFrame(rcl, tl, four, cloud, traj));
    const auto none = polishPerFrame(rcl, tl, {}, cloud, traj);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "360 externe : polissage par frame — correction moyenne 0.00°\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Flat grey pictures: nothing to gain, the mount comes back unchanged.
    std::vector<Panorama> flat(6, Panorama{1.0, jpegOf(testpics::solid(256, 128, 90, 90, 90))});
    testing::internal::CaptureStderr();
    const auto [R2, t2] = refine(rcl, tl, flat, cloud, traj, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "360 externe : raffinement — rotation résiduelle 0.0°, bras de levier (0.00, 0.10, 0.40) m\n");
    // The expected rotation is written as a product with a zero rotation, not as rcl itself,
    // because the comparison is exact.
    EXPECT_EQ(R2, expSO3({}).mul(rcl));
    EXPECT_EQ(t2, tl);
}

namespace {

// The angle of the single rotation that takes A to B: the length of its logarithm, converted to
// degrees.
double angleDeg(const Mat3& A, const Mat3& B) { return norm(logSO3(A.transpose().mul(B))) / kDeg; }

}  // namespace

// Panoramas rendered from a known mount: a mount disturbed by a few degrees
// and centimetres is brought back, and one panorama turned by itself is
// turned back by its own rotation.
TEST(MountRefine, BringsBackADisturbedMount) {
    const Mat3 rclTrue = Mat3({0, -1, 0}, {0, 0, 1}, {1, 0, 0}).mul(expSO3({0.02, 0.4, -0.03}));
    const Vec3 tlTrue{0.05, -0.02, 0.35};
    std::vector<TrajPose> traj;
    for (int i = 0; i < 12; ++i)
        traj.push_back({double(i), SE3{expSO3({0.05 * std::sin(i), 0.04 * std::cos(i), 0.5 * i}),
                                       {-3.5 + 0.6 * i, 1.5 * std::sin(0.7 * i), 1.1}}});
    const PointCloud cloud = quarlis::testing::TexturedRoom::cloud(4);
    std::vector<Panorama> frames;
    // Applied on the left of the mount, so the extra turn is about the body's z axis and not the
    // camera's.
    const Mat3 turned = expSO3({0.0, 0.0, 2 * kDeg});  // frame 5's camera turned by 2 degrees more
    for (int i = 0; i < 12; ++i) {
        const Mat3 rcl = i == 5 ? turned.mul(rclTrue) : rclTrue;
        frames.push_back({double(i), jpegOf(quarlis::testing::TexturedRoom::photo(traj[size_t(i)].pose, rcl, tlTrue, 1024, 512))});
    }

    // The axis has a length of about 0.997, so the disturbance is close to 3.5 degrees; the lever
    // arm below is off by about 9 cm.
    const Mat3 rcl0 = expSO3(Vec3{0.6, -0.5, 0.62} * (3.5 * kDeg)).mul(rclTrue);
    const Vec3 tl0 = tlTrue + Vec3{0.06, -0.04, 0.05};
    testing::internal::CaptureStderr();
    const auto [R, t] = refine(rcl0, tl0, frames, cloud, traj, 0.5, 0.15);
    const std::string line = testing::internal::GetCapturedStderr();
    // A match at position 0 is a prefix test; the figures after it are left open, as they depend
    // on the search.
    EXPECT_EQ(line.rfind("360 externe : raffinement — rotation résiduelle ", 0), 0u) << line;
    EXPECT_GT(angleDeg(rcl0, rclTrue), 3.0);
    EXPECT_LT(angleDeg(R, rclTrue), 1.0) << line;
    EXPECT_LT(norm(t - tlTrue), norm(tl0 - tlTrue)) << line;

    // Bounds: no rotation allowed, no translation allowed.
    testing::internal::CaptureStderr();
    // A zero in the last argument holds the rotation at its start, and a zero in the one before it
    // holds the translation.
    const auto [Rfixed, tMoved] = refine(rcl0, tl0, frames, cloud, traj, 0.5, 0.0);
    const auto [Rmoved, tFixed] = refine(rcl0, tl0, frames, cloud, traj, 0.0, 0.15);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Rfixed, expSO3({}).mul(rcl0));
    EXPECT_EQ(tFixed, tl0);
    // Looser than the 1.0 above, since the lever arm stays wrong by about 9 cm in this run.
    EXPECT_LT(angleDeg(Rmoved, rclTrue), 2.0);

    testing::internal::CaptureStderr();
    // Starts from the true mount, so only frame 5 has anything to correct. Left alone it would be
    // 2 degrees off and fail the 0.6 limit below.
    const auto perFrame = polishPerFrame(rclTrue, tlTrue, frames, cloud, traj);
    const std::string polish = testing::internal::GetCapturedStderr();
    EXPECT_EQ(polish.rfind("360 externe : polissage par frame — correction moyenne ", 0), 0u) << polish;
    ASSERT_TRUE(perFrame);
    ASSERT_EQ(perFrame->size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Mat3 expected = i == 5 ? turned.mul(rclTrue) : rclTrue;
        EXPECT_LT(angleDeg((*perFrame)[i], expected), 0.6);
    }
}

// The cost needs more than 2000 points seen in four panoramas or more: with
// 2000 nothing moves and the line says 0.0 degrees; one point more and the
// search runs. Points on the walls are in range of every camera position.
TEST(MountRefine, TwoThousandPointFloor) {
    const Mat3 rclTrue = Mat3({0, -1, 0}, {0, 0, 1}, {1, 0, 0}).mul(expSO3({0.02, 0.4, -0.03}));
    const Vec3 tlTrue{0.05, -0.02, 0.35};
    std::vector<TrajPose> traj;
    std::vector<Panorama> frames;
    for (int i = 0; i < 6; ++i) {
        traj.push_back({double(i), SE3{expSO3({0.0, 0.0, 0.9 * i}), {-2.5 + i, std::sin(0.7 * i), 1.1}}});
        frames.push_back({double(i), jpegOf(quarlis::testing::TexturedRoom::photo(traj.back().pose, rclTrue, tlTrue,
                                                                                   512, 256))});
    }
    const PointCloud room = quarlis::testing::TexturedRoom::cloud(5);
    const Mat3 rcl0 = expSO3(Vec3{0.6, -0.5, 0.62} * (4 * kDeg)).mul(rclTrue);
    const Vec3 tl0 = tlTrue + Vec3{0.06, -0.04, 0.05};
    for (const int64_t n : {2000, 2001}) {
        SCOPED_TRACE(n);
        PointCloud walls;
        for (int64_t i = 0; i < room.count() && walls.count() < n; ++i) {
            // Keeps points within 1 cm of the walls at x = 6 and y = 4.5, on either side, and
            // drops the rest.
            if (std::abs(room.x[size_t(i)]) < 5.99f && std::abs(room.y[size_t(i)]) < 4.49f) continue;
            walls.x.push_back(room.x[size_t(i)]);
            walls.y.push_back(room.y[size_t(i)]);
            walls.z.push_back(room.z[size_t(i)]);
        }
        // The loop also stops when the room runs out of points, so the count is checked before the
        // threshold is relied on.
        ASSERT_EQ(walls.count(), n);
        testing::internal::CaptureStderr();
        const auto [R, t] = refine(rcl0, tl0, frames, walls, traj, 0.5, 0.15);
        const std::string line = testing::internal::GetCapturedStderr();
        if (n == 2000) {
            // The lever arm printed is tl0, the disturbed start: 0.05 + 0.06, -0.02 - 0.04 and
            // 0.35 + 0.05.
            EXPECT_EQ(line, "360 externe : raffinement — rotation résiduelle 0.0°, bras de levier (0.11, -0.06, 0.40) m\n");
            EXPECT_EQ(R, expSO3({}).mul(rcl0));
            EXPECT_EQ(t, tl0);
        } else {
            // Adds degrees and metres merely to detect that something moved; the next check asks
            // that the rotation moved towards the truth.
            EXPECT_GT(angleDeg(R, rcl0) + norm(t - tl0), 0.1) << line;
            EXPECT_LT(angleDeg(R, rclTrue), angleDeg(rcl0, rclTrue)) << line;
        }
    }
}
