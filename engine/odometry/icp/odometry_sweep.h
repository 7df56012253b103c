#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/common/parallel.h"

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/icp/lidar_odometry.h"

namespace talvex {

// The working copy of one sweep inside the odometry: the points kept by the
// range filter in the sensor frame, with their times and intensities in step.
struct LidarOdometry::Sweep {
    std::vector<Vec3> points;
    std::vector<double> times;
    std::vector<float> intensity;

    // Keeps the points with minRange^2 <= |p|^2 <= maxRange^2 (coordinates
    // widened to 64 bits); a point that is not a number never passes.
    void rangeFilter(const LidarScan& scan, double minRange, double maxRange);

    // Keeps, in order, the points j for which keep(j) is true; keep is called
    // once per point, in order.
    template <class Keep>
    void retain(Keep&& keep) {
        size_t out = 0;
        for (size_t j = 0; j < points.size(); ++j) {
            if (!keep(j)) continue;
            points[out] = points[j];
            times[out] = times[j];
            intensity[out] = intensity[j];
            ++out;
        }
        points.resize(out);
        times.resize(out);
        intensity.resize(out);
    }
};

// Chunks of a per-point loop: one per processor, but none under a few
// hundred points, where starting a thread costs more than the work it takes.
inline int perPointChunks(size_t points) {
    constexpr int64_t kMinPointsPerChunk = 512;
    return int(std::clamp<int64_t>(int64_t(points) / kMinPointsPerChunk, 1, projectorWorkerCount()));
}

}  // namespace talvex
