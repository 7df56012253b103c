#pragma once
// VARU's LiDAR-inertial odometry: IMU propagation between sweeps, each sweep
// deskewed along the propagated motion and registered (VGICP: per-point
// covariances against voxel Gaussians of the map at one or more levels) to an
// incremental voxel map, the registration correcting velocity and gyroscope
// bias. Frames stay in a fixed-lag window (seconds) and leave it final.
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/varu/odometry_estimation_cpu.h"

namespace varu {

// Voxel Gaussians of the map at one resolution.
class GaussianVoxelMap {
public:
    explicit GaussianVoxelMap(double resolution) : resolution_(resolution), inv_(1.0 / resolution) {}
    // `view`: unit vector from the sensor to the point, so that the two faces
    // of a thin wall (seen from opposite sides) are told apart.
    void insert(const Eigen::Vector3d& p, long frame, const Eigen::Vector3d& view = Eigen::Vector3d::Zero());
    void touch(const Eigen::Vector3d& p, long frame);
    // The voxel holding p, or null when it has too few points for a Gaussian.
    struct Voxel {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        Eigen::Matrix3d sum2 = Eigen::Matrix3d::Zero();
        Eigen::Vector3d view_sum = Eigen::Vector3d::Zero();
        double view_along = 0;  // mean view direction along the normal (+-1: one side only)
        int count = 0;
        long last = 0;  // last frame that added to or matched the voxel
        bool dirty = true;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        Eigen::Matrix3d cov = Eigen::Matrix3d::Identity();
        // Plane-like voxels: the normal and the variance along it (0 when not flat).
        Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
        double normal_var = 0;
        bool planar = false;
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };
    const Voxel* lookup(const Eigen::Vector3d& p) const;
    // Refreshes the Gaussians of voxels changed since the last call.
    void finalize();
    // Drops voxels untouched for `frames` frames.
    void evict(long now, long frames);
    size_t size() const { return voxels_.size(); }
    double resolution() const { return resolution_; }

private:
    uint64_t key(const Eigen::Vector3d& p) const;
    double resolution_, inv_;
    std::unordered_map<uint64_t, Voxel> voxels_;
};

struct LioEstimator {
    explicit LioEstimator(const OdometryEstimationCPUParams& params);

    void insert_imu(double stamp, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro);
    EstimationFrame::ConstPtr insert_frame(const PreprocessedFrame::Ptr& frame,
                                           std::vector<EstimationFrame::ConstPtr>& marginalized);
    std::vector<EstimationFrame::ConstPtr> remaining();

    struct Imu {
        double t;
        Eigen::Vector3d acc, gyro;
    };
    struct Pose {
        double t;
        Eigen::Matrix3d R;
        Eigen::Vector3d p;
    };

    OdometryEstimationCPUParams params;
    Eigen::Isometry3d T_imu_lidar;
    std::deque<Imu> imu;
    bool initialised = false;
    double accScale = 1.0;  // readings in g are scaled to m/s^2
    double gravity = 9.80665;
    double stateTime = 0;
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();  // world <- IMU
    Eigen::Vector3d p = Eigen::Vector3d::Zero(), v = Eigen::Vector3d::Zero();
    Eigen::Vector3d bg = Eigen::Vector3d::Zero(), ba = Eigen::Vector3d::Zero();
    std::vector<GaussianVoxelMap> levels;
    // The map's points thinned per ivox voxel (ivox_resolution, ivox_min_dist).
    struct Cell {
        std::vector<Eigen::Vector3d> points;
        long last = 0;
    };
    std::unordered_map<uint64_t, Cell> ivox;
    std::deque<EstimationFrame::ConstPtr> window;
    long nextId = 0;
    int lostRun = 0;  // consecutive sweeps the registration lost
    std::mt19937 mt;
    double lastFraction = 1.0;  // matched share of the latest registration

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

private:
    void initialise(double t);
    // The IMU poses from the state time to t (state advanced to t).
    std::vector<Pose> propagate(double t);
    std::vector<char> bodyMask(const PointCloud& cloud, const Eigen::Isometry3d& T_wl) const;
    // Registers the deskewed sweep: returns the corrected T_world_lidar.
    Eigen::Isometry3d registration(const PointCloud& cloud, const Eigen::Isometry3d& guess);
};

}  // namespace varu
