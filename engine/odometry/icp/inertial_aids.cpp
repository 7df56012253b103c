/*
 * Turns IMU samples into short-window measurements and uses such values to correct a registered
 * pose. An ImuWindow sorts its samples once, and each query then finds its start by binary search
 * and walks forward to the end of its interval. The free functions keep no state: the caller
 * passes in pose, bias and velocity and stores what comes back. Queries and corrections that may
 * have nothing to offer return an empty optional.
 */
#include "engine/odometry/icp/inertial_aids.h"

#include <algorithm>
#include <cmath>

#include "engine/core/geometry/dense.h"

namespace talvex {

ImuWindow::ImuWindow(std::vector<ImuSample> samples) : samples_(std::move(samples)) {
    // Stability matters for equal times: gyroDelta gives the first such sample the whole step and
    // the later ones a step of zero.
    std::stable_sort(samples_.begin(), samples_.end(),
                     [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
    times_.reserve(samples_.size());
    for (const ImuSample& s : samples_) times_.push_back(s.time);
}

size_t ImuWindow::firstAtOrAfter(double t) const {
    return size_t(std::lower_bound(times_.begin(), times_.end(), t) - times_.begin());
}

Vec3 ImuWindow::gyroDelta(double t0, double t1) const {
    Vec3 sum{0, 0, 0};
    if (samples_.empty() || !(t0 < t1)) return sum;
    double prev = t0;
    // Each rate covers the stretch before its sample. After a gap, prev still moves to the sample
    // while only 0.02 s is counted: from t0 = 10.0, a sample at 10.05 adds 0.02 s of its rate.
    for (size_t i = firstAtOrAfter(t0); i < samples_.size() && times_[i] <= t1; ++i) {
        const double f = times_[i];
        if (f > t0) {
            sum += samples_[i].gyro * std::min(0.02, f - prev);
            prev = f;
        }
    }
    return sum;
}

std::optional<Vec3> ImuWindow::accelMean(double t0, double t1) const {
    if (samples_.empty() || !(t1 > t0)) return std::nullopt;
    Vec3 sum{0, 0, 0};
    size_t n = 0;
    for (size_t i = firstAtOrAfter(t0); i < samples_.size() && times_[i] <= t1; ++i, ++n)
        sum += samples_[i].accel;
    if (n == 0) return std::nullopt;
    return sum / double(n);
}

std::optional<Vec3> ImuWindow::gravityDir(double t, double gravity, double accelGate) const {
    Vec3 sum{0, 0, 0};
    size_t n = 0;
    for (size_t i = firstAtOrAfter(t - 0.06); i < samples_.size() && times_[i] <= t + 0.06; ++i, ++n)
        sum += samples_[i].accel;
    if (n == 0) return std::nullopt;
    const Vec3 m = sum / double(n);
    const double len = norm(m);
    // A zero mean has no direction whatever the gate says.
    if (!(len > 0) || std::fabs(len - gravity) > accelGate) return std::nullopt;
    return m / len;
}

Mat3 rotFromTo(const Vec3& a, const Vec3& b) {
    const Vec3 c = cross(a, b);
    const double l = norm(c);
    const double d = dot(a, b);
    // Parallel vectors leave no usable axis, so the sign of the dot product decides below. The
    // clamp keeps rounding from pushing acos out of its domain.
    if (l >= 1e-9) return expSO3(c / l * std::acos(std::clamp(d, -1.0, 1.0)));
    if (d > 0) return Mat3::identity();
    return expSO3({M_PI, 0, 0});
}

std::optional<Mat3> gravityLockStep(const Mat3& R, const Vec3& up, double weight) {
    const Vec3 ru = R.apply(up);
    const Vec3 u = ru / norm(ru);
    // Scaling the rotation vector scales the angle about the same axis; the step is in the map
    // frame, hence multiplied from the left.
    const Vec3 w = logSO3(rotFromTo(u, {0, 0, 1})) * weight;
    if (!(norm(w) > 1e-6)) return std::nullopt;
    return expSO3(w).mul(R).orthonormalized();
}

Vec3 updateGyroBias(const Vec3& bias, const Vec3& delta, const Vec3& registered, double dt, double gain,
                    double maxNorm) {
    Vec3 b = bias + ((delta - registered) / dt - bias) * gain;
    const double n = norm(b);
    if (n > maxNorm) b = b * (maxNorm / n);
    return b;
}

InertialAidResult applyInertialAid(const Mat3& Htt, const Mat3& R, const Vec3& t, const Vec3& tLast,
                                   const Vec3& velocity, const Vec3& accelMean, double dt,
                                   const LidarOdometryConfig& config) {
    InertialAidResult out;
    out.t = t;
    const Eigen3 e = eigenSymmetric3(Htt);
    const double lmax = std::max({e.values.x, e.values.y, e.values.z});
    if (lmax > 0) {
        const double lmin = std::min({e.values.x, e.values.y, e.values.z});
        out.ratio = lmin / lmax;
        // An accelerometer at rest reads gravity upwards, so subtracting it in the map frame
        // leaves the motion.
        const Vec3 a = R.apply(accelMean) - Vec3(0, 0, config.gravity);
        const Vec3 dImu = velocity * dt + a * (0.5 * dt * dt);
        const Vec3 r = dImu - (t - tLast);
        for (int i = 0; i < 3; ++i) {
            if (e.values[i] / lmax < config.degenRatio) {
                const Vec3 ei = e.vectors.col(i);
                const Vec3 u = ei / norm(ei);
                // The residual r is fixed before the loop and eigenvectors are orthogonal, so
                // replacing one direction leaves the others untouched.
                out.t += u * dot(u, r);
                out.replaced = true;
            }
        }
    }
    out.velocity = (out.t - tLast) / dt;
    const double speed = norm(out.velocity);
    if (speed > config.inertialMaxSpeed) out.velocity = out.velocity * (config.inertialMaxSpeed / speed);
    return out;
}

}  // namespace talvex
