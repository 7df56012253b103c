#pragma once
// The point-cloud sampling routines VARU's stages share. Their random draws go
// through qs_random::uniforme and their sorts through qs_random's introsort,
// so that the same cloud and generator state sample the same points with every
// standard library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "patches/qs_random/qs_random.h"
#include "platform/varu/records.h"

namespace gtsam_points {

using varu::PointCloud;

// Keeps exactly k of the list's entries in their order (selection sampling):
// one draw per visited entry, none once k entries are kept. A list of k
// entries or fewer is left as it is, without any draw.
template <typename T, typename Gen>
void selection_sample(std::vector<T>& list, size_t k, Gen& g) {
    if (list.size() <= k) return;
    std::vector<T> kept;
    kept.reserve(k);
    uint64_t remaining = list.size();
    size_t toKeep = k;
    for (size_t i = 0; i < list.size() && toKeep > 0; ++i, --remaining) {
        if (qs_random::uniforme(g, 0, remaining - 1) < toKeep) {
            kept.push_back(list[i]);
            --toKeep;
        }
    }
    list.swap(kept);
}

// Fisher-Yates over 0..n-1 as random_sampling does it: entry i exchanged with
// entry i + uniforme(g, 0, n - 1 - i) (n - 1 draws, none below 2 entries).
template <typename Gen>
std::vector<int32_t> shuffle_indices(size_t n, Gen& g) {
    std::vector<int32_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = int32_t(i);
    for (size_t i = 0; i + 1 < n; ++i) {
        const uint64_t r = qs_random::uniforme(g, 0, n - 1 - i);
        if (r != 0) std::swap(idx[i], idx[i + r]);
    }
    return idx;
}

// The indices random_sampling keeps of n points at `rate`: a shuffle of
// 0..n-1 (n - 1 draws), its first floor(rate * n) entries in increasing order.
// A rate of 0.99 or more keeps every index without drawing.
template <typename Gen>
std::vector<int32_t> random_sampling_indices(size_t n, double rate, Gen& g) {
    if (rate >= 0.99) {
        std::vector<int32_t> all(n);
        for (size_t i = 0; i < n; ++i) all[i] = int32_t(i);
        return all;
    }
    std::vector<int32_t> idx = shuffle_indices(n, g);
    idx.resize(size_t(std::max<int32_t>(0, int32_t(rate * double(n)))));
    qs_random::tri::sort(idx.begin(), idx.end(), std::less<int32_t>());
    return idx;
}

// merge_frames' choice of one point per voxel: `pairs` (voxel key, point id)
// sorted by key, the first of each run of equal keys replaced by its k-th
// follower when uniforme(g, 0, k) is 0, then at most maxPoints of the choices
// kept by selection sampling with the same generator (merge_frames seeds it
// 5489 at every call).
template <typename Gen>
std::vector<uint64_t> merge_choice(std::vector<std::pair<uint64_t, uint64_t>> pairs, size_t maxPoints, Gen& g) {
    qs_random::sortPairsByKey(pairs);
    std::vector<uint64_t> chosen;
    size_t i = 0;
    while (i < pairs.size()) {
        uint64_t choice = pairs[i].second;
        size_t j = i + 1;
        for (uint64_t k = 1; j < pairs.size() && pairs[j].first == pairs[i].first; ++j, ++k)
            if (qs_random::uniforme(g, 0, k) == 0) choice = pairs[j].second;
        chosen.push_back(choice);
        i = j;
    }
    selection_sample(chosen, maxPoints, g);
    return chosen;
}

// The voxel key of a point: floor(p / resolution) on 21 bits per axis.
// Inline: the odometry computes several for every point of every sweep.
inline uint64_t voxel_key(const Eigen::Vector3d& p, double inv_resolution) {
    uint64_t key = 0;
    for (int a = 0; a < 3; ++a) {
        // 21 bits per axis: +-1,048,575 voxels, far beyond any scan at our resolutions.
        const double c = std::floor(p[a] * inv_resolution);
        const int64_t ci = int64_t(std::clamp(c, -1048575.0, 1048575.0)) + 1048576;
        key |= uint64_t(ci) << (21 * a);
    }
    return key;
}

// The cloud's points at `indices` (every per-point field follows).
PointCloud::Ptr sample(const PointCloud& cloud, const std::vector<int32_t>& indices);

PointCloud::Ptr random_sampling(const PointCloud::ConstPtr& cloud, double sampling_rate, std::mt19937& mt);

// A random subset spread over the voxels: each voxel keeps at most
// ceil(rate * n / voxels) of its points, then the whole is reduced to
// floor(1.2 * rate * n) points by selection sampling with the caller's
// generator. The per-voxel draws use one worker generator seeded from the
// caller's, whatever num_threads is, so the result never depends on it.
PointCloud::Ptr randomgrid_sampling(const PointCloud::ConstPtr& cloud, double voxel_resolution, double sampling_rate,
                                    std::mt19937& mt, int num_threads = 1);

// One point per voxel (the one nearest the voxel's centre is not sought: the
// first in key order is kept), for clouds that need no randomness.
PointCloud::Ptr voxelgrid_sampling(const PointCloud::ConstPtr& cloud, double voxel_resolution);

// Frames moved by their poses into one frame, one point per voxel, at most
// max_num_points points. Covariances are rotated with their points.
PointCloud::Ptr merge_frames(const std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>& poses,
                             const std::vector<PointCloud::ConstPtr>& frames, double voxel_resolution,
                             int max_num_points = std::numeric_limits<int>::max());

}  // namespace gtsam_points
