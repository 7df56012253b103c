#pragma once
#include <memory>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/icp/loop_closure_link.h"
#include "engine/odometry/icp/odometry_config.h"
#include "engine/odometry/loop/keyframe.h"
#include "engine/odometry/loop/loop_closure_stats.h"

namespace talvex {

struct LoopClosureResult {
    std::vector<SE3> poses;  // one per input pose, in order
    LoopClosureStats stats;
};

// Finds keyframe pairs that revisit a place (gates on keyframe gap, path
// length, height, distance and descriptor, then ICP verification), optimises
// the pose graph of odometry and loop edges and moves every pose of the run by
// its keyframes' corrections. Keyframes in increasing poseIndex order;
// poseTimes at least as long as poses. With fewer than 3 graph nodes or no
// verified loop the poses come back unchanged. Reads DODUZ_PG_MAXNODES (node
// cap, 600; 0 or below: none) and DODUZ_DUMP_KF (dump the input there first).
LoopClosureResult closeLoops(const std::vector<Keyframe>& keyframes, const std::vector<SE3>& poses,
                             const std::vector<double>& poseTimes, const LidarOdometryConfig& config);

// The link the built-in odometries close loops through: it builds and keeps
// their keyframes and runs closeLoops at the end of the run. One per run.
std::shared_ptr<LoopClosureLink> makeLoopClosureLink();

}  // namespace talvex
