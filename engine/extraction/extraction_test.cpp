// Extraction end to end through the C interface, on synthetic walks whose
// truth is known.
#include "engine/extraction/extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/extraction/trajectory_bounds.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/extraction/tum.h"
#include "engine/georef/gnss_readers.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

struct Sample {
    double value;
    std::string stage;
};

// One extraction with the progress and stage polled from a second thread, as
// the application polls them, and the engine's output lines captured.
struct Extracted {
    int64_t handle = -1;
    std::vector<Sample> samples;  // each change seen, in order
    std::string err, out;
};

Extracted extract(const std::string& bag, int colour, int geo, bool geoEntry) {
    Progress::set(-1);
    Progress::setStage("stale");
    Notice::reset();
    Notice::set("stale_notice");
    Extracted run;
    std::atomic<bool> done{false};
    std::thread poller([&] {
        char buf[64];
        while (true) {
            const bool last = done.load();
            const double v = doduz_progress();
            doduz_stage(buf, sizeof buf);
            if (v >= 0 && (run.samples.empty() || run.samples.back().value != v || run.samples.back().stage != buf))
                run.samples.push_back({v, buf});
            if (last) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    run.handle = geoEntry ? doduz_extract_bag_geo(bag.c_str(), colour, geo) : doduz_extract_bag(bag.c_str(), colour);
    run.out = ::testing::internal::GetCapturedStdout();
    run.err = ::testing::internal::GetCapturedStderr();
    done = true;
    poller.join();
    return run;
}

std::string noticeText() {
    char buf[256];
    doduz_notice(buf, sizeof buf);
    return buf;
}

std::vector<std::string> stagesOf(const Extracted& r) {
    std::vector<std::string> s;
    for (const Sample& x : r.samples)
        if (s.empty() || s.back() != x.stage) s.push_back(x.stage);
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Engine options and switches as a fresh application would have them; the
// runner cannot be found (no DODUZ_VARU_BIN, an empty support folder).
class Extraction : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scans_ = new TempDir;
        quarlis::scansim::ScanSimOptions walk;
        walk.durationSeconds = 16;
        walk.pointsPerSweep = 8000;
        walk.scanName = "walk";
        const auto r = quarlis::scansim::generateScan(scans_->file("walk"), walk);
        ASSERT_TRUE(r.ok) << r.error;
        walkSweeps_ = r.sweeps;
        quarlis::scansim::ScanSimOptions small;
        small.durationSeconds = 4;
        small.pointsPerSweep = 4000;
        small.scanName = "small";
        const auto s = quarlis::scansim::generateScan(scans_->file("small"), small);
        ASSERT_TRUE(s.ok) << s.error;
        smallSweeps_ = s.sweeps;
    }
    static void TearDownTestSuite() {
        delete scans_;
        scans_ = nullptr;
    }
    static void clearSwitches() {
        for (const char* v : {"DODUZ_VARU", "DODUZ_VARU_BIN", "DODUZ_LIO", "DODUZ_MIN_RANGE", "DODUZ_MIRROR",
                              "DODUZ_LOOP", "DODUZ_HAWK_COLOR", "XDG_DATA_HOME"})
            setEnvVar(v, std::nullopt);
        EngineOptions::reset();
    }
    void SetUp() override {
        clearSwitches();
        setEnvVar("XDG_DATA_HOME", home.path());
    }
    void TearDown() override { clearSwitches(); }
    static std::string walkBag() { return scans_->file("walk/LIDAR_walk.bag"); }
    static std::string smallBag() { return scans_->file("small/LIDAR_small.bag"); }
    static std::string truthOf(const std::string& name) { return scans_->file(name + "/truth/truth.tum"); }
    // The whole walk's trajectory, kept by the first test that extracts it on
    // the default road, for the others to read instead of extracting it again.
    static std::string wholeWalkTrajectory() { return scans_->file("walk.tum"); }

    static TempDir* scans_;
    static inline int64_t walkSweeps_ = 0, smallSweeps_ = 0;
    TempDir home;
    TempDir out;
};
TempDir* Extraction::scans_ = nullptr;

TEST_F(Extraction, WalkBecomesARegisteredCloud) {
    const Extracted run = extract(walkBag(), 0, 0, false);
    ASSERT_GE(run.handle, 1) << run.err;
    const int64_t points = doduz_cloud_count(run.handle);
    EXPECT_GT(points, 1000000);  // 8000 points a sweep, 10 Hz

    // Progress: 0 and "read", then 0.15 + 0.85 i / n over the n sweeps under
    // "slam", then 1.0 with the empty stage; never backwards.
    EXPECT_EQ(stagesOf(run), (std::vector<std::string>{"read", "slam", ""})) << run.err;
    ASSERT_FALSE(run.samples.empty());
    EXPECT_EQ(run.samples.front().value, 0.0);
    EXPECT_EQ(run.samples.back().value, 1.0);
    EXPECT_EQ(run.samples.back().stage, "");
    const double sweeps = double(walkSweeps_);
    int slamSamples = 0;
    for (size_t i = 0; i < run.samples.size(); ++i) {
        const Sample& s = run.samples[i];
        if (i > 0) {
            EXPECT_GE(s.value, run.samples[i - 1].value);
        }
        // The poller reads the value and the stage in two calls, so a sample
        // taken across the switch to "slam" can pair either side's stage with
        // the other side's value.
        if (s.stage == "read") {
            EXPECT_TRUE(s.value == 0.0 || s.value == 0.15) << s.value;
        }
        if (s.stage != "slam" || s.value == 0.0) continue;
        ++slamSamples;
        const double k = (s.value - 0.15) / 0.85 * sweeps;
        EXPECT_NEAR(k, std::round(k), 1e-6) << s.value;
    }
    EXPECT_GT(slamSamples, 10);

    // Records: the built-in road after a missing runner; notices cleared.
    EXPECT_EQ(noticeText(), "");
    EXPECT_EQ(doduz_slam_choice(), 3);
    double diag[3];
    doduz_slam_info(diag);
    EXPECT_EQ(diag[0], 0.0);
    EXPECT_EQ(diag[1], 1.0);
    EXPECT_GT(diag[2], 0.5);
    EXPECT_TRUE(contains(run.err, "SLAM VARU demandé mais binaire gorran introuvable → moteur historique\n"));
    EXPECT_EQ(run.out, "");

    // The saved trajectory against the generator's truth.
    const std::string tum = out.file("walk.tum");
    EXPECT_EQ(doduz_save_trajectory(tum.c_str()), int32_t(sweeps));
    std::error_code kept;
    std::filesystem::copy_file(tum, wholeWalkTrajectory(), std::filesystem::copy_options::overwrite_existing, kept);
    EXPECT_EQ(readFile(tum).substr(0, 100).find("# repère : repère local SLAM\n"
                                                "# méthode : Historique — repli : nouveau moteur en échec\n"),
              0u);
    const auto truth = quarlis::testing::readTum(truthOf("walk"));
    const auto estimate = quarlis::testing::readTum(tum);
    const auto err = quarlis::testing::evaluateTrajectory(truth, estimate);
    EXPECT_EQ(err.matched, size_t(sweeps));
    EXPECT_LE(err.ateRmse, 0.05);
    EXPECT_LE(err.driftPercent, 1.0);

    // Walls along the saved trajectory, measured as the trajectory choice
    // measures them. A trajectory that drifts, or whose poses are stamped
    // 0.1 s off the instants they stand for, doubles the walls; the
    // odometry's own sweep-to-sweep noise thickens them by less.
    RosbagReader reader(walkBag());
    const auto bag = RosMessageDecoder::readLidarBag(reader);
    std::vector<VaruBridge::TumPose> truthPoses;
    for (const auto& p : truth) truthPoses.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
    const auto walls = LivoBridge::epaisseurMurs(bag.scans, *VaruBridge::loadTUM(tum), 0.3, 60);
    const auto truthWalls = LivoBridge::epaisseurMurs(bag.scans, truthPoses, 0.3, 60);
    ASSERT_TRUE(walls && truthWalls);
    EXPECT_LT(*walls, 2 * *truthWalls);
    // The same poses at their sweeps' header times, as the odometry stamps them.
    std::vector<VaruBridge::TumPose> headerStamped = *VaruBridge::loadTUM(tum);
    for (size_t k = 0; k < headerStamped.size() && k < bag.scans.size(); ++k) headerStamped[k].t = bag.scans[k].headerTime;
    const auto lateWalls = LivoBridge::epaisseurMurs(bag.scans, headerStamped, 0.3, 60);
    ASSERT_TRUE(lateWalls);
    EXPECT_GT(*lateWalls, *walls + 0.5);
    std::printf("walk: ATE %.3f m, drift %.2f %%, walls %.2f cm (truth %.2f cm, header-stamped %.2f cm), %lld points\n",
                err.ateRmse, err.driftPercent, *walls, *truthWalls, *lateWalls, (long long)points);

    // The cloud's files, and no stations: no stations file, an older one removed.
    EXPECT_EQ(doduz_save_cloud(run.handle, out.file("walk.ply").c_str(), 1, 0), points);
    EXPECT_EQ(doduz_save_las(run.handle, out.file("walk.las").c_str(), 0), points);
    EXPECT_EQ(readFile(out.file("walk.ply")).substr(0, 4), "ply\n");
    StationStore::set({});
    writeFile(out.file("walk.stations.txt"), "old\n");
    EXPECT_EQ(doduz_save_stations(out.file("walk.stations.txt").c_str()), 0);
    struct stat st {};
    EXPECT_NE(::stat(out.file("walk.stations.txt").c_str(), &st), 0);
    doduz_close_cloud(run.handle);
    EXPECT_EQ(doduz_cloud_count(run.handle), -1);
}

// The road taken and what it leaves in the records, by the VARU option and
// switch and the runner's presence; with the operator's trail, colour and
// georeferencing asked or not.
TEST_F(Extraction, RoadsRecordsAndFinishingSteps) {
    const std::string runner = home.file("gorran");
    writeFile(runner, "#!/bin/sh\nexit 0\n");
    ::chmod(runner.c_str(), 0755);
    struct Case {
        const char* name;
        bool varuOption;
        const char* varuSwitch;  // DODUZ_VARU, nullptr: absent
        bool runnerFound;
        double egoTrail;
        int colour, geo;
        bool fallback;
        const char* detail;
        const char* minRangeSwitch;  // DODUZ_MIN_RANGE: the odometry's range, not the trail's radius
        std::vector<std::string> lines;    // expected among the log lines
        std::vector<std::string> absent;   // not expected
        const char* trailLine;             // standard output's beginning
        const char* notice = "";
        const char* folder = nullptr;  // a copy of the small scan: "hawk" (JMK5 calibration), "nocal" (none)
        const char* lio = nullptr;     // DODUZ_LIO
    };
    const std::string found = "SLAM VARU : " + runner + "\n";
    const Case cases[] = {
        {"switch off", true, "0", false, 0, 0, 0, false, "", nullptr, {}, {"SLAM VARU", "VARU indisponible"}, ""},
        {"option off", false, nullptr, true, 0, 0, 0, false, "", nullptr, {}, {"SLAM VARU", "VARU indisponible"},
         ""},
        {"runner missing, trail 0.3 m", true, "1", false, 0.3, 0, 0, true, "repli : nouveau moteur en échec", nullptr,
         {"SLAM VARU demandé mais binaire gorran introuvable → moteur historique\n"}, {"VARU indisponible"},
         "Trace opérateur : "},
        {"runner found without its configuration: built-in road", true, nullptr, true, 0, 0, 0, true,
         "repli : nouveau moteur en échec", nullptr,
         {found + "VARU: config introuvable (config-doduz / Resources/varu-config)\n"
                  "VARU indisponible/échec → moteur historique\n"},
         {"binaire gorran introuvable"}, ""},
        {"colour with the scan's calibration, georeferencing asked", true, "0", false, 0.7, 1, 1, false, "", "0.3",
         {"colorisation : images lues dans le bag LiDAR lui-même (LIDAR_small.bag)\n"
          "colorisation : ÉCHEC init (aucune image JPEG extraite de LIDAR_small.bag)\n"},
         {"NON APPLIQUÉE", "géoréférencement"}, "Trace opérateur : "},
        {"colour without calibration", false, nullptr, false, 0, 1, 0, false, "", nullptr,
         {"colorisation : calibration/calib.json absent ou illisible dans nocal/ → nuage gris\n"}, {"ÉCHEC"}, "", "",
         "nocal"},
        {"Hawk in colour", false, nullptr, false, 0, 1, 0, false, "", nullptr,
         {"colorisation NON APPLIQUÉE : appareil Hawk (JMK5)."}, {"ÉCHEC", "images lues"}, "", "hawk_no_color",
         "hawk"},
        {"LiDAR-inertial odometry asked", false, nullptr, false, 0, 0, 0, false, "", nullptr, {}, {"LIO"}, "", "",
         nullptr, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues o;
        o.varu = c.varuOption;
        o.egoTrail = c.egoTrail;
        EngineOptions::setAll(o);
        setEnvVar("DODUZ_VARU", c.varuSwitch ? std::optional<std::string>(c.varuSwitch) : std::nullopt);
        setEnvVar("DODUZ_VARU_BIN", c.runnerFound ? std::optional<std::string>(runner) : std::nullopt);
        setEnvVar("DODUZ_MIN_RANGE", c.minRangeSwitch ? std::optional<std::string>(c.minRangeSwitch) : std::nullopt);
        setEnvVar("DODUZ_LIO", c.lio ? std::optional<std::string>(c.lio) : std::nullopt);
        ColorStatStore::set(ImageColorizer::Stats{});
        GeoStore::set(Georeference::Info{});
        OdoStatStore::set(OdoStats{});
        std::string bag = smallBag();
        if (c.folder) {
            const std::string folder = home.file(c.folder);
            std::filesystem::create_directories(folder + "/calibration");
            bag = folder + "/LIDAR_small.bag";
            std::filesystem::copy_file(smallBag(), bag, std::filesystem::copy_options::overwrite_existing);
            if (std::string(c.folder) == "hawk")
                writeFile(folder + "/calibration/calib.json",
                          R"({"device": {"model": "JMK5"}, "camera_info": {"front": {"K": [1,0,1,0,1,1,0,0,1],)"
                          R"( "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}}}})");
        }
        const Extracted run = extract(bag, c.colour, c.geo, true);
        ASSERT_GE(run.handle, 1) << run.err;
        EXPECT_EQ(doduz_slam_choice(), 3);
        EXPECT_EQ(SlamChoixStore::get().second, c.detail);
        EXPECT_EQ(SlamDiagStore::get().fallback, c.fallback);
        EXPECT_FALSE(SlamDiagStore::get().usedVaru);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(run.err, l)) << l << "\nin:\n" << run.err;
        for (const auto& l : c.absent) EXPECT_FALSE(contains(run.err, l)) << l << "\nin:\n" << run.err;
        // One line on standard output, with the radius max(egoTrail, 0.55).
        if (*c.trailLine) {
            const std::string r = c.egoTrail > 0.55 ? "0.7" : "0.55";
            EXPECT_EQ(run.out.rfind(c.trailLine, 0), 0u) << run.out;
            EXPECT_TRUE(contains(run.out, " points supprimés (cylindre r=" + r + " m le long de la trajectoire)\n"))
                << run.out;
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
        } else {
            EXPECT_EQ(run.out, "");
        }
        // Reset at the start and not set again: no georeference, no colour statistics.
        EXPECT_FALSE(GeoStore::get().has_value());
        EXPECT_FALSE(ColorStatStore::get().has_value());
        EXPECT_EQ(noticeText(), c.notice);
        // The LiDAR-inertial run leaves its own odometry statistics.
        EXPECT_EQ(OdoStatStore::get().minRatio, c.lio ? 0.0 : 1.0);
        // The small bag's reading and the georeferencing are short: they may
        // pass between two polls (the walk shows the whole sequence).
        auto stages = stagesOf(run);
        if (!stages.empty() && stages.front() == "read") stages.erase(stages.begin());
        // So is the removal of the operator's trail, which names itself only when asked.
        if (auto trail = std::find(stages.begin(), stages.end(), "trail"); trail != stages.end()) {
            EXPECT_GT(c.egoTrail, 0);
            stages.erase(trail);
        }
        const bool georef = std::find(stages.begin(), stages.end(), "georef") != stages.end();
        EXPECT_FALSE(georef && !c.geo);
        const std::vector<std::string> expected =
            georef ? std::vector<std::string>{"slam", "georef", ""} : std::vector<std::string>{"slam", ""};
        EXPECT_EQ(stages, expected);
        EXPECT_EQ(int64_t(TrajStore::get().size()), smallSweeps_);
        doduz_close_cloud(run.handle);
    }
}

// Loop closure of the built-in road happens only with the option and the
// switch both set; when it runs, its statistics describe this run.
TEST_F(Extraction, LoopClosureRunsOnlyWhenAskedTwice) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "option and switch" : "option alone");
        LoopStatStore::set(std::nullopt);
        doduz_set_loop_closure(1);
        setEnvVar("DODUZ_LOOP", on ? std::optional<std::string>("1") : std::nullopt);
        const Extracted run = extract(smallBag(), 0, 0, false);
        ASSERT_GE(run.handle, 1) << run.err;
        double info[9];
        ASSERT_EQ(doduz_loop_info(info), on ? 1 : 0);
        if (on) {
            EXPECT_GT(info[0], 0);  // keyframes
        }
        doduz_close_cloud(run.handle);
    }
}

// Walks whose IMU misbehaves, as the built-in road meets them with the
// LiDAR-inertial odometry asked for: a burst of impossible readings at the
// start (a glitching sensor), with and without the decoding gate, and a
// sensor whose every reading is ten times too large.
class ImpossibleImu : public Extraction {
protected:
    static void SetUpTestSuite() {
        walks_ = new TempDir;
        struct Walk {
            const char* name;
            double burst;  // seconds of impossible readings from the start
            double scale;
            bool moving;
            double seconds;
        };
        for (const Walk& w : {Walk{"clean", 0, 1, false, 40}, Walk{"burst", 0.6, 1, false, 40},
                              Walk{"movingclean", 0, 1, true, 40}, Walk{"movingburst", 0.6, 1, true, 40},
                              Walk{"tenfold", 0, 10, false, 20}}) {
            quarlis::scansim::ScanSimOptions o;
            o.durationSeconds = w.seconds;
            o.pointsPerSweep = 2000;
            o.writeLabels = false;
            o.scanName = w.name;
            o.imuBurstStart = w.burst > 0 ? 0 : -1;
            o.imuBurstSeconds = w.burst;
            o.imuScale = w.scale;
            o.movingStart = w.moving;
            const auto r = quarlis::scansim::generateScan(walks_->file(w.name), o);
            ASSERT_TRUE(r.ok) << r.error;
        }
    }
    static void TearDownTestSuite() {
        delete walks_;
        walks_ = nullptr;
    }
    void TearDown() override {
        RosMessageDecoder::dropImpossibleImu = true;
        Extraction::TearDown();
    }
    static std::string bagOf(const std::string& name) { return walks_->file(name + "/LIDAR_" + name + ".bag"); }
    // The saved trajectory of the last extraction against the walk's truth.
    quarlis::testing::TrajectoryErrors errorsOf(const std::string& name) {
        const std::string tum = out.file(name + ".tum");
        EXPECT_GT(doduz_save_trajectory(tum.c_str()), 0);
        return quarlis::testing::evaluateTrajectory(quarlis::testing::readTum(walks_->file(name + "/truth/truth.tum")),
                                                    quarlis::testing::readTum(tum));
    }
    static TempDir* walks_;
};
TempDir* ImpossibleImu::walks_ = nullptr;

// Decoding drops the burst and says how many readings went: the walk comes
// out about as well as without the burst, whether it starts at rest or
// already under way (the start-up then levels on the first readings kept).
TEST_F(ImpossibleImu, BurstIsDroppedAtDecoding) {
    setEnvVar("DODUZ_LIO", "1");
    const std::string dropped =
        "IMU : 120 mesures impossibles écartées (au-delà de 16 g ou 35 rad/s : capteur en défaut ou choc)\n";
    for (const std::string start : {"", "moving"}) {
        SCOPED_TRACE(start.empty() ? "rest at the start" : "under way from the start");
        double ate[2] = {0, 0};
        for (const bool burst : {false, true}) {
            const std::string name = start + (burst ? "burst" : "clean");
            SCOPED_TRACE(name);
            OdoStatStore::set(OdoStats{});
            const Extracted run = extract(bagOf(name), 0, 0, false);
            ASSERT_GE(run.handle, 1) << run.err;
            EXPECT_EQ(contains(run.err, dropped), burst) << run.err;
            EXPECT_EQ(run.err.find("IMU :"), run.err.rfind("IMU :"));  // one line
            EXPECT_FALSE(contains(run.err, "diverg")) << run.err;
            EXPECT_FALSE(contains(run.err, "plus de 3 m/s")) << run.err;
            EXPECT_EQ(OdoStatStore::get().minRatio, 0.0);  // the LiDAR-inertial result was kept
            ate[burst] = errorsOf(name).ateRmse;
            doduz_close_cloud(run.handle);
        }
        EXPECT_LT(ate[0], 0.15);
        EXPECT_LE(ate[1], 1.5 * ate[0]);
        std::printf("%s: LiDAR-inertial ATE %.3f m clean, %.3f m with the burst dropped\n",
                    start.empty() ? "rest start" : "moving start", ate[0], ate[1]);
    }
}

// Fed the burst, the LiDAR-inertial odometry runs kilometres off; the bounds
// of a walk catch it and the LiDAR-only run takes over, within the bounds.
TEST_F(ImpossibleImu, WithoutTheGateTheBoundsCatchTheRun) {
    setEnvVar("DODUZ_LIO", "1");
    RosMessageDecoder::dropImpossibleImu = false;
    OdoStatStore::set(OdoStats{0, 0, {0, 0, 0}, 0});
    const Extracted run = extract(bagOf("burst"), 0, 0, false);
    ASSERT_GE(run.handle, 1) << run.err;
    EXPECT_FALSE(contains(run.err, "IMU :")) << run.err;
    EXPECT_TRUE(contains(run.err, "LIO divergé (jusqu'à ")) << run.err;
    EXPECT_TRUE(contains(run.err, " m/s) — résultat rejeté, repli sur l'odométrie LiDAR pure\n")) << run.err;
    EXPECT_FALSE(contains(run.err, "odométrie LiDAR divergée")) << run.err;
    EXPECT_EQ(stagesOf(run), (std::vector<std::string>{"read", "slam", ""}));
    EXPECT_EQ(doduz_slam_choice(), 3);
    EXPECT_NE(OdoStatStore::get().minRatio, 0.0);  // written by the LiDAR-only run
    const TrajectoryBounds bounds = measureTrajectory(TrajStore::get());
    EXPECT_FALSE(bounds.broken()) << bounds.describe();
    std::printf("burst without the gate: LiDAR-only fall-back, ATE %.3f m (%s)\n", errorsOf("burst").ateRmse,
                bounds.describe().c_str());
    doduz_close_cloud(run.handle);
}

// Readings ten times too large stay within what the IMU can report, so they
// pass decoding: the LiDAR-inertial run diverges and the extraction gives
// either the LiDAR-only result within the bounds or no cloud at all.
TEST_F(ImpossibleImu, TenfoldImuIsNeverASuccessOutsideTheBounds) {
    setEnvVar("DODUZ_LIO", "1");
    TrajStore::set({});
    const Extracted run = extract(bagOf("tenfold"), 0, 0, false);
    EXPECT_FALSE(contains(run.err, "IMU :")) << run.err;
    EXPECT_TRUE(contains(run.err, "LIO divergé (")) << run.err;
    if (run.handle < 1) {
        EXPECT_TRUE(contains(run.err, "odométrie LiDAR divergée (")) << run.err;
        EXPECT_TRUE(TrajStore::get().empty());
        EXPECT_EQ(doduz_progress(), 1.0);
    } else {
        const TrajectoryBounds bounds = measureTrajectory(TrajStore::get());
        EXPECT_FALSE(bounds.broken()) << bounds.describe();
        // A step faster than a walk is pointed out.
        EXPECT_EQ(contains(run.err, "LiDAR pur : odométrie à plus de 3 m/s à t=" + formatFixed(bounds.slipTime, 1) +
                                        " s du scan (impossible à pied)"),
                  bounds.slipTime >= 0)
            << run.err;
        std::printf("tenfold IMU: LiDAR-only fall-back, ATE %.3f m (%s)\n", errorsOf("tenfold").ateRmse,
                    bounds.describe().c_str());
        doduz_close_cloud(run.handle);
    }
}

// A LiDAR-only result no walk can make (here a walk replayed twenty times
// too fast, 20 m/s, without IMU) is no result: the extraction fails with its
// reason rather than hand over a wrong cloud.
TEST_F(ImpossibleImu, ALiDAROnlyResultNoWalkCanMakeEndsTheExtraction) {
    RosbagReader reader(bagOf("clean"));
    const auto walk = RosMessageDecoder::readLidarBag(reader);
    ASSERT_GT(walk.scans.size(), 100u);
    using namespace bagfixtures;
    std::vector<Bytes> records = {connectionRecord(0, "/livox/lidar", "livox_ros_driver/CustomMsg")};
    const double t0 = walk.scans.front().headerTime;
    for (size_t k = 0; k < 100; ++k) {
        const LidarScan& scan = walk.scans[k];
        const double start = t0 + (scan.headerTime - t0) / 20;
        const auto sec = uint32_t(start);
        const auto nsec = uint32_t(std::llround((start - sec) * 1e9));
        std::vector<LivoxPoint> points;
        for (size_t j = 0; j < scan.x.size(); ++j)
            points.push_back({uint32_t(std::llround((scan.pointTime[j] - scan.headerTime) * 1e9 / 20)), scan.x[j],
                              scan.y[j], scan.z[j], uint8_t(scan.intensity[j]), 0, uint8_t(scan.ring[j])});
        records.push_back(messageRecord(0, sec, nsec, livoxMessage(sec, nsec, uint64_t(sec) * 1000000000 + nsec, points)));
    }
    const Bytes bytes = bag({chunkRecord(concat(records))});
    const std::string path = out.file("fast/LIDAR_fast.bag");
    std::filesystem::create_directories(out.file("fast"));
    writeFile(path, std::string(bytes.begin(), bytes.end()));

    TrajStore::set({{1.0, {}}});
    const Extracted run = extract(path, 0, 0, false);
    EXPECT_EQ(run.handle, -1);
    EXPECT_TRUE(contains(run.err, "odométrie LiDAR divergée (jusqu'à ")) << run.err;
    EXPECT_TRUE(contains(run.err, " m/s) — trajectoire impossible pour un relevé à pied, extraction abandonnée\n"))
        << run.err;
    EXPECT_EQ(doduz_progress(), 1.0);
    EXPECT_EQ(TrajStore::get().size(), 1u) << "the last trajectory stays";
}

// A recording stopped abruptly: the walk's LiDAR bag cut inside a chunk at
// 60 % of its bytes. The extraction goes on with every sweep before the cut,
// says once where the recovered part ends, and tracks that part as well as
// the whole walk's extraction tracked the same seconds.
TEST_F(Extraction, CutWalkExtractsWhatWasRecorded) {
    const std::string whole = readFile(walkBag());
    std::filesystem::create_directories(out.file("cut"));
    const std::string cutBag = out.file("cut/LIDAR_walk.bag");
    writeFile(cutBag, whole.substr(0, whole.size() * 6 / 10));
    // What the cut bytes hold, as the reader and decoders give it.
    RosbagReader reader(cutBag);
    ::testing::internal::CaptureStderr();
    const auto recovered = RosMessageDecoder::readLidarBag(reader);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reader.losses().fileCut());
    ASSERT_GT(recovered.scans.size(), size_t(walkSweeps_) / 2);
    ASSERT_LT(recovered.scans.size(), size_t(walkSweeps_) * 6 / 10 + 1);
    const double scanStart = recovered.scans.front().headerTime;
    const double recoveredEnd = reader.losses().lastRecordTime - scanStart;

    quarlis::testing::TrajectoryErrors errors[2];  // whole walk, cut walk
    const auto truth = quarlis::testing::readTum(truthOf("walk"));
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        const std::string tum = out.file(cut ? "cut.tum" : "whole.tum");
        Extracted run;
        if (!cut && std::filesystem::exists(wholeWalkTrajectory())) {
            // Its extraction, notice included, was checked where it was made.
            std::filesystem::copy_file(wholeWalkTrajectory(), tum);
        } else {
            run = extract(cut ? cutBag : walkBag(), 0, 0, false);
            ASSERT_GE(run.handle, 1) << run.err;
            ASSERT_GT(doduz_save_trajectory(tum.c_str()), 0);
        }
        auto estimate = quarlis::testing::readTum(tum);
        if (cut) {
            EXPECT_EQ(estimate.size(), recovered.scans.size());
            EXPECT_EQ(noticeText(), "recording_cut|" + formatFixed(recoveredEnd, 0));
            // The log keeps the byte counts: read, in the file, ignored.
            EXPECT_TRUE(contains(run.err, "ROS bag " + cutBag + " : fichier coupé avant sa fin (enregistrement interrompu) — " +
                                              std::to_string(reader.losses().fileCutAt) + " octets lus sur " +
                                              std::to_string(whole.size() * 6 / 10) + ", "))
                << run.err;
            EXPECT_TRUE(contains(run.err, "extraction : enregistrement coupé avant sa fin — partie récupérée jusqu'à " +
                                              formatFixed(recoveredEnd, 1) + " s du scan (LIDAR_walk.bag "))
                << run.err;
        } else if (run.handle >= 1) {
            EXPECT_EQ(noticeText(), "");
        }
        // Both over the seconds the cut bag kept.
        const double end = scanStart + recoveredEnd;
        estimate.erase(std::remove_if(estimate.begin(), estimate.end(),
                                      [&](const quarlis::testing::TimedPose& p) { return p.time > end; }),
                       estimate.end());
        errors[cut] = quarlis::testing::evaluateTrajectory(truth, estimate);
        if (run.handle >= 1) doduz_close_cloud(run.handle);
    }
    EXPECT_EQ(errors[1].matched, errors[0].matched);
    EXPECT_LE(errors[1].ateRmse, errors[0].ateRmse * 1.1 + 0.005);
    EXPECT_LE(errors[1].ateRmse, 0.05);
    std::printf("cut walk: %zu of %lld sweeps kept, up to %.1f s; ATE %.3f m (whole walk over the same time %.3f m)\n",
                recovered.scans.size(), (long long)walkSweeps_, recoveredEnd, errors[1].ateRmse, errors[0].ateRmse);
}

// The scan's image and GNSS bags cut short (the LiDAR bag whole): colouring
// and georeferencing take the pictures and fixes before each cut, and the one
// notice gives the earlier of the two ends.
TEST_F(Extraction, CutImageAndGnssBagsGiveWhatTheyRecorded) {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 10;
    o.pointsPerSweep = 3000;
    o.writeLabels = false;
    o.scanName = "w";
    o.cameras.enabled = true;
    o.cameras.rate = 4;
    o.cameras.chunkBytes = 16 * 1024;
    o.gnss.latitude = 43.6045;
    o.gnss.longitude = 1.4440;
    o.gnss.height = 146.5;
    o.gnss.quality = 4;
    o.gnss.rate = 50;
    o.gnss.gpsBag = true;
    const auto scan = quarlis::scansim::generateScan(out.file("scan"), o);
    ASSERT_TRUE(scan.ok) << scan.error;
    const std::string gpsBag = out.file("scan/gps_w.bag");
    const auto allFrames = ImageColorizer::extractFrames(scan.imageBagPath);
    const auto allFixes = Georeference::readGPSBag(gpsBag);
    // The GNSS bag cut earlier than the image bag, then the other way round.
    for (const bool gnssFirst : {true, false}) {
        SCOPED_TRACE(gnssFirst ? "GNSS bag cut first" : "image bag cut first");
        const std::string folder = out.file(gnssFirst ? "gnssfirst" : "imagefirst");
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator(out.file("scan")))
            std::filesystem::copy(entry.path(), folder + "/" + entry.path().filename().string(),
                                  std::filesystem::copy_options::recursive);
        const std::string image = folder + "/IMAGE_w.bag", gps = folder + "/gps_w.bag";
        const std::string imageBytes = readFile(scan.imageBagPath), gpsBytes = readFile(gpsBag);
        writeFile(image, imageBytes.substr(0, imageBytes.size() * (gnssFirst ? 7 : 4) / 10));
        writeFile(gps, gpsBytes.substr(0, gpsBytes.size() * (gnssFirst ? 4 : 7) / 10));

        ::testing::internal::CaptureStderr();
        const auto frames = ImageColorizer::extractFrames(image);
        const auto fixes = Georeference::readGPSBag(gps);
        RosbagReader lidar(scan.bagPath), images(image), gnss(gps);
        const double scanStart = RosMessageDecoder::readLidarBag(lidar).scans.front().headerTime;
        images.read(std::nullopt, nullptr, [](const RosbagReader::RawMessage&) {});
        gnss.read(std::nullopt, nullptr, [](const RosbagReader::RawMessage&) {});
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(images.losses().fileCut() && gnss.losses().fileCut());
        ASSERT_GT(frames.size(), 4u);
        ASSERT_LT(frames.size(), allFrames.size());
        ASSERT_GT(fixes.size(), 10u);
        ASSERT_LT(fixes.size(), allFixes.size());
        const double end =
            std::min(images.losses().lastRecordTime, gnss.losses().lastRecordTime) - scanStart;

        const Extracted run = extract(folder + "/LIDAR_w.bag", 1, 1, true);
        ASSERT_GE(run.handle, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "colorisation : " + std::to_string(frames.size()) + " images, ")) << run.err;
        ASSERT_TRUE(GeoStore::get().has_value()) << run.err;
        EXPECT_TRUE(contains(run.err, "RTK cm seuls : " + std::to_string(fixes.size()) + "/")) << run.err;
        EXPECT_EQ(noticeText(), "recording_cut|" + formatFixed(end, 0));
        EXPECT_TRUE(contains(run.err, "fichier coupé avant sa fin (enregistrement interrompu) — " +
                                          std::to_string(images.losses().fileCutAt) + " octets lus"))
            << run.err;
        EXPECT_TRUE(contains(run.err, "fichier coupé avant sa fin (enregistrement interrompu) — " +
                                          std::to_string(gnss.losses().fileCutAt) + " octets lus"))
            << run.err;
        double info[9] = {};
        ASSERT_EQ(doduz_color_info(info), 1);
        EXPECT_GT(info[1], 0);  // points coloured
        doduz_close_cloud(run.handle);
    }
}

TEST_F(Extraction, BadBagsFailCleanly) {
    writeFile(out.file("notes.bag"), "#ROSBAG V1.2\nnot a bag at all\n");
    writeFile(out.file("zero.bag"), "");
    // A valid bag without a single message, written by rosbag itself.
    const auto py = quarlis::testing::runPython("import rosbag, sys\nrosbag.Bag(sys.argv[1], 'w').close()\n",
                                                {out.file("empty.bag")}, "python3-rosbag");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    struct Case {
        const char* name;
        std::string path;
        const char* line;  // the only log line expected, "" for none
        const char* reason = "bag_unreadable";  // the notice naming the failure
    };
    const Case cases[] = {
        {"not a bag", out.file("notes.bag"), ""},
        {"missing file", out.file("missing.bag"), ""},
        {"zero bytes", out.file("zero.bag"), ""},
        {"no path", "", ""},
        {"a folder", out.path(), ""},
        {"a bag without sweeps", out.file("empty.bag"), "extraction : aucun balayage LiDAR dans empty.bag\n",
         "bag_no_sweep"},
    };
    for (const Case& c : cases) {
        for (bool geoEntry : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (geoEntry ? ", georeferenced entry" : ""));
            TrajStore::set({{1.0, {}}});
            const Extracted run = extract(c.path, 1, 1, geoEntry);
            EXPECT_EQ(run.handle, -1);
            EXPECT_EQ(doduz_progress(), 1.0);
            char stage[32];
            doduz_stage(stage, sizeof stage);
            EXPECT_STREQ(stage, "read");
            EXPECT_EQ(noticeText(), c.reason);
            EXPECT_EQ(run.err, c.line);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(TrajStore::get().size(), 1u) << "the last trajectory stays";
        }
    }
    // A null path is no path.
    EXPECT_EQ(doduz_extract_bag(nullptr, 0), -1);
}

}  // namespace
}  // namespace talvex
