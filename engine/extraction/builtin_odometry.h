#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/interface/options.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/bag/sensor_types.h"
#include "engine/odometry/icp/lidar_odometry.h"

namespace talvex {

// The odometry settings of one extraction, built before the choice of road:
// the VARU road takes its ranges too.
struct OdometrySettings {
    LidarOdometry::Config config;
    bool useLIO = false;  // the LiDAR-inertial odometry is the built-in choice
    double minRange = 0.3;  // metres
    double maxRange = 60;   // metres
};

// From the defaults, the engine options and the DODUZ_ switches, then the
// Livox and outdoor rules (the bag's connections and a sample of its ranges).
// May log the mirror-filter and outdoor lines.
OdometrySettings odometrySettings(const std::map<uint32_t, RosbagConnection>& connections,
                                  const std::vector<LidarScan>& scans, const EngineOptionsValues& options);

// The 85th percentile of the sampled ranges (about 200 scans, 50 points
// each), 99 when no range above 5 cm is found.
double sampledRangeP85(const std::vector<LidarScan>& scans);
// Of `n` sweeps, sampledRangeP85 (and so odometrySettings) reads every this many-th.
size_t settingsSweepStep(size_t n);

struct BuiltInResult {
    PointCloud cloud;
    std::vector<TrajPose> trajectory;
    double matchedFrac = 1.0;
    // The LiDAR-only run, last resort of the road, broke the bounds of a
    // walked scan (logged): its cloud and trajectory are wrong and must not
    // be handed over as a result.
    bool diverged = false;
};

// Called with (sweep reached, sweeps).
using OdometryProgress = std::function<void(int64_t done, int64_t total)>;

// The built-in road: the LiDAR-inertial odometry when chosen, else the
// LiDAR-only odometry, whose poses are then stamped at the instants they
// stand for. A LiDAR-inertial run that breaks the trajectory bounds (or whose
// cloud diverged) is logged and replaced by the LiDAR-only run; a LiDAR-only
// run that breaks them is logged and marked diverged. Writes the odometry
// statistics stores. Never throws; the cloud may be empty.
BuiltInResult runBuiltInOdometry(const OdometrySettings& settings, const std::vector<LidarScan>& scans,
                                 const std::vector<ImuSample>& imu, ImageColorizer* colorizer,
                                 const OdometryProgress& progress);

// The ICP odometry stamps every pose with its sweep's header time, the
// sweep's first instant, while a deskewed sweep's pose stands for its latest
// point and a smeared one's for about the middle of the sweep (0.1 s and
// 0.05 s later at 10 Hz). Moves each time to the instant its pose stands for,
// keeping the order; the sweeps are those the odometry was given.
void stampAtPoseInstants(std::vector<TrajPose>& trajectory, const std::vector<LidarScan>& scans,
                         const LidarOdometry::Config& config);

// A LiDAR-inertial cloud that spans more than 5 km, or holds a coordinate
// that is not a finite number, has diverged; an empty one has not.
bool lioCloudDiverged(const PointCloud& cloud);

}  // namespace talvex
