#pragma once
#include <memory>
#include <string>

#include "platform/varu/records.h"

namespace varu {

// What the runner needs of either global-mapping back end.
class GlobalMappingBase {
public:
    virtual ~GlobalMappingBase() = default;
    virtual void insert_imu(double stamp, const Eigen::Vector3d& linear_acc, const Eigen::Vector3d& angular_vel) = 0;
    // The back end may move the sub-map's T_world_origin from now on.
    virtual void insert_submap(const SubMap::Ptr& submap) = 0;
    virtual void optimize() = 0;
};

// Dense back end. Defaults from the file config.json names as
// "config_global_mapping", section "global_mapping".
struct GlobalMappingParams {
    GlobalMappingParams();

    bool enable_imu;
    bool enable_optimization;
    double randomsampling_rate;
    double submap_voxel_resolution;
    int submap_voxelmap_levels;
    double submap_voxelmap_scaling_factor;
    double max_implicit_loop_distance;  // metres
    double min_implicit_loop_overlap;
    bool use_isam2_dogleg;
    int isam2_relinearize_skip;
    double isam2_relinearize_thresh;
    int num_threads;
};

class GlobalMapping : public GlobalMappingBase {
public:
    explicit GlobalMapping(const GlobalMappingParams& params = GlobalMappingParams());
    ~GlobalMapping() override;
    void insert_imu(double stamp, const Eigen::Vector3d& linear_acc, const Eigen::Vector3d& angular_vel) override;
    void insert_submap(const SubMap::Ptr& submap) override;
    void optimize() override;

private:
    struct Impl;
    GlobalMappingParams params_;
    std::unique_ptr<Impl> impl_;
};

// Pose-graph back end with explicit loop closures. Defaults from the same
// file and section (config.json names the pose-graph file there when chosen).
struct GlobalMappingPoseGraphParams {
    GlobalMappingPoseGraphParams();

    bool enable_optimization;
    std::string registration_type;
    double min_travel_dist;     // metres travelled before a loop may close
    double max_neighbor_dist;   // metres between loop candidates
    double min_inliear_fraction;  // spelt as the configuration files spell it
    int subsample_target;
    double subsample_rate;
    double gicp_max_correspondence_dist;
    double vgicp_voxel_resolution;
    int loop_candidate_buffer_size;
    int loop_candidate_eval_per_thread;
    double odom_factor_stddev;
    double loop_factor_stddev;
    double loop_factor_robust_width;
    int num_threads;
};

class GlobalMappingPoseGraph : public GlobalMappingBase {
public:
    explicit GlobalMappingPoseGraph(const GlobalMappingPoseGraphParams& params = GlobalMappingPoseGraphParams());
    ~GlobalMappingPoseGraph() override;
    void insert_imu(double stamp, const Eigen::Vector3d& linear_acc, const Eigen::Vector3d& angular_vel) override;
    void insert_submap(const SubMap::Ptr& submap) override;
    void optimize() override;

private:
    struct Impl;
    GlobalMappingPoseGraphParams params_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varu
