#pragma once
// Station mode: a scan walked from tripod stop to tripod stop becomes one cloud
// of rigid station clouds, per-level and per-group files and a report, in the
// scan folder's "Point clouds".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"
#include "engine/stations/stations_build.h"
#include "engine/stations/stations_types.h"

namespace talvex::StPipeline {

struct Output {
    PointCloud cloud;
    std::vector<VaruBridge::TumPose> trajectory;
    StReport report;
    bool colored = false;
};

// The windows when station mode applies to the scan (DODUZ_STATIONS_MODE "0"
// never, "1" even without presses), else nothing.
std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                             const std::vector<double>& presses, const std::vector<StPose>& poses);

// Throws StError when a station cannot be built (no file is written then).
Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
           const std::string& scanDir, const StOptions& options, const std::function<void(double)>& progress);

// Each pose moved by the correction of the station nearest in time (the
// earlier one on a tie), and lifted by the step from the trajectory's mean
// height during that station's turn to the station's chained height: same
// poses, same times.
std::vector<VaruBridge::TumPose> correctedTrajectory(const std::vector<VaruBridge::TumPose>& traj,
                                                    const std::vector<StCloud>& clouds);

// The steps of a run that tests may replace: the registration (moves the
// clouds, sets their `component`, gives the links) and the openings filter
// (per-station inside points and the points seen through openings).
struct OutsideSplit {
    std::vector<std::vector<StSample>> inside;
    std::vector<StSample> outside;
};
struct Stages {
    std::function<std::vector<StLink>(std::vector<StCloud>&, double candidateReach, const std::vector<StTransit>&,
                                      const std::function<void(double)>& progress)>
        registration;
    std::function<std::optional<OutsideSplit>(const std::vector<StCloud>&, double near)> outside;
};
Stages engineStages();
Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
           const std::string& scanDir, const StOptions& options, const std::function<void(double)>& progress,
           const Stages& stages);

PointCloud pointCloud(const std::vector<StSample>& samples, bool colored);

// The report's two files; a failure is logged, never thrown.
void writeReport(const StReport& report, const std::string& scanDir);
std::string reportMarkdown(const StReport& report);

// "<scanDir>/Point clouds" and the scan's name (the folder's last component).
std::string outputFolder(const std::string& scanDir);
std::string scanName(const std::string& scanDir);

// The image bag the colouring reads: the first entry of the scan folder, by
// name, whose name begins with "IMAGE_" (any case) and ends in ".bag" (any
// case); nothing when there is none or the folder cannot be listed.
std::optional<std::string> imageBag(const std::string& scanDir);

// The classic path's clean-up: an earlier run's report of this scan would pass
// for this extraction's (the application summarises the newest one).
void removeReport(const std::string& scanDir);

// True for the names of the per-level, per-group, interior and openings PLYs
// of `scan` (LIDAR_<scan>_stations_niveau_+1.ply and so on).
bool isStationPly(const std::string& fileName, const std::string& scan);

}  // namespace talvex::StPipeline
