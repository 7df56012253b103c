#pragma once
// Station windows (the tripod turns matched to the STATION presses), the
// transits between them (height change from the trajectory and from the IMU)
// and one rigid cloud per station.
#include <functional>
#include <optional>
#include <vector>

#include "engine/odometry/bag/sensor_types.h"
#include "engine/stations/stations_types.h"

namespace talvex {

// Colours a station's samples in place (station_colour.h).
class StColorizer;

namespace StBuild {

// `rows`: the VARU runner's station rows (0 start, 1 end, 5 yaw swept in
// degrees, 6 fit residual in cm, 7 closure in cm, 9 optional support flag).
std::vector<StWindow> windows(const std::vector<std::vector<double>>& rows, const std::vector<double>& presses,
                              const std::vector<StPose>& poses);

std::vector<StTransit> transits(const std::vector<double>& references, const std::vector<StPose>& poses,
                                const std::vector<ImuSample>& imu);

// The rise a transit uses from its three inertial estimates (fewer when some
// could not be measured) and its `lidarRise`: fills the inertial fields,
// `usedRise`, `uncertain` and `note`.
void settleRise(StTransit& transit, const std::vector<double>& estimates);

// Speed (m/s) per pose, averaged over about a second; `poses` not empty.
std::vector<double> smoothSpeed(const std::vector<StPose>& poses);

// Vertical displacement (m, up) between two rests at a and b, by double
// integration of the IMU; none when it cannot be measured.
std::optional<double> inertialRise(const std::vector<ImuSample>& imu, double a, double b);

// One cloud per window, in window order; throws StError for the first station
// that cannot be built.
std::vector<StCloud> build(const std::vector<LidarScan>& scans, const std::vector<StPose>& poses,
                           const std::vector<StWindow>& windows, const std::vector<StTransit>& transits,
                           const StOptions& options, StColorizer* colorizer,
                           const std::function<void(double)>& progress);

// The tripod axis (cx, cy) and lever arm (lx, ly) fitted to a turn's poses:
// p = c + Rz(heading)·l; none when the normal equations cannot be solved.
struct PivotFit {
    double cx = 0, cy = 0, lx = 0, ly = 0;
};
std::optional<PivotFit> fitPivot(const std::vector<StPose>& poses);

}  // namespace StBuild

}  // namespace talvex
