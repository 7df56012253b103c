// trelk as the engine runs it: a child process on feed files, judged by its
// trajectory, its standard-error lines and its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/extraction/feed_files.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/feed_files.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/shared_scans.h"
#include "testing/trajectory_eval.h"
#include "testing/build_paths.h"

// Two builders feed the same child call. WalkFeed decodes a simulated walk, lets a test damage the
// decoded samples, writes the feed files and keeps the true trajectory for the error figures.
// Crafted writes small hand-made records, so the expected messages, counts and exit codes are
// known exactly. Both hand their paths and a settings folder to trelk(), which collects output and
// exit code in a TrelkRun. The feed must exist before a run, and a run must finish before its
// out.tum is read.
extern char** environ;

using namespace quarlis::testing;

namespace {

using Env = std::map<std::string, std::string>;

// The code starts at -1, which is none of the program's own statuses 0, 1 and 7, so an unfilled
// result cannot pass for any of them.
struct TrelkRun {
    int code = -1;
    std::vector<std::string> err;  // standard-error lines
    std::string out;               // standard output
    double seconds = 0;
    // Compares whole lines. A test that knows only part of a message has to search err itself.
    bool has(const std::string& line) const { return std::find(err.begin(), err.end(), line) != err.end(); }
    std::string dump() const {
        std::string s;
        for (const auto& l : err) s += l + "\n";
        return s;
    }
    // A run that printed nothing gives an empty string, so a comparison fails with a readable
    // message instead of reading the back of an empty vector.
    std::string last() const { return err.empty() ? "" : err.back(); }
};

TrelkRun trelk(const std::vector<std::string>& args, const Env& env = {}) {
    talvex::ChildCommand c;
    c.argv.push_back(quarlis::testing::trelkProgram());
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    std::vector<std::string> e;
    // Passes on the caller's environment without its TRELK_ variables. A TRELK_VERBOSE or
    // TRELK_WORKERS left in a shell would otherwise change the results; such settings reach the
    // child only through env.
    for (char** p = environ; *p; ++p)
        if (std::string_view(*p).rfind("TRELK_", 0) != 0) e.emplace_back(*p);
    for (const auto& [k, v] : env) e.push_back(k + "=" + v);
    c.env = e;
    c.out = talvex::ChildCommand::Out::Capture;
    c.err = talvex::ChildCommand::Err::Lines;
    TrelkRun run;
    // The callback fills run by reference while the child is running, so run has to be declared
    // before the call and outlive it.
    c.onStderrLine = [&](const std::string& l) { run.err.push_back(l); };
    const auto start = std::chrono::steady_clock::now();
    const auto r = talvex::runChild(c);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An EXPECT and not an ASSERT, because the fatal form returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(r.started);
    run.code = r.exitCode;
    run.out = r.stdoutText;
    return run;
}

// A scansim walk decoded from its bag and written by the engine's feed writer.
// `shared`, when given, names the scan of these options made once per test
// run for every walk that uses them unchanged.
struct WalkFeed {
    // The order matters: generate, decode, edit, then write the feed. Editing after decoding
    // damages only what trelk reads, while the scan on disk and its truth stay as generated.
    explicit WalkFeed(const quarlis::scansim::ScanSimOptions& o,
                      const std::function<void(std::vector<talvex::LidarScan>&, std::vector<talvex::ImuSample>&)>& edit = {},
                      const std::string& shared = {}) {
        const auto made = shared.empty() ? quarlis::scansim::generateScan(dir.file("scan"), o)
                                         : quarlis::testing::copyOfSharedScan(shared, o, dir.file("scan"));
        EXPECT_TRUE(made.ok) << made.error;
        talvex::RosbagReader reader(made.bagPath);
        // The clock offset found while decoding is read back below from the decoder class and not
        // from bag, so keep any other decode out from between the two.
        auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        if (edit) edit(bag.scans, bag.imu);
        // A device clock far off is moved by the decoder onto the first
        // sweep's record time, which is later than its start: the truth's
        // clock is the device clock plus the generator's offset.
        if (o.clockOffsetSeconds != 0)
            timeShift = o.clockOffsetSeconds - talvex::RosMessageDecoder::lastClockOffset;
        // Writes the scans.bin and imu.bin that run() names in its arguments. It has to follow the
        // edit, or the damage would never reach the program.
        talvex::VaruBridge::dumpRaw(bag.scans, bag.imu, dir.path());
        truth = readTum(dir.file("scan/truth/truth.tum"));
        // Counted on the decoded and edited scans, so the coverage check compares poses with the
        // sweeps really fed, not with the number a full walk would have.
        sweeps = bag.scans.size();
    }
    // trelk with a livo.conf of `conf` in its own folder.
    TrelkRun run(const std::string& name, const std::string& conf, const Env& env = {}) const {
        // Each name gets its own folder, so several runs on one feed keep separate settings and
        // trajectories. The folder must be made here, since trelk fails with status 1 when the
        // output's folder does not exist.
        std::filesystem::create_directories(dir.file(name));
        writeFile(dir.file(name + "/livo.conf"), conf);
        return trelk({dir.file("scans.bin"), dir.file("imu.bin"), dir.file(name), dir.file(name + "/out.tum")}, env);
    }
    // Needs an earlier run() of the same name, whose out.tum it reads.
    TrajectoryErrors errors(const std::string& name) const {
        auto est = readTum(dir.file(name + "/out.tum"));
        // The estimate carries feed times and the truth generator times. Without this shift the
        // walk with the displaced device clock would be matched at the wrong instants, or not at
        // all.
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
    // The row must be 0 to 6; nothing checks it.
    const auto* r = rows[row];
    using talvex::formatShortest;
    // The first column is written under two keys, so both voxel sizes stay equal. Row 4 gives
    // voxel_size=0.4, filter_size_surf=0.4, blind=0.5, acc_cov=0.5 and gyr_cov=0.3, one per line.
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
    // Errors are computed on matched poses only, so a trajectory that covers a small part of the
    // walk could look accurate. With 600 sweeps, more than 540 poses must match.
    EXPECT_GT(e.matched, w.sweeps * 9 / 10);
    // Looks for an error line even when the exit status is 0, so a run that reports an error and
    // still ends as a success fails here.
    EXPECT_EQ(r.err.end(), std::find_if(r.err.begin(), r.err.end(), [](const std::string& l) { return l.rfind("ERREUR", 0) == 0; }));
    // Unbounded runs have already been checked for exit status, coverage and error lines; only the
    // accuracy limits are left out.
    if (!bounded) return;
    EXPECT_LE(e.ateRmse, 0.03);
    // The value is already a percentage: 0.5 means half a percent, or 0.3 m over a 60 m walk.
    EXPECT_LE(e.driftPercent, 0.5);
}

// Walks of 60 s, thin sweeps: the figures do not need dense clouds, and the
// suite stays fast.
quarlis::scansim::ScanSimOptions walk60() {
    // Returned by value, so a test may change its copy freely. A changed copy must not be used
    // with kWalk60, which stands for these exact options.
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 60;
    o.pointsPerSweep = 3000;
    // Nothing in these tests reads point labels.
    o.writeLabels = false;
    return o;
}

// The plain 60 s walk, the same scan for every test that walks it.
constexpr const char* kWalk60 = "trelk_walk60";

}  // namespace

// The tour (the scanner mounted 20 degrees pitched) at the defaults and at
// every trial row; rows 0 and 4 bounded, the others reported.
TEST(TrelkAccuracy, TourAtTheDefaultsAndTheTrialRows) {
    const WalkFeed w(walk60(), {}, kWalk60);
    // An empty text still creates livo.conf, so this runs the defaults with a settings file
    // present. All eight runs of this test use the one feed.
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
             // Scales the generator's own biases instead of setting fixed values, so the case
             // stays three times the normal one if those defaults change.
             o.gyroBias = o.gyroBias * 3.0;
             o.accelBias = o.accelBias * 3.0;
         }},
        {"device clock 20 days behind", [](auto& o) { o.clockOffsetSeconds = 20 * 86400.0; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the edits from adding up: the bias case runs at the
        // normal mount pitch.
        auto o = walk60();
        c.edit(o);
        // No shared name is given, because the options differ from the plain walk.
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
    // The last argument drops the accuracy limits. A divergence still fails the test, through its
    // exit status 7 and its ERREUR line.
    expectAccurate(w, "aggressive", "defaults", "", false);
    expectAccurate(w, "aggressive", "row0", trialConf(0), false);
    expectAccurate(w, "aggressive", "row4", trialConf(4), false);
}

// One second without sweeps: the first sweep after the gap is undistorted
// with the poses of its own time, so the run keeps its accuracy.
TEST(TrelkAccuracy, LidarGap) {
    auto o = walk60();
    // The gap runs from 30 s to 31 s, mid-walk, so there is already a map to match against and
    // enough walk left to show a lasting error.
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
             // Sample times are not counted from zero, so the 20 s are added to the first one.
             // From then on a gravity reading of 9.81 becomes 98.1.
             const double from = imu.front().time + 20;
             for (auto& s : imu)
                 if (s.time > from) s.accel = s.accel * 10.0;
         }},
        {"a burst of random returns",
         [](auto& scans, auto&) {
             const double from = scans.front().headerTime + 20;
             // A fixed start value gives the same noise on every run. It must not be zero, because
             // the shifts and XORs below would then return zero for ever.
             uint64_t x = 88172645463325252ull;
             auto next = [&] {
                 x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                 // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to
                 // the power 53, which gives a value from 0 to just under 1.
                 return double(x >> 11) / 9007199254740992.0;
             };
             for (auto& s : scans) {
                 // Only the sweeps from 20 s to 23 s are replaced; those before and after stay
                 // real.
                 if (s.headerTime < from || s.headerTime > from + 3) continue;
                 for (size_t i = 0; i < s.x.size(); ++i) {
                     // Each point lands at random in a box of 40 by 40 by 10 m around the sensor.
                     // The generator's state carries on from sweep to sweep, so no two sweeps show
                     // a common surface to match.
                     s.x[i] = float(40 * next() - 20);
                     s.y[i] = float(40 * next() - 20);
                     s.z[i] = float(10 * next() - 5);
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared scan can be used despite the edit, since the edit works on the decoded
        // samples and not on the scan itself.
        const WalkFeed w(walk60(), c.edit, kWalk60);
        const auto r = w.run("defaults", "");
        std::printf("[ %s ] %s\n", c.name, r.last().c_str());
        const std::string prefix = "ERREUR divergence de TRELK à t=";
        // Fatal, because the parsing below cuts the line at fixed places after this prefix and
        // would be meaningless on another message.
        ASSERT_EQ(r.last().rfind(prefix, 0), 0u) << r.dump();
        // The poses before the divergence stay, all of them, and only them.
        const double at = *talvex::parseDouble(r.last().substr(prefix.size(), r.last().find(' ', prefix.size()) - prefix.size()));
        const auto written = r.last().find(" poses écrites");
        const auto comma = r.last().rfind(", ", written);
        // Takes the number between the last comma and the words that follow it. In "(image 204,
        // 198 poses écrites)" the cut starts two characters past the comma and is three long,
        // giving 198.
        const size_t poses = size_t(*talvex::parseInt(r.last().substr(comma + 2, written - comma - 2)));
        const auto est = readTum(w.dir.file("defaults/out.tum"));
        EXPECT_EQ(est.size(), poses);
        EXPECT_GT(poses, 150u);
        ASSERT_FALSE(est.empty());
        // The reported time counts from the first scan, so poses written before the divergence
        // must span less than that.
        EXPECT_LT(est.back().time - est.front().time, at);
        // The trouble starts at 20 s. The small margin allows for the message giving its time to
        // one decimal only.
        EXPECT_GT(at, 19.9);
        // What was written before the trouble is still accurate.
        const auto e = w.errors("defaults");
        // Poses written between the start of the trouble and its detection count here too, and the
        // limit is wider than the 0.03 of the sound walks.
        EXPECT_LE(e.ateRmse, 0.05);
        EXPECT_EQ(r.code, 7);
    }
}

// --- crafted feeds -------------------------------------------------------------

namespace {

// A still IMU every 5 ms.
std::vector<FeedImu> stillImu(double from, double to) {
    std::vector<FeedImu> imu;
    // Each time is computed from its index, so rounding does not build up. Both ends are included:
    // 99.9 to 101 gives 221 samples, and equal ends give exactly one.
    for (int i = 0; from + 0.005 * i <= to; ++i) {
        FeedImu s;
        s.t = from + 0.005 * i;
        s.accel[2] = 9.81;
        imu.push_back(s);
    }
    return imu;
}

// Lays n points along a 5 m circle, 0.01 rad apart, at seven repeating heights from 0 to 0.6. The
// last value of each point grows from 0 to just under 0.1, so with n = 10 it ends at 0.09 and
// rings 0.1 s apart do not overlap.
FeedScan ring(double t, int n) {
    FeedScan s;
    s.time = t;
    for (int i = 0; i < n; ++i) {
        const double a = 0.01 * i;
        s.points.push_back({float(5 * std::cos(a)), float(5 * std::sin(a)), float(0.1 * (i % 7)), 1.0f, 0.1 * i / n});
    }
    return s;
}

struct Crafted {
    // Writes the feed, and livo.conf in config/ unless `conf` is null.
    Crafted(const std::string& scans, const std::vector<FeedImu>& imu, const char* conf = "") {
        std::string imuBytes;
        for (const auto& s : imu) imuBytes += imuRecord(s);
        // The scans arrive as raw bytes, so a test can pass records that are cut short or carry an
        // impossible point count.
        writeFile(dir.file("scans.bin"), scans);
        writeFile(dir.file("imu.bin"), imuBytes);
        // Made even without a livo.conf, so that case tests a missing file and not a missing
        // folder.
        std::filesystem::create_directories(dir.file("config"));
        if (conf) writeFile(dir.file("config/livo.conf"), conf);
    }
    std::vector<std::string> args(const std::string& out = "") const {
        return {dir.file("scans.bin"), dir.file("imu.bin"), dir.file("config"), out.empty() ? dir.file("out.tum") : out};
    }
    TrelkRun run(const Env& env = {}, const std::string& out = "") const { return trelk(args(out), env); }
    TempDir dir;
};

// Records follow one another with nothing between them, so a case can append a partial one to
// sound ones.
std::string records(const std::vector<FeedScan>& scans) {
    std::string s;
    for (const auto& sc : scans) s += scanRecord(sc);
    return s;
}

// Stops before the elapsed time, which differs from run to run.
const std::string kSummaryStart = "trelk : 0 scans, 0 poses écrites, 0.0 s de données en ";
const std::string kNoPose = "ERREUR aucune pose produite (IMU absente ou non synchronisée avec les scans ?)";

}  // namespace

TEST(TrelkProgram, BuiltWhereTheEngineLooksForIt) {
    // livo/trelk beside the running program, as varu/gorran is.
    EXPECT_TRUE(std::filesystem::equivalent((quarlis::testing::talvexDir() + "/livo/trelk"), quarlis::testing::trelkProgram()));
    // The comparison above only shows that both paths lead to the same file; this one checks that
    // it may be executed.
    EXPECT_EQ(::access((quarlis::testing::talvexDir() + "/livo/trelk").c_str(), X_OK), 0);
}

TEST(TrelkProgram, UsageAndInputFiles) {
    {
        const auto r = trelk({"a", "b", "c"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, std::vector<std::string>{"usage: trelk scans.bin imu.bin config_dir out.tum"});
    }
    // A sound feed, so each run below fails only because of the one path it gets wrong.
    const Crafted c(records({ring(100, 10)}), stillImu(99.9, 100.5));
    {
        const std::string missing = c.dir.file("none.bin");
        const auto r = trelk({c.dir.file("scans.bin"), missing, c.dir.file("config"), c.dir.file("out.tum")});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.last(), "ERREUR lecture " + missing);
        const auto s = trelk({missing, c.dir.file("imu.bin"), c.dir.file("config"), c.dir.file("out.tum")});
        EXPECT_EQ(s.code, 1);
        EXPECT_EQ(s.last(), "ERREUR lecture " + missing);
        // Checked after both runs: neither unreadable input may leave an output file behind.
        EXPECT_FALSE(std::filesystem::exists(c.dir.file("out.tum")));
    }
    {
        const std::string out = c.dir.file("no/such/folder/out.tum");
        const auto r = c.run({}, out);
        // An output that cannot be opened counts as a file error, status 1. One that opens but
        // cannot be written in full ends with 7, as the /dev/full test shows.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.last(), "ERREUR écriture " + out);
    }
}

TEST(TrelkProgram, MessagesAndExitCodes) {
    struct Case {
        const char* name;
        std::string scans;
        std::vector<FeedImu> imu;
        const char* conf;  // null: no livo.conf
        int code;
        std::vector<std::string> expected;  // lines that must be there, in this order
        bool outCreated = true;
    };
    const auto imu = stillImu(99.9, 101);
    std::string imuPartial;  // three records and a cut one
    // A scan record is a 12-byte header followed by 24 bytes per point, so the first cut leaves
    // five whole points and 7 bytes of the sixth. Points that are missing are an error, while a
    // header of only 11 bytes simply ends the feed. A count of 50,000,000 passes the limit and
    // then fails for lack of data; one more is refused outright.
    const std::vector<Case> cases = {
        {"empty scans.bin", "", imu, "", 7, {"imu: 221 échantillons", kSummaryStart, kNoPose}},
        {"one IMU sample", records({ring(100, 10)}), stillImu(100, 100), "", 1,
         {"imu: 1 échantillons", "ERREUR imu.bin vide : le mode LIO exige la centrale inertielle"}, false},
        {"no IMU sample", "", {}, "", 1, {"imu: 0 échantillons", "ERREUR imu.bin vide : le mode LIO exige la centrale inertielle"}, false},
        {"no livo.conf", "", imu, nullptr, 7, {"absent → réglages validés par défaut (VarAredid livo_vj_k6)", kNoPose}},
        {"50,000,001 points", scanHeader(100, 50000001), imu, "", 7,
         {"ERREUR interne de TRELK à t=0.0 s du scan (image 1, 0 poses écrites) : scans.bin corrompu (nombre de points aberrant)"}},
        {"50,000,000 points are read", scanHeader(100, 50000000), imu, "", 7,
         {"ERREUR interne de TRELK à t=0.0 s du scan (image 1, 0 poses écrites) : scans.bin tronqué"}},
        {"a first record cut short", scanRecord(ring(100, 10)).substr(0, 12 + 24 * 5 + 7), imu, "", 7,
         {"ERREUR interne de TRELK à t=0.0 s du scan (image 1, 0 poses écrites) : scans.bin tronqué"}},
        {"a later record cut short", records({ring(100, 10), ring(100.1, 10), ring(100.2, 10)}) + scanHeader(100.3, 3), imu, "", 7,
         {"ERREUR interne de TRELK à t=0.3 s du scan (image 4, 0 poses écrites) : scans.bin tronqué"}},
        {"a header cut short ends the feed", records({ring(100, 10)}) + scanHeader(100.1, 3).substr(0, 11), imu, "", 7,
         {"trelk : 1 scans, 0 poses écrites, 0.0 s de données", kNoPose}},
        {"IMU disabled", records({ring(100, 10), ring(100.1, 10)}), {}, "imu_en=false\n", 7,
         {"imu: 0 échantillons", "trelk : 2 scans, 0 poses écrites, 0.1 s de données", kNoPose}},
        {"progress every scan", records({ring(100, 10), ring(100.1, 1), ring(100.2, 10)}), imu, "progress_every=-3\n", 7,
         {"scan 1…", "scan 2…", "scan 3…", "trelk : 3 scans, 0 poses écrites, 0.2 s de données"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Crafted f(c.scans, c.imu, c.conf);
        const auto r = f.run();
        EXPECT_EQ(r.code, c.code) << r.dump();
        // The position stays on the matching line, so one line may satisfy two wanted strings in a
        // row. Once a string is missing, the position is at the end and the later ones are
        // reported missing too.
        size_t at = 0;
        for (const auto& want : c.expected) {
            while (at < r.err.size() && r.err[at].find(want) == std::string::npos) ++at;
            EXPECT_LT(at, r.err.size()) << "missing, or out of order: " << want << "\n" << r.dump();
        }
        EXPECT_EQ(std::filesystem::exists(f.dir.file("out.tum")), c.outCreated);
        if (c.outCreated) {
            // Failed runs that opened the output leave exactly the header, without a partial pose.
            EXPECT_EQ(readFile(f.dir.file("out.tum")), "# timestamp tx ty tz qx qy qz qw\n");
        }
    }
}

// Settings and their effects seen from outside, under a French locale.
TEST(TrelkProgram, SettingsFileUnderAFrenchLocale) {
    // There are no scans, so the run can only end without a pose, but the settings are still read
    // and reported.
    const Crafted f("", stillImu(99.9, 101),
                    "voxel_size 0.4\nblind=0,5\nlidar_type=1\nfoo=2\nextrinsic_T=1 2\nverbose=2\n"
                    "imu_en=Oui\ngravity_est_en=non\nba_bg_est_en=0\nexposure_estimate_en=no\n");
    const auto r = f.run({{"LC_ALL", "fr_FR.UTF-8"}, {"TRELK_VERBOSE", "0"}});
    const std::string conf = f.dir.file("config/livo.conf");
    EXPECT_EQ(r.code, 7);
    const std::vector<std::string> warnings(r.err.begin(), r.err.begin() + 4);
    // The second line, blind=0,5, draws no warning: a decimal comma is accepted, and so are the
    // words Oui, non and no. The numbers after the path are line numbers in livo.conf.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "trelk : " + conf + ":1 ignorée (pas de « = »)",
                            "trelk : lidar_type 1 ignoré — seule la voie velodyne (2, temps par point) existe",
                            "trelk : clé inconnue « foo » (" + conf + ":4) ignorée",
                            "trelk : " + conf + ":5 valeur invalide pour « extrinsic_T » (extrinsic_T attend 3 valeurs) ignorée",
                        }));
    // The three disabled estimators announce themselves on standard output, in order.
    EXPECT_EQ(r.out,
              "Online Gravity Estimation Disabled !!!!!\nBias Estimation Disabled !!!!!\n"
              "Online Time Offset Estimation Disabled !!!!!\n");
    // With the IMU off, an empty imu.bin is accepted, and this announcement must be the whole of
    // standard output.
    const Crafted noImu("", {}, "imu_en=0\n");
    EXPECT_EQ(noImu.run().out, "IMU Disabled !!!!!\n");
}

TEST(TrelkProgram, VerboseFromTheFileWinsOverTheEnvironment) {
    const Crafted f(records({ring(100, 10), ring(100.1, 10), ring(100.2, 10)}), stillImu(99.9, 101), "verbose=2\n");
    const auto r = f.run({{"TRELK_VERBOSE", "0"}});
    EXPECT_TRUE(r.has("FIRST LIDAR FRAME!")) << r.dump();
    // This file says nothing about verbosity, so the environment decides: 1 turns the messages on,
    // and a value that is not a number leaves them off.
    const Crafted quiet(records({ring(100, 10), ring(100.1, 10)}), stillImu(99.9, 101), "");
    EXPECT_FALSE(quiet.run({{"TRELK_VERBOSE", "x"}}).has("FIRST LIDAR FRAME!"));
    EXPECT_TRUE(quiet.run({{"TRELK_VERBOSE", "1"}}).has("FIRST LIDAR FRAME!"));
}

// --- a short walk shared by the output tests ----------------------------------

class TrelkShortWalk : public ::testing::Test {
protected:
    // The walk is made once for all tests of this fixture, so each test must use its own run name
    // and leave the feed files unchanged.
    static void SetUpTestSuite() {
        auto o = walk60();
        o.durationSeconds = 15;
        o.pointsPerSweep = 2000;
        walk_ = new WalkFeed(o);
    }
    static void TearDownTestSuite() {
        delete walk_;
        walk_ = nullptr;
    }
    // Leaves out lines starting with #, so the trajectory's header is not counted as a pose.
    static std::vector<std::string> dataLines(const std::string& path) {
        std::vector<std::string> out;
        for (auto& l : talvex::lignes(readFile(path), true))
            if (l[0] != '#') out.push_back(l);
        return out;
    }
    static inline WalkFeed* walk_ = nullptr;
};

TEST_F(TrelkShortWalk, TrajectoryAndDebugLines) {
    const std::string debug = walk_->dir.file("debug.txt");
    const auto r = walk_->run("debug", "", {{"TRELK_DEBUG", debug}});
    ASSERT_EQ(r.code, 0) << r.dump();
    const auto poses = dataLines(walk_->dir.file("debug/out.tum"));
    const auto lines = dataLines(debug);
    // Fatal, because the loop below reads both lists with the same index.
    ASSERT_EQ(lines.size(), poses.size());
    ASSERT_GT(poses.size(), 100u);
    EXPECT_EQ(readFile(walk_->dir.file("debug/out.tum")).substr(0, 33), "# timestamp tx ty tz qx qy qz qw\n");
    const std::regex pose(R"(\d+\.\d{6}( -?\d+\.\d{6}){3}( -?\d\.\d{9}){4})");
    // A repeated group keeps only its last match, so the groups here give the time, the three
    // counts and the number after them. The gravity has to be read from the line again.
    const std::regex line(R"((\d+\.\d{6}) (\d+) (\d+) (\d+) (\d+\.\d{4})( -?\d+\.\d{6}){3}( -?\d+\.\d{5}){6} (\d+\.\d{4}))");
    for (size_t i = 0; i < poses.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(std::regex_match(poses[i], pose)) << poses[i];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        // Same time as the pose; downsampled no more than undistorted, matched
        // no more than downsampled.
        EXPECT_EQ(m[1].str(), poses[i].substr(0, poses[i].find(' ')));
        EXPECT_LE(std::stol(m[3]), std::stol(m[2]));
        EXPECT_LE(std::stol(m[4]), std::stol(m[3]));
        EXPECT_LT(std::stod(m[5]), 3.0);
    }
    // Gravity in the last line: the IMU's gravity in the first IMU frame, 9.81 long.
    std::istringstream last(lines.back());
    std::vector<double> v;
    for (double x; last >> x;) v.push_back(x);
    // Fields 11 to 13, counted from zero, are the last three of the six numbers with five
    // decimals.
    EXPECT_NEAR(std::hypot(v[11], v[12], v[13]), 9.81, 1e-3);
    // The summary's counts agree with the files.
    const std::string summary = "trelk : " + std::to_string(walk_->sweeps) + " scans, " + std::to_string(poses.size()) + " poses écrites";
    EXPECT_EQ(r.last().rfind(summary, 0), 0u) << r.dump();
}

TEST_F(TrelkShortWalk, WorkersDoNotChangeTheResult) {
    const auto one = walk_->run("w1", "", {{"TRELK_WORKERS", "1"}});
    const auto four = walk_->run("w4", "", {{"TRELK_WORKERS", "4"}});
    // Both runs must succeed first: two failed runs could leave identical header-only files and
    // pass the comparison.
    ASSERT_EQ(one.code, 0);
    ASSERT_EQ(four.code, 0);
    EXPECT_EQ(readFile(walk_->dir.file("w1/out.tum")), readFile(walk_->dir.file("w4/out.tum")));
}

// A trajectory that cannot be written whole is a failure, not a short success.
TEST_F(TrelkShortWalk, TrajectoryThatCannotBeWritten) {
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    // On Linux /dev/full opens normally but refuses every write for lack of space, so the failure
    // comes after the output was opened. The settings folder does not exist, so the defaults
    // apply.
    const auto r = trelk({walk_->dir.file("scans.bin"), walk_->dir.file("imu.bin"), walk_->dir.file("none"), "/dev/full"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.last(), "ERREUR écriture /dev/full") << r.dump();
}

TEST_F(TrelkShortWalk, SpeedAboveTheLimit) {
    // The walk goes at 1 m/s: a limit of 0.5 m/s ends it early; the poses
    // before stay.
    const auto r = walk_->run("slow", "diverge_vel=0.5\n");
    EXPECT_EQ(r.code, 7);
    const std::regex line(R"(ERREUR divergence de TRELK à t=\d+\.\d s du scan \(image (\d+), (\d+) poses écrites\) : vitesse estimée 0\.\d m/s > 0\.5 m/s)");
    std::smatch m;
    const std::string last = r.last();
    ASSERT_TRUE(std::regex_match(last, m, line)) << r.dump();
    EXPECT_EQ(dataLines(walk_->dir.file("slow/out.tum")).size(), std::stoul(m[2]));
    // Images are counted from 1 and include the one that failed, which wrote no pose, so the image
    // number must be the larger.
    EXPECT_GT(std::stoul(m[1]), std::stoul(m[2]));
}

TEST_F(TrelkShortWalk, NonFiniteState) {
    // One IMU reading of NaN, 8 s in: the state cannot be finite after it.
    std::string imu = readFile(walk_->dir.file("imu.bin"));
    // Each record is 56 bytes and 200 of them make a second, so record 1600 lies 8 s in. The check
    // also makes sure that readings follow it.
    ASSERT_GT(imu.size(), 56u * 1700);
    const double nan = std::nan("");
    // Overwrites eight bytes at position 89632, which is 32 bytes into record 1600. The copy works
    // at any alignment, which a write through a double pointer would not.
    std::memcpy(imu.data() + 56 * 1600 + 32, &nan, 8);
    TempDir d;
    writeFile(d.file("imu.bin"), imu);
    // Only the IMU file is replaced. It lives in a separate folder, so the walk shared with the
    // other tests keeps its sound one.
    const auto r = trelk({walk_->dir.file("scans.bin"), d.file("imu.bin"), d.path(), d.file("out.tum")});
    EXPECT_EQ(r.code, 7);
    // Accepts 7 or 8 as whole seconds, since the reported time follows the scans and may fall on
    // either side of the bad reading.
    const std::regex line(R"(ERREUR divergence de TRELK à t=[78]\.\d s du scan \(image \d+, (\d+) poses écrites\) : état non fini \(NaN\))");
    std::smatch m;
    const std::string last = r.last();
    ASSERT_TRUE(std::regex_match(last, m, line)) << r.dump();
    EXPECT_EQ(dataLines(d.file("out.tum")).size(), std::stoul(m[1]));
}
