#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/varu/records.h"

namespace varu {

// Defaults from the file config.json names as "config_odometry", section
// "odometry_estimation"; the sensor extrinsic from "config_sensors", section "sensors".
struct OdometryEstimationCPUParams {
    OdometryEstimationCPUParams();

    Eigen::Isometry3d T_lidar_imu;  // sensors/T_lidar_imu as x y z qx qy qz qw
    double imu_acc_noise;
    double imu_gyro_noise;
    double imu_int_noise;
    bool fix_imu_bias;
    double smoother_lag;  // seconds a frame stays in the estimation window
    bool use_isam2_dogleg;
    int isam2_relinearize_skip;
    double isam2_relinearize_thresh;
    std::string registration_type;  // "VGICP" or "GICP"
    int max_iterations;
    double target_downsampling_rate;
    double ivox_resolution;
    double ivox_min_dist;
    double vgicp_resolution;
    int vgicp_voxelmap_levels;
    double vgicp_voxelmap_scaling_factor;
    double max_correspondence_distance;
    int lru_thresh;
    int num_threads;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

class OdometryEstimationCPU {
public:
    explicit OdometryEstimationCPU(const OdometryEstimationCPUParams& params = OdometryEstimationCPUParams());
    ~OdometryEstimationCPU();
    OdometryEstimationCPU(const OdometryEstimationCPU&) = delete;
    OdometryEstimationCPU& operator=(const OdometryEstimationCPU&) = delete;

    void insert_imu(double stamp, const Eigen::Vector3d& linear_acc, const Eigen::Vector3d& angular_vel);
    // Returns the newest estimate (possibly none) and appends to `marginalized_frames`
    // the frames whose estimate has become final, oldest first.
    EstimationFrame::ConstPtr insert_frame(const PreprocessedFrame::Ptr& frame,
                                           std::vector<EstimationFrame::ConstPtr>& marginalized_frames);
    // The frames still in the window, oldest first (end of the data).
    std::vector<EstimationFrame::ConstPtr> get_remaining_frames();

private:
    struct Impl;
    OdometryEstimationCPUParams params_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varu
