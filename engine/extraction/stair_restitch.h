#pragma once
#include <utility>
#include <vector>

#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// Rebuilds the height of a trajectory from the walk's stops: held while the
// operator stands still, and across each transit between two stops (around a
// degenerate window, or from one STATION press to the next when
// DODUZ_VARU_STATION_PRESSES holds two or more) the odometry's climb is
// replaced by the IMU's double-integrated one when that passes plausibility
// tests. DODUZ_STAIR_XY "1" also corrects a transit's horizontal course and
// shifts everything after it. Only positions change; the input comes back
// unchanged when no transit is corrected. Never fails.
std::vector<TumPose> stairRestitch(const std::vector<TumPose>& traj, const std::vector<ImuSample>& imu,
                                   const std::vector<std::pair<double, double>>& windows);

// Whether the bridge runs it: not when DODUZ_STAIR_RESTITCH is "0".
bool stairRestitchWanted();

// The synthetic case of doduz_stair_selftest: true when the routine returns
// as many poses as it was given.
bool stairSelfTest();

}  // namespace talvex::VaruBridge
