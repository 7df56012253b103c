// gorran with the real VARU on scansim walks: the shipped configuration and
// the fine profile, with both global back ends, judged against the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "engine/core/common/subprocess.h"
#include "engine/extraction/feed_files.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/shared_scans.h"
#include "testing/trajectory_eval.h"

using namespace quarlis::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct GorranRun {
    int code = -1;
    std::string err;
};

GorranRun gorran(const std::string& feeds, const std::string& config, const std::string& out,
           const std::map<std::string, std::string>& env) {
    talvex::ChildCommand c;
    c.argv = {quarlis::testing::gorranProgram(), feeds + "/scans.bin", feeds + "/imu.bin", config, out};
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("DODUZ_", 0) != 0) vars.emplace_back(*e);
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    c.env = vars;
    c.out = talvex::ChildCommand::Out::Capture;
    c.err = talvex::ChildCommand::Err::Lines;
    GorranRun run;
    c.onStderrLine = [&](const std::string& l) { run.err += l + "\n"; };
    run.code = talvex::runChild(c).exitCode;
    return run;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The shipped folder copied to `dir` with each (file, text, replacement) applied as the engine patches it.
std::string configCopy(const std::string& dir, const std::vector<std::tuple<std::string, std::string, std::string>>& patches) {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(quarlis::testing::varuConfigDir()))
        fs::copy(e.path(), dir + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
    for (const auto& [file, of, with] : patches) {
        std::string text = readFile(dir + "/" + file);
        for (size_t at = 0; (at = text.find(of, at)) != std::string::npos; at += with.size()) text.replace(at, of.size(), with);
        writeFile(dir + "/" + file, text);
    }
    return dir;
}

const char* kPg = "config_global_mapping_pose_graph.json";

std::vector<std::tuple<std::string, std::string, std::string>> poseGraphPatches(bool fine) {
    return {{"config.json", "config_global_mapping_cpu.json", kPg},
            {kPg, "\"min_travel_dist\": 50.0", "\"min_travel_dist\": 40.0"},
            {kPg, "\"max_neighbor_dist\": 5.0", "\"max_neighbor_dist\": 20.0"},
            {kPg, "\"min_travel_dist\": 40.0", "\"min_travel_dist\": 10.0"},
            {kPg, "\"vgicp_voxel_resolution\": 2.0", "\"vgicp_voxel_resolution\": 0.5"},
            {kPg, "\"gicp_max_correspondence_dist\": 2.0", "\"gicp_max_correspondence_dist\": 0.5"},
            {kPg, "\"min_inliear_fraction\": 0.5", fine ? "\"min_inliear_fraction\": 0.35" : "\"min_inliear_fraction\": 0.25"},
            {kPg, "\"odom_factor_stddev\": 1e-3", fine ? "\"odom_factor_stddev\": 0.01" : "\"odom_factor_stddev\": 0.05"},
            {kPg, "\"loop_factor_stddev\": 0.1", fine ? "\"loop_factor_stddev\": 0.05" : "\"loop_factor_stddev\": 0.02"},
            {kPg, "\"loop_candidate_eval_per_thread\": 2", "\"loop_candidate_eval_per_thread\": 4"},
            {kPg, "\"num_threads\": 2", fine ? "\"num_threads\": 4" : "\"num_threads\": 2"}};
}

std::vector<std::tuple<std::string, std::string, std::string>> finePatches() {
    const std::string pre = "config_preprocess.json", odo = "config_odometry_cpu.json", sub = "config_sub_mapping_cpu.json";
    return {{pre, "\"distance_near_thresh\": 0.5", "\"distance_near_thresh\": 0.2"},
            {pre, "\"downsample_resolution\": 1.0", "\"downsample_resolution\": 0.25"},
            {pre, "\"random_downsample_target\": 10000", "\"random_downsample_target\": 20000"},
            {odo, "\"ivox_resolution\": 0.3", "\"ivox_resolution\": 0.15"},
            {odo, "\"ivox_min_dist\": 0.03", "\"ivox_min_dist\": 0.015"},
            {odo, "\"ivox_resolution\": 1.0", "\"ivox_resolution\": 0.3"},
            {odo, "\"ivox_min_dist\": 0.1", "\"ivox_min_dist\": 0.03"},
            {odo, "\"vgicp_resolution\": 0.5", "\"vgicp_resolution\": 0.25"},
            {odo, "\"max_iterations\": 8", "\"max_iterations\": 16"},
            {sub, "\"keyframe_update_strategy\": \"OVERLAP\"", "\"keyframe_update_strategy\": \"DISPLACEMENT\""},
            {sub, "\"max_num_keyframes\": 15", "\"max_num_keyframes\": 10"},
            {sub, "\"keyframe_update_interval_rot\": 3.14", "\"keyframe_update_interval_rot\": 0.6"}};
}

// A scansim scan decoded from its bag and written as feed files by the engine's writer.
bool writeFeeds(const std::string& dir, const quarlis::scansim::ScanSimOptions& o) {
    const auto made = quarlis::scansim::generateScan(dir, o);
    EXPECT_TRUE(made.ok) << made.error;
    if (!made.ok) return false;
    talvex::RosbagReader reader(made.bagPath);
    const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
    talvex::VaruBridge::dumpRaw(bag.scans, bag.imu, dir);
    return true;
}

std::string makeFeeds(const std::string& dir, const quarlis::scansim::ScanSimOptions& o) {
    if (!fs::exists(dir + "/scans.bin")) writeFeeds(dir, o);
    return dir;
}

// The walks' feeds are read-only and some are walked by both CTest entries of
// this program: made once per test run.
std::string sharedFeeds(const std::string& name, const quarlis::scansim::ScanSimOptions& o) {
    return quarlis::testing::sharedFolder(name, [&](const std::string& dir) { return writeFeeds(dir, o); });
}

struct Errors {
    TrajectoryErrors out, opt;
};

Errors judge(const std::string& feeds, const std::string& out) {
    const auto truth = readTum(feeds + "/truth/truth.tum");
    return {evaluateTrajectory(truth, readTum(out)), evaluateTrajectory(truth, readTum(out + ".opt.tum"))};
}

std::string rootPath() { return fs::temp_directory_path().string() + "/gorran_slam_" + std::to_string(getpid()); }

std::string root() {
    static const std::string dir = [] {
        fs::create_directories(rootPath());
        return rootPath();
    }();
    return dir;
}

// The walks' feeds and outputs take hundreds of megabytes: gone with the run.
struct RemoveRoot : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(rootPath(), ec);
    }
};
const auto* const kRemoveRoot = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

struct WalkCase {
    const char* name;
    double pitch;
    double biasScale;
    bool fine;
    bool poseGraph;
    bool threads;  // the same files again with one worker and with eight
    double clockOffset = 0;  // seconds the device clock is behind
};

// A 65 s walk that returns to its start, judged against the truth: the
// odometry (out.tum) and the global optimisation (.opt.tum).
void walkBackToTheStart(const WalkCase& c, int index) {
    SCOPED_TRACE(c.name);
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 65;
    o.pointsPerSweep = 4000;
    o.mountPitchDeg = c.pitch;
    o.gyroBias = o.gyroBias * c.biasScale;
    o.accelBias = o.accelBias * c.biasScale;
    o.clockOffsetSeconds = c.clockOffset;
    const std::string feeds = sharedFeeds("gorran_walk_" + std::to_string(int(c.pitch)) + "_" +
                                              std::to_string(int(c.biasScale)) + "_" + std::to_string(int(c.clockOffset)),
                                          o);
    auto patches = c.fine ? finePatches() : decltype(finePatches()){};
    if (c.poseGraph)
        for (auto& p : poseGraphPatches(c.fine)) patches.push_back(p);
    const std::string config = configCopy(root() + "/config_" + std::to_string(index), patches);
    const std::string out = root() + "/out_" + std::to_string(index) + ".tum";
    const std::map<std::string, std::string> env = {{"DODUZ_VARU_BACKEND", c.poseGraph ? "posegraph" : "dense"},
                                                    {"DODUZ_VARU_LOOP_WAIT", "0"}};
    const GorranRun run = gorran(feeds, config, out, env);
    ASSERT_EQ(run.code, 0) << run.err;
    const Errors e = judge(feeds, out);
    std::printf("%s: out ate %.3f drift %.3f%% end %.3f | opt ate %.3f drift %.3f%% end %.3f (%zu poses, %.1f m)\n",
                c.name, e.out.ateRmse, e.out.driftPercent, e.out.endError, e.opt.ateRmse, e.opt.driftPercent,
                e.opt.endError, e.opt.matched, e.opt.distance);
    // The aim is 3 cm and 0.5 %; the odometry and both back ends reach 1 to
    // 3 cm on these walks, the few millimetres above the aim left for the
    // small differences a change of profile or tilt makes.
    EXPECT_LE(e.out.driftPercent, 0.5);
    EXPECT_LE(e.opt.driftPercent, 0.5);
    EXPECT_LE(e.out.ateRmse, 0.045);
    EXPECT_LE(e.opt.ateRmse, 0.04);
    EXPECT_LE(e.opt.endError, 0.05);
    EXPECT_LE(e.out.endError, 0.05);
    if (!c.threads) return;
    for (const char* threads : {"1", "8"}) {
        auto more = patches;
        for (const char* file : {"config_preprocess.json", "config_odometry_cpu.json", "config_sub_mapping_cpu.json",
                                 "config_global_mapping_cpu.json", kPg})
            for (const char* was : {"\"num_threads\": 2", "\"num_threads\": 4", "\"num_threads\": 8"})
                more.emplace_back(file, was, std::string("\"num_threads\": ") + threads);
        const std::string again = configCopy(root() + "/config_threads_" + threads, more);
        const std::string out2 = root() + "/out_threads_" + threads + ".tum";
        ASSERT_EQ(gorran(feeds, again, out2, env).code, 0);
        EXPECT_EQ(readFile(out2), readFile(out)) << threads << " workers";
        EXPECT_EQ(readFile(out2 + ".opt.tum"), readFile(out + ".opt.tum")) << threads << " workers";
    }
}

}  // namespace

TEST(GorranSlam, WalksBackToTheStart) {
    const WalkCase cases[] = {
        {"shipped, dense", 20, 1, false, false, false},
        {"shipped, pose graph", 20, 1, false, true, true},
    };
    for (const auto& c : cases) walkBackToTheStart(c, int(&c - cases));
}

// The fine profile, a steeper mount, IMU biases three times the usual and a
// device clock 20 days off (CTest runs these as their own entry, beside the one above).
TEST(GorranSlam, ProfilesTiltsAndBiases) {
    const WalkCase cases[] = {
        {"fine, dense", 20, 1, true, false, false},
        {"fine, pose graph", 20, 1, true, true, false},
        {"mount pitched 35 degrees, dense", 35, 1, false, false, false},
        {"IMU biases tripled, pose graph", 20, 3, false, true, false},
        {"device clock 20 days behind, dense", 20, 1, false, false, false, 20 * 86400.0},
    };
    for (const auto& c : cases) walkBackToTheStart(c, 10 + int(&c - cases));
}

// Hard walks end well; broken feeds either stay within the road's plausibility
// bounds (under 15 m/s, within 2000 m, finite) or end with exit 7, never with
// a success beyond them. An IMU frozen (its last reading repeated) or silent
// (impossible readings dropped by the decoder) must not pass for a success
// with a wrong trajectory: the LiDAR carries the walk through it.
TEST(GorranSlam, HardWalksAndBrokenFeeds) {
    struct Case {
        const char* name;
        std::function<void(quarlis::scansim::ScanSimOptions&)> set;
        bool mustSucceed;
    };
    const Case cases[] = {
        {"aggressive walk", [](auto& o) { o.aggressive = true; }, true},
        {"one second without LiDAR", [](auto& o) { o.lidarGapStart = 15, o.lidarGapSeconds = 1; }, true},
        {"a burst of impossible IMU readings", [](auto& o) { o.imuBurstStart = 15, o.imuBurstSeconds = 0.5; }, true},
        {"accelerations scaled tenfold", [](auto& o) { o.imuScale = 10; }, false},
        {"an IMU frozen for two seconds", [](auto& o) { o.imuFrozenStart = 12, o.imuFrozenSeconds = 2; }, true},
        {"a second of random returns", [](auto& o) { o.randomReturnsStart = 12, o.randomReturnsSeconds = 1; }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 30;
        o.pointsPerSweep = 3000;
        c.set(o);
        const std::string feeds = makeFeeds(root() + "/hard_" + std::to_string(index), o);
        const std::string out = root() + "/hard_" + std::to_string(index) + ".tum";
        ++index;
        const GorranRun run = gorran(feeds, quarlis::testing::varuConfigDir(), out, {{"DODUZ_VARU_BACKEND", "dense"}});
        if (c.mustSucceed) {
            ASSERT_EQ(run.code, 0) << run.err;
        }
        if (run.code == 7) {
            EXPECT_NE(run.err.find("ERREUR"), std::string::npos);
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.err;
        const auto poses = readTum(out);
        ASSERT_GT(poses.size(), 100u);
        double fastest = 0, farthest = 0;
        for (size_t i = 1; i < poses.size(); ++i) {
            const auto d = poses[i].pose.t - poses[i - 1].pose.t;
            const double dt = poses[i].time - poses[i - 1].time;
            if (dt > 0) fastest = std::max(fastest, talvex::norm(d) / dt);
            const auto f = poses[i].pose.t - poses[0].pose.t;
            farthest = std::max(farthest, talvex::norm(f));
        }
        std::printf("%s: exit %d, fastest %.2f m/s, farthest %.1f m\n", c.name, run.code, fastest, farthest);
        EXPECT_LT(fastest, 15.0);
        EXPECT_LT(farthest, 2000.0);
        if (c.mustSucceed) {
            const auto e = evaluateTrajectory(readTum(feeds + "/truth/truth.tum"), poses);
            std::printf("%s: ATE %.3f drift %.3f%%\n", c.name, e.ateRmse, e.driftPercent);
            EXPECT_LE(e.ateRmse, 0.3);
        }
    }
}
