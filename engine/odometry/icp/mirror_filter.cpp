/*
 * Removes sweep points whose ray from the sensor crosses surface already in the map, as
 * reflections do. A warm-up and a scene gate decide whether the ray tests run at all. The gate
 * remembers its last decision, so results depend on the order of sweeps.
 */
#include <cmath>

#include "engine/odometry/icp/lidar_odometry.h"
#include "engine/odometry/icp/odometry_sweep.h"

namespace talvex {

double LidarOdometry::ceilingRatio(const std::vector<Vec3>& local, const SE3& pose) {
    if (local.empty()) return 0;
    int64_t counted = 0;
    for (const Vec3& p : local) {
        // Rotation only, so v.z is height relative to the sensor.
        const Vec3 v = pose.R.apply(p);
        const double d2 = dot(v, v);
        // Beyond 0.5 m, within 7 m and over about 27 degrees up: (3, 0, 1.2) fails, as 1.2 < 0.45
        // * 3.23 = 1.45.
        if (d2 > 0.25 && d2 < 49 && v.z > 0.45 * std::sqrt(d2)) ++counted;
    }
    return double(counted) / double(local.size());
}

bool LidarOdometry::mirrorActive(const std::vector<Vec3>& local, const SE3& pose) {
    if (!config.mirrorFilter) return false;
    if (!config.mirrorSceneAuto) return true;
    const double r = ceilingRatio(local, pose);
    // Between 0.03 and 0.06 the last decision holds, so a ratio near one threshold cannot toggle
    // the filter every sweep.
    if (mirrorIndoor) {
        if (r < 0.03) {
            mirrorIndoor = false;
            return false;
        }
        return true;
    }
    if (r > 0.06) {
        mirrorIndoor = true;
        return true;
    }
    return false;
}

void LidarOdometry::filterMirror(Sweep& sweep, const SE3& guess, std::vector<bool>& keep) {
    // Stays empty if the filter does not run; otherwise flags follow the indices before removal.
    keep.clear();
    // Warm-up: neither the filter nor the scene decision runs.
    if (map.voxelCount() < config.mirrorWarmupVoxels) return;
    if (!mirrorActive(sweep.points, guess)) return;
    ++mirrorIndoorScans;
    const size_t n = sweep.points.size();
    keep.assign(n, true);
    // The ray tests only read the map: they run in parallel, one byte per
    // point (a vector<bool> would share words between threads).
    mirrorHits_.resize(n);
    parallelChunks(int64_t(n), perPointChunks(n), [&](int, int64_t b, int64_t e) {
        for (size_t j = size_t(b); j < size_t(e); ++j) {
            const Vec3 w = guess.apply(sweep.points[j]);
            mirrorHits_[j] = map.rayCrossesMappedSurface(guess.t, w, config.mirrorMargin, config.mirrorGapVoxels,
                                                         config.mirrorMinBlockPoints);
        }
    });
    sweep.retain([&](size_t j) {
        ++mirrorTested;
        if (!mirrorHits_[j]) return true;
        keep[j] = false;
        ++mirrorRejected;
        return false;
    });
}

}  // namespace talvex
