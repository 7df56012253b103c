#pragma once
#include "engine/odometry/icp/odometry_config.h"

namespace talvex {

// The configuration of a replay by doduz_pg_tune: the defaults with loop
// closure on and the keyframe, loop and pose-graph fields taken from the
// DODUZ_LOOP_*, DODUZ_KF_VOXEL, DODUZ_ODOM_W and DODUZ_PG_ITERS switches (a
// value that is not exactly one number keeps the default).
LidarOdometryConfig pgTuneConfig();

}  // namespace talvex
