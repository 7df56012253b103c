#pragma once
// Test and benchmark helper: the wall-thickness yardstick of trajectory
// choice. A sample of the scans is placed in the world along a trajectory and
// the spread of the points across locally planar surfaces is measured; a
// consistent trajectory gives thin walls, a drifting one doubled walls.
#include <optional>
#include <vector>

#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::testhelp {

// Median thickness in centimetres, or none when too little can be measured
// (fewer than 11 poses, 5001 distinct 2 cm points or 501 planar samples).
std::optional<double> wallThicknessCm(const std::vector<LidarScan>& scans,
                                      const std::vector<VaruBridge::TumPose>& traj, double minRange,
                                      double maxRange);

// The same measure over points already in the world frame (a cloud), thinned
// to one per 2 cm cell first.
std::optional<double> wallThicknessOfPointsCm(const std::vector<Vec3>& points);

}  // namespace talvex::testhelp
