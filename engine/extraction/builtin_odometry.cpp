/*
 * Turns options, environment variables and the scans themselves into odometry settings, then runs
 * the odometry and judges its result. The settings decide the road: a LiDAR-inertial run is kept
 * only if its trajectory and its cloud stay within bounds, otherwise the same scans go through the
 * pure LiDAR run. That run is the last resort, so a broken trajectory there is returned marked as
 * diverged. Both roads publish their statistics before they return.
 */
#include "engine/extraction/builtin_odometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/extraction/trajectory_bounds.h"
#include "engine/odometry/icp/odometry_stats.h"
#include "engine/odometry/lio/lio_odometry.h"
#include "engine/odometry/loop/loop_closure.h"

namespace talvex {

namespace {

// A present variable that does not parse leaves the field as it was.
void decimalFrom(const char* name, double& field) {
    if (auto v = getEnv(name))
        if (auto d = parseDouble(*v)) field = *d;
}

void integerFrom(const char* name, int64_t& field) {
    if (auto v = getEnv(name))
        if (auto i = parseInt(*v)) field = *i;
}

// Carries the bias and the matched fraction out of runLio, whose odometry object is gone once it
// returns.
struct LioRun {
    LidarOdometry::Result result;
    Vec3 finalBg{0, 0, 0};
    double avgMatchedFrac = 1.0;
};

LioRun runLio(const LidarOdometry::Config& config, const std::vector<LidarScan>& scans,
              const std::vector<ImuSample>& imu, ImageColorizer* colorizer, const OdometryProgress& progress) {
    LioOdometry odometry(config);
    LidarOdometry::Result r = odometry.process(scans, imu, true, std::nullopt, colorizer, progress);
    return {std::move(r), odometry.finalBg, odometry.avgMatchedFrac};
}

BuiltInResult runLidarPure(const LidarOdometry::Config& config, const std::vector<LidarScan>& scans,
                           const std::vector<ImuSample>& imu, ImageColorizer* colorizer,
                           const OdometryProgress& progress) {
    LidarOdometry odometry(config);
    // Loop closure lives in its own module; the odometry reaches it through this link.
    if (config.enableLoopClosure) odometry.setLoopClosureLink(makeLoopClosureLink());
    LidarOdometry::Result r = odometry.process(scans, imu, true, std::nullopt, colorizer, progress);
    // Needs the poses still at their sweeps' header times, so it comes straight after the run and
    // before the trajectory is moved out.
    stampAtPoseInstants(r.trajectory, scans, config);
    publishOdometryStatistics(odometry);
    // The loop statistics describe this run, even when it kept none.
    LoopStatStore::set(odometry.loopStats);
    return {std::move(r.cloud), std::move(r.trajectory), odometry.avgMatchedFrac};
}

// A result kept although it moves faster than a walk somewhere: the user
// should look at the cloud there.
void reportSlip(const char* road, const TrajectoryBounds& bounds) {
    // A negative slip time means that no moment was too fast.
    if (bounds.slipTime < 0) return;
    elog(std::string(road) + " : odométrie à plus de 3 m/s à t=" + formatFixed(bounds.slipTime, 1) +
         " s du scan (impossible à pied) : glissement probable à cet instant — résultat gardé, à vérifier (rejet "
         "seulement au-delà de 15 m/s ou 2 km)");
}

}  // namespace

// Never 0, so the loops that step by it always advance. 1000 sweeps give a step of 5 and 200
// samples; 399 still give a step of 1, so up to 399 are taken.
size_t settingsSweepStep(size_t n) { return n < 200 ? 1 : n / 200; }

// Estimates how far the scene reaches from about 50 to 99 points in each sampled sweep, fewer if
// the sweep is smaller, instead of sorting every range.
double sampledRangeP85(const std::vector<LidarScan>& scans) {
    std::vector<double> ranges;
    const size_t scanStep = settingsSweepStep(scans.size());
    for (size_t s = 0; s < scans.size(); s += scanStep) {
        const LidarScan& scan = scans[s];
        const size_t n = std::min({scan.x.size(), scan.y.size(), scan.z.size()});
        const size_t step = n < 50 ? 1 : n / 50;
        for (size_t j = 0; j < n; j += step) {
            const double x = scan.x[j], y = scan.y[j], z = scan.z[j];
            const double r = std::sqrt(x * x + y * y + z * z);
            // Leaves out returns at the sensor itself, and NaN or infinite ranges, which would
            // upset the sort or the centile.
            if (r > 0.05 && std::isfinite(r)) ranges.push_back(r);
        }
    }
    // With nothing to measure, 99 m reads as outdoors in odometrySettings, which then turns LIO
    // off unless DODUZ_LIO is set.
    if (ranges.empty()) return 99;
    std::sort(ranges.begin(), ranges.end());
    const size_t n = ranges.size();
    // With 10 ranges the index is 8, the ninth smallest.
    return ranges[std::min(n * 85 / 100, n - 1)];
}

// Later assignments win: the options are laid over the defaults, then the environment over the
// options, and last the LIO choice that looks at the connections and the scans.
OdometrySettings odometrySettings(const std::map<uint32_t, RosbagConnection>& connections,
                                  const std::vector<LidarScan>& scans, const EngineOptionsValues& options) {
    OdometrySettings s;
    LidarOdometry::Config& c = s.config;
    c.enableLoopClosure = options.lc;
    if (envIs("DODUZ_GYRO_BIAS", "0")) c.useGyroBias = false;
    if (envIs("DODUZ_INERTIAL_AID", "1")) c.enableInertialAid = true;
    decimalFrom("DODUZ_DEGEN_RATIO", c.degenRatio);
    c.useLIO = options.lio;
    if (envIs("DODUZ_LIO", "1")) c.useLIO = true;
    if (envIs("DODUZ_LIO", "0")) c.useLIO = false;
    decimalFrom("DODUZ_LIO_LIDAR_S", c.lidarPointNoise);
    decimalFrom("DODUZ_LIO_ACCEL_N", c.lioAccelNoise);
    decimalFrom("DODUZ_LIO_GYRO_N", c.lioGyroNoise);
    decimalFrom("DODUZ_LIO_PV0", c.lioInitVelCov);
    integerFrom("DODUZ_LIO_ITERS", c.maxIESKFIters);
    if (options.egoTrail > 0) c.minRange = options.egoTrail;
    decimalFrom("DODUZ_MIN_RANGE", c.minRange);
    decimalFrom("DODUZ_MAX_RANGE", c.maxRange);
    const MirrorFilterChoice mirror = resolveMirrorFilter();
    c.mirrorFilter = mirror.on;
    c.mirrorSceneAuto = mirror.sceneAuto;
    if (mirror.on)
        elog(std::string("filtre anti-miroir : ") + (mirror.sceneAuto ? "AUTO (par scan, plafond/ciel)" : "FORCÉ partout"));
    decimalFrom("DODUZ_MIRROR_MARGIN", c.mirrorMargin);
    // Loop closure needs both the option and this variable at 1; either one alone leaves it off.
    if (!envIs("DODUZ_LOOP", "1")) c.enableLoopClosure = false;
    // Copied only once the option and the variables have had their say, so these match the ranges
    // the odometry filters with.
    s.minRange = c.minRange;
    s.maxRange = c.maxRange;

    // The LiDAR-inertial choice.
    const bool lioSwitch = getEnv("DODUZ_LIO").has_value();
    const bool livox = std::any_of(connections.begin(), connections.end(),
                                   [](const auto& kv) { return kv.second.topic == "/livox/lidar"; });
    // The presence of DODUZ_LIO, whatever its value, skips both automatic choices below. Without
    // it, a Livox topic rules LIO out whatever the option says, and turns deskewing on.
    if (livox && !lioSwitch) {
        c.useLIO = false;
        c.deskew = true;
    } else if (c.useLIO && !lioSwitch) {
        // Asked for by the option alone: outdoors (long ranges) it does worse.
        const double p85 = sampledRangeP85(scans);
        // Exactly 9 m already counts as outdoors.
        if (!(p85 < 9)) {
            c.useLIO = false;
            elog("LIO désactivé : scan extérieur (p85 des portées " + formatFixed(p85, 1) + " m ≥ 9) — LiDAR pur");
        }
    }
    s.useLIO = c.useLIO;
    return s;
}

// Replaces each pose's header time by the instant its sweep's points stand for. One forward walk
// pairs poses with sweeps, so both must be in the same order, and the resulting times never
// decrease.
void stampAtPoseInstants(std::vector<TrajPose>& trajectory, const std::vector<LidarScan>& scans,
                         const LidarOdometry::Config& config) {
    // Squared limits spare a square root per point.
    const double lo2 = config.minRange * config.minRange, hi2 = config.maxRange * config.maxRange;
    size_t s = 0;
    double previous = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < trajectory.size(); ++k) {
        // The odometry keeps the sweeps' order and skips those without a
        // point in range; find this pose's sweep and its kept points' times.
        double tmin = std::numeric_limits<double>::infinity(), tmax = -tmin;
        // The index s carries over from pose to pose, so a sweep serves one pose at most, even
        // where header times repeat.
        for (; s < scans.size(); ++s) {
            const LidarScan& scan = scans[s];
            if (scan.headerTime != trajectory[k].time) continue;
            const size_t n = std::min({scan.x.size(), scan.y.size(), scan.z.size()});
            for (size_t j = 0; j < n; ++j) {
                const double x = scan.x[j], y = scan.y[j], z = scan.z[j];
                const double d2 = x * x + y * y + z * z;
                // Both limits are included, and a NaN coordinate fails the test.
                if (!(lo2 <= d2 && d2 <= hi2)) continue;
                const double t = j < scan.pointTime.size() ? scan.pointTime[j] : scan.headerTime;
                tmin = std::min(tmin, t);
                tmax = std::max(tmax, t);
            }
            // True only if at least one point was kept, since tmin starts at plus infinity and
            // tmax at minus infinity.
            if (tmax >= tmin) break;
        }
        if (s == scans.size()) return;  // not the sweeps of this trajectory: leave the rest alone
        const LidarScan& scan = scans[s++];
        // Point times above 1e6 are taken as absolute seconds, smaller ones as offsets from the
        // header: 0.1 in a sweep headed 1000 gives 1000.1.
        auto absolute = [&](double t) { return t > 1e6 ? t : scan.headerTime + t; };
        // A deskewed sweep (from the third pose on) stands for its latest point,
        // a smeared one for about the middle of its span.
        const bool deskewed = config.deskew && k >= 2;
        // For offsets from 0 to 0.1 s and a header at 1000, a deskewed sweep gets 1000.1 and a
        // smeared one 1000.05.
        double t = deskewed ? absolute(tmax) : 0.5 * (absolute(tmin) + absolute(tmax));
        // Point times that do not fit the sweep keep the header time.
        if (!(t >= scan.headerTime && t <= scan.headerTime + 1)) t = scan.headerTime;
        // A pose that would fall before the previous one takes the previous time instead.
        t = std::max(t, previous);
        trajectory[k].time = t;
        previous = t;
    }
}

bool lioCloudDiverged(const PointCloud& cloud) {
    // The cloud's bounds pass over non-finite coordinates, which only a
    // diverged filter produces.
    for (const auto* axis : {&cloud.x, &cloud.y, &cloud.z})
        for (float v : *axis)
            if (!std::isfinite(v)) return true;
    const auto b = cloud.bounds();
    // A cloud without bounds is not called diverged.
    if (!b) return false;
    double extent = 0;
    for (int a = 0; a < 3; ++a) {
        const double e = double(b->max[a]) - double(b->min[a]);
        if (!std::isfinite(e)) return true;
        extent = std::max(extent, e);
    }
    // The longest side of the bounding box decides, not its diagonal; exactly 5000 m still passes.
    return extent > 5000;
}

BuiltInResult runBuiltInOdometry(const OdometrySettings& settings, const std::vector<LidarScan>& scans,
                                 const std::vector<ImuSample>& imu, ImageColorizer* colorizer,
                                 const OdometryProgress& progress) {
    if (settings.useLIO) {
        LioRun lio = runLio(settings.config, scans, imu, colorizer, progress);
        const TrajectoryBounds bounds = measureTrajectory(lio.result.trajectory);
        std::string why;
        // The trajectory is judged first; the pass over every point of the cloud runs only if it
        // holds. An empty reason afterwards means the result is kept.
        if (bounds.broken())
            why = bounds.describe();
        else if (lioCloudDiverged(lio.result.cloud))
            why = "nuage de plus de 5 km ou non fini";
        if (why.empty()) {
            reportSlip("LIO", bounds);
            OdoStats stats;
            stats.bias = lio.finalBg;
            stats.minRatio = 0;
            OdoStatStore::set(stats);
            return {std::move(lio.result.cloud), std::move(lio.result.trajectory), lio.avgMatchedFrac};
        }
        elog("LIO divergé (" + why + ") — résultat rejeté, repli sur l'odométrie LiDAR pure");
    }
    BuiltInResult pure = runLidarPure(settings.config, scans, imu, colorizer, progress);
    const TrajectoryBounds bounds = measureTrajectory(pure.trajectory);
    if (bounds.broken()) {
        elog("odométrie LiDAR divergée (" + bounds.describe() +
             ") — trajectoire impossible pour un relevé à pied, extraction abandonnée");
        // The cloud and trajectory are still returned, so the caller must read this flag before
        // using them.
        pure.diverged = true;
    } else {
        reportSlip("LiDAR pur", bounds);
    }
    return pure;
}

}  // namespace talvex
