// gorran as the engine runs it: a child process on feed files (or a live
// stream), judged by its files, its standard-error lines and its exit status.
// VARU runs in scripted mode (the poses come from a known trajectory) unless a case says otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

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
#include "testing/build_paths.h"

// Starts the gorran program with small made-up or simulated feeds and compares what it leaves
// behind with exact expected text. One path is blocking: Crafted writes the feed files,
// configuration and script into a temporary folder, gorran() runs the child to its end, and
// GorranRun holds the captured lines and exit code. LiveRunner takes the other path, keeping pipes
// open so that a test can send bytes and read poses in turn. The StationWalk tests share one
// simulated walk held in static members, filled before the first of them runs, and each run writes
// to its own subfolder. Exit code 0 stands for success, 1 for wrong arguments and 7 for a reported
// failure.
extern char** environ;

using namespace quarlis::testing;
using talvex::formatFixed;

namespace {

using Env = std::map<std::string, std::string>;

// The test's own environment without any DODUZ_ switch, plus `extra`.
std::vector<std::string> childEnv(const Env& extra) {
    std::vector<std::string> env;
    // A DODUZ_ switch set in the developer's shell would silently change what the child does, so
    // these are dropped before the case's own are added. Searching with rfind from position 0 can
    // match at the start alone, which makes it a prefix test.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("DODUZ_", 0) != 0) env.emplace_back(*e);
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// Result of one finished child. A code of -1 is the value before the run has been filled in, so it
// cannot be confused with the 0, 1 and 7 that the tests expect.
struct GorranRun {
    int code = -1;
    std::vector<std::string> err;  // standard-error lines
    std::string out;
    double seconds = 0;
    // Compares whole lines, so extra text at either end makes it fail; countPrefix is the one to
    // use when the tail of a line holds measured values.
    bool has(const std::string& line) const { return std::find(err.begin(), err.end(), line) != err.end(); }
    size_t countPrefix(const std::string& prefix) const {
        return size_t(std::count_if(err.begin(), err.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::string dump() const {
        std::string s;
        for (const auto& l : err) s += l + "\n";
        return s;
    }
};

// Runs the program to its end and returns all that it printed. The words of `prefix` go in front
// of the program in argv, so a wrapper command such as prlimit can start it under a limit; `input`
// becomes the child's standard input, which matters in live mode.
GorranRun gorran(const std::vector<std::string>& args, const Env& env = {}, const std::string& input = "",
           std::vector<std::string> prefix = {}) {
    talvex::ChildCommand c;
    c.argv = prefix;
    c.argv.push_back(quarlis::testing::gorranProgram());
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = childEnv(env);
    c.out = talvex::ChildCommand::Out::Capture;
    c.err = talvex::ChildCommand::Err::Lines;
    c.stdinData = input;
    GorranRun run;
    // The callback writes into the local `run` by reference. That holds because runChild returns,
    // with the child's exit code, before `run` goes out of scope.
    c.onStderrLine = [&](const std::string& l) { run.err.push_back(l); };
    // A steady clock is used since the loop-wait test puts a lower bound on the elapsed time, and
    // a change of the wall clock must not disturb it. The figure includes starting the child.
    const auto start = std::chrono::steady_clock::now();
    const auto r = talvex::runChild(c);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.started);
    run.code = r.exitCode;
    run.out = r.stdoutText;
    return run;
}

// A copy of the shipped configuration with a script.
void makeConfig(const std::string& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    // Copying the shipped files keeps the tests on the configuration that is really delivered.
    // Overwriting lets the same folder be prepared twice.
    for (const auto& e : std::filesystem::directory_iterator(quarlis::testing::varuConfigDir()))
        std::filesystem::copy(e.path(), dir + "/" + e.path().filename().string(),
                              std::filesystem::copy_options::overwrite_existing);
    // An empty script leaves scripted.json out, and the run then goes through the real SLAM
    // instead of the scripted poses. The failure case without IMU and the real-odometry station
    // test depend on this.
    if (!script.empty()) writeFile(dir + "/scripted.json", script);
}

// Returns the rows without the '#' header lines, so in a trajectory file the size of the result is
// the number of poses written.
std::vector<std::string> dataLines(const std::string& path) {
    std::vector<std::string> out;
    for (auto& l : talvex::lignes(readFile(path), true))
        if (l[0] != '#') out.push_back(l);
    return out;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// --- crafted feeds -----------------------------------------------------------

// n points 5 m around the sensor, the first `near` of them 0.3 m away.
FeedScan crafted(double t, int n, int near = 0) {
    FeedScan s;
    s.time = t;
    for (int i = 0; i < n; ++i) {
        // The index decides the range, so the near share is exactly near / n: crafted(t, 1000,
        // 900) has 900 points at 0.3 m and 100 at 5 m or slightly more. That puts the near ones
        // under the 0.6 m limit the program prints, and the rest far beyond it.
        const double a = 0.01 * i, r = i < near ? 0.3 : 5.0;
        s.points.push_back({float(r * std::cos(a)), float(r * std::sin(a)), i < near ? 0.0f : float(0.1 * (i % 7)),
                            float(i % 256), 0.1 * i / n});
    }
    return s;
}

// A walking scanner's IMU (acceleration norm alternating 9.0 and 10.6 m/s²) every 5 ms.
std::vector<FeedImu> walkingImu(double from, double to, bool still = false) {
    std::vector<FeedImu> imu;
    // Each time is computed from the index instead of by repeated addition, so rounding errors do
    // not build up over thousands of samples.
    for (int i = 0; from + 0.005 * i <= to; ++i) {
        FeedImu s;
        s.t = from + 0.005 * i;
        // The alternating norm is what makes the scanner count as walking. With `still` the norm
        // stays at 9.81, and the degeneracy guard then tests nothing, as one case below checks.
        s.accel[2] = still ? 9.81 : (i % 2 ? 10.6 : 9.0);
        imu.push_back(s);
    }
    return imu;
}

// 1 m/s along x from the origin, no rotation.
const char* kLine = "# timestamp tx ty tz qx qy qz qw\n0 0 0 0 0 0 0 1\n1000 1000 0 0 0 0 0 1\n";

// Builds scripted.json. `extra` is the text of further JSON members without a leading comma, for
// instance a "throw" object naming the stage, the call number and the message. With a lag of 0 a
// sweep's pose comes out at once, so the pose counts in the tests follow directly from the sweep
// counts; cases that need poses held back write their own script.
std::string script(const std::string& extra = "") {
    return R"({"trajectory": "line.tum", "lag": 0, "submap_frames": 4)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// One temporary folder with everything a run needs: scans.bin, imu.bin and a config folder. The
// tests also let the outputs land in it, so the object has to stay alive until the files have been
// checked.
struct Crafted {
    Crafted(const std::vector<FeedScan>& scans, const std::vector<FeedImu>& imu, const std::string& scriptText) {
        writeFeedFiles(dir.path(), scans, imu);
        makeConfig(dir.file("config"), scriptText);
        // The script names line.tum without a folder, so the trajectory is put beside
        // scripted.json. Its x coordinate equals the time in seconds, which makes poses easy to
        // predict: a sweep at 100.0 s must come out at x = 100.
        writeFile(dir.file("config/line.tum"), kLine);
    }
    std::vector<std::string> args(const std::string& out = "out.tum") const {
        return {dir.file("scans.bin"), dir.file("imu.bin"), dir.file("config"), dir.file(out)};
    }
    TempDir dir;
};

// Sweeps from 100.0 to 100.9 s. Error lines count time from the first sweep, so a failure on the
// fifth one reads t=0.4 s, image 5, with 4 poses already written.
std::vector<FeedScan> tenScans() {
    std::vector<FeedScan> scans;
    for (int i = 0; i < 10; ++i) scans.push_back(crafted(100.0 + 0.1 * i, 1000));
    return scans;
}

}  // namespace

TEST(Gorran, Usage) {
    TempDir dir;
    // Three arguments, with the configuration folder left out. The empty folder checked at the end
    // shows that the arguments are refused before any output is created.
    const GorranRun r = gorran({dir.file("scans.bin"), dir.file("imu.bin"), dir.file("out.tum")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, (std::vector<std::string>{"usage: gorran scans.bin imu.bin config_dir out.tum",
                                               "       gorran --live - config_dir out.tum   (flux sur stdin)"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Gorran, BuiltWhereTheEngineLooksForIt) {
    // varu/gorran beside the running program: an application next to libTalvex finds it.
    EXPECT_TRUE(std::filesystem::equivalent((quarlis::testing::talvexDir() + "/varu/gorran"), quarlis::testing::gorranProgram()));
    EXPECT_EQ(::access((quarlis::testing::talvexDir() + "/varu/gorran").c_str(), X_OK), 0);
}

TEST(Gorran, NoScansGivesHeadersOnly) {
    // Creates feed files without records. The loop then runs once on that empty scans.bin and once
    // on a path that does not exist, and both must give the same successful, empty result.
    Crafted c({}, {}, script());
    for (const std::string& scans : {c.dir.file("scans.bin"), c.dir.file("missing.bin")}) {
        // Side files an earlier run left at the same path do not survive.
        for (const char* stale : {"out.tum.stations.txt", "out.tum.degen.txt", "out.tum.opt.tum"})
            writeFile(c.dir.file(stale), "1 2\n");
        // The IMU path is missing in both rounds: that counts as zero samples, not as an error. Of
        // the three stale files planted above, .opt.tum must be rewritten with its header alone
        // while the stations and degen files must be gone, since this run has nothing to put in
        // them.
        const GorranRun r = gorran({scans, c.dir.file("missing-imu.bin"), c.dir.file("config"), c.dir.file("out.tum")});
        ASSERT_EQ(r.code, 0) << r.dump();
        EXPECT_EQ(readFile(c.dir.file("out.tum")), "# timestamp tx ty tz qx qy qz qw\n");
        EXPECT_EQ(readFile(c.dir.file("out.tum.opt.tum")),
                  "# timestamp tx ty tz qx qy qz qw (trajectoire optimisée VARU)\n");
        EXPECT_EQ(r.err.front(), "imu: 0 échantillons");
        EXPECT_TRUE(r.has("scans=0 poses odom écrites=0, submaps=0, stations=0")) << r.dump();
        EXPECT_TRUE(r.has("trajectoire optimisée : 0 poses → " + c.dir.file("out.tum.opt.tum")));
        EXPECT_FALSE(exists(c.dir.file("out.tum.stations.txt")) || exists(c.dir.file("out.tum.degen.txt")));
    }
}

TEST(Gorran, Failures) {
    // Filler that makes the message longer than the program prints. The expected line keeps
    // "ligne", two spaces in place of the carriage return and line feed, "suite " and 207 letters,
    // which is 5 + 2 + 6 + 207 = 220 bytes of message.
    const std::string long300 = std::string(217, 'a') + "é" + std::string(100, 'b');
    struct Case {
        const char* name;
        std::string scriptText;  // empty: no script at all
        Env env;
        std::string line;        // the last standard-error line
        int poses;               // pose lines left in out.tum; -1: no out.tum
    };
    // Each script makes one stage throw, and the expected line names that stage. An exception with
    // a message gives the sweep's point count and the text; one that is no std::exception ends in
    // "exception inconnue" and, for a sweep, leaves out the point count. In the draining case a
    // lag of 3 holds back the last three of ten poses, so 7 have been written when the drain
    // fails.
    const Case cases[] = {
        {"a scan throws", script(R"("throw": {"stage": "odometry", "call": 5, "message": "boom"})"), {},
         "ERREUR interne du SLAM à t=0.4 s du scan (image 5 sur 1000 points, 4 poses écrites) : boom", 4},
        {"message cleaned", script(R"("throw": {"stage": "odometry", "call": 2, "message": "ligne\r\nsuite )" + long300 + "\"}"), {},
         "ERREUR interne du SLAM à t=0.1 s du scan (image 2 sur 1000 points, 1 poses écrites) : ligne  suite " +
             std::string(207, 'a'), 1},
        {"a scan throws no std::exception", script(R"("throw": {"stage": "odometry", "call": 5})"), {},
         "ERREUR interne du SLAM à t=0.4 s du scan (image 5, 4 poses écrites) : exception inconnue", 4},
        {"the first preprocessing throws", script(R"("throw": {"stage": "preprocess", "call": 1, "message": "x"})"), {},
         "ERREUR interne du SLAM à t=0.0 s du scan (image 1 sur 1000 points, 0 poses écrites) : x", 0},
        {"final optimisation", script(R"("throw": {"stage": "optimize", "message": "final"})"), {},
         "ERREUR interne du SLAM pendant l'optimisation globale (fin de scan, 10 poses écrites) : final", 10},
        {"final optimisation, no message", script(R"("throw": {"stage": "optimize"})"), {},
         "ERREUR interne du SLAM pendant l'optimisation globale (fin de scan) : exception inconnue", 10},
        {"draining the odometry", R"({"trajectory": "line.tum", "lag": 3, "throw": {"stage": "remaining", "message": "drain"}})", {},
         "ERREUR interne du SLAM au vidage de l'odométrie (fin de scan, 7 poses écrites) : drain", 7},
        {"closing the last sub-map", script(R"("throw": {"stage": "end_of_sequence"})"), {},
         "ERREUR interne du SLAM à la fermeture de la dernière sous-carte (10 poses écrites) : exception inconnue", 10},
        {"loop wait", script(R"("throw": {"stage": "optimize", "message": "boucle"})"),
         {{"DODUZ_VARU_BACKEND", "posegraph"}, {"DODUZ_VARU_LOOP_WAIT", "1"}},
         "ERREUR interne du SLAM au drainage des boucles (10 poses écrites) : boucle", 10},
        {"loop wait, no message", script(R"("throw": {"stage": "optimize"})"),
         {{"DODUZ_VARU_BACKEND", "posegraph"}, {"DODUZ_VARU_LOOP_WAIT", "1"}},
         "ERREUR interne du SLAM au drainage des boucles (10 poses écrites) : exception inconnue", 10},
        {"no script and no IMU: the real SLAM cannot start", "", {},
         "ERREUR interne du SLAM à t=0.0 s du scan (image 1 sur 1000 points, 0 poses écrites) : VARU : aucune mesure "
         "inertielle avant la première image",
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // No IMU samples in any of these cases. The scripted runs do without them, while the last
        // case has no script and must fail on its first sweep for lack of inertial data.
        Crafted c(tenScans(), {}, k.scriptText);
        const GorranRun r = gorran(c.args(), k.env);
        EXPECT_EQ(r.code, 7);
        ASSERT_FALSE(r.err.empty());
        // The expected line has to open the last line, and the length check below bounds the rest.
        // With a pose count of 0 or more the allowance is 0, so the two checks together demand an
        // exact match.
        EXPECT_EQ(r.err.back().substr(0, k.line.size()), k.line) << r.dump();
        EXPECT_LE(r.err.back().size(), k.line.size() + (k.poses < 0 ? 200 : 0));
        EXPECT_EQ(r.countPrefix("ERREUR"), 1u);
        if (k.poses < 0) {
            EXPECT_FALSE(exists(c.dir.file("out.tum")));
        } else {
            // The poses written before the failure stay in out.tum and can still be read. The
            // optimised file must be absent, so its presence can be taken as a sign that the run
            // got past the optimisation.
            EXPECT_EQ(dataLines(c.dir.file("out.tum")).size(), size_t(k.poses));
        }
        EXPECT_FALSE(exists(c.dir.file("out.tum.opt.tum")));
    }
}

TEST(Gorran, ImpossiblePointCountStopsWithoutAllocating) {
    // Under a 1 GB address-space limit: allocating 60 million points (or 50
    // million for the cut-short record) would fail the run with another message.
    const std::vector<std::string> limited = {"prlimit", "--as=1000000000"};
    // One good sweep followed by a bare header announcing 60 million points, above the 50 million
    // cap. At 24 bytes a point the record would take 1.44 GB, more than the limit of 1 GB, so the
    // expected message can appear only if the count is refused before memory is asked for.
    Crafted c({crafted(100.0, 1000)}, {}, script());
    writeFile(c.dir.file("scans.bin"), readFile(c.dir.file("scans.bin")) + scanHeader(100.1, 60'000'000));
    GorranRun r = gorran(c.args(), {}, "", limited);
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err.back(), "ERREUR interne du SLAM à t=0.1 s du scan (image 2 sur 60000000 points, 1 poses écrites) : "
                            "scans.bin corrompu (nombre de points aberrant)");
    EXPECT_EQ(dataLines(c.dir.file("out.tum")).size(), 1u);

    // At the cap, a record that runs past the end of the file is dropped: the run succeeds.
    writeFile(c.dir.file("scans.bin"), scanRecord(crafted(100.0, 1000)) + scanHeader(100.1, 50'000'000) + "abc");
    // Exactly 50 million is still an allowed count. The size of the file is known and three bytes
    // follow the header, so the record is recognised as cut short before its 1.2 GB are allocated,
    // and the run goes on to a normal end with the one good sweep.
    r = gorran(c.args(), {}, "", limited);
    EXPECT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(dataLines(c.dir.file("out.tum")).size(), 1u);

    // The live stream: refused as it arrives.
    r = gorran({"--live", "-", c.dir.file("config"), c.dir.file("live.tum")}, {},
               std::string("S") + scanHeader(7.0, 60'000'000), limited);
    // A pipe has no known size, so here the cap on the count is the check that stops the run. The
    // refused record is the first sweep, hence t=0.0, image 1 and 0 poses, and the message speaks
    // of the stream instead of scans.bin.
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err.back(), "ERREUR interne du SLAM à t=0.0 s du scan (image 1 sur 60000000 points, 0 poses écrites) : "
                            "flux corrompu (nombre de points aberrant)");
}

TEST(Gorran, TrajectoryFilesThatCannotBeWrittenStopTheRun) {
    Crafted c(tenScans(), {}, script());
    // The folder does not exist, so the trajectory file cannot even be opened.
    GorranRun r = gorran(c.args("missing/out.tum"));
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err.back(), "ERREUR écriture " + c.dir.file("missing/out.tum"));

    // /dev/full opens normally and then fails writes with "no space left". This reaches the check
    // on writing, which the missing folder above cannot reach because it already fails at opening.
    std::filesystem::create_symlink("/dev/full", c.dir.file("full.tum"));
    r = gorran(c.args("full.tum"));
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err.back(), "ERREUR écriture " + c.dir.file("full.tum"));
    EXPECT_FALSE(exists(c.dir.file("full.tum.opt.tum")));

    // A folder (not empty, so it is not taken for a stale side file) where .opt.tum goes.
    std::filesystem::create_directory(c.dir.file("out.tum.opt.tum"));
    writeFile(c.dir.file("out.tum.opt.tum/keep"), "");
    r = gorran(c.args());
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err.back(), "ERREUR écriture " + c.dir.file("out.tum.opt.tum"));
    // The failure concerns the optimised file alone: the ten odometry poses were complete before
    // it and must remain.
    EXPECT_EQ(dataLines(c.dir.file("out.tum")).size(), 10u);
}

TEST(Gorran, DegeneracyGuardOnCraftedFeeds) {
    // Normal sweeps at 4.0, 7.0 and 10.0 s; sweeps with 900 of 1000 points near at 5.0,
    // 6.5, 8.6 and 8.7 s: two windows, all four skipped (too few far points to filter).
    std::vector<FeedScan> scans;
    // The comparisons with == below are exact because both sides come from the same literals.
    for (double t : {4.0, 5.0, 6.5, 7.0, 8.6, 8.7, 10.0}) {
        const bool degenerate = t == 5.0 || t == 6.5 || t == 8.6 || t == 8.7;
        scans.push_back(crafted(t, 1000, degenerate ? 900 : 0));
    }
    {
        // The samples run from before the first sweep to after the last and imitate walking;
        // without that motion the guard would let the degenerate sweeps pass.
        Crafted c(scans, walkingImu(3.0, 11.0), script());
        const GorranRun r = gorran(c.args());
        ASSERT_EQ(r.code, 0) << r.dump();
        EXPECT_EQ(readFile(c.dir.file("out.tum.degen.txt")), "5.000000 6.500000\n8.600000 8.700000\n");
        // The announcement comes once for each window, not once for each sweep: four degenerate
        // sweeps in two windows give two lines.
        EXPECT_EQ(r.countPrefix("dégénérescence : trame à 90 % de points < 0.6 m"), 2u);
        EXPECT_TRUE(r.has("dégénérescence : 4 trame(s) touchée(s) (4 sautée(s)) en 2 fenêtre(s), de t=5.0 à t=8.7"));
        const auto lines = dataLines(c.dir.file("out.tum"));
        ASSERT_EQ(lines.size(), 3u);
        // The pose after the one at 4.0 s belongs to the sweep at 7.0 s, which shows that 5.0 and
        // 6.5 left no row. The closing line still counts all seven sweeps as read.
        EXPECT_EQ(lines[1].substr(0, 8), "7.000000");
        EXPECT_TRUE(r.has("scans=7 poses odom écrites=3, submaps=1, stations=0"));
    }
    struct Case {
        const char* name;
        Env env;
        bool still;
        size_t poses;
        bool degenFile;
    };
    // The same seven sweeps with the guard made ineffective in four ways, so seven poses are
    // expected each time. "0.2m" is read as 0.2 despite the unit, and the close points at 0.3 m
    // are then no longer near; a limit of 0.95 lies above the 0.90 share of these sweeps.
    const Case cases[] = {
        {"stationary scanner: nothing tested", {}, true, 7, false},
        {"fraction that does not read as a number: guard off", {{"DODUZ_VARU_DEGEN_FRAC", "abc"}}, false, 7, false},
        {"near range 0.2 m: no near point", {{"DODUZ_VARU_DEGEN_MIN", "0.2m"}}, false, 7, false},
        {"fraction 0.95", {{"DODUZ_VARU_DEGEN_FRAC", "0.95"}}, false, 7, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Crafted c(scans, walkingImu(3.0, 11.0, k.still), script());
        const GorranRun r = gorran(c.args(), k.env);
        ASSERT_EQ(r.code, 0) << r.dump();
        EXPECT_EQ(dataLines(c.dir.file("out.tum")).size(), k.poses);
        EXPECT_EQ(exists(c.dir.file("out.tum.degen.txt")), k.degenFile);
        EXPECT_EQ(r.countPrefix("dégénérescence"), 0u);
    }
    {
        // Skip mode with the default 1.0 s gap: 401 of 1000 near is degenerate, 400 is not;
        // the degenerate sweep exactly 1.0 s after the last kept one is filtered (800 far points).
        Crafted c({crafted(10.0, 1000), crafted(10.25, 1000, 401), crafted(10.5, 2000, 1200), crafted(10.75, 2000, 1200),
                   crafted(11.0, 2000, 1200), crafted(11.1, 1000, 400)},
                  walkingImu(9.0, 12.0), script());
        // The limit is a near share of 0.4. 401 of 1000 is over it and 400 of 1000 is not. The
        // sweeps at 10.25, 10.5 and 10.75 come less than 1.0 s after the kept one at 10.0 and are
        // skipped; at 11.0 the gap is reached. Multiples of a quarter second are exact in binary,
        // so this boundary does not hang on rounding.
        const GorranRun r = gorran(c.args(), {{"DODUZ_VARU_DEBUG", "2"}});
        ASSERT_EQ(r.code, 0) << r.dump();
        std::vector<std::string> times;
        for (const auto& line : dataLines(c.dir.file("out.tum"))) times.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(times, (std::vector<std::string>{"10.000000", "11.000000", "11.100000"}));
        // The sweep at 11.0 s is the fifth in the file, so the debug numbering includes the three
        // skipped ones. Its 2000 points less the 1200 near ones leave the 800 passed on.
        EXPECT_EQ(r.countPrefix("DBG scan 5: raw=2000 pre=800 "), 1u) << r.dump();
        EXPECT_EQ(readFile(c.dir.file("out.tum.degen.txt")), "10.250000 11.000000\n");
        // The filtered sweep counts as touched but not as skipped, hence 4 and 3. The start of the
        // window, 10.25, prints as 10.2 because an exact half is rounded to the even digit.
        EXPECT_TRUE(r.has("dégénérescence : 4 trame(s) touchée(s) (3 sautée(s)) en 1 fenêtre(s), de t=10.2 à t=11.0"))
            << r.dump();
    }
    // Filter mode: a degenerate sweep with 900 far points reaches VARU without its near points.
    std::vector<FeedScan> filtered = {crafted(4.0, 1000), crafted(5.0, 2000, 1100), crafted(6.0, 2000, 1201)};
    // The two degenerate sweeps sit on either side of what may be filtered: 2000 - 1100 leaves 900
    // far points, which are passed on, while 2000 - 1201 leaves 799, one fewer than the 800
    // accepted in the block above, and that sweep is dropped.
    Crafted c(filtered, walkingImu(3.0, 7.0), script());
    const GorranRun r = gorran(c.args(), {{"DODUZ_VARU_DEGEN_MODE", "filter"}, {"DODUZ_VARU_DEBUG", "2"}});
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(r.countPrefix("DBG scan 2: raw=2000 pre=900 "), 1u) << r.dump();
    EXPECT_EQ(r.countPrefix("DBG scan 3:"), 0u);  // 799 far points: skipped
    EXPECT_EQ(r.countPrefix("dégénérescence : trame à 55 % de points < 0.6 m (t=5.0) — points proches retirés"), 1u);
    EXPECT_TRUE(r.has("dégénérescence : 2 trame(s) touchée(s) (1 sautée(s)) en 1 fenêtre(s), de t=5.0 à t=6.0"));
}

TEST(Gorran, DiagnosticAndEndOfRunLines) {
    // Twelve sweeps of three points; IMU samples before, between and long after them.
    std::vector<FeedScan> scans;
    for (int i = 0; i < 12; ++i) {
        FeedScan s;
        s.time = 10.0 + 0.1 * i;
        s.points = {{1, 2, 3, 7, 0.0}, {-1, 0.5f, 2, 8, 0.05}, {4, 4, -1, 9, 0.09}};
        scans.push_back(s);
    }
    std::vector<FeedImu> imu;
    // The times are chosen around the 0.12 s margin. The first sweep, at 10.0 s, may take samples
    // up to 10.12 s but not 10.13; the last, at 11.1 s, takes 11.21 but neither 11.25 nor 30.0.
    for (double t : {9.0, 9.5, 9.9, 10.12, 10.13, 10.5, 11.21, 11.25, 30.0}) {
        FeedImu s;
        s.t = t;
        imu.push_back(s);
    }
    Crafted c(scans, imu, R"({"trajectory": "line.tum", "lag": 0, "submap_frames": 5})");

    GorranRun r = gorran(c.args(), {{"DODUZ_VARU_DEBUG", ""}});
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(r.err.front(), "imu: 9 échantillons");
    // A switch that is set but empty still turns the debug lines on, for the first eight sweeps
    // alone. A value starting with 2 lifts that limit, as the run with "2x" shows.
    EXPECT_EQ(r.countPrefix("DBG scan "), 8u);  // scans 1 to 8
    // Three points: x + y + z sums to 6 + 1.5 + 7; times 0.14; covariances 3 x 3 x 1e-4.
    // The samples up to 10.12 s are given with the first sweep (at most 0.12 s after it).
    EXPECT_TRUE(r.has("DBG scan 1: raw=3 pre=3 sumxyz=14.500000000 sumt=0.140000000 imu=4 covs=3/0.000900000 "
                      "pose=10.000000000,0.000000000,0.000000000"))
        << r.dump();
    // The imu figure is a running total. Sweep 8 is at 10.7 s, so samples up to 10.82 s have been
    // handed over: 9.0, 9.5, 9.9, 10.12, 10.13 and 10.5, six in all.
    EXPECT_EQ(r.countPrefix("DBG scan 8: raw=3 pre=3 sumxyz=14.500000000 sumt=0.140000000 imu=6 "), 1u) << r.dump();
    // Twelve sweeps in sub-maps of five give 5 + 5 + 2, and the unfinished third one counts
    // because it is closed at the end of the run.
    EXPECT_TRUE(r.has("scans=12 poses odom écrites=12, submaps=3, stations=0"));
    EXPECT_TRUE(r.has("optimisation globale…"));
    EXPECT_EQ(r.countPrefix("[varu] [debug]"), 0u);  // VARU's level changes only with the pose graph
    EXPECT_EQ(dataLines(c.dir.file("out.tum.opt.tum")).size(), 12u);

    // Every sweep with "2…"; the last one (11.1 s) gets the samples up to 11.21 s, never later ones.
    r = gorran(c.args(), {{"DODUZ_VARU_DEBUG", "2x"}});
    EXPECT_EQ(r.countPrefix("DBG scan "), 12u);
    EXPECT_EQ(r.countPrefix("DBG scan 12: raw=3 pre=3 sumxyz=14.500000000 sumt=0.140000000 imu=7 "), 1u) << r.dump();

    // The last sub-map stays open only with exactly "0".
    for (const auto& [value, submaps] : std::vector<std::pair<std::string, int>>{{"0", 2}, {"00", 3}, {"1", 3}}) {
        SCOPED_TRACE(value);
        r = gorran(c.args(), {{"DODUZ_VARU_FIN_SOUSCARTE", value}});
        EXPECT_TRUE(r.has("scans=12 poses odom écrites=12, submaps=" + std::to_string(submaps) + ", stations=0"));
        // The optimised file covers closed sub-maps only. With "0" the last two sweeps stay in the
        // open one and 5 x 2 = 10 rows are written; with other values the third sub-map adds its
        // two, making 12.
        EXPECT_EQ(dataLines(c.dir.file("out.tum.opt.tum")).size(), size_t(5 * std::min(submaps, 2) + (submaps == 3 ? 2 : 0)));
    }

    // The pose graph: its line, VARU's debug level, a one-second loop wait and a second optimisation.
    Crafted twice(scans, imu, R"({"trajectory": "line.tum", "throw": {"stage": "optimize", "call": 2, "message": "deuxième"}})");
    r = gorran(twice.args(), {{"DODUZ_VARU_BACKEND", "posegraph"}, {"DODUZ_VARU_LOOP_WAIT", "1"}, {"DODUZ_VARU_DEBUG", "1"}});
    EXPECT_TRUE(r.has("global mapping: POSE GRAPH (fermetures de boucle explicites)"));
    EXPECT_TRUE(r.has("drainage des boucles (1 s)…"));
    // The wait is one second of real time, so a shorter run would mean that the drain was
    // announced but not carried out.
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_GT(r.countPrefix("[varu] [debug]"), 0u);
    // The script lets the first optimisation pass and throws on the second. Seeing this error
    // therefore proves that the optimiser ran once for the loop drain and again at the end of the
    // scan.
    EXPECT_EQ(r.err.back(), "ERREUR interne du SLAM pendant l'optimisation globale (fin de scan, 12 poses écrites) : deuxième");
    // The standard back end never waits; the back-end name is compared exactly.
    for (const char* backend : {"dense", "PoseGraph"}) {
        r = gorran(twice.args(), {{"DODUZ_VARU_BACKEND", backend}, {"DODUZ_VARU_LOOP_WAIT", "5"}});
        // With these back ends there is a single optimisation, so the throw planted on the second
        // call is not reached and the run succeeds. "PoseGraph" fails to select the pose graph
        // because of its capitals.
        EXPECT_EQ(r.code, 0) << r.dump();
        EXPECT_EQ(r.countPrefix("drainage"), 0u);
        EXPECT_EQ(r.countPrefix("global mapping"), 0u);
    }
}

TEST(Gorran, ProgressCountsSkippedSweeps) {
    std::vector<FeedScan> scans;
    // Every third sweep, from index 0 to 399, has 90 of 100 points near. That makes 134 sweeps to
    // be skipped and leaves 401 - 134 = 267 poses, while the progress lines still appear at 200
    // and 400 sweeps read.
    for (int i = 0; i < 401; ++i) scans.push_back(crafted(1.0 + 0.1 * i, 100, i % 3 == 0 ? 90 : 0));
    Crafted c(scans, walkingImu(0.5, 42.0), script());
    const GorranRun r = gorran(c.args());
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_TRUE(r.has("scan 200…"));
    EXPECT_TRUE(r.has("scan 400…"));
    EXPECT_EQ(r.countPrefix("scan "), 2u);
    EXPECT_EQ(dataLines(c.dir.file("out.tum")).size(), 401u - 134u);
}

namespace {

// gorran --live with pipes on its standard input and output.
class LiveRunner {
public:
    // Starts the program with its standard input and output on pipes held by the test, so that
    // bytes can be sent and answers awaited one step at a time, which the blocking helper gorran()
    // cannot do.
    explicit LiveRunner(const std::vector<std::string>& args) {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the test's ends of the pipes. If it held a
        // copy of the write end of its own input, closing the test's end would not bring it the
        // end of the stream. The copies made by dup2 as descriptors 0 and 1 do not carry the flag
        // and stay open.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // Standard error goes to a file instead of a third pipe, so nobody has to read it while
        // the child runs and the child cannot block on it.
        errPath_ = dir_.file("stderr.txt");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv = {quarlis::testing::gorranProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        // posix_spawn takes arrays of char pointers ended by a null pointer. These point into the
        // strings of `argv` and `env_`, which must therefore not be changed or moved before the
        // call.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        env_ = childEnv({});
        for (auto& s : env_) e.push_back(s.data());
        e.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, quarlis::testing::gorranProgram().c_str(), &fa, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The test keeps the write end of the child's input and the read end of its output. The
        // child's own ends were closed just above; with out[1] left open here, reading would not
        // see the end of the output after the child exits.
        in_ = in[1];
        out_ = out[0];
    }
    // A test that stops early can leave the child waiting for input, so it is killed and then
    // reaped. After a successful wait() or waitFor() pid_ is -1 and this is skipped, since that
    // number may by then belong to another process.
    ~LiveRunner() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    void send(const std::string& bytes) { ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closeInput() {
        ::close(in_);
        in_ = -1;
    }
    // The next whole line of standard output, or empty after `seconds` without one.
    std::string line(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // The buffer is searched before reading, because one read may bring several lines.
            // What follows the first newline stays for the next call, and a line that arrives in
            // pieces is joined here.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            // The time left is worked out again on each turn, so output arriving in small pieces
            // cannot stretch the total wait beyond `seconds`.
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            if (left <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline check
            // decides whether to give up.
            if (::poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // The end of the output gives an empty string just as a timeout does, and an
            // unfinished last line is not returned. Callers that must tell the two apart check the
            // exit status first.
            if (n <= 0) return "";
            buffer_.append(buf, size_t(n));
        }
    }
    // Blocks without a limit until the child ends. -1 means that a signal ended it, so a crash
    // cannot look like one of the program's exit codes.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The exit status, or -2 when the program is still running after `seconds`.
    int waitFor(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        // With WNOHANG, waitpid returns 0 as long as the child runs, so this looks again every 20
        // ms. On the -2 path pid_ is kept, which leaves the killing and reaping to the destructor.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Returns what has been written so far. The tests call it after the child has exited, when the
    // text is complete.
    std::string err() const { return readFile(errPath_); }

private:
    TempDir dir_;
    std::string errPath_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// One tagged IMU record of the live stream. Only the time is set, since it is what decides when a
// waiting sweep may be processed.
std::string imuAt(double t) {
    FeedImu s;
    s.t = t;
    return std::string("I") + imuRecord(s);
}

}  // namespace

TEST(Gorran, LiveModeThroughAPipe) {
    Crafted c({}, {}, script());
    LiveRunner live({"--live", "-", c.dir.file("config"), c.dir.file("live.tum")});
    live.send(std::string("S") + scanRecord(crafted(100.0, 500)) + imuAt(100.05) + imuAt(100.11));
    // Not processed until an IMU sample 0.12 s newer than the sweep has arrived.
    EXPECT_EQ(live.line(0.5), "");
    // The sweep at 100.0 s needs a sample at 100.12 s or later. 100.11 falls just short of it,
    // which is why nothing came out above, and 100.13 releases it.
    live.send(imuAt(100.13));
    const std::string first = live.line(20);
    // The script's line puts x equal to the time, hence 100.0000, with no rotation. Time has six
    // decimals, positions four and the quaternion five.
    EXPECT_EQ(first, "P 100.000000 100.0000 0.0000 0.0000 0.00000 0.00000 0.00000 1.00000");
    // out.tum is flushed after every processed sweep.
    EXPECT_EQ(dataLines(c.dir.file("live.tum")).size(), 1u);
    // An unknown tag ends the stream; the queued sweeps are still processed, in order.
    live.send(std::string("S") + scanRecord(crafted(100.1, 500)) + "S" + scanRecord(crafted(100.2, 500)) + "Z" +
              imuAt(101.0));
    EXPECT_EQ(live.line(20).substr(0, 12), "P 100.100000");
    EXPECT_EQ(live.line(20).substr(0, 12), "P 100.200000");
    // The test has not closed its end of the input, so the program must end on the unknown tag
    // itself and not on the end of the stream.
    EXPECT_EQ(live.wait(), 0);
    EXPECT_EQ(live.line(1), "");
    const std::string err = live.err();
    // 90 is the byte value of 'Z', the tag sent above.
    EXPECT_NE(err.find("flux : étiquette inconnue 90\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("imu:"), std::string::npos);  // no IMU file in live mode
    EXPECT_EQ(dataLines(c.dir.file("live.tum")).size(), 3u);
    EXPECT_EQ(dataLines(c.dir.file("live.tum.opt.tum")).size(), 3u);

    // A stream that simply ends: every queued sweep without waiting for IMU data.
    const GorranRun r = gorran({"--live", "ignored", c.dir.file("config"), c.dir.file("end.tum")}, {},
                         std::string("S") + scanRecord(crafted(5.0, 10)) + "S" + scanRecord(crafted(5.1, 10)));
    // The second argument, "ignored", shows that live mode makes no use of that position. No IMU
    // sample is sent at all, so both sweeps come out only because the stream has ended.
    EXPECT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(talvex::lignes(r.out, true).size(), 2u);
}

// The stages overlap from one sweep to the next; a failure is still the one
// of the first sweep that fails, reported with the poses written before it,
// and nothing said for the sweeps read after it.
TEST(Gorran, FirstFailureInSweepOrderIsReported) {
    std::vector<FeedScan> degenerateAfterTwo;
    for (int i = 0; i < 10; ++i) degenerateAfterTwo.push_back(crafted(100.0 + 0.1 * i, 1000, i < 2 ? 0 : 900));
    std::string threeLive;
    for (int i = 0; i < 3; ++i) threeLive += "S" + scanRecord(crafted(100.0 + 0.1 * i, 1000));
    // The last of the three sweeps is at 100.2 s and needs a sample from 100.32 s on, so this
    // single one at 100.5 s releases them all.
    threeLive += imuAt(100.5);
    struct Case {
        const char* name;
        std::vector<FeedScan> scans;
        std::string scriptText;
        std::string liveInput;  // empty: feed files
        std::string out;        // the trajectory's file name; "full": /dev/full
        std::string line;       // the last standard-error line; "write": the write error of `out`
        int poses;              // pose lines left in out.tum; -1: not checked
    };
    // In the first case sweep 8 fails in preprocessing while the odometry still holds three
    // frames: seven went in, so 7 - 3 = 4 poses are written before the report. In the second, the
    // degenerate sweeps follow the failing one and must leave no message. In the third, the write
    // error of sweep 1 must win over the exception planted on sweep 2.
    const Case cases[] = {
        {"the preprocessing fails while the odometry holds three frames back", tenScans(),
         R"({"trajectory": "line.tum", "lag": 3, "submap_frames": 4, "throw": {"stage": "preprocess", "call": 8, "message": "x"}})",
         "", "out.tum", "ERREUR interne du SLAM à t=0.7 s du scan (image 8 sur 1000 points, 4 poses écrites) : x", 4},
        {"the odometry fails before degenerate sweeps", degenerateAfterTwo,
         script(R"("throw": {"stage": "odometry", "call": 2, "message": "boom"})"), "", "out.tum",
         "ERREUR interne du SLAM à t=0.1 s du scan (image 2 sur 1000 points, 1 poses écrites) : boom", 1},
        {"the first sweep's pose cannot be written, a later sweep would fail", {},
         script(R"("throw": {"stage": "preprocess", "call": 2, "message": "x"})"), threeLive, "full", "write", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Walking samples keep the degeneracy guard active, so the absence of its messages further
        // down comes from the order of reporting and not from a scanner taken as still.
        Crafted c(k.scans, walkingImu(99.5, 102.0), k.scriptText);
        std::string out = c.dir.file(k.out);
        if (k.out == "full") std::filesystem::create_symlink("/dev/full", out);
        const GorranRun r = k.liveInput.empty()
                                ? gorran({c.dir.file("scans.bin"), c.dir.file("imu.bin"), c.dir.file("config"), out})
                                : gorran({"--live", "-", c.dir.file("config"), out}, {}, k.liveInput);
        EXPECT_EQ(r.code, 7);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.back(), k.line == "write" ? "ERREUR écriture " + out : k.line) << r.dump();
        EXPECT_EQ(r.countPrefix("ERREUR"), 1u);
        EXPECT_EQ(r.countPrefix("dégénérescence"), 0u) << r.dump();
        if (k.poses >= 0) {
            EXPECT_EQ(dataLines(out).size(), size_t(k.poses));
        }
    }

    // Feed files that end inside a record: every whole sweep goes through.
    Crafted cut(tenScans(), {}, script());
    // A sweep of 1000 points takes 12 + 24 x 1000 = 24012 bytes. Keeping 5000 of them leaves a
    // whole header and part of the points, and that record is to be dropped without an error.
    writeFile(cut.dir.file("scans.bin"), readFile(cut.dir.file("scans.bin")) + scanRecord(crafted(101.0, 1000)).substr(0, 5000));
    const GorranRun r = gorran(cut.args());
    EXPECT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(r.countPrefix("scans=10 poses odom écrites=10, "), 1u) << r.dump();
    EXPECT_EQ(dataLines(cut.dir.file("out.tum")).size(), 10u);
    EXPECT_EQ(dataLines(cut.dir.file("out.tum.opt.tum")).size(), 10u);
}

// A sweep that fails while the stream stays open: the run ends at once with
// its report, without waiting for more input or for the stream to close.
TEST(Gorran, LiveFailureWithTheStreamOpen) {
    Crafted c({}, {}, script(R"("throw": {"stage": "odometry", "call": 2, "message": "panne"})"));
    LiveRunner live({"--live", "-", c.dir.file("config"), c.dir.file("live.tum")});
    // The sample at 100.3 s is late enough for both sweeps, so the second one reaches the odometry
    // and fails there while the program could still be waiting for more input.
    live.send(std::string("S") + scanRecord(crafted(100.0, 500)) + "S" + scanRecord(crafted(100.1, 500)) + imuAt(100.3));
    EXPECT_EQ(live.line(20).substr(0, 12), "P 100.000000");
    // The input pipe is still open here. A program that waited for it to close would give -2 after
    // 20 seconds instead of 7.
    EXPECT_EQ(live.waitFor(20), 7);
    EXPECT_EQ(live.line(1), "");
    const auto err = talvex::lignes(live.err(), true);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "ERREUR interne du SLAM à t=0.1 s du scan (image 2 sur 500 points, 1 poses écrites) : panne");
    EXPECT_EQ(dataLines(c.dir.file("live.tum")).size(), 1u);
}

namespace {

// The tour of the building with two tripod stations and their STATION presses,
// decoded from its bag and written as feed files once for all the tests below.
class StationWalk : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, as generating and decoding the walk is shared
    // work. The truth stations, the sweep and sample counts and the press times stay in static
    // members that the tests read without changing.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.stations = 2;
        o.stationPresses = true;
        o.pointsPerSweep = 4000;
        const auto made = quarlis::scansim::generateScan(dir_->path(), o);
        ASSERT_TRUE(made.ok) << made.error;
        truthStations_ = made.stations;
        talvex::RosbagReader reader(made.bagPath);
        const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        // Written by the engine's own writer, as the extraction writes them.
        talvex::VaruBridge::dumpRaw(bag.scans, bag.imu, dir_->path());
        sweeps_ = bag.scans.size();
        imuSamples_ = bag.imu.size();
        presses_.clear();
        for (const auto& line : talvex::lignes(readFile(dir_->file("photos360/index.csv")), true)) {
            // The press time is the second field of a row separated by semicolons. In "a;12.5;b"
            // the separators are at 1 and 6, so the piece starts at 2, is 4 characters long and
            // reads 12.5.
            const auto a = line.find(';'), b = line.find(';', a + 1);
            presses_.push_back(*talvex::parseDouble(line.substr(a + 1, b - a - 1)));
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    // The numbers of a stations row.
    static std::vector<double> numbers(std::string_view rest) {
        std::vector<double> v;
        while (!rest.empty()) {
            // Takes one number from the front and then drops it with the space behind it. For
            // "12.5 3", 4 characters are used and 5 removed; the last number has nothing behind
            // it, and the min keeps the removal within the text.
            auto [x, used] = talvex::parseDoublePrefix(rest);
            if (used == 0) break;
            v.push_back(x);
            rest.remove_prefix(std::min(rest.size(), used + 1));
        }
        return v;
    }
    static std::string pressText(std::vector<double> presses) {
        // Builds the list that the presses switch takes, times with three decimals joined by
        // commas, such as "12.300,45.000".
        std::string s;
        for (double p : presses) {
            if (!s.empty()) s += ',';
            s += formatFixed(p, 3);
        }
        return s;
    }

    // gorran with a configuration folder `name` whose script is `scriptText`.
    static GorranRun run(const std::string& name, const std::string& scriptText, const Env& env) {
        // Each run gets a subfolder for its configuration and outputs. The feed files at the top
        // of the shared folder are used by all of them and stay as they were.
        makeConfig(file(name), scriptText);
        return gorran({file("scans.bin"), file("imu.bin"), file(name), file(name + "/out.tum")}, env);
    }

    // The truth with the scanner slipped 15 cm along x from 9 s into the first station on.
    static std::string slippedTruth() {
        const std::string path = file("slip.tum");
        // The slipped trajectory depends only on the shared truth, so a copy already written can
        // be used again.
        if (exists(path)) return path;
        std::string text;
        for (const auto& line : talvex::lignes(readFile(file("truth/truth.tum")), true)) {
            if (line[0] == '#') {
                text += line + "\n";
                continue;
            }
            std::vector<std::string> v;
            for (size_t a = 0; a < line.size();) {
                // The last field has no space after it: find returns npos, and the min turns that
                // into the end of the line. The next start then lies past the end and the loop
                // stops.
                const size_t b = std::min(line.find(' ', a), line.size());
                v.push_back(line.substr(a, b - a));
                a = b + 1;
            }
            // Field 0 is the time and field 1 the x coordinate. The shift stays on to the end of
            // the walk, so the path jumps once, in the middle of the first station's turn, and
            // does not come back.
            if (*talvex::parseDouble(v[0]) >= truthStations_[0].t0 + 9.0)
                v[1] = formatFixed(*talvex::parseDouble(v[1]) + 0.15, 6);
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) text += ' ';
                text += v[i];
            }
            text += "\n";
        }
        writeFile(path, text);
        return path;
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::vector<quarlis::scansim::StationTruth> truthStations_;
    static inline std::vector<double> presses_;
    static inline size_t sweeps_ = 0, imuSamples_ = 0;
};

// Recomputes both trajectories independently of the program. Sweep times come from scans.bin, the
// truth is interpolated at them and compared with out.tum within 2e-6. Poses are then grouped by
// S; the middle one of each group carries the correction and the others follow rigidly, within
// 5e-5. With 25 poses and S = 10 there are 3 groups, the last having 5 rows and its middle at
// index 2. It prints "ok" or at most 20 errors.
const char* kEvaluate = R"PY(
import json, struct, sys
import numpy as np

truth_path, scans_path, out_path, opt_path, S, corrections, skip = sys.argv[1:8]
S = int(S); corrections = json.loads(corrections); skip = set(json.loads(skip))
truth = np.loadtxt(truth_path, comments='#')
out = np.loadtxt(out_path, comments='#', ndmin=2)
opt = np.loadtxt(opt_path, comments='#', ndmin=2)
errors = []

def matrix(q):
    x, y, z, w = q / np.linalg.norm(q)
    return np.array([[1 - 2*(y*y + z*z), 2*(x*y - z*w), 2*(x*z + y*w)],
                     [2*(x*y + z*w), 1 - 2*(x*x + z*z), 2*(y*z - x*w)],
                     [2*(x*z - y*w), 2*(y*z + x*w), 1 - 2*(x*x + y*y)]])

def rule(m):
    t = m[0, 0] + m[1, 1] + m[2, 2]
    if t > 0:
        s = np.sqrt(t + 1)
        return np.array([(m[2, 1] - m[1, 2]) / (2*s), (m[0, 2] - m[2, 0]) / (2*s), (m[1, 0] - m[0, 1]) / (2*s), s / 2])
    i = 0
    if m[1, 1] > m[0, 0]: i = 1
    if m[2, 2] > m[i, i]: i = 2
    j = (i + 1) % 3; k = (j + 1) % 3
    s = np.sqrt(m[i, i] - m[j, j] - m[k, k] + 1)
    q = np.zeros(4)
    q[i] = s / 2; q[3] = (m[k, j] - m[j, k]) / (2*s); q[j] = (m[j, i] + m[i, j]) / (2*s); q[k] = (m[k, i] + m[i, k]) / (2*s)
    return q

def near_branch(m):
    d = np.diag(m)
    return abs(d.sum()) < 1e-9 or min(abs(d[0] - d[1]), abs(d[1] - d[2]), abs(d[0] - d[2])) < 1e-9

def same_quaternion(written, m, tol, what):
    expect = rule(m)
    if np.abs(written - expect).max() <= tol: return
    if near_branch(m) and np.abs(written + expect).max() <= tol: return
    errors.append('%s: quaternion %s, rule gives %s' % (what, written, expect))

def slerp(q0, q1, a):
    d = np.dot(q0, q1)
    if d < 0: q1 = -q1; d = -d
    if d > 1 - 1e-12: q = q0 + a * (q1 - q0)
    else:
        th = np.arccos(d); q = (np.sin((1 - a) * th) * q0 + np.sin(a * th) * q1) / np.sin(th)
    return q / np.linalg.norm(q)

def truth_at(t):
    i = np.searchsorted(truth[:, 0], t, side='right')
    if i == 0 or i == len(truth):
        r = truth[0 if i == 0 else -1]
        return r[1:4], r[4:8] / np.linalg.norm(r[4:8])
    a0, a1 = truth[i - 1], truth[i]
    a = (t - a0[0]) / (a1[0] - a0[0])
    return a0[1:4] + a * (a1[1:4] - a0[1:4]), slerp(a0[4:8] / np.linalg.norm(a0[4:8]), a1[4:8] / np.linalg.norm(a1[4:8]), a)

# Sweep times straight from scans.bin.
times = []
data = open(scans_path, 'rb').read()
at = 0
while at + 12 <= len(data):
    t, n = struct.unpack_from('<dI', data, at)
    times.append(t)
    at += 12 + 24 * n
if len(times) != len(out): errors.append('%d sweeps, %d poses' % (len(times), len(out)))
for t, row in zip(times, out):
    if abs(float('%.6f' % t) - row[0]) > 1e-9: errors.append('time %.6f written as %.6f' % (t, row[0]))
    p, q = truth_at(t)
    if np.abs(row[1:4] - p).max() > 2e-6: errors.append('position at %.6f: %s, truth %s' % (t, row[1:4], p))
    same_quaternion(row[4:8], matrix(q), 2e-6, 'out.tum %.6f' % t)

def pose(row):
    T = np.eye(4); T[:3, :3] = matrix(row[4:8]); T[:3, 3] = row[1:4]; return T

def correction(k):
    if not corrections: return np.eye(4)
    c = np.array(corrections[min(k, len(corrections) - 1)], float)
    return pose(np.concatenate([[0], c]))

expected = []
for k in range((len(out) + S - 1) // S):
    rows = out[k * S:(k + 1) * S]
    if k in skip: continue
    mid = pose(rows[len(rows) // 2])
    origin = correction(k) @ mid
    for r in rows:
        expected.append((r[0], origin @ np.linalg.inv(mid) @ pose(r)))
if len(expected) != len(opt): errors.append('%d optimised poses expected, %d written' % (len(expected), len(opt)))
for (t, T), row in zip(expected, opt):
    if abs(t - row[0]) > 1e-9: errors.append('optimised time %.6f, expected %.6f' % (row[0], t))
    if np.abs(row[1:4] - T[:3, 3]).max() > 5e-5: errors.append('optimised position %s, expected %s' % (row[1:4], T[:3, 3]))
    same_quaternion(row[4:8], T[:3, :3], 5e-5, 'opt %.6f' % t)
print('\n'.join(errors[:20]) if errors else 'ok')
)PY";

}  // namespace

TEST_F(StationWalk, ScriptedRunFilesAndFormats) {
    // Sub-maps of ten frames; the first moved by a 10° turn and a shift, the later ones by a
    // shift; the third keeps only five odometry frames and the fourth none: neither adds a line.
    const std::string corrections = "[[0.5, -0.2, 0.1, 0, 0, 0.0871557427, 0.9961946981], [-0.3, 0.4, 0.0, 0, 0, 0, 1]]";
    const GorranRun r = run("formats",
                      R"({"trajectory": ")" + file("truth/truth.tum") + R"(", "lag": 3, "submap_frames": 10,
                          "submap_corrections": )" + corrections + R"(, "odom_frames_kept": [[3, 5], [4, 0]]})",
                      {{"DODUZ_VARU_DEGEN_FRAC", "0"}});
    ASSERT_EQ(r.code, 0) << r.dump();
    const std::string out = file("formats/out.tum");
    EXPECT_EQ(r.err.front(), "imu: " + std::to_string(imuSamples_) + " échantillons");
    // Rounds up, since a last sub-map with fewer than ten frames counts too: 101 sweeps give (101
    // + 9) / 10 = 11.
    const size_t submaps = (sweeps_ + 9) / 10;
    EXPECT_TRUE(r.has("scans=" + std::to_string(sweeps_) + " poses odom écrites=" + std::to_string(sweeps_) +
                      ", submaps=" + std::to_string(submaps) + ", stations=2"))
        << r.dump();
    EXPECT_TRUE(r.has("optimisation globale…"));
    // The third and fourth sub-maps, ten frames each, add no line to the optimised file, hence 20
    // poses fewer than sweeps.
    EXPECT_TRUE(r.has("trajectoire optimisée : " + std::to_string(sweeps_ - 20) + " poses → " + out + ".opt.tum"));

    const std::regex poseRow(R"(-?\d+\.\d{6}( -?\d+\.\d{6}){7})");
    const std::string text = readFile(out), optText = readFile(out + ".opt.tum");
    EXPECT_EQ(text.rfind("# timestamp tx ty tz qx qy qz qw\n", 0), 0u);
    EXPECT_EQ(optText.rfind("# timestamp tx ty tz qx qy qz qw (trajectoire optimisée VARU)\n", 0), 0u);
    for (const std::string& path : {out, out + ".opt.tum"})
        for (const auto& row : dataLines(path)) ASSERT_TRUE(std::regex_match(row, poseRow)) << row;
    EXPECT_EQ(text.back(), '\n');

    // The script numbers sub-maps from 1 and names 3 and 4 as reduced; the checker counts from 0,
    // so the same two are passed as [2, 3].
    const PeerRun eval = runPython(kEvaluate,
                                   {file("truth/truth.tum"), file("scans.bin"), out, out + ".opt.tum", "10", corrections,
                                    "[2, 3]"},
                                   "python3-numpy");
    EXPECT_EQ(eval.exitCode, 0) << eval.err;
    EXPECT_EQ(eval.out, "ok\n");

    // Ten fields to a row. The tests below read the start and end times, the x and y position, the
    // degrees turned, the residual and the closure in centimetres and, at the end, a state: 0 for
    // a validated station without a press, 1 for validated and claimed, 2 for kept on its press
    // alone.
    const std::regex stationRow(R"(\d+\.\d{6} \d+\.\d{6} -?\d+\.\d{4} -?\d+\.\d{4} \d+\.\d -?\d+ \d+\.\d{2} -?\d+\.\d{2} \d\.\d{2} [012])");
    const auto stations = dataLines(out + ".stations.txt");
    ASSERT_EQ(stations.size(), 2u);
    for (const auto& row : stations) EXPECT_TRUE(std::regex_match(row, stationRow)) << row;
    EXPECT_FALSE(exists(out + ".degen.txt"));
}

TEST_F(StationWalk, StationsClaimPresses) {
    // The scan's two presses and a third one 5 s into the walk, far from any station.
    std::vector<double> presses = presses_;
    ASSERT_EQ(presses.size(), 2u);
    const double extra = truthStations_[0].t0 - 25.0;
    // Added at the end although it is the earliest of the three. The program numbers presses by
    // their place in the list, so the unclaimed one is reported as number 3.
    presses.push_back(extra);
    const std::string script = R"({"trajectory": ")" + file("truth/truth.tum") + R"(", "lag": 5, "submap_frames": 15})";
    GorranRun r = run("presses", script, {{"DODUZ_VARU_STATION_PRESSES", pressText(presses)}});
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_TRUE(r.has("stations : 3 appui(s) STATION connus"));
    const auto rows = dataLines(file("presses/out.tum.stations.txt"));
    ASSERT_EQ(rows.size(), 2u) << r.dump();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<double> v = numbers(rows[i]);
        ASSERT_EQ(v.size(), 10u);
        // Inside the truth's station (the detector lets go once the walker is 25 cm away).
        EXPECT_GE(v[0], truthStations_[i].t0 - 0.5);
        EXPECT_LE(v[1], truthStations_[i].t1 + 1.5);
        // The bounds above allow some slack around the true station, so this minimum length makes
        // sure that a real stretch of it was found and not a short piece inside.
        EXPECT_GE(v[1] - v[0], 12.0);
        EXPECT_NEAR(v[2], truthStations_[i].position.x, 0.05);
        EXPECT_NEAR(v[3], truthStations_[i].position.y, 0.05);
        EXPECT_GE(v[5], 360.0);
        EXPECT_LT(v[6], 5.0);                        // residual, cm
        EXPECT_GE(v[7], 0.0);                        // closure measured...
        EXPECT_LE(v[7], 3.5);                        // ...and closed
        EXPECT_GT(v[8], 0.3);
        EXPECT_EQ(v[9], 1.0);  // validated and claimed
        EXPECT_EQ(r.countPrefix("station " + std::to_string(i + 1) + " : "), 1u);
    }
    EXPECT_EQ(r.countPrefix("station 1 : "), 1u);
    // The text " [appui]" is 8 characters long, and the size test keeps the subtraction from going
    // below zero on a short line.
    EXPECT_TRUE(r.err.end() != std::find_if(r.err.begin(), r.err.end(), [](const std::string& l) {
                    return l.rfind("station 2 : ", 0) == 0 && l.size() > 9 && l.substr(l.size() - 8) == " [appui]";
                }));
    EXPECT_TRUE(r.has("appui STATION n°3 (t=" + formatFixed(extra, 1) +
                      ") : AUCUNE station trouvée autour — pas de tour complet, ou odométrie perdue"))
        << r.dump();
    EXPECT_EQ(r.countPrefix("appui STATION"), 1u);

    // Turns shorter than a 20 s minimum are no stations: every press goes unclaimed.
    r = run("long-turns", script,
            {{"DODUZ_VARU_STATION_PRESSES", pressText(presses_)}, {"DODUZ_VARU_STATION_MIN_S", " 20s"}});
    // " 20s" is read as 20.0 in spite of the space and the unit. With no station left the stations
    // file is not created, and both presses are reported as unclaimed.
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_TRUE(r.has("stations : durée minimale d'un tour = 20.0 s"));
    EXPECT_FALSE(exists(file("long-turns/out.tum.stations.txt")));
    EXPECT_EQ(r.countPrefix("appui STATION n°"), 2u);
}

TEST_F(StationWalk, SlippedTurn) {
    const std::string script = R"({"trajectory": ")" + slippedTruth() + R"(", "lag": 3})";
    // Without press the slipped turn is rejected on its rigid-rotation fit.
    GorranRun r = run("slip", script, {});
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(r.countPrefix("station rejetée : "), 1u) << r.dump();
    EXPECT_EQ(r.countPrefix("station rejetée : 1"), 1u);
    EXPECT_NE(std::find_if(r.err.begin(), r.err.end(),
                           [](const std::string& l) { return l.find("résidu rotation rigide") != std::string::npos; }),
              r.err.end());
    auto rows = dataLines(file("slip/out.tum.stations.txt"));
    // Only the second station remains, as the 15 cm slip falls within the first one. It ends in 0
    // because no press was given that could claim it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].back(), '0');

    // With the presses it is kept on its press, unvalidated.
    r = run("slip-presses", script, {{"DODUZ_VARU_STATION_PRESSES", pressText(presses_)}});
    ASSERT_EQ(r.code, 0) << r.dump();
    EXPECT_EQ(r.countPrefix("station sur appui n°1 : "), 1u) << r.dump();
    rows = dataLines(file("slip-presses/out.tum.stations.txt"));
    ASSERT_EQ(rows.size(), 2u);
    // The press keeps the slipped turn, but the state 2 records that it did not pass validation.
    // The second station is untouched by the slip and is both validated and claimed.
    EXPECT_EQ(rows[0].back(), '2');
    EXPECT_EQ(rows[1].back(), '1');
    EXPECT_EQ(r.countPrefix("appui STATION"), 0u);
}

// The same tour through the real odometry, configured as the extraction
// configures a scan with presses (pose graph without optimisation, no loop
// wait): both stations found on their presses, validated and closed.
TEST_F(StationWalk, RealOdometryStations) {
    const std::string dir = file("real");
    // The empty script means that no scripted.json is written, so these poses come from the real
    // odometry.
    makeConfig(dir, "");
    const std::vector<std::pair<std::string, std::string>> patches = {
        {"config.json", "config_global_mapping_cpu.json"},
        {"config_global_mapping_pose_graph.json", "\"enable_optimization\": true"}};
    for (const auto& [name, of] : patches) {
        std::string text = readFile(dir + "/" + name);
        const size_t at = text.find(of);
        // Stops the test if the shipped configuration no longer contains the text. Otherwise the
        // replacement would not happen and the run would quietly use another back end or leave the
        // optimisation on.
        ASSERT_NE(at, std::string::npos) << of;
        text.replace(at, of.size(), name == "config.json" ? "config_global_mapping_pose_graph.json" : "\"enable_optimization\": false");
        writeFile(dir + "/" + name, text);
    }
    const GorranRun r = gorran({file("scans.bin"), file("imu.bin"), dir, dir + "/out.tum"},
                               {{"DODUZ_VARU_BACKEND", "posegraph"}, {"DODUZ_VARU_LOOP_WAIT", "0"},
                                {"DODUZ_VARU_STATION_PRESSES", pressText(presses_)}});
    ASSERT_EQ(r.code, 0) << r.dump();
    const auto rows = dataLines(dir + "/out.tum.stations.txt");
    ASSERT_EQ(rows.size(), 2u) << r.dump();
    // The odometry's world starts at its first pose: carried onto the truth there.
    const auto odometry = readTum(dir + "/out.tum"), truth = readTum(file("truth/truth.tum"));
    ASSERT_FALSE(odometry.empty());
    // Picks the truth pose nearest in time to the first odometry pose, since the two files need
    // not share exact times.
    const auto at = std::min_element(truth.begin(), truth.end(), [&](const TimedPose& a, const TimedPose& b) {
        return std::abs(a.time - odometry[0].time) < std::abs(b.time - odometry[0].time);
    });
    // The truth pose times the inverse of the odometry pose there carries odometry coordinates
    // into the truth's frame, and places the first odometry pose exactly on the chosen truth pose.
    // Drift after that point is not corrected and counts against the 5 cm allowed below.
    const talvex::SE3 toTruth = at->pose.compose(odometry[0].pose.inverse());
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<double> v = numbers(rows[i]);
        ASSERT_EQ(v.size(), 10u);
        EXPECT_GE(v[0], truthStations_[i].t0 - 0.5);
        EXPECT_LE(v[1], truthStations_[i].t1 + 1.5);
        // A stations row gives x and y alone, while the transform needs three coordinates, so the
        // height of the first odometry pose is used.
        const talvex::Vec3 place = toTruth.apply({v[2], v[3], odometry[0].pose.t.z});
        EXPECT_NEAR(place.x, truthStations_[i].position.x, 0.05);
        EXPECT_NEAR(place.y, truthStations_[i].position.y, 0.05);
        EXPECT_GE(v[7], 0.0);  // closure measured...
        EXPECT_LE(v[7], 3.5);  // ...and within 3.5 cm
        EXPECT_EQ(v[9], 1.0);  // validated and claimed
    }
    EXPECT_EQ(r.countPrefix("appui STATION"), 0u) << r.dump();
}
