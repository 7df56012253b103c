/*
 * Condenses a window of posed sweeps into one thinned cloud in the keyframe's frame, then
 * summarises that cloud as a histogram of horizontal ranges, which descriptorDistance compares
 * between places.
 */
#include "engine/odometry/loop/keyframe.h"

#include <cmath>
#include <cstdlib>

#include "engine/odometry/icp/voxel_hash_map.h"

namespace talvex {

std::vector<double> placeDescriptor(const std::vector<Vec3>& points, int64_t bins, double maxR) {
    if (bins <= 0) return {};
    std::vector<double> h(size_t(bins), 0.0);
    double sum = 0;
    const double last = double(bins - 1);
    for (const Vec3& p : points) {
        const double b = std::sqrt(p.x * p.x + p.y * p.y) * double(bins) / maxR;
        if (!(b >= 0)) continue;  // NaN, or a range that maxR cannot bin
        // The comparison is made in double, before the cast, because converting a value too large
        // for size_t is undefined. With 10 bins up to 25 m, 7 m gives 2.8 and bin 2, while 30 m
        // gives 12 and bin 9.
        const size_t bin = b >= last ? size_t(bins - 1) : size_t(b);
        h[bin] += 1;
        sum += 1;
    }
    if (sum > 0)
        for (double& v : h) v /= sum;
    return h;
}

double descriptorDistance(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = std::min(a.size(), b.size());
    double d = 0;
    for (size_t i = 0; i < n; ++i) d += std::fabs(a[i] - b[i]);
    return d;
}

Keyframe buildKeyframe(int64_t poseIndex, double time, const SE3& pose, const std::deque<KeyframeSweep>& window,
                       double kfVoxel) {
    Keyframe kf;
    kf.poseIndex = poseIndex;
    kf.time = time;
    kf.odomPose = pose;
    size_t total = 0;
    for (const KeyframeSweep& s : window) total += s.points.size();
    std::vector<Vec3> merged;
    merged.reserve(total);
    const SE3 toKeyframe = pose.inverse();
    for (const KeyframeSweep& s : window) {
        // Goes from the sweep's sensor frame through the world into the keyframe's sensor frame.
        const SE3 rel = toKeyframe.compose(s.pose);
        for (const Vec3& p : s.points) merged.push_back(rel.apply(p));
    }
    kf.points = voxelDownsample(merged, kfVoxel);
    // Built from the thinned cloud, so densely sampled surfaces do not dominate the histogram.
    kf.descriptor = placeDescriptor(kf.points, 10, 25.0);
    return kf;
}

}  // namespace talvex
