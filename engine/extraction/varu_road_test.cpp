// The VARU road end to end through doduz_extract_bag with the real runner
// gorran, replaying the walk's truth in its scripted mode (no SLAM engine is
// built into our VARU yet).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// The outcome of one extraction: a handle of 1 or more is a success, and err holds the captured
// stderr, where the tests look for log lines.
struct Extracted {
    int64_t handle = -1;
    std::string err;
};

// Both streams are captured around the call and released before returning, because GoogleTest
// allows one capture of a stream at a time. The stdout text is thrown away.
Extracted extract(const std::string& bag) {
    Extracted r;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    r.handle = doduz_extract_bag(bag.c_str(), 0);
    ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A runner folder as the application ships it: gorran and, beside it, its
// configuration with the script that replays `truth`.
void runnerFolder(const std::string& dir, const std::string& truth) {
    quarlis::testing::makeReplayRunner(dir, quarlis::testing::gorranProgram(), quarlis::testing::varuConfigDir(), truth);
}

// The two simulated scans are costly, so they are generated once and shared by the tests through
// scans_. Each test has its own home_ and out_ folders, so runners and saved files do not mix.
class VaruRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scans_ = new TempDir;
        quarlis::scansim::ScanSimOptions walk;
        walk.durationSeconds = 60;
        walk.pointsPerSweep = 4000;
        walk.scanName = "walk";
        walk.clockOffsetSeconds = 20 * 86400.0;  // a device clock 20 days off
        const auto r = quarlis::scansim::generateScan(scans_->file("walk"), walk);
        ASSERT_TRUE(r.ok) << r.error;
        quarlis::scansim::ScanSimOptions tripod;
        // Two stations, each with a press: TripodWalkRunsInStationMode expects exactly these two
        // in the log and in the saved file.
        tripod.stations = 2;
        tripod.stationPresses = true;
        tripod.pointsPerSweep = 3000;
        tripod.scanName = "tripod";
        const auto t = quarlis::scansim::generateScan(scans_->file("tripod"), tripod);
        ASSERT_TRUE(t.ok) << t.error;
    }
    static void TearDownTestSuite() {
        delete scans_;
        scans_ = nullptr;
    }
    // Puts the process back to a known state. With XDG_DATA_HOME on an empty folder, a runner
    // installed in the user's own support folder cannot be picked up.
    void SetUp() override {
        EngineOptions::reset();
        setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
        setEnvVar("XDG_DATA_HOME", home_.path());
        VaruBridge::resetUserRunnerSettingsForTesting();
    }
    void TearDown() override {
        // Variables outlive the test that set them, so they are cleared here even after a failed
        // assertion. DODUZ_SWEEP_FILE is not in this list and has to be cleared where it is set.
        for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME", "DODUZ_VARU", "DODUZ_VARU_BACKEND",
                              "DODUZ_VARU_DEGEN_FRAC", "DODUZ_VARU_STATION_PRESSES"})
            setEnvVar(v, std::nullopt);
        VaruBridge::resetUserRunnerSettingsForTesting();
    }
    static std::string file(const std::string& name) { return scans_->file(name); }
    static TempDir* scans_;
    TempDir home_, out_;
};
TempDir* VaruRoad::scans_ = nullptr;

// Extracts the same walk three times: through the runner with sweeps on file, again with sweeps in
// memory, then on the built-in road. The order matters, because the stores and doduz_slam_choice
// describe the latest extraction and must be read before the next one.
TEST_F(VaruRoad, WalkTakesTheVaruRoad) {
    runnerFolder(home_.file("runner"), file("walk/truth/truth.tum"));
    setEnvVar("DODUZ_VARU_BIN", home_.file("runner/gorran"));
    const Extracted r = extract(file("walk/LIDAR_walk.bag"));
    ASSERT_GE(r.handle, 1) << r.err;
    // The full path shows that the runner taken is the one from DODUZ_VARU_BIN and not one found
    // elsewhere.
    EXPECT_TRUE(contains(r.err, "SLAM VARU : " + home_.file("runner/gorran"))) << r.err;
    EXPECT_FALSE(contains(r.err, "moteur historique")) << r.err;
    EXPECT_TRUE(contains(r.err, " poses (optimisées: true)")) << r.err;
    // The choice reads 1 after the VARU road and 3 after the built-in road further down.
    EXPECT_EQ(doduz_slam_choice(), 1);
    EXPECT_TRUE(SlamDiagStore::get().usedVaru);
    EXPECT_FALSE(SlamDiagStore::get().fallback);

    const std::string tum = out_.file("walk.tum");
    // A 60 s walk at ten poses a second gives about 600, so 500 leaves room for some missing at
    // the ends.
    ASSERT_GT(doduz_save_trajectory(tum.c_str()), 500);
    EXPECT_NE(readFile(tum).find("# méthode : Boucles"), std::string::npos) << readFile(tum).substr(0, 200);
    const auto truth = quarlis::testing::readTum(file("walk/truth/truth.tum"));
    const auto err = quarlis::testing::evaluateTrajectory(truth, quarlis::testing::readTum(tum));
    // The limits are tight, 3 cm and 0.5 %, because the scripted runner replays the truth: what
    // remains comes from the road around it, not from a SLAM.
    EXPECT_LE(err.ateRmse, 0.03);
    EXPECT_LE(err.driftPercent, 0.5);

    // The sweeps read back from their file give the cloud they give held in memory.
    auto cloudOf = [](int64_t handle) {
        const int64_t n = doduz_cloud_count(handle);
        // A negative count is raised to 0 first; cast directly to size_t it would ask for a huge
        // vector.
        std::vector<float> xyz(size_t(std::max<int64_t>(n, 0)) * 3);
        std::vector<uint8_t> rgb(xyz.size()), intensity(size_t(std::max<int64_t>(n, 0)));
        doduz_cloud_fill(handle, n, xyz.data(), rgb.data());
        doduz_cloud_intensity(handle, n, intensity.data());
        // Positions and intensities are compared. The colours are filled in but left out.
        return std::make_pair(xyz, intensity);
    };
    EXPECT_FALSE(contains(r.err, "balayages gardés en mémoire")) << r.err;
    const auto fromFile = cloudOf(r.handle);
    setEnvVar("DODUZ_SWEEP_FILE", "0");
    const Extracted inMemory = extract(file("walk/LIDAR_walk.bag"));
    // Cleared straight after the call and before the assertion, so that a failure cannot leave it
    // set for later tests.
    setEnvVar("DODUZ_SWEEP_FILE", std::nullopt);
    ASSERT_GE(inMemory.handle, 1) << inMemory.err;
    EXPECT_EQ(doduz_slam_choice(), 1);
    const auto held = cloudOf(inMemory.handle);
    // Two empty clouds would also be equal, so the comparison needs this floor to mean anything.
    EXPECT_GT(held.second.size(), 100000u);
    // Plain equality inside EXPECT_TRUE prints only the two sizes on failure instead of whole
    // vectors.
    EXPECT_TRUE(fromFile == held) << fromFile.second.size() << " points against " << held.second.size();

    // Walls of the VARU cloud against those of the built-in road on the same walk.
    RosbagReader reader(file("walk/LIDAR_walk.bag"));
    const auto bag = RosMessageDecoder::readLidarBag(reader);
    std::vector<VaruBridge::TumPose> varuPoses;
    // Copied now, since the built-in extraction below replaces the stored trajectory.
    for (const auto& p : TrajStore::get()) varuPoses.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
    const auto varuWalls = LivoBridge::epaisseurMurs(bag.scans, varuPoses, 0.3, 60);
    setEnvVar("DODUZ_VARU", "0");
    const Extracted builtIn = extract(file("walk/LIDAR_walk.bag"));
    ASSERT_GE(builtIn.handle, 1);
    EXPECT_EQ(doduz_slam_choice(), 3);
    std::vector<VaruBridge::TumPose> builtInPoses;
    for (const auto& p : TrajStore::get()) builtInPoses.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
    const auto builtInWalls = LivoBridge::epaisseurMurs(bag.scans, builtInPoses, 0.3, 60);
    // The truth at the runner's rate, one pose a sweep: what any runner's trajectory can give here.
    std::vector<VaruBridge::TumPose> sweepTruth;
    // Every tenth truth pose matches the sweep rate, so the truth's walls carry the same
    // interpolation between poses as the runner's.
    for (size_t k = 0; k < truth.size(); k += 10)
        sweepTruth.push_back({truth[k].time, truth[k].pose.t, truth[k].pose.R.toQuaternion()});
    const auto sweepTruthWalls = LivoBridge::epaisseurMurs(bag.scans, sweepTruth, 0.3, 60);
    // Each measure may be absent and is dereferenced below, so all three are checked first.
    ASSERT_TRUE(varuWalls && builtInWalls && sweepTruthWalls);
    // The margin is 0.3 cm over what the truth itself gives at that rate. The built-in road's
    // figure is printed for comparison and not asserted.
    EXPECT_LE(*varuWalls, *sweepTruthWalls + 0.3);
    std::printf("VARU road (scripted runner): ATE %.4f m, drift %.3f %%, walls %.2f cm (built-in road %.2f cm, "
                "truth at 10 Hz %.2f cm)\n",
                err.ateRmse, err.driftPercent, *varuWalls, *builtInWalls, *sweepTruthWalls);
}

// Follows the station presses from the scan's index, through the station start of the runner, to
// the saved stations file. The trajectory is reported as not optimised here, unlike the walk's.
TEST_F(VaruRoad, TripodWalkRunsInStationMode) {
    runnerFolder(home_.file("runner"), file("tripod/truth/truth.tum"));
    setEnvVar("DODUZ_VARU_BIN", home_.file("runner/gorran"));
    const Extracted r = extract(file("tripod/LIDAR_tripod.bag"));
    ASSERT_GE(r.handle, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "stations : 2 appui(s) STATION lus dans photos360/index.csv")) << r.err;
    EXPECT_TRUE(contains(r.err, "VARU: amorce « stations »")) << r.err;
    EXPECT_TRUE(contains(r.err, " poses (optimisées: false)")) << r.err;
    EXPECT_FALSE(contains(r.err, "suivi continu")) << r.err;
    EXPECT_EQ(doduz_slam_choice(), 1);
    const std::string stations = out_.file("tripod.stations.txt");
    EXPECT_EQ(doduz_save_stations(stations.c_str()), 2) << r.err;
    EXPECT_TRUE(fs::exists(stations));

    // The next scan, on the built-in road, keeps none of these stations.
    setEnvVar("DODUZ_VARU", "0");
    // An extraction that succeeds is needed first; otherwise a count of 0 stations would prove
    // nothing.
    ASSERT_GE(extract(file("walk/LIDAR_walk.bag")).handle, 1);
    EXPECT_EQ(doduz_save_stations(stations.c_str()), 0);
    // The same path held two stations a moment ago, so saving none has to remove the old file, not
    // just skip writing.
    EXPECT_FALSE(fs::exists(stations));
}

// Without a script the runner is the real SLAM: the road keeps its trajectory.
TEST_F(VaruRoad, RunnerWithoutScriptRunsTheSlam) {
    fs::create_directories(home_.file("runner"));
    // The program is only linked, while its configuration is a real copy beside the link under the
    // name config-doduz, with no replay script added.
    fs::create_symlink(quarlis::testing::gorranProgram(), home_.file("runner/gorran"));
    fs::copy(quarlis::testing::varuConfigDir(), home_.file("runner/config-doduz"), fs::copy_options::recursive);
    setEnvVar("DODUZ_VARU_BIN", home_.file("runner/gorran"));
    const Extracted r = extract(file("walk/LIDAR_walk.bag"));
    ASSERT_GE(r.handle, 1) << r.err;
    EXPECT_FALSE(contains(r.err, "moteur historique")) << r.err;
    EXPECT_EQ(doduz_slam_choice(), 1) << r.err;
    EXPECT_FALSE(SlamDiagStore::get().fallback);
    const std::string tum = out_.file("walk.tum");
    ASSERT_GT(doduz_save_trajectory(tum.c_str()), 500);
    const auto err = quarlis::testing::evaluateTrajectory(quarlis::testing::readTum(file("walk/truth/truth.tum")),
                                                          quarlis::testing::readTum(tum));
    std::printf("VARU road (real runner): ATE %.4f m, drift %.3f %%\n", err.ateRmse, err.driftPercent);
    // The poses are now estimated from the sweeps, so the limit is ten times that of the scripted
    // replay.
    EXPECT_LE(err.ateRmse, 0.3);
}

}  // namespace
}  // namespace talvex
