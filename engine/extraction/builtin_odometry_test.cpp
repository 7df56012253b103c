/*
 * Checks the built-in road from its settings to a whole run. The settings tests make small
 * synthetic scans and connections and pass them through one helper, which owns the process-wide
 * state they depend on: environment switches, engine options and captured stderr. They compare the
 * log text exactly along with the fields, so a reworded message fails here. Two further tests
 * check pose times and cloud divergence on hand-made input, without running an odometry. The last
 * simulates a walk, runs the road on it and compares the diverged flag with bounds measured afresh
 * from the returned trajectory.
 */
#include "engine/extraction/builtin_odometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "engine/core/common/env.h"
#include "engine/extraction/trajectory_bounds.h"
#include "engine/odometry/icp/odometry_stats.h"
#include "testing/simulated_scan.h"

namespace talvex {
namespace {

// Every switch the settings read.
const char* const kSwitches[] = {"DODUZ_GYRO_BIAS", "DODUZ_INERTIAL_AID", "DODUZ_DEGEN_RATIO", "DODUZ_LIO",
                                 "DODUZ_LIO_LIDAR_S", "DODUZ_LIO_ACCEL_N", "DODUZ_LIO_GYRO_N", "DODUZ_LIO_PV0",
                                 "DODUZ_LIO_ITERS", "DODUZ_MIN_RANGE", "DODUZ_MAX_RANGE", "DODUZ_MIRROR",
                                 "DODUZ_MIRROR_MARGIN", "DODUZ_LOOP"};

// Scans whose points all lie at `range` metres (8 points a scan), except that
// scans with an index multiple of `every` lie at `other`.
std::vector<LidarScan> scansAt(int count, double range, int every = 0, double other = 0) {
    // With `every` at 0 no scan takes `other`. Index 0 is a multiple of any step, so with a step
    // of 5, scans 0, 5, 10 and so on lie at `other`. Each point is on a horizontal circle, z being
    // 0, so its range is the radius up to float rounding.
    std::vector<LidarScan> scans(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double r = every > 0 && i % every == 0 ? other : range;
        for (int j = 0; j < 8; ++j) {
            const double a = j * 0.7;
            scans[size_t(i)].x.push_back(float(r * std::cos(a)));
            scans[size_t(i)].y.push_back(float(r * std::sin(a)));
            scans[size_t(i)].z.push_back(0);
        }
    }
    return scans;
}

// Connections with the given topic names and ids counted from 0. The type is left empty, so the
// tests using these can tell topics apart by name only.
std::map<uint32_t, RosbagConnection> topics(std::initializer_list<const char*> names) {
    std::map<uint32_t, RosbagConnection> m;
    uint32_t id = 0;
    for (const char* n : names) m[id] = {id, n, "", 0}, ++id;
    return m;
}

// The settings together with what was written to stderr while they were built.
struct Settings {
    OdometrySettings s;
    std::string log;
};

// Builds the settings under a known environment. Every switch is cleared before `env` is applied,
// so a value exported in the shell cannot alter a case, and cleared again afterwards with the
// options reset, so nothing carries over to the next case. A switch newly read by the settings
// must be added to kSwitches for this to hold.
Settings settingsWith(const std::map<std::string, std::string>& env, const EngineOptionsValues& o,
                      const std::map<uint32_t, RosbagConnection>& conns, const std::vector<LidarScan>& scans) {
    for (const char* v : kSwitches) setEnvVar(v, std::nullopt);
    for (const auto& [k, v] : env) setEnvVar(k, v);
    // The options go both into the global store and into the call below, so the two sources cannot
    // disagree.
    EngineOptions::setAll(o);
    ::testing::internal::CaptureStderr();
    Settings r{odometrySettings(conns, scans, o), ""};
    r.log = ::testing::internal::GetCapturedStderr();
    for (const char* v : kSwitches) setEnvVar(v, std::nullopt);
    EngineOptions::reset();
    return r;
}

// Pins the order of the rules: any value of DODUZ_LIO decides alone, and only without it do the
// topic names and the ranges count. The topic rule turns the inertial odometry off and deskewing
// on without a log line; the range rule turns it off with one.
TEST(OdometrySettings, LiDARInertialChoice) {
    EngineOptionsValues lio;
    lio.lio = true;
    // Keeps the mirror-filter line out of the log, which is compared whole.
    lio.mirror = 0;
    const auto livox = topics({"/livox/imu", "/livox/lidar"});
    const auto vanjee = topics({"/vanjee_722z", "/vanjee_imu_packets"});
    const std::string outdoor20 = "LIO désactivé : scan extérieur (p85 des portées 20.0 m ≥ 9) — LiDAR pur\n";
    struct Case {
        const char* name;
        std::map<uint32_t, RosbagConnection> conns;
        std::vector<LidarScan> scans;
        std::map<std::string, std::string> env;
        bool option;
        bool useLIO;
        bool deskew;
        std::string log;
    };
    // The last sampling cases pin the step. With 1000 scans the step is 5 and lands on just the
    // scans at 3 m, so the percentile is 3 m although four scans in five lie at 20 m. With 999 it
    // is 4: indices 0, 4, 8 and so on meet a 3 m scan once in five, so 80 % of the samples are at
    // 20 m and the percentile is 20. With 150 scans, 10 % at 20 m is too few to move the 85th
    // percentile off 3 m.
    const Case cases[] = {
        {"Livox, option set, switch absent", livox, scansAt(10, 3), {}, true, false, true, ""},
        {"Livox with DODUZ_LIO=1", livox, scansAt(10, 20), {{"DODUZ_LIO", "1"}}, true, true, false, ""},
        {"Livox with DODUZ_LIO=0", livox, scansAt(10, 3), {{"DODUZ_LIO", "0"}}, true, false, false, ""},
        {"any switch value skips the rules", livox, scansAt(10, 20), {{"DODUZ_LIO", "yes"}}, true, true, false, ""},
        {"indoor ranges", vanjee, scansAt(10, 3), {}, true, true, false, ""},
        {"outdoor ranges", vanjee, scansAt(10, 20), {}, true, false, false, outdoor20},
        {"p85 exactly 9 m", vanjee, scansAt(10, 9), {}, true, false, false,
         "LIO désactivé : scan extérieur (p85 des portées 9.0 m ≥ 9) — LiDAR pur\n"},
        {"no range above 5 cm: p85 99", vanjee, scansAt(10, 0.04), {}, true, false, false,
         "LIO désactivé : scan extérieur (p85 des portées 99.0 m ≥ 9) — LiDAR pur\n"},
        {"150 scans: every one sampled", vanjee, scansAt(150, 3, 10, 20), {}, true, true, false, ""},
        {"1000 scans: every fifth sampled", vanjee, scansAt(1000, 20, 5, 3), {}, true, true, false, ""},
        {"999 scans: every fourth sampled", vanjee, scansAt(999, 20, 5, 3), {}, true, false, false, outdoor20},
        {"option off: no test", vanjee, scansAt(10, 20), {}, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues o = lio;
        o.lio = c.option;
        const Settings r = settingsWith(c.env, o, c.conns, c.scans);
        // The choice is held twice, in the settings and in the odometry's own configuration, and
        // both copies must agree.
        EXPECT_EQ(r.s.useLIO, c.useLIO);
        EXPECT_EQ(r.s.config.useLIO, c.useLIO);
        EXPECT_EQ(r.s.config.deskew, c.deskew);
        EXPECT_EQ(r.log, c.log);
    }
}

// Covers the defaults, every numeric switch, text that does not parse, and the settings that need
// an option and a switch together.
TEST(OdometrySettings, OptionsAndSwitches) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        double egoTrail = 0;
        bool lc = false;
        int64_t mirror = 0;
        std::function<bool(const OdometrySettings&)> check;
        std::string log;
    };
    // Each check is a lambda without captures that looks only at the fields its case is about.
    // Loop closure needs both the option and DODUZ_LOOP=1; the mirror switch overrides the option
    // in both directions.
    const Case cases[] = {
        {"defaults", {}, 0, false, 0,
         [](const OdometrySettings& s) {
             const auto& c = s.config;
             return s.minRange == 0.3 && s.maxRange == 60 && c.useGyroBias && !c.enableInertialAid &&
                    c.degenRatio == 0.05 && c.lidarPointNoise == 0.02 && c.maxIESKFIters == 4 &&
                    c.lioAccelNoise == 0.1 && c.lioGyroNoise == 0.05 && c.lioInitVelCov == 0.1 && !c.mirrorFilter &&
                    c.mirrorMargin == 0.5 && !c.enableLoopClosure;
         },
         ""},
        {"every switch",
         {{"DODUZ_GYRO_BIAS", "0"}, {"DODUZ_INERTIAL_AID", "1"}, {"DODUZ_DEGEN_RATIO", "0.2"},
          {"DODUZ_LIO_LIDAR_S", "0.03"}, {"DODUZ_LIO_ACCEL_N", "0.4"}, {"DODUZ_LIO_GYRO_N", "0.06"},
          {"DODUZ_LIO_PV0", "0.5"}, {"DODUZ_LIO_ITERS", "6"}, {"DODUZ_MIN_RANGE", "0.7"},
          {"DODUZ_MAX_RANGE", "35"}, {"DODUZ_MIRROR_MARGIN", "0.25"}},
         0, false, 0,
         [](const OdometrySettings& s) {
             const auto& c = s.config;
             // The two ranges must reach the odometry's configuration as well as the settings,
             // since the other road takes them from the settings.
             return s.minRange == 0.7 && c.minRange == 0.7 && s.maxRange == 35 && c.maxRange == 35 &&
                    !c.useGyroBias && c.enableInertialAid && c.degenRatio == 0.2 && c.lidarPointNoise == 0.03 &&
                    c.lioAccelNoise == 0.4 && c.lioGyroNoise == 0.06 && c.lioInitVelCov == 0.5 &&
                    c.maxIESKFIters == 6 && c.mirrorMargin == 0.25;
         },
         ""},
        {"switches that do not parse or are not exactly 0 or 1",
         {{"DODUZ_GYRO_BIAS", "false"}, {"DODUZ_INERTIAL_AID", "true"}, {"DODUZ_LIO_ITERS", "6.5"},
          {"DODUZ_MIN_RANGE", "abc"}, {"DODUZ_MAX_RANGE", "35 m"}},
         0.4, false, 0,
         [](const OdometrySettings& s) {
             // The unreadable minimum falls back to the egoTrail option, 0.4, and not to the
             // default of 0.3. Trailing text rejects a number whole: "35 m" leaves 60 and "6.5"
             // leaves 4 iterations. "false" is not "0", so the gyro bias stays on, and "true" is
             // not "1", so the inertial aid stays off.
             return s.minRange == 0.4 && s.maxRange == 60 && s.config.maxIESKFIters == 4 && s.config.useGyroBias &&
                    !s.config.enableInertialAid;
         },
         ""},
        {"loop closure asked without DODUZ_LOOP", {}, 0, true, 0,
         [](const OdometrySettings& s) { return !s.config.enableLoopClosure; }, ""},
        {"loop closure asked with DODUZ_LOOP=1", {{"DODUZ_LOOP", "1"}}, 0, true, 0,
         [](const OdometrySettings& s) { return s.config.enableLoopClosure; }, ""},
        {"DODUZ_LOOP=1 alone", {{"DODUZ_LOOP", "1"}}, 0, false, 0,
         [](const OdometrySettings& s) { return !s.config.enableLoopClosure; }, ""},
        {"mirror filter by default: automatic", {}, 0, false, -1,
         [](const OdometrySettings& s) { return s.config.mirrorFilter && s.config.mirrorSceneAuto; },
         "filtre anti-miroir : AUTO (par scan, plafond/ciel)\n"},
        {"mirror filter forced", {{"DODUZ_MIRROR", "1"}}, 0, false, 0,
         [](const OdometrySettings& s) { return s.config.mirrorFilter && !s.config.mirrorSceneAuto; },
         "filtre anti-miroir : FORCÉ partout\n"},
        {"mirror filter off by the switch", {{"DODUZ_MIRROR", "0"}}, 0, false, -1,
         [](const OdometrySettings& s) { return !s.config.mirrorFilter; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues o;
        o.egoTrail = c.egoTrail;
        o.lc = c.lc;
        o.mirror = c.mirror;
        // Ranges of 3 m stay under the 9 m outdoor limit and the topic does not trigger the rule
        // on names, so neither can add a log line or change a field.
        const Settings r = settingsWith(c.env, o, topics({"/vanjee_722z"}), scansAt(5, 3));
        EXPECT_TRUE(c.check(r.s));
        EXPECT_EQ(r.log, c.log);
    }
}

// Sweeps at 10 Hz from t = T0 whose points carry the given times; the
// trajectory as the ICP odometry gives it, one pose per sweep with a point in
// range, at the header times.
TEST(BuiltInOdometry, PosesStampedAtTheInstantsTheyStandFor) {
    // A start of the size of a Unix time, so that absolute point times differ clearly from times
    // relative to the sweep. Doubles near 1.7e9 are about 2.4e-7 s apart, which is why the
    // comparison below allows 1e-6.
    constexpr double kT0 = 1.7e9;
    struct SweepShape {
        std::vector<double> times;  // one point each, 2 m away
        bool inRange = true;
    };
    // Turns shapes into sweeps with headers 0.1 s apart. A shape out of range puts its points at
    // 0.1 m, too near to count, so that sweep keeps its times but gets no pose.
    auto sweeps = [](const std::vector<SweepShape>& shapes) {
        std::vector<LidarScan> scans;
        for (size_t i = 0; i < shapes.size(); ++i) {
            LidarScan s;
            s.headerTime = kT0 + 0.1 * double(i);
            for (double t : shapes[i].times) {
                s.x.push_back(shapes[i].inRange ? 2.0f : 0.1f);
                s.y.push_back(0);
                s.z.push_back(0);
                s.pointTime.push_back(t);
            }
            scans.push_back(s);
        }
        return scans;
    };
    const SweepShape relative{{0.0, 0.04, 0.099}};
    struct Case {
        const char* name;
        std::vector<SweepShape> shapes;
        bool deskew;
        std::vector<double> expected;  // offsets from 100 s
    };
    // The first two poses take the middle even when deskewing is on: (0 + 0.099) / 2 = 0.0495,
    // then 0.1495. From the third on it is the latest point: 0.2 + 0.099 = 0.299. The count is of
    // poses, not sweeps: when the third sweep has no point in range, the third pose belongs to the
    // fourth sweep and gets 0.3 + 0.099 = 0.399.
    const Case cases[] = {
        {"deskewed from the third pose on: the latest point", {relative, relative, relative, relative}, true,
         {0.0495, 0.1495, 0.299, 0.399}},
        {"not deskewed: the middle of the span", {relative, relative, relative}, false, {0.0495, 0.1495, 0.2495}},
        {"absolute point times", {{{kT0 + 0.001, kT0 + 0.09}}, {{kT0 + 0.101, kT0 + 0.19}}, {{kT0 + 0.201, kT0 + 0.29}}},
         true, {0.0455, 0.1455, 0.29}},
        {"a sweep without a point in range has no pose",
         {relative, relative, {{0.0, 0.05}, false}, relative}, true, {0.0495, 0.1495, 0.399}},
        {"times that do not fit the sweep keep the header time", {relative, relative, {{0.0, 2.5}}}, true,
         {0.0495, 0.1495, 0.2}},
        {"times before the sweep keep the header time", {relative, relative, relative, {{-0.2, -0.15}}}, true,
         {0.0495, 0.1495, 0.299, 0.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LidarScan> scans = sweeps(c.shapes);
        // Poses are made only for sweeps whose points are at 2 m, so the function has to match
        // poses to sweeps by itself and cannot rely on equal indices.
        std::vector<TrajPose> traj;
        for (const LidarScan& s : scans)
            if (s.x.front() > 1) traj.push_back({s.headerTime, SE3{}});
        LidarOdometry::Config config;
        config.deskew = c.deskew;
        stampAtPoseInstants(traj, scans, config);
        ASSERT_EQ(traj.size(), c.expected.size());
        for (size_t k = 0; k < traj.size(); ++k) EXPECT_NEAR(traj[k].time - kT0, c.expected[k], 1e-6) << k;
    }
}

// The limit is on the span, not on the distance from the origin: -2000 to 2900 is 4900 m and
// passes. NaN has its own case because every ordered comparison with it is false, so a test of the
// span alone could let it through.
TEST(OdometrySettings, DivergedLiDARInertialCloud) {
    struct Case {
        const char* name;
        std::vector<float> x;
        bool diverged;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"6 km", {0, 6000}, true},
        {"4.9 km", {-2000, 2900}, false},
        {"empty", {}, false},
        {"infinite", {0, inf}, true},
        {"not a number", {0, std::nanf("")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud(c.x, std::vector<float>(c.x.size(), 0), std::vector<float>(c.x.size(), 0));
        EXPECT_EQ(lioCloudDiverged(cloud), c.diverged);
    }
}

// What the road does with results outside the bounds of a walk, on a short
// walk whose IMU starts with a burst of impossible readings, read without the
// decoding gate. The readings a gate keeps give a LiDAR-inertial result
// inside the bounds; all of them make it diverge, and the LiDAR-only run
// takes over. Played twenty times too fast (20 m/s), the LiDAR-only result
// breaks the bounds as well and is marked diverged.
TEST(BuiltInOdometry, ResultsBeyondTheBoundsOfAWalk) {
    // The burst covers the first 0.6 s, beginning while the walker is still at rest.
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 8;
    o.pointsPerSweep = 2000;
    o.writeLabels = false;
    o.restStartSeconds = 0.5;
    o.imuBurstStart = 0;
    o.imuBurstSeconds = 0.6;
    // The flag is static, shared by every decoder in the process. It is off only while the scan is
    // simulated and read, so that the burst reaches `sim.imu`, and must be on again for whatever
    // runs next.
    RosMessageDecoder::dropImpossibleImu = false;
    const auto sim = quarlis::testing::simulateScan(o);
    RosMessageDecoder::dropImpossibleImu = true;
    ASSERT_GT(sim.scans.size(), 70u);
    std::vector<ImuSample> gated;
    for (const ImuSample& s : sim.imu)
        if (RosMessageDecoder::imuReadingPossible(s)) gated.push_back(s);
    EXPECT_EQ(sim.imu.size() - gated.size(), 120u);  // 0.6 s at 200 Hz
    std::vector<LidarScan> fast = sim.scans;
    const double t0 = fast.front().headerTime;
    // Compresses time twentyfold and leaves the geometry alone, so every speed grows by 20. Values
    // above 1e6 are taken as absolute and shrink towards the first header, the rest as offsets
    // within a sweep: a header at t0 + 2 s moves to t0 + 0.1 s, an offset of 0.1 s becomes 0.005
    // s.
    auto faster = [&](double t) { return t > 1e6 ? t0 + (t - t0) / 20 : t / 20; };
    for (LidarScan& s : fast) {
        s.headerTime = faster(s.headerTime);
        for (double& t : s.pointTime) t = faster(t);
    }
    // Scans and readings are held by pointer, so the large vectors are not copied into each case;
    // they must outlive the table.
    struct Case {
        const char* name;
        const std::vector<LidarScan>* scans;
        const std::vector<ImuSample>* imu;
        bool lio;
        bool diverged;
        std::vector<std::string> lines;  // in this order
    };
    const std::vector<ImuSample> none;
    // The messages are cut around the measured speed, which is not pinned: each half is searched
    // for separately.
    const std::string lioLine = "LIO divergé (jusqu'à ";
    const std::string rejected = " m/s) — résultat rejeté, repli sur l'odométrie LiDAR pure\n";
    const std::string pureLine = "odométrie LiDAR divergée (jusqu'à ";
    const std::string abandoned = " m/s) — trajectoire impossible pour un relevé à pied, extraction abandonnée\n";
    const Case cases[] = {
        {"LiDAR-inertial, gated readings", &sim.scans, &gated, true, false, {}},
        {"LiDAR-inertial, every reading", &sim.scans, &sim.imu, true, false, {lioLine, rejected}},
        {"LiDAR-only, twenty times faster", &fast, &none, false, true, {pureLine, abandoned}},
        {"LiDAR-inertial, every reading, twenty times faster", &fast, &sim.imu, true, true,
         {lioLine, rejected, pureLine, abandoned}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both copies of the choice are set by hand, since odometrySettings is not called here.
        OdometrySettings settings;
        settings.useLIO = c.lio;
        settings.config.useLIO = c.lio;
        ::testing::internal::CaptureStderr();
        // No colorizer and an empty progress callback: the road has to accept both.
        const BuiltInResult r = runBuiltInOdometry(settings, *c.scans, *c.imu, nullptr, {});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.diverged, c.diverged);
        // Even a diverged result still carries one pose per sweep.
        ASSERT_EQ(r.trajectory.size(), c.scans->size());
        const TrajectoryBounds b = measureTrajectory(r.trajectory);
        EXPECT_EQ(b.broken(), c.diverged) << b.describe();
        // The LiDAR-inertial statistics only when its result was kept.
        EXPECT_EQ(OdoStatStore::get().minRatio == 0, c.lio && c.lines.empty());
        // Each search starts where the previous match began, so the lines must appear in the
        // listed order.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = log.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << log;
        }
        if (c.lines.empty()) {
            // The stem matches both the LiDAR-inertial and the LiDAR-only message.
            EXPECT_EQ(log.find("diverg"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace talvex
