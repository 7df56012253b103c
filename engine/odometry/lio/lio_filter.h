#pragma once
#include <array>
#include <span>

#include "engine/core/geometry/dense.h"
#include "engine/core/geometry/rigid.h"

namespace talvex {

// Error state of the LiDAR-inertial filter: 18 values in this order, used by
// every 18-vector and 18x18 matrix of the filter. Rotation errors act on the
// body side (R_true = R Exp(dtheta)); the others are additive, gravity on its
// full 3-vector.
namespace lio {
constexpr int kDim = 18;
constexpr int kRot = 0, kPos = 3, kVel = 6, kGyroBias = 9, kAccelBias = 12, kGravity = 15;
}  // namespace lio

using ErrorState = std::array<double, lio::kDim>;

// Nominal state in the gravity-aligned world frame (z up); the body frame is
// the IMU frame.
struct NominalState {
    Mat3 R;                  // body to world: q -> R q + p
    Vec3 p{0, 0, 0};         // m
    Vec3 v{0, 0, 0};         // m/s, world
    Vec3 bg{0, 0, 0};        // units of ImuSample::gyro
    Vec3 ba{0, 0, 0};        // units of ImuSample::accel
    Vec3 g{0, 0, -9.81};     // world, units of ImuSample::accel; estimated

    // self <- self [+] dx. Fewer than 18 values break the precondition: the
    // state is then left as it is.
    void boxplus(std::span<const double> dx);
    // self [-] other: other [+] (self [-] other) == self.
    ErrorState boxminus(const NominalState& other) const;
};

// Standard-deviation densities; predict adds sigma^2 dt to the diagonal.
struct ImuNoise {
    double gyro = 0.01;           // rotation block
    double accel = 0.1;           // velocity block
    double gyroBiasRW = 0.00001;  // gyroscope-bias block
    double accelBiasRW = 0.0001;  // accelerometer-bias block
    double grav = 0.000001;       // gravity block
};

// The iterated error-state Kalman filter of one odometry run.
class LioFilter {
public:
    LioFilter();

    // One IMU sample: body rate and specific force, biases not removed; the
    // caller keeps 0 < dt < 0.1 (seconds).
    void predict(const Vec3& omega, const Vec3& accel, double dt);

    // The error-state transition of one predict step from state x (dense
    // 18x18, row-major).
    static Matrix transition(const NominalState& x, const Vec3& omega, const Vec3& accel, double dt);

    NominalState x;
    Matrix P;  // 18x18 row-major error covariance
    ImuNoise noise;
};

}  // namespace talvex
