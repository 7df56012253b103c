/*
 * Propagates the filter's state and its covariance through one IMU sample at a time. boxplus and
 * boxminus convert between a state and an 18-value error, with rotation going through the
 * exponential and logarithm. predict builds the linear transition first, then moves the state,
 * then carries P along and adds noise.
 */
#include "engine/odometry/lio/lio_filter.h"

namespace talvex {

using namespace lio;

namespace {

Vec3 block(std::span<const double> d, int at) { return {d[size_t(at)], d[size_t(at) + 1], d[size_t(at) + 2]}; }

void put(ErrorState& d, int at, const Vec3& v) {
    d[size_t(at)] = v.x;
    d[size_t(at) + 1] = v.y;
    d[size_t(at) + 2] = v.z;
}

}  // namespace

void NominalState::boxplus(std::span<const double> dx) {
    if (dx.size() < size_t(kDim)) return;
    R = R.mul(expSO3(block(dx, kRot))).orthonormalized();
    p += block(dx, kPos);
    v += block(dx, kVel);
    bg += block(dx, kGyroBias);
    ba += block(dx, kAccelBias);
    g += block(dx, kGravity);
}

ErrorState NominalState::boxminus(const NominalState& o) const {
    ErrorState d{};
    put(d, kRot, logSO3(o.R.transpose().mul(R)));
    put(d, kPos, p - o.p);
    put(d, kVel, v - o.v);
    put(d, kGyroBias, bg - o.bg);
    put(d, kAccelBias, ba - o.ba);
    put(d, kGravity, g - o.g);
    return d;
}

LioFilter::LioFilter() : P(size_t(kDim) * kDim, 0.0) {
    const double diag[6] = {0.01, 0.01, 1.0, 0.0001, 0.1, 0.01};
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 3; ++k) P[size_t(3 * b + k) * kDim + size_t(3 * b + k)] = diag[b];
}

Matrix LioFilter::transition(const NominalState& x, const Vec3& omega, const Vec3& accel, double dt) {
    const Vec3 w = omega - x.bg;
    const Vec3 a = accel - x.ba;
    Matrix F = identityN(kDim);
    setBlock3(F, expSO3(w * -dt), kRot, kRot, kDim);
    setBlock3(F, scaleMat3(Mat3::identity(), -dt), kRot, kGyroBias, kDim);
    setBlock3(F, scaleMat3(Mat3::identity(), dt), kPos, kVel, kDim);
    // Tilting the body by a small dtheta changes R a by about -R [a]x dtheta, which gives the
    // minus sign here.
    setBlock3(F, scaleMat3(x.R.mul(skew(a)), -dt), kVel, kRot, kDim);
    setBlock3(F, scaleMat3(x.R, -dt), kVel, kAccelBias, kDim);
    setBlock3(F, scaleMat3(Mat3::identity(), dt), kVel, kGravity, kDim);
    return F;
}

void LioFilter::predict(const Vec3& omega, const Vec3& accel, double dt) {
    // F, w and aWorld must all be taken before x changes, because the linearisation and the
    // acceleration belong to the attitude at the start of the step.
    const Matrix F = transition(x, omega, accel, dt);
    const Vec3 w = omega - x.bg;
    const Vec3 aWorld = x.R.apply(accel - x.ba) + x.g;
    x.R = x.R.mul(expSO3(w * dt)).orthonormalized();
    x.p += x.v * dt + aWorld * (0.5 * dt * dt);  // the old velocity
    x.v += aWorld * dt;

    P = matMulABt(matMul(F, P, kDim), F, kDim);
    const double q[6] = {noise.gyro * noise.gyro, 0, noise.accel * noise.accel,
                         noise.gyroBiasRW * noise.gyroBiasRW, noise.accelBiasRW * noise.accelBiasRW,
                         noise.grav * noise.grav};
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 3; ++k) P[size_t(3 * b + k) * kDim + size_t(3 * b + k)] += q[b] * dt;
    // Rounding in the two products can leave mirrored entries slightly different; this restores
    // the symmetry a covariance must have.
    matSymmetrize(P, kDim);
}

}  // namespace talvex
