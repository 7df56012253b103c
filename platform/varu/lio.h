#pragma once
// VARU's LiDAR-inertial odometry: an iterated error-state Kalman filter over
// attitude, position, velocity, both IMU biases and the gravity vector. The
// IMU propagates the state and its covariance between sweeps; each sweep is
// deskewed along the propagated motion and registered (per-point covariances
// against the planar voxel Gaussians of the map at one or more levels) to an
// incremental voxel map, the registration weighed against the propagated
// covariance, so that velocity and biases follow from the pose corrections.
// Frames stay in a fixed-lag window (seconds) and leave it final.
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/varu/flat_map.h"
#include "platform/varu/odometry_estimation_cpu.h"

namespace varu {

// Voxel Gaussians of the map at one resolution.
class GaussianVoxelMap {
public:
    explicit GaussianVoxelMap(double resolution) : resolution_(resolution), inv_(1.0 / resolution) {}
    // `view`: unit vector from the sensor to the point, so that the two faces
    // of a thin wall (seen from opposite sides) are told apart.
    void insert(const Eigen::Vector3d& p, long frame, const Eigen::Vector3d& view = Eigen::Vector3d::Zero());
    // The voxel of that key stays in the map: seen again at `frame`.
    void touch(uint64_t key, long frame);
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
    const Voxel* lookup(const Eigen::Vector3d& p) const { return lookup(key(p)); }
    // The same by the voxel's key, for callers that look the same voxels up again.
    const Voxel* lookup(uint64_t key) const;
    uint64_t key(const Eigen::Vector3d& p) const;
    // Refreshes the Gaussians of voxels changed since the last call.
    void finalize();
    // Drops voxels untouched for `frames` frames.
    void evict(long now, long frames);
    size_t size() const { return voxels_.size(); }
    double resolution() const { return resolution_; }

private:
    double resolution_, inv_;
    VoxelFlatMap<Voxel> voxels_;
};

struct LioEstimator {
    explicit LioEstimator(const OdometryEstimationCPUParams& params);
    ~LioEstimator();

    void insert_imu(double stamp, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro);
    EstimationFrame::ConstPtr insert_frame(const PreprocessedFrame::Ptr& frame,
                                           std::vector<EstimationFrame::ConstPtr>& marginalized);
    std::vector<EstimationFrame::ConstPtr> remaining();

    struct Imu {
        double t;
        Eigen::Vector3d acc, gyro;
        bool frozen = false;  // a repeat of the reading before it, in a run no live sensor gives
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
    // The filter's state and the covariance of its error, in the order
    // attitude (body frame), position, velocity, gyro bias, accel bias, gravity.
    struct State {
        Eigen::Matrix3d R = Eigen::Matrix3d::Identity();  // world <- IMU
        Eigen::Vector3d p = Eigen::Vector3d::Zero(), v = Eigen::Vector3d::Zero();
        Eigen::Vector3d bg = Eigen::Vector3d::Zero(), ba = Eigen::Vector3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d(0, 0, -9.80665);  // world gravity
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };
    using Cov = Eigen::Matrix<double, 18, 18>;
    State x;
    Cov P = Cov::Identity();
    std::vector<GaussianVoxelMap> levels;
    // The map's points thinned per ivox voxel (ivox_resolution, ivox_min_dist),
    // at most kCellPoints each. They sit in the cell itself, one array per
    // coordinate: the local-plane search reads every point of a few cells for
    // each point of a sweep, and then reads them in one run of memory, a few
    // distances at a time.
    static constexpr int kCellPoints = 30;
    struct Cell {
        long last = 0;
        int count = 0;
        double x[kCellPoints], y[kCellPoints], z[kCellPoints];
        Eigen::Vector3d views[kCellPoints];  // unit vector from the sensor to each point
        Eigen::Vector3d point(int j) const { return {x[j], y[j], z[j]}; }
        void add(const Eigen::Vector3d& p, const Eigen::Vector3d& view) {
            x[count] = p.x();
            y[count] = p.y();
            z[count] = p.z();
            views[count++] = view;
        }
    };
    VoxelFlatMap<Cell> ivox;
    std::deque<EstimationFrame::ConstPtr> window;
    // The latest sweep's cloud, whose covariances serve its own registration only.
    std::shared_ptr<PointCloud> lastCloud;
    long nextId = 0;
    int lostRun = 0;  // consecutive sweeps the registration lost
    std::mt19937 mt;
    double lastFraction = 1.0;  // matched share of the latest registration
    // The translations the latest registration found weakly constrained (the
    // first `weakAxes` columns, world frame), left to the IMU but for the
    // surfaces facing them.
    int weakAxes = 0;
    Eigen::Matrix3d weakAxis = Eigen::Matrix3d::Zero();
    // A frozen IMU (the same reading repeated): its steps move at constant
    // velocity and at `frozenRate` (body frame), the rate of the latest
    // registered attitudes, under wide noise, so that the LiDAR carries the motion.
    int repeats = 0;
    bool inFreeze = false, frozeSinceFrame = false;
    Eigen::Vector3d frozenRate = Eigen::Vector3d::Zero();
    Eigen::Matrix3d lastFrameR = Eigen::Matrix3d::Identity();
    double lastFrameTime = 0;
    // The latest sweep's map update, running until the next sweep's registration.
    std::thread mapUpdate;
    std::exception_ptr mapFailure;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

private:
    void initialise(double t);
    // The IMU poses from the state time to t (state advanced to t, and its
    // covariance with `covariance`).
    std::vector<Pose> propagate(double t, bool covariance);
    std::vector<char> bodyMask(const PointCloud& cloud, const Eigen::Isometry3d& T_wl, int threads) const;
    // The latest sweep's points added to the map (ivox, levels) at its pose.
    void updateMap(const PointCloud& cloud, const Eigen::Isometry3d& T_wl, long id, bool first);
    // Waits for the map update started after the latest sweep; rethrows its failure.
    void finishMapUpdate();
    // A sweep's stages: the IMU's motion over it, its points deskewed to the
    // stamp and their covariances, its registration (or the prediction kept
    // when it is lost), the frozen IMU's turn rate, the checks, its frame.
    std::vector<Pose> motionOver(double stamp, double tMax);
    std::shared_ptr<PointCloud> deskew(const PreprocessedFrame& in, const std::vector<double>& times,
                                       const std::vector<Pose>& motion, double stamp, const State& pred) const;
    // The cloud's covariances; returns each point's direction of least spread.
    std::vector<Eigen::Vector3d> estimateCovariances(const PreprocessedFrame& in, PointCloud& cloud) const;
    struct RegistrationSweep;
    // `sweep` null: too few points to register.
    void registerOrHold(RegistrationSweep* sweep, const State& pred, const Cov& Ppred);
    void followFreeze(double stamp, bool first);
    void checkDivergence(double stamp) const;
    EstimationFrame::ConstPtr windowFrame(const std::shared_ptr<PointCloud>& cloud, long id, double stamp,
                                          std::vector<EstimationFrame::ConstPtr>& marginalized);
    // The local plane of the map's points nearest to w: its normal, centre,
    // variance along the normal and mean view direction along the normal.
    struct Plane {
        Eigen::Vector3d normal, centre;
        double var = 0, view_along = 0;
    };
    bool nearestPlane(const Eigen::Vector3d& w, Plane& plane) const;
    // The keys of the ivox cells nearestPlane searches for w, their count.
    int planeCells(const Eigen::Vector3d& w, std::array<uint64_t, 8>& keys) const;
    // The filter's update with the deskewed sweep, prepared from the
    // predicted state, registered to the map: x and P hold the result.
    void registration(RegistrationSweep& sweep);
    // The registration's stages: the sweep prepared once (`normals`: each
    // point's direction of least spread, from its covariance's estimation),
    // its points matched to the map at each estimate, their equations summed
    // (the weak directions found), one step of the filter's update.
    struct VoxelRef;
    struct NormalEquations;
    struct SweepPoint;
    Eigen::Isometry3d lidarPose(const State& s) const;
    RegistrationSweep prepareSweep(const PointCloud& cloud, const std::vector<Eigen::Vector3d>& normals,
                                   const State& pred) const;
    std::vector<NormalEquations> matchSweep(RegistrationSweep& sweep, int iter) const;
    bool planeResidual(const Plane& plane, SweepPoint& q, NormalEquations& acc) const;
    bool voxelResiduals(VoxelRef* refs, SweepPoint& q, NormalEquations& acc) const;
    NormalEquations sumEquations(const std::vector<NormalEquations>& parts);
    // False when the step is not finite (not taken) or small enough to stop.
    bool gaussNewtonStep(const State& pred, const Cov& infoPred, const NormalEquations& total, Cov& info);
};

}  // namespace varu
