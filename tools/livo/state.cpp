/*
 * Provides the rotation maths of the filter state and its plus and minus. Adding an error vector
 * sends the rotation part through Exp and adds the rest; subtracting two states takes the rotation
 * part back through Log. The constructor and both operators rely on the same index layout, so a
 * change of order has to reach all three.
 */
#include "tools/livo/state.h"

#include <algorithm>
#include <cmath>

namespace trelk {

Mat3 skew(const Vec3& v) {
    Mat3 m;
    m << 0, -v.z(), v.y(),
         v.z(), 0, -v.x(),
         -v.y(), v.x(), 0;
    return m;
}

Mat3 Exp(const Vec3& omega) {
    const double theta = omega.norm();
    // Written as a negation so that a NaN angle also gives the identity; it keeps the division
    // below away from zero too.
    if (!(theta > 0.00001)) return Mat3::Identity();
    const Mat3 K = skew(omega / theta);
    return Mat3::Identity() + std::sin(theta) * K + (1 - std::cos(theta)) * K * K;
}

Vec3 Log(const Mat3& R) {
    const double t = R.trace();
    // Rounding can push the cosine just past -1 near a half turn: clamp it
    // rather than return NaN.
    const double theta = t > 3 - 0.000001 ? 0 : std::acos(std::clamp((t - 1) / 2, -1.0, 1.0));
    // This is the axis times 2 sin(theta). For a quarter turn about z it is (0, 0, 2), and the
    // factor (pi/2) / 2 makes it (0, 0, pi/2).
    const Vec3 k(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
    // Near zero the factor theta / (2 sin theta) tends to 1/2, which avoids 0/0.
    return std::abs(theta) < 0.001 ? Vec3(0.5 * k) : Vec3(theta / (2 * std::sin(theta)) * k);
}

StatesGroup::StatesGroup() {
    covariance = Mat19::Identity() * 0.01;
    covariance(6, 6) = 0.00001;
    // Indices 10 to 18: both biases and gravity. Rotation, position and velocity keep 0.01.
    covariance.block<9, 9>(10, 10) = Eigen::Matrix<double, 9, 9>::Identity() * 0.00001;
}

StatesGroup& StatesGroup::operator+=(const Vec19& d) {
    rotation = rotation * Exp(d.segment<3>(0));
    position += d.segment<3>(3);
    inv_exposure += d(6);
    velocity += d.segment<3>(7);
    gyro_bias += d.segment<3>(10);
    accel_bias += d.segment<3>(13);
    gravity += d.segment<3>(16);
    return *this;
}

Vec19 StatesGroup::operator-(const StatesGroup& b) const {
    Vec19 d;
    // Inverse of the += above: b.rotation * Exp(this) gives back the rotation. The transpose
    // stands for the inverse, which needs an orthonormal matrix.
    d.segment<3>(0) = Log(b.rotation.transpose() * rotation);
    d.segment<3>(3) = position - b.position;
    d(6) = inv_exposure - b.inv_exposure;
    d.segment<3>(7) = velocity - b.velocity;
    d.segment<3>(10) = gyro_bias - b.gyro_bias;
    d.segment<3>(13) = accel_bias - b.accel_bias;
    d.segment<3>(16) = gravity - b.gravity;
    return d;
}

}  // namespace trelk
