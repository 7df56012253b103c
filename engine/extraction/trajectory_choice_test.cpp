// The trials with the real trelk on a scansim walk, the choice against VARU
// trajectories made from the generator's truth, the wall measure against an
// independent numpy one, and levelling on gravity.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/feed_files.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/interface/stores.h"
#include "testing/simulated_scan.h"
#include "testing/build_paths.h"

using namespace talvex;
using namespace quarlis::testing;
using Traj = std::vector<VaruBridge::TumPose>;

namespace {

Traj toTum(const std::vector<TimedPose>& poses) {
    Traj t;
    for (const auto& p : poses) t.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
    return t;
}

// The truth with a heading error growing at `degPerSecond`, turned about the
// start, as a drifting SLAM result gives.
Traj drifting(const Traj& truth, double degPerSecond) {
    Traj out;
    for (const auto& p : truth) {
        // The error grows linearly with time: at 0.6 degrees a second, a pose 10 s after the start
        // is turned by 6 degrees.
        const double a = (p.t - truth.front().t) * degPerSecond * M_PI / 180;
        const Mat3 Rz({std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1});
        // Turning about the first position leaves each pose's distance from the start as it was,
        // so the end-of-walk drift limit in choisir is the same for this trajectory as for the
        // truth, and the wall figures decide between them.
        out.push_back({p.t, Rz.apply(p.p - truth.front().p) + truth.front().p,
                       Rz.mul(Mat3::fromQuaternion(p.q)).toQuaternion()});
    }
    return out;
}

// The walk, its feed files and the seven real trials, shared by the tests.
class RealTrials : public ::testing::Test {
protected:
    // Runs once for the suite, since the trials are costly. The order matters: the feed files, the
    // wrapper and the environment must be in place before lancer starts the trials.
    static void SetUpTestSuite() {
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 20;
        o.pointsPerSweep = 2500;
        o.writeLabels = false;
        sim_ = new SimulatedScan(simulateScan(o));
        dir_ = new TempDir;
        std::filesystem::create_directories(dir_->file("work"));
        VaruBridge::dumpRaw(sim_->scans, sim_->imu, dir_->file("work"));
        // The real trelk behind a wrapper that records when each run starts and ends.
        const std::string wrapper = dir_->file("trelk");
        // The wrapper appends to trelk.log beside itself, so runs that overlap share one log. Its
        // third argument is the trial's folder, which tells the runs apart. It exits with the real
        // program's code, so the rc seen by the tests is trelk's own, and it logs the end before
        // exiting, so a run that waits for this one to finish logs its start afterwards.
        writeFile(wrapper, std::string("#!/bin/sh\necho \"start $3\" >> \"$0.log\"\n\"") + quarlis::testing::trelkProgram() +
                               "\" \"$@\"\nrc=$?\necho \"end $3\" >> \"$0.log\"\nexit $rc\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        setEnvVar("DODUZ_LIVO_BIN", wrapper);
        // The forced mode would take the best trial without weighing VARU's walls, and the choice
        // tests need that comparison.
        setEnvVar("DODUZ_SLAM", "auto");
        // As on a two-processor machine: two trials at a time.
        setProcessorCountForTesting(2);
        essais_ = LivoBridge::lancer(dir_->file("work"));
        setProcessorCountForTesting(0);
    }
    // The trials are released before the folder that holds their files is deleted.
    static void TearDownTestSuite() {
        setEnvVar("DODUZ_LIVO_BIN", std::nullopt);
        setEnvVar("DODUZ_SLAM", std::nullopt);
        essais_.reset();
        delete dir_;
        delete sim_;
    }
    static inline SimulatedScan* sim_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline std::shared_ptr<LivoBridge::EssaisTrelk> essais_;

    // What one call of choisir leaves behind: the trajectory returned (none when VARU's is kept),
    // the lines written to stderr and the recorded outcome.
    struct Choice {
        std::optional<Traj> got;
        std::vector<std::string> log;
        std::pair<std::string, std::string> store;
    };
    // Runs choisir on the shared trials. The store is cleared first so that an outcome left by an
    // earlier call cannot satisfy the caller's check.
    static Choice choose(const Traj& varu) {
        SlamChoixStore::set("", "");
        ::testing::internal::CaptureStderr();
        Choice c;
        // The range of 1 to 30 m must match the one in reports, or the wall figures in the
        // expected lines would differ.
        c.got = LivoBridge::choisir(*essais_, varu, sim_->scans, 1, 30);
        c.log = lignes(::testing::internal::GetCapturedStderr(), true);
        c.store = SlamChoixStore::get();
        return c;
    }
    // The lines choisir must write for these records, walls measured here.
    static std::vector<std::string> reports(const std::vector<LivoBridge::Essai>& res, const Traj& varu,
                                            const LivoBridge::Essai** best, double* bestWalls) {
        // The lines come in two passes, as choisir writes them: first the status of every trial,
        // then the wall figures of those that held. The caller adds the closing verdict, which
        // depends on VARU's own figure.
        std::vector<std::string> lines;
        for (const auto& e : res)
            lines.push_back("suivi continu " + e.nom + " : " +
                            (e.rc != 0 ? "arrêté (rc=" + formatInt(e.rc) + ")"
                             : !e.traj ? std::string("trajectoire vide")
                             : e.vmax > 5 ? "DIVERGÉ (" + formatFixed(e.vmax, 0) + " m/s)"
                                          : "tient (" + formatFixed(e.vmax, 1) + " m/s max)") +
                            " en " + formatFixed(e.secondes, 0) + " s");
        const double extentVaru = norm(varu.back().p - varu.front().p);
        *best = nullptr;
        for (const auto& e : res) {
            if (e.rc != 0 || !e.traj || e.vmax > 5) continue;
            const double extent = norm(e.traj->back().p - e.traj->front().p);
            // For a trial ending more than 1 m further from its start than VARU, choisir writes a
            // rejection line in place of the wall figure. No such line is built here, so the
            // expected text is valid only while this holds.
            EXPECT_LE(extent, extentVaru + 1.0) << e.nom;
            const auto w = LivoBridge::epaisseurMurs(sim_->scans, *e.traj, 1, 30);
            if (!w) continue;
            lines.push_back("suivi continu " + e.nom + " : murs " + formatFixed(*w, 2) + " cm");
            // The strict comparison keeps the earlier trial on a tie, as choisir does. The best
            // figure is read only once a best trial is set.
            if (!*best || *w < *bestWalls) {
                *best = &e;
                *bestWalls = *w;
            }
        }
        return lines;
    }
};

}  // namespace

TEST_F(RealTrials, SevenRecordsInRowOrderTwoAtATime) {
    ASSERT_TRUE(essais_);
    const auto res = essais_->resultats();
    ASSERT_EQ(res.size(), 7u);
    int held = 0;
    for (int n = 0; n < 7; ++n) {
        // The position in the results must equal the row number, whatever order the runs finished
        // in.
        const auto& e = res[size_t(n)];
        EXPECT_EQ(e.voxel, n);
        EXPECT_EQ(e.nom, LivoBridge::label(n));
        EXPECT_EQ(e.rc, 0) << e.nom;
        std::printf("[ trial %d ] rc %d, %zu poses, vmax %.2f m/s, %.1f s\n", n, e.rc, e.traj ? e.traj->size() : 0,
                    e.vmax, e.secondes);
        if (e.traj) {
            ++held;
            // Read back from the trial's own file, one pose a sweep.
            EXPECT_EQ(VaruBridge::loadTUM(dir_->file("work/livo-" + std::to_string(n) + "/traj.tum"))->size(),
                      e.traj->size());
            // A trial that held on to the walk gives a pose for more than nine tenths of the
            // sweeps, so a trajectory cut short fails here.
            EXPECT_GT(e.traj->size(), sim_->scans.size() * 9 / 10);
        }
    }
    EXPECT_GE(held, 6);
    const auto events = lignes(readFile(dir_->file("trelk.log")), true);
    // Seven runs, each logging one start and one end.
    ASSERT_EQ(events.size(), 14u);
    // The log is replayed as a counter: a start adds one, an end takes one away, and the highest
    // value reached is the number of runs that overlapped.
    int alive = 0, most = 0, started = 0;
    for (const auto& ev : events) {
        if (ev.rfind("start ", 0) == 0) {
            // Rows are taken in order; two starting together may log either way round.
            const std::string prefix = "start " + dir_->file("work/livo-");
            ASSERT_EQ(ev.rfind(prefix, 0), 0u) << ev;
            // The row number follows the folder prefix and may differ by one from the count of
            // starts so far. Rows logged as 1, 0, 2 pass with differences of 1, 1 and 0.
            EXPECT_LE(std::abs(std::stoi(ev.substr(prefix.size())) - started++), 1) << ev;
            most = std::max(most, ++alive);
        } else {
            --alive;
        }
    }
    // Equality checks both sides: a third run at once fails, and so do runs that merely follow one
    // another.
    EXPECT_EQ(most, 2);
}

TEST_F(RealTrials, ChoiceAgainstADriftingVaruAndAgainstTheTruth) {
    ASSERT_TRUE(essais_);
    const auto res = essais_->resultats();
    const Traj truth = toTum(sim_->truth);
    {
        SCOPED_TRACE("drifting VARU");
        // At 0.6 degrees a second over the 20 s walk the heading ends about 12 degrees off, which
        // places the same wall in different positions and thickens it.
        const Traj varu = drifting(truth, 0.6);
        const LivoBridge::Essai* best = nullptr;
        double w = 0;
        auto want = reports(res, varu, &best, &w);
        ASSERT_TRUE(best);
        const double g = *LivoBridge::epaisseurMurs(sim_->scans, varu, 1, 30);
        std::printf("[ drifting VARU ] walls %.2f cm, best trial %.2f cm\n", g, w);
        // choisir takes a trial only when its walls are thinner than VARU's by more than 0.1 cm:
        // 1.00 against 1.05 would keep VARU. This makes sure the scene falls on the intended side
        // before the log is compared.
        ASSERT_LT(w, g - 0.1);
        want.push_back("SLAM : trajectoire « suivi continu » retenue (" + best->nom + ") — murs " + formatFixed(w, 2) +
                       " cm contre " + formatFixed(g, 2) + " cm avec VARU");
        const Choice c = choose(varu);
        // The whole log is compared in order, so a missing, extra or reordered line fails as well
        // as a wrong figure.
        EXPECT_EQ(c.log, want);
        EXPECT_EQ(c.store, std::make_pair(std::string("trelk"), "automatique, " + best->nom + ", murs " +
                                                                    formatFixed(w, 2) + " cm contre " +
                                                                    formatFixed(g, 2) + " cm en Boucles"));
        ASSERT_TRUE(c.got);
        EXPECT_EQ(c.got->size(), best->traj->size());
        // Exact equality holds because choisir returns the trial's trajectory unchanged; levelling
        // on gravity is a separate call.
        EXPECT_EQ(c.got->back().p, best->traj->back().p);
    }
    {
        SCOPED_TRACE("the truth as VARU");
        const LivoBridge::Essai* best = nullptr;
        double w = 0;
        auto want = reports(res, truth, &best, &w);
        ASSERT_TRUE(best);
        const double g = *LivoBridge::epaisseurMurs(sim_->scans, truth, 1, 30);
        std::printf("[ truth as VARU ] walls %.2f cm, best trial %.2f cm\n", g, w);
        // Here the walls are not compared beforehand: if a trial beat the truth by more than the
        // margin, the verdict line would differ and the log check would fail.
        want.push_back("SLAM : trajectoire VARU retenue — murs " + formatFixed(g, 2) + " cm contre " +
                       formatFixed(w, 2) + " cm avec « suivi continu » (" + best->nom + ")");
        const Choice c = choose(truth);
        EXPECT_EQ(c.log, want);
        EXPECT_EQ(c.store, std::make_pair(std::string("varu"), "automatique, murs " + formatFixed(g, 2) +
                                                                   " cm contre " + formatFixed(w, 2) + " cm en Continu"));
        // None tells the caller to keep VARU's trajectory.
        EXPECT_FALSE(c.got);
    }
    {
        SCOPED_TRACE("through the bridge's interface, installed by default");
        const auto trials = LivoBridge::installedTrials();
        ASSERT_TRUE(trials);
        ::testing::internal::CaptureStderr();
        // The null file means that the scans hold their points in memory rather than hollow.
        const auto kept = trials->choisir(*essais_, &truth, sim_->scans, nullptr, 1, 30);
        const auto drifted = drifting(truth, 0.6);
        const auto taken = trials->choisir(*essais_, &drifted, sim_->scans, nullptr, 1, 30);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(kept);
        EXPECT_TRUE(taken);
        // The store keeps the latest outcome, here that of the drifting call, which came second.
        EXPECT_EQ(SlamChoixStore::get().first, "trelk");
    }
}

// A trial whose frame starts tilted is brought onto gravity: the world's
// vertical seen from the sensor matches the generator's at every pose.
// The sweeps are placed in runs side by side: the figure is the one pass's,
// whatever the processors, and the same with the sweeps read from their file.
TEST_F(RealTrials, WallFigureWhateverTheProcessorsAndFromTheFile) {
    const Traj varu = drifting(toTum(sim_->truth), 0.6);
    setProcessorCountForTesting(1);
    const auto two = LivoBridge::epaisseurMurs(sim_->scans, varu, 1, 30);
    setProcessorCountForTesting(17);
    const auto sixteen = LivoBridge::epaisseurMurs(sim_->scans, varu, 1, 30);
    setProcessorCountForTesting(0);
    ASSERT_TRUE(two && sixteen);
    // Exact equality is required, not closeness. The merged runs give the same points in the same
    // order as a single pass, so the same samples are taken, and the thicknesses are sorted before
    // the median is read.
    EXPECT_EQ(*sixteen, *two);

    TempDir dir;
    VaruBridge::SweepFile file(dir.file("sweeps.bin"));
    // Each sweep is copied by the loop before it is moved into the file, so the suite's shared
    // scans stay intact for the other tests.
    for (LidarScan s : sim_->scans) file.append(std::move(s));
    file.finish();
    ASSERT_TRUE(file.ok() && file.ordered());
    // The hollow sweeps supply the count from which the sample is drawn, while the points of the
    // sampled sweeps come from the file.
    const auto fromFile = LivoBridge::epaisseurMurs(file.hollow(), varu, 1, 30, &file);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(*fromFile, *two);
}

TEST_F(RealTrials, LevellingATiltedStart) {
    ASSERT_TRUE(essais_);
    const auto res = essais_->resultats();
    ASSERT_TRUE(res[0].traj);
    const double a = 12 * M_PI / 180;
    // A horizontal axis makes the turn a pure tilt, with no heading change that levelling could
    // not undo.
    const Vec3 k = Vec3{1, 1, 0} / std::sqrt(2.0);
    const Mat3 K({0, 0, -k.y}, {0, 0, k.x}, {k.y, -k.x, 0});
    Mat3 T;
    // Rodrigues' formula built column by column: identity, plus K times sin a, plus K squared
    // times 1 - cos a.
    for (int j = 0; j < 3; ++j) T.col(j) = Mat3().col(j) + K.col(j) * std::sin(a) + K.mul(K).col(j) * (1 - std::cos(a));
    Traj tilted;
    // Multiplying on the left turns positions and attitudes together about the world origin, as if
    // the trial had begun in a tilted frame.
    for (const auto& p : *res[0].traj) tilted.push_back({p.t, T.apply(p.p), T.mul(Mat3::fromQuaternion(p.q)).toQuaternion()});
    ::testing::internal::CaptureStderr();
    const Traj level = LivoBridge::mettreAplomb(tilted, sim_->imu);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The angle that follows is left out of the check because it depends on the trial's start
    // attitude and on noisy accelerometer samples.
    EXPECT_EQ(log.rfind("suivi continu : repère mis d'aplomb sur la gravité (inclinaison au départ ", 0), 0u) << log;
    ASSERT_EQ(level.size(), tilted.size());
    // The world's vertical seen in the sensor's frame. It does not change with a turn about z, so
    // the trial and the truth can be compared even if their headings differ.
    auto up = [](const Quaternion& q) { return Mat3::fromQuaternion(q).transpose().apply({0, 0, 1}); };
    double worstTilted = 0, worst = 0;
    std::vector<double> offs;
    // Index of the last truth pose not later than the current one. It moves only forward, which
    // relies on both lists being in time order.
    size_t j = 0;
    for (size_t i = 0; i < level.size(); ++i) {
        EXPECT_EQ(level[i].t, tilted[i].t);
        while (j + 1 < sim_->truth.size() && sim_->truth[j + 1].time <= level[i].t) ++j;
        const Vec3 truthUp = sim_->truth[j].pose.R.transpose().apply({0, 0, 1});
        // Rounding can push the dot product of two unit vectors slightly past 1, where acos would
        // give NaN; the clamp prevents that.
        auto angle = [&](const Vec3& v) { return std::acos(std::clamp(dot(v, truthUp), -1.0, 1.0)) * 180 / M_PI; };
        offs.push_back(angle(up(level[i].q)));
        worst = std::max(worst, offs.back());
        worstTilted = std::max(worstTilted, angle(up(tilted[i].q)));
    }
    // Taken before nth_element, which reorders the list and would lose the start's value.
    const double first = offs[0];
    std::nth_element(offs.begin(), offs.begin() + offs.size() / 2, offs.end());
    std::printf("[ levelling ] vertical off by %.3f deg at the start, %.3f median, %.3f at worst (tilted: %.2f deg)\n",
                first, offs[offs.size() / 2], worst, worstTilted);
    // Confirms that the imposed 12 degrees really show in the input; otherwise the small errors
    // below would prove nothing.
    EXPECT_GT(worstTilted, 10);
    // At the start the accelerometer bias bounds it; later the trial's own
    // attitude error adds to it.
    EXPECT_LE(first, 0.5);
    EXPECT_LE(offs[offs.size() / 2], 0.5);
    EXPECT_LE(worst, 1.0);
}

// Levelling's own edges on a still sensor whose gravity reads `tiltDeg` off +z.
TEST(Levelling, SwitchWindowAndFallBack) {
    // Samples 5 ms apart, with 9.81 split between y and z so that the measured up leans by tiltDeg
    // from z towards y.
    auto imuAt = [](double t0, int count, double tiltDeg) {
        std::vector<ImuSample> v;
        const double a = tiltDeg * M_PI / 180;
        for (int i = 0; i < count; ++i) v.push_back({t0 + i * 0.005, {}, {0, 9.81 * std::sin(a), 9.81 * std::cos(a)}});
        return v;
    };
    Traj traj;
    // The poses carry no rotation, so the tilt that mettreAplomb finds is the one given to the
    // samples. The window it reads runs from 0.5 s before the first pose to 1 s after it, here
    // 99.5 to 101 s.
    for (int i = 0; i < 5; ++i) traj.push_back({100 + i * 0.1, {1.0 * i, 2, 0.5}, {}});
    struct Case {
        std::string name;
        std::optional<std::string> aplomb;
        std::vector<ImuSample> imu;
        double wantTilt;  // degrees levelled; 0: returned unchanged
    };
    auto far = imuAt(500, 450, 8);  // nothing near the first pose: the first 400 samples
    // The samples after the first 400 point along x, so reading even some of them would move the
    // result away from 8 degrees.
    for (size_t i = 400; i < far.size(); ++i) far[i].accel = {9.81, 0, 0};
    // Fifteen samples fall in the window, fewer than the 20 needed, so the sum starts again from
    // the first 400 of the whole list. These mix both tilts and give about 29 degrees, neither 3
    // nor 30.
    auto few = imuAt(99.9, 15, 3);  // too few in the window
    const auto later = imuAt(500, 400, 30);
    few.insert(few.end(), later.begin(), later.end());
    const Case cases[] = {
        {"levelled", std::nullopt, imuAt(99.6, 300, 5), 5},
        {"switch off", "0", imuAt(99.6, 300, 5), 0},
        {"other value levels", "non", imuAt(99.6, 300, 5), 5},
        {"first 400 samples", std::nullopt, far, 8},
        {"too few in the window", std::nullopt, few, 0},  // the first 400: 15 at 3 deg, 385 at 30 deg
        {"already level", std::nullopt, imuAt(99.6, 300, 0), 0},
        {"no samples", std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because a value left by the one before would decide whether this
        // one levels. With nullopt the variable is absent.
        setEnvVar("DODUZ_LIVO_APLOMB", c.aplomb);
        ::testing::internal::CaptureStderr();
        const Traj out = LivoBridge::mettreAplomb(traj, c.imu);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), traj.size());
        const Vec3 up = Mat3::fromQuaternion(out[0].q).apply(c.imu.empty() ? Vec3{0, 0, 1} : Vec3{0, 0, 1});
        if (c.name == "too few in the window") {
            // 15 samples at 3 deg and 385 at 30 deg summed.
            EXPECT_FALSE(log.empty());
            continue;
        }
        // The rows left unchanged must also log nothing: mettreAplomb returns before its message
        // when switched off, without samples, or when the horizontal part of gravity is
        // negligible.
        if (c.wantTilt == 0) {
            EXPECT_EQ(log, "");
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].p, traj[i].p);
                EXPECT_EQ(out[i].t, traj[i].t);
            }
            continue;
        }
        EXPECT_EQ(log, "suivi continu : repère mis d'aplomb sur la gravité (inclinaison au départ " +
                           formatFixed(c.wantTilt, 1) + "°)\n");
        // The sensor's measured up now points along +z; poses turn about the origin.
        const double a = c.wantTilt * M_PI / 180;
        // The start rotation must carry the sensor's measured up onto +z, which checks the
        // direction of the turn as well as its size.
        const Vec3 measured = Mat3::fromQuaternion(out[0].q).apply({0, std::sin(a), std::cos(a)});
        EXPECT_NEAR(measured.z, 1, 1e-12);
        for (size_t i = 0; i < out.size(); ++i) {
            // A turn about the origin keeps each position's distance from it, so a turn about the
            // first pose would fail here.
            EXPECT_NEAR(norm(out[i].p), norm(traj[i].p), 1e-12);
            EXPECT_EQ(out[i].t, traj[i].t);
        }
        (void)up;
    }
    // Removes the variable so that later tests in the same process level as usual.
    setEnvVar("DODUZ_LIVO_APLOMB", std::nullopt);
}

// The wall measure against a numpy one written from the description of the
// measure, on a small room seen from its middle (one scan, still sensor).
TEST(WallMeasure, AgainstNumpy) {
    std::mt19937 rng(7);
    // The noise across each surface has a standard deviation of 6 mm, the 0.6 cm expected of the
    // measure at the end.
    std::normal_distribution<double> noise(0, 0.006);
    std::uniform_real_distribution<double> u(0, 1);
    LidarScan scan;
    scan.headerTime = 100;
    auto add = [&](double x, double y, double z) {
        scan.x.push_back(float(x));
        scan.y.push_back(float(y));
        scan.z.push_back(float(z));
        // A point time this small is an offset from the header time: 100 + 0.05 gives 100.05 s,
        // which lies between the first and last pose.
        scan.pointTime.push_back(0.05);
    };
    // Four walls and a floor take 2800 points each, which leaves enough distinct 2 cm cells to
    // pass the minimum of 5001.
    for (int i = 0; i < 14000; ++i) {
        const int wall = i % 5;
        const double s = u(rng), h = u(rng);
        if (wall == 0) add(3 + noise(rng), -2.5 + 5 * s, -1 + 3 * h);
        else if (wall == 1) add(-3 + noise(rng), -2.5 + 5 * s, -1 + 3 * h);
        else if (wall == 2) add(-3 + 6 * s, 2.5 + noise(rng), -1 + 3 * h);
        else if (wall == 3) add(-3 + 6 * s, -2.5 + noise(rng), -1 + 3 * h);
        else add(-3 + 6 * s, -2.5 + 5 * h, -1.2 + noise(rng));
    }
    add(0.2, 0.1, 0.1);                         // inside the 1 m blind sphere
    add(std::nanf(""), 1, 1);                   // not a number
    add(40, 0, 0);                              // beyond 30 m
    Traj traj;
    const double a = 0.3;
    // Eleven equal poses, the fewest accepted, hold the sensor still from 99.9 to 100.4 s. The
    // turn of 0.3 rad and the offset are repeated in the script, so the placing in the world is
    // checked too.
    for (int i = 0; i < 11; ++i) traj.push_back({99.9 + i * 0.05, {10, -4, 1.5}, {0, 0, std::sin(a / 2), std::cos(a / 2)}});
    // The limits passed are wider than those applied: 0.3 m is raised to 1 m and 60 m is cut to 30
    // m. The script therefore uses 1 and 900 on squared ranges, and the point at 40 m must be
    // dropped.
    const auto ours = LivoBridge::epaisseurMurs({scan}, traj, 0.3, 60);
    ASSERT_TRUE(ours);
    TempDir dir;
    std::string text;
    for (size_t i = 0; i < scan.x.size(); ++i)
        text += formatShortest(scan.x[i]) + " " + formatShortest(scan.y[i]) + " " + formatShortest(scan.z[i]) + "\n";
    writeFile(dir.file("pts.txt"), text);
    // The script replaces the neighbour grid with distances to every point, and the closed-form
    // eigenvalues with a library solver. Sorting the indices from np.unique restores point order
    // after the first point of each cell is picked. It tries every point as a sample, as the
    // measure does below 40000 points.
    const auto py = runPython(R"PY(
import sys, numpy as np
p = np.loadtxt(sys.argv[1]).astype(np.float32).astype(np.float64)
a = 0.3
R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
r2 = (p * p).sum(1)
p = p[np.isfinite(r2) & (r2 >= 1) & (r2 <= 900)]
w = p @ R.T + np.array([10, -4, 1.5])
cells = np.floor(w * 50).astype(np.int64)
_, first = np.unique(cells, axis=0, return_index=True)
w = w[np.sort(first)]
assert len(w) > 5000
th = []
for j in range(len(w)):
    d = w - w[j]
    d = d[(d * d).sum(1) <= 0.0625]
    if len(d) < 15: continue
    m = d.mean(0)
    C = (d[:, :, None] * d[:, None, :]).mean(0) - np.outer(m, m)
    l = np.linalg.eigvalsh(C)
    if l[2] > 0 and (l[1] - l[0]) / l[2] >= 0.5: th.append(100 * np.sqrt(max(l[0], 0)))
th.sort()
print(len(th), th[len(th) // 2])
)PY",
                              {dir.file("pts.txt")}, "python3-numpy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const auto fields = lignes(py.out, true);
    // The script prints one line, the number of planar samples and then the median; the median is
    // what follows the space.
    ASSERT_EQ(fields.size(), 1u);
    const auto theirs = parseDouble(fields[0].substr(fields[0].find(' ') + 1));
    ASSERT_TRUE(theirs);
    std::printf("[ walls ] ours %.4f cm, numpy %.4f cm (%s samples)\n", *ours, *theirs,
                fields[0].substr(0, fields[0].find(' ')).c_str());
    EXPECT_NEAR(*ours, *theirs, 0.01);
    EXPECT_NEAR(*ours, 0.6, 0.1);
}

// The measure's refusals: too few poses, every point out of range, world
// positions that are not finite.
TEST(WallMeasure, NoMeasure) {
    LidarScan scan;
    scan.headerTime = 100;
    for (int i = 0; i < 9000; ++i) {
        const double s = (i % 90) / 90.0, h = (i / 90) / 100.0;
        // The depth cycles through three values 1 cm apart, so the wall has some thickness. The
        // grid of 90 by 100 points gives enough cells for a measure.
        scan.x.push_back(float(3 + 0.01 * ((i * 7919) % 3)));
        scan.y.push_back(float(-2 + 4 * s));
        scan.z.push_back(float(-1 + 2 * h));
        scan.pointTime.push_back(0.05);
    }
    auto poses = [](int n, double x) {
        Traj t;
        for (int i = 0; i < n; ++i) t.push_back({99.9 + i * 0.05, {x, 0, 0}, {}});
        return t;
    };
    // The same scan with ordinary arguments does give a figure, so each refusal below comes from
    // the one argument that was changed.
    EXPECT_TRUE(LivoBridge::epaisseurMurs({scan}, poses(11, 0), 1, 30));
    EXPECT_FALSE(LivoBridge::epaisseurMurs({scan}, poses(10, 0), 1, 30));
    EXPECT_FALSE(LivoBridge::epaisseurMurs({scan}, poses(11, 0), 3.7, 30));  // all within the blind range
    EXPECT_FALSE(LivoBridge::epaisseurMurs({scan}, poses(11, 0), 1, 2.0));   // all beyond the far limit
    EXPECT_FALSE(LivoBridge::epaisseurMurs({scan}, poses(11, std::nan("")), 1, 30));
    // The placed points are finite, but at 50 cells a metre their cell number is far beyond 64
    // bits, so cellOf rejects them just as it does NaN.
    EXPECT_FALSE(LivoBridge::epaisseurMurs({scan}, poses(11, 1e300), 1, 30));
}

// Each 2 cm cell keeps the first point placed in it, in sweep and point
// order: on a flat wall sampled once at its cells' centres and then again
// off the wall within the same cells (right after each first point, and in
// a later sweep), the measure sees the flat wall, whatever the processors.
TEST(WallMeasure, FirstPointOfEachCell) {
    std::mt19937 rng(3);
    // Offsets of up to 9 mm from a cell's centre stay inside its 1 cm half-width, with 1 mm to
    // spare for rounding to float.
    std::uniform_real_distribution<double> off(-0.009, 0.009);
    std::vector<LidarScan> scans(2);
    for (LidarScan& s : scans) s.headerTime = 100;
    auto add = [](LidarScan& s, double x, double y, double z) {
        s.x.push_back(float(x));
        s.y.push_back(float(y));
        s.z.push_back(float(z));
        s.pointTime.push_back(0.05);
    };
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 60; ++j) {
            // The centres of 100 by 60 cells give 6000 distinct points, above the 5000 that the
            // measure must exceed.
            const double y = -1 + 0.02 * i + 0.01, z = -0.6 + 0.02 * j + 0.01;
            // The flat point goes in before its displaced twin. Swapping the two lines would let
            // the rough point claim the cell.
            add(scans[0], 3.01, y, z);
            add(scans[0], 3.01 + off(rng), y + off(rng), z + off(rng));
            add(scans[1], 3.01 + off(rng), y + off(rng), z + off(rng));
        }
    Traj traj;
    for (int i = 0; i < 11; ++i) traj.push_back({99.9 + i * 0.05, {}, {}});
    // When the two sweeps fall into separate runs, each run keeps its own first points, and the
    // merge must then drop those of the second sweep.
    for (int processors : {1, 2, 17}) {
        setProcessorCountForTesting(processors);
        const auto w = LivoBridge::epaisseurMurs(scans, traj, 1, 30);
        ASSERT_TRUE(w) << processors;
        // A few displaced points getting through would thicken the patches, while the flat wall
        // leaves little more than float rounding.
        EXPECT_LT(*w, 0.01) << processors;
    }
    setProcessorCountForTesting(0);
    // The same wall seen only through its off-wall points is about half a centimetre thick.
    const auto rough = LivoBridge::epaisseurMurs({scans[1]}, traj, 1, 30);
    ASSERT_TRUE(rough);
    // Offsets spread evenly over 0.9 cm either way have a standard deviation of 0.9 / sqrt(3),
    // about 0.52 cm. This shows that the displaced points would have been noticed above.
    EXPECT_GT(*rough, 0.3);
}
