/*
 * Holds the trials and the station pipeline that the rest of the engine shares, both guarded by
 * one mutex. The install functions replace what is held, and the getters build a default on first
 * demand and hand out shared pointers, so a caller keeps its object alive even if another is
 * installed meanwhile.
 */
#include <mutex>

#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/livo_trials.h"
#include "engine/extraction/trials.h"

namespace talvex {

namespace {

class EngineStationPath final : public StationPath {
public:
    std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                                 const std::vector<double>& presses,
                                                 const std::vector<StPose>& poses) override {
        return StPipeline::applies(rows, presses, poses);
    }
    StPipeline::Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
                           const std::string& scanDir, const StOptions& options,
                           const std::function<void(double)>& progress) override {
        return StPipeline::run(scans, imu, traj, windows, scanDir, options, progress);
    }
};

std::mutex gMutex;
std::shared_ptr<LivoBridge::Trials> gTrials;
bool gTrialsChosen = false;  // until something is installed, the trelk trials
std::shared_ptr<StationPath> gPipeline;

}  // namespace

void LivoBridge::installTrials(std::shared_ptr<Trials> trials) {
    std::lock_guard lock(gMutex);
    gTrials = std::move(trials);
    gTrialsChosen = true;
}

std::shared_ptr<LivoBridge::Trials> LivoBridge::installedTrials() {
    std::lock_guard lock(gMutex);
    // The flag, not the pointer, tells whether a choice was made: a null installed on purpose is
    // returned as null and not replaced by the default.
    if (!gTrialsChosen) {
        gTrials = LivoBridge::trelkTrials();
        gTrialsChosen = true;
    }
    return gTrials;
}

void installStationPipeline(std::shared_ptr<StationPath> pipeline) {
    std::lock_guard lock(gMutex);
    gPipeline = std::move(pipeline);
}

std::shared_ptr<StationPath> installedStationPipeline() {
    std::lock_guard lock(gMutex);
    // Here null itself means nothing chosen, so installing null brings the engine's own pipeline
    // back at the next call.
    if (!gPipeline) gPipeline = std::make_shared<EngineStationPath>();
    return gPipeline;
}

}  // namespace talvex
