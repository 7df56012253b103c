#pragma once
// The filter state of the odometry back-end: pose and motion at the end of
// the current scan, sensor biases, gravity, inverse exposure, and the
// covariance of the 19-dimensional error state.
#include <Eigen/Core>

namespace trelk {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using Mat19 = Eigen::Matrix<double, 19, 19>;
using Vec19 = Eigen::Matrix<double, 19, 1>;

// [v]x, so that skew(v) * w = v x w.
Mat3 skew(const Vec3& v);
// SO(3) exponential of a rotation vector; the identity at or below 1e-5 rad.
Mat3 Exp(const Vec3& omega);
// SO(3) logarithm: the rotation vector of R.
Vec3 Log(const Mat3& R);

// Error-state order: 0-2 rotation, 3-5 position, 6 inverse exposure,
// 7-9 velocity, 10-12 gyroscope bias, 13-15 accelerometer bias, 16-18 gravity.
struct StatesGroup {
    Mat3 rotation = Mat3::Identity();  // body (IMU) to world
    Vec3 position = Vec3::Zero();      // metres, world frame
    Vec3 velocity = Vec3::Zero();      // m/s, world frame
    double inv_exposure = 1;
    Vec3 gyro_bias = Vec3::Zero();   // rad/s
    Vec3 accel_bias = Vec3::Zero();  // m/s^2
    Vec3 gravity = Vec3::Zero();     // m/s^2, world frame
    Mat19 covariance;

    StatesGroup();

    // Boxplus: the rotation increment is applied on the right (body frame).
    // The covariance is left alone.
    StatesGroup& operator+=(const Vec19& delta);
    // Boxminus: the error vector that carries b to *this.
    Vec19 operator-(const StatesGroup& b) const;
};

}  // namespace trelk
