#pragma once
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace quarlis::testing {

struct TimedPose {
    double time = 0;  // seconds
    talvex::SE3 pose;  // sensor to world
};

// Reads a TUM trajectory ("t tx ty tz qx qy qz qw" per line; '#' lines and
// blank lines skipped). Throws std::runtime_error naming the line when a line
// does not hold eight numbers.
std::vector<TimedPose> readTum(const std::string& path);
void writeTum(const std::string& path, const std::vector<TimedPose>& poses);

struct TrajectoryErrors {
    size_t matched = 0;       // estimate poses inside the truth's time span
    double distance = 0;      // path length of the truth over the matched poses, metres
    double ateRmse = 0;       // metres, after aligning the first matched poses
    double ateMax = 0;        // metres, same alignment
    double endError = 0;      // position error of the last matched pose, metres
    double driftPercent = 0;  // mean relative translation error over path segments, % of their length
    double endDriftPercent = 0;  // endError as % of distance
};

// Compares an estimate with the ground truth. Each estimate pose is paired
// with the truth interpolated at its time (linear in translation, geodesic in
// rotation); poses outside the truth's span are ignored. The estimate is
// carried onto the truth by the transform that makes their first matched
// poses coincide (the odometry's map frame is its first sensor frame).
// Relative drift: for every matched pose, the first later pose at least
// `segmentLength` metres further along the truth; the error of the relative
// motion divided by that length, averaged (the whole path when shorter).
TrajectoryErrors evaluateTrajectory(const std::vector<TimedPose>& truth, const std::vector<TimedPose>& estimate,
                                    double segmentLength = 10.0);

}  // namespace quarlis::testing
