#pragma once
// The global back ends' shared machinery: sub-map registration (a coarse
// VGICP stage, then GICP) with its inlier fraction, and a pose graph over the
// sub-map origins solved with Ceres.
#include <memory>
#include <vector>

#include "platform/varu/records.h"

namespace varu {

struct RegistrationResult {
    Eigen::Isometry3d T_target_source = Eigen::Isometry3d::Identity();
    double inlier_fraction = 0;
    bool converged = false;
    // The point-to-plane information of the last fine step (rotation, then
    // translation; the weak translations' non-facing share left out).
    Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Zero();
    int weak_axes = 0;  // translations the overlap left weak (a corridor's axis)
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

struct RegistrationSettings {
    double coarse_resolution = 2.0;       // metres, VGICP voxels of the first stage
    int coarse_levels = 1;
    double coarse_scaling = 2.0;
    double max_correspondence_dist = 2.0;  // metres, GICP stage and inlier test
    int max_iterations = 20;
};

// Registers `source` onto `target` (both with covariances) from `guess`.
RegistrationResult register_clouds(const PointCloud& target, const PointCloud& source, const Eigen::Isometry3d& guess,
                                   const RegistrationSettings& settings);

struct PoseGraphFactor {
    int i = 0, j = 0;
    Eigen::Isometry3d T_i_j = Eigen::Isometry3d::Identity();  // measured pose of j in i
    double stddev = 0.1;      // metres and radians alike
    double robust_width = 0;  // Huber width in standard deviations; 0: none
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Moves `poses` (the first stays fixed) to best agree with the factors; `dogleg`
// picks Powell's dog leg for the trust region instead of Levenberg-Marquardt.
void optimize_pose_graph(std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>& poses,
                         const std::vector<PoseGraphFactor>& factors, int num_threads, bool dogleg = false);

}  // namespace varu
