/*
 * Turns one raw sweep into a frame: finite points are copied, thinned by voxel, cut to a range
 * ring, put in time order and given their nearest neighbours, with an optional pass that drops
 * outliers. The settings come from the configuration when the parameter record is built. The
 * constructor takes the current script once, and with one set, preprocess() hands the raw points
 * through without computing neighbours. The random generator lives in Impl and moves on from sweep
 * to sweep, so the points picked depend on the order in which sweeps are passed in.
 */
#include "platform/varu/cloud_preprocessor.h"

#include <algorithm>

#include <cmath>
#include <random>

#include "patches/qs_random/qs_random.h"
#include "platform/varu/global_config.h"
#include "platform/varu/knn.h"
#include "platform/varu/sampling.h"
#include "platform/varu/scripted.h"

namespace varu {

CloudPreprocessorParams::CloudPreprocessorParams() {
    const Config c = GlobalConfig::instance()->module("config_preprocess");
    const std::string s = "preprocess";
    // The type of each default picks the param overload: 100.0 accepts any JSON number, while
    // 10000 below accepts an integer only and throws on 10000.0.
    distance_near_thresh = c.param(s, "distance_near_thresh", 0.5);
    distance_far_thresh = c.param(s, "distance_far_thresh", 100.0);
    use_random_grid_downsampling = c.param(s, "use_random_grid_downsampling", true);
    downsample_resolution = c.param(s, "downsample_resolution", 1.0);
    // The keys of this field and the next carry a random_ prefix that the fields lack.
    downsample_target = c.param(s, "random_downsample_target", 10000);
    downsample_rate = c.param(s, "random_downsample_rate", 0.1);
    enable_outlier_removal = c.param(s, "enable_outlier_removal", false);
    outlier_removal_k = c.param(s, "outlier_removal_k", 10);
    outlier_std_mul_factor = c.param(s, "outlier_std_mul_factor", 2.0);
    k_correspondences = c.param(s, "k_correspondences", 10);
    num_threads = c.param(s, "num_threads", 2);
}

struct CloudPreprocessor::Impl {
    std::shared_ptr<const scripted::Script> script;
    int calls = 0;
    std::mt19937 mt;  // one sequence per run: the same feed samples the same points
};

CloudPreprocessor::CloudPreprocessor(const CloudPreprocessorParams& params)
    : params_(params), impl_(std::make_unique<Impl>()) {
    impl_->script = scripted::current();
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
CloudPreprocessor::~CloudPreprocessor() = default;

PreprocessedFrame::Ptr CloudPreprocessor::preprocess(const RawPoints::ConstPtr& raw) {
    if (!impl_->script) return preprocess_impl(raw);
    // Raised before the check, so the first sweep counts as 1.
    impl_->script->check("preprocess", ++impl_->calls);
    // Scripted: every raw point is kept, so the deskewed frame holds the sweep as given.
    auto f = std::make_shared<PreprocessedFrame>();
    f->stamp = raw->stamp;
    f->points = raw->points;
    f->times = raw->times;
    f->intensities = raw->intensities;
    // Times are offsets from the stamp and need not be sorted here: stamp 12.0 with times 0.0,
    // 0.1, 0.05 ends at 12.1. Without times the sweep ends at its stamp.
    f->scan_end_time = raw->stamp + (raw->times.empty() ? 0.0 : *std::max_element(raw->times.begin(), raw->times.end()));
    f->raw_points = raw;
    return f;
}

PreprocessedFrame::Ptr CloudPreprocessor::preprocess_impl(const RawPoints::ConstPtr& raw) {
    const CloudPreprocessorParams& p = params_;
    auto cloud = std::make_shared<PointCloud>();
    cloud->points.reserve(raw->size());
    for (size_t i = 0; i < raw->size(); ++i) {
        if (!raw->points[i].head<3>().allFinite()) continue;
        cloud->points.push_back(raw->points[i]);
        cloud->points.back()[3] = 1.0;
        // Missing times and intensities become 0, so both lists stay parallel to the points even
        // after some were skipped.
        cloud->times.push_back(i < raw->times.size() ? raw->times[i] : 0.0);
        cloud->intensities.push_back(i < raw->intensities.size() ? raw->intensities[i] : 0.0);
    }

    // Downsampling: a random subset spread over the voxels down to the target
    // count, or one point per voxel.
    PointCloud::Ptr down;
    if (p.use_random_grid_downsampling) {
        // A target of 10000 gives a rate of 0.25 for 40000 points and 1.0 for 5000. The inner max
        // avoids a division by zero on an empty cloud; a target of 0 or less falls back to the
        // configured rate.
        const double rate = p.downsample_target > 0
                                ? std::min(1.0, double(p.downsample_target) / double(std::max<size_t>(1, cloud->size())))
                                : p.downsample_rate;
        down = gtsam_points::randomgrid_sampling(cloud, p.downsample_resolution, rate, impl_->mt, p.num_threads);
    } else {
        down = gtsam_points::voxelgrid_sampling(cloud, p.downsample_resolution);
    }

    // Range filter, then the kept points in time order (ties in the fixed introsort's order).
    std::vector<int32_t> indices;
    // Squared once so that the loop needs no square root: 0.5 m becomes 0.25. Both comparisons are
    // strict, so a point exactly on a threshold is dropped.
    const double near2 = p.distance_near_thresh * p.distance_near_thresh;
    const double far2 = p.distance_far_thresh * p.distance_far_thresh;
    for (size_t i = 0; i < down->size(); ++i) {
        const double d2 = down->points[i].head<3>().squaredNorm();
        if (d2 > near2 && d2 < far2) indices.push_back(int32_t(i));
    }
    // Must come before sample(), which takes the points in the order of these indices.
    qs_random::sortIndicesByTime(indices, down->times);
    PointCloud::Ptr kept = gtsam_points::sample(*down, indices);

    auto f = std::make_shared<PreprocessedFrame>();
    f->stamp = raw->stamp;
    f->raw_points = raw;
    f->k_neighbors = std::max(0, p.k_correspondences);
    std::vector<int> neighbors = knn_neighbors(kept->points, f->k_neighbors, p.num_threads);

    if (p.enable_outlier_removal && kept->size() > 0) {
        // Points whose mean distance to their neighbours stands out of the sweep's distribution.
        const int k = std::max(1, std::min(p.outlier_removal_k, f->k_neighbors));
        std::vector<double> mean(kept->size(), 0.0);
        for (size_t i = 0; i < kept->size(); ++i) {
            // Row i starts at i * k_neighbors, not i * k: with 10 stored per point and k = 5,
            // point 3 averages entries 30 to 34.
            for (int j = 0; j < k; ++j)
                mean[i] += (kept->points[size_t(neighbors[i * size_t(f->k_neighbors) + size_t(j)])] - kept->points[i]).norm();
            mean[i] /= double(k);
        }
        double m = 0, m2 = 0;
        for (double v : mean) m += v;
        m /= double(mean.size());
        for (double v : mean) m2 += (v - m) * (v - m);
        // Only the upper side is cut, so tightly packed points stay: an average of 0.2 m, a
        // deviation of 0.05 and a factor of 2 give a limit of 0.3 m.
        const double limit = m + p.outlier_std_mul_factor * std::sqrt(m2 / double(mean.size()));
        std::vector<int32_t> inliers;
        for (size_t i = 0; i < mean.size(); ++i)
            if (mean[i] <= limit) inliers.push_back(int32_t(i));
        if (inliers.size() < kept->size()) {
            kept = gtsam_points::sample(*kept, inliers);
            // Neighbours are positions in the kept cloud, so dropping points makes the earlier
            // list stale.
            neighbors = knn_neighbors(kept->points, f->k_neighbors, p.num_threads);
        }
    }
    f->points = kept->points;
    f->times = kept->times;
    f->intensities = kept->intensities;
    f->neighbors = std::move(neighbors);
    // Taken over the kept points, so it can be earlier than the last raw point when that one was
    // dropped.
    f->scan_end_time = raw->stamp + (f->times.empty() ? 0.0 : *std::max_element(f->times.begin(), f->times.end()));
    return f;
}

}  // namespace varu
