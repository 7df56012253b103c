#include "engine/stations/stations_build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/stations/station_fixtures.h"

namespace talvex {
namespace {

using namespace stfix;
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A row of the runner's stations file: start, end, centre x, y, lever (cm),
// yaw (°), residual (cm), closure (cm), share[, flag].
std::vector<double> row(double start, double end, double yawDeg = 360, double residual = 1, double closure = 1,
                        std::optional<double> flag = std::nullopt) {
    std::vector<double> r = {start, end, 0, 0, 5, yawDeg, residual, closure, 0.9};
    if (flag) r.push_back(*flag);
    return r;
}

TEST(StationWindows, Table) {
    // 10 Hz poses from 0 to 200 s; full turns over [20, 35], [60, 75], [100, 115], [140, 155];
    // a heading starting near π so the unwrapping crosses ±π.
    const std::vector<Turn> turns = {{20, 35, 2 * kPi}, {60, 75, 2 * kPi}, {100, 115, 2 * kPi}, {140, 155, 4.70}};
    const std::vector<StPose> poses = turningPoses(0, 200, 0.1, turns, 3.0);
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        std::vector<double> presses;
        std::vector<StWindow> expected;
    } cases[] = {
        {"pressed, trusted", {row(20, 35)}, {21}, {{20.4, 34.6, 1, true, 35, false}}},
        {"eight values ignored", {{20, 35, 0, 0, 5, 360, 1, 1}}, {21}, {}},
        {"a non-finite value ignored", {{20, 35, 0, 0, 5, 360, 1, 1, kNaN}}, {21}, {}},
        {"nine values, no flag", {{20, 35, 0, 0, 5, 360, 1, 1, 0.5}}, {}, {{20.4, 34.6, 1, true, 35, true}}},
        {"exactly 12 s ignored", {row(21, 33)}, {21}, {}},
        {"trusted without press: automatic", {row(20, 35)}, {}, {{20.4, 34.6, 1, true, 35, true}}},
        {"untrusted without press: none", {row(20, 35, 360, 6)}, {}, {}},
        {"limits inclusive are trusted", {row(20, 35, 270, 5, 3.5)}, {}, {{20.4, 34.6, 3.5, true, 35, true}}},
        {"flag 2 is not trusted", {row(20, 35, 360, 1, 1, 2.0)}, {21}, {{20.4, 34.6, 1, false, 35, false}}},
        {"flag 2 without press: none", {row(20, 35, 360, 1, 1, 2.0)}, {}, {}},
        {"closure below 0 is not trusted", {row(20, 35, 360, 1, -1)}, {}, {}},
        {"press window start − 2 s … end + 10 s", {row(20, 35, 360, 6), row(60, 75, 360, 6)}, {18, 85},
         {{20.4, 34.6, 1, false, 35, false}, {60.4, 74.6, 1, false, 75, false}}},
        {"press outside the ranges", {row(20, 35, 360, 6)}, {17.9, 45.1}, {}},
        {"one press consumed by the first", {row(20, 35, 360, 6), row(40, 55, 360, 6)}, {38},
         {{20.4, 34.6, 1, false, 35, false}}},
        {"a later trusted turn stays automatic", {row(20, 35), row(44, 75)}, {44},
         {{20.4, 34.6, 1, true, 35, false}, {44.4, 74.6, 1, true, 75, true}}},
        {"a later untrusted turn without its own press", {row(20, 35), row(44, 75, 360, 9)}, {44},
         {{20.4, 34.6, 1, true, 35, false}}},
        {"overlap: the earlier start wins", {row(22, 40, 360, 1, 1), row(20, 35, 300, 6, 3)}, {30},
         {{20.4, 34.6, 3, false, 35, false}}},
        {"4.70 rad is not a turn", {row(140, 155)}, {141}, {}},
        {"no turn at all", {row(170, 190)}, {171}, {}},
        {"sorted by start", {row(60, 75), row(20, 35)}, {},
         {{20.4, 34.6, 1, true, 35, true}, {60.4, 74.6, 1, true, 75, true}}},
        {"outside the trajectory by more than 1 s", {row(-1.5, 15), row(190, 201.5)}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = StBuild::windows(c.rows, c.presses, poses);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].t0, c.expected[i].t0, 1e-12);
            EXPECT_NEAR(got[i].t1, c.expected[i].t1, 1e-12);
            EXPECT_EQ(got[i].closure, c.expected[i].closure);
            EXPECT_EQ(got[i].trusted, c.expected[i].trusted);
            EXPECT_EQ(got[i].referenceTime, c.expected[i].referenceTime);
            EXPECT_EQ(got[i].automatic, c.expected[i].automatic);
        }
    }
    EXPECT_TRUE(StBuild::windows({row(20, 35)}, {21}, {}).empty());

    // Clipped to the trajectory's ends. (A trimmed span of exactly 10 s cannot
    // happen: a candidate spans more than 12 s and loses at most 2 s.)
    const auto clipped = turningPoses(0, 10.6, 0.05, {{0, 10.6, 2 * kPi}}, 0);
    const auto w = StBuild::windows({row(-1, 11.5)}, {}, clipped);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].t0, 0);
    EXPECT_EQ(w[0].t1, clipped.back().t);

    // Fewer than 20 poses in the turn.
    const auto sparse = turningPoses(0, 40, 0.8, {{20, 35, 2 * kPi}}, 0);
    EXPECT_TRUE(StBuild::windows({row(20, 35)}, {21}, sparse).empty());
}

TEST(StationTransits, RiseChoice) {
    struct Case {
        const char* name;
        std::vector<double> estimates;
        double lidar;
        std::optional<double> inertial, sensitivity;
        double used;
        bool uncertain;
        const char* note;
    } cases[] = {
        {"spread too wide", {-0.10, 0.05, 0.25}, 0.02, 0.05, 0.35, 0.02, true,
         "IMU sensible ou indisponible : raccord non certifié"},
        {"a storey, far from the LiDAR rise", {2.90, 2.95, 3.00}, 2.50, 2.95, 0.1, 2.95, true,
         "variation inertielle estimée entre arrêts"},
        {"small and agreeing", {0.02, 0.03, 0.04}, 0.10, 0.03, 0.02, 0.03, false,
         "variation inertielle estimée entre arrêts"},
        {"two estimates only", {0.02, 0.03}, 0.10, std::nullopt, std::nullopt, 0.10, true,
         "IMU sensible ou indisponible : raccord non certifié"},
        {"over 1 m agreeing", {1.2, 1.21, 1.22}, 1.2, 1.21, 0.02, 1.21, true,
         "variation inertielle estimée entre arrêts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StTransit t;
        t.lidarRise = c.lidar;
        StBuild::settleRise(t, c.estimates);
        EXPECT_EQ(t.inertialRise.has_value(), c.inertial.has_value());
        if (c.inertial) {
            EXPECT_NEAR(*t.inertialRise, *c.inertial, 1e-12);
        }
        if (c.sensitivity) {
            EXPECT_NEAR(*t.sensitivity, *c.sensitivity, 1e-12);
        }
        EXPECT_NEAR(t.usedRise, c.used, 1e-12);
        EXPECT_EQ(t.uncertain, c.uncertain);
        EXPECT_EQ(t.note, c.note);
    }
}

TEST(StationTransits, InertialRise) {
    // Rest, then a rise of 2.8 m in 8 s (smooth), then rest; 200 Hz; a gyro bias.
    const Vec3 bias{0.01, -0.02, 0.005};
    const auto imu = climbingImu(0, 30, 200, 10, 18, 2.8, bias);
    struct Case {
        const char* name;
        double a, b;
        std::optional<double> rise;
    } cases[] = {
        {"the climb", 9, 19, 2.8},
        {"standing still", 20, 25, 0.0},
        {"interval of 1 s or less", 9, 10, std::nullopt},
        {"interval of 60 s or more", 9, 69.5, std::nullopt},
        {"too little rest before", 0.4, 5, std::nullopt},  // 80 rest samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = StBuild::inertialRise(imu, c.a, c.b);
        ASSERT_EQ(r.has_value(), c.rise.has_value());
        if (c.rise) {
            EXPECT_NEAR(*r, *c.rise, 0.02);
        }
    }
    // Exactly 100 rest samples: absent; 101: measured.
    EXPECT_FALSE(StBuild::inertialRise(imu, 0.5, 5));   // [−5.5, 0.5): samples 0 … 99
    EXPECT_TRUE(StBuild::inertialRise(imu, 0.505, 5));  // 101 samples
    // Gravity out of 8 … 11 m/s²: absent.
    auto weak = imu;
    for (auto& s : weak) s.accel = s.accel * 0.5;
    EXPECT_FALSE(StBuild::inertialRise(weak, 9, 19));
    // A gap of 40 ms in the motion: absent.
    std::vector<ImuSample> gap;
    for (size_t i = 0; i < imu.size(); ++i)
        if (i < 2400 || i >= 2408) gap.push_back(imu[i]);
    EXPECT_FALSE(StBuild::inertialRise(gap, 9, 19));
}

TEST(StationTransits, Departures) {
    // Station 1 turns on [10, 25], the walk climbs 2.8 m in [28, 38], station 2 turns on [42, 57].
    const auto poses = walkPoses(0, 70, 0.1, {{28, 38, {5, 0, 2.8}}});
    const auto imu = climbingImu(0, 70, 200, 28, 38, 2.8, {});
    const auto t = StBuild::transits({25, 57}, poses, imu);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].from, 1);
    EXPECT_EQ(t[0].to, 2);
    // The smoothed speed reaches 0.15 m/s a little after 28 s and drops below it a little before 38 s.
    EXPECT_GT(t[0].start, 26.9);
    EXPECT_LT(t[0].start, 28.5);
    EXPECT_GT(t[0].end, 37.5);
    EXPECT_LT(t[0].end, 39.1);
    EXPECT_NEAR(t[0].lidarRise, 2.8, 1e-3);
    ASSERT_TRUE(t[0].inertialRise);
    EXPECT_NEAR(*t[0].inertialRise, 2.8, 0.03);
    EXPECT_NEAR(t[0].usedRise, *t[0].inertialRise, 0);
    EXPECT_TRUE(t[0].uncertain);  // over 1 m: a storey is never certified by the IMU alone

    EXPECT_TRUE(StBuild::transits({25}, poses, imu).empty());
    EXPECT_TRUE(StBuild::transits({}, poses, imu).empty());
    // No IMU: the LiDAR rise, uncertain.
    const auto noImu = StBuild::transits({25, 57}, poses, {});
    ASSERT_EQ(noImu.size(), 1u);
    EXPECT_FALSE(noImu[0].inertialRise);
    EXPECT_EQ(noImu[0].usedRise, noImu[0].lidarRise);
    EXPECT_TRUE(noImu[0].uncertain);
}

TEST(StationTransits, SmoothSpeed) {
    EXPECT_EQ(StBuild::smoothSpeed({StPose{}}), std::vector<double>{0.0});
    // 1 m/s along x at 10 Hz, then still: the mean of the segment speeds within ±0.5 s.
    std::vector<StPose> poses;
    for (int i = 0; i <= 40; ++i) poses.push_back({0.1 * i, {std::min(0.1 * i, 2.0), 0, 0}, {}});
    const auto v = StBuild::smoothSpeed(poses);
    ASSERT_EQ(v.size(), poses.size());
    EXPECT_NEAR(v[10], 1.0, 1e-9);
    EXPECT_NEAR(v[40], 0.0, 1e-9);
    // Pose 20 (t = 2 s): segments 15 … 25, five at 1 m/s and six still.
    EXPECT_NEAR(v[20], 5.0 / 11.0, 1e-6);
}

TEST(StationClouds, BuilderLimits) {
    const Vec3 pivot{2, 1, 0}, lever{0.08, 0.03, 0};
    const double z = 1.4;
    struct Case {
        const char* name;
        int poses;
        int points;
        std::string error;
    } cases[] = {
        {"19 poses", 19, 600, "station 1 : pas assez de poses"},
        {"20 poses", 20, 600, ""},
        {"500 samples", 40, 500, "station 1 : nuage trop pauvre après contrôle des portées"},
        {"501 samples", 40, 501, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double t0 = 100, t1 = t0 + 0.5 * (c.poses - 1);
        Station s = stationScans(t0, t1, 0.5, pivot, lever, z, gridPoints(c.points, {3, -2, 0}));
        const StWindow w{t0, t1, 1.0, true, t1 + 0.4, false};
        try {
            const auto clouds = StBuild::build(s.scans, s.poses, {w}, {}, StOptions{}, nullptr, {});
            EXPECT_EQ(c.error, "");
            ASSERT_EQ(clouds.size(), 1u);
            EXPECT_EQ(clouds[0].samples.size(), size_t(c.points));
        } catch (const StError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(StationClouds, RigidStations) {
    // Three stations, 2.8 m up and back down; world points reproduced from the
    // turns' poses with the lever arm.
    const std::vector<Vec3> world = gridPoints(900, {3, -2, 0.2});
    Station a = stationScans(10, 25, 0.1, {0, 0, 0}, {0.08, 0.02, 0}, 1.4, world);
    Station b = stationScans(40, 55, 0.1, {0.5, 0.2, 0}, {0.07, -0.03, 0}, 4.2, world);
    Station c = stationScans(70, 85, 0.1, {-0.3, 0.4, 0}, {0, 0.15001, 0}, 1.4, world);
    Station all = joined({a, b, c});
    const std::vector<StWindow> windows = {{10, 25, 1.0, true, 25.4, false},
                                           {40, 55, std::nullopt, true, 55.4, true},
                                           {70, 85, 0.0, false, 85.4, false}};
    StTransit up, down;
    up.usedRise = 2.8;
    down.usedRise = -2.8;
    down.uncertain = true;
    std::vector<double> progress;
    const auto clouds = StBuild::build(all.scans, all.poses, windows, {up, down}, StOptions{}, nullptr,
                                       [&](double p) { progress.push_back(p); });
    ASSERT_EQ(clouds.size(), 3u);
    EXPECT_EQ(progress, (std::vector<double>{0.1 + 0.3 / 3, 0.1 + 0.3 * 2 / 3, 0.4}));
    const double heights[] = {1.4, 4.2, 1.4};
    const int64_t levels[] = {0, 1, 0};
    const char* notes[] = {"tour vérifié ; station rigide", "tour détecté sans appui ; géométrie vérifiée",
                           "tour non validé : station conservée, exclue du nettoyage mutuel · transit à vérifier"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const StCloud& s = clouds[i];
        EXPECT_EQ(s.id, int64_t(i) + 1);
        EXPECT_NEAR(s.center.z, heights[i], 1e-9);
        EXPECT_EQ(s.level, levels[i]);
        EXPECT_EQ(s.note, notes[i]);
        EXPECT_EQ(s.pivot, s.center);
        EXPECT_EQ(s.yaw, 0);
        EXPECT_EQ(s.shift, Vec3{});
        EXPECT_EQ(s.component, 0);
        EXPECT_EQ(s.closure, windows[i].closure);
        EXPECT_EQ(s.trusted, windows[i].trusted);
        // Station 3's points are smeared by the lever arm it could not use.
        if (i < 2) EXPECT_EQ(s.samples.size(), world.size());
        else EXPECT_GT(s.samples.size(), 2 * world.size());
    }
    // Stations 1 and 2: the fitted axis, and every point where the world has it (station
    // 2 is 2.8 m higher, as its transit says). Station 3's lever arm is 0.15 m or more: median
    // position and no lever arm, so its points are off by the arm.
    EXPECT_NEAR(clouds[0].center.x, 0, 1e-6);
    EXPECT_NEAR(clouds[0].center.y, 0, 1e-6);
    EXPECT_NEAR(clouds[1].center.x, 0.5, 1e-6);
    double worst = 0;
    for (size_t i = 0; i < 2; ++i)
        for (const StSample& s : clouds[i].samples) {
            double best = 1e9;
            for (const Vec3& w : world) best = std::min(best, norm(s.p - w - Vec3{0, 0, 0}));
            worst = std::max(worst, best);
        }
    EXPECT_LT(worst, 1e-5);

    // A rise of exactly 1 m leaves the level; no windows: nothing, no progress.
    StTransit one;
    one.usedRise = 1.0;
    const auto flat = StBuild::build(all.scans, all.poses, {windows[0], windows[1]}, {one}, StOptions{}, nullptr, {});
    EXPECT_EQ(flat[1].level, 0);
    progress.clear();
    EXPECT_TRUE(StBuild::build(all.scans, all.poses, {}, {}, StOptions{}, nullptr,
                               [&](double p) { progress.push_back(p); })
                    .empty());
    EXPECT_TRUE(progress.empty());
}

TEST(StationClouds, PointTimesAndRanges) {
    // Poses around t = 1e6 so that a point time of exactly 1e6 would fall in
    // the window if it were read as absolute.
    const double t0 = 1e6 - 5, t1 = 1e6 + 5;
    Station s = stationScans(t0, t1, 0.1, {0, 0, 0}, {0, 0, 0}, 1.0, gridPoints(600, {3, -2, 0}));
    LidarScan odd;
    odd.headerTime = 1e6 - 0.05;
    auto add = [&](float x, double time) {
        odd.x.push_back(x);
        odd.y.push_back(0);
        odd.z.push_back(0);
        odd.intensity.push_back(300);
        odd.pointTime.push_back(time);
    };
    add(0.5f, 1e6);        // relative: 2e6 − 0.05, outside
    add(0.7f, 1e6 + 0.5);  // absolute, inside
    add(0.1f, 0);          // exactly minRange
    add(30.0f, 0);         // exactly maxRange
    add(0.09f, 0);         // below minRange
    add(30.5f, 0);         // beyond maxRange
    s.scans.push_back(odd);
    StOptions options;
    options.minRange = double(0.1f);
    options.maxRange = 30;
    const StWindow w{t0, t1, 1.0, true, t1, false};
    const auto clouds = StBuild::build(s.scans, s.poses, {w}, {}, options, nullptr, {});
    ASSERT_EQ(clouds.size(), 1u);
    EXPECT_EQ(clouds[0].samples.size(), 600u + 3u);
    // Their intensity of 300 is clamped.
    EXPECT_EQ(std::count_if(clouds[0].samples.begin(), clouds[0].samples.end(),
                            [](const StSample& p) { return p.intensity == 255; }),
              3);
}

}  // namespace
}  // namespace talvex
