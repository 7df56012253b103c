#pragma once
// Scripted mode: with a file `scripted.json` in the configuration folder the
// stages replay a known trajectory instead of estimating one, so that the
// runner's own logic can be tested deterministically (see tools/varu/README.md).
#include <Eigen/Geometry>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varu::scripted {

inline constexpr const char* kScriptFile = "scripted.json";

// A failure the script asks a stage to raise.
struct Throw {
    std::string stage;  // preprocess, odometry, remaining, end_of_sequence, optimize
    int call = 1;       // which call of that stage (1-based) throws
    std::optional<std::string> message;  // none: an exception that is not a std::exception
};

// Thrown for a scripted failure without message.
struct UnknownFailure {};

struct Script {
    std::string path;
    std::vector<double> times;  // of the trajectory, ascending
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Quaterniond> rotations;
    Eigen::Isometry3d T_imu_lidar = Eigen::Isometry3d::Identity();
    int lag = 0;             // a frame is final once `lag` newer frames exist
    int submap_frames = 10;  // odometry frames per sub-map
    double point_covariance = 1e-4;  // m^2 on the diagonal of each point's covariance
    // Sub-map k (0-based) is moved by corrections[min(k, last)] at each optimisation.
    std::vector<Eigen::Isometry3d> corrections;
    std::map<int, int> odom_frames_kept;  // sub-map number (1-based) -> odometry frames left in it
    std::optional<Throw> failure;

    // T_world_imu at time t: linear in position, slerp in rotation, clamped at both ends.
    Eigen::Isometry3d pose_at(double t) const;
    // Raises the scripted failure when this is its stage and call.
    void check(const char* stage, int call) const;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The script of the current configuration folder, read once per folder;
// null when the folder has none. A script that cannot be read throws.
std::shared_ptr<const Script> current();

// Reads a script file (relative trajectory paths are taken from its folder).
std::shared_ptr<const Script> load(const std::string& path);

// Raised by the stages while no SLAM engine is built in and no script is given.
[[noreturn]] void noEngine();

}  // namespace varu::scripted
