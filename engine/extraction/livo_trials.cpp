/*
 * Runs each row of a fixed settings table as a child process and collects one record per row.
 * lancer settles the policy and the program, then starts detached workers that draw row numbers
 * from a shared counter. Each row passes through runTrial, which writes the settings, runs the
 * program and reads its trajectory back, then through append, which may measure the walls before
 * it stores the record. The callers' waits rest on running_: it is raised before a thread starts
 * and lowered as the worker's last act, so resultats sees a complete set.
 */
#include "engine/extraction/livo_trials.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "engine/extraction/extraction_times.h"
#include "engine/extraction/varu_locate.h"
#include "engine/interface/options.h"

namespace talvex::LivoBridge {

// A row's index is its identity: it names the livo-N folder, is stored in Essai::voxel and orders
// the results. Only the label shows it one higher.
const std::array<TrialRow, kTrials> essaisConfig = {{
    {0.4, 0.5, 1.0, 1.0},
    {0.5, 0.5, 1.0, 1.0},
    {0.6, 0.5, 1.0, 1.0},
    {0.4, 0.1, 1.0, 1.0},
    {0.4, 0.5, 0.5, 0.3},
    {0.5, 0.5, 0.5, 0.3},
    {0.5, 0.1, 0.5, 0.3},
}};

Mode mode() {
    if (auto v = getEnv("DODUZ_SLAM")) {
        std::string s = *v;
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (s == "varu") return Mode::VaruOnly;
        if (s == "livo" || s == "trelk" || s == "trelk-livo") return Mode::LivoForced;
        if (s == "auto") return Mode::Automatic;
    }
    // Reached when the variable is absent and also when its word is unknown: "autre" with option 1
    // gives VaruOnly.
    switch (EngineOptions::get().slam) {
        case 2: return Mode::LivoForced;
        case 1: return Mode::VaruOnly;
        default: return Mode::Automatic;
    }
}

std::optional<std::string> locateTool() {
    if (auto env = getEnv("DODUZ_LIVO_BIN"); env && isExecutableFile(*env)) return *env;
    const std::string beside = runningProgramFolder();
    if (!beside.empty() && isExecutableFile(beside + "/livo/trelk")) return beside + "/livo/trelk";
    const std::string support = applicationSupportFolder() + "/tools/livo/trelk";
    if (isExecutableFile(support)) return support;
    return std::nullopt;
}

std::string confText(int n) {
    // at() throws on a row outside the table. The voxel size is written under two keys, so the
    // surface filter follows it.
    const TrialRow& r = essaisConfig.at(size_t(n));
    return "voxel_size=" + formatShortest(r.voxel) + "\nfilter_size_surf=" + formatShortest(r.voxel) +
           "\nblind=" + formatShortest(r.blind) + "\nacc_cov=" + formatShortest(r.accCov) +
           "\ngyr_cov=" + formatShortest(r.gyrCov) + "\n";
}

std::string label(int n) {
    const TrialRow& r = essaisConfig.at(size_t(n));
    std::string s = "n°" + formatInt(n + 1) + " (voxel " + formatFixed(r.voxel, 1) + ", exclusion " +
                    formatFixed(r.blind, 1) + " m, IMU " + formatFixed(r.accCov, 1) + "/" + formatFixed(r.gyrCov, 1) +
                    ")";
    // Every dot in the string is a decimal point, so a blanket replacement is enough; a dot added
    // to the wording above would turn into a comma too.
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

double vitesseMax(const std::vector<VaruBridge::TumPose>& traj) {
    double best = 0;
    for (size_t k = 1; k < traj.size(); ++k) {
        const double dt = traj[k].t - traj[k - 1].t;
        // Poses with equal, reversed or nearly equal times are passed over; dividing by such a gap
        // would give an infinite, negative or hugely inflated speed.
        if (dt > 0.001) best = std::max(best, norm(traj[k].p - traj[k - 1].p) / dt);
    }
    return best;
}

bool tient(const Essai& e) { return e.rc == 0 && e.traj && e.vmax <= 5.0; }

int trialWorkers() { return 2; }

int trialNiceness() { return activeProcessorCount() > 4 ? 10 : 0; }

void EssaisTrelk::enter() {
    std::lock_guard<std::mutex> g(lock_);
    ++running_;
}

void EssaisTrelk::leave() {
    std::lock_guard<std::mutex> g(lock_);
    // The count changes under the same lock the waiters test it with, so a wait cannot miss the
    // last worker's notification.
    if (--running_ == 0) done_.notify_all();
}

void EssaisTrelk::append(Essai e) {
    Mesure mesure;
    {
        // The callback is copied under the lock and called without it, so a long measure holds up
        // neither the other worker's bookkeeping nor a caller's timed wait.
        std::lock_guard<std::mutex> g(lock_);
        mesure = mesure_;
    }
    if (mesure && tient(e)) {
        {
            std::unique_lock<std::mutex> g(lock_);
            measureTurn_.wait(g, [this] { return measuring_ < 1; });
            ++measuring_;
        }
        // Gives the turn back when the block ends, also if the measure throws; otherwise the next
        // trial would wait for a turn that never comes.
        struct Turn {
            EssaisTrelk& essais;
            ~Turn() {
                std::lock_guard<std::mutex> g(essais.lock_);
                --essais.measuring_;
                essais.measureTurn_.notify_one();
            }
        } turn{*this};
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = ExtractionTimes::processCpuSeconds();
        e.murs = mesure(*e.traj);
        e.mesure = true;
        // Other threads' time counts too, so this is an upper bound under load.
        ExtractionTimes::beside("murs " + e.nom,
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                                ExtractionTimes::processCpuSeconds() - cpu0);
    }
    std::lock_guard<std::mutex> g(lock_);
    // Records arrive in order of completion, not of row; resultats sorts a copy.
    res_.push_back(std::move(e));
    ++termines_;
}

void EssaisTrelk::mesurerEnChemin(Mesure mesure) {
    std::lock_guard<std::mutex> g(lock_);
    mesure_ = std::move(mesure);
}

void EssaisTrelk::attendre() {
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [this] { return running_ == 0; });
}

bool EssaisTrelk::attendre(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> g(lock_);
    return done_.wait_for(g, delay, [this] { return running_ == 0; });
}

std::vector<Essai> EssaisTrelk::resultats() {
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [this] { return running_ == 0; });
    std::vector<Essai> out = res_;
    std::stable_sort(out.begin(), out.end(), [](const Essai& a, const Essai& b) { return a.voxel < b.voxel; });
    return out;
}

int32_t lancerFeeder(const std::string& tool, const std::vector<std::string>& args, double* cpuSeconds) {
    // The stream comes as whole lines (a line cut between two reads is joined
    // first); a line that is not UTF-8 is dropped on its own.
    std::string erreur;
    ChildCommand c;
    c.argv.push_back(tool);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.out = ChildCommand::Out::Discard;
    c.err = ChildCommand::Err::Lines;
    c.onStderrLine = [&](const std::string& raw) {
        if (!isValidUtf8(raw)) return;
        // One raw line may still hold a lone carriage return, so it is split again. Each match
        // overwrites the previous one, which keeps the last error.
        for (const std::string& l : lignes(raw, true))
            if (l.rfind("ERREUR", 0) == 0) erreur = l;
    };
    // The trials run beside the runner, whose odometry is the job's chain.
    c.niceness = trialNiceness();
    const ChildResult r = runChild(c);
    // Added to the caller's figure rather than assigned, so the caller must start it at a value of
    // its own.
    if (cpuSeconds) *cpuSeconds += r.cpuSeconds;
    int32_t rc = r.exitCode;
    if (!r.started) {
        erreur = r.error;
        rc = -1;
    }
    if (rc != 0 && !erreur.empty()) {
        std::string text = erreur;
        // The search resumes 13 bytes on, the length of "suivi continu", just past the text put
        // in.
        for (size_t at = text.find("TRELK"); at != std::string::npos; at = text.find("TRELK", at + 13))
            text.replace(at, 5, "suivi continu");
        elog("suivi continu : " + text);
    }
    return rc;
}

Essai runTrial(const std::string& tool, const std::string& work, int n) {
    namespace fs = std::filesystem;
    const std::string folder = work + "/livo-" + formatInt(n);
    std::error_code ec;
    fs::create_directories(folder, ec);
    writeFileAtomically(folder + "/livo.conf", confText(n));
    const std::string out = folder + "/traj.tum";
    const auto start = std::chrono::steady_clock::now();
    Essai e;
    e.rc = lancerFeeder(tool, {work + "/scans.bin", work + "/imu.bin", folder, out}, &e.cpu);
    std::optional<std::vector<VaruBridge::TumPose>> read;
    // Read only after a zero exit: whatever a failed run left in the file is ignored.
    if (e.rc == 0) read = VaruBridge::loadTUM(out);
    e.nom = label(n);
    e.voxel = n;
    if (read) {
        // The speed is taken before the move empties the vector, and before the length test: ten
        // poses give a vmax but no traj.
        e.vmax = vitesseMax(*read);
        if (read->size() >= 11) e.traj = std::move(*read);
    }
    e.secondes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ExtractionTimes::beside("essai " + e.nom, e.secondes, e.cpu);
    return e;
}

std::shared_ptr<EssaisTrelk> lancer(const std::string& work) {
    if (mode() == Mode::VaruOnly) return nullptr;
    const auto tool = locateTool();
    if (!tool) {
        elog("suivi continu : programme introuvable — VARU seul");
        return nullptr;
    }
    // Relative paths would change meaning for the child.
    std::error_code ec;
    std::string absWork = std::filesystem::absolute(work, ec).string();
    if (ec) absWork = work;
    auto essais = std::make_shared<EssaisTrelk>();
    // The row counter shared by the workers. It is held by shared_ptr because the detached threads
    // outlive this call.
    struct File {
        std::mutex lock;
        int i = 0;
        const int n = kTrials;
    };
    auto file = std::make_shared<File>();
    for (int w = 0; w < trialWorkers(); ++w) {
        // Counted here and not inside the thread: a caller that waited before the thread got going
        // would otherwise find running_ at 0 and return with no results.
        essais->enter();
        std::thread([essais, file, tool = *tool, absWork] {
            std::unique_lock<std::mutex> g(file->lock);
            while (file->i < file->n) {
                // Taken under the lock, so no row is run twice; the lock is then dropped for the
                // whole trial.
                const int k = file->i++;
                g.unlock();
                essais->commence();
                Essai e;
                // If the trial throws, e keeps its defaults: rc -1 and no trajectory, which tient
                // rejects.
                try {
                    e = runTrial(tool, absWork, k);
                } catch (...) {
                    // Every row leaves one record, whatever happened.
                    e.nom = label(k);
                    e.voxel = k;
                }
                essais->append(std::move(e));
                g.lock();
            }
            g.unlock();
            // Must follow the last append, since resultats reads the records as soon as the count
            // falls to 0.
            essais->leave();
        }).detach();
    }
    return essais;
}

}  // namespace talvex::LivoBridge
