#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/interface/stores.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex {

struct StPose {
    double t = 0;
    Vec3 p;
    Quaternion q;
};

struct StWindow {
    double t0 = 0, t1 = 0;
    std::optional<double> closure;
    bool trusted = false;
    std::optional<double> referenceTime;
    bool automatic = false;
};

struct StOptions {
    bool reflections = true;
    bool colour = true;
    double voxel = 0.01;
    double minRange = 0.1;
    double maxRange = 60;
};

struct StOutput {
    PointCloud cloud;
    std::vector<VaruBridge::TumPose> trajectory;
    std::string report;
    bool colored = false;
};

// The per-station pipeline of tripod scans. The engine's own gives no windows
// (station mode never applies) until that pipeline is built; a test installs
// its own.
class StPipeline {
public:
    virtual ~StPipeline() = default;
    // The station windows when station mode applies to the scan, else none.
    virtual std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                                         const std::vector<double>& presses,
                                                         const std::vector<StPose>& poses) = 0;
    // Throws when the station path must be abandoned.
    virtual StOutput run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                         const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
                         const std::vector<double>& presses, const std::string& scanDir, const StOptions& options,
                         const std::function<void(double)>& progress) = 0;
};

void installStationPipeline(std::shared_ptr<StPipeline> pipeline);
std::shared_ptr<StPipeline> installedStationPipeline();

// The STATION press times of a scan folder (photos360/index.csv).
std::vector<double> stReadPresses(const std::string& scanDir);

namespace VaruBridge {
// Free space carved around tripod stations; the cloud as it is until the
// station pipeline is built.
PointCloud stationCarve(PointCloud cloud, const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
                        const std::vector<StationInfo>& stations);
}  // namespace VaruBridge

}  // namespace talvex
