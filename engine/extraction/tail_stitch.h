#pragma once
#include <vector>

#include "engine/extraction/sweep_file.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// The odometry poses after the last optimised pose, carried into the optimised
// frame by the rigid transform that puts the odometry pose nearest in time to
// that last pose onto it. Empty when either input is empty or no odometry pose
// lies within 0.5 s of the last optimised time.
std::vector<TumPose> stitchTail(const std::vector<TumPose>& optimized, const std::vector<TumPose>& odometry);

// The bridge's tail step on its trajectory: unless DODUZ_VARU_NO_TAIL is "1",
// appends the odometry's tail when the odometry runs on more than 0.2 s past
// the trajectory, and re-stitches a tail of 5 s or more against the map of the
// optimised part (unless DODUZ_TAIL_RESTITCH is "0"). Returns the input when
// nothing is added. Logs what it does.
std::vector<TumPose> appendOdometryTail(const std::vector<TumPose>& traj, const std::vector<TumPose>& odometry,
                                        const std::vector<LidarScan>& scans, const SweepFile* file = nullptr);

}  // namespace talvex::VaruBridge
