#pragma once
// The inertial half of the back-end: gravity from the first samples, then for
// every scan the state carried through its IMU samples to the scan's end, the
// error covariance with it, and every point moved to where it would have been
// measured at that end time.
#include <deque>
#include <memory>
#include <vector>

#include "tools/livo/point_types.h"
#include "tools/livo/state.h"

namespace sensor_msgs {

// One IMU sample, as an imu.bin record.
struct Imu {
    using Ptr = std::shared_ptr<Imu>;
    double time = 0;                                 // seconds
    double gyro[3] = {0, 0, 0};                      // rad/s
    double accel[3] = {0, 0, 0};                     // m/s^2 (or g: scaled at start-up)
};

}  // namespace sensor_msgs

namespace trelk {

using CloudXYZINormal = pcl::PointCloud<pcl::PointXYZINormal>;

struct MeasureGroup {
    double lio_time = 0;  // the scan end time
    std::deque<sensor_msgs::Imu::Ptr> imu;
};

struct LidarMeasureGroup {
    double lidar_frame_beg_time = 0;
    double lidar_frame_end_time = 0;
    double last_lio_update_time = -1;  // the time the current state refers to
    CloudXYZINormal::Ptr lidar;
    CloudXYZINormal::Ptr pcl_proc_cur;
    std::deque<MeasureGroup> measures;
    int32_t lio_vio_flg = 0;
};

// One IMU pose of the current scan.
struct Pose6D {
    double offset_time = 0;  // seconds after the propagation start
    Vec3 acc = Vec3::Zero();  // world frame, gravity added back
    Vec3 gyr = Vec3::Zero();  // bias-corrected
    Vec3 vel = Vec3::Zero();
    Vec3 pos = Vec3::Zero();
    Mat3 rot = Mat3::Identity();
};

// Exp(omega * dt) by Rodrigues; the identity when |omega| <= 1e-7.
Mat3 ExpDt(const Vec3& omega, double dt);

// ExpDt for one rate at many times: the norm and the axis are taken once.
class RateExp {
public:
    explicit RateExp(const Vec3& omega);
    Mat3 at(double dt) const;
    double theta() const { return theta_; }
    bool still() const { return still_; }
    const Mat3& axis() const { return axis_; }

private:
    double theta_;
    bool still_;
    Mat3 axis_ = Mat3::Zero();
};

// Moves a point of one IMU interval to the scan's end:
//   Q_e * (rot * turn.at(dt) * (L * P + o) + T) - t_e
// written out in scalars with the roundings of the matrix expression (the
// first two rows of a small product summed left to right, the third right to
// left), without a call or a temporary per point.
class IntervalWarp {
public:
    IntervalWarp(const RateExp& turn, const Mat3& rot, const Mat3& L, const Vec3& o, const Mat3& Q_e,
                 const Vec3& t_e);
    Vec3 apply(double dt, const Vec3& T, const Vec3& P) const;

private:
    double theta_;
    bool still_;
    double k_[3][3], rot_[3][3], l_[3][3], q_[3][3];
    double o_[3], te_[3];
};

// Transition matrix of the 19-dimensional error state over one IMU step of
// dt seconds from rotation R, with the bias-corrected specific force `acc`
// and angular velocity `omega` (body frame).
Mat19 propagationJacobian(const Mat3& R, const Vec3& acc, const Vec3& omega, double dt, bool biasEst,
                          bool gravityEst);

class ImuProcess {
public:
    static constexpr double G = 9.81;

    ImuProcess();

    void set_extrinsic(const Vec3& translation, const Mat3& rotation);
    void set_extrinsic(const Eigen::Matrix4d& T);
    void set_extrinsic(const Vec3& translation);
    void set_gyr_cov_scale(const Vec3& v) { cov_gyr = v; }
    void set_acc_cov_scale(const Vec3& v) { cov_acc = v; }
    void set_gyr_bias_cov(const Vec3& v) { cov_bias_gyr = v; }
    void set_acc_bias_cov(const Vec3& v) { cov_bias_acc = v; }
    void set_inv_expo_cov(double v) { cov_inv_expo = v; }
    void set_imu_init_frame_num(int n) { MAX_INI_COUNT = n; }
    void disable_imu();
    void disable_gravity_est();
    void disable_bias_est();
    void disable_exposure_est();

    void Reset();
    void Process2(LidarMeasureGroup& meas, StatesGroup& state, CloudXYZINormal::Ptr& out);
    void IMU_init(const MeasureGroup& group, StatesGroup& state, int& count);
    void UndistortPcl(LidarMeasureGroup& meas, StatesGroup& state, CloudXYZINormal& out);

    Vec3 cov_acc{0.1, 0.1, 0.1};
    Vec3 cov_gyr{0.1, 0.1, 0.1};
    Vec3 cov_bias_gyr{0.1, 0.1, 0.1};
    Vec3 cov_bias_acc{0.1, 0.1, 0.1};
    double cov_inv_expo = 0.2;
    bool inv_expo_initialised = false;
    bool imu_need_init = true;
    CloudXYZINormal::Ptr pcl_wait_proc;
    sensor_msgs::Imu::Ptr last_imu;
    std::vector<Pose6D> IMUpose;
    Mat3 Lid_rot_to_IMU = Mat3::Identity();
    Vec3 Lid_offset_to_IMU = Vec3::Zero();
    Vec3 mean_acc{0, 0, -1};
    Vec3 mean_gyr = Vec3::Zero();
    Vec3 angvel_last = Vec3::Zero();
    Vec3 acc_s_last = Vec3::Zero();
    double last_prop_end_time = 0;
    int init_iter_num = 1;
    int MAX_INI_COUNT = 20;
    bool b_first_frame = true;
    bool imu_en = true;
    bool gravity_est_en = true;
    bool ba_bg_est_en = true;
    bool exposure_estimate_en = true;
};

}  // namespace trelk
