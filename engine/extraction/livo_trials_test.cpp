// The continuous-tracking trials run by fake trelk programs (small shell
// scripts named by DODUZ_LIVO_BIN), the settings files they are given, and the
// choice rules weighed on chosen wall figures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <filesystem>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/livo_trials.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "testing/peers.h"
#include "tools/livo/livo_conf.h"

using namespace talvex;
using namespace quarlis::testing;
using LivoBridge::Essai;
using Traj = std::vector<VaruBridge::TumPose>;

namespace {

// Sets environment variables for one scope and puts the former values back at its end; nullopt
// stands for an absent variable. Name each variable once: restoring runs in the same order as
// setting, so a repeated name would end on the value its first entry had set.
struct EnvGuard {
    using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
    explicit EnvGuard(Vars vars) : vars_(std::move(vars)) {
        for (auto& [k, v] : vars_) {
            old_.emplace_back(k, getEnv(k));
            setEnvVar(k, v);
        }
    }
    ~EnvGuard() {
        for (auto& [k, v] : old_) setEnvVar(k, v);
    }
    Vars vars_, old_;
};

// Writes an executable shell script and returns its path. The mode matters, because locateTool
// passes over a file that cannot be executed. Scripts find their own fixtures through $0, which is
// why tests write files such as trelk.tum beside trelk.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A TUM file of `n` poses 0.1 s apart moving `step` metres each along x.
std::string tumLines(int n, double step) {
    std::string s = "# timestamp tx ty tz qx qy qz qw\n";
    // Speed follows from the step: 0.2 m every 0.1 s is 2 m/s, well under the 5 m/s limit of
    // tient.
    for (int i = 0; i < n; ++i) s += std::to_string(100 + i * 0.1) + " " + std::to_string(i * step) + " 0 0 0 0 0 1\n";
    return s;
}

// What one run of the seven trials leaves: the records in row order and the lines logged to
// standard error meanwhile.
struct Trials {
    std::vector<Essai> res;
    std::vector<std::string> log;
};

// Runs the seven trials with `tool` in a work folder named `workName`.
Trials runTrials(const TempDir& dir, const std::string& tool, const std::string& workName = "work") {
    const std::string work = dir.file(workName);
    std::filesystem::create_directories(work);
    // Empty feed files are enough, since the fake programs never open them.
    writeFile(work + "/scans.bin", "");
    writeFile(work + "/imu.bin", "");
    // DODUZ_SLAM is cleared so that a value in the developer's own shell cannot switch the trials
    // off; the policy then comes from the engine option.
    EnvGuard env({{"DODUZ_LIVO_BIN", tool}, {"DODUZ_SLAM", std::nullopt}});
    ::testing::internal::CaptureStderr();
    auto essais = LivoBridge::lancer(work);
    Trials t;
    // Waiting for the results comes before the capture is read: the workers log while they run,
    // and lines written after the capture ended would be missing from the log.
    if (essais) t.res = essais->resultats();
    t.log = lignes(::testing::internal::GetCapturedStderr(), true);
    EXPECT_TRUE(essais);
    return t;
}

int countLines(const std::vector<std::string>& log, const std::string& line) {
    return int(std::count(log.begin(), log.end(), line));
}

}  // namespace

TEST(LivoTrials, ModeFromTheSwitchAndTheOption) {
    struct Case {
        std::optional<std::string> slam;
        int option;
        LivoBridge::Mode want;
    };
    // The word wins over the option whatever its case. An unknown word falls back on the option
    // ("autre" with 1 gives VaruOnly), and an option outside the known values, such as 7, means
    // Automatic.
    const Case cases[] = {
        {"VARU", 0, LivoBridge::Mode::VaruOnly},        {"varu", 2, LivoBridge::Mode::VaruOnly},
        {"trelk-livo", 0, LivoBridge::Mode::LivoForced}, {"LIVO", 1, LivoBridge::Mode::LivoForced},
        {"Trelk", 0, LivoBridge::Mode::LivoForced},      {"auto", 1, LivoBridge::Mode::Automatic},
        {"autre", 1, LivoBridge::Mode::VaruOnly},        {std::nullopt, 2, LivoBridge::Mode::LivoForced},
        {std::nullopt, 0, LivoBridge::Mode::Automatic},  {std::nullopt, 7, LivoBridge::Mode::Automatic},
    };
    // The options are shared by the whole process, so they are saved here and restored after the
    // loop. The loop uses EXPECT, not ASSERT, so a failed case still reaches the restore.
    const auto saved = EngineOptions::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slam.value_or("(absent)") + " / " + std::to_string(c.option));
        auto o = saved;
        o.slam = c.option;
        EngineOptions::setAll(o);
        EnvGuard env({{"DODUZ_SLAM", c.slam}});
        EXPECT_EQ(LivoBridge::mode(), c.want);
    }
    EngineOptions::setAll(saved);
}

TEST(LivoTrials, VaruOnlyOrNoProgramStartsNothing) {
    TempDir dir;
    const std::string work = dir.file("work");
    std::filesystem::create_directories(work);
    {
        EnvGuard env(EnvGuard::Vars{{"DODUZ_SLAM", "VARU"}});
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(LivoBridge::lancer(work));
        // Turning the trials off by policy is a normal choice and logs nothing, unlike a missing
        // program below.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    {
        // A named file that cannot be executed is passed over for the next places.
        writeFile(dir.file("plain"), "#!/bin/sh\nexit 0\n");
        // XDG_DATA_HOME moves the application-support folder into the temporary one, so an
        // installed trelk is not found there. The test still counts on there being no livo/trelk
        // beside the test program itself.
        EnvGuard env({{"DODUZ_SLAM", std::nullopt}, {"DODUZ_LIVO_BIN", dir.file("plain")},
                      {"XDG_DATA_HOME", dir.file("data")}});
        EXPECT_FALSE(LivoBridge::locateTool());
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(LivoBridge::lancer(work));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "suivi continu : programme introuvable — VARU seul\n");
        // The program is put in place only after the failed search. The next call finds it because
        // locateTool looks at the disk each time, and DODUZ_LIVO_BIN still names the plain file it
        // has to pass over.
        std::filesystem::create_directories(dir.file("data/Quarlis/tools/livo"));
        const std::string inSupport = script(dir, "data/Quarlis/tools/livo/trelk", "exit 0\n");
        EXPECT_EQ(LivoBridge::locateTool(), inSupport);
    }
    // lancer gave up before any trial began, so not one livo-N folder was made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work), {}), 0);
}

// Each edge of a trial as a fake trelk script: its records and its log lines.
TEST(LivoTrials, FakeProgramsAtTheEdges) {
    struct Case {
        std::string name, body;
        int32_t rc;
        size_t poses;  // of a kept trajectory; 0 for none
        double vmax;
        std::vector<std::string> log;  // each expected seven times
    };
    // The program's fourth argument, $4, is the trajectory file it must write. An error line
    // counts only with a non-zero exit, so "error line but success" expects an empty log.
    // "divergence" checks that each TRELK in the line is replaced and that the later line "fin"
    // does not displace the error. Ten and eleven poses straddle the smallest trajectory kept;
    // both move at 2.0 m/s, and the speed is reported even for the one that is dropped. "lone CR"
    // holds two errors in one line, of which the second is logged.
    const Case cases[] = {
        {"missing IMU", "echo 'trelk : lecture' >&2\necho 'ERREUR imu.bin vide : le mode LIO exige la centrale inertielle' >&2\nexit 1\n",
         1, 0, 0, {"suivi continu : ERREUR imu.bin vide : le mode LIO exige la centrale inertielle"}},
        {"divergence", "echo 'ERREUR divergence de TRELK à t=3.0 s (TRELK)' >&2\necho 'fin' >&2\nexit 7\n", 7, 0, 0,
         {"suivi continu : ERREUR divergence de suivi continu à t=3.0 s (suivi continu)"}},
        {"error line but success", "echo 'ERREUR rien' >&2\ncat \"$0.tum\" > \"$4\"\nexit 0\n", 0, 11, 2.0, {}},
        {"ten poses", "cat \"$0.10\" > \"$4\"\n", 0, 0, 2.0, {}},
        {"eleven poses", "cat \"$0.tum\" > \"$4\"\n", 0, 11, 2.0, {}},
        {"no output", "exit 0\n", 0, 0, 0, {}},
        // A line cut between two writes is joined, a character cut too; a line
        // that is not UTF-8 is dropped by itself.
        {"cut lines", "printf 'ERR' >&2; sleep 0.05; printf 'EUR d\\303' >&2; sleep 0.05; printf '\\251j\\303\\240 vu\\n' >&2\n"
                      "printf 'ERREUR \\377\\n' >&2\nexit 3\n",
         3, 0, 0, {"suivi continu : ERREUR déjà vu"}},
        {"lone CR", "printf 'ERREUR un\\rERREUR deux\\r\\n' >&2\nexit 2\n", 2, 0, 0, {"suivi continu : ERREUR deux"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tool = script(dir, "trelk", c.body);
        // Both fixtures are written for every case; the script's body decides which one, if
        // either, becomes the trajectory.
        writeFile(tool + ".tum", tumLines(11, 0.2));
        writeFile(tool + ".10", tumLines(10, 0.2));
        const Trials t = runTrials(dir, tool);
        ASSERT_EQ(t.res.size(), 7u);
        for (int n = 0; n < 7; ++n) {
            const Essai& e = t.res[size_t(n)];
            EXPECT_EQ(e.voxel, n);
            EXPECT_EQ(e.nom, LivoBridge::label(n));
            EXPECT_EQ(e.rc, c.rc);
            // A missing trajectory counts as 0 poses, so the table can state "none" as a number.
            EXPECT_EQ(e.traj ? e.traj->size() : 0, c.poses);
            EXPECT_NEAR(e.vmax, c.vmax, 1e-6);
            EXPECT_GE(e.secondes, 0);
            // The settings file must be there even when the program fails, since it is written
            // before the launch.
            EXPECT_EQ(readFile(dir.file("work/livo-" + std::to_string(n) + "/livo.conf")), LivoBridge::confText(n));
        }
        for (const auto& l : c.log) EXPECT_EQ(countLines(t.log, l), 7);
        // Together with the count above this leaves no room for other lines: one expected line
        // means exactly 7 in the log, none means an empty log.
        EXPECT_EQ(t.log.size(), c.log.size() * 7) << ::testing::PrintToString(t.log);
    }
}

// Two at a time, however many processors the machine has.
TEST(LivoTrials, CompletionOutOfOrderTwoAtATimeAndBlankPaths) {
    struct Case {
        int processors, atOnce;
    };
    // One processor, exactly two, and many: the number of workers must not follow the machine.
    for (const Case c : {Case{1, 2}, Case{2, 2}, Case{32, 2}}) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors");
        setProcessorCountForTesting(c.processors);
        EXPECT_EQ(LivoBridge::trialWorkers(), c.atOnce);
        TempDir dir;
        // Row 0 ends after all the others, which end first on the other
        // workers. The log records starts and ends to count the programs alive
        // at once; each waits until a whole round has started, so that a
        // loaded machine cannot make the count look smaller.
        const std::string tool = script(dir, "trelk",
                                        "echo \"start $#|$3\" >> \"$0.log\"\n"
                                        "n=0; while [ $(grep -c start \"$0.log\") -lt " + std::to_string(c.atOnce) +
                                            " ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
                                        "case \"$3\" in *livo-0) n=0; while [ $(grep -c end \"$0.log\") -lt 6 ] && "
                                        "[ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done;; esac\n"
                                        "cat \"$0.tum\" > \"$4\"\necho \"end $3\" >> \"$0.log\"\n");
        // Both waits in the script are bounded, at 1000 and 3000 rounds of 0.01 s, so a scheduling
        // fault shows up as a failed check below instead of a test that hangs.
        writeFile(tool + ".tum", tumLines(12, 0.1));
        const Trials t = runTrials(dir, tool, "dossier de travail");
        ASSERT_EQ(t.res.size(), 7u);
        for (int n = 0; n < 7; ++n) {
            // Row 0 finished last, yet it comes first here: the results are ordered by row and not
            // by completion.
            EXPECT_EQ(t.res[size_t(n)].voxel, n);
            EXPECT_EQ(t.res[size_t(n)].rc, 0);
            EXPECT_TRUE(t.res[size_t(n)].traj);
        }
        const auto events = lignes(readFile(tool + ".log"), true);
        // One start and one end for each of the seven rows.
        ASSERT_EQ(events.size(), 14u);
        int alive = 0, most = 0, started = 0;
        std::string lastEnd;
        for (const auto& e : events) {
            if (e.rfind("start ", 0) == 0) {
                // Four arguments, the blanks of the folder kept inside one; rows are
                // taken in order (those starting together may log in any order).
                const std::string prefix = "start 4|" + dir.file("dossier de travail") + "/livo-";
                ASSERT_EQ(e.rfind(prefix, 0), 0u) << e;
                // started counts the start lines seen so far and should equal the row number. With
                // two workers, row 1 may log before row 0, which gives |1 - 0| = 1, the widest gap
                // allowed.
                EXPECT_LE(std::abs(std::stoi(e.substr(prefix.size())) - started++), c.atOnce - 1) << e;
                most = std::max(most, ++alive);
            } else {
                --alive;
                lastEnd = e;
            }
        }
        // Equality checks both sides: never more than two programs alive, and two really running
        // together at some moment.
        EXPECT_EQ(most, c.atOnce);
        EXPECT_EQ(lastEnd, "end " + dir.file("dossier de travail") + "/livo-0");
    }
    setProcessorCountForTesting(0);
}

// With processors to spare the trials yield to the runner beside them: each
// program runs nicer than the engine; with few they keep its priority.
TEST(LivoTrials, ProgramsRunBelowTheEngineWithProcessorsToSpare) {
    // getpriority may rightly return -1, so only errno tells a failure from a niceness of -1; it
    // has to be cleared before the call.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    struct Case {
        int processors, added;
    };
    // Four and five processors sit on either side of the threshold in trialNiceness, which adds 10
    // only above four.
    for (const Case c : {Case{2, 0}, Case{4, 0}, Case{5, 10}, Case{8, 10}}) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors");
        setProcessorCountForTesting(c.processors);
        EXPECT_EQ(LivoBridge::trialNiceness(), c.added);
        TempDir dir;
        // Without arguments, nice prints the niceness it runs at, here the one the script
        // inherited from the launch.
        const std::string tool = script(dir, "trelk", "nice >> \"$0.nice\"\ncat \"$0.tum\" > \"$4\"\n");
        writeFile(tool + ".tum", tumLines(12, 0.1));
        const Trials t = runTrials(dir, tool);
        ASSERT_EQ(t.res.size(), 7u);
        const auto seen = lignes(readFile(tool + ".nice"), true);
        // The niceness is relative to the test's own and stops at 19: from 0 with 8 processors
        // each program sees 10, while from 12 it sees 19 and not 22.
        EXPECT_EQ(seen, std::vector<std::string>(7, std::to_string(std::min(19, own + c.added))));
    }
    setProcessorCountForTesting(0);
}

TEST(LivoTrials, ProgramThatCannotBeLaunched) {
    TempDir dir;
    const std::string tool = script(dir, "trelk", "");
    // The file was made executable above and is rewritten with an interpreter that does not exist.
    // locateTool therefore accepts it and the failure comes only at the launch. The test relies on
    // the rewrite keeping the mode.
    writeFile(tool, "#!/nonexistent/interpreter\n");
    const Trials t = runTrials(dir, tool);
    ASSERT_EQ(t.res.size(), 7u);
    for (const auto& e : t.res) {
        EXPECT_EQ(e.rc, -1);
        EXPECT_FALSE(e.traj);
        EXPECT_EQ(e.vmax, 0);
    }
    ASSERT_EQ(t.log.size(), 7u);
    // The system's message is about the interpreter, though the line names the script. It is
    // logged once per row, as each trial attempts its own launch.
    for (const auto& l : t.log) EXPECT_EQ(l, "suivi continu : lancement de " + tool + " impossible : No such file or directory");
}

TEST(LivoTrials, SpeedBetweenPoses) {
    auto pose = [](double t, double x) { return VaruBridge::TumPose{t, {x, 0, 0}, {}}; };
    EXPECT_EQ(LivoBridge::vitesseMax({}), 0);
    EXPECT_EQ(LivoBridge::vitesseMax({pose(1, 5)}), 0);
    // Gaps of 0 and 0.5 ms are both skipped, although the poses jump by 3 m and 6 m, so no speed
    // is left to report.
    EXPECT_EQ(LivoBridge::vitesseMax({pose(1, 0), pose(1, 3), pose(1.0005, 9)}), 0);
    // The first two gaps give 1/0.5 = 2 m/s and 0.5/0.5 = 1 m/s. The last one, 10.1 ms, is long
    // enough to count and wins with about 9.9 m/s.
    EXPECT_NEAR(LivoBridge::vitesseMax({pose(1, 0), pose(1.5, 1), pose(2, 1.5), pose(2.0101, 1.6)}), 0.1 / 0.0101, 1e-9);
}

// The settings files and labels in a process running in a French locale, and
// trelk's own reader finding the numbers in them.
TEST(LivoTrials, SettingsAndLabelsUnderAFrenchLocale) {
    // Copied into a string because the text setlocale returns may be overwritten by the later
    // calls.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
    // An empty name takes the locale from the environment, hence LC_ALL just before. The test
    // fails here on a machine where fr_FR.UTF-8 is not installed.
    ASSERT_TRUE(std::setlocale(LC_ALL, ""));
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.4);
    // Proves that the decimal comma is really in force; without it the dots expected in the
    // settings files would show nothing.
    EXPECT_STREQ(probe, "0,4");
    const char* labels[7] = {
        "n°1 (voxel 0,4, exclusion 0,5 m, IMU 1,0/1,0)", "n°2 (voxel 0,5, exclusion 0,5 m, IMU 1,0/1,0)",
        "n°3 (voxel 0,6, exclusion 0,5 m, IMU 1,0/1,0)", "n°4 (voxel 0,4, exclusion 0,1 m, IMU 1,0/1,0)",
        "n°5 (voxel 0,4, exclusion 0,5 m, IMU 0,5/0,3)", "n°6 (voxel 0,5, exclusion 0,5 m, IMU 0,5/0,3)",
        "n°7 (voxel 0,5, exclusion 0,1 m, IMU 0,5/0,3)"};
    const char* confs[7] = {
        "voxel_size=0.4\nfilter_size_surf=0.4\nblind=0.5\nacc_cov=1.0\ngyr_cov=1.0\n",
        "voxel_size=0.5\nfilter_size_surf=0.5\nblind=0.5\nacc_cov=1.0\ngyr_cov=1.0\n",
        "voxel_size=0.6\nfilter_size_surf=0.6\nblind=0.5\nacc_cov=1.0\ngyr_cov=1.0\n",
        "voxel_size=0.4\nfilter_size_surf=0.4\nblind=0.1\nacc_cov=1.0\ngyr_cov=1.0\n",
        "voxel_size=0.4\nfilter_size_surf=0.4\nblind=0.5\nacc_cov=0.5\ngyr_cov=0.3\n",
        "voxel_size=0.5\nfilter_size_surf=0.5\nblind=0.5\nacc_cov=0.5\ngyr_cov=0.3\n",
        "voxel_size=0.5\nfilter_size_surf=0.5\nblind=0.1\nacc_cov=0.5\ngyr_cov=0.3\n"};
    TempDir dir;
    // The program only fails: the settings files are all this test needs from the run.
    const std::string tool = script(dir, "trelk", "exit 5\n");
    const Trials t = runTrials(dir, tool);
    for (int n = 0; n < 7; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(LivoBridge::label(n), labels[n]);
        const std::string path = dir.file("work/livo-" + std::to_string(n) + "/livo.conf");
        EXPECT_EQ(readFile(path), confs[n]);
        trelk::TrelkSettings s;
        std::vector<std::string> warnings;
        ASSERT_TRUE(trelk::readLivoConf(path, s, [&](const std::string& w) { warnings.push_back(w); }));
        EXPECT_TRUE(warnings.empty());
        const auto& row = LivoBridge::essaisConfig[size_t(n)];
        // Exact equality is meant: the shortest text of a value, such as 0.4, must be read back as
        // the very double in the table.
        EXPECT_EQ(s.lio.voxel_size, row.voxel);
        EXPECT_EQ(s.lio.filter_size_surf, row.voxel);
        EXPECT_EQ(s.lio.blind, row.blind);
        EXPECT_EQ(s.lio.acc_cov, row.accCov);
        EXPECT_EQ(s.lio.gyr_cov, row.gyrCov);
    }
    EXPECT_EQ(LivoBridge::essaisConfig[0].voxel, 0.4);
    // The locale belongs to the whole process, so the tests that follow would otherwise format
    // their numbers with commas.
    std::setlocale(LC_ALL, before.c_str());
    ::unsetenv("LC_ALL");
}

// --- the choice rules, on chosen wall figures ---------------------------------

namespace {

// A straight trajectory of 12 poses whose first time tags it and whose end
// lies `extent` metres from its start.
Traj tagged(double tag, double extent) {
    Traj t;
    // The last pose, i = 11, lies at extent * 11 / 11, the extent itself. The first time is the
    // bare tag, which choose uses to find the walls and the tests use to tell which trajectory
    // came back.
    for (int i = 0; i < 12; ++i) t.push_back({tag + i * 0.1, {extent * i / 11, 0, 0}, {}});
    return t;
}

// The outcome of one choice: the trajectory returned, if any, the lines logged, and the pair left
// in SlamChoixStore.
struct Choice {
    std::optional<Traj> got;
    std::vector<std::string> log;
    std::pair<std::string, std::string> store;
};

// Seven trial records (rc, vmax, extent of the trajectory or none) and the
// walls of each tag; VARU is tag 1000.
Choice choose(const std::vector<Essai>& essais, const std::optional<Traj>& varu,
              const std::map<double, double>& walls, LivoBridge::Mode mode = LivoBridge::Mode::Automatic) {
    // Filled by hand, without workers: enter is never called, so running_ stays 0 and reading the
    // results does not block. No measure is set either, so append stores the records as they are.
    LivoBridge::EssaisTrelk set;
    for (const auto& e : essais) set.append(e);
    // Known values put in first, so that a case expected to leave the store alone can be told from
    // one that writes to it.
    SlamChoixStore::set("avant", "inchangé");
    // Only the forced and automatic policies can be expressed here; any mode other than LivoForced
    // is run as "auto".
    EnvGuard env(EnvGuard::Vars{{"DODUZ_SLAM", std::string(mode == LivoBridge::Mode::LivoForced ? "livo" : "auto")}});
    ::testing::internal::CaptureStderr();
    Choice c;
    c.got = LivoBridge::choisir(set, varu, [&](const Traj& t) -> std::optional<double> {
        // Looking up a double by equality works because the tags are whole numbers and the first
        // pose adds 0 to them. A tag without an entry plays a trajectory whose walls cannot be
        // measured.
        const auto it = walls.find(t.front().t);
        if (it == walls.end()) return std::nullopt;
        return it->second;
    });
    c.log = lignes(::testing::internal::GetCapturedStderr(), true);
    c.store = SlamChoixStore::get();
    return c;
}

// The speed is given and not derived from the poses, so a case can set it to the limit whatever
// the extent. The default 12.4 s is reported as "12 s".
Essai record(int n, int32_t rc, double vmax, std::optional<double> extent, double secondes = 12.4) {
    Essai e;
    e.nom = LivoBridge::label(n);
    e.voxel = n;
    e.rc = rc;
    e.vmax = vmax;
    e.secondes = secondes;
    if (extent) e.traj = tagged(n, *extent);
    return e;
}

std::vector<Essai> allStopped() {
    std::vector<Essai> v;
    // Added from row 6 down to row 0, so these records do not arrive in row order. Row 3 plays a
    // program that could not be launched, the others one that stopped with status 7.
    for (int n = 6; n >= 0; --n) v.push_back(record(n, n == 3 ? -1 : 7, 0, std::nullopt));
    return v;
}

}  // namespace

TEST(TrajectoryChoice, ReportsAndOutcomes) {
    const std::string n1 = LivoBridge::label(0), n2 = LivoBridge::label(1), n3 = LivoBridge::label(2);
    const Traj varu = tagged(1000, 3.0);
    struct Case {
        std::string name;
        std::vector<Essai> essais;
        bool withVaru;
        std::map<double, double> walls;
        LivoBridge::Mode mode;
        int want;  // trial tag returned, -1 for none
        std::vector<std::string> tail;  // log lines after the seven reports
        std::pair<std::string, std::string> store;
    };
    // Fills the set up to seven with stopped trials, so each case spells out only the rows that
    // matter and the log still opens with seven reports.
    auto rest = [](std::vector<Essai> first) {
        for (int n = int(first.size()); n < 7; ++n) first.push_back(record(n, 1, 0, std::nullopt));
        return first;
    };
    // Each case sets figures around one rule. At 5.0 m/s a trial holds, at 5.01 it is out despite
    // thinner walls (1.0). Walls of 1.80 against 2.00 replace VARU, 1.85 against 1.95 do not. With
    // VARU ending 3.0 m from its start, a trial ending at 4.5 m is discarded and one at 4.0 m is
    // kept. Of two equal walls the lower row wins. A forced trial needs no VARU figure. Without
    // VARU there is no end to compare with, so even an extent of 40 m passes.
    const Case cases[] = {
        {"speed limit", rest({record(0, 0, 5.0, 3.0), record(1, 0, 5.01, 3.0)}), true, {{0, 1.80}, {1, 1.0}, {1000, 2.0}},
         LivoBridge::Mode::Automatic, 0,
         {"suivi continu " + n1 + " : murs 1.80 cm",
          "SLAM : trajectoire « suivi continu » retenue (" + n1 + ") — murs 1.80 cm contre 2.00 cm avec VARU"},
         {"trelk", "automatique, " + n1 + ", murs 1.80 cm contre 2.00 cm en Boucles"}},
        {"gain too small", rest({record(0, 0, 1, 2.0)}), true, {{0, 1.85}, {1000, 1.95}}, LivoBridge::Mode::Automatic, -1,
         {"suivi continu " + n1 + " : murs 1.85 cm",
          "SLAM : trajectoire VARU retenue — murs 1.95 cm contre 1.85 cm avec « suivi continu » (" + n1 + ")"},
         {"varu", "automatique, murs 1.95 cm contre 1.85 cm en Continu"}},
        {"drift margin", rest({record(0, 0, 1, 4.5), record(1, 0, 1, 4.0)}), true, {{0, 0.5}, {1, 1.2}, {1000, 2.0}},
         LivoBridge::Mode::Automatic, 1,
         {"suivi continu " + n1 + " : écarté — finit à 4.5 m de son départ contre 3.0 m pour VARU (dérive en fin de parcours)",
          "suivi continu " + n2 + " : murs 1.20 cm",
          "SLAM : trajectoire « suivi continu » retenue (" + n2 + ") — murs 1.20 cm contre 2.00 cm avec VARU"},
         {"trelk", "automatique, " + n2 + ", murs 1.20 cm contre 2.00 cm en Boucles"}},
        {"all drifting", rest({record(0, 0, 1, 9)}), true, {{0, 0.5}}, LivoBridge::Mode::Automatic, -1,
         {"suivi continu " + n1 + " : écarté — finit à 9.0 m de son départ contre 3.0 m pour VARU (dérive en fin de parcours)",
          "SLAM : trajectoire VARU (essais « suivi continu » écartés)"},
         {"varu", "automatique, essais Continu écartés (dérive)"}},
        {"equal walls", rest({record(0, 0, 1, 3), record(1, 0, 1, 3), record(2, 0, 1, 3)}), true,
         {{0, 1.5}, {1, 1.2}, {2, 1.2}, {1000, 3}}, LivoBridge::Mode::Automatic, 1,
         {"suivi continu " + n1 + " : murs 1.50 cm", "suivi continu " + n2 + " : murs 1.20 cm",
          "suivi continu " + n3 + " : murs 1.20 cm",
          "SLAM : trajectoire « suivi continu » retenue (" + n2 + ") — murs 1.20 cm contre 3.00 cm avec VARU"},
         {"trelk", "automatique, " + n2 + ", murs 1.20 cm contre 3.00 cm en Boucles"}},
        {"forced", rest({record(0, 0, 1, 3)}), true, {{0, 4.0}}, LivoBridge::Mode::LivoForced, 0,
         {"suivi continu " + n1 + " : murs 4.00 cm",
          "SLAM : « suivi continu » imposé par le réglage (" + n1 + ", murs 4.00 cm)"},
         {"trelk", "imposé par le réglage, " + n1 + ", murs 4.00 cm"}},
        {"VARU unmeasured", rest({record(0, 0, 1, 3)}), true, {{0, 1.0}}, LivoBridge::Mode::Automatic, -1,
         {"suivi continu " + n1 + " : murs 1.00 cm"}, {"avant", "inchangé"}},
        {"VARU failed", rest({record(0, 0, 1, 40)}), false, {{0, 2.5}}, LivoBridge::Mode::Automatic, 0,
         {"suivi continu " + n1 + " : murs 2.50 cm",
          "SLAM : VARU indisponible → trajectoire « suivi continu » (" + n1 + ", murs 2.50 cm)"},
         {"trelk", "Boucles en échec, " + n1}},
        {"VARU failed, no walls", rest({record(0, 0, 1, 3)}), false, {}, LivoBridge::Mode::Automatic, -1,
         {"SLAM : ni VARU ni « suivi continu »"}, {"avant", "inchangé"}},
        {"none held", allStopped(), true, {}, LivoBridge::Mode::Automatic, -1,
         {"SLAM : trajectoire VARU (aucun essai « suivi continu » n'a tenu)"},
         {"varu", "automatique, aucun essai Continu n'a tenu"}},
        {"none held, no VARU", allStopped(), false, {}, LivoBridge::Mode::Automatic, -1,
         {"SLAM : ni VARU ni « suivi continu »"}, {"avant", "inchangé"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Choice got = choose(c.essais, c.withVaru ? std::optional<Traj>(varu) : std::nullopt, c.walls, c.mode);
        // Guards the iterator arithmetic below, which skips one report line per record and
        // compares the rest.
        ASSERT_GE(got.log.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(got.log.begin() + 7, got.log.end()), c.tail);
        // Cases that expect "avant" and "inchangé" check that the store was not written at all.
        EXPECT_EQ(got.store, c.store);
        if (c.want < 0) EXPECT_FALSE(got.got);
        else {
            ASSERT_TRUE(got.got);
            // The first time of the returned trajectory is its tag, hence the number of the row
            // chosen.
            EXPECT_EQ(got.got->front().t, c.want);
        }
    }
}

TEST(TrajectoryChoice, ReportLines) {
    // One record for each form of the report: held, too fast, ended well without a trajectory, not
    // launched, and stopped with a status. The figures also exercise rounding: 0.26 m/s reads 0.3,
    // while 0.4 s and 61.5 s read 0 and 62. The wall table is empty, so the trials that held have
    // no figure and VARU's trajectory stays.
    const Choice c = choose({record(0, 0, 5.0, 3.0), record(1, 0, 5.01, 3.0), record(2, 0, 0, std::nullopt),
                             record(3, -1, 0, std::nullopt, 0.4), record(4, 7, 0, std::nullopt, 61.5),
                             record(5, 0, 0.26, 3.0), record(6, 1, 0, std::nullopt)},
                            tagged(1000, 3), {});
    const std::vector<std::string> want = {
        "suivi continu " + LivoBridge::label(0) + " : tient (5.0 m/s max) en 12 s",
        "suivi continu " + LivoBridge::label(1) + " : DIVERGÉ (5 m/s) en 12 s",
        "suivi continu " + LivoBridge::label(2) + " : trajectoire vide en 12 s",
        "suivi continu " + LivoBridge::label(3) + " : arrêté (rc=-1) en 0 s",
        "suivi continu " + LivoBridge::label(4) + " : arrêté (rc=7) en 62 s",
        "suivi continu " + LivoBridge::label(5) + " : tient (0.3 m/s max) en 12 s",
        "suivi continu " + LivoBridge::label(6) + " : arrêté (rc=1) en 12 s",
        "SLAM : trajectoire VARU (essais « suivi continu » écartés)",
    };
    // The whole log is compared, which also shows that a trial without a wall figure gets no
    // "murs" line.
    EXPECT_EQ(c.log, want);
}
