#include "engine/odometry/icp/lidar_odometry.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "engine/odometry/icp/inertial_aids.h"
#include "engine/odometry/icp/odometry_stats.h"
#include "engine/odometry/icp/odometry_sweep.h"

namespace talvex {

namespace {

// Expresses every point in the sensor frame of the sweep's latest point,
// spreading the last inter-sweep motion over the sweep's time span.
void deskewSweep(std::vector<Vec3>& points, const std::vector<double>& times, const SE3& motion) {
    if (points.empty()) return;
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    const double tmin = *lo, span = std::max(*hi - *lo, 1e-6);
    const Vec3 phi = logSO3(motion.R);
    parallelChunks(int64_t(points.size()), perPointChunks(points.size()), [&](int, int64_t b, int64_t e) {
        for (size_t j = size_t(b); j < size_t(e); ++j) {
            const double a = 1 - (times[j] - tmin) / span;
            const Mat3 R = expSO3(phi * a);
            points[j] = R.transpose().apply(points[j] - motion.t * a);
        }
    });
}

uint8_t intensityByte(float v) {
    if (std::isnan(v)) return 255;
    return uint8_t(std::clamp(v, 0.0f, 255.0f));
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

void LidarOdometry::Sweep::rangeFilter(const LidarScan& scan, double minRange, double maxRange) {
    points.clear();
    times.clear();
    intensity.clear();
    const size_t n = std::min({scan.x.size(), scan.y.size(), scan.z.size()});
    points.reserve(n);
    times.reserve(n);
    intensity.reserve(n);
    const double lo2 = minRange * minRange, hi2 = maxRange * maxRange;
    for (size_t j = 0; j < n; ++j) {
        const double x = scan.x[j], y = scan.y[j], z = scan.z[j];
        const double d2 = x * x + y * y + z * z;
        if (!(lo2 <= d2 && d2 <= hi2)) continue;
        points.push_back({x, y, z});
        // Arrays of one sweep share their length; a short one reads as the
        // header time and zero intensity rather than out of bounds.
        times.push_back(j < scan.pointTime.size() ? scan.pointTime[j] : scan.headerTime);
        intensity.push_back(j < scan.intensity.size() ? scan.intensity[j] : 0.0f);
    }
}

LidarOdometry::LidarOdometry(const Config& c) : config(c), map(c.mapVoxelSize, 20) {}

void LidarOdometry::appendToCloud(PointCloud& cloud, const Sweep& sweep, const SE3& pose, double time,
                                  SweepColorizer* colorizer) {
    const size_t n = sweep.points.size();
    std::vector<uint8_t> r, g, b;
    std::vector<bool> colored;
    if (colorizer) {
        r.reserve(n);
        g.reserve(n);
        b.reserve(n);
        colored.reserve(n);
        colorizer->colorize(sweep.points, time, r, g, b, colored);
    }
    const Mat3& R = pose.R;
    for (size_t j = 0; j < n; ++j) {
        const Vec3 w = R.apply(sweep.points[j]) + pose.t;
        cloud.x.push_back(float(w.x));
        cloud.y.push_back(float(w.y));
        cloud.z.push_back(float(w.z));
        const uint8_t level = intensityByte(sweep.intensity[j]);
        cloud.intensity.push_back(level);
        if (colorizer) {
            // The colouriser promises one entry per point; a short answer is grey.
            const bool c = j < colored.size() && colored[j] && j < r.size() && j < g.size() && j < b.size();
            cloud.red.push_back(c ? r[j] : level);
            cloud.green.push_back(c ? g[j] : level);
            cloud.blue.push_back(c ? b[j] : level);
        }
    }
}

LidarOdometry::Result LidarOdometry::process(const std::vector<LidarScan>& scans,
                                             const std::vector<ImuSample>& imu, bool accumulateCloud,
                                             std::optional<double> finalVoxel, SweepColorizer* colorizer,
                                             const ProgressFn& onProgress) {
    Result result;
    const bool useImu = config.useIMU && imu.size() >= 11;
    const ImuWindow window = useImu ? ImuWindow(imu) : ImuWindow();
    usedIMU = useImu;
    const bool loop = config.enableLoopClosure;
    const int64_t total = int64_t(scans.size());

    double prevTime = scans.empty() ? 0 : scans.front().headerTime;
    Vec3 bias{0, 0, 0}, velocity{0, 0, 0};
    double corrSum = 0, residualSum = 0;
    int64_t registrations = 0;

    std::vector<int64_t> sweepOfPose;
    std::vector<std::vector<bool>> keepOfPose;
    std::deque<KeyframeSweep> kfWindow;
    bool haveKeyframe = false;
    int64_t kfPoseIndex = -1;
    double kfTime = 0;
    SE3 kfPose;
    auto addKeyframe = [&](int64_t poseIndex, double time, const SE3& pose) {
        if (loopLink_) loopLink_->addKeyframe(poseIndex, time, pose, kfWindow, config);
        haveKeyframe = true;
        kfPoseIndex = poseIndex;
        kfTime = time;
        kfPose = pose;
    };

    Sweep sweep;
    std::vector<bool> keep;
    std::vector<Vec3> world;
    for (int64_t i = 0; i < total; ++i) {
        const LidarScan& scan = scans[size_t(i)];
        sweep.rangeFilter(scan, config.minRange, config.maxRange);
        if (sweep.points.empty()) continue;
        const double time = scan.headerTime;
        const double dt = time - prevTime;

        if (config.deskew && poses.size() >= 2) deskewSweep(sweep.points, sweep.times, lastMotion);

        SE3 guess;
        bool gyroPredicted = false;
        Vec3 gyroIntegral{0, 0, 0};
        if (!poses.empty()) {
            guess = poses.back().compose(lastMotion);
            if (useImu) {
                gyroIntegral = window.gyroDelta(prevTime, time);
                guess.R = poses.back().R.mul(expSO3(gyroIntegral - bias * dt)).orthonormalized();
                gyroPredicted = true;
            }
        } else if (useImu) {
            if (auto up = window.gravityDir(time, config.gravity, config.accelGate))
                guess = SE3{rotFromTo(*up, {0, 0, 1}), {0, 0, 0}};
        }

        filterMirror(sweep, guess, keep);
        const std::vector<Vec3> source = voxelDownsample(sweep.points, config.sourceVoxelSize);
        const int64_t n = int64_t(source.size());

        SE3 pose = guess;
        bool registered = false, accepted = false;
        double matchedFrac = 0;
        IcpResult reg;
        if (map.voxelCount() > 0) {
            registered = true;
            reg = icpAgainst(map, source, guess, config);
            const SE3 delta = guess.inverse().compose(reg.pose);
            const int64_t minCorr = std::max(int64_t(double(n) * config.minCorrFrac), config.minCorrAbs);
            // Written so that a NaN in the result rejects the registration.
            const bool rejected = !finite(reg.pose.t) || reg.numCorr < minCorr ||
                                  !(norm(delta.t) <= config.maxJumpTrans) ||
                                  !(norm(logSO3(delta.R)) <= config.maxJumpRot);
            matchedFrac = double(reg.numCorr) / double(std::max<int64_t>(n, 1));
            if (rejected) {
                ++rejectedFrames;
            } else {
                pose = reg.pose;
                accepted = true;
            }
            matchFracSum += matchedFrac;
            ++matchFracN;
            corrSum += double(reg.numCorr);
            residualSum += reg.residual;
            ++registrations;
        }

        if (registered && config.enableInertialAid && useImu && !poses.empty() && dt > 0.001) {
            if (auto am = window.accelMean(prevTime, time)) {
                const InertialAidResult aid = applyInertialAid(reg.Htt, pose.R, pose.t, poses.back().t, velocity,
                                                               *am, dt, config);
                if (aid.ratio) minDegenRatio = std::min(minDegenRatio, *aid.ratio);
                if (aid.replaced) ++inertialFrames;
                pose.t = aid.t;
                velocity = aid.velocity;
            }
        }

        if (useImu) {
            if (auto up = window.gravityDir(time, config.gravity, config.accelGate)) {
                if (auto R = gravityLockStep(pose.R, *up, config.gravityLockWeight)) {
                    pose.R = *R;
                    ++gravityCorrections;
                }
            }
        }

        if (!poses.empty()) lastMotion = poses.back().inverse().compose(pose);
        poses.push_back(pose);
        poseTimes.push_back(time);
        result.trajectory.push_back({time, pose});
        sweepOfPose.push_back(i);
        if (loop) keepOfPose.push_back(keep);

        if (gyroPredicted && accepted && config.useGyroBias && matchedFrac >= config.gyroBiasMinInlier &&
            dt > 0.001 && poses.size() >= 2) {
            const Vec3 w = logSO3(poses[poses.size() - 2].R.transpose().mul(pose.R));
            bias = updateGyroBias(bias, gyroIntegral, w, dt, config.gyroBiasGain, config.gyroBiasMax);
        }

        if (loop) {
            kfWindow.push_back({sweep.points, pose});
            if (kfWindow.size() == 7) kfWindow.pop_front();
            const bool due = !haveKeyframe || norm(pose.t - kfPose.t) >= config.kfTransThresh ||
                             norm(logSO3(kfPose.R.transpose().mul(pose.R))) >= config.kfRotThresh ||
                             time - kfTime >= config.kfTimeThresh;
            if (due) addKeyframe(int64_t(poses.size()) - 1, time, pose);
        }

        world.resize(source.size());
        for (size_t j = 0; j < source.size(); ++j) world[j] = pose.apply(source[j]);
        map.insert(world);
        if (i % 50 == 0) map.removeFar(pose.t, config.mapMaxRange);

        if (accumulateCloud && !loop) appendToCloud(result.cloud, sweep, pose, time, colorizer);
        prevTime = time;
        if (onProgress) onProgress(i + 1, total);
    }

    if (loop) {
        if (!poses.empty() && (!haveKeyframe || kfPoseIndex != int64_t(poses.size()) - 1))
            addKeyframe(int64_t(poses.size()) - 1, poseTimes.back(), poses.back());
        if (loopLink_) {
            auto [corrected, stats] = loopLink_->closeLoops(poses, poseTimes, config);
            // A link that answers with another count leaves the trajectory alone.
            if (corrected.size() == poses.size()) poses = std::move(corrected);
            loopStats = std::move(stats);
            result.trajectory.clear();
            for (size_t k = 0; k < poses.size(); ++k) result.trajectory.push_back({poseTimes[k], poses[k]});
        }
        if (accumulateCloud) {
            for (size_t k = 0; k < poses.size(); ++k) {
                sweep.rangeFilter(scans[size_t(sweepOfPose[k])], config.minRange, config.maxRange);
                const std::vector<bool>& flags = keepOfPose[k];
                if (!flags.empty() && flags.size() == sweep.points.size())
                    sweep.retain([&](size_t j) { return bool(flags[j]); });
                appendToCloud(result.cloud, sweep, poses[k], poseTimes[k], colorizer);
            }
        }
    }

    finalGyroBias = bias;
    if (registrations > 0) {
        avgCorrespondences = corrSum / double(registrations);
        avgFinalResidual = residualSum / double(registrations);
    }
    if (matchFracN >= 1) avgMatchedFrac = matchFracSum / double(matchFracN);
    if (finalVoxel && *finalVoxel > 0 && accumulateCloud)
        result.cloud = downsampleCloud(result.cloud, *finalVoxel);
    return result;
}

void publishOdometryStatistics(const LidarOdometry& odometry) {
    OdoStats s;
    s.rejected = odometry.rejectedFrames;
    s.inertial = odometry.inertialFrames;
    s.bias = odometry.finalGyroBias;
    s.minRatio = odometry.minDegenRatio;
    OdoStatStore::set(s);
    if (odometry.loopStats) LoopStatStore::set(*odometry.loopStats);
}

}  // namespace talvex
