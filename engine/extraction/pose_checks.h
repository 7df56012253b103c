#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// Shortest-path interpolation of two rotations; t is not clamped.
Quaternion slerp(const Quaternion& a, const Quaternion& b, double t);

// The scan folder of the current extraction (set when the extraction reads
// the scan's station presses); empty before.
void setLastScanDir(const std::string& dir);
std::string lastScanDir();

// Pause intervals of pauses.txt in `scanDir`, shifted by `clockOffset` seconds
// onto the clock of the decoded samples. Logs one summary line when any.
std::vector<std::pair<double, double>> readPauses(const std::string& scanDir, double clockOffset);
// The same for the current extraction: its scan folder and the device-clock
// offset of the last bag read.
std::vector<std::pair<double, double>> readPauses();

// The largest heading departure from the gyroscope over any 5-second span, in
// degrees; none when the data are too thin.
std::optional<double> ecartCapGyro(const std::vector<TumPose>& traj, const std::vector<ImuSample>& imu);

// The total yaw turned within [w0, w1], in degrees; none with fewer than 3 poses.
std::optional<double> lacetRobusteDeg(const std::vector<TumPose>& traj, double w0, double w1);

}  // namespace talvex::VaruBridge
