#pragma once
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/extraction/sweep_file.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// The cloud of a scan rebuilt from its raw sweeps along a trajectory (poses
// in increasing time order): every point placed with the pose interpolated at
// its own time, range limits applied (0 or below: no limit), sweeps recorded
// during a screen pause of the current scan left out, thinned on a voxel grid
// (DODUZ_VOXEL_SIZE, else the engine's voxel option, else 1 cm; the mean of
// each voxel, or its first point with DODUZ_VOXEL_MEAN=0) and, with
// `denoise` (unless DODUZ_DENOISE=0), isolated points removed by counting the
// measurements of the 6 cm cells around them (DODUZ_DENOISE_BASE, default 3).
// Point times are relative to the first pose. Points whose world position is
// not finite are dropped. Never fails. Given `spent` (the very sweeps of
// `scans`, which nothing needs afterwards), each sweep's arrays are released
// once its points are placed, so the grids grow into the memory the sweeps
// leave instead of on top of it. Given `file` instead, `scans` holds its kept
// sweeps hollow and each run of sweeps is read from it in turn.
PointCloud reproject(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj, double minRange,
                     double maxRange, bool denoise, std::vector<LidarScan>* spent = nullptr,
                     const SweepFile* file = nullptr);

}  // namespace talvex::VaruBridge
