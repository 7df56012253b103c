/*
 * Turns IMU samples into motion between LiDAR scans and uses that motion to bring each scan's
 * points to the pose at the scan's end. Process2 is the way in: it averages samples through
 * IMU_init until there are enough for a gravity direction, and from the next call on hands each
 * scan to UndistortPcl. There a forward pass propagates state and covariance and records poses in
 * IMUpose, then a backward pass over the points reads them. The last sample, rate, acceleration
 * and end time carry over to the next call, so scans must come in time order.
 */
#include "tools/livo/imu_process.h"

#include <cmath>
#include <cstdio>

#include "engine/core/common/numfmt.h"
#include "tools/livo/settings.h"

namespace trelk {

namespace {

Vec3 gyroOf(const sensor_msgs::Imu& s) { return {s.gyro[0], s.gyro[1], s.gyro[2]}; }
Vec3 accelOf(const sensor_msgs::Imu& s) { return {s.accel[0], s.accel[1], s.accel[2]}; }

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string fixed(double v, int decimals) { return talvex::formatFixed(v, decimals); }

}  // namespace

// theta_ must be declared before still_, which reads it. The negated test also counts a NaN rate
// as still, and keeps omega from being divided by a zero norm.
RateExp::RateExp(const Vec3& omega) : theta_(omega.norm()), still_(!(theta_ > 1e-7)) {
    if (!still_) axis_ = skew(omega / theta_);
}

// Rodrigues' formula for the angle theta_ * dt. The axis matrix depends on the rate alone, so one
// RateExp serves many values of dt.
Mat3 RateExp::at(double dt) const {
    if (still_) return Mat3::Identity();
    const Mat3& K = axis_;
    return Mat3::Identity() + std::sin(theta_ * dt) * K + (1 - std::cos(theta_ * dt)) * K * K;
}

Mat3 ExpDt(const Vec3& omega, double dt) { return RateExp(omega).at(dt); }

namespace {

// One row of a small product: rows 0 and 1 as the library's paired lanes
// sum them, row 2 as its single-lane reduction does.
inline double rowDot(int row, const double (&a)[3], double b0, double b1, double b2) {
    // Grouping changes the rounding: in double, (1e16 - 1e16) + 1 is 1, while 1e16 + (-1e16 + 1)
    // is 0.
    if (row < 2) return (a[0] * b0 + a[1] * b1) + a[2] * b2;
    return a[0] * b0 + (a[1] * b1 + a[2] * b2);
}

void copy3(const Mat3& m, double (&out)[3][3]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
}

}  // namespace

// Holds what all points of one interval share; the matrices are copied into plain arrays, so the
// arguments may be temporaries.
IntervalWarp::IntervalWarp(const RateExp& turn, const Mat3& rot, const Mat3& L, const Vec3& o, const Mat3& Q_e,
                           const Vec3& t_e)
    : theta_(turn.theta()), still_(turn.still()) {
    copy3(turn.axis(), k_);
    copy3(rot, rot_);
    copy3(L, l_);
    copy3(Q_e, q_);
    for (int a = 0; a < 3; ++a) {
        o_[a] = o(a);
        te_[a] = t_e(a);
    }
}

// Computes Q_e * (rot * E * (L * P + o) + T) - t_e, E being the turn over dt: from the LiDAR frame
// at the point's time to the IMU, to world axes, then back into the LiDAR frame at the scan's end.
Vec3 IntervalWarp::apply(double dt, const Vec3& T, const Vec3& P) const {
    double E[3][3];
    if (still_) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) E[r][c] = r == c ? 1.0 : 0.0;
    } else {
        const double s = std::sin(theta_ * dt);
        const double v = 1 - std::cos(theta_ * dt);
        for (int r = 0; r < 3; ++r) {
            const double vk[3] = {v * k_[r][0], v * k_[r][1], v * k_[r][2]};
            // Same grouping as RateExp::at: identity plus the sine term first, then (v * K) * K.
            for (int c = 0; c < 3; ++c)
                E[r][c] = ((r == c ? 1.0 : 0.0) + s * k_[r][c]) + rowDot(r, vk, k_[0][c], k_[1][c], k_[2][c]);
        }
    }
    double R[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R[r][c] = rowDot(r, rot_[r], E[0][c], E[1][c], E[2][c]);
    double x[3], w[3];
    for (int r = 0; r < 3; ++r) x[r] = rowDot(r, l_[r], P(0), P(1), P(2)) + o_[r];
    for (int r = 0; r < 3; ++r) w[r] = rowDot(r, R[r], x[0], x[1], x[2]) + T(r);
    Vec3 out;
    for (int r = 0; r < 3; ++r) out(r) = rowDot(r, q_[r], w[0], w[1], w[2]) - te_[r];
    return out;
}

// Error order, by first index: rotation 0, position 3, inverse exposure 6, velocity 7, gyro bias
// 10, accelerometer bias 13, gravity 16. R must be the rotation before the step.
Mat19 propagationJacobian(const Mat3& R, const Vec3& a, const Vec3& omega, double dt, bool biasEst,
                          bool gravityEst) {
    Mat19 F = Mat19::Identity();
    F.block<3, 3>(0, 0) = ExpDt(omega, -dt);
    F.block<3, 3>(3, 7) = Mat3::Identity() * dt;
    // A small attitude error tilts the measured acceleration and so reaches the velocity.
    F.block<3, 3>(7, 0) = -R * skew(a) * dt;
    if (biasEst) {
        F.block<3, 3>(0, 10) = -Mat3::Identity() * dt;
        F.block<3, 3>(7, 13) = -R * dt;
    }
    if (gravityEst) F.block<3, 3>(7, 16) = Mat3::Identity() * dt;
    return F;
}

// Both pointers start on empty objects because UndistortPcl dereferences them even when no IMU
// sample has come yet.
ImuProcess::ImuProcess()
    : pcl_wait_proc(std::make_shared<CloudXYZINormal>()), last_imu(std::make_shared<sensor_msgs::Imu>()) {}

void ImuProcess::set_extrinsic(const Vec3& translation, const Mat3& rotation) {
    Lid_offset_to_IMU = translation;
    Lid_rot_to_IMU = rotation;
}

void ImuProcess::set_extrinsic(const Eigen::Matrix4d& T) {
    Lid_offset_to_IMU = T.block<3, 1>(0, 3);
    Lid_rot_to_IMU = T.block<3, 3>(0, 0);
}

void ImuProcess::set_extrinsic(const Vec3& translation) {
    Lid_offset_to_IMU = translation;
    Lid_rot_to_IMU.setIdentity();
}

// Clearing imu_need_init makes Process2 skip the averaging and go straight to UndistortPcl.
void ImuProcess::disable_imu() {
    say("IMU Disabled !!!!!");
    imu_en = false;
    imu_need_init = false;
}

void ImuProcess::disable_gravity_est() {
    say("Online Gravity Estimation Disabled !!!!!");
    gravity_est_en = false;
}

void ImuProcess::disable_bias_est() {
    say("Bias Estimation Disabled !!!!!");
    ba_bg_est_en = false;
}

// With the flag off, UndistortPcl adds no noise at index 6, so propagation leaves the variance of
// the inverse exposure as it was.
void ImuProcess::disable_exposure_est() {
    say("Online Time Offset Estimation Disabled !!!!!");
    exposure_estimate_en = false;
}

void ImuProcess::Reset() {
    if (g_verbose >= 1) std::fputs("Reset ImuProcess\n", stderr);
    // Any nonzero value keeps the division by its norm defined; the first sample averaged with a
    // count of 1 replaces it entirely.
    mean_acc = Vec3(0, 0, -1);
    mean_gyr.setZero();
    angvel_last.setZero();
    imu_need_init = true;
    init_iter_num = 1;
    IMUpose.clear();
    last_imu = std::make_shared<sensor_msgs::Imu>();
    pcl_wait_proc = std::make_shared<CloudXYZINormal>();
}

// group.imu must not be empty, which Process2 checks before the call. count is one more than the
// number of samples averaged.
void ImuProcess::IMU_init(const MeasureGroup& group, StatesGroup& state, int& count) {
    if (g_verbose >= 1) {
        const std::string line =
            "IMU Initializing: " + fixed(double(count) / double(MAX_INI_COUNT) * 100, 1) + " %\n";
        std::fputs(line.c_str(), stderr);
    }
    if (b_first_frame) {
        Reset();
        count = 1;
        b_first_frame = false;
        mean_acc = accelOf(*group.imu.front());
        mean_gyr = gyroOf(*group.imu.front());
    }
    for (const auto& s : group.imu) {
        // Running mean: readings 1 then 3 give 1 at count 1, then 1 + (3 - 1) / 2 = 2 at count 2.
        mean_acc += (accelOf(*s) - mean_acc) / double(count);
        mean_gyr += (gyroOf(*s) - mean_gyr) / double(count);
        ++count;
    }
    // A resting accelerometer reads the push against gravity, hence the minus sign. Only the
    // direction of the mean is used, so its unit does not matter. With the rotation at identity,
    // the world axes are those of the IMU at this moment.
    state.gravity = -mean_acc / mean_acc.norm() * G;
    state.rotation.setIdentity();
    state.gyro_bias.setZero();
    last_imu = group.imu.back();
}

void ImuProcess::Process2(LidarMeasureGroup& meas, StatesGroup& state, CloudXYZINormal::Ptr& out) {
    if (!meas.lidar) std::fputs("ERREUR assertion TRELK : lidar_meas.lidar != nullptr\n", stderr);
    const MeasureGroup group = meas.measures.back();
    if (!imu_need_init) {
        UndistortPcl(meas, state, *out);
        return;
    }
    if (group.imu.empty()) return;
    IMU_init(group, state, init_iter_num);
    last_imu = group.imu.back();
    // After n samples the counter is n + 1, so at least MAX_INI_COUNT samples are averaged. The
    // scan that completes this is not undistorted: out stays untouched until the next call.
    if (init_iter_num > MAX_INI_COUNT) {
        imu_need_init = false;
        if (g_verbose > 0) {
            std::string l = "IMU Initials: Gravity: ";
            for (int a = 0; a < 3; ++a) l += fixed(state.gravity(a), 4) + " ";
            l += fixed(mean_acc.norm(), 4) + "; acc covarience: ";
            for (int a = 0; a < 3; ++a) l += fixed(cov_acc(a), 8) + (a < 2 ? " " : "");
            l += "; gry covarience: ";
            for (int a = 0; a < 3; ++a) l += fixed(cov_gyr(a), 8) + " ";
            l += "\n\nIMU Initials: ba covarience: ";
            for (int a = 0; a < 3; ++a) l += fixed(cov_bias_acc(a), 8) + (a < 2 ? " " : "");
            l += "; bg covarience: ";
            for (int a = 0; a < 3; ++a) l += fixed(cov_bias_gyr(a), 8) + (a < 2 ? " " : "");
            l += "\n";
            std::fputs(l.c_str(), stderr);
        }
    }
}

void ImuProcess::UndistortPcl(LidarMeasureGroup& meas, StatesGroup& state, CloudXYZINormal& out) {
    // out must not be the cloud behind meas.pcl_proc_cur, which is read after this clear.
    out.clear();
    const MeasureGroup& group = meas.measures.back();
    std::vector<sensor_msgs::Imu::Ptr> v;
    v.reserve(group.imu.size() + 1);
    // The previous call's last sample comes first, so that the gap between the two groups is
    // integrated as well.
    v.push_back(last_imu);
    v.insert(v.end(), group.imu.begin(), group.imu.end());
    const double s = last_prop_end_time;
    const double e = meas.lidar_frame_end_time;

    // The points are undistorted where they are delivered, without a
    // waiting copy.
    const CloudXYZINormal& in = *meas.pcl_proc_cur;
    out.points = in.points;
    out.width = in.width;
    out.height = in.height;
    out.is_dense = in.is_dense;
    pcl_wait_proc->clear();
    pcl_wait_proc->is_dense = in.is_dense;
    IMUpose.clear();
    // The pose at the propagation start, offset 0, lets points taken before the first new sample
    // find a head.
    IMUpose.push_back({0, acc_s_last, angvel_last, state.velocity, state.position, state.rotation});

    Mat3 R = state.rotation;
    Vec3 p = state.position;
    Vec3 u = state.velocity;
    Vec3 a_w = acc_s_last;
    Vec3 omega = angvel_last;
    double tau = state.inv_exposure;
    if (!inv_expo_initialised) {
        inv_expo_initialised = true;
        tau = 1;
    }
    // Brings raw readings to the unit of G, taking the mean norm as one gravity.
    const double accScale = G / mean_acc.norm();

    Mat19 F;
    Mat19 Q;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        const sensor_msgs::Imu& head = *v[i];
        const sensor_msgs::Imu& tail = *v[i + 1];
        if (tail.time < s) continue;
        omega = 0.5 * (gyroOf(head) + gyroOf(tail)) - state.gyro_bias;
        const Vec3 a = 0.5 * (accelOf(head) + accelOf(tail)) * accScale - state.accel_bias;
        double dt, offset;
        if (head.time < s) {
            // Only the part after s is new: with s = 10.000, head 9.995 and tail 10.005, dt is
            // 0.005.
            dt = tail.time - s;
            offset = tail.time - s;
        } else if (i + 2 == v.size()) {
            // The last pair runs to the scan's end, not to its tail: head 10.090 and e = 10.100
            // give 0.010.
            dt = e - head.time;
            offset = e - s;
        } else {
            dt = tail.time - head.time;
            offset = tail.time - s;
        }

        // F and Q use the rotation at the start of the step, so they come before R is advanced.
        F = propagationJacobian(R, a, omega, dt, ba_bg_est_en, gravity_est_en);
        Q.setZero();
        const double dt2 = dt * dt;
        Q.block<3, 3>(0, 0).diagonal() = cov_gyr * dt2;
        Q.block<3, 3>(7, 7) = R * cov_acc.asDiagonal() * R.transpose() * dt2;
        Q.block<3, 3>(10, 10).diagonal() = cov_bias_gyr * dt2;
        Q.block<3, 3>(13, 13).diagonal() = cov_bias_acc * dt2;
        if (exposure_estimate_en) Q(6, 6) = cov_inv_expo * dt2;
        state.covariance = F * state.covariance * F.transpose() + Q;

        // Order matters: the acceleration uses the new R, and the position the old velocity. With
        // u = 1, a_w = 2 and dt = 0.1, p moves 0.11; updating u first would give 0.13.
        R = R * ExpDt(omega, dt);
        a_w = R * a + state.gravity;
        p = p + u * dt + 0.5 * a_w * dt2;
        u = u + a_w * dt;

        angvel_last = omega;
        acc_s_last = a_w;
        IMUpose.push_back({offset, a_w, omega, u, p, R});
    }
    meas.last_lio_update_time = e;

    state.velocity = u;
    state.rotation = R;
    state.position = p;
    state.inv_exposure = tau;
    last_imu = v.back();
    last_prop_end_time = e;

    auto& pts = out.points;
    if (!pts.empty()) {
        // Built from the end rotation, so the state must have been written back above.
        const Mat3 Q_e = Lid_rot_to_IMU.transpose() * state.rotation.transpose();
        const Vec3 t_e = Lid_rot_to_IMU.transpose() * Lid_offset_to_IMU;
        // The walk goes backwards and stops at the first point not later than the head, so points
        // must be sorted by time.
        std::size_t j = pts.size();  // one past the next point to move
        // Point times count from the scan's start, pose offsets from the
        // propagation start: after a LiDAR gap (or the initialisation) the
        // two differ by far more than a sweep, so the points are put on the
        // poses' clock. A scan without point times stays as it is.
        const double shift = pts.back().curvature > 0 ? meas.lidar_frame_beg_time - s : 0.0;
        bool done = false;
        // IMUpose holds at least the start pose, so the unsigned index cannot wrap; with that pose
        // alone no point moves.
        for (std::size_t k = IMUpose.size() - 1; k >= 1 && !done; --k) {
            const Pose6D& head = IMUpose[k - 1];
            // Every point of the interval turns at the head's rate.
            const IntervalWarp warp(RateExp(head.gyr), head.rot, Lid_rot_to_IMU, Lid_offset_to_IMU, Q_e, t_e);
            while (j > 0) {
                pcl::PointXYZINormal& pt = pts[j - 1];
                // curvature is in milliseconds: 50 in a scan beginning 0.1 s after s gives 0.15.
                const double tp = double(pt.curvature) / 1000.0 + shift;
                if (!(tp > head.offset_time)) break;
                const double dt = tp - head.offset_time;
                // IMU displacement from the scan's end to the point's time, in world axes.
                const Vec3 T_ei = head.pos + head.vel * dt + 0.5 * head.acc * dt * dt - state.position;
                const Vec3 P = warp.apply(dt, T_ei, Vec3(pt.x, pt.y, pt.z));
                pt.x = float(P.x());
                pt.y = float(P.y());
                pt.z = float(P.z());
                --j;
            }
            if (j == 0) done = true;
        }
    }
    IMUpose.clear();
}

}  // namespace trelk
