#pragma once
// The runner's trajectory files: out.tum written as the odometry hands over
// its frames, out.tum.opt.tum after the final optimisation.
#include <Eigen/Geometry>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/varu/records.h"

namespace gorran {

// (x, y, z, w) of a rotation matrix, by the arithmetic of Eigen's
// matrix-to-quaternion conversion, sign as computed.
Eigen::Vector4d quaternionOf(const Eigen::Matrix3d& m);

// "t x y z qx qy qz qw\n", every number with six decimals.
std::string poseLine(double t, const Eigen::Isometry3d& pose);
// The live stream's "P t x y z qx qy qz qw\n" (6, 4 and 5 decimals).
std::string liveLine(double t, const Eigen::Isometry3d& pose);

inline constexpr const char* kTumHeader = "# timestamp tx ty tz qx qy qz qw\n";
inline constexpr const char* kOptHeader = "# timestamp tx ty tz qx qy qz qw (trajectoire optimisée VARU)\n";

// A trajectory file that could not be written whole.
struct TrajectoryWriteError : std::runtime_error {
    explicit TrajectoryWriteError(const std::string& path) : std::runtime_error(path), path(path) {}
    std::string path;
};

// out.tum, written line by line. Every failure throws TrajectoryWriteError:
// a cut trajectory must not pass for a result.
class TumWriter {
public:
    explicit TumWriter(const std::string& path);  // creates (truncates) and writes the header
    ~TumWriter();
    TumWriter(const TumWriter&) = delete;
    TumWriter& operator=(const TumWriter&) = delete;

    void write(const std::string& line);
    void flush();
    void close();
    // Best effort before an error report; never throws.
    void flushQuietly();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};

// The optimised pose of every odometry frame of every sub-map:
// T_world_origin * inverse(O.T_world_imu) * f.T_world_imu, O being the odometry
// frame at the middle of the sub-map's optimised list. A sub-map whose
// odometry list is shorter than its optimised list adds nothing.
std::string optimisedLines(const std::vector<varu::SubMap::ConstPtr>& submaps, size_t* count);

// Writes the optimised trajectory whole or not at all; the pose count, or none on failure.
std::optional<size_t> writeOptimised(const std::string& path, const std::vector<varu::SubMap::ConstPtr>& submaps);

}  // namespace gorran
