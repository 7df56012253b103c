#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/extraction/sweep_file.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::DriftRestitch {

// The map: points in cubic cells of 0.35 m, each cell's points in insertion
// order.
class Grid {
public:
    static constexpr double kCell = 0.35;
    static int64_t key(const Vec3& p, double cell = kCell);
    void insert(const Vec3& p);
    // The stored point nearest to `q` strictly within `radius`; on equal
    // distances the first visited wins (cells by x, y, z offset ascending,
    // points in insertion order).
    std::optional<Vec3> nearest(const Vec3& q, double radius) const;
    size_t size() const { return count_; }

private:
    std::unordered_map<int64_t, std::vector<Vec3>> cells_;
    size_t count_ = 0;
};

// The first point of each cell of `size` metres, in input order.
std::vector<Vec3> voxelize(const std::vector<Vec3>& points, double size);

struct Result {
    std::vector<VaruBridge::TumPose> traj;
    int accepted = 0;  // segments re-registered; 0: traj is the input
};

// Re-registers the trajectory 20 s at a time against the map of the walk
// before it (heading about the vertical and a translation), carrying each
// accepted correction on to the later segments. With `correctOnlyAfter`,
// segments ending at or before that time only join the map. Given `file`,
// `scans` holds its kept sweeps hollow and the points are read from it.
// Never fails.
Result run(const std::vector<LidarScan>& scans, const std::vector<VaruBridge::TumPose>& traj,
           std::optional<double> correctOnlyAfter = std::nullopt, const VaruBridge::SweepFile* file = nullptr);

}  // namespace talvex::DriftRestitch

namespace talvex::VaruBridge {

// Whether the bridge runs the whole-trajectory re-stitching: DODUZ_RESTITCH
// "0" never, "1" always, otherwise when asked and on the fine indoor profile.
bool segmentRestitchWanted(bool restitchAsked, bool fineIndoorProfile);

// The bridge's segment re-stitching step: runs DriftRestitch::run on the
// whole trajectory, logs the outcome and returns the result (the input when
// nothing was accepted).
std::vector<TumPose> restitchSegments(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
                                      const SweepFile* file = nullptr);

}  // namespace talvex::VaruBridge
