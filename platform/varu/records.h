#pragma once
// The records that travel between VARU's stages: raw points in, preprocessed
// frames, odometry estimation frames and sub-maps out.
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include <memory>
#include <vector>

namespace varu {

using Points4d = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;
using Matrices4d = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

// One LiDAR sweep as the sensor gave it.
struct RawPoints {
    using Ptr = std::shared_ptr<RawPoints>;
    using ConstPtr = std::shared_ptr<const RawPoints>;

    double stamp = 0;                 // sweep time, seconds
    std::vector<double> times;        // per point, seconds relative to `stamp`
    std::vector<double> intensities;  // per point
    Points4d points;                  // (x, y, z, 1) in the sensor frame, metres

    size_t size() const { return points.size(); }
};

// A sweep after filtering and downsampling, ready for the odometry.
struct PreprocessedFrame {
    using Ptr = std::shared_ptr<PreprocessedFrame>;
    using ConstPtr = std::shared_ptr<const PreprocessedFrame>;

    double stamp = 0;          // sweep time, seconds
    double scan_end_time = 0;  // time of the latest point, seconds
    std::vector<double> times;
    std::vector<double> intensities;
    Points4d points;  // sensor frame
    int k_neighbors = 0;
    std::vector<int> neighbors;  // k_neighbors indices per point, when computed
    RawPoints::ConstPtr raw_points;

    size_t size() const { return points.size(); }
};

// A point cloud with per-point covariances (4x4, homogeneous; empty when none).
struct PointCloud {
    using Ptr = std::shared_ptr<PointCloud>;
    using ConstPtr = std::shared_ptr<const PointCloud>;

    Points4d points;
    Matrices4d covs;
    std::vector<double> times;
    std::vector<double> intensities;
    // Where each point was seen from, in the points' frame, when known: the
    // side of a surface it lies on (the two faces of a thin wall).
    std::vector<Eigen::Vector3d> viewpoints;

    size_t size() const { return points.size(); }
    bool has_covs() const { return !points.empty() && covs.size() == points.size(); }
};

// One odometry estimate.
struct EstimationFrame {
    using Ptr = std::shared_ptr<EstimationFrame>;
    using ConstPtr = std::shared_ptr<const EstimationFrame>;

    long id = -1;
    double stamp = 0;  // sweep time, seconds
    Eigen::Isometry3d T_lidar_imu = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d T_world_lidar = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d T_world_imu = Eigen::Isometry3d::Identity();
    Eigen::Vector3d v_world_imu = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 6, 1> imu_bias = Eigen::Matrix<double, 6, 1>::Zero();
    // Translations the registration found weakly constrained and left to the
    // IMU but for the surfaces facing them: their count and the weakest one
    // (world frame; zero when there is none).
    int degenerate_axes = 0;
    Eigen::Vector3d degenerate_axis = Eigen::Vector3d::Zero();
    PreprocessedFrame::ConstPtr raw_frame;
    // The sweep deskewed into the LiDAR frame at `stamp` (world = T_world_lidar * p).
    PointCloud::ConstPtr frame;

    // The same estimate without its point data (for pose lists kept a long time).
    Ptr clone_pose() const {
        auto f = std::make_shared<EstimationFrame>(*this);
        f->raw_frame.reset();
        f->frame.reset();
        return f;
    }

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A group of consecutive odometry frames merged into one local map.
struct SubMap {
    using Ptr = std::shared_ptr<SubMap>;
    using ConstPtr = std::shared_ptr<const SubMap>;

    int id = 0;
    // World pose of the sub-map's origin; the global mapping moves it.
    Eigen::Isometry3d T_world_origin = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d T_origin_endpoint_L = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d T_origin_endpoint_R = Eigen::Isometry3d::Identity();
    PointCloud::ConstPtr frame;  // merged points in the origin frame (may be absent)
    std::vector<EstimationFrame::ConstPtr> frames;       // poses after the sub-map's own optimisation
    std::vector<EstimationFrame::ConstPtr> odom_frames;  // the same frames as the odometry gave them

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace varu
