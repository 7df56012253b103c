#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/varu/records.h"

namespace varu {

// Defaults from the file config.json names as "config_sub_mapping", section "sub_mapping".
struct SubMappingParams {
    SubMappingParams();

    bool enable_optimization;
    int max_num_keyframes;
    std::string keyframe_update_strategy;  // "OVERLAP" or "DISPLACEMENT"
    double keyframe_update_min_overlap;
    double keyframe_update_interval_rot;    // radians
    double keyframe_update_interval_trans;  // metres
    double max_keyframe_overlap;
    bool create_between_factors;
    std::string between_registration_type;
    std::string registration_error_factor_type;
    double keyframe_randomsampling_rate;
    double keyframe_voxel_resolution;
    int keyframe_voxelmap_levels;
    double keyframe_voxelmap_scaling_factor;
    double submap_downsample_resolution;
    int submap_target_num_points;
    double submap_voxel_resolution;
    int submap_voxelmap_levels;
    int num_threads;
};

class SubMapping {
public:
    explicit SubMapping(const SubMappingParams& params = SubMappingParams());
    ~SubMapping();
    SubMapping(const SubMapping&) = delete;
    SubMapping& operator=(const SubMapping&) = delete;

    void insert_imu(double stamp, const Eigen::Vector3d& linear_acc, const Eigen::Vector3d& angular_vel);
    void insert_frame(const EstimationFrame::ConstPtr& odom_frame);
    // The sub-maps completed since the previous call.
    std::vector<SubMap::Ptr> get_submaps();
    // Closes the open sub-map; returns the sub-maps not yet handed out.
    std::vector<SubMap::Ptr> submit_end_of_sequence();

private:
    struct Impl;
    struct Real;
    SubMappingParams params_;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Real> real_;
};

}  // namespace varu
