#include "engine/odometry/lio/lio_odometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/icp/icp_test_scenes.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/simulated_scan.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using quarlis::testing::TimedPose;

double maxAbsDiff(const Mat3& a, const Mat3& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
    return m;
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

std::vector<TimedPose> estimateOf(const LidarOdometry::Result& r) {
    std::vector<TimedPose> out;
    for (const TrajPose& p : r.trajectory) out.push_back({p.time, p.pose});
    return out;
}

// ---- A small walk through two rooms -----------------------------------------

// An ellipse around the first room at about 1 m/s, heading along the path,
// with a hand-held sway in roll, pitch and height. The walker stands still
// for the first second and gets up to speed during the next one.
SE3 roomWalk(double t) {
    const double x = std::clamp(t - 1, 0.0, 1.0);
    const double a = t < 2 ? x * x * x - x * x * x * x / 2 : 0.5 + (t - 2);  // smooth start
    const double w = 0.45;
    const Vec3 p(4.0 + 2.2 * std::cos(w * a), 3.0 + 1.4 * std::sin(w * a), 1.4 + 0.05 * std::sin(1.7 * a));
    const double yaw = std::atan2(1.4 * std::cos(w * a), -2.2 * std::sin(w * a));
    const Mat3 R = expSO3({0, 0, yaw}).mul(expSO3({0.05 * std::sin(2.1 * a), 0.04 * std::sin(1.3 * a + 1), 0}));
    return {R, p};
}

struct Walk {
    std::vector<LidarScan> scans;
    std::vector<ImuSample> imu;
    std::vector<TimedPose> truth;  // 100 Hz
};

Walk makeWalk(double seconds, double t0 = 1000.0) {
    const icptest::Scene scene = icptest::twoRooms();
    Walk w;
    std::mt19937 rng(11);
    // Each ray is cast from the pose at its own time, so the sweeps carry the
    // motion that deskewing removes.
    const icptest::PoseFn walk = roomWalk;
    const icptest::Pattern pattern{12, -30, 60, 240, 0.1, true};
    for (int k = 0; k * 0.1 < seconds; ++k)
        w.scans.push_back(icptest::sweepAt(scene, {}, t0 + k * 0.1, pattern, 0.005, rng, 60, 3, &walk, k * 0.1));
    for (int k = 0; k <= int(seconds * 100) + 10; ++k) w.truth.push_back({t0 + k * 0.01, roomWalk(k * 0.01)});
    w.imu = icptest::imuFor(roomWalk, -0.5, seconds + 0.5, 200);
    for (ImuSample& s : w.imu) s.time += t0;
    return w;
}

const Walk& roomWalk8s() {
    static const Walk w = makeWalk(8);
    return w;
}

using icptest::scanOf;

// ---- Helpers of the odometry ----------------------------------------------

TEST(LioOdometry, RotFromToAndDeskew) {
    struct RotCase {
        const char* name;
        Vec3 a, b;
    };
    const Vec3 tilted = Vec3{0.3, -0.2, 0.93} / norm(Vec3{0.3, -0.2, 0.93});
    const RotCase rots[] = {{"x onto y", {1, 0, 0}, {0, 1, 0}},
                            {"tilted up onto z", tilted, {0, 0, 1}},
                            {"same vector", {0, 0, 1}, {0, 0, 1}},
                            {"opposite vectors", {0, 0, 1}, {0, 0, -1}}};
    for (const RotCase& c : rots) {
        SCOPED_TRACE(c.name);
        const Mat3 R = LioOdometry::rotFromTo(c.a, c.b);
        EXPECT_LT(norm(R.apply(c.a) - c.b), 1e-12);
        EXPECT_LT(maxAbsDiff(R.transpose().mul(R), Mat3::identity()), 1e-12);
    }
    EXPECT_EQ(LioOdometry::rotFromTo({0, 0, 1}, {0, 0, 1}), Mat3::identity());
    EXPECT_EQ(LioOdometry::rotFromTo({0, 0, 1}, {0, 0, -1}), expSO3({std::numbers::pi, 0, 0}));
    // The minimal rotation: its axis is perpendicular to both vectors.
    EXPECT_LT(norm(logSO3(LioOdometry::rotFromTo({1, 0, 0}, {0, 1, 0})) - Vec3{0, 0, std::numbers::pi / 2}), 1e-12);

    struct DeskewCase {
        const char* name;
        Vec3 q;
        double time;
        Vec3 expected;
    };
    const Vec3 omega{0, 0, 2}, v{1, 0, 0};
    const double tEnd = 10.1;
    const DeskewCase cases[] = {
        {"at the end", {1, 2, 3}, 10.1, {1, 2, 3}},
        {"after the end", {1, 2, 3}, 10.2, {1, 2, 3}},
        {"within the 1e-5 guard", {1, 2, 3}, 10.1 - 0.000009, {1, 2, 3}},
        // d = 0.05: rotated by -0.1 rad about z, then moved back by d v,
        // the translation not rotated.
        {"half a sweep earlier", {1, 0, 0}, 10.05, Vec3{std::cos(0.1), -std::sin(0.1), 0} - Vec3{0.05, 0, 0}},
        {"a full sweep earlier", {0, 2, 1}, 10.0, expSO3({0, 0, -0.2}).apply({0, 2, 1}) - Vec3{0.1, 0, 0}},
    };
    for (const DeskewCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3> pts{c.q};
        LioOdometry::deskewInPlace(pts, {c.time}, omega, v, tEnd);
        EXPECT_LT(norm(pts[0] - c.expected), 1e-12);
    }
    std::vector<Vec3> none;
    LioOdometry::deskewInPlace(none, {}, omega, v, tEnd);
    EXPECT_TRUE(none.empty());
}

// Colours points ahead of the sensor (x > 1) red and remembers the times.
class FrontColorizer : public SweepColorizer {
public:
    std::vector<double> times;
    void colorize(const std::vector<Vec3>& pts, double time, std::vector<uint8_t>& r, std::vector<uint8_t>& g,
                  std::vector<uint8_t>& b, std::vector<bool>& colored) override {
        times.push_back(time);
        for (const Vec3& p : pts) {
            r.push_back(p.x > 1 ? 255 : 0);
            g.push_back(0);
            b.push_back(0);
            colored.push_back(p.x > 1);
        }
    }
};

TEST(LioOdometry, EmptyRunsAndOneSweep) {
    {
        SCOPED_TRACE("no sweep");
        LioOdometry odo{LioOdometry::Config()};
        int calls = 0;
        const auto r = odo.process({}, roomWalk8s().imu, true, 0.1, nullptr, [&](int64_t, int64_t) { ++calls; });
        EXPECT_TRUE(r.cloud.isEmpty());
        EXPECT_TRUE(r.trajectory.empty());
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(odo.finalBg, Vec3(0, 0, 0));
        EXPECT_EQ(odo.finalBa, Vec3(0, 0, 0));
        EXPECT_EQ(odo.finalG, Vec3(0, 0, -9.81));
        EXPECT_EQ(odo.avgMatchedFrac, 1.0);
    }

    // One sweep: range limits inclusive, extrinsic offset, intensity bytes,
    // colours, thinning.
    LioOdometry::Config cfg;
    cfg.minRange = 0.5;
    cfg.maxRange = 2.0;
    cfg.lioExtrinsicT = {0.25, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const LidarScan scan = scanOf({{0.5, 0, 0}, {0, 2, 0}, {0.49, 0, 0}, {2.01, 0, 0}, {1.5, 0, 0}, {0, -1, 0},
                                   {nan, 0, 0}, {0, 0, std::numeric_limits<double>::infinity()}},
                                  50.0, {300, -4, 1, 1, 17.9f, std::numeric_limits<float>::quiet_NaN(), 1, 1});
    struct Case {
        const char* name;
        std::optional<double> finalVoxel;
        bool colorize;
        size_t points;
    };
    const Case cases[] = {{"no thinning", std::nullopt, false, 4},
                          {"thinning of 0 is none", 0.0, true, 4},
                          {"thinning to 10 m voxels", 10.0, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LioOdometry odo(cfg);
        FrontColorizer colorizer;
        std::vector<std::pair<int64_t, int64_t>> progress;
        const auto r = odo.process({scan}, {}, true, c.finalVoxel, c.colorize ? &colorizer : nullptr,
                                   [&](int64_t d, int64_t t) { progress.push_back({d, t}); });
        ASSERT_EQ(r.cloud.count(), int64_t(c.points));
        ASSERT_EQ(r.trajectory.size(), 1u);
        EXPECT_EQ(r.trajectory[0].time, 50.0);
        EXPECT_EQ(r.trajectory[0].pose.R, Mat3::identity());  // no IMU: no alignment
        EXPECT_EQ(r.trajectory[0].pose.t, Vec3(0, 0, 0));
        EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
        EXPECT_EQ(r.cloud.x[0], 0.75f);
        EXPECT_EQ(r.cloud.intensity[0], 255);
        EXPECT_TRUE(r.cloud.normals.empty());
        EXPECT_TRUE(r.cloud.time.empty());
        if (c.points == 4) {
            const std::vector<float> xs{0.75f, 0.25f, 1.75f, 0.25f}, ys{0, 2, 0, -1};
            const std::vector<uint8_t> levels{255, 0, 17, 255};
            EXPECT_EQ(r.cloud.x, xs);
            EXPECT_EQ(r.cloud.y, ys);
            EXPECT_EQ(r.cloud.intensity, levels);
            if (c.colorize) {
                // Colour only where the colouriser saw the point, else grey.
                EXPECT_EQ(r.cloud.red, (std::vector<uint8_t>{255, 0, 255, 255}));
                EXPECT_EQ(r.cloud.green, (std::vector<uint8_t>{255, 0, 0, 255}));
                EXPECT_EQ(colorizer.times, std::vector<double>{50.0});
            } else {
                EXPECT_FALSE(r.cloud.hasColor());
            }
        }
    }
}

// The filter reaches a sweep by the IMU samples between sweeps: each reading
// covers the interval ending at it, gaps of 0.1 s or more are skipped, and
// the stretch after the last sample is taken with the next sample's reading.
TEST(LioOdometry, PropagationBetweenSweeps) {
    struct Sample {
        double time;
        double ax;  // specific force x; z holds gravity
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        double secondSweep;
        double x;  // expected position of the second pose
    };
    const Case cases[] = {
        {"a step of 0.099 s is integrated", {{1.85, 0}, {1.9, 0}, {1.95, 0}, {2.0, 0}, {2.099, 1}}, 3.0,
         0.5 * (2.099 - 2.0) * (2.099 - 2.0)},
        {"a step of 0.1 s is not", {{1.85, 0}, {1.9, 0}, {1.95, 0}, {2.0, 0}, {2.1, 1}}, 3.0, 0},
        {"the rest up to the sweep", {{1.875, 0}, {1.9375, 0}, {2.0, 0}, {2.0625, 2}}, 2.03125,
         0.5 * 2 * 0.03125 * 0.03125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImuSample> imu;
        for (const Sample& s : c.samples) imu.push_back({s.time, {0, 0, 0}, {s.ax, 0, 9.81}});
        std::reverse(imu.begin(), imu.end());  // any order
        // The second sweep lies far from the first: no correspondence, so
        // its pose is the propagated state.
        std::vector<Vec3> near, far;
        for (int i = 0; i < 50; ++i) {
            near.push_back({4, -1 + 0.04 * i, 0.5});
            far.push_back({-40, -1 + 0.04 * i, 0.5});
        }
        LioOdometry odo{LioOdometry::Config()};
        const auto r = odo.process({scanOf(near, 1.9), scanOf(far, c.secondSweep)}, imu, false);
        ASSERT_EQ(r.trajectory.size(), 2u);
        EXPECT_EQ(r.trajectory[0].pose.R, Mat3::identity());
        EXPECT_NEAR(r.trajectory[1].pose.t.x, c.x, 1e-12);
        EXPECT_EQ(r.trajectory[1].time, c.secondSweep);
        EXPECT_EQ(odo.finalG, Vec3(0, 0, -9.81));
    }
}

TEST(LioOdometry, FollowsARoomWalk) {
    const Walk& walk = roomWalk8s();
    struct Case {
        const char* name;
        bool deskew;
        // Poses are stamped at the end of their sweep; without deskew a sweep
        // registers near its middle, so it is compared half a sweep earlier.
        double standsFor;
        double maxAte;
    };
    const Case cases[] = {{"with deskew", true, 0, 0.01}, {"without deskew", false, -0.05, 0.03}};
    std::vector<double> ate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LioOdometry::Config cfg;
        cfg.lioDeskew = c.deskew;
        LioOdometry odo(cfg);
        const auto r = odo.process(walk.scans, walk.imu, true);
        ASSERT_EQ(r.trajectory.size(), walk.scans.size());
        EXPECT_NEAR(r.trajectory[3].time, walk.scans[3].headerTime + 0.1, 1e-3);
        std::vector<TimedPose> estimate = estimateOf(r);
        for (TimedPose& p : estimate) p.time += c.standsFor;
        const auto err = quarlis::testing::evaluateTrajectory(walk.truth, estimate);
        ate.push_back(err.ateRmse);
        EXPECT_LT(err.ateRmse, c.maxAte);
        EXPECT_GT(odo.avgMatchedFrac, 0.7);
        size_t points = 0;
        for (const LidarScan& s : walk.scans) points += s.x.size();
        EXPECT_EQ(size_t(r.cloud.count()), points);
    }
    ASSERT_EQ(ate.size(), 2u);
    EXPECT_LT(ate[0] * 3, ate[1]);  // deskew removes most of the smear

    // Without IMU nothing levels the first pose and nothing propagates: the
    // poses come from the updates alone (here a still sensor).
    const icptest::Scene scene = icptest::twoRooms();
    std::mt19937 rng(4);
    const SE3 still{expSO3({0.1, 0, 0.4}), {4, 3, 1.4}};
    std::vector<LidarScan> scans;
    for (int i = 0; i < 10; ++i) scans.push_back(icptest::sweepAt(scene, still, 5 + 0.1 * i, {}, 0.005, rng));
    LioOdometry odo{LioOdometry::Config()};
    const auto r = odo.process(scans, {}, false);
    ASSERT_EQ(r.trajectory.size(), 10u);
    EXPECT_EQ(r.trajectory[0].pose.R, Mat3::identity());
    for (const TrajPose& p : r.trajectory) {
        EXPECT_LT(norm(p.pose.t), 0.005);
        EXPECT_LT(norm(logSO3(p.pose.R)), 0.003);
    }
    EXPECT_GT(odo.avgMatchedFrac, 0.7);
}

// A sweep that keeps no point is reported but changes nothing: the gravity
// alignment waits for the next sweep.
TEST(LioOdometry, SweepWithoutPointsInRange) {
    const Walk& walk = roomWalk8s();
    std::vector<LidarScan> scans(walk.scans.begin(), walk.scans.begin() + 20);
    scans[0] = scanOf({{0.1, 0, 0}, {0, 0.2, 0}}, scans[0].headerTime);
    // The IMU before the second sweep is useless for alignment.
    std::vector<ImuSample> imu = walk.imu;
    for (ImuSample& s : imu)
        if (s.time < scans[1].headerTime - 0.1) s.accel = {9.81, 0, 0};
    std::vector<std::pair<int64_t, int64_t>> progress;
    LioOdometry odo{LioOdometry::Config()};
    const auto r = odo.process(scans, imu, false, std::nullopt, nullptr,
                               [&](int64_t d, int64_t t) { progress.push_back({d, t}); });
    ASSERT_EQ(r.trajectory.size(), 19u);
    ASSERT_EQ(progress.size(), 20u);
    EXPECT_EQ(progress[0], (std::pair<int64_t, int64_t>{1, 20}));
    // Levelled from the samples around the second sweep: its tilt is the walk's.
    const Mat3 R0 = r.trajectory[0].pose.R, truth = roomWalk(0.1).R;
    EXPECT_LT(std::fabs(R0.apply({0, 0, 1}).z - truth.apply({0, 0, 1}).z), 0.01);
    EXPECT_EQ(r.trajectory[0].pose.t, Vec3(0, 0, 0));
}

// Stretches without IMU readings: the LiDAR alone carries the poses (the
// filter's covariance grows with the time no reading covers), and a run whose
// readings start late is levelled at the first sweep that has some around it,
// the poses before turning with it.
TEST(LioOdometry, StretchesWithoutImuReadings) {
    const Walk& walk = roomWalk8s();
    const double t0 = walk.scans.front().headerTime;
    struct Case {
        const char* name;
        double imuFrom;  // seconds after the first sweep; readings before are missing
        double maxAte;
        double maxTilt;  // radians; the readings level the run as they find it
        bool loop = false;
    };
    const Case cases[] = {
        {"readings throughout", -1, 0.01, 0.01},
        {"readings from 0.5 s on, still at rest", 0.5, 0.01, 0.01},
        // Levelled while turning: the centripetal force tilts the up axis.
        {"readings from 2.5 s on, walking by then", 2.5, 0.015, 0.06},
        {"no reading at all", 99, 0.06, 0},
        {"readings from 0.5 s on, with loop closure", 0.5, 0.01, 0.01, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImuSample> imu;
        for (const ImuSample& s : walk.imu)
            if (s.time >= t0 + c.imuFrom) imu.push_back(s);
        LioOdometry::Config config;
        config.enableLoopClosure = c.loop;
        LioOdometry odo(config);
        const auto r = odo.process(walk.scans, imu, true);
        ASSERT_EQ(r.trajectory.size(), walk.scans.size());
        const auto err = quarlis::testing::evaluateTrajectory(walk.truth, estimateOf(r));
        EXPECT_LT(err.ateRmse, c.maxAte);
        // The cloud turned with the poses: the first sweep lies where its pose puts it.
        const LidarScan& first = walk.scans.front();
        ASSERT_GE(r.cloud.count(), first.count());
        for (int64_t j = 0; j < first.count(); j += 37) {
            const Vec3 w = r.trajectory[0].pose.apply({first.x[size_t(j)], first.y[size_t(j)], first.z[size_t(j)]});
            EXPECT_LT(norm(w - Vec3(r.cloud.x[size_t(j)], r.cloud.y[size_t(j)], r.cloud.z[size_t(j)])), 1e-4) << j;
        }
        // Levelled: each pose's up axis is the truth's (the sweeps before the
        // readings started too); without readings the first sweep's frame
        // stays the world's.
        for (size_t k : {size_t(0), size_t(10), walk.scans.size() - 1}) {
            const double time = r.trajectory[k].time;
            const Vec3 up = r.trajectory[k].pose.R.transpose().apply({0, 0, 1});
            const Vec3 trueUp = roomWalk(time - t0).R.transpose().apply({0, 0, 1});
            const Vec3 firstUp = roomWalk(0).R.transpose().apply({0, 0, 1});
            const double tilt = std::acos(std::clamp(dot(up, trueUp), -1.0, 1.0));
            if (c.imuFrom < 10) {
                EXPECT_LT(tilt, c.maxTilt) << k;
            } else {
                EXPECT_NEAR(tilt, std::acos(std::clamp(dot(firstUp, {0, 0, 1}), -1.0, 1.0)), 0.01) << k;
            }
        }
        std::printf("%s: ATE %.4f m\n", c.name, err.ateRmse);
    }
}

// A sample with a non-finite time or reading is left out as if it had never
// been recorded.
TEST(LioOdometry, NonFiniteImuSamplesAreLeftOut) {
    const Walk& walk = roomWalk8s();
    const std::vector<LidarScan> scans(walk.scans.begin(), walk.scans.begin() + 25);
    std::vector<ImuSample> clean;
    for (const ImuSample& s : walk.imu)
        if (s.time < scans.back().headerTime + 0.2) clean.push_back(s);
    LioOdometry reference{LioOdometry::Config()};
    const auto ref = reference.process(scans, clean, false);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double t = scans[0].headerTime;
    struct Case {
        const char* name;
        ImuSample sample;
    };
    const Case cases[] = {
        {"time not a number", {nan, {0, 0, 0}, {0, 0, 9.8}}},
        {"infinite time", {inf, {0, 0, 0}, {0, 0, 9.8}}},
        {"rate not a number between sweeps", {t + 0.3025, {nan, 0, 0}, {0, 0, 9.8}}},
        {"infinite force in the levelling window", {t + 0.0025, {0, 0, 0}, {0, inf, 9.8}}},
        {"infinite force later", {t + 1.2025, {0, 0, 0}, {0, 0, -inf}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImuSample> imu = clean;
        imu.insert(imu.begin(), c.sample);
        LioOdometry odo{LioOdometry::Config()};
        const auto r = odo.process(scans, imu, false);
        ASSERT_EQ(r.trajectory.size(), ref.trajectory.size());
        for (size_t k = 0; k < r.trajectory.size(); ++k) {
            EXPECT_EQ(r.trajectory[k].time, ref.trajectory[k].time);
            EXPECT_EQ(r.trajectory[k].pose.t, ref.trajectory[k].pose.t) << k;
            EXPECT_EQ(r.trajectory[k].pose.R, ref.trajectory[k].pose.R) << k;
        }
        EXPECT_EQ(odo.finalBg, reference.finalBg);
    }
}

TEST(LioOdometry, FarMapPruningEveryFiftySweeps) {
    // A still sensor in a room; every sweep also sees one point of its own in
    // a voxel of its own. With a pruning range of 0 each pruning empties the
    // map, so the final map tells which sweep pruned last.
    const icptest::Scene scene = icptest::twoRooms();
    std::mt19937 rng(2);
    const SE3 pose{Mat3::identity(), {4, 3, 1.4}};
    struct Case {
        const char* name;
        bool skip50;
        int64_t uniquePoints;  // own points left in the map
    };
    const Case cases[] = {{"sweep 50 prunes", false, 1}, {"a skipped sweep 50 does not", true, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LidarScan> scans;
        for (int i = 0; i < 52; ++i) {
            // The same rays every time: the sweeps fill the same voxels.
            LidarScan s = icptest::sweepAt(scene, pose, 10 + 0.1 * i, {8, -30, 60, 180, 0.1, false}, 0, rng);
            const Vec3 own{-3.0 + 0.5 * (i % 10), 0.4 + 0.4 * (i / 10), 0.9};  // in the room's air
            s.x.push_back(float(own.x));
            s.y.push_back(float(own.y));
            s.z.push_back(float(own.z));
            s.intensity.push_back(1);
            s.ring.push_back(0);
            s.pointTime.push_back(0.05);
            if (c.skip50 && i == 50) s = scanOf({}, s.headerTime);
            scans.push_back(s);
        }
        LioOdometry::Config cfg;
        cfg.mapMaxRange = 0;
        LioOdometry odo(cfg);
        odo.process(scans, {}, false);
        LioOdometry ref{LioOdometry::Config()};
        ref.process({scans[51]}, {}, false);
        const int64_t roomVoxels = ref.map.voxelCount() - 1;
        EXPECT_EQ(odo.map.voxelCount() - roomVoxels, c.uniquePoints);
    }
}

TEST(LioOdometry, MirrorSceneDecisionAndCounters) {
    const Walk& walk = roomWalk8s();
    const std::vector<LidarScan> scans(walk.scans.begin(), walk.scans.begin() + 10);
    struct Case {
        const char* name;
        bool filter, sceneAuto;
        int64_t warmup;
        bool indoor;
        int64_t testedScans;
    };
    const Case cases[] = {
        {"off", false, true, 0, false, 0},
        // The scene is judged before the warm-up check.
        {"indoor during a warm-up", true, true, 1000000, true, 0},
        {"every sweep without the scene test", true, false, 0, false, 10},
        {"indoor after warm-up", true, true, 0, true, 10},
    };
    size_t points = 0;
    for (const LidarScan& s : scans) points += s.x.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LioOdometry::Config cfg;
        cfg.mirrorFilter = c.filter;
        cfg.mirrorSceneAuto = c.sceneAuto;
        cfg.mirrorWarmupVoxels = c.warmup;
        LioOdometry odo(cfg);
        const auto r = odo.process(scans, walk.imu, true);
        EXPECT_EQ(odo.mirrorIndoor, c.indoor);
        EXPECT_EQ(odo.mirrorIndoorScans, c.testedScans);
        EXPECT_EQ(odo.mirrorTested, c.testedScans ? int64_t(points) : 0);
        // No mirror in these rooms: hardly any point is taken for a reflection.
        EXPECT_LE(odo.mirrorRejected, int64_t(points / 100));
        EXPECT_EQ(size_t(r.cloud.count()) + size_t(odo.mirrorRejected), points);
    }
}

// Records what the odometry hands to loop closure and moves every pose by a
// fixed offset.
class ShiftingLink : public LoopClosureLink {
public:
    struct Kf {
        int64_t poseIndex;
        double time;
        size_t window;
    };
    std::vector<Kf> keyframes;
    size_t posesSeen = 0;
    Vec3 shift{10, 0, 0};

    void addKeyframe(int64_t poseIndex, double time, const SE3&, const std::deque<KeyframeSweep>& window,
                     const LidarOdometryConfig&) override {
        keyframes.push_back({poseIndex, time, window.size()});
    }
    std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses, const std::vector<double>&,
                                                             const LidarOdometryConfig&) override {
        posesSeen = poses.size();
        std::vector<SE3> out = poses;
        for (SE3& p : out) p.t += shift;
        LoopClosureStats stats;
        stats.loopCandidates = 2;
        stats.loopsVerified = 1;
        stats.dbgBestInlier = 0.75;
        return {out, stats};
    }
};

TEST(LioOdometry, LoopClosureRecordsAndSecondPass) {
    const Walk& walk = roomWalk8s();
    LioOdometry::Config plain;
    LioOdometry reference(plain);
    const auto ref = reference.process(walk.scans, walk.imu, true);

    struct Case {
        const char* name;
        double kfTime;
        bool accumulate;
    };
    const Case cases[] = {{"keyframes now and then", 1.5, true},
                          {"every pose a keyframe", 0.0, true},
                          {"no cloud asked", 1.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LioOdometry::Config cfg;
        cfg.enableLoopClosure = true;
        cfg.kfTimeThresh = c.kfTime;
        LioOdometry odo(cfg);
        auto link = std::make_shared<ShiftingLink>();
        odo.setLoopClosureLink(link);
        const auto r = odo.process(walk.scans, walk.imu, c.accumulate);
        const size_t n = walk.scans.size();
        ASSERT_EQ(r.trajectory.size(), n);
        EXPECT_EQ(link->posesSeen, n);
        ASSERT_FALSE(link->keyframes.empty());
        EXPECT_EQ(link->keyframes.front().poseIndex, 0);
        EXPECT_EQ(link->keyframes.front().window, 1u);
        EXPECT_EQ(link->keyframes.back().poseIndex, int64_t(n) - 1);
        for (size_t k = 1; k < link->keyframes.size(); ++k) {
            EXPECT_GT(link->keyframes[k].poseIndex, link->keyframes[k - 1].poseIndex);
            EXPECT_LE(link->keyframes[k].window, 6u);
        }
        if (c.kfTime == 0) {
            EXPECT_EQ(link->keyframes.size(), n);  // no extra one at the end
        } else {
            EXPECT_LT(link->keyframes.size(), n / 3);
        }
        // The trajectory and the cloud follow the corrected poses.
        for (size_t k = 0; k < n; ++k) {
            EXPECT_EQ(r.trajectory[k].time, ref.trajectory[k].time);
            EXPECT_LT(norm(r.trajectory[k].pose.t - (ref.trajectory[k].pose.t + link->shift)), 1e-9);
        }
        if (!c.accumulate) {
            EXPECT_TRUE(r.cloud.isEmpty());
            continue;
        }
        ASSERT_EQ(r.cloud.count(), ref.cloud.count());
        for (size_t j = 0; j < size_t(r.cloud.count()); j += 97) {
            EXPECT_NEAR(r.cloud.x[j], ref.cloud.x[j] + 10.0f, 1e-4);
            EXPECT_EQ(r.cloud.y[j], ref.cloud.y[j]);
            EXPECT_EQ(r.cloud.intensity[j], ref.cloud.intensity[j]);
        }
    }
}

// ---- Synthetic scans with their truth -------------------------------------

using SimScan = quarlis::testing::SimulatedScan;
constexpr auto simulate = quarlis::testing::simulateScan;

// A minute through the scansim building at walking pace with a one-second
// LiDAR gap, and a tour at 2 m/s with fast turns; 2000 points per sweep keep
// the test short and still hold the targets.
TEST(LioOdometry, ScansimWalks) {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 60;
    o.pointsPerSweep = 2000;
    o.writeLabels = false;
    o.lidarGapStart = 20;
    o.lidarGapSeconds = 1;
    {
        SCOPED_TRACE("walk with a LiDAR gap");
        const SimScan sim = simulate(o);
        ASSERT_GT(sim.scans.size(), 500u);
        LioOdometry odo{LioOdometry::Config()};
        const auto r = odo.process(sim.scans, sim.imu, false);
        ASSERT_EQ(r.trajectory.size(), sim.scans.size());
        const double t0 = sim.imu.front().time;
        size_t inGap = 0;
        for (const TrajPose& p : r.trajectory) {
            EXPECT_TRUE(finite(p.pose.t) && finite(p.pose.R.c0) && finite(p.pose.R.c1) && finite(p.pose.R.c2));
            if (p.time > t0 + 20.15 && p.time < t0 + 20.95) ++inGap;
        }
        EXPECT_EQ(inGap, 0u);
        EXPECT_TRUE(finite(odo.finalBg) && finite(odo.finalBa) && finite(odo.finalG));
        EXPECT_NEAR(norm(odo.finalG), 9.80665, 0.2);
        const auto err = quarlis::testing::evaluateTrajectory(sim.truth, estimateOf(r));
        EXPECT_GT(err.matched, 500u);
        EXPECT_LE(err.ateRmse, 0.05);
        EXPECT_LT(err.endError, 0.1);
        EXPECT_GT(odo.avgMatchedFrac, 0.6);
        std::printf("walk with a LiDAR gap: ATE RMSE %.3f m, end error %.3f m over %.0f m\n", err.ateRmse,
                    err.endError, err.distance);
    }
    {
        SCOPED_TRACE("aggressive walk against the ICP odometry");
        o.lidarGapStart = -1;
        o.aggressive = true;
        const SimScan sim = simulate(o);
        ASSERT_GT(sim.scans.size(), 300u);
        LioOdometry lio{LioOdometry::Config()};
        const auto lioErr = quarlis::testing::evaluateTrajectory(sim.truth, estimateOf(lio.process(sim.scans, sim.imu, false)));
        LidarOdometry icp{LidarOdometry::Config()};
        const auto icpErr = quarlis::testing::evaluateTrajectory(sim.truth, estimateOf(icp.process(sim.scans, sim.imu, false)));
        EXPECT_LT(lioErr.ateRmse, icpErr.ateRmse);
        EXPECT_LT(lioErr.ateRmse, 0.1);
        std::printf("aggressive walk: ATE RMSE LIO %.3f m, ICP %.3f m\n", lioErr.ateRmse, icpErr.ateRmse);
    }
}

// ---- Diagnostic lines, in a child process -----------------------------------

// Run only as a child of DiagnosticLinesOnStandardOutput, with the switches
// set in its environment and a French locale.
TEST(LioOdometryChild, DISABLED_PrintDiagnostics) {
    std::setlocale(LC_ALL, "");
    // Read once per process: switching them off afterwards changes nothing.
    ASSERT_TRUE(LioOdometry::trace());
    ASSERT_TRUE(LioOdometry::dbg());
    setEnvVar("DODUZ_LIO_TRACE", "0");
    setEnvVar("DODUZ_LIO_DEBUG", "0");

    std::vector<LidarScan> scans(roomWalk8s().scans.begin(), roomWalk8s().scans.begin() + 6);
    scans[2] = scanOf({}, scans[2].headerTime);  // skipped: no trace line
    LioOdometry::Config cfg;
    cfg.enableLoopClosure = true;
    // The third run closes loops through the loop-closure module's own link.
    for (int run = 0; run < 3; ++run) {
        std::printf("RUN\n");
        std::fflush(stdout);
        LioOdometry odo(cfg);
        if (run < 2) odo.setLoopClosureLink(std::make_shared<ShiftingLink>());
        odo.process(scans, roomWalk8s().imu, false);
    }
    std::printf("SINGULAR\n");
    std::fflush(stdout);
    LioOdometry::resetRunValues();
    LioOdometry odo{LioOdometry::Config()};
    LioFilter singular;
    singular.P.assign(singular.P.size(), 0.0);
    for (int k = 0; k < 7; ++k) odo.iteratedUpdate(singular, {{1, 2, 3}}, 0.0004, 0.1);
}

TEST(LioOdometry, DiagnosticLinesOnStandardOutput) {
    ChildCommand command;
    command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=LioOdometryChild.DISABLED_PrintDiagnostics", "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env = childEnvironment();
    env.push_back("DODUZ_LIO_TRACE=1");
    env.push_back("DODUZ_LIO_DEBUG=1");
    env.push_back("DODUZ_LOOP_DEBUG=1");
    env.push_back("LC_ALL=fr_FR.UTF-8");
    command.env = env;
    command.out = ChildCommand::Out::Capture;
    std::vector<std::string> errLines;
    command.err = ChildCommand::Err::Lines;
    command.onStderrLine = [&](const std::string& l) { errLines.push_back(l); };
    const ChildResult child = runChild(command);
    ASSERT_TRUE(child.started);
    ASSERT_EQ(child.exitCode, 0) << child.stdoutText;

    const std::regex trace(R"(TRACE (\d+) t=\d+\.\d\d corr=(\d+)/(\d+) \|v\|=\d+\.\d\d p=\(-?\d+\.\d,-?\d+\.\d,-?\d+\.\d\))");
    const std::regex debug(
        R"(  \[LIO\] Htr\[3,3\]=\d+\.\d rhs\[3\]=-?\d+\.\d{4} δp=\(-?\d+\.\d{4},-?\d+\.\d{4},-?\d+\.\d{4}\) δv=\(-?\d+\.\d{3},-?\d+\.\d{3},-?\d+\.\d{3}\))");
    struct Section {
        std::vector<std::string> traceIndex, firstCorr;
        int debugLines = 0, failures = 0, other = 0;
    };
    std::vector<Section> sections;
    std::istringstream in(child.stdoutText);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (line == "RUN" || line == "SINGULAR") {
            sections.emplace_back();
        } else if (sections.empty() || line.empty() || line.rfind("[", 0) == 0 || line.rfind("Running main", 0) == 0 ||
                   line.rfind("Note:", 0) == 0) {
            continue;  // gtest's own lines
        } else if (std::regex_match(line, m, trace)) {
            sections.back().traceIndex.push_back(m[1]);
            if (m[1] == "0") sections.back().firstCorr.push_back(m[2]);
        } else if (std::regex_match(line, debug)) {
            ++sections.back().debugLines;
        } else if (line == "  [LIO] invSPD(P) ÉCHEC") {
            ++sections.back().failures;
        } else {
            ++sections.back().other;
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    ASSERT_EQ(sections.size(), 4u) << child.stdoutText;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // One line per processed sweep; the counters start again with each run.
        EXPECT_EQ(sections[size_t(run)].traceIndex, (std::vector<std::string>{"0", "1", "3", "4", "5"}));
        EXPECT_EQ(sections[size_t(run)].firstCorr, std::vector<std::string>{"0"});
        EXPECT_EQ(sections[size_t(run)].debugLines, 8);
        EXPECT_EQ(sections[size_t(run)].failures, 0);
    }
    EXPECT_EQ(sections[3].failures, 5);
    EXPECT_EQ(sections[3].debugLines, 0);

    // Six sweeps of walk: two keyframes (the first sweep and the last),
    // no loop for the real link.
    const std::regex shifted(R"(LIO loop: 2 keyframes, 2 candidats, 1 vérifiés, meilleur inlier 0\.75)");
    const std::regex real(R"(LIO loop: 2 keyframes, 0 candidats, 0 vérifiés, meilleur inlier \d+\.\d\d)");
    int shiftedLines = 0, realLines = 0;
    for (const std::string& l : errLines) {
        shiftedLines += std::regex_search(l, shifted) ? 1 : 0;
        realLines += std::regex_search(l, real) ? 1 : 0;
    }
    EXPECT_EQ(shiftedLines, 2);
    EXPECT_EQ(realLines, 1);
}

}  // namespace
}  // namespace talvex
