/*
 * Runs an odometry tool over lidar sweeps and IMU samples and turns the trajectory it writes into
 * a point cloud. VaruRun::run takes the stages in a fixed order, each leaving members that the
 * next ones read: screening, feed files, trials, main run, comparison runs, guards, repairs,
 * choice, cloud. A runner that exits with an error or a trajectory that fails its guards hands
 * over to the trials, when there are some; other fatal failures are logged and give none.
 * Stations, the stage shown and phase timings are process-wide state.
 */
#include "engine/extraction/varu_bridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstring>
#include <exception>
#include <memory>

#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/extraction/drift_restitch.h"
#include "engine/extraction/extraction_times.h"
#include "engine/extraction/feed_files.h"
#include "engine/extraction/pose_checks.h"
#include "engine/extraction/reproject.h"
#include "engine/extraction/stair_restitch.h"
#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/tail_stitch.h"
#include "engine/extraction/trajectory_choice.h"
#include "engine/extraction/trials.h"
#include "engine/extraction/varu_config.h"
#include "engine/extraction/varu_guards.h"
#include "engine/extraction/varu_runner.h"
#include "engine/extraction/vertical_restitch.h"
#include "engine/core/common/work_folder.h"

namespace talvex::VaruBridge {

namespace {

// A cloud must have more points than this: 10000 is refused, 10001 passes. The same limit serves
// VARU's cloud and the one made from a trial.
constexpr int64_t kPoorCloud = 10000;

std::vector<TrajPose> toTrajectory(const std::vector<TumPose>& traj) {
    std::vector<TrajPose> out;
    out.reserve(traj.size());
    for (const TumPose& p : traj) out.push_back({p.t, SE3{Mat3::fromQuaternion(p.q), p.p}});
    return out;
}

// Joins the trials, then keeps (and names) or removes the work folder, on
// every way out of a run.
struct RunEnd {
    // The WorkFolder is declared before this object in run(), so it is destroyed after it: the
    // trials have ended before the folder holding their feed files can go.
    WorkFolder& folder;
    bool keepFlag = false;
    std::shared_ptr<LivoBridge::Essais> essais;
    ~RunEnd() {
        // An exception leaving a destructor would end the program, so a trial's failure is dropped
        // here.
        try {
            if (essais) essais->attendre();
        } catch (...) {
        }
        if (keepFlag) {
            folder.keep();
            elog("VARU: entrées conservées dans " + folder.path());
        }
    }
};

// A file that is missing, unreadable or not valid UTF-8 counts as having no such line, so its
// absence never triggers a comparison run.
bool hasNonBlankLine(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text) || !isValidUtf8(text)) return false;
    for (const std::string& line : lignes(text, true))
        if (line.find_first_not_of(" \t") != std::string::npos) return true;
    return false;
}

// Taken by the clock and by lastRunTimings, so that a reader on another thread copies consistent
// figures while a run adds to them.
std::mutex gTimingsMutex;
RunTimings gTimings;

// Adds the seconds since the last mark to one phase.
class PhaseClock {
public:
    // Creating the clock zeroes the shared timings, so they describe the latest run even when it
    // stops early.
    PhaseClock() { std::lock_guard lock(gTimingsMutex); gTimings = {}; }
    // The argument selects the field to add to. Everything since the previous mark is charged to
    // it: settling the profile, starting the trials and preparing the configuration have no mark
    // of their own and so count in the runner phase.
    void mark(double RunTimings::*phase) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(gTimingsMutex);
        gTimings.*phase += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// For the log only; the comparison itself uses the raw value, and a residual that is not finite
// prints as -1.0.
std::string residual(double cm) { return std::isfinite(cm) ? formatFixed(cm, 1) : std::string("-1.0"); }

// The SLAM stage as the window shows it, with the trial under way while trials run ("slam|essai 3/7").
void showSlamStage(LivoBridge::Essais* essais) {
    std::string stage = "slam";
    if (essais) {
        const auto c = essais->compte();
        // The count appears only between the first start and the last end. Essais that do not
        // count report a total of 0 and leave the plain stage name.
        if (c.total > 0 && c.commences > 0 && c.termines < c.total)
            stage += "|essai " + formatInt(std::min(c.commences, c.total)) + "/" + formatInt(c.total);
    }
    // This is called for each runner progress report and each wait of 200 ms, so the stage is set
    // only when its text changes.
    if (Progress::stage() != stage) Progress::setStage(stage);
}

}  // namespace

RunTimings lastRunTimings() {
    std::lock_guard lock(gTimingsMutex);
    return gTimings;
}

// The three are cleared together so that rows or a colour flag never stay behind without their
// stations. It runs at the start and again just before new stations are read.
void clearStations() {
    StationStore::set({});
    StationStore::setRows({});
    StationStore::setColored(false);
}
namespace {

// One run of the bridge: its inputs and what its stages hand on.
class VaruRun {
public:
    // Most arguments are kept as references or pointers, not copied, so they must outlive the
    // object; run() below uses it as a temporary within one expression, which satisfies this.
    VaruRun(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu, const std::string& tool,
            double minRange, double maxRange, bool denoise, bool restitch,
            const std::function<void(double)>& onProgress, std::vector<LidarScan>* spendable, const SweepFile* file)
        : scans_(scans),
          imu_(imu),
          tool_(tool),
          minRange_(minRange),
          maxRange_(maxRange),
          denoise_(denoise),
          restitch_(restitch),
          onProgress_(onProgress),
          spendable_(spendable),
          file_(file) {}

    std::optional<Result> run() {
        // 1-2. The sweeps.
        screenSweeps();
        // Tested before the work folder exists, so this exit leaves nothing to clean up.
        if (kept().empty()) {
            elog("VARU: aucun scan non vide");
            return std::nullopt;
        }

        // 3-4. A private work folder and the feed files.
        WorkFolder folder("varu-");
        RunEnd end{folder, envIs("DODUZ_VARU_KEEP", "1"), nullptr};
        if (!folder.ok()) {
            // Without a folder there is nothing to keep, and the log must not announce one.
            end.keepFlag = false;
            elog(std::string("VARU: ") + std::strerror(errno));
            return std::nullopt;
        }
        work_ = folder.path();
        if (!writeFeedFiles()) return std::nullopt;

        // 5-7. Configuration source, ranges, stations mode.
        if (!settleProfile()) return std::nullopt;

        // 8-9. Trials beside the runner, and the default choice.
        trials_ = LivoBridge::installedTrials();
        // In stations mode no trial starts; essais_ then stays null, which turns the later waiting
        // and choosing steps into no-ops.
        if (!stationsMode_ && trials_) end.essais = trials_->lancer(work_);
        essais_ = end.essais.get();
        // The trials hold on to the list kept() returns, so onFile_ and screening_ must not be
        // reassigned from here on. settleProfile has made its last change to onFile_ by now, and
        // `end` joins the trials before the members are destroyed.
        if (essais_) trials_->mesurerEnChemin(*essais_, kept(), file_, minRange_, maxRange_);
        showSlamStage(essais_);
        // VARU is recorded as the choice up front, so the store is right even when no trial gets
        // to be compared.
        SlamChoixStore::set("varu", "");

        // 10-11. Runner settings and configuration.
        configure();

        // 12-13. Main run.
        const std::optional<int> rc = runMain();
        // A runner that could not be started ends the run at once; only one that ran and returned
        // a non-zero status falls back to the trials.
        if (!rc) return std::nullopt;
        if (*rc != 0) return fallBackToTrials();

        // 14-15. Comparison runs.
        if (stationsMode_ && !userRunnerSettings().degenFrac && !envIs("DODUZ_VARU_DOUBLE", "0") &&
            hasNonBlankLine(out_ + ".degen.txt"))
            compareGuardOff();
        // stationsMode_ has opposite values in the two conditions, so at most one comparison run
        // takes place.
        if (fine_ && !stationsMode_ && !envIs("DODUZ_VARU_DOUBLE_CAP", "0")) compareHeading();
        clock_.mark(&RunTimings::comparison);
        ExtractionTimes::mark("comparison runs", runnerCpu_);

        // 16-19. The trajectory read back, its guards and stations.
        std::optional<std::vector<TumPose>> traj = readGuarded();
        if (!traj) return fallBackToTrials();

        // 20-24. Repairs.
        repair(*traj);
        clock_.mark(&RunTimings::repairs);
        ExtractionTimes::mark("repairs");

        // 25. A better trial replaces VARU's trajectory.
        chooseTrial(*traj);
        Progress::setStage("cloud");
        clock_.mark(&RunTimings::trials);

        // 26. The cloud.
        return makeCloud(std::move(*traj));
    }

private:
    void progress(double p) const {
        if (onProgress_) onProgress_(p);
    }
    // With a file, this list is hollow: it carries the sweeps without their points, which is why
    // callers pass file_ along with it. Without one, it is the screening's own list.
    const std::vector<LidarScan>& kept() const { return file_ ? onFile_ : screening_.kept(); }
    // The stations' passes read every kept sweep whole.
    const std::vector<LidarScan>& keptWhole() {
        // The first call loads the sweeps into memory and later calls reuse them, so the station
        // pipeline and the carving can share one read.
        if (!file_) return kept();
        if (readBack_.empty()) readBack_ = file_->loadKept();
        return readBack_;
    }

    void screenSweeps() {
        // For sweeps on file, header times and point counts are enough to screen, so no points are
        // loaded for it.
        screening_ = file_ ? screenSweepTimes(file_->allHeaderTimes(), file_->allCounts()) : screenScans(scans_);
        // Sweeps on file are held hollow but for the few the range statistics
        // read, until they are taken; every other stage reads the file.
        if (file_) onFile_ = file_->hollow(rangeStatsSweeps(file_->size()));
    }

    bool writeFeedFiles() {
        try {
            // Both branches leave scans.bin and imu.bin in the work folder, the names configure()
            // hands to the runner. Sweeps already on file are put in place rather than dumped from
            // memory.
            if (file_) {
                placeScansFile(*file_, work_ + "/scans.bin");
                dumpImu(imu_, work_);
            } else {
                dumpRaw(kept(), imu_, work_);
            }
        } catch (const std::exception& e) {
            elog(std::string("VARU: ") + e.what());
            return false;
        }
        progress(0.1);
        clock_.mark(&RunTimings::feedFiles);
        ExtractionTimes::mark("screening and feed files");
        return true;
    }

    // Must follow screening, whose kept sweeps give the range statistics, and precede configure(),
    // which dereferences source_ without a test.
    bool settleProfile() {
        source_ = findConfigSource(tool_);
        if (!source_) {
            elog("VARU: config introuvable (config-doduz / Resources/varu-config)");
            return false;
        }
        ranges_ = rangeStats(kept());
        // The statistics have been taken, so the few sweeps still holding points are replaced by
        // hollow ones and their memory is released.
        if (file_) onFile_ = file_->hollow();
        fine_ = fineProfileWanted(ranges_);
        if (!envIs("DODUZ_STATIONS_MODE", "0")) {
            const auto presses = getEnv("DODUZ_VARU_STATION_PRESSES");
            // Stations mode needs a non-empty list of presses; an empty variable counts as unset,
            // and DODUZ_STATIONS_MODE at 0 overrides both.
            stationsMode_ = presses && !presses->empty();
            if (stationsMode_) elog("VARU: amorce « stations » (odométrie sans optimisation globale ni recollage)");
        }
        return true;
    }

    // The trials still running are waited for with the stage kept current.
    void awaitTrials() const {
        while (essais_ && !essais_->attendre(std::chrono::milliseconds(200))) showSlamStage(essais_);
        showSlamStage(essais_);
    }

    // The best trial's cloud when VARU failed.
    std::optional<Result> fallBackToTrials() {
        if (!essais_ || !trials_) return std::nullopt;
        awaitTrials();
        Progress::setStage("choice");
        // The null trajectory tells the back end that there is nothing to compare with, so it
        // picks among the trials alone.
        auto chosen = trials_->choisir(*essais_, nullptr, kept(), file_, minRange_, maxRange_);
        if (!chosen) return std::nullopt;
        const std::vector<TumPose> level = trials_->mettreAplomb(*chosen, imu_);
        ExtractionTimes::mark("choice");
        Progress::setStage("cloud");
        PointCloud cloud = reproject(kept(), level, minRange_, maxRange_, denoise_, nullptr, file_);
        if (cloud.count() <= kPoorCloud) {
            elog("suivi continu : nuage reprojeté trop pauvre (" + formatInt(cloud.count()) + ")");
            return std::nullopt;
        }
        elog("suivi continu : " + formatInt(cloud.count()) + " points, " + formatInt((long long)level.size()) +
             " poses (VARU en échec)");
        return Result{std::move(cloud), toTrajectory(level)};
    }

    void configure() {
        (void)userRunnerSettings();  // the user's own values, before the engine writes any
        // Comes before the configuration and the first launch so that the guard's setting is in
        // place for both.
        settleDegenFrac();
        config_ = prepareConfiguration({*source_, work_, ranges_, fine_, screening_.sparseTotal, stationsMode_});
        ExtractionTimes::mark("configuration");
        scansBin_ = work_ + "/scans.bin", imuBin_ = work_ + "/imu.bin";
        // The runner's side files are named after this path, such as traj.tum.degen.txt.
        // Comparison runs write to other names in the same folder, so the first result survives
        // until one of them is adopted.
        out_ = work_ + "/traj.tum";
    }

    // The runner's exit status; none when it could not be started.
    std::optional<int> runMain() {
        // Passed to the runner by reference: a copy would record the failure time in itself and
        // leave errorTime() empty here.
        MainRunHandler handler(kept().size(), [&](double p) {
            showSlamStage(essais_);
            progress(p);
        });
        int rc = 0;
        try {
            rc = lancerFeeder(tool_, {scansBin_, imuBin_, config_, out_}, std::ref(handler), &runnerCpu_);
        } catch (const std::exception& e) {
            elog(std::string("VARU: ") + e.what());
            return std::nullopt;
        }
        clock_.mark(&RunTimings::runner);
        ExtractionTimes::mark("runner", runnerCpu_);
        // The main run's processor time has just been reported, so the count restarts and the
        // comparison runs report theirs alone.
        runnerCpu_ = 0;
        if (rc != 0) {
            elog("VARU: gorran rc=" + formatInt(rc));
            // Only for status 7 is the failure time seen by the handler matched against the
            // screened sweeps.
            if (rc == 7) noticeFailureTime(handler.errorTime(), screening_);
        }
        return rc;
    }

    // Stations mode: the run again with the degeneracy guard off, kept when it validates more turns.
    void compareGuardOff() {
        elog("VARU: trames dégénérées sautées — second calcul garde-fou coupé pour comparer");
        progress(0.8);
        // The setting reaches the runner through the environment. It is removed again below even
        // when the launch throws, so later launches do not inherit it.
        setEnvVar("DODUZ_VARU_DEGEN_FRAC", "0");
        int rc2 = -1;
        try {
            rc2 = lancerFeeder(tool_, {scansBin_, imuBin_, config_, work_ + "/traj_sansgarde.tum"}, guardOffLine,
                               &runnerCpu_);
        } catch (const std::exception&) {
            rc2 = -1;
        }
        setEnvVar("DODUZ_VARU_DEGEN_FRAC", std::nullopt);
        // Scores are read only after a successful second run; if either is missing, the guarded
        // result stays.
        const auto s1 = rc2 == 0 ? score(out_) : std::nullopt;
        const auto s2 = rc2 == 0 ? score(work_ + "/traj_sansgarde.tum") : std::nullopt;
        if (!s1 || !s2) {
            elog("VARU: second calcul indisponible (rc=" + formatInt(rc2) + ") — calcul avec garde-fou conservé");
            return;
        }
        // More validated turns win; on a tie the residual must be better by over 0.2 cm. With 5
        // turns each, 1.5 against 1.2 drops the guard (1.5 > 1.4), while 1.5 against 1.4 keeps it
        // (1.5 is not above 1.6).
        const bool unguarded =
            s1->valides < s2->valides || (s1->valides == s2->valides && s1->residu > s2->residu + 0.2);
        elog("VARU: garde-fou actif " + formatInt(s1->valides) + " tours validés (résidu " + residual(s1->residu) +
             " cm) · coupé " + formatInt(s2->valides) + " (" + residual(s2->residu) + " cm) → " +
             (unguarded ? "calcul SANS garde-fou retenu" : "calcul avec garde-fou conservé"));
        if (unguarded) adoptRunFiles(work_, "traj.tum", "traj_sansgarde.tum");
    }

    // Fine profile: a heading that drifts from the gyroscope's is computed again on a finer grid.
    void compareHeading() {
        const auto first = readRunTrajectories(out_, true).inUse();
        const auto e1 = first ? ecartCapGyro(*first, imu_) : std::nullopt;
        // A gap of exactly 5° still counts as consistent. When no gap can be measured, the next
        // test leaves too, because a second run could not be judged.
        if (e1 && *e1 <= 5) {
            elog("VARU: cap cohérent avec le gyroscope (écart max " + formatFixed(*e1, 1) + "° sur 5 s)");
            return;
        }
        if (!e1) return;
        elog("VARU: décrochage de cap " + formatFixed(*e1, 1) +
             "° sur 5 s (gyroscope) — second calcul grille fine 10 cm pour comparer");
        progress(0.8);
        try {
            // The finer grid goes into a copy, so config_ remains the configuration of the main
            // run.
            const std::string cap = makeHeadingCopy(config_, work_);
            const int rc3 = lancerFeeder(tool_, {scansBin_, imuBin_, cap, work_ + "/traj_cap.tum"},
                                         [](const std::string&) {}, &runnerCpu_);
            std::optional<double> e3;
            if (rc3 == 0) {
                const auto second = readRunTrajectories(work_ + "/traj_cap.tum", true).inUse();
                if (second) e3 = ecartCapGyro(*second, imu_);
            }
            if (rc3 == 0 && e3) {
                // The second run must gain more than 1.5°: from 8.0°, a result of 6.0° is adopted
                // (8.0 > 7.5) but 7.0° is not (8.0 is below 8.5).
                const bool better = *e1 > *e3 + 1.5;
                elog("VARU: cap — grille 25 cm : écart max " + formatFixed(*e1, 1) + "° · grille 10 cm : " +
                     formatFixed(*e3, 1) + "° → " + (better ? "calcul grille fine retenu" : "premier calcul conservé"));
                if (better) adoptRunFiles(work_, "traj.tum", "traj_cap.tum");
            } else {
                elog("VARU: second calcul (cap) indisponible (rc=" + formatInt(rc3) + ") — premier calcul conservé");
            }
        } catch (const std::exception& e) {
            // A failed comparison is not a failed extraction: the run goes on with the first
            // result.
            elog(std::string("VARU: second calcul (cap) impossible (") + e.what() + ") — premier calcul conservé");
        }
    }

    // The trajectory in use, none when it diverged or is too short; the
    // runner's stations are read beside it, and the odometry kept for the
    // tail of an optimised one.
    std::optional<std::vector<TumPose>> readGuarded() {
        RunTrajectories read = readRunTrajectories(out_, !stationsMode_);
        const auto& inUse = read.inUse();
        optimised_ = read.optimized.has_value();
        if (inUse && !inUse->empty() &&
            trajectoryDiverged(*inUse, read.odometry ? &*read.odometry : nullptr, screening_))
            return std::nullopt;
        // At least 11 poses are needed; 10 are treated like an empty trajectory.
        if (!inUse || inUse->size() < 11) {
            elog("VARU: trajectoire vide");
            return std::nullopt;
        }
        // A copy, so that it stays whole when the odometry is moved out of `read` below.
        std::vector<TumPose> traj = *inUse;
        clearStations();
        readStations(out_, traj);
        ExtractionTimes::mark("guards");
        // Kept only beside an optimised trajectory, since repair() uses it for nothing but
        // extending one.
        if (optimised_) odometry_ = std::move(read.odometry);
        return traj;
    }

    // Each step works on the result of the one before. The tail goes first so that the restitching
    // also covers the poses it adds; the stair step comes last and needs degenerate windows to
    // work on.
    void repair(std::vector<TumPose>& traj) {
        if (optimised_ && odometry_) traj = appendOdometryTail(traj, *odometry_, kept(), file_);
        progress(0.82);
        if (segmentRestitchWanted(restitch_, fine_)) traj = restitchSegments(kept(), traj, file_);
        if (verticalRestitchWanted(fine_)) traj = verticalRestitch(traj);
        const auto windows = readDegenWindows(out_);
        if (!windows.empty() && !stationsMode_ && stairRestitchWanted()) traj = stairRestitch(traj, imu_, windows);
    }

    void chooseTrial(std::vector<TumPose>& traj) {
        if (!essais_ || !trials_) return;
        awaitTrials();
        Progress::setStage("choice");
        // The repaired trajectory is what the trials are compared with. When none is chosen it
        // stays as it is, and only a trial's trajectory is levelled.
        if (auto chosen = trials_->choisir(*essais_, &traj, kept(), file_, minRange_, maxRange_))
            traj = trials_->mettreAplomb(*chosen, imu_);
        ExtractionTimes::mark("choice");
    }

    static StOptions stationOptions(double minRange, double maxRange) {
        StOptions options;
        // Reflections and colour are on unless their variable is exactly 0.
        options.reflections = !envIs("DODUZ_STATIONS_REFLETS", "0");
        options.colorize = !envIs("DODUZ_STATIONS_COULEUR", "0");
        // A size that is no finite number above 0 never reaches the cell arithmetic (logged).
        options.voxel = 0.01;
        if (auto v = getEnv("DODUZ_STATIONS_VOXEL")) {
            const auto x = parseDouble(*v);
            if (x && std::isfinite(*x) && *x > 0) options.voxel = *x;
            else elog("stations : DODUZ_STATIONS_VOXEL « " + *v + " » invalide → 0.01 m");
        }
        // The near limit has a floor of 0.1 m: 0.05 becomes 0.1, while 0.5 stays.
        options.minRange = std::max(0.1, minRange);
        options.maxRange = maxRange;
        return options;
    }

    // The station pipeline's cloud when the scan's presses make stations of
    // the walk (`traj` becomes its trajectory); none otherwise.
    std::optional<PointCloud> stationCloud(const std::string& scanDir, std::vector<TumPose>& traj) {
        const std::vector<double> presses = stReadPresses(scanDir);
        std::optional<PointCloud> cloud;
        const auto pipeline = installedStationPipeline();
        std::vector<StPose> poses;
        poses.reserve(traj.size());
        for (const TumPose& p : traj) poses.push_back({p.t, p.p, p.q});
        // The decision rests on the station rows stored by readGuarded, the presses and the
        // current poses. None or an empty list of windows leads to the ordinary re-projection.
        const auto stWindows = pipeline->applies(StationStore::rows(), presses, poses);
        if (stWindows && !stWindows->empty()) {
            elog("stations : chemin stations (" + formatInt((long long)stWindows->size()) + " tours, " +
                 formatInt((long long)presses.size()) + " appuis)");
            try {
                // Progress from 0 to 1 is mapped onto 0.6 to 0.97, so halfway gives 0.785 and the
                // end meets the 0.97 reported by makeCloud.
                StPipeline::Output o =
                    pipeline->run(keptWhole(), imu_, traj, *stWindows, scanDir, stationOptions(minRange_, maxRange_),
                                  [&](double p) { progress(0.6 + 0.37 * p); });
                ExtractionTimes::mark("station pipeline");
                // Cloud and trajectory are taken over only once the pipeline has returned. If it
                // throws, `cloud` is still none and the caller re-projects instead.
                cloud = std::move(o.cloud);
                traj = std::move(o.trajectory);
                StationStore::setColored(o.colored);
            } catch (const std::exception& e) {
                elog(std::string("stations : chemin stations abandonné (") + e.what() + ") → reprojection classique");
            }
        }
        // The application summarises the newest station report of the folder: an
        // earlier run's must not pass for this extraction's.
        if (!cloud) StPipeline::removeReport(scanDir);
        return cloud;
    }

    // The sweeps re-projected along `traj`, the stations carved out.
    PointCloud reprojectedCloud(const std::vector<TumPose>& traj) {
        const auto stations = StationStore::get();
        // The carving reads the sweeps again; without it nothing does.
        const bool spend = spendable_ == &scans_ && &kept() == &scans_ && stations.empty();
        PointCloud cloud = reproject(kept(), traj, minRange_, maxRange_, denoise_, spend ? spendable_ : nullptr, file_);
        // scans_ refers to this same vector and is empty afterwards, so nothing past this point
        // may read the sweeps. Shrinking is there to give back the memory that clear() alone would
        // hold.
        if (spend) {
            spendable_->clear();
            spendable_->shrink_to_fit();
        }
        if (!stations.empty()) {
            cloud = stationCarve(std::move(cloud), keptWhole(), traj, stations);
            ExtractionTimes::mark("station carving");
        }
        return cloud;
    }

    std::optional<Result> makeCloud(std::vector<TumPose> traj) {
        // Only a station pipeline that finishes can set this again, so a re-projected cloud is
        // never marked as coloured.
        StationStore::setColored(false);
        const std::string scanDir = lastScanDir();
        std::optional<PointCloud> cloud;
        // `traj` is passed by reference because the pipeline may replace it; the result must carry
        // the trajectory its cloud was built on.
        if (!scanDir.empty()) cloud = stationCloud(scanDir, traj);
        if (!cloud) cloud = reprojectedCloud(traj);
        progress(0.97);
        clock_.mark(&RunTimings::cloud);
        if (cloud->count() <= kPoorCloud) {
            elog("VARU: nuage reprojeté trop pauvre (" + formatInt(cloud->count()) + ")");
            return std::nullopt;
        }
        elog("VARU: " + formatInt(cloud->count()) + " points, " + formatInt((long long)traj.size()) +
             " poses (optimisées: " + (optimised_ ? "true" : "false") + ")");
        return Result{std::move(*cloud), toTrajectory(traj)};
    }

    const std::vector<LidarScan>& scans_;
    const std::vector<ImuSample>& imu_;
    const std::string& tool_;
    const double minRange_, maxRange_;
    const bool denoise_, restitch_;
    const std::function<void(double)>& onProgress_;
    std::vector<LidarScan>* spendable_;
    const SweepFile* file_;

    PhaseClock clock_;
    Screening screening_;
    std::vector<LidarScan> onFile_;
    std::vector<LidarScan> readBack_;
    std::string work_;
    std::optional<std::string> source_;
    RangeStats ranges_;
    bool fine_ = false, stationsMode_ = false, optimised_ = false;
    std::optional<std::vector<TumPose>> odometry_;
    std::shared_ptr<LivoBridge::Trials> trials_;
    LivoBridge::Essais* essais_ = nullptr;  // owned by the run's end, which joins them
    std::string config_, scansBin_, imuBin_, out_;
    // Processor time added up over the launches since it was last reported.
    double runnerCpu_ = 0;
};

}  // namespace

// The outer boundary of a run: a standard exception that no stage handled is logged and becomes
// none, so callers have a single failure result to test.
std::optional<Result> run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                          const std::string& tool, double minRange, double maxRange, bool denoise, bool restitch,
                          const std::function<void(double)>& onProgress, std::vector<LidarScan>* spendable,
                          const SweepFile* file) {
    try {
        // A failure path must not leave the previous scan's stations to be saved with this cloud.
        clearStations();
        return VaruRun(scans, imu, tool, minRange, maxRange, denoise, restitch, onProgress, spendable, file).run();
    } catch (const std::exception& e) {
        elog(std::string("VARU: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace talvex::VaruBridge
