#pragma once
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// What a walked scan's trajectory can plausibly do, the bounds every road
// holds its result to. An odometry that slipped or diverged breaks them, and
// its cloud is then wrong even when it looks whole: such a trajectory is
// rejected rather than reported as a result.
struct TrajectoryBounds {
    static constexpr double kMaxDistance = 2000;  // metres from the first pose
    static constexpr double kMaxSpeed = 15;       // m/s between two poses
    // Pose pairs closer in time than this give no speed: stamps that close
    // turn noise into speed.
    static constexpr double kMinStep = 0.001;  // seconds
    // Faster than a walk between two poses: the odometry probably slipped
    // there, though the result stays within the bounds.
    static constexpr double kSlipSpeed = 3;  // m/s

    double maxDistance = 0;  // largest 3-D distance of a pose from the first
    double maxSpeed = 0;     // over consecutive poses more than kMinStep apart
    bool finite = true;      // every time, rotation and translation is a number
    // Seconds from the first pose to the first of the first pair of poses
    // faster than kSlipSpeed; -1 when none.
    double slipTime = -1;

    // Beyond the bounds (exactly 2000 m or 15 m/s is still inside).
    bool broken() const { return !finite || maxDistance > kMaxDistance || maxSpeed > kMaxSpeed; }
    // "jusqu'à 2411 m du départ, 32.0 m/s", or "poses non finies".
    std::string describe() const;
};

// An empty trajectory has no bound to break.
TrajectoryBounds measureTrajectory(const std::vector<TrajPose>& trajectory);

}  // namespace talvex
