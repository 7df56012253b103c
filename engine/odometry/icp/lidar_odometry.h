#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"
#include "engine/odometry/icp/loop_closure_link.h"
#include "engine/odometry/icp/odometry_config.h"
#include "engine/odometry/icp/sweep_colorizer.h"
#include "engine/odometry/icp/voxel_hash_map.h"
#include "engine/odometry/loop/loop_closure_stats.h"

namespace talvex {

// Result of one scan-to-map registration.
struct IcpResult {
    SE3 pose;                  // sensor in the map frame
    int64_t numCorr = 0;       // correspondences of the last iteration that ran
    double residual = 0;       // their mean residual magnitude, metres
    Mat3 Htt = Mat3::zero();   // translation block of that iteration's information
};

// The engine's own scan-to-map ICP odometry. One object per run: create it
// with a configuration, call process once, then read the result and the
// statistics fields. It writes no store; the caller publishes the statistics
// (publishOdometryStatistics).
class LidarOdometry {
public:
    using Config = LidarOdometryConfig;
    struct Result {
        PointCloud cloud;
        std::vector<TrajPose> trajectory;  // (sweep header time, pose), in pose order
    };
    using ProgressFn = std::function<void(int64_t done, int64_t total)>;

    explicit LidarOdometry(const Config& config);

    // Sweeps in the given order, IMU samples in any order. Never fails.
    Result process(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                   bool accumulateCloud, std::optional<double> finalVoxel = std::nullopt,
                   SweepColorizer* colorizer = nullptr, const ProgressFn& onProgress = {});

    // Registers sensor-frame points against the map from `initial` by
    // Gauss-Newton on Huber-weighted point-to-point or point-to-plane
    // residuals. Fills the map's normal cache, so one map takes one
    // registration at a time.
    static IcpResult icpAgainst(VoxelHashMap& map, const std::vector<Vec3>& source, const SE3& initial,
                                const Config& config);

    // Grid thinning of a finished cloud: the first point of each voxel with its
    // intensity and colour; normals and times are not carried over.
    static PointCloud downsampleCloud(const PointCloud& cloud, double voxelSize);

    // Share of a sweep's points in the ceiling band: 0.5 m to 7 m from the
    // sensor and rising more than about 26.7 degrees in map axes.
    static double ceilingRatio(const std::vector<Vec3>& local, const SE3& pose);

    // Loop closure is reached through this link (see LoopClosureLink).
    void setLoopClosureLink(std::shared_ptr<LoopClosureLink> link) { loopLink_ = std::move(link); }

    Config config;
    VoxelHashMap map;
    std::vector<SE3> poses;         // sensor to map, one per sweep with a pose
    std::vector<double> poseTimes;  // the sweeps' header times
    double avgCorrespondences = 0;
    double avgFinalResidual = 0;
    bool usedIMU = false;
    int64_t gravityCorrections = 0;
    int64_t rejectedFrames = 0;
    int64_t mirrorRejected = 0;
    int64_t mirrorTested = 0;
    int64_t mirrorIndoorScans = 0;
    double avgMatchedFrac = 1.0;
    std::optional<LoopClosureStats> loopStats;
    Vec3 finalGyroBias{0, 0, 0};  // rad/s
    int64_t inertialFrames = 0;
    double minDegenRatio = 1.0;

private:
    class Run;
    struct Sweep;
    // Scene decision of the mirror filter, with hysteresis in mirrorIndoor.
    bool mirrorActive(const std::vector<Vec3>& local, const SE3& pose);
    // Drops the points seen through a mapped surface; the flags say which stayed.
    void filterMirror(Sweep& sweep, const SE3& guess, std::vector<bool>& keep);
    void appendToCloud(PointCloud& cloud, const Sweep& sweep, const SE3& pose, double time,
                       SweepColorizer* colorizer);

    SE3 lastMotion;
    bool mirrorIndoor = false;
    double matchFracSum = 0;
    int64_t matchFracN = 0;
    std::shared_ptr<LoopClosureLink> loopLink_;
    std::vector<uint8_t> mirrorHits_;  // the mirror filter's ray answers, kept across sweeps
};

// Copies a finished run's statistics into the stores read by doduz_odo_info
// and, when the run kept loop statistics, doduz_loop_info.
void publishOdometryStatistics(const LidarOdometry& odometry);

}  // namespace talvex
