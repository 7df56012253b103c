/*
 * Loads the odometry settings and puts one interface before two sources of poses: the real
 * LiDAR-inertial filter or a script. The constructor picks between them once; without a current
 * script it builds a LioEstimator, and later calls are passed on to it. In a scripted run each
 * sweep is deskewed with the script's poses, numbered and kept in a window, whose oldest frames
 * are handed out as final once it overflows. The frames still held at the end of the data are
 * collected by a separate call.
 */
#include "platform/varu/odometry_estimation_cpu.h"

#include <deque>

#include "platform/varu/global_config.h"
#include "platform/varu/lio.h"
#include "platform/varu/logging.h"
#include "platform/varu/scripted.h"

namespace varu {

// The numeric fields have no initialisers in the header, so a field added there must be assigned
// here too or it stays indeterminate.
OdometryEstimationCPUParams::OdometryEstimationCPUParams() {
    const GlobalConfig* g = GlobalConfig::instance();
    const Config sensors = g->module("config_sensors");
    const std::vector<double> e = sensors.param("sensors", "T_lidar_imu", std::vector<double>{0, 0, 0, 0, 0, 0, 1});
    if (e.size() != 7) throw std::runtime_error("VARU : T_lidar_imu attend 7 nombres (x y z qx qy qz qw)");
    T_lidar_imu = Eigen::Isometry3d::Identity();
    // The configuration lists the quaternion as x y z w, but Eigen's constructor takes w first,
    // hence e[6] in front. Normalising keeps the matrix a rotation when the configured digits are
    // rounded.
    T_lidar_imu.linear() = Eigen::Quaterniond(e[6], e[3], e[4], e[5]).normalized().toRotationMatrix();
    T_lidar_imu.translation() = Eigen::Vector3d(e[0], e[1], e[2]);

    const Config c = g->module("config_odometry");
    const std::string s = "odometry_estimation";
    imu_acc_noise = c.param(s, "imu_acc_noise", 0.05);
    imu_gyro_noise = c.param(s, "imu_gyro_noise", 0.02);
    imu_int_noise = c.param(s, "imu_int_noise", 1e-3);
    fix_imu_bias = c.param(s, "fix_imu_bias", false);
    smoother_lag = c.param(s, "smoother_lag", 5.0);
    use_isam2_dogleg = c.param(s, "use_isam2_dogleg", false);
    isam2_relinearize_skip = c.param(s, "isam2_relinearize_skip", 1);
    isam2_relinearize_thresh = c.param(s, "isam2_relinearize_thresh", 0.1);
    registration_type = c.param(s, "registration_type", "VGICP");
    max_iterations = c.param(s, "max_iterations", 8);
    target_downsampling_rate = c.param(s, "target_downsampling_rate", 0.1);
    ivox_resolution = c.param(s, "ivox_resolution", 1.0);
    ivox_min_dist = c.param(s, "ivox_min_dist", 0.1);
    vgicp_resolution = c.param(s, "vgicp_resolution", 0.5);
    vgicp_voxelmap_levels = c.param(s, "vgicp_voxelmap_levels", 2);
    vgicp_voxelmap_scaling_factor = c.param(s, "vgicp_voxelmap_scaling_factor", 2.0);
    max_correspondence_distance = c.param(s, "max_correspondence_distance", 1.0);
    lru_thresh = c.param(s, "lru_thresh", 100);
    num_threads = c.param(s, "num_threads", 4);
}

// After construction exactly one of `lio` and `script` is set, and the methods branch on `lio`.
// The window, the ids and the call counter serve scripted runs only.
struct OdometryEstimationCPU::Impl {
    std::unique_ptr<LioEstimator> lio;  // the real estimator, without a script
    std::shared_ptr<const scripted::Script> script;
    std::deque<EstimationFrame::ConstPtr> window;  // not yet final, oldest first
    long nextId = 0;
    int frameCalls = 0;
    size_t imuSamples = 0;

    // The sweep placed with the scripted poses: each point moved from the
    // sensor pose at its own time to the sensor pose at the sweep time.
    EstimationFrame::Ptr estimate(const PreprocessedFrame::Ptr& in) const {
        const scripted::Script& s = *script;
        auto f = std::make_shared<EstimationFrame>();
        f->stamp = in->stamp;
        f->T_world_imu = s.pose_at(in->stamp);
        f->T_world_lidar = f->T_world_imu * s.T_imu_lidar;
        f->T_lidar_imu = s.T_imu_lidar.inverse();
        f->raw_frame = in;
        auto cloud = std::make_shared<PointCloud>();
        const size_t n = in->size();
        cloud->points.resize(n);
        cloud->times = in->times;
        cloud->intensities = in->intensities;
        const Eigen::Isometry3d lidarAtStampInv = f->T_world_lidar.inverse();
        double lastTime = 0;
        Eigen::Isometry3d move = Eigen::Isometry3d::Identity();
        for (size_t i = 0; i < n; ++i) {
            // A point without a time counts as taken at the sweep's stamp, so it stays where it
            // is.
            const double t = i < in->times.size() ? in->times[i] : 0.0;
            // The motion is recomputed only when the time changes from one point to the next:
            // times 0, 0, 0.01 need two evaluations, not three.
            if (i == 0 || t != lastTime) {
                move = lidarAtStampInv * (s.pose_at(in->stamp + t) * s.T_imu_lidar);
                lastTime = t;
            }
            Eigen::Vector4d p = in->points[i];
            p.head<3>() = move * Eigen::Vector3d(p.head<3>());
            p[3] = 1.0;
            cloud->points[i] = p;
        }
        // The same variance on x, y and z for each point; the fourth row and column stay zero
        // because the homogeneous coordinate carries no uncertainty.
        Eigen::Matrix4d cov = Eigen::Matrix4d::Zero();
        cov.diagonal().head<3>().setConstant(s.point_covariance);
        cloud->covs.assign(n, cov);
        f->frame = cloud;
        return f;
    }
};

OdometryEstimationCPU::OdometryEstimationCPU(const OdometryEstimationCPUParams& params)
    : params_(params), impl_(std::make_unique<Impl>()) {
    impl_->script = scripted::current();
    if (!impl_->script) {
        impl_->lio = std::make_unique<LioEstimator>(params_);
        for (const auto& keys : GlobalConfig::instance()->inactive_keys())
            logger()->info("configuration : sans effet dans ce SLAM — {}", keys);
    }
}

// Defaulted here, where Impl is complete: the header only declares it, and unique_ptr cannot
// delete an incomplete type.
OdometryEstimationCPU::~OdometryEstimationCPU() = default;

// A scripted run only counts the samples, for the debug line of each frame; its poses do not
// depend on them.
void OdometryEstimationCPU::insert_imu(double stamp, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro) {
    ++impl_->imuSamples;
    if (impl_->lio) impl_->lio->insert_imu(stamp, acc, gyro);
}

EstimationFrame::ConstPtr OdometryEstimationCPU::insert_frame(const PreprocessedFrame::Ptr& frame,
                                                              std::vector<EstimationFrame::ConstPtr>& marginalized) {
    if (impl_->lio) return impl_->lio->insert_frame(frame, marginalized);
    // Comes before the frame gets an id or enters the window, so an exception here leaves both
    // unchanged, though the call is already counted.
    impl_->script->check("odometry", ++impl_->frameCalls);
    EstimationFrame::Ptr f = impl_->estimate(frame);
    f->id = impl_->nextId++;
    impl_->window.push_back(f);
    // The script's lag counts frames, not seconds as smoother_lag does. With a lag of 3, the
    // fourth frame pushes out the first; with 0, the new frame is final at once and is still
    // returned.
    while (impl_->window.size() > size_t(impl_->script->lag)) {
        marginalized.push_back(impl_->window.front());
        impl_->window.pop_front();
    }
    logger()->debug("odométrie : trame {} à {:.6f} ({} IMU)", f->id, f->stamp, impl_->imuSamples);
    return f;
}

// Emptying the window means that a second call in a scripted run returns nothing, so no frame is
// handed out as final twice.
std::vector<EstimationFrame::ConstPtr> OdometryEstimationCPU::get_remaining_frames() {
    if (impl_->lio) return impl_->lio->remaining();
    impl_->script->check("remaining", 1);
    std::vector<EstimationFrame::ConstPtr> out(impl_->window.begin(), impl_->window.end());
    impl_->window.clear();
    return out;
}

}  // namespace varu
