/*
 * Measures how far and how fast a trajectory goes, in one pass over its poses after a first pass
 * has ruled out non-finite values. The figures feed the bounds check and the text from describe.
 */
#include "engine/extraction/trajectory_bounds.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/numfmt.h"

namespace talvex {

namespace {

bool finitePose(const TrajPose& p) {
    const SE3& T = p.pose;
    for (const Vec3* v : {&T.t, &T.R.c0, &T.R.c1, &T.R.c2})
        if (!std::isfinite(v->x) || !std::isfinite(v->y) || !std::isfinite(v->z)) return false;
    return std::isfinite(p.time);
}

}  // namespace

std::string TrajectoryBounds::describe() const {
    if (!finite) return "poses non finies";
    return "jusqu'à " + formatFixed(maxDistance, 0) + " m du départ, " + formatFixed(maxSpeed, 1) + " m/s";
}

TrajectoryBounds measureTrajectory(const std::vector<TrajPose>& trajectory) {
    TrajectoryBounds b;
    for (const TrajPose& p : trajectory)
        if (!finitePose(p)) {
            // The distances and speeds stay at 0 here, so describe has to look at this flag first.
            b.finite = false;
            return b;
        }
    for (size_t k = 0; k < trajectory.size(); ++k) {
        b.maxDistance = std::max(b.maxDistance, norm(trajectory[k].pose.t - trajectory.front().pose.t));
        if (k == 0) continue;
        const double dt = trajectory[k].time - trajectory[k - 1].time;
        // Also skips equal and backward times, so the division below never sees zero.
        if (!(dt > TrajectoryBounds::kMinStep)) continue;
        const double speed = norm(trajectory[k].pose.t - trajectory[k - 1].pose.t) / dt;
        b.maxSpeed = std::max(b.maxSpeed, speed);
        // Only the first fast pair is kept: at times 10, 11, 12 with steps of 1 m and 4 m, it is
        // 1.
        if (speed > TrajectoryBounds::kSlipSpeed && b.slipTime < 0)
            b.slipTime = trajectory[k - 1].time - trajectory.front().time;
    }
    return b;
}

}  // namespace talvex
