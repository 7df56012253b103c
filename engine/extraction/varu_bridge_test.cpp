// The VARU road driven by fake runners: shell scripts named by DODUZ_VARU_BIN
// that write the files and lines a scenario asks for, and record the argument
// vector and the variables they received.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/progress.h"
#include "engine/extraction/livo_trials.h"
#include "engine/extraction/pose_checks.h"
#include "engine/extraction/restitch_test_support.h"
#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/trials.h"
#include "engine/extraction/varu_bridge.h"
#include "engine/extraction/varu_config.h"
#include "engine/extraction/varu_guards.h"
#include "engine/extraction/varu_runner.h"
#include "engine/interface/stores.h"
#include "platform/varu/cloud_preprocessor.h"
#include "platform/varu/global_config.h"
#include "platform/varu/global_mapping.h"
#include "platform/varu/odometry_estimation_cpu.h"
#include "platform/varu/sub_mapping.h"
#include "testing/peers.h"
#include "testing/build_paths.h"

namespace talvex::VaruBridge {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
using testsupport::logLines;
using testsupport::Switch;

// Base of the absolute times in these tests: sweeps, IMU samples, poses and station rows are kT0
// plus seconds into the scan, while the log messages and notices give times counted from the
// start. A double near 1.7e9 resolves about 0.24 microseconds, so the six decimals written by
// tum() still hold.
constexpr double kT0 = 1.7e9;

// Matches the beginning of a line only, since rfind with position 0 tries no other place. An
// expected text can therefore stop before a part that varies; one as short as "VARU: " accepts
// nearly any line of the bridge.
bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Joins the captured log for a failed assertion's message, as the log is otherwise not printed.
std::string dump(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Sweeps at 10 Hz of `points` returns on the walls of a 6 x 5 x 3 m room;
// the sweeps of `sparse` (indices) get 30 returns, of `empty` none.
std::vector<LidarScan> roomScans(size_t n, size_t points, std::pair<size_t, size_t> sparse = {0, 0},
                                 std::vector<size_t> empty = {}) {
    std::vector<LidarScan> scans(n);
    // The seed is fixed, so two calls with the same arguments give identical sweeps.
    // SparseSegmentEdges relies on this when it copies single sweeps from a second call.
    uint64_t s = 7;
    auto rnd = [&] {
        // A linear congruential step on 64 unsigned bits, whose overflow wraps by definition. Its
        // top 53 bits divided by 2^53 give a double from 0 to just under 1, so int(rnd() * 4) is
        // never 4.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) / double(1ull << 53);
    };
    for (size_t i = 0; i < n; ++i) {
        LidarScan& sc = scans[i];
        sc.headerTime = kT0 + 0.1 * double(i);
        // An empty sweep keeps its header time but has no returns, like a message received with
        // nothing in front of the sensor.
        if (std::find(empty.begin(), empty.end(), i) != empty.end()) continue;
        // The sparse range is half open: {10, 40} thins sweeps 10 to 39, that is 1.0 to 3.9 s, and
        // the default {0, 0} thins none.
        const size_t m = (i >= sparse.first && i < sparse.second) ? 30 : points;
        for (size_t k = 0; k < m; ++k) {
            // Each return is drawn inside the room, then one coordinate is pinned to the chosen
            // side wall. The floor and ceiling get no surface of their own; z spreads from -1 to 2
            // m.
            const int wall = int(rnd() * 4);
            double x = rnd() * 6 - 3, y = rnd() * 5 - 2.5, z = rnd() * 3 - 1;
            if (wall == 0) x = -3;
            if (wall == 1) x = 3;
            if (wall == 2) y = -2.5;
            if (wall == 3) y = 2.5;
            sc.x.push_back(float(x));
            sc.y.push_back(float(y));
            sc.z.push_back(float(z));
            sc.intensity.push_back(50);
            sc.ring.push_back(0);
            // An offset from the header time, not an absolute time. It rises with the index and
            // stays below 0.1 s, so a sweep ends before the next one begins: with 800 returns the
            // step is 0.125 ms.
            sc.pointTime.push_back(0.1 * double(k) / double(m));
        }
    }
    return scans;
}

// Still IMU at 200 Hz over the sweeps.
std::vector<ImuSample> stillImu(double seconds) {
    std::vector<ImuSample> imu;
    // The first triple is zero and the second holds gravity on z alone, so the gyroscope reports
    // no rotation at all. HeadingComparisonWithTheFineProfile counts on it: a heading change in a
    // fake trajectory is then pure disagreement with the IMU.
    for (double t = 0; t <= seconds; t += 0.005) imu.push_back({kT0 + t, {0, 0, 0}, {0, 0, 9.81}});
    return imu;
}

// A trajectory described by functions of the seconds since t0. The defaults give one pose per
// sweep of the usual 60-sweep scan, moving at 0.2 m/s along x without turning, which passes the
// speed and distance checks.
struct Traj {
    double t0 = kT0, dt = 0.1;
    size_t n = 60;
    std::function<Vec3(double)> pos = [](double t) { return Vec3{0.2 * t, 0, 0}; };
    std::function<double(double)> yawDeg = [](double) { return 0.0; };
};

// Writes the trajectory as the text the fake runner copies to its output. The header line begins
// with '#' and counts as no pose, as the "header only" case shows.
std::string tum(const Traj& tr) {
    std::string s = "# timestamp tx ty tz qx qy qz qw\n";
    for (size_t i = 0; i < tr.n; ++i) {
        const double rel = tr.dt * double(i), t = tr.t0 + rel;
        const Vec3 p = tr.pos(rel);
        // Half the yaw in radians, which is what a quaternion about z needs. 180 degrees gives qz
        // = 1 and qw = 0; 360 gives qw = -1, the same attitude as at the start, so a full turn
        // shows only through the poses in between.
        const double h = tr.yawDeg(rel) * std::numbers::pi / 360;
        s += formatFixed(t, 6) + " " + formatShortest(p.x) + " " + formatShortest(p.y) + " " + formatShortest(p.z) +
             " 0 0 " + formatShortest(std::sin(h)) + " " + formatShortest(std::cos(h)) + "\n";
    }
    return s;
}

// One run's files and behaviour, by the base name of the output it is given.
struct RunScript {
    // An absent value means that the runner writes no such file, while an empty string makes it
    // write an empty one. The bridge treats the two differently for the optimised trajectory.
    std::optional<std::string> out, opt, stations, degen;
    std::string stderrText;
    // Exit status, returned after the files are written, so a failing run can still leave output
    // behind.
    int rc = 0;
};

// Runs the bridge against a shell script in place of the real runner. script() lays down what one
// output name should produce, run() makes the call and captures log and progress, and calls() and
// seen() tell what the runner received. Environment variables, stores and installed doubles belong
// to the whole process, so set-up and tear-down put them back around each test.
class FakeRunner : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.file("bin"));
        // The configuration is looked for beside the runner, so each test gets its own copy there
        // and may add features.txt or delete the folder without touching the shipped one.
        fs::copy(quarlis::testing::varuConfigDir(), dir_.file("bin/config-doduz"), fs::copy_options::recursive);
        // The base name of the fourth argument selects the scenario folder. Each call appends two
        // lines to calls.log, arguments then variables, and copies the configuration folder it was
        // given, since the bridge removes its work folder afterwards. The form ${X-unset} prints
        // "unset" only for a missing variable: an empty one shows as nothing after the equals
        // sign. Without an rc file the script exits with 0.
        writeFile(tool(), R"SH(#!/bin/sh
d="$FAKE_VARU/$(basename "$4")"
{ printf 'argv %s' "$#"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'
  printf 'env DEGEN=%s BACKEND=%s LOOP=%s PRESSES=%s\n' "${DODUZ_VARU_DEGEN_FRAC-unset}" "${DODUZ_VARU_BACKEND-unset}" \
    "${DODUZ_VARU_LOOP_WAIT-unset}" "${DODUZ_VARU_STATION_PRESSES-unset}"; } >> "$FAKE_VARU/calls.log"
rm -rf "$FAKE_VARU/seen-$(basename "$4")"; cp -r "$3" "$FAKE_VARU/seen-$(basename "$4")"
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
[ -f "$d/out" ] && cp "$d/out" "$4"
[ -f "$d/opt" ] && cp "$d/opt" "$4.opt.tum"
[ -f "$d/stations" ] && cp "$d/stations" "$4.stations.txt"
[ -f "$d/degen" ] && cp "$d/degen" "$4.degen.txt"
exit "$(cat "$d/rc" 2>/dev/null || echo 0)"
)SH");
        ::chmod(tool().c_str(), 0755);
        fs::create_directories(dir_.file("fake"));
        // Inherited by the child process; the script finds its scenarios and its call log through
        // this variable.
        setEnvVar("FAKE_VARU", dir_.file("fake"));
        // Set before the reset below, so that this 0 is what counts as the user's own loop wait. A
        // test that changes a user variable must likewise call the reset after setting it.
        setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
        resetUserRunnerSettingsForTesting();
        // Drops a double that an earlier test may have left. With no pipeline installed, the
        // bridge uses the engine's own, as StationBuilderFailureFallsBack expects.
        LivoBridge::installTrials(nullptr);
        installStationPipeline(nullptr);
        setLastScanDir("");
        Notice::reset();
    }
    void TearDown() override {
        // The bridge sets some of these itself: the main test sees DEGEN=0 and BACKEND=posegraph
        // without having asked for them. Left in place, they would pass for user settings in the
        // next test.
        for (const char* v : {"FAKE_VARU", "DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_DEGEN_FRAC", "DODUZ_VARU_BACKEND",
                              "DODUZ_VARU_STATION_PRESSES", "DODUZ_VARU_PROFILE", "DODUZ_VARU_KEEP"})
            setEnvVar(v, std::nullopt);
        resetUserRunnerSettingsForTesting();
        LivoBridge::installTrials(nullptr);
        installStationPipeline(nullptr);
    }
    std::string tool() const { return dir_.file("bin/gorran"); }
    // Replaces the whole scenario for one output name: traj.tum for the main run,
    // traj_sansgarde.tum and traj_cap.tum for the two kinds of comparison run. The old folder goes
    // first; otherwise a stations or degen file of the previous case would still be served.
    void script(const std::string& output, const RunScript& r) {
        const std::string d = dir_.file("fake/" + output);
        fs::remove_all(d);
        fs::create_directories(d);
        if (r.out) writeFile(d + "/out", *r.out);
        if (r.opt) writeFile(d + "/opt", *r.opt);
        if (r.stations) writeFile(d + "/stations", *r.stations);
        if (r.degen) writeFile(d + "/degen", *r.degen);
        writeFile(d + "/stderr", r.stderrText);
        writeFile(d + "/rc", std::to_string(r.rc));
    }
    // Two lines per runner start, in order, added up over all runs of a test. A test that indexes
    // them from zero after earlier runs must delete calls.log first. No log at all means that the
    // runner never started.
    std::vector<std::string> calls() const {
        return lignes(fs::exists(dir_.file("fake/calls.log")) ? readFile(dir_.file("fake/calls.log")) : "", true);
    }
    // Reads a file of the configuration as the runner saw it. A later run with the same output
    // name overwrites the snapshot.
    std::string seen(const std::string& output, const std::string& file) const {
        return readFile(dir_.file("fake/seen-" + output + "/" + file));
    }

    struct Outcome {
        std::optional<Result> result;
        std::vector<std::string> log;
        std::vector<double> progress;
    };
    // Uses the fixture's IMU and a range of 0.3 to 60 m, without denoising. The result is assigned
    // inside the lambda because logLines returns only the captured lines.
    Outcome run(const std::vector<LidarScan>& scans, bool restitch = false) {
        Outcome o;
        o.log = logLines([&] {
            o.result = VaruBridge::run(scans, imu_, tool(), 0.3, 60, false, restitch,
                                       [&](double p) { o.progress.push_back(p); });
        });
        return o;
    }

    TempDir dir_;
    // 60 sweeps of 800 returns make 48,000 points, well over the 10,000 that a cloud must exceed
    // to be accepted.
    std::vector<LidarScan> scans_ = roomScans(60, 800);
    // Runs past the last sweep, which ends at 6.0 s.
    std::vector<ImuSample> imu_ = stillImu(6.5);
};

TEST_F(FakeRunner, MainRunArgumentsVariablesProgressAndResult) {
    // Without this switch the room would get the fine profile: its farthest corner is about 4.4 m
    // from the sensor, far under the 9 m bound on p85 tested in RangeStatisticsAndSource.
    Switch profile("DODUZ_VARU_PROFILE", "std");
    Switch keep("DODUZ_VARU_KEEP", "1");
    // The same trajectory serves as odometry and as optimised result; the second file is what
    // makes the log say "optimisées: true". Among the stderr lines, "autre" matches no known kind
    // and must not be relayed.
    script("traj.tum", {tum({}), tum({}), std::nullopt, std::nullopt,
                        "imu: 1300 échantillons\nscan 30\nscan 60\nstation candidate\ndégénérescence 2\nautre\n", 0});
    const Outcome o = run(scans_);
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_EQ(o.result->trajectory.size(), 60u);
    EXPECT_GT(o.result->cloud.count(), 10000);
    EXPECT_TRUE(hasLine(o.log, "VARU: " + formatInt(o.result->cloud.count()) + " points, 60 poses (optimisées: true)"))
        << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "feeder : station candidate"));
    EXPECT_TRUE(hasLine(o.log, "feeder : dégénérescence 2"));
    EXPECT_FALSE(hasLine(o.log, "feeder : autre"));
    EXPECT_TRUE(hasLine(o.log, "VARU: scan sans appui STATION — garde-fou de dégénérescence désactivé"));
    EXPECT_TRUE(hasLine(o.log, "VARU: profil standard (portée médiane "));
    // "scan 30" of 60 sweeps gives 0.1 + 0.7 * 0.5 = 0.45 and "scan 60" gives 0.8; the other
    // values are fixed steps before and after the run. The size check also proves that nothing is
    // reported twice.
    const std::vector<double> want = {0.1, 0.1 + 0.7 * 30 / 60, 0.8, 0.82, 0.97};
    ASSERT_EQ(o.progress.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(o.progress[i], want[i], 1e-12);

    // The private work folder was kept and named; the runner got four arguments inside it.
    std::string work;
    // The folder's name cannot be predicted, so it is taken from the log line that the keep switch
    // produces.
    for (const auto& l : o.log)
        if (l.rfind("VARU: entrées conservées dans ", 0) == 0) work = l.substr(std::string("VARU: entrées conservées dans ").size());
    ASSERT_FALSE(work.empty());
    EXPECT_NE(fs::path(work).filename().string(), "varu-" + std::to_string(::getpid()));
    // Only the owner may enter the folder, which holds the whole scan.
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto c = calls();
    // Two lines stand for a single runner start: with no skipped frames and no heading
    // disagreement there is no comparison run.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "argv 4 " + work + "/scans.bin " + work + "/imu.bin " + work + "/config-pg " + work + "/traj.tum");
    // No station press was given, so the degeneracy guard is switched off (0). The loop wait is
    // the user value from SetUp.
    EXPECT_EQ(c[1], "env DEGEN=0 BACKEND=posegraph LOOP=0 PRESSES=unset");
    for (const char* f : {"scans.bin", "imu.bin", "config-pg/config.json", "traj.tum", "traj.tum.opt.tum"})
        EXPECT_TRUE(fs::exists(work + "/" + f)) << f;
    // With the keep switch the bridge leaves the folder behind, so the test has to delete it.
    fs::remove_all(work);
    EXPECT_EQ(SlamChoixStore::get().first, "varu");
}

TEST_F(FakeRunner, WorkFolderRemovedWithoutTheKeepSwitch) {
    // The switch is set but not to "1", the value that keeps the folder in the previous test. Any
    // other text must not be taken for a yes.
    Switch keep("DODUZ_VARU_KEEP", "true");
    script("traj.tum", {tum({}), std::nullopt, std::nullopt, std::nullopt, "", 0});
    const Outcome o = run(scans_);
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_FALSE(hasLine(o.log, "VARU: entrées conservées"));
    const std::string arg = calls()[0];
    // Cuts out the second runner argument, the path of imu.bin: position 7 follows "argv 4 ", the
    // next space ends the first argument and the one after it ends the second. This needs a work
    // path without spaces.
    const std::string work = fs::path(arg.substr(arg.find(' ', 7) + 1, arg.find(' ', arg.find(' ', 7) + 1) - arg.find(' ', 7) - 1)).parent_path().string();
    EXPECT_FALSE(fs::exists(work)) << work;
    EXPECT_TRUE(hasLine(o.log, "VARU: " + formatInt(o.result->cloud.count()) + " points, 60 poses (optimisées: false)"));
}

// Exit 7 with an error time inside and outside a sparse stretch (sweeps 10 to 40: 1-3.9 s).
TEST_F(FakeRunner, RunnerFailureNoticesSparseRejectOnlyNearASparseStretch) {
    // 30 of 60 sweeps are thinned, yet the median reported below is still 800.
    const auto scans = roomScans(60, 800, {10, 40});
    // The last thinned sweep is at 3.9 s. An error at 6.85 s comes 2.95 s later and still counts
    // as near the stretch; at 7.05 s, 3.15 s later, it no longer does. An error line without a
    // time can never be tied to a stretch.
    struct Case {
        std::string line;
        bool notice;
    } cases[] = {{"ERREUR : VARU a levé t=3.5 s", true},
                 {"ERREUR : VARU a levé t=6.85 s", true},
                 {"ERREUR : VARU a levé t=7.05 s", false},
                 {"ERREUR : sans heure", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The notice is process-wide and keeps its last value, so a case that expects none would
        // otherwise see the one before.
        Notice::reset();
        script("traj.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.line + "\n", 7});
        const Outcome o = run(scans);
        EXPECT_FALSE(o.result);
        EXPECT_TRUE(hasLine(o.log, "feeder : " + c.line)) << dump(o.log);
        EXPECT_TRUE(hasLine(o.log, "VARU: gorran rc=7"));
        EXPECT_TRUE(hasLine(o.log, "VARU: retours LiDAR CLAIRSEMÉS pendant 3 s : 1-4 s (30 pts/image) — médiane du scan 800"))
            << dump(o.log);
        const std::string n = Notice::get();
        if (c.notice) EXPECT_EQ(n.rfind("slam_sparse_reject|", 0), 0u) << n;
        else EXPECT_EQ(n, "");
    }
    EXPECT_EQ(Notice::get(), "");
    Notice::reset();
    script("traj.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ERREUR : VARU a levé t=3.5 s\n", 7});
    run(scans);
    // The fields are the error time rounded (3.5 gives 4), the stretch in seconds, its returns per
    // sweep and the scan's median.
    EXPECT_EQ(Notice::get(), "slam_sparse_reject|4|1-4|30|800");
}

TEST_F(FakeRunner, EmptyOrMissingTrajectoriesEndAsEmpty) {
    Traj ten;
    ten.n = 10;
    // The wider spacing lets the few poses still span the scan: 11 poses reach 6.0 s. What decides
    // between the last two cases is then the pose count, which must exceed 10.
    ten.dt = 0.6;
    Traj eleven = ten;
    eleven.n = 11;
    // In "empty optimised" the odometry is good, but an optimised file that exists and holds no
    // pose still ends the run: the bridge does not go back to the odometry.
    struct Case {
        std::string name;
        RunScript run;
        bool result;
    } cases[] = {
        {"no file", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 0}, false},
        {"empty optimised", {tum({}), std::string(""), std::nullopt, std::nullopt, "", 0}, false},
        {"header only", {std::string("# timestamp tx ty tz qx qy qz qw\n"), std::nullopt, std::nullopt, std::nullopt, "", 0}, false},
        {"10 poses", {tum(ten), std::nullopt, std::nullopt, std::nullopt, "", 0}, false},
        {"11 poses", {tum(eleven), std::nullopt, std::nullopt, std::nullopt, "", 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script("traj.tum", c.run);
        const Outcome o = run(scans_);
        EXPECT_EQ(o.result.has_value(), c.result) << dump(o.log);
        // The message must appear exactly when there is no result, so the accepted case also
        // proves that it is not printed needlessly.
        EXPECT_EQ(hasLine(o.log, "VARU: trajectoire vide"), !c.result);
    }
}

TEST_F(FakeRunner, PlausibilityEdgesSlipsAndNonFinitePoses) {
    // Indexed by Case::scans. {10, 40} thins sweeps at 1.0 to 3.9 s, a stretch of 2.9 s; {10, 41}
    // adds the one at 4.0 s and reaches 3.0 s, from which an accepted result also carries a sparse
    // notice.
    const std::vector<LidarScan> sweeps[] = {scans_, roomScans(100, 800, {10, 40}), roomScans(100, 800, {10, 41})};
    // The jumps happen between two poses 0.1 s apart. 1.51 m gives 15.1 m/s, over the 15 m/s
    // bound, and is rejected at 4.9 s, the pose before the jump. 0.5 m gives 5 m/s, between 3 and
    // 15: kept, with a slip notice whose kind depends on the sparse stretch being 3 s or longer. A
    // rejection inside the 2.9 s stretch still names that stretch.
    struct Case {
        std::string name;
        std::function<Vec3(double)> pos;
        int scans;  // 0 dense, 1 sparse for 2.9 s, 2 sparse for 3 s
        bool accepted;
        std::string log;
        std::string notice;
    } cases[] = {
        {"2000 m", [](double t) { return Vec3{t < 5 ? 0.0 : 2000.0, 0, 0}; }, 0, false, "VARU: trajectoire INVRAISEMBLABLE (jusqu'à 2000 m", ""},
        {"15.1 m/s", [](double t) { return Vec3{t < 5 ? 0.0 : 1.51, 0, 0}; }, 0, false, "VARU: trajectoire INVRAISEMBLABLE (jusqu'à 2 m du départ, 15.1 m/s) — odométrie divergée à t=4.9 s du scan (sur 6 s), résultat rejeté", ""},
        {"slip, sparse 2.9 s", [](double t) { return Vec3{t < 2 ? 0.0 : 0.5, 0, 0}; }, 1, true, "VARU: odométrie à plus de 3 m/s à t=1.9 s du scan (impossible à pied) : glissement probable à cet instant — résultat gardé, à vérifier (rejet seulement au-delà de 15 m/s ou 2 km)", "slam_slip|2"},
        {"slip, sparse 3 s", [](double t) { return Vec3{t < 2 ? 0.0 : 0.5, 0, 0}; }, 2, true, "VARU: odométrie à plus de 3 m/s à t=1.9 s", "slam_sparse_slip|1-4 s|800|2"},
        {"divergence in sparse", [](double t) { return Vec3{t < 2 ? 0.0 : 50.0, 0, 0}; }, 1, false, "VARU: trajectoire INVRAISEMBLABLE (jusqu'à 50 m du départ, 500.0 m/s) — odométrie divergée à t=1.9 s du scan (sur 6 s), résultat rejeté — pendant un passage CLAIRSEMÉ (1-4 s : 30 points par image contre 800 en médiane : eau, ciel ou vide devant le capteur)", "slam_sparse_reject|2|1-4|30|800"},
        {"calm, sparse 3 s", [](double t) { return Vec3{0.1 * t, 0, 0}; }, 2, true, "VARU: ", "slam_sparse|1-4 s|800"},
        {"calm, sparse 2.9 s", [](double t) { return Vec3{0.1 * t, 0, 0}; }, 1, true, "VARU: ", ""},
        {"not finite", [](double t) { return Vec3{t > 3 ? std::nan("") : 0.0, 0, 0}; }, 0, false, "VARU: trajectoire INVRAISEMBLABLE (poses non finies)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Notice::reset();
        Traj tr;
        tr.pos = c.pos;
        script("traj.tum", {tum(tr), std::nullopt, std::nullopt, std::nullopt, "", 0});
        const Outcome o = run(sweeps[c.scans]);
        EXPECT_EQ(o.result.has_value(), c.accepted) << dump(o.log);
        EXPECT_TRUE(hasLine(o.log, c.log)) << dump(o.log);
        // Compared as a whole, so an empty expectation means that no notice may be set at all.
        EXPECT_EQ(Notice::get(), c.notice);
    }
    // A non-finite odometry behind a finite optimised trajectory is divergent too.
    Traj bad;
    // The optimised file alone would pass; the rejection shows that the odometry is judged as
    // well.
    bad.pos = [](double t) { return Vec3{t > 3 ? INFINITY : 0.0, 0, 0}; };
    script("traj.tum", {tum(bad), tum({}), std::nullopt, std::nullopt, "", 0});
    EXPECT_FALSE(run(scans_).result);

    // The bounds themselves: exactly 2000 m and exactly 15 m/s stay inside.
    Screening none;
    // 0.125 and 1.875 are exact in binary, so the first stride is exactly 15 m/s with no rounding.
    // The second covers 1998.125 m in 199.875 s, just under 10 m/s, and ends exactly 2000 m from
    // the start. Both bounds are thus reached and neither is passed.
    std::vector<TumPose> edge = {{0, {0, 0, 0}, {}}, {0.125, {1.875, 0, 0}, {}}, {200, {2000, 0, 0}, {}}};
    logLines([&] { EXPECT_FALSE(trajectoryDiverged(edge, &edge, none)); });
    edge[2].p.x = 2000.01;
    logLines([&] { EXPECT_TRUE(trajectoryDiverged(edge, &edge, none)); });
    // The distance goes back to its bound first, so that only the speed, now 1.876 / 0.125 =
    // 15.008 m/s, can cause the rejection.
    edge[2].p.x = 2000;
    edge[1].p.x = 1.876;
    logLines([&] { EXPECT_TRUE(trajectoryDiverged(edge, &edge, none)); });
    // A stride of 20 m/s over half a millisecond gives no speed.
    Traj tr;
    tr.n = 61;
    std::string text = tum(tr) + formatFixed(kT0 + 6.0005, 6) + " 1.21 0 0 0 0 0 1\n";
    script("traj.tum", {text, std::nullopt, std::nullopt, std::nullopt, "", 0});
    EXPECT_TRUE(run(scans_).result);
}

TEST_F(FakeRunner, StationRowsFieldsYawAndSummary) {
    // A full turn between 2 s and 4 s; 269 degrees between 4.5 s and 5.5 s.
    Traj tr;
    // 180 degrees per second from 2 to 4 s, a pause at 360, then 269 degrees between 4.5 and 5.5
    // s, ending at 629. The bridge measures this rotation over each row's interval and does not
    // rely on the angle written in the row.
    tr.yawDeg = [](double t) { return t < 2 ? 0.0 : t < 4 ? 180.0 * (t - 2) : t < 4.5 ? 360.0 : t < 5.5 ? 360 + 269 * (t - 4.5) : 629.0; };
    const std::string a = formatFixed(kT0 + 2, 3), b = formatFixed(kT0 + 4, 3);
    // Each row starts with the begin and end times. The tenth field separates a validated station
    // on a press (1) from one kept on a press without validation (2) and one off a press (0);
    // shorter rows count as validated and off a press.
    const std::string stations = a + " " + b + " 1 2 0 358\n" +                         // 6 fields
                                 a + " " + b + " 1 2 0 359 0.8\n" +                     // 7
                                 a + " " + b + " 1 2 0 360 0.9 1.5 0.7 1\n" +           // 10, on a press
                                 a + " " + b + " 1 2 0 360 0.9 2.5 0.7 2\n" +           // kept on a press, not validated
                                 formatFixed(kT0 + 4.5, 3) + " " + formatFixed(kT0 + 5.5, 3) + " 1 2 0 269 1 1 1 0\n";
    script("traj.tum", {tum(tr), std::nullopt, stations, std::nullopt, "", 0});
    // A station left from before; the three entries checked below prove that the list is replaced
    // and not extended.
    StationStore::set({StationInfo{}});
    const Outcome o = run(scans_);
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "station écartée " + formatFixed(kT0 + 4.5, 1) + " s → " + formatFixed(kT0 + 5.5, 1) +
                                   " s : lacet réel 269° (axe le plus horizontal)"))
        << dump(o.log);
    // Five rows went in and the 269-degree one is dropped. The three validated are those with 6, 7
    // and 10 fields ending in 1.
    EXPECT_TRUE(hasLine(o.log, "stations : 4 détectée(s) (trépied) — 3 validée(s), 1 gardée(s) sur appui STATION sans validation"))
        << dump(o.log);
    const auto rows = StationStore::rows();
    // The raw rows keep the 6-field station, but the list below starts with the 7-field one, so
    // the two differ in length: 4 and 3.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].size(), 6u);
    EXPECT_EQ(rows[2].size(), 10u);
    const auto list = StationStore::get();
    ASSERT_EQ(list.size(), 3u);
    // With 7 fields there is no closure value, shown as -1, and no matched count, shown as 0.
    EXPECT_EQ(list[0].fermetureCm, -1);
    EXPECT_EQ(list[0].apparies, 0);
    EXPECT_TRUE(list[0].validee);
    EXPECT_FALSE(list[0].appui);
    EXPECT_EQ(list[1].fermetureCm, 1.5);
    EXPECT_TRUE(list[1].validee);
    EXPECT_TRUE(list[1].appui);
    EXPECT_FALSE(list[2].validee);
    EXPECT_FALSE(StationStore::colored());

    // A later run that fails leaves no station of this one behind.
    script("traj.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 7});
    // Set on purpose before the failing run, so that the cleared flag is the bridge's doing.
    StationStore::setColored(true);
    run(scans_);
    EXPECT_TRUE(StationStore::get().empty());
    EXPECT_TRUE(StationStore::rows().empty());
    EXPECT_FALSE(StationStore::colored());
}

TEST_F(FakeRunner, StationSummaries) {
    Traj tr;
    tr.yawDeg = [](double t) { return t < 2 ? 0.0 : t < 4 ? 180.0 * (t - 2) : 360.0; };
    const std::string a = formatFixed(kT0 + 2, 3), b = formatFixed(kT0 + 4, 3);
    // Closure is the eighth field. The first case has 1.25 and 0.5 and reports the range smallest
    // first, with 1.25 printed as 1.2. The second case has 7 fields, hence no closure, and gets
    // the other wording.
    struct Case {
        std::string rows, line;
    } cases[] = {
        {a + " " + b + " 1 2 0 360 0.9 1.25 0.7 0\n" + a + " " + b + " 1 2 0 360 0.9 0.5 0.7\n",
         "stations : 2 détectée(s) (trépied), toutes validées — fermeture 0°/360° de 0.5 à 1.2 cm"},
        {a + " " + b + " 1 2 0 360 0.9\n", "stations : 1 détectée(s) (trépied) — géométrie 360° figée dans la carte"},
    };
    for (const Case& c : cases) {
        script("traj.tum", {tum(tr), std::nullopt, c.rows, std::nullopt, "", 0});
        const Outcome o = run(scans_);
        EXPECT_TRUE(hasLine(o.log, c.line)) << dump(o.log);
    }
}

TEST_F(FakeRunner, GuardOffComparisonInStationsMode) {
    // A non-empty press list puts the bridge in stations mode, where global optimisation and
    // re-stitching are off and only traj.tum is read.
    Switch presses("DODUZ_VARU_STATION_PRESSES", formatFixed(kT0 + 2, 3));
    Traj tr;
    tr.yawDeg = [](double t) { return t < 2 ? 0.0 : t < 4 ? 180.0 * (t - 2) : 360.0; };
    const std::string row = formatFixed(kT0 + 2, 3) + " " + formatFixed(kT0 + 4, 3) + " 1 2 0 360 ";
    // The seventh field is the residual in cm. With one validated turn each, a gain of 0.2 cm (1.3
    // to 1.1) keeps the guarded run, while 0.21 cm (1.31 to 1.1) adopts the other. In the third
    // case the guarded station ends in 2, so it has no validated turn, its residual shows as -1.0,
    // and one validated turn against none decides.
    struct Case {
        std::string guarded, unguarded;
        bool adopted;
        std::string line;
    } cases[] = {
        {row + "1.3 1 1 0\n", row + "1.1 1 1 0\n", false, "VARU: garde-fou actif 1 tours validés (résidu 1.3 cm) · coupé 1 (1.1 cm) → calcul avec garde-fou conservé"},
        {row + "1.31 1 1 0\n", row + "1.1 1 1 0\n", true, "VARU: garde-fou actif 1 tours validés (résidu 1.3 cm) · coupé 1 (1.1 cm) → calcul SANS garde-fou retenu"},
        {row + "1 1 1 2\n", row + "1 1 1 0\n", true, "VARU: garde-fou actif 0 tours validés (résidu -1.0 cm) · coupé 1 (1.0 cm) → calcul SANS garde-fou retenu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case reads the calls from index 0, so the log of the previous one has to go.
        fs::remove(dir_.file("fake/calls.log"));
        Traj moved = tr;
        // The second run lies 1 m to the side, so the first pose's y tells which run was adopted.
        moved.pos = [](double t) { return Vec3{0.2 * t, 1, 0}; };
        // The window in the degen file reports skipped frames; that is what triggers the second
        // run with the guard off.
        script("traj.tum", {tum(tr), tum(tr), c.guarded, std::string("5.0 6.0\n"), "", 0});
        script("traj_sansgarde.tum", {tum(moved), std::nullopt, c.unguarded, std::nullopt, "station sans garde\nscan 3\n", 0});
        const Outcome o = run(scans_);
        ASSERT_TRUE(o.result) << dump(o.log);
        EXPECT_TRUE(hasLine(o.log, "VARU: amorce « stations » (odométrie sans optimisation globale ni recollage)"));
        EXPECT_TRUE(hasLine(o.log, "VARU: trames dégénérées sautées — second calcul garde-fou coupé pour comparer"));
        EXPECT_TRUE(hasLine(o.log, "feeder (sans garde-fou) : station sans garde"));
        EXPECT_TRUE(hasLine(o.log, c.line)) << dump(o.log);
        // Stations mode reads traj.tum only: the adopted run's odometry.
        EXPECT_EQ(o.result->trajectory[0].pose.t.y, c.adopted ? 1.0 : 0.0);
        EXPECT_TRUE(hasLine(o.log, "VARU: " + formatInt(o.result->cloud.count()) + " points, 60 poses (optimisées: false)"));
        const auto calls = this->calls();
        ASSERT_EQ(calls.size(), 4u);
        // In stations mode the guard variable is left unset for the main run; only the comparison
        // run gets 0.
        EXPECT_EQ(calls[1], "env DEGEN=unset BACKEND=posegraph LOOP=0 PRESSES=" + formatFixed(kT0 + 2, 3));
        EXPECT_EQ(calls[3].substr(0, 17), "env DEGEN=0 BACKE");
        EXPECT_NE(seen("traj.tum", "config_global_mapping_pose_graph.json").find("\"enable_optimization\": false"),
                  std::string::npos);
    }
    // The 0 set for the comparison run must not remain, or the next extraction would take it for a
    // user's choice.
    EXPECT_FALSE(getEnv("DODUZ_VARU_DEGEN_FRAC"));
    // A comparison run that fails keeps the main run.
    script("traj_sansgarde.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 7});
    const Outcome o = run(scans_);
    EXPECT_TRUE(hasLine(o.log, "VARU: second calcul indisponible (rc=7) — calcul avec garde-fou conservé")) << dump(o.log);
    EXPECT_TRUE(o.result);
}

TEST_F(FakeRunner, HeadingComparisonWithTheFineProfile) {
    Switch profile("DODUZ_VARU_PROFILE", "fin");
    // The gyroscope stays still while the heading turns by `deg` between 2 s and 3 s.
    auto ramp = [](double deg) {
        Traj tr;
        // The heading moves linearly for one second and then stays. Since the IMU reports no
        // rotation, the largest disagreement equals `deg`.
        tr.yawDeg = [deg](double t) { return deg * std::clamp(t - 2, 0.0, 1.0); };
        return tr;
    };
    const Traj drifting = ramp(10), slight = ramp(2.5), small = ramp(4);
    // A 4 degree gap is accepted without a second run. At 10 degrees a run on the finer grid
    // follows: 2.5 degrees is adopted, 9 is not a sufficient gain, and a failed run leaves the
    // first in place.
    struct Case {
        std::string name;
        Traj first;
        std::optional<Traj> cap;
        int capRc;
        std::string line;
        bool adopted;
    } cases[] = {
        {"consistent", small, std::nullopt, 0, "VARU: cap cohérent avec le gyroscope (écart max 4.0° sur 5 s)", false},
        {"fine grid better", drifting, slight, 0, "VARU: cap — grille 25 cm : écart max 10.0° · grille 10 cm : 2.5° → calcul grille fine retenu", true},
        {"fine grid not enough", drifting, ramp(9), 0, "VARU: cap — grille 25 cm : écart max 10.0° · grille 10 cm : 9.0° → premier calcul conservé", false},
        {"fine grid failed", drifting, std::nullopt, 7, "VARU: second calcul (cap) indisponible (rc=7) — premier calcul conservé", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script("traj.tum", {tum(c.first), tum(c.first), std::nullopt, std::nullopt, "", 0});
        if (c.cap) script("traj_cap.tum", {tum(*c.cap), tum(*c.cap), std::nullopt, std::nullopt, "", c.capRc});
        else script("traj_cap.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", c.capRc});
        const Outcome o = run(scans_);
        ASSERT_TRUE(o.result) << dump(o.log);
        EXPECT_TRUE(hasLine(o.log, c.line)) << dump(o.log);
        // Pose 50 is at 5.0 s, two seconds after the turn ended, so it carries the full angle. For
        // a rotation about z alone, twice atan2(z, w) gives back the yaw.
        const Quaternion q = o.result->trajectory[50].pose.R.toQuaternion();
        const double deg = 2 * std::atan2(q.z, q.w) * 180 / std::numbers::pi;
        const double want = c.adopted ? c.cap->yawDeg(5.0) : c.first.yawDeg(5.0);
        EXPECT_NEAR(deg, want, 1e-6);
    }
    // The heading comparison differs from the main run through its configuration folder: its copy
    // holds a 10 cm grid where the main run of the fine profile has 25 cm.
    EXPECT_NE(seen("traj_cap.tum", "config_odometry_cpu.json").find("\"vgicp_resolution\": 0.1"), std::string::npos);
    EXPECT_EQ(calls()[0].rfind("argv 4", 0), 0u);
}

TEST_F(FakeRunner, VariablesAndProfilesOverTwoExtractions) {
    // First a tripod scan (stations mode: loop wait 0), then an ordinary one: the user's loop wait again.
    Switch userWait("DODUZ_VARU_LOOP_WAIT", "9");
    // Called after the switch, so that 9 is recorded as the user's loop wait before the bridge
    // writes its own values to the same variable.
    resetUserRunnerSettingsForTesting();
    script("traj.tum", {tum({}), std::nullopt, std::nullopt, std::nullopt, "", 0});
    setEnvVar("DODUZ_VARU_STATION_PRESSES", "12.000");
    run(scans_);
    // Set but empty: this counts as no press, and the second run is an ordinary extraction.
    setEnvVar("DODUZ_VARU_STATION_PRESSES", "");
    run(scans_);
    // A folder without the pose-graph feature: dense for that run only.
    writeFile(dir_.file("bin/config-doduz/features.txt"), "dense\n");
    const Outcome dense = run(scans_);
    EXPECT_TRUE(hasLine(dense.log, "VARU: feeder sans pose-graph (features.txt) — backend dense"));
    writeFile(dir_.file("bin/config-doduz/features.txt"), "posegraph\n");
    run(scans_);
    const auto c = calls();
    // Four runs of two lines each; the variable lines have the odd indices.
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[1], "env DEGEN=unset BACKEND=posegraph LOOP=0 PRESSES=12.000");
    // The first run put 0 in the variable. Seeing 9 again proves that the bridge goes back to the
    // user's value and does not mistake its own 0 for it.
    EXPECT_EQ(c[3], "env DEGEN=0 BACKEND=posegraph LOOP=9 PRESSES=");
    EXPECT_EQ(c[5], "env DEGEN=0 BACKEND=dense LOOP=9 PRESSES=");
    // The dense backend came from features.txt for one run alone; it must not be carried over as a
    // setting.
    EXPECT_EQ(c[7], "env DEGEN=0 BACKEND=posegraph LOOP=9 PRESSES=");
    EXPECT_NE(c[4].find("/config-fin "), std::string::npos);  // the dense run reads the profile copy, no pose-graph copy

    // Defaults without a user value: 6 with the fine profile, 15 otherwise; a user's fraction stays.
    setEnvVar("DODUZ_VARU_LOOP_WAIT", std::nullopt);
    setEnvVar("DODUZ_VARU_DEGEN_FRAC", "0.3");
    // The user's settings have changed, so they must be taken again: no loop wait this time, and a
    // guard fraction of 0.3 that the bridge has to leave as it is.
    resetUserRunnerSettingsForTesting();
    fs::remove(dir_.file("fake/calls.log"));
    {
        Switch fine("DODUZ_VARU_PROFILE", "fin");
        run(scans_);
    }
    {
        Switch standard("DODUZ_VARU_PROFILE", "std");
        run(scans_);
    }
    const auto d = calls();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1], "env DEGEN=0.3 BACKEND=posegraph LOOP=6 PRESSES=");
    EXPECT_EQ(d[3], "env DEGEN=0.3 BACKEND=posegraph LOOP=15 PRESSES=");
}

// The station pipeline's double: windows and an output, or a throw.
class PipelineDouble : public StationPath {
public:
    // When set, run() throws after reporting progress, which stands for a station path that breaks
    // off half way.
    bool fail = false;
    // Holds the number of poses passed to applies(), not a number of windows.
    size_t windowsAsked = 0;
    // Returning windows at all is what sends the bridge down the station path. The two are fixed,
    // whatever rows and presses come in.
    std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                                 const std::vector<double>& presses,
                                                 const std::vector<StPose>& poses) override {
        windowsAsked = poses.size();
        return std::vector<StWindow>{{1, 2, std::nullopt, true, std::nullopt, false},
                                     {3, 4, 0.5, true, 3.5, true}};
    }
    StPipeline::Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>&,
                           const std::vector<TumPose>& traj, const std::vector<StWindow>& windows,
                           const std::string&, const StOptions& options,
                           const std::function<void(double)>& progress) override {
        opts = options;
        // The bridge maps this share into its own range: 0.6 + 0.37 * 0.5 = 0.785.
        progress(0.5);
        if (fail) throw std::runtime_error("tour incomplet");
        StPipeline::Output o;
        for (int i = 0; i < points; ++i) {
            o.cloud.x.push_back(float(i));
            o.cloud.y.push_back(0);
            o.cloud.z.push_back(0);
        }
        // Half of the usual 60 poses, so that a result of 30 shows that the pipeline's trajectory
        // was used and not the runner's. The trajectory passed in must have at least 30.
        o.trajectory = std::vector<TumPose>(traj.begin(), traj.begin() + 30);
        o.colored = true;
        return o;
    }
    StOptions opts;
    // Above the 10,000-point guard by default; the test moves it to either side of the bound.
    int points = 20000;
};

TEST_F(FakeRunner, StationPathThroughThePipeline) {
    auto pipeline = std::make_shared<PipelineDouble>();
    installStationPipeline(pipeline);
    fs::create_directories(dir_.file("scan/photos360"));
    // The second column gives the photo times; the two lines account for the two presses in the
    // log.
    writeFile(dir_.file("scan/photos360/index.csv"), "p;2.5\np;4.5\n");
    setLastScanDir(dir_.file("scan"));
    Switch voxel("DODUZ_STATIONS_VOXEL", "0.02");
    Switch colour("DODUZ_STATIONS_COULEUR", "0");
    script("traj.tum", {tum({}), std::nullopt, std::nullopt, std::nullopt, "", 0});
    Outcome o = run(scans_);
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "stations : chemin stations (2 tours, 2 appuis)"));
    EXPECT_EQ(o.result->cloud.count(), 20000);
    EXPECT_EQ(o.result->trajectory.size(), 30u);
    // The flag comes from the pipeline's output, not from the option: colouring was asked off, yet
    // the double reports a coloured cloud.
    EXPECT_TRUE(StationStore::colored());
    EXPECT_EQ(pipeline->windowsAsked, 60u);
    EXPECT_EQ(pipeline->opts.voxel, 0.02);
    EXPECT_FALSE(pipeline->opts.colorize);
    EXPECT_TRUE(pipeline->opts.reflections);
    EXPECT_EQ(pipeline->opts.minRange, 0.3);
    EXPECT_NE(std::find(o.progress.begin(), o.progress.end(), 0.6 + 0.37 * 0.5), o.progress.end());

    // The cloud-size guard: 10,000 points are too few, 10,001 enough.
    pipeline->points = 10000;
    o = run(scans_);
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(hasLine(o.log, "VARU: nuage reprojeté trop pauvre (10000)")) << dump(o.log);
    pipeline->points = 10001;
    EXPECT_TRUE(run(scans_).result);

    // A throw from the pipeline must not end the extraction. The classic re-projection takes over
    // with the runner's full trajectory, and the coloured flag set by the earlier runs is cleared.
    pipeline->fail = true;
    o = run(scans_);
    ASSERT_TRUE(o.result);
    EXPECT_TRUE(hasLine(o.log, "stations : chemin stations abandonné (tour incomplet) → reprojection classique"));
    EXPECT_EQ(o.result->trajectory.size(), 60u);
    EXPECT_NE(o.result->cloud.count(), 20000);
    EXPECT_FALSE(StationStore::colored());
    // The folder is process-wide and disappears with this test's temporary directory.
    setLastScanDir("");
}

// The engine's own station pipeline behind the bridge: a station whose turn
// holds too few poses ends the station path; the classic cloud follows and an
// earlier run's report of the scan goes.
TEST_F(FakeRunner, StationBuilderFailureFallsBack) {
    const auto scans = roomScans(400, 800);
    // Turns over [5, 18] and [22, 35] s; 10 Hz poses but only one a second inside
    // the second turn's trimmed window (its rotation check still counts 20).
    std::string text = "# timestamp tx ty tz qx qy qz qw\n";
    // Each clamp grows from 0 to 1 over 13 s, so the heading makes one full turn from 5 to 18 s,
    // rests, and makes another from 22 to 35 s.
    auto heading = [](double t) {
        const double a = std::clamp((t - 5) / 13, 0.0, 1.0) + std::clamp((t - 22) / 13, 0.0, 1.0);
        return a * 2 * std::numbers::pi;
    };
    for (int i = 0; i <= 399; ++i) {
        const double rel = 0.1 * i;
        // Between 22.35 and 34.65 s only the whole seconds 23 to 34 remain, 12 poses. With four at
        // each end (22.0 to 22.3 and 34.7 to 35.0) the turn still has 20. Neighbours are at most
        // about 28 degrees apart, so the summed rotation still comes to a full turn.
        if (rel > 22.35 && rel < 34.65 && i % 10 != 0) continue;
        const double h = heading(rel) / 2;
        text += formatFixed(kT0 + rel, 6) + " 0.1 0 0 0 0 " + formatShortest(std::sin(h)) + " " +
                formatShortest(std::cos(h)) + "\n";
    }
    const std::string rows = formatFixed(kT0 + 5, 6) + " " + formatFixed(kT0 + 18, 6) +
                             " 0 0 5.0 360 0.50 1.00 0.90 1\n" + formatFixed(kT0 + 22, 6) + " " +
                             formatFixed(kT0 + 35, 6) + " 0 0 5.0 360 0.50 1.00 0.90 1\n";
    script("traj.tum", {text, std::nullopt, rows, std::nullopt, "", 0});
    fs::create_directories(dir_.file("scan/photos360"));
    fs::create_directories(dir_.file("scan/Point clouds"));
    // One press inside each turn, at 6 s and 23 s, written as absolute times.
    writeFile(dir_.file("scan/photos360/index.csv"),
              "a;" + formatFixed(kT0 + 6, 3) + "\nb;" + formatFixed(kT0 + 23, 3) + "\n");
    // Reports of an earlier extraction. Kept beside the classic cloud, they would describe
    // stations that it does not contain.
    writeFile(dir_.file("scan/Point clouds/LIDAR_scan_stations.json"), "{}");
    writeFile(dir_.file("scan/Point clouds/LIDAR_scan_stations.md"), "# ancien");
    setLastScanDir(dir_.file("scan"));
    const Outcome o = run(scans);
    // Put back before the first assertion, since a failed ASSERT leaves the test at once.
    setLastScanDir("");
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "stations : chemin stations (2 tours, 2 appuis)")) << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "stations : chemin stations abandonné (station 2 : pas assez de poses) → "
                               "reprojection classique"))
        << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "stations : ancien fichier retiré : LIDAR_scan_stations.json"));
    EXPECT_TRUE(hasLine(o.log, "stations : ancien fichier retiré : LIDAR_scan_stations.md"));
    EXPECT_FALSE(fs::exists(dir_.file("scan/Point clouds/LIDAR_scan_stations.json")));
    EXPECT_FALSE(fs::exists(dir_.file("scan/Point clouds/LIDAR_scan_stations.md")));
    EXPECT_FALSE(StationStore::colored());
    EXPECT_GT(o.result->cloud.count(), 10000);
}

// Trials that give a fixed trajectory.
class TrialsDouble : public LivoBridge::Trials {
public:
    struct Handle : LivoBridge::Essais {
        // Counts the waits, to show that started trials are always waited for before the bridge
        // goes on.
        int waits = 0;
        void attendre() override { ++waits; }
    };
    // The trajectory choisir() hands back. Without a value no trial is chosen.
    std::optional<std::vector<TumPose>> give;
    std::shared_ptr<Handle> handle = std::make_shared<Handle>();
    // Told apart by the pointer choisir() receives: null when VARU gave no usable result.
    int chosenWithVaru = 0, chosenWithout = 0;
    std::string work;
    std::shared_ptr<LivoBridge::Essais> lancer(const std::string& w) override {
        work = w;
        // The trials read the same feed file as the runner, so it has to be complete before they
        // start.
        EXPECT_TRUE(fs::exists(w + "/scans.bin"));
        return handle;
    }
    std::optional<std::vector<TumPose>> choisir(LivoBridge::Essais& e, const std::vector<TumPose>* varu,
                                                const std::vector<LidarScan>&, const VaruBridge::SweepFile*, double,
                                                double) override {
        e.attendre();
        (varu ? chosenWithVaru : chosenWithout)++;
        return give;
    }
    std::vector<TumPose> mettreAplomb(const std::vector<TumPose>& t, const std::vector<ImuSample>&) override { return t; }
};

// The window's stage while the real trial set runs beside the runner: the SLAM
// with the trial under way, counted up, then the choice, then the cloud.
TEST_F(FakeRunner, StagesCountTheTrialsThenNameTheChoiceAndTheCloud) {
    LivoBridge::installTrials(LivoBridge::trelkTrials());
    // A trial program that takes 0.3 s and always fails. The stages therefore have time to appear
    // and no trial can win, which leaves "varu" as the choice.
    writeFile(dir_.file("bin/trelk"), "#!/bin/sh\nsleep 0.3\nexit 3\n");
    ::chmod(dir_.file("bin/trelk").c_str(), 0755);
    Switch trelk("DODUZ_LIVO_BIN", dir_.file("bin/trelk"));
    Switch slam("DODUZ_SLAM", "auto");
    // A fixed count keeps the run independent of the machine's number of cores.
    setProcessorCountForTesting(2);
    script("traj.tum", {tum({}), tum({}), std::nullopt, std::nullopt, "scan 30\n", 0});
    std::vector<std::string> stages;
    // Stages can be reported from several threads while trials and runner work side by side, so
    // the list is guarded.
    std::mutex lock;
    Progress::observeStages([&](const std::string& s) {
        std::lock_guard g(lock);
        stages.push_back(s);
    });
    const Outcome o = run(scans_);
    // Removed as soon as the run is over: the observer holds references to `stages` and `lock`,
    // which end with this test.
    Progress::observeStages({});
    setProcessorCountForTesting(0);
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_EQ(SlamChoixStore::get().first, "varu");

    int lastTrial = 0, counted = 0;
    size_t choice = SIZE_MAX, cloud = SIZE_MAX;
    for (size_t i = 0; i < stages.size(); ++i) {
        const std::string& s = stages[i];
        if (s.rfind("slam|essai ", 0) == 0) {
            EXPECT_EQ(choice, SIZE_MAX) << s << " after the choice";
            // "slam|essai " is 11 characters long; what remains has the form "3/7".
            const std::string count = s.substr(11);
            ASSERT_EQ(count.size(), 3u) << s;
            EXPECT_EQ(count.substr(1), "/7") << s;
            const int k = count[0] - '0';
            // The number may repeat, for plain "slam" stages can come between, but it never goes
            // down and starts at 1 or more.
            EXPECT_GE(k, std::max(lastTrial, 1)) << s;
            EXPECT_LE(k, 7) << s;
            lastTrial = k;
            ++counted;
        } else if (s == "choice") {
            choice = i;
        } else if (s == "cloud") {
            cloud = i;
        } else {
            EXPECT_EQ(s, "slam");
        }
    }
    EXPECT_GE(counted, 1) << ::testing::PrintToString(stages);
    ASSERT_NE(choice, SIZE_MAX) << ::testing::PrintToString(stages);
    // Nothing may come between the choice and the cloud, not even a late trial count.
    EXPECT_EQ(cloud, choice + 1) << ::testing::PrintToString(stages);
    EXPECT_EQ(stages.back(), "cloud");
}

TEST_F(FakeRunner, TrialsReplaceOrRescueVaru) {
    auto trials = std::make_shared<TrialsDouble>();
    LivoBridge::installTrials(trials);
    Traj other;
    // Moves along y where the runner's trajectory moves along x. At pose 10, 1.0 s, y is 0.1 m if
    // the trial was used and 0 if it was not.
    other.pos = [](double t) { return Vec3{0, 0.1 * t, 0}; };
    trials->give = parseTUM(tum(other));

    // A runner that fails: the best trial is taken.
    script("traj.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 7});
    Outcome o = run(scans_);
    ASSERT_TRUE(o.result) << dump(o.log);
    EXPECT_TRUE(hasLine(o.log, "suivi continu : " + formatInt(o.result->cloud.count()) + " points, 60 poses (VARU en échec)"));
    EXPECT_EQ(trials->chosenWithout, 1);
    EXPECT_NEAR(o.result->trajectory[10].pose.t.y, 0.1, 1e-9);
    // The trials share the bridge's work folder, and it goes even though the runner failed.
    EXPECT_FALSE(fs::exists(trials->work));

    // A VARU result the chooser replaces.
    script("traj.tum", {tum({}), std::nullopt, std::nullopt, std::nullopt, "", 0});
    o = run(scans_);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(trials->chosenWithVaru, 1);
    EXPECT_NEAR(o.result->trajectory[10].pose.t.y, 0.1, 1e-9);

    // Too few points in the trial's cloud.
    trials->give = std::vector<TumPose>(trials->give->begin(), trials->give->begin() + 11);
    script("traj.tum", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 7});
    const auto poor = roomScans(60, 100);
    o = run(poor);
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(hasLine(o.log, "suivi continu : nuage reprojeté trop pauvre (")) << dump(o.log);

    // Stations mode starts no trial.
    Switch presses("DODUZ_VARU_STATION_PRESSES", "3.000");
    // Emptied because it still holds the folder of the previous run; if it stays empty, lancer()
    // was not called.
    trials->work.clear();
    o = run(scans_);
    EXPECT_TRUE(trials->work.empty());
    EXPECT_FALSE(o.result);
    // One wait at least for each of the three runs that started trials.
    EXPECT_GE(trials->handle->waits, 3);
}

TEST_F(FakeRunner, DroppedSweepsAndNoSweepAtAll) {
    script("traj.tum", {tum({}), std::nullopt, std::nullopt, std::nullopt, "", 0});
    // All three empty sweeps fall in the first seconds, so they are put down to the sensor warming
    // up.
    Outcome o = run(roomScans(60, 800, {0, 0}, {0, 1, 2}));
    EXPECT_TRUE(hasLine(o.log, "VARU: 3 message(s) LiDAR vide(s) écarté(s) (chauffe du capteur, premières secondes)"));
    // Sweeps empty at 16 s are no longer a warm-up, and the other wording then covers the one at
    // 0.3 s too. Nine are counted, but only the first eight times are listed before the ellipsis.
    std::vector<LidarScan> late = roomScans(200, 50, {0, 0}, {3, 160, 161, 162, 163, 164, 165, 166, 167});
    o = run(late);
    EXPECT_TRUE(hasLine(o.log, "VARU: 9 message(s) LiDAR SANS AUCUN RETOUR écarté(s) à t=0.3, 16.0, 16.1, 16.2, 16.3, "
                               "16.4, 16.5, 16.6… s du scan — rien devant le capteur (eau, ciel, vide)"))
        << dump(o.log);
    // Cleared so that an empty list of calls proves that the runner was not started for a scan
    // without returns.
    fs::remove(dir_.file("fake/calls.log"));
    o = run(roomScans(5, 10, {0, 0}, {0, 1, 2, 3, 4}));
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(hasLine(o.log, "VARU: aucun scan non vide"));
    EXPECT_TRUE(calls().empty());
    // Without a configuration folder.
    fs::remove_all(dir_.file("bin/config-doduz"));
    o = run(scans_);
    EXPECT_TRUE(hasLine(o.log, "VARU: config introuvable (config-doduz / Resources/varu-config)"));
    EXPECT_TRUE(calls().empty());
}

TEST_F(FakeRunner, StartFailuresEndWithoutResult) {
    script("traj.tum", {tum({}), std::nullopt, std::nullopt, std::nullopt, "", 0});
    {
        // The work folder cannot be created under a missing parent. The bridge must report it as
        // its last line and return nothing, without throwing.
        Switch tmp("TMPDIR", dir_.file("absent/tmp"));
        const Outcome o = run(scans_);
        EXPECT_FALSE(o.result);
        ASSERT_FALSE(o.log.empty());
        EXPECT_EQ(o.log.back().rfind("VARU: ", 0), 0u) << dump(o.log);
        EXPECT_TRUE(calls().empty());
    }
    ::chmod(tool().c_str(), 0644);
    // The script lost its execute permission just above, so the start itself fails, unlike a
    // runner that starts and then returns an error.
    const Outcome o = run(scans_);
    EXPECT_FALSE(o.result);
    EXPECT_TRUE(hasLine(o.log, "VARU: impossible de lancer " + tool())) << dump(o.log);
}

TEST(VaruScreening, SparseSegmentEdges) {
    // The duration runs from the first to the last sparse sweep: {10, 30} covers 1.0 to 2.9 s and
    // is too short, {10, 31} ends at 3.0 s and just makes a segment. The search also needs more
    // than 50 sweeps.
    struct Case {
        std::string name;
        size_t n;
        std::pair<size_t, size_t> sparse;
        size_t segments;
    } cases[] = {
        {"50 sweeps: no search", 50, {10, 40}, 0},
        {"51 sweeps", 51, {10, 40}, 1},
        {"1.9 s", 80, {10, 30}, 0},
        {"2.0 s", 80, {10, 31}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scans = roomScans(c.n, 200, c.sparse);
        Screening s;
        logLines([&] { s = screenScans(scans); });
        EXPECT_EQ(s.segments.size(), c.segments);
    }
    // Dense sweeps within 1 s keep one segment; 1.1 s closes it.
    auto scans = roomScans(100, 200, {5, 70});
    // Dense sweeps 30 to 34 reach only 0.5 s past the last sparse one at 2.9 s. Filling 35 to 40
    // below takes them to 4.0 s, 1.1 s past it, and splits the stretch.
    for (size_t i : {30, 31, 32, 33, 34}) scans[i] = roomScans(100, 200)[i];
    Screening s;
    logLines([&] { s = screenScans(scans); });
    EXPECT_EQ(s.segments.size(), 1u);
    for (size_t i : {35, 36, 37, 38, 39, 40}) scans[i] = roomScans(100, 200)[i];
    logLines([&] { s = screenScans(scans); });
    ASSERT_EQ(s.segments.size(), 2u);
    // The segment ends at its last sparse sweep, number 29, not at the dense sweep where the gap
    // was found long enough.
    EXPECT_NEAR(s.segments[0].t1, 2.9, 1e-6);
}

TEST(VaruRunner, LinesCarriedAcrossReadsUnderAFrenchLocale) {
    TempDir dir;
    const std::string script = dir.file("r.sh");
    // The pauses cut "scan 12" and "83.4" in two, so the reader gets them in separate pieces and
    // must hold back an unfinished line. The carriage return, the blank line and the text on
    // standard output test what has to be left out.
    writeFile(script, "#!/bin/sh\nprintf 'sc' >&2; sleep 0.2; printf 'an 12\\r\\nERREUR t=8' >&2; sleep 0.2;"
                      " printf '3.4 s\\n\\nERREUR sans\\n' >&2; echo out; exit 3\n");
    ::chmod(script.c_str(), 0755);
    // This locale writes decimals with a comma, so a number parser that follows it would read 83.4
    // as 83. setlocale returns null where the locale is not installed; the test then goes on in
    // the current one and has nothing to restore.
    const char* old = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    std::vector<double> progress;
    MainRunHandler handler(40, [&](double p) { progress.push_back(p); });
    std::vector<std::string> lines;
    int rc = 0;
    const auto log = logLines([&] {
        rc = lancerFeeder(script, {"a", "b", "c", "d"}, [&](const std::string& l) {
            lines.push_back(l);
            handler(l);
        });
    });
    if (old) std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"scan 12", "ERREUR t=83.4 s", "ERREUR sans"}));
    ASSERT_EQ(progress.size(), 1u);
    // 12 of 40 sweeps: 0.1 + 0.7 * 0.3 = 0.31.
    EXPECT_DOUBLE_EQ(progress[0], 0.1 + 0.7 * 12 / 40);
    // The later error line has no time and must not erase the one already found.
    EXPECT_DOUBLE_EQ(handler.errorTime(), 83.4);
    EXPECT_TRUE(hasLine(log, "feeder : ERREUR sans"));
    // A program that cannot be started throws, while one that ends badly only returns its status,
    // like the 3 above.
    EXPECT_THROW(lancerFeeder(dir.file("absent"), {}, nullptr), std::runtime_error);
}

TEST(VaruRunner, ScoreWindowsAndAdoption) {
    TempDir dir;
    // The first row ends in 2 and is not validated; the last has too few fields. That leaves 0.7
    // and 0.9, hence two turns and a residual of 0.8.
    writeFile(dir.file("a.tum.stations.txt"), "1 2 3 4 5 6 0.5 1 1 2\n1 2 3 4 5 6 0.7\n1 2 3 4 5 6 0.9 1 1 0\n1 2 3\n");
    const auto s = score(dir.file("a.tum"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->valides, 2);
    EXPECT_DOUBLE_EQ(s->residu, 0.8);
    writeFile(dir.file("b.tum.stations.txt"), "1 2 3 4 5 6 0.5 1 1 2\n");
    // Without a validated turn the residual is infinite, so it loses against any measured one.
    // With no stations file there is no score at all.
    EXPECT_TRUE(std::isinf(score(dir.file("b.tum"))->residu));
    EXPECT_FALSE(score(dir.file("c.tum")));

    // A line needs two leading numbers. "x 3", the blank line and the lone 7 are passed over, and
    // text after the second number is ignored.
    writeFile(dir.file("a.tum.degen.txt"), "1.5 2.5\nx 3\n4  5 extra\n\n7\n");
    EXPECT_EQ(readDegenWindows(dir.file("a.tum")), (std::vector<std::pair<double, double>>{{1.5, 2.5}, {4, 5}}));

    writeFile(dir.file("traj.tum"), "main");
    writeFile(dir.file("traj.tum.opt.tum"), "main opt");
    writeFile(dir.file("traj_cap.tum"), "cap");
    writeFile(dir.file("traj_cap.tum.stations.txt"), "cap stations");
    // The adopted run takes over the main run's names. It has no optimised file, so the main run's
    // must go: left there, it would be read as the optimised form of a trajectory it does not
    // belong to.
    adoptRunFiles(dir.path(), "traj.tum", "traj_cap.tum");
    EXPECT_EQ(readFile(dir.file("traj.tum")), "cap");
    EXPECT_EQ(readFile(dir.file("traj.tum.stations.txt")), "cap stations");
    EXPECT_FALSE(fs::exists(dir.file("traj.tum.opt.tum")));
    EXPECT_FALSE(fs::exists(dir.file("traj_cap.tum")));
}

// Each profile's copy, read by our VARU, gives the patched values; the shipped
// folder, reached through a link, stays as it was.
TEST(VaruConfig, PatchedCopiesReadThroughVaru) {
    TempDir dir;
    fs::copy(quarlis::testing::varuConfigDir(), dir.file("shipped"), fs::copy_options::recursive);
    fs::create_directory_symlink(dir.file("shipped"), dir.file("linked"));
    // A shipped file that is itself a link to a file elsewhere.
    fs::rename(dir.file("shipped/config_global_mapping_pose_graph.json"), dir.file("pose_graph.json"));
    fs::create_symlink(dir.file("pose_graph.json"), dir.file("shipped/config_global_mapping_pose_graph.json"));
    const std::string before = readFile(dir.file("pose_graph.json"));
    resetUserRunnerSettingsForTesting();
    setEnvVar("DODUZ_VARU_BACKEND", std::nullopt);
    setEnvVar("DODUZ_VARU_LOOP_WAIT", std::nullopt);
    // Values on both sides of the rules: p85 of 4 and 3 around the 3.5 that halves the fine
    // profile's keyframes, 10 and 9.9 s of sparse sweeps around the sparse profile, and a keyframe
    // count that is unreadable (15 is used), valid (12) or absent. In stations mode even 20 s of
    // sparse sweeps leave the standard profile.
    struct Case {
        std::string name;
        bool fine;
        double sparse;
        bool stations;
        double p85;
        std::optional<std::string> kf;
    } cases[] = {
        {"fine", true, 0, false, 4, std::nullopt},
        {"fine close", true, 0, false, 3, std::nullopt},
        {"sparse", false, 10, false, 20, "abc"},
        {"standard", false, 9.9, false, 20, "12"},
        {"stations", false, 20, true, 20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = dir.file("work-" + std::to_string(&c - cases));
        fs::create_directory(work);
        Switch kf("DODUZ_VARU_KF_STD", c.kf);
        std::string folder;
        const auto log = logLines([&] {
            folder = prepareConfiguration({dir.file("linked"), work, {2, c.p85}, c.fine, c.sparse, c.stations});
        });
        EXPECT_EQ(folder, work + "/config-pg");
        EXPECT_FALSE(fs::is_symlink(folder));
        // A link left in the copy would let a later patch reach the shipped folder.
        for (const auto& e : fs::recursive_directory_iterator(folder)) EXPECT_FALSE(fs::is_symlink(e.path()));
        // The parameter objects below read this shared configuration when they are constructed, so
        // it has to be loaded from the new folder first.
        varu::GlobalConfig::instance(folder, true);
        const varu::CloudPreprocessorParams pre;
        const varu::OdometryEstimationCPUParams odo;
        const varu::SubMappingParams sub;
        const varu::GlobalMappingPoseGraphParams pg;
        // The fine profile and stations mode both take precedence over the sparse one.
        const bool sparse = !c.fine && c.sparse >= 10 && !c.stations;
        EXPECT_DOUBLE_EQ(pre.distance_near_thresh, c.fine ? 0.2 : sparse ? 1.5 : 0.5);
        EXPECT_DOUBLE_EQ(pre.downsample_resolution, c.fine ? 0.25 : 1.0);
        EXPECT_EQ(pre.downsample_target, c.fine ? 20000 : 10000);
        EXPECT_DOUBLE_EQ(odo.ivox_resolution, c.fine ? 0.3 : 1.0);
        EXPECT_DOUBLE_EQ(odo.ivox_min_dist, c.fine ? 0.03 : 0.1);
        EXPECT_DOUBLE_EQ(odo.vgicp_resolution, c.fine ? 0.25 : 0.5);
        EXPECT_EQ(odo.max_iterations, c.fine ? 16 : sparse ? 32 : 8);
        EXPECT_DOUBLE_EQ(odo.target_downsampling_rate, sparse ? 1.0 : 0.1);
        EXPECT_EQ(sub.keyframe_update_strategy, c.fine ? "DISPLACEMENT" : "OVERLAP");
        EXPECT_EQ(sub.max_num_keyframes, c.fine ? (c.p85 >= 3.5 ? 5 : 10) : (c.kf == "12" ? 12 : 15));
        EXPECT_NEAR(sub.keyframe_update_interval_rot, c.fine ? 0.6 : 3.14, 1e-12);
        EXPECT_EQ(pg.enable_optimization, !c.stations);
        EXPECT_DOUBLE_EQ(pg.min_travel_dist, 10.0);
        EXPECT_DOUBLE_EQ(pg.max_neighbor_dist, 20.0);
        EXPECT_DOUBLE_EQ(pg.vgicp_voxel_resolution, 0.5);
        EXPECT_DOUBLE_EQ(pg.gicp_max_correspondence_dist, 0.5);
        EXPECT_DOUBLE_EQ(pg.min_inliear_fraction, c.fine ? 0.35 : 0.25);
        EXPECT_DOUBLE_EQ(pg.odom_factor_stddev, c.fine ? 0.01 : 0.05);
        EXPECT_DOUBLE_EQ(pg.loop_factor_stddev, c.fine ? 0.05 : 0.02);
        EXPECT_EQ(pg.loop_candidate_eval_per_thread, 4);
        EXPECT_EQ(pg.num_threads, c.fine ? 4 : 2);
        EXPECT_NE(readFile(folder + "/config.json").find("config_global_mapping_pose_graph.json"), std::string::npos);
        // prepareConfiguration also sets the loop wait for the runner. Each case gets its own
        // default although the previous one left a value, because the user's setting was recorded
        // as absent.
        EXPECT_EQ(getEnv("DODUZ_VARU_LOOP_WAIT"), c.stations ? "0" : c.fine ? "6" : "15");
        if (c.fine) EXPECT_TRUE(hasLine(log, "VARU: profil INTÉRIEUR FIN (portée médiane 2.0 m, p85 "));
        else if (sparse) EXPECT_TRUE(hasLine(log, "VARU: profil CLAIRSEMÉ (10 s d'images clairsemées ; portée médiane 2.0 m, p85 20.0 m) — carte cible complète, 32 itérations"));
        else EXPECT_TRUE(hasLine(log, "VARU: profil standard (portée médiane 2.0 m, p85 20.0 m)"));

        // The heading copy refines the grids of the fine profile only; for the others it keeps the
        // values just checked.
        const std::string cap = makeHeadingCopy(folder, work);
        varu::GlobalConfig::instance(cap, true);
        const varu::OdometryEstimationCPUParams capOdo;
        EXPECT_DOUBLE_EQ(capOdo.ivox_resolution, c.fine ? 0.08 : 1.0);
        EXPECT_DOUBLE_EQ(capOdo.vgicp_resolution, c.fine ? 0.1 : 0.5);
    }
    EXPECT_EQ(readFile(dir.file("pose_graph.json")), before);
    EXPECT_TRUE(fs::is_symlink(dir.file("shipped/config_global_mapping_pose_graph.json")));
    setEnvVar("DODUZ_VARU_BACKEND", std::nullopt);
    setEnvVar("DODUZ_VARU_LOOP_WAIT", std::nullopt);
    resetUserRunnerSettingsForTesting();

    // A broken file: the profile falls back to the source, the pose-graph copy to dense.
    TempDir broken;
    fs::copy(quarlis::testing::varuConfigDir(), broken.file("src"), fs::copy_options::recursive);
    // Each missing file breaks one step: the first the fine profile, the second the pose-graph
    // copy. Both steps fail without a throw, and the source folder itself is returned with the
    // dense backend.
    fs::remove(broken.file("src/config_odometry_cpu.json"));
    fs::remove(broken.file("src/config_global_mapping_pose_graph.json"));
    std::string folder;
    const auto log = logLines([&] { folder = prepareConfiguration({broken.file("src"), broken.path(), {2, 4}, true, 0, false}); });
    EXPECT_EQ(folder, broken.file("src"));
    EXPECT_TRUE(hasLine(log, "VARU: profil fin indisponible (")) << dump(log);
    EXPECT_TRUE(hasLine(log, "VARU: config pose-graph indisponible (")) << dump(log);
    EXPECT_EQ(getEnv("DODUZ_VARU_BACKEND"), "dense");
    setEnvVar("DODUZ_VARU_BACKEND", std::nullopt);
    setEnvVar("DODUZ_VARU_LOOP_WAIT", std::nullopt);
    resetUserRunnerSettingsForTesting();
}

TEST(VaruConfig, RangeStatisticsAndSource) {
    // Without any usable return both statistics are 99, which is beyond the 9 m bound and so never
    // asks for the fine profile.
    EXPECT_EQ(rangeStats({}).median, 99);
    std::vector<LidarScan> near(3);
    // One return too close to count and one that is not a number; neither enters the statistics.
    near[0].x = {0.01f, NAN};
    near[0].y = {0, 0};
    near[0].z = {0, 0};
    EXPECT_EQ(rangeStats(near).p85, 99);
    std::vector<LidarScan> one(1);
    for (int i = 1; i <= 100; ++i) {
        one[0].x.push_back(float(i) / 10);
        one[0].y.push_back(0);
        one[0].z.push_back(0);
    }
    const RangeStats r = rangeStats(one);  // every second point: 0.1, 0.3, ... 9.9
    // Of the 50 values kept, the median is the one at index 25, 0.1 + 25 * 0.2 = 5.1. The 85 %
    // value is at index 42, the whole part of 42.5, which gives 8.5.
    EXPECT_NEAR(r.median, 5.1, 1e-6);
    EXPECT_NEAR(r.p85, 8.5, 1e-6);
    EXPECT_TRUE(fineProfileWanted({1, 8.99}));
    EXPECT_FALSE(fineProfileWanted({1, 9}));
    {
        // The value is case-sensitive. "FIN" is not the fine profile, and being set it also stops
        // the choice by range, which would say yes for a p85 of 2.
        Switch p("DODUZ_VARU_PROFILE", "FIN");
        EXPECT_FALSE(fineProfileWanted({1, 2}));
    }

    TempDir dir;
    fs::create_directories(dir.file("app/Resources/varu-config"));
    fs::create_directories(dir.file("app/MacOS/varu"));
    writeFile(dir.file("app/Resources/varu-config/config.json"), "{}");
    writeFile(dir.file("app/MacOS/varu/gorran"), "");
    EXPECT_EQ(findConfigSource(dir.file("app/MacOS/varu/gorran")), dir.file("app/Resources/varu-config"));
    // An empty folder beside the runner does not count: it needs a config.json, and takes
    // precedence over the Resources folder once it has one.
    fs::create_directories(dir.file("app/MacOS/varu/config-doduz"));
    EXPECT_EQ(findConfigSource(dir.file("app/MacOS/varu/gorran")), dir.file("app/Resources/varu-config"));
    writeFile(dir.file("app/MacOS/varu/config-doduz/config.json"), "{}");
    EXPECT_EQ(findConfigSource(dir.file("app/MacOS/varu/gorran")), dir.file("app/MacOS/varu/config-doduz"));
    // A host reaching the runner through a linked folder finds the runner's own.
    fs::create_directories(dir.file("host/bin"));
    fs::create_directory_symlink(dir.file("app/MacOS/varu"), dir.file("host/bin/varu"));
    // Without the folder beside the runner only Resources is left, and from host/bin it can be
    // found only by following the link to the runner's real place.
    fs::remove_all(dir.file("app/MacOS/varu/config-doduz"));
    EXPECT_EQ(findConfigSource(dir.file("host/bin/varu/gorran")), fs::canonical(dir.file("app/Resources/varu-config")).string());
    EXPECT_FALSE(findConfigSource(dir.file("nowhere/gorran")));
}

}  // namespace
}  // namespace talvex::VaruBridge
