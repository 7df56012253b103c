// trelk as the engine runs it: a child process on feed files, judged by its
// trajectory, its standard-error lines and its exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/extraction/feed_files.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/feed_files.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

extern char** environ;

using namespace quarlis::testing;

namespace {

using Env = std::map<std::string, std::string>;

struct TrelkRun {
    int code = -1;
    std::vector<std::string> err;  // standard-error lines
    std::string out;               // standard output
    double seconds = 0;
    bool has(const std::string& line) const { return std::find(err.begin(), err.end(), line) != err.end(); }
    std::string dump() const {
        std::string s;
        for (const auto& l : err) s += l + "\n";
        return s;
    }
    std::string last() const { return err.empty() ? "" : err.back(); }
};

TrelkRun trelk(const std::vector<std::string>& args, const Env& env = {}) {
    talvex::ChildCommand c;
    c.argv.push_back(TRELK_PATH);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p)
        if (std::string_view(*p).rfind("TRELK_", 0) != 0) e.emplace_back(*p);
    for (const auto& [k, v] : env) e.push_back(k + "=" + v);
    c.env = e;
    c.out = talvex::ChildCommand::Out::Capture;
    c.err = talvex::ChildCommand::Err::Lines;
    TrelkRun run;
    c.onStderrLine = [&](const std::string& l) { run.err.push_back(l); };
    const auto start = std::chrono::steady_clock::now();
    const auto r = talvex::runChild(c);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.started);
    run.code = r.exitCode;
    run.out = r.stdoutText;
    return run;
}

// A scansim walk decoded from its bag and written by the engine's feed writer.
struct WalkFeed {
    explicit WalkFeed(const quarlis::scansim::ScanSimOptions& o,
                      const std::function<void(std::vector<talvex::LidarScan>&, std::vector<talvex::ImuSample>&)>& edit = {}) {
        const auto made = quarlis::scansim::generateScan(dir.file("scan"), o);
        EXPECT_TRUE(made.ok) << made.error;
        talvex::RosbagReader reader(made.bagPath);
        auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        if (edit) edit(bag.scans, bag.imu);
        // A device clock far off is moved by the decoder onto the first
        // sweep's record time, which is later than its start: the truth's
        // clock is the device clock plus the generator's offset.
        if (o.clockOffsetSeconds != 0)
            timeShift = o.clockOffsetSeconds - talvex::RosMessageDecoder::lastClockOffset;
        talvex::VaruBridge::dumpRaw(bag.scans, bag.imu, dir.path());
        truth = readTum(dir.file("scan/truth/truth.tum"));
        sweeps = bag.scans.size();
    }
    // trelk with a livo.conf of `conf` in its own folder.
    TrelkRun run(const std::string& name, const std::string& conf, const Env& env = {}) const {
        std::filesystem::create_directories(dir.file(name));
        writeFile(dir.file(name + "/livo.conf"), conf);
        return trelk({dir.file("scans.bin"), dir.file("imu.bin"), dir.file(name), dir.file(name + "/out.tum")}, env);
    }
    TrajectoryErrors errors(const std::string& name) const {
        auto est = readTum(dir.file(name + "/out.tum"));
        for (auto& p : est) p.time += timeShift;
        return evaluateTrajectory(truth, est);
    }
    TempDir dir;
    std::vector<TimedPose> truth;
    double timeShift = 0;  // feed clock to truth clock
    size_t sweeps = 0;
};

// The engine's seven trial rows: voxel, blind, acc_cov, gyr_cov.
std::string trialConf(int row) {
    static const double rows[7][4] = {{0.4, 0.5, 1.0, 1.0}, {0.5, 0.5, 1.0, 1.0}, {0.6, 0.5, 1.0, 1.0},
                                      {0.4, 0.1, 1.0, 1.0}, {0.4, 0.5, 0.5, 0.3}, {0.5, 0.5, 0.5, 0.3},
                                      {0.5, 0.1, 0.5, 0.3}};
    const auto* r = rows[row];
    using talvex::formatShortest;
    return "voxel_size=" + formatShortest(r[0]) + "\nfilter_size_surf=" + formatShortest(r[0]) +
           "\nblind=" + formatShortest(r[1]) + "\nacc_cov=" + formatShortest(r[2]) +
           "\ngyr_cov=" + formatShortest(r[3]) + "\n";
}

// Runs the settings on the walk, checks the run ended well and within the
// accuracy bounds, and prints the figures.
void expectAccurate(const WalkFeed& w, const std::string& walk, const std::string& name, const std::string& conf,
                    bool bounded = true) {
    SCOPED_TRACE(walk + ", " + name);
    const auto r = w.run(name, conf);
    EXPECT_EQ(r.code, 0) << r.dump();
    const auto e = w.errors(name);
    std::printf("[ %s, %s ] %zu poses over %.1f m: ATE %.4f m (max %.4f), drift %.3f %%, end %.4f m; %.2f s\n",
                walk.c_str(), name.c_str(), e.matched, e.distance, e.ateRmse, e.ateMax, e.driftPercent, e.endError,
                r.seconds);
    EXPECT_GT(e.matched, w.sweeps * 9 / 10);
    EXPECT_EQ(r.err.end(), std::find_if(r.err.begin(), r.err.end(), [](const std::string& l) { return l.rfind("ERREUR", 0) == 0; }));
    if (!bounded) return;
    EXPECT_LE(e.ateRmse, 0.03);
    EXPECT_LE(e.driftPercent, 0.5);
}

// Walks of 60 s, thin sweeps: the figures do not need dense clouds, and the
// suite stays fast.
quarlis::scansim::ScanSimOptions walk60() {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 60;
    o.pointsPerSweep = 3000;
    o.writeLabels = false;
    return o;
}

}  // namespace

// The tour (the scanner mounted 20 degrees pitched) at the defaults and at
// every trial row; rows 0 and 4 bounded, the others reported.
TEST(TrelkAccuracy, TourAtTheDefaultsAndTheTrialRows) {
    const WalkFeed w(walk60());
    expectAccurate(w, "tour", "defaults", "");
    for (int row = 0; row < 7; ++row)
        expectAccurate(w, "tour", "row" + std::to_string(row), trialConf(row), row == 0 || row == 4);
}

TEST(TrelkAccuracy, HardStarts) {
    struct Case {
        const char* name;
        std::function<void(quarlis::scansim::ScanSimOptions&)> edit;
    };
    const Case cases[] = {
        {"mount pitch 35", [](auto& o) { o.mountPitchDeg = 35; }},
        {"IMU biases x3", [](auto& o) {
             o.gyroBias = o.gyroBias * 3.0;
             o.accelBias = o.accelBias * 3.0;
         }},
        {"device clock 20 days behind", [](auto& o) { o.clockOffsetSeconds = 20 * 86400.0; }},
    };
    for (const Case& c : cases) {
        auto o = walk60();
        c.edit(o);
        const WalkFeed w(o);
        expectAccurate(w, c.name, "defaults", "");
        expectAccurate(w, c.name, "row0", trialConf(0));
        expectAccurate(w, c.name, "row4", trialConf(4));
    }
}

// Fast turns at 2 m/s: the run must come through without a divergence.
TEST(TrelkAccuracy, AggressiveWalk) {
    auto o = walk60();
    o.aggressive = true;
    const WalkFeed w(o);
    expectAccurate(w, "aggressive", "defaults", "", false);
    expectAccurate(w, "aggressive", "row0", trialConf(0), false);
    expectAccurate(w, "aggressive", "row4", trialConf(4), false);
}

// One second without sweeps: the first sweep after the gap is undistorted
// with the poses of its own time, so the run keeps its accuracy.
TEST(TrelkAccuracy, LidarGap) {
    auto o = walk60();
    o.lidarGapStart = 30;
    o.lidarGapSeconds = 1;
    const WalkFeed w(o);
    expectAccurate(w, "1 s LiDAR gap", "defaults", "");
    expectAccurate(w, "1 s LiDAR gap", "row0", trialConf(0));
    expectAccurate(w, "1 s LiDAR gap", "row4", trialConf(4));
}

// Feeds no odometry can follow: the run must say so and keep only the poses
// written before, never end as a success.
TEST(TrelkDivergence, BrokenFeeds) {
    struct Case {
        const char* name;
        std::function<void(std::vector<talvex::LidarScan>&, std::vector<talvex::ImuSample>&)> edit;
    };
    const Case cases[] = {
        {"accelerations x10 after 20 s",
         [](auto&, auto& imu) {
             const double from = imu.front().time + 20;
             for (auto& s : imu)
                 if (s.time > from) s.accel = s.accel * 10.0;
         }},
        {"a burst of random returns",
         [](auto& scans, auto&) {
             const double from = scans.front().headerTime + 20;
             uint64_t x = 88172645463325252ull;
             auto next = [&] {
                 x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                 return double(x >> 11) / 9007199254740992.0;
             };
             for (auto& s : scans) {
                 if (s.headerTime < from || s.headerTime > from + 3) continue;
                 for (size_t i = 0; i < s.x.size(); ++i) {
                     s.x[i] = float(40 * next() - 20);
                     s.y[i] = float(40 * next() - 20);
                     s.z[i] = float(10 * next() - 5);
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WalkFeed w(walk60(), c.edit);
        const auto r = w.run("defaults", "");
        std::printf("[ %s ] %s\n", c.name, r.last().c_str());
        const std::string prefix = "ERREUR divergence de TRELK à t=";
        ASSERT_EQ(r.last().rfind(prefix, 0), 0u) << r.dump();
        // The poses before the divergence stay, all of them, and only them.
        const double at = *talvex::parseDouble(r.last().substr(prefix.size(), r.last().find(' ', prefix.size()) - prefix.size()));
        const auto written = r.last().find(" poses écrites");
        const auto comma = r.last().rfind(", ", written);
        const size_t poses = size_t(*talvex::parseInt(r.last().substr(comma + 2, written - comma - 2)));
        const auto est = readTum(w.dir.file("defaults/out.tum"));
        EXPECT_EQ(est.size(), poses);
        EXPECT_GT(poses, 150u);
        ASSERT_FALSE(est.empty());
        EXPECT_LT(est.back().time - est.front().time, at);
        EXPECT_GT(at, 19.9);
        // What was written before the trouble is still accurate.
        const auto e = w.errors("defaults");
        EXPECT_LE(e.ateRmse, 0.05);
        EXPECT_EQ(r.code, 7);
    }
}
