#include <mutex>

#include "engine/extraction/station_pipeline.h"
#include "engine/extraction/station_presses.h"
#include "engine/extraction/livo_trials.h"
#include "engine/extraction/trials.h"

namespace talvex {

namespace {

class NoStationPipeline final : public StPipeline {
public:
    std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>&, const std::vector<double>&,
                                                 const std::vector<StPose>&) override {
        return std::nullopt;
    }
    StOutput run(const std::vector<LidarScan>&, const std::vector<ImuSample>&, const std::vector<VaruBridge::TumPose>&,
                 const std::vector<StWindow>&, const std::vector<double>&, const std::string&, const StOptions&,
                 const std::function<void(double)>&) override {
        throw std::runtime_error("chemin stations non disponible dans ce moteur");
    }
};

std::mutex gMutex;
std::shared_ptr<LivoBridge::Trials> gTrials;
bool gTrialsChosen = false;  // until something is installed, the trelk trials
std::shared_ptr<StPipeline> gPipeline;

}  // namespace

void LivoBridge::installTrials(std::shared_ptr<Trials> trials) {
    std::lock_guard lock(gMutex);
    gTrials = std::move(trials);
    gTrialsChosen = true;
}

std::shared_ptr<LivoBridge::Trials> LivoBridge::installedTrials() {
    std::lock_guard lock(gMutex);
    if (!gTrialsChosen) {
        gTrials = LivoBridge::trelkTrials();
        gTrialsChosen = true;
    }
    return gTrials;
}

void installStationPipeline(std::shared_ptr<StPipeline> pipeline) {
    std::lock_guard lock(gMutex);
    gPipeline = std::move(pipeline);
}

std::shared_ptr<StPipeline> installedStationPipeline() {
    std::lock_guard lock(gMutex);
    if (!gPipeline) gPipeline = std::make_shared<NoStationPipeline>();
    return gPipeline;
}

std::vector<double> stReadPresses(const std::string& scanDir) { return VaruBridge::readStationPresses(scanDir); }

PointCloud VaruBridge::stationCarve(PointCloud cloud, const std::vector<LidarScan>&, const std::vector<TumPose>&,
                                    const std::vector<StationInfo>&) {
    return cloud;
}

}  // namespace talvex
