#pragma once
// The continuous-tracking trials: seven runs of the trelk back-end with
// different settings on the VARU road's feed files, beside the VARU runner,
// as many at a time as trialWorkers() says. The choice between them and VARU lives in trajectory_choice.h.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/extraction/trials.h"
#include "engine/extraction/tum.h"

namespace talvex::LivoBridge {

// The trial policy.
enum class Mode {
    Automatic = 0,   // trials run; one replaces VARU only when its walls are thinner
    VaruOnly = 1,    // no trial
    LivoForced = 2,  // trials run; the best one is taken without weighing VARU
};

// DODUZ_SLAM (lower-cased "varu", "livo", "trelk", "trelk-livo", "auto"),
// else the engine's slam option. Read at each call.
Mode mode();

// The trelk program: DODUZ_LIVO_BIN, then livo/trelk beside the running
// program, then tools/livo/trelk in the application-support folder; the first
// executable file wins. No log line.
std::optional<std::string> locateTool();

// One trial row: voxel size (m), blind distance (m), accelerometer and
// gyroscope covariances.
struct TrialRow {
    double voxel, blind, accCov, gyrCov;
};
inline constexpr int kTrials = 7;
extern const std::array<TrialRow, kTrials> essaisConfig;

// The livo.conf text of row `n` and its label ("n°1 (voxel 0,4, …)"); both
// independent of the process locale.
std::string confText(int n);
std::string label(int n);

// The result of one trial.
struct Essai {
    std::string nom;
    double voxel = 0;  // the row number, by which results are ordered
    int32_t rc = -1;   // exit status; -1 when trelk could not be launched
    std::optional<std::vector<VaruBridge::TumPose>> traj;  // with rc 0 and at least 11 poses
    double vmax = 0;      // m/s over the trajectory read back, 0 when none
    double secondes = 0;  // launch to trajectory read back
    double cpu = 0;       // the program's processor seconds
    bool mesure = false;  // walls measured as the trial ended (murs, none when unmeasurable)
    std::optional<double> murs;
};

// A trial whose trajectory may be weighed: it ended well, with a trajectory no
// faster than a walk can go.
bool tient(const Essai& e);

// Trials run at once: two, beside the runner, whatever the processors; the
// runner's own loops take the rest.
int trialWorkers();
// Niceness added to the trial programs'. With more than four processors the
// runner's loops leave some idle, which the trials fill from below its
// priority (10) instead of holding up its odometry; with four or fewer it
// keeps them busy, and trials below it would only wait to run after it,
// lengthening the job (0).
int trialNiceness();

// The trial set shared by the two workers and the caller.
class EssaisTrelk final : public Essais {
public:
    // Blocks until every worker has ended (the work folder may then go).
    void attendre() override;
    bool attendre(std::chrono::milliseconds delay) override;
    Compte compte() override { return {commences_.load(), termines_.load(), kTrials}; }
    // Blocks until every worker has ended; the records in row order.
    std::vector<Essai> resultats();
    // The wall measure each held trial takes as it ends, from now on.
    using Mesure = std::function<std::optional<double>(const std::vector<VaruBridge::TumPose>&)>;
    void mesurerEnChemin(Mesure mesure);

    // Worker side.
    void enter();
    void leave();
    void commence() { ++commences_; }
    void append(Essai e);

private:
    std::mutex lock_;
    // Trials ending together measure one at a time: each measure already
    // spreads over the processors, and its points run to hundreds of MB.
    std::condition_variable measureTurn_;
    int measuring_ = 0;
    std::condition_variable done_;
    int running_ = 0;
    std::atomic<int> commences_{0}, termines_{0};
    std::vector<Essai> res_;
    Mesure mesure_;
};

// Starts the seven trials on the feed files of `work` (scans.bin, imu.bin) and
// returns at once; none with the policy VARU only or without trelk (logged).
// Each trial's wall and processor time goes to ExtractionTimes as work beside.
std::shared_ptr<EssaisTrelk> lancer(const std::string& work);

// The trials and the choice behind the VARU bridge's interface.
std::shared_ptr<Trials> trelkTrials();

// Runs one trial of row `n` with the program `tool` to its end; what each
// worker does for its rows.
Essai runTrial(const std::string& tool, const std::string& work, int n);

// Runs a child program to its end: its exit status, -1 when it cannot be
// launched. The last standard-error line starting "ERREUR" is logged after a
// non-zero exit ("TRELK" read as "suivi continu").
int32_t lancerFeeder(const std::string& tool, const std::vector<std::string>& args, double* cpuSeconds = nullptr);

// Largest speed between poses more than 1 ms apart (m/s); 0 under two poses.
double vitesseMax(const std::vector<VaruBridge::TumPose>& traj);

}  // namespace talvex::LivoBridge
