#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/extraction/station_carve.h"
#include "engine/extraction/tum.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/sensor_types.h"
#include "engine/stations/stations_pipeline.h"

namespace talvex {

// The bridge's way into station mode: the engine's own station pipeline
// unless a test installs another.
class StationPath {
public:
    virtual ~StationPath() = default;
    // The station windows when station mode applies to the scan, else none.
    virtual std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                                         const std::vector<double>& presses,
                                                         const std::vector<StPose>& poses) = 0;
    // Throws when the station path must be abandoned.
    virtual StPipeline::Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                                   const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
                                   const std::string& scanDir, const StOptions& options,
                                   const std::function<void(double)>& progress) = 0;
};

// nullptr restores the engine's own.
void installStationPipeline(std::shared_ptr<StationPath> pipeline);
std::shared_ptr<StationPath> installedStationPipeline();

}  // namespace talvex
