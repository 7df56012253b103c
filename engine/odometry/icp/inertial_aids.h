#pragma once
#include <optional>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"
#include "engine/odometry/icp/odometry_config.h"

namespace talvex {

// The IMU samples of one odometry run, stably sorted by time, with the window
// functions the inertial aids read. "First index at or after t" is the first
// sample whose time is not below t.
class ImuWindow {
public:
    ImuWindow() = default;
    explicit ImuWindow(std::vector<ImuSample> samples);

    bool empty() const { return samples_.empty(); }
    size_t size() const { return samples_.size(); }
    const std::vector<ImuSample>& samples() const { return samples_; }

    // Gyro integral over (t0, t1] in rad, each step capped at 0.02 s; the
    // stretch after the last sample is not integrated.
    Vec3 gyroDelta(double t0, double t1) const;
    // Mean acceleration of the samples in [t0, t1]; nothing when empty or t1 <= t0.
    std::optional<Vec3> accelMean(double t0, double t1) const;
    // Measured up direction in the sensor frame from the samples within
    // +-0.06 s; nothing when the magnitude is off gravity by more than the gate.
    std::optional<Vec3> gravityDir(double t, double gravity, double accelGate) const;

private:
    size_t firstAtOrAfter(double t) const;
    std::vector<ImuSample> samples_;
    std::vector<double> times_;
};

// The rotation taking unit vector a onto unit vector b; a half turn about x
// for opposite vectors.
Mat3 rotFromTo(const Vec3& a, const Vec3& b);

// Gravity lock: pulls the rotation's measured up (sensor-frame `up`) towards
// map +z by `weight` of the tilt error; nothing when the step is below 1e-6 rad.
std::optional<Mat3> gravityLockStep(const Mat3& R, const Vec3& up, double weight);

// One gyroscope-bias update: `delta` the raw gyro integral over dt, `registered`
// the registered rotation vector over the same interval; the result is capped
// to `maxNorm`.
Vec3 updateGyroBias(const Vec3& bias, const Vec3& delta, const Vec3& registered, double dt, double gain,
                    double maxNorm);

// Inertial aid in the directions the registration leaves unconstrained.
struct InertialAidResult {
    Vec3 t;                              // corrected translation
    Vec3 velocity;                       // updated velocity
    bool replaced = false;               // at least one direction was replaced
    std::optional<double> ratio;         // smallest / largest eigenvalue, when the largest > 0
};
InertialAidResult applyInertialAid(const Mat3& Htt, const Mat3& R, const Vec3& t, const Vec3& tLast,
                                   const Vec3& velocity, const Vec3& accelMean, double dt,
                                   const LidarOdometryConfig& config);

}  // namespace talvex
