#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "engine/odometry/icp/loop_closure_link.h"
#include "engine/odometry/icp/odometry_config.h"
#include "engine/odometry/icp/sweep_colorizer.h"
#include "engine/odometry/icp/voxel_hash_map.h"
#include "engine/odometry/lio/lio_filter.h"
#include "engine/odometry/loop/loop_closure.h"

namespace talvex {

// The built-in LiDAR-inertial odometry: an iterated error-state Kalman filter
// propagated by the IMU and corrected once per sweep by point-to-plane
// residuals against a voxel map that grows with every sweep. One object per
// run: create it with a configuration, call process once, then read the
// statistics fields. It writes no store.
class LioOdometry {
public:
    using Config = LidarOdometry::Config;
    using Result = LidarOdometry::Result;
    using ProgressFn = LidarOdometry::ProgressFn;

    explicit LioOdometry(const Config& config);

    // Sweeps in the given order (each at its header time), IMU samples in any
    // order, possibly none. Never fails.
    Result process(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                   bool accumulateCloud, std::optional<double> finalVoxel = std::nullopt,
                   SweepColorizer* colorizer = nullptr, const ProgressFn& onProgress = {});

    // Loop closure (with enableLoopClosure) goes through this link; without
    // one, each run makes its own from the loop-closure module.
    void setLoopClosureLink(std::shared_ptr<LoopClosureLink> link) { loopLink_ = std::move(link); }

    // Corrects the filter with body-frame points against the map: iterated
    // update in information form over Huber-weighted point-to-plane
    // residuals (variance sigma2 in m^2, kernel kScale in m), then the
    // posterior covariance. Sets lastMatched.
    void iteratedUpdate(LioFilter& filter, const std::vector<Vec3>& source, double sigma2, double kScale);

    // One point-to-plane residual at (R, p): the signed distance of R q + p to
    // the plane through m with unit normal n, and its derivative against the
    // rotation (body side) and position errors.
    struct PlaneRow {
        double r = 0;
        double J[6] = {};
    };
    static PlaneRow planeRow(const Mat3& R, const Vec3& p, const Vec3& q, const Vec3& m, const Vec3& n);

    // The rotation taking unit vector a onto unit vector b.
    static Mat3 rotFromTo(const Vec3& a, const Vec3& b);
    // Brings every point to the body frame at tEnd, assuming constant body
    // rate omega and body velocity vBody over the sweep; points at or after
    // tEnd stay. `times` has at least as many entries as `points`.
    static void deskewInPlace(std::vector<Vec3>& points, const std::vector<double>& times, const Vec3& omega,
                              const Vec3& vBody, double tEnd);

    // The process-wide values, all here and kept without a lock: the engine
    // runs one odometry at a time. The two switches are read once per process;
    // the counters start again with every run (resetRunValues, called by
    // process), so a second run in the same process starts clean.
    //
    // DODUZ_LIO_TRACE equal to "1": one trace line per sweep on standard output.
    static bool trace();
    // DODUZ_LIO_DEBUG equal to "1": the update's debug lines on standard output.
    static bool dbg();
    // Correspondences used by the latest update iteration.
    static inline int64_t lastMatched = 0;
    // Debug lines the update printed in this run (at most 8).
    static inline int64_t dbgCount = 0;
    static void resetRunValues() {
        lastMatched = 0;
        dbgCount = 0;
    }

    Config config;
    VoxelHashMap map;           // world frame
    Vec3 finalBg{0, 0, 0};      // gyroscope bias at the end of the last run
    Vec3 finalBa{0, 0, 0};      // accelerometer bias
    Vec3 finalG{0, 0, 0};       // gravity vector
    int64_t mirrorRejected = 0;
    int64_t mirrorTested = 0;
    int64_t mirrorIndoorScans = 0;
    bool mirrorIndoor = false;
    double avgMatchedFrac = 1.0;  // mean over updated sweeps of matched / source points
    double matchFracSum = 0;
    int64_t matchFracN = 0;

private:
    class Run;
    struct Sweep;
    void rangeFilter(const LidarScan& scan, Sweep& sweep) const;
    bool mirrorRuns(const Sweep& sweep, const SE3& pose);
    void filterMirror(Sweep& sweep, const SE3& pose, std::vector<bool>& keep);
    struct Match;
    // Accumulates H and b over the source at state x; the correspondence
    // count. `matches` carries each point's last search into the next call
    // of the same update.
    int64_t buildNormalEquations(const NominalState& x, const std::vector<Vec3>& source,
                                 std::vector<Match>& matches, double sigma2, double kScale, double H[36],
                                 double b[6]);
    // The candidate of m that the map's search for w would return (searching
    // again when m cannot tell), or -1 when no point is closer than maxDist2
    // (squared).
    int nearestFor(const Vec3& w, double maxDist2, Match& m);

    std::shared_ptr<LoopClosureLink> loopLink_;
};

}  // namespace talvex
