/*
 * Reduces point clouds to fewer points: each routine picks a list of point indices and builds a
 * new cloud from them, leaving its input untouched. The voxel routines first sort (voxel key,
 * index) pairs so that the points of one voxel form a run, then choose within each run. Random
 * choices advance the caller's generator, except in the merge, which seeds its own.
 */
#include "platform/varu/sampling.h"

#include <cmath>
#include <limits>

namespace gtsam_points {

// An optional field is copied only when it has one entry per point; otherwise it stays empty in
// the result. Indices are not checked against the cloud's size, and their order becomes the order
// of the points.
PointCloud::Ptr sample(const PointCloud& cloud, const std::vector<int32_t>& indices) {
    auto out = std::make_shared<PointCloud>();
    const bool covs = cloud.has_covs();
    const bool times = cloud.times.size() == cloud.size();
    const bool intens = cloud.intensities.size() == cloud.size();
    const bool views = cloud.viewpoints.size() == cloud.size();
    out->points.reserve(indices.size());
    for (int32_t i : indices) {
        out->points.push_back(cloud.points[size_t(i)]);
        if (covs) out->covs.push_back(cloud.covs[size_t(i)]);
        if (times) out->times.push_back(cloud.times[size_t(i)]);
        if (intens) out->intensities.push_back(cloud.intensities[size_t(i)]);
        if (views) out->viewpoints.push_back(cloud.viewpoints[size_t(i)]);
    }
    return out;
}

PointCloud::Ptr random_sampling(const PointCloud::ConstPtr& cloud, double sampling_rate, std::mt19937& mt) {
    // This path copies the whole cloud and leaves the generator where it was.
    if (sampling_rate >= 0.99) return std::make_shared<PointCloud>(*cloud);
    return sample(*cloud, random_sampling_indices(cloud->size(), sampling_rate, mt));
}

namespace {

std::vector<std::pair<uint64_t, uint64_t>> sortedKeys(const PointCloud& cloud, double inv) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    pairs.reserve(cloud.size());
    for (size_t i = 0; i < cloud.size(); ++i) {
        const Eigen::Vector3d p = cloud.points[i].head<3>();
        // Points with a NaN or infinite coordinate get no key, since the key's conversion to an
        // integer needs a number. They therefore vanish from each result built on these pairs.
        if (p.allFinite()) pairs.emplace_back(voxel_key(p, inv), i);
    }
    qs_random::sortPairsByKey(pairs);
    return pairs;
}

}  // namespace

PointCloud::Ptr randomgrid_sampling(const PointCloud::ConstPtr& cloud, double voxel_resolution, double sampling_rate,
                                    std::mt19937& mt, int /*num_threads*/) {
    if (sampling_rate >= 0.99 || cloud->size() == 0) return std::make_shared<PointCloud>(*cloud);
    const auto pairs = sortedKeys(*cloud, 1.0 / voxel_resolution);
    size_t voxels = 0;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (i == 0 || pairs[i].first != pairs[i - 1].first) ++voxels;
    // With no finite point there is no voxel, and the quota below would divide by zero.
    if (voxels == 0) return std::make_shared<PointCloud>();
    // The quota is rounded up, so the voxels together can exceed the target. For example, 1000
    // points at rate 0.25 over 200 voxels give ceil(250 / 200) = 2 per voxel, up to 400 points,
    // which the limit below cuts to 300.
    const size_t perVoxel = size_t(std::ceil(sampling_rate * double(cloud->size()) / double(voxels)));
    // Seeding takes one output of the caller's generator, before the final selection draws from
    // it; swapping the two would change the sample.
    std::mt19937 worker{uint32_t(mt())};
    std::vector<int32_t> indices;
    std::vector<int32_t> run;
    for (size_t i = 0; i < pairs.size();) {
        size_t j = i;
        run.clear();
        for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) run.push_back(int32_t(pairs[j].second));
        selection_sample(run, perVoxel, worker);
        indices.insert(indices.end(), run.begin(), run.end());
        i = j;
    }
    const size_t limit = size_t(1.2 * (sampling_rate * double(cloud->size())));
    selection_sample(indices, limit, mt);
    // The indices were gathered voxel by voxel; sorting them restores the cloud's own point order.
    qs_random::tri::sort(indices.begin(), indices.end(), std::less<int32_t>());
    return sample(*cloud, indices);
}

PointCloud::Ptr voxelgrid_sampling(const PointCloud::ConstPtr& cloud, double voxel_resolution) {
    const auto pairs = sortedKeys(*cloud, 1.0 / voxel_resolution);
    std::vector<int32_t> indices;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (i == 0 || pairs[i].first != pairs[i - 1].first) indices.push_back(int32_t(pairs[i].second));
    // The indices are distinct, so any correct sort gives the same list.
    std::sort(indices.begin(), indices.end());
    return sample(*cloud, indices);
}

PointCloud::Ptr merge_frames(const std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>& poses,
                             const std::vector<PointCloud::ConstPtr>& frames, double voxel_resolution,
                             int max_num_points) {
    const double inv = 1.0 / voxel_resolution;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    std::vector<std::pair<uint32_t, uint32_t>> where;  // point id -> (frame, point)
    // Frames without a pose, or poses without a frame, are ignored.
    for (size_t f = 0; f < frames.size() && f < poses.size(); ++f) {
        const PointCloud& c = *frames[f];
        for (size_t i = 0; i < c.size(); ++i) {
            const Eigen::Vector3d p = poses[f] * Eigen::Vector3d(c.points[i].head<3>());
            if (!p.allFinite()) continue;
            // The id is the position the next line fills in the lookup table, so the two must stay
            // in this order. Skipped points take no id.
            pairs.emplace_back(voxel_key(p, inv), where.size());
            where.emplace_back(uint32_t(f), uint32_t(i));
        }
    }
    std::mt19937 g;  // the standard default seed 5489, at every call
    // A negative maximum becomes 0, which keeps nothing, instead of wrapping to a huge unsigned
    // value.
    const auto chosen = merge_choice(std::move(pairs), size_t(std::max(0, max_num_points)), g);
    auto out = std::make_shared<PointCloud>();
    bool covs = !frames.empty();
    // Covariances are all or nothing: one frame without them leaves the merged cloud without any,
    // so the array never has gaps.
    for (const auto& f : frames) covs = covs && f->has_covs();
    for (uint64_t id : chosen) {
        const auto [f, i] = where[id];
        const PointCloud& c = *frames[f];
        Eigen::Vector4d p;
        p << poses[f] * Eigen::Vector3d(c.points[i].head<3>()), 1.0;
        out->points.push_back(p);
        if (covs) {
            // Only the 3x3 block is rotated, as R C R^T; the homogeneous row and column stay zero.
            Eigen::Matrix4d cov = Eigen::Matrix4d::Zero();
            const Eigen::Matrix3d R = poses[f].linear();
            cov.topLeftCorner<3, 3>() = R * c.covs[i].topLeftCorner<3, 3>() * R.transpose();
            out->covs.push_back(cov);
        }
        out->intensities.push_back(c.intensities.size() == c.size() ? c.intensities[i] : 0.0);
        // A sweep is seen from its sensor, the origin of its frame.
        out->viewpoints.push_back(poses[f].translation());
    }
    return out;
}

}  // namespace gtsam_points
