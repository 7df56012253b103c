#pragma once
#include <memory>
#include <string>

#include "platform/varu/records.h"

namespace varu {

// Defaults from the file config.json names as "config_preprocess", section "preprocess".
struct CloudPreprocessorParams {
    CloudPreprocessorParams();

    double distance_near_thresh;  // metres: closer points are dropped
    double distance_far_thresh;   // metres: farther points are dropped
    bool use_random_grid_downsampling;
    double downsample_resolution;  // metres, voxel of the grid downsampling
    int downsample_target;         // points kept by the random downsampling
    double downsample_rate;
    bool enable_outlier_removal;
    int outlier_removal_k;
    double outlier_std_mul_factor;
    int k_correspondences;  // neighbours per point for the covariances
    int num_threads;
};

class CloudPreprocessor {
public:
    explicit CloudPreprocessor(const CloudPreprocessorParams& params = CloudPreprocessorParams());
    ~CloudPreprocessor();
    CloudPreprocessor(const CloudPreprocessor&) = delete;
    CloudPreprocessor& operator=(const CloudPreprocessor&) = delete;

    PreprocessedFrame::Ptr preprocess(const RawPoints::ConstPtr& raw_points);

private:
    // Downsampling, range filter, time order and neighbours of one sweep.
    PreprocessedFrame::Ptr preprocess_impl(const RawPoints::ConstPtr& raw_points);

    struct Impl;
    CloudPreprocessorParams params_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varu
