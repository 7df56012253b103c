#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/extraction/sweep_file.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::LivoBridge {

// The continuous-tracking trials started beside one VARU run.
class Essais {
public:
    virtual ~Essais() = default;
    // Returns once every trial has ended (at once when already waited for).
    virtual void attendre() = 0;
    // Waits at most `delay`; true once every trial has ended.
    virtual bool attendre(std::chrono::milliseconds delay) {
        (void)delay;
        attendre();
        return true;
    }
    // Trials started so far and in all (0 and 0 when not counted), for the progress.
    struct Compte {
        int commences = 0, termines = 0, total = 0;
    };
    virtual Compte compte() { return {}; }
};

// What the VARU bridge needs of the continuous-tracking back end. The bridge
// runs without trials until one is installed.
class Trials {
public:
    virtual ~Trials() = default;
    // Starts the trials on the feed files of `work`; none when no trial runs.
    virtual std::shared_ptr<Essais> lancer(const std::string& work) = 0;
    // Waits for the trials and returns the trajectory that should replace
    // `varu` (or, without one, the best trial's); none to keep `varu`.
    // Records the SLAM choice. Given `file`, `scans` holds its sweeps hollow
    // and the walls are measured on the sweeps read from it.
    virtual std::optional<std::vector<VaruBridge::TumPose>> choisir(Essais& essais,
                                                                     const std::vector<VaruBridge::TumPose>* varu,
                                                                     const std::vector<LidarScan>& scans,
                                                                     const VaruBridge::SweepFile* file,
                                                                     double minRange, double maxRange) = 0;
    // Lets each trial that ends from now on measure its walls on `scans` (or
    // `file`) at once, beside the runner, rather than in the choice (the same
    // figure). `scans` and `file` must outlive the trials.
    virtual void mesurerEnChemin(Essais& essais, const std::vector<LidarScan>& scans,
                                 const VaruBridge::SweepFile* file, double minRange, double maxRange) {
        (void)essais, (void)scans, (void)file, (void)minRange, (void)maxRange;
    }
    // Levels a chosen trial's trajectory on the IMU's gravity.
    virtual std::vector<VaruBridge::TumPose> mettreAplomb(const std::vector<VaruBridge::TumPose>& traj,
                                                          const std::vector<ImuSample>& imu) = 0;
};

// The installed back end (none by default); a test installs its own double.
void installTrials(std::shared_ptr<Trials> trials);
std::shared_ptr<Trials> installedTrials();

}  // namespace talvex::LivoBridge
