#pragma once
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/icp/odometry_config.h"
#include "engine/odometry/loop/loop_closure_stats.h"

namespace talvex {

// One buffered sweep of the keyframe window: its points in its own sensor
// frame and its odometry pose.
struct KeyframeSweep {
    std::vector<Vec3> points;
    SE3 pose;
};

// What the built-in odometries ask of loop closure. The odometry decides when
// a keyframe is due and keeps the window of recent sweeps; the link builds
// and keeps the keyframes and, at the end of the run, corrects the
// trajectory. The loop-closure module provides the real link; without one the
// odometry takes keyframe decisions but leaves its poses as they are.
class LoopClosureLink {
public:
    virtual ~LoopClosureLink() = default;

    // Builds a keyframe from the window (oldest first) for the pose with this
    // index, time and odometry pose, and keeps it.
    virtual void addKeyframe(int64_t poseIndex, double time, const SE3& pose,
                             const std::deque<KeyframeSweep>& window, const LidarOdometryConfig& config) = 0;

    // Closes loops over the kept keyframes: one corrected pose per input pose,
    // in order, and the statistics.
    virtual std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses,
                                                                     const std::vector<double>& poseTimes,
                                                                     const LidarOdometryConfig& config) = 0;
};

}  // namespace talvex
