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
    WorkFolder& folder;
    bool keepFlag = false;
    std::shared_ptr<LivoBridge::Essais> essais;
    ~RunEnd() {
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

bool hasNonBlankLine(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text) || !isValidUtf8(text)) return false;
    for (const std::string& line : lignes(text, true))
        if (line.find_first_not_of(" \t") != std::string::npos) return true;
    return false;
}

std::mutex gTimingsMutex;
RunTimings gTimings;

// Adds the seconds since the last mark to one phase.
class PhaseClock {
public:
    PhaseClock() { std::lock_guard lock(gTimingsMutex); gTimings = {}; }
    void mark(double RunTimings::*phase) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(gTimingsMutex);
        gTimings.*phase += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

std::string residual(double cm) { return std::isfinite(cm) ? formatFixed(cm, 1) : std::string("-1.0"); }

// The SLAM stage as the window shows it, with the trial under way while trials run ("slam|essai 3/7").
void showSlamStage(LivoBridge::Essais* essais) {
    std::string stage = "slam";
    if (essais) {
        const auto c = essais->compte();
        if (c.total > 0 && c.commences > 0 && c.termines < c.total)
            stage += "|essai " + formatInt(std::min(c.commences, c.total)) + "/" + formatInt(c.total);
    }
    if (Progress::stage() != stage) Progress::setStage(stage);
}

}  // namespace

RunTimings lastRunTimings() {
    std::lock_guard lock(gTimingsMutex);
    return gTimings;
}

void clearStations() {
    StationStore::set({});
    StationStore::setRows({});
    StationStore::setColored(false);
}

std::optional<Result> run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                          const std::string& tool, double minRange, double maxRange, bool denoise, bool restitch,
                          const std::function<void(double)>& onProgress, std::vector<LidarScan>* spendable,
                          const SweepFile* file) {
    try {
        // A failure path must not leave the previous scan's stations to be saved with this cloud.
        clearStations();
        auto progress = [&](double p) {
            if (onProgress) onProgress(p);
        };

        PhaseClock clock;
        // 1-2. The sweeps.
        const Screening screening = file ? screenSweepTimes(file->allHeaderTimes(), file->allCounts()) : screenScans(scans);
        // Sweeps on file are held hollow but for the few the range statistics
        // read, until they are taken; every other stage reads the file.
        std::vector<LidarScan> onFile;
        if (file) onFile = file->hollow(rangeStatsSweeps(file->size()));
        const std::vector<LidarScan>& kept = file ? onFile : screening.kept();
        // The stations' passes read every kept sweep whole.
        std::vector<LidarScan> readBack;
        auto keptWhole = [&]() -> const std::vector<LidarScan>& {
            if (!file) return kept;
            if (readBack.empty()) readBack = file->loadKept();
            return readBack;
        };
        if (kept.empty()) {
            elog("VARU: aucun scan non vide");
            return std::nullopt;
        }

        // 3-4. A private work folder and the feed files.
        WorkFolder folder("varu-");
        RunEnd end{folder, envIs("DODUZ_VARU_KEEP", "1"), nullptr};
        if (!folder.ok()) {
            end.keepFlag = false;
            elog(std::string("VARU: ") + std::strerror(errno));
            return std::nullopt;
        }
        const std::string work = folder.path();
        try {
            if (file) {
                placeScansFile(*file, work + "/scans.bin");
                dumpImu(imu, work);
            } else {
                dumpRaw(kept, imu, work);
            }
        } catch (const std::exception& e) {
            elog(std::string("VARU: ") + e.what());
            return std::nullopt;
        }
        progress(0.1);
        clock.mark(&RunTimings::feedFiles);
        ExtractionTimes::mark("screening and feed files");

        // 5-7. Configuration source, ranges, stations mode.
        const auto source = findConfigSource(tool);
        if (!source) {
            elog("VARU: config introuvable (config-doduz / Resources/varu-config)");
            return std::nullopt;
        }
        const RangeStats ranges = rangeStats(kept);
        if (file) onFile = file->hollow();
        const bool fine = fineProfileWanted(ranges);
        bool stationsMode = false;
        if (!envIs("DODUZ_STATIONS_MODE", "0")) {
            const auto presses = getEnv("DODUZ_VARU_STATION_PRESSES");
            stationsMode = presses && !presses->empty();
            if (stationsMode) elog("VARU: amorce « stations » (odométrie sans optimisation globale ni recollage)");
        }

        // 8-9. Trials beside the runner, and the default choice.
        const auto trials = LivoBridge::installedTrials();
        if (!stationsMode && trials) end.essais = trials->lancer(work);
        if (end.essais) trials->mesurerEnChemin(*end.essais, kept, file, minRange, maxRange);
        showSlamStage(end.essais.get());
        SlamChoixStore::set("varu", "");
        // The trials still running are waited for with the stage kept current.
        auto awaitTrials = [&] {
            while (end.essais && !end.essais->attendre(std::chrono::milliseconds(200))) showSlamStage(end.essais.get());
            showSlamStage(end.essais.get());
        };
        auto secoursLivo = [&]() -> std::optional<Result> {
            if (!end.essais || !trials) return std::nullopt;
            awaitTrials();
            Progress::setStage("choice");
            auto chosen = trials->choisir(*end.essais, nullptr, kept, file, minRange, maxRange);
            if (!chosen) return std::nullopt;
            const std::vector<TumPose> level = trials->mettreAplomb(*chosen, imu);
            ExtractionTimes::mark("choice");
            Progress::setStage("cloud");
            PointCloud cloud = reproject(kept, level, minRange, maxRange, denoise, nullptr, file);
            if (cloud.count() <= kPoorCloud) {
                elog("suivi continu : nuage reprojeté trop pauvre (" + formatInt(cloud.count()) + ")");
                return std::nullopt;
            }
            elog("suivi continu : " + formatInt(cloud.count()) + " points, " + formatInt((long long)level.size()) +
                 " poses (VARU en échec)");
            return Result{std::move(cloud), toTrajectory(level)};
        };

        // 10-11. Runner settings and configuration.
        (void)userRunnerSettings();  // the user's own values, before the engine writes any
        settleDegenFrac();
        const std::string config =
            prepareConfiguration({*source, work, ranges, fine, screening.sparseTotal, stationsMode});
        ExtractionTimes::mark("configuration");

        // 12-13. Main run.
        const std::string scansBin = work + "/scans.bin", imuBin = work + "/imu.bin";
        const std::string out = work + "/traj.tum";
        MainRunHandler handler(kept.size(), [&](double p) {
            showSlamStage(end.essais.get());
            progress(p);
        });
        int rc = 0;
        double runnerCpu = 0;
        try {
            rc = lancerFeeder(tool, {scansBin, imuBin, config, out}, std::ref(handler), &runnerCpu);
        } catch (const std::exception& e) {
            elog(std::string("VARU: ") + e.what());
            return std::nullopt;
        }
        clock.mark(&RunTimings::runner);
        ExtractionTimes::mark("runner", runnerCpu);
        runnerCpu = 0;
        if (rc != 0) {
            elog("VARU: gorran rc=" + formatInt(rc));
            if (rc == 7) noticeFailureTime(handler.errorTime(), screening);
            return secoursLivo();
        }

        // 14. Guard-off comparison run (stations mode).
        if (stationsMode && !userRunnerSettings().degenFrac && !envIs("DODUZ_VARU_DOUBLE", "0") &&
            hasNonBlankLine(out + ".degen.txt")) {
            elog("VARU: trames dégénérées sautées — second calcul garde-fou coupé pour comparer");
            progress(0.8);
            setEnvVar("DODUZ_VARU_DEGEN_FRAC", "0");
            int rc2 = -1;
            try {
                rc2 = lancerFeeder(tool, {scansBin, imuBin, config, work + "/traj_sansgarde.tum"}, guardOffLine,
                                   &runnerCpu);
            } catch (const std::exception&) {
                rc2 = -1;
            }
            setEnvVar("DODUZ_VARU_DEGEN_FRAC", std::nullopt);
            const auto s1 = rc2 == 0 ? score(out) : std::nullopt;
            const auto s2 = rc2 == 0 ? score(work + "/traj_sansgarde.tum") : std::nullopt;
            if (!s1 || !s2) {
                elog("VARU: second calcul indisponible (rc=" + formatInt(rc2) + ") — calcul avec garde-fou conservé");
            } else {
                const bool unguarded =
                    s1->valides < s2->valides || (s1->valides == s2->valides && s1->residu > s2->residu + 0.2);
                elog("VARU: garde-fou actif " + formatInt(s1->valides) + " tours validés (résidu " + residual(s1->residu) +
                     " cm) · coupé " + formatInt(s2->valides) + " (" + residual(s2->residu) + " cm) → " +
                     (unguarded ? "calcul SANS garde-fou retenu" : "calcul avec garde-fou conservé"));
                if (unguarded) adoptRunFiles(work, "traj.tum", "traj_sansgarde.tum");
            }
        }

        // 15. Heading comparison run (fine profile, no stations).
        if (fine && !stationsMode && !envIs("DODUZ_VARU_DOUBLE_CAP", "0")) {
            const auto first = readRunTrajectories(out, true).inUse();
            const auto e1 = first ? ecartCapGyro(*first, imu) : std::nullopt;
            if (e1 && *e1 <= 5) {
                elog("VARU: cap cohérent avec le gyroscope (écart max " + formatFixed(*e1, 1) + "° sur 5 s)");
            } else if (e1) {
                elog("VARU: décrochage de cap " + formatFixed(*e1, 1) +
                     "° sur 5 s (gyroscope) — second calcul grille fine 10 cm pour comparer");
                progress(0.8);
                try {
                    const std::string cap = makeHeadingCopy(config, work);
                    const int rc3 =
                        lancerFeeder(tool, {scansBin, imuBin, cap, work + "/traj_cap.tum"}, [](const std::string&) {},
                                     &runnerCpu);
                    std::optional<double> e3;
                    if (rc3 == 0) {
                        const auto second = readRunTrajectories(work + "/traj_cap.tum", true).inUse();
                        if (second) e3 = ecartCapGyro(*second, imu);
                    }
                    if (rc3 == 0 && e3) {
                        const bool better = *e1 > *e3 + 1.5;
                        elog("VARU: cap — grille 25 cm : écart max " + formatFixed(*e1, 1) + "° · grille 10 cm : " +
                             formatFixed(*e3, 1) + "° → " + (better ? "calcul grille fine retenu" : "premier calcul conservé"));
                        if (better) adoptRunFiles(work, "traj.tum", "traj_cap.tum");
                    } else {
                        elog("VARU: second calcul (cap) indisponible (rc=" + formatInt(rc3) + ") — premier calcul conservé");
                    }
                } catch (const std::exception& e) {
                    elog(std::string("VARU: second calcul (cap) impossible (") + e.what() + ") — premier calcul conservé");
                }
            }
        }

        clock.mark(&RunTimings::comparison);
        ExtractionTimes::mark("comparison runs", runnerCpu);
        // 16-18. The trajectory read back and its guards.
        const RunTrajectories read = readRunTrajectories(out, !stationsMode);
        const auto& inUse = read.inUse();
        const bool optimised = read.optimized.has_value();
        if (inUse && !inUse->empty() &&
            trajectoryDiverged(*inUse, read.odometry ? &*read.odometry : nullptr, screening))
            return secoursLivo();
        if (!inUse || inUse->size() < 11) {
            elog("VARU: trajectoire vide");
            return secoursLivo();
        }
        std::vector<TumPose> traj = *inUse;

        // 19. Stations found by the runner.
        clearStations();
        readStations(out, traj);
        ExtractionTimes::mark("guards");

        // 20-24. Repairs.
        if (optimised && read.odometry) traj = appendOdometryTail(traj, *read.odometry, kept, file);
        progress(0.82);
        if (segmentRestitchWanted(restitch, fine)) traj = restitchSegments(kept, traj, file);
        if (verticalRestitchWanted(fine)) traj = verticalRestitch(traj);
        const auto windows = readDegenWindows(out);
        if (!windows.empty() && !stationsMode && stairRestitchWanted()) traj = stairRestitch(traj, imu, windows);

        clock.mark(&RunTimings::repairs);
        ExtractionTimes::mark("repairs");
        // 25. A better trial replaces VARU's trajectory.
        if (end.essais && trials) {
            awaitTrials();
            Progress::setStage("choice");
            if (auto chosen = trials->choisir(*end.essais, &traj, kept, file, minRange, maxRange))
                traj = trials->mettreAplomb(*chosen, imu);
            ExtractionTimes::mark("choice");
        }
        Progress::setStage("cloud");

        clock.mark(&RunTimings::trials);
        // 26. The cloud.
        StationStore::setColored(false);
        const std::string scanDir = lastScanDir();
        const std::vector<double> presses = scanDir.empty() ? std::vector<double>{} : stReadPresses(scanDir);
        std::optional<PointCloud> cloud;
        if (!scanDir.empty()) {
            const auto pipeline = installedStationPipeline();
            std::vector<StPose> poses;
            poses.reserve(traj.size());
            for (const TumPose& p : traj) poses.push_back({p.t, p.p, p.q});
            const auto stWindows = pipeline->applies(StationStore::rows(), presses, poses);
            if (stWindows && !stWindows->empty()) {
                elog("stations : chemin stations (" + formatInt((long long)stWindows->size()) + " tours, " +
                     formatInt((long long)presses.size()) + " appuis)");
                StOptions options;
                options.reflections = !envIs("DODUZ_STATIONS_REFLETS", "0");
                options.colorize = !envIs("DODUZ_STATIONS_COULEUR", "0");
                // A size that is no finite number above 0 never reaches the cell arithmetic (logged).
                options.voxel = 0.01;
                if (auto v = getEnv("DODUZ_STATIONS_VOXEL")) {
                    const auto x = parseDouble(*v);
                    if (x && std::isfinite(*x) && *x > 0) options.voxel = *x;
                    else elog("stations : DODUZ_STATIONS_VOXEL « " + *v + " » invalide → 0.01 m");
                }
                options.minRange = std::max(0.1, minRange);
                options.maxRange = maxRange;
                try {
                    StPipeline::Output o = pipeline->run(keptWhole(), imu, traj, *stWindows, scanDir, options,
                                                         [&](double p) { progress(0.6 + 0.37 * p); });
                    ExtractionTimes::mark("station pipeline");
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
        }
        if (!cloud) {
            const auto stations = StationStore::get();
            // The carving reads the sweeps again; without it nothing does.
            const bool spend = spendable == &scans && &kept == &scans && stations.empty();
            cloud = reproject(kept, traj, minRange, maxRange, denoise, spend ? spendable : nullptr, file);
            if (spend) {
                spendable->clear();
                spendable->shrink_to_fit();
            }
            if (!stations.empty()) {
                cloud = stationCarve(std::move(*cloud), keptWhole(), traj, stations);
                ExtractionTimes::mark("station carving");
            }
        }
        progress(0.97);
        clock.mark(&RunTimings::cloud);
        if (cloud->count() <= kPoorCloud) {
            elog("VARU: nuage reprojeté trop pauvre (" + formatInt(cloud->count()) + ")");
            return std::nullopt;
        }
        elog("VARU: " + formatInt(cloud->count()) + " points, " + formatInt((long long)traj.size()) +
             " poses (optimisées: " + (optimised ? "true" : "false") + ")");
        return Result{std::move(*cloud), toTrajectory(traj)};
    } catch (const std::exception& e) {
        elog(std::string("VARU: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace talvex::VaruBridge
