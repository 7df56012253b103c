#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/icp/loop_closure_link.h"

namespace talvex {

// A pose of the run kept for loop closure, with a small local cloud and a
// place descriptor.
struct Keyframe {
    int64_t poseIndex = 0;       // index of the pose in the run's pose array
    double time = 0;             // seconds, the run's pose clock
    SE3 odomPose;                // sensor to world, as the odometry saw it
    std::vector<Vec3> points;    // voxel-thinned, in the keyframe's own sensor frame
    std::vector<double> descriptor;
};

// Histogram of horizontal ranges sqrt(x^2 + y^2) in `bins` equal bins up to
// maxR (farther points fall in the last bin), normalised to sum 1; all zeros
// without points. Points whose bin cannot be formed (non-finite range, maxR not
// positive) are left out.
std::vector<double> placeDescriptor(const std::vector<Vec3>& points, int64_t bins, double maxR);

// Sum of absolute differences over the shorter of the two descriptors.
double descriptorDistance(const std::vector<double>& a, const std::vector<double>& b);

// The keyframe of pose `pose`: every window sweep (oldest first) moved into
// the keyframe's frame, concatenated and thinned on a kfVoxel grid, with the
// descriptor of 10 bins up to 25 m.
Keyframe buildKeyframe(int64_t poseIndex, double time, const SE3& pose, const std::deque<KeyframeSweep>& window,
                       double kfVoxel);

}  // namespace talvex
