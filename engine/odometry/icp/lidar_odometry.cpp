/*
 * Turns a sequence of lidar sweeps, with optional IMU samples, into a trajectory and, on request,
 * one point cloud in map axes. process builds a short-lived Run, which takes the sweeps in order:
 * range filter, optional deskew, pose prediction, mirror filter, thinning, registration against
 * the map, inertial corrections, then insertion of the thinned points into the map. Since a sweep
 * is predicted from the previous pose and motion and registered against a map built from earlier
 * sweeps, the order of sweeps and of steps matters. Poses, map and statistics live in the
 * LidarOdometry, working state in the Run. With loop closure on, the cloud waits until the poses
 * are corrected.
 */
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
    // minmax_element on an empty range returns the end iterator, which must not be dereferenced.
    if (points.empty()) return;
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    const double tmin = *lo, span = std::max(*hi - *lo, 1e-6);
    const Vec3 phi = logSO3(motion.R);
    // Each chunk writes only its own indices and reads shared constants, so the split does not
    // affect the result.
    parallelChunks(int64_t(points.size()), perPointChunks(points.size()), [&](int, int64_t b, int64_t e) {
        for (size_t j = size_t(b); j < size_t(e); ++j) {
            // The share of the motion still to come after this point. For times 0, 0.05 and 0.1 s
            // it is 1, 0.5 and 0: the earliest point gets the whole inverse motion and the latest
            // stays where it is.
            const double a = 1 - (times[j] - tmin) / span;
            const Mat3 R = expSO3(phi * a);
            points[j] = R.transpose().apply(points[j] - motion.t * a);
        }
    });
}

uint8_t intensityByte(float v) {
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so it is
    // caught first. Other values are clamped and truncated: 300 gives 255, -4 gives 0, 17.9 gives
    // 17.
    if (std::isnan(v)) return 255;
    return uint8_t(std::clamp(v, 0.0f, 255.0f));
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

// Refills the three arrays in step, so index j means the same point in all of them. Clearing keeps
// their capacity for the next sweep.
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
        // Compares squares to spare the root; both limits are inclusive. With a minimum of 0.5 the
        // bound is 0.25, so a point at 0.49 (0.2401) goes and one at 0.5 stays. The negated form
        // also drops points with a NaN coordinate, for which both comparisons are false.
        if (!(lo2 <= d2 && d2 <= hi2)) continue;
        points.push_back({x, y, z});
        // Arrays of one sweep share their length; a short one reads as the
        // header time and zero intensity rather than out of bounds.
        times.push_back(j < scan.pointTime.size() ? scan.pointTime[j] : scan.headerTime);
        intensity.push_back(j < scan.intensity.size() ? scan.intensity[j] : 0.0f);
    }
}

LidarOdometry::LidarOdometry(const Config& c) : config(c), map(c.mapVoxelSize, 20) {}

// Places the sweep by its pose in double precision and narrows to float only when storing. The
// colouriser is asked once per sweep, with the points still in the sensor frame. Without one the
// colour arrays are not touched.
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

// One run of the odometry over a scan's sweeps: the IMU's window, the
// motion model's bias and velocity, and the loop-closure keyframes, shared by
// its steps. The poses themselves are the odometry's.
class LidarOdometry::Run {
public:
    // The initialisers run in the order the members are declared: config_ must precede useImu_,
    // and useImu_ must precede window_. Starting prevTime_ at the first header time makes dt zero
    // at sweep 0.
    Run(LidarOdometry& odo, const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
        bool accumulateCloud, SweepColorizer* colorizer)
        : odo_(odo),
          config_(odo.config),
          scans_(scans),
          accumulateCloud_(accumulateCloud),
          colorizer_(colorizer),
          useImu_(config_.useIMU && imu.size() >= 11),
          window_(useImu_ ? ImuWindow(imu) : ImuWindow()),
          loop_(config_.enableLoopClosure),
          prevTime_(scans.empty() ? 0 : scans.front().headerTime) {
        odo_.usedIMU = useImu_;
    }

    // Good for one call, since the result is moved out at the end.
    Result run(std::optional<double> finalVoxel, const ProgressFn& onProgress) {
        const int64_t total = int64_t(scans_.size());
        for (int64_t i = 0; i < total; ++i) {
            // A skipped sweep reports no progress, but the count follows the sweep index: with the
            // second of three sweeps skipped, the callback sees 1 and then 3.
            if (!processSweep(i)) continue;
            if (onProgress) onProgress(i + 1, total);
        }
        if (loop_) {
            closeLoops();
            if (accumulateCloud_) rebuildCloud();
        }
        odo_.finalGyroBias = bias_;
        // Rejected registrations count in these averages too. A run without any registration keeps
        // the fields' initial values.
        if (registrations_ > 0) {
            odo_.avgCorrespondences = corrSum_ / double(registrations_);
            odo_.avgFinalResidual = residualSum_ / double(registrations_);
        }
        if (odo_.matchFracN >= 1) odo_.avgMatchedFrac = odo_.matchFracSum / double(odo_.matchFracN);
        if (finalVoxel && *finalVoxel > 0 && accumulateCloud_)
            result_.cloud = downsampleCloud(result_.cloud, *finalVoxel);
        return std::move(result_);
    }

private:
    // The registration's outcome for one sweep.
    struct Registration {
        SE3 pose;
        // registered means there was a map to register against; accepted means the result also
        // passed the gates. Unless accepted, pose remains the guess.
        bool registered = false, accepted = false;
        double matchedFrac = 0;
        IcpResult icp;
    };

    // The pose the sweep starts its registration from: the last motion
    // repeated, its turn from the gyroscope when there is one; at the first
    // sweep, levelled on gravity.
    SE3 predictPose(double time, double dt, bool& gyroPredicted, Vec3& gyroIntegral) const {
        const std::vector<SE3>& poses = odo_.poses;
        SE3 guess;
        if (!poses.empty()) {
            guess = poses.back().compose(odo_.lastMotion);
            if (useImu_) {
                // Integrated from the last sweep that got a pose, so the turn during skipped
                // sweeps is included. The raw integral is handed back because the bias update
                // needs it before bias removal.
                gyroIntegral = window_.gyroDelta(prevTime_, time);
                // Only the rotation comes from the gyroscope; the translation is still the
                // repeated last motion.
                guess.R = poses.back().R.mul(expSO3(gyroIntegral - bias_ * dt)).orthonormalized();
                gyroPredicted = true;
            }
        } else if (useImu_) {
            // Turns the measured up direction onto the map's z axis, with the map origin at the
            // sensor. Without a usable direction the default pose stands.
            if (auto up = window_.gravityDir(time, config_.gravity, config_.accelGate))
                guess = SE3{rotFromTo(*up, {0, 0, 1}), {0, 0, 0}};
        }
        return guess;
    }

    // Registers the thinned sweep and gates the result by match count and by distance from the
    // guess. A rejected sweep keeps the guess as its pose, and the run goes on.
    Registration registerSweep(const std::vector<Vec3>& source, const SE3& guess) {
        Registration r;
        r.pose = guess;
        // The first sweep has nothing to match; it seeds the map at the guess and stays out of the
        // statistics.
        if (odo_.map.voxelCount() == 0) return r;
        const int64_t n = int64_t(source.size());
        r.registered = true;
        r.icp = icpAgainst(odo_.map, source, guess, config_);
        const SE3 delta = guess.inverse().compose(r.icp.pose);
        // The larger of a share and a fixed count. With 0.1 and 30, a sweep of 250 points needs 30
        // matches, since the share gives only 25, and one of 1000 needs 100.
        const int64_t minCorr = std::max(int64_t(double(n) * config_.minCorrFrac), config_.minCorrAbs);
        // Written so that a NaN in the result rejects the registration.
        const bool rejected = !finite(r.icp.pose.t) || r.icp.numCorr < minCorr ||
                              !(norm(delta.t) <= config_.maxJumpTrans) ||
                              !(norm(logSO3(delta.R)) <= config_.maxJumpRot);
        // The floor of one avoids dividing by zero for an empty source.
        r.matchedFrac = double(r.icp.numCorr) / double(std::max<int64_t>(n, 1));
        if (rejected) {
            ++odo_.rejectedFrames;
        } else {
            r.pose = r.icp.pose;
            r.accepted = true;
        }
        odo_.matchFracSum += r.matchedFrac;
        ++odo_.matchFracN;
        corrSum_ += double(r.icp.numCorr);
        residualSum_ += r.icp.residual;
        ++registrations_;
        return r;
    }

    // The accelerometer's aid along the directions the registration leaves loose.
    void aidInertially(const Registration& r, SE3& pose, double time, double dt) {
        // Asks for registered, not accepted, so the aid also runs on a rejected sweep, with that
        // registration's information block. The current pose is not stored yet, so poses.back() is
        // the previous one.
        if (!(r.registered && config_.enableInertialAid && useImu_ && !odo_.poses.empty() && dt > 0.001)) return;
        if (auto am = window_.accelMean(prevTime_, time)) {
            const InertialAidResult aid =
                applyInertialAid(r.icp.Htt, pose.R, pose.t, odo_.poses.back().t, velocity_, *am, dt, config_);
            if (aid.ratio) odo_.minDegenRatio = std::min(odo_.minDegenRatio, *aid.ratio);
            if (aid.replaced) ++odo_.inertialFrames;
            pose.t = aid.t;
            velocity_ = aid.velocity;
        }
    }

    // Leaves the rotation and the counter alone when there is no gravity direction or the step
    // returns nothing.
    void lockGravity(SE3& pose, double time) {
        if (!useImu_) return;
        if (auto up = window_.gravityDir(time, config_.gravity, config_.accelGate)) {
            if (auto R = gravityLockStep(pose.R, *up, config_.gravityLockWeight)) {
                pose.R = *R;
                ++odo_.gravityCorrections;
            }
        }
    }

    // The last keyframe is remembered even without a link, because keyframeIfDue measures
    // distance, turn and time from it.
    void addKeyframe(int64_t poseIndex, double time, const SE3& pose) {
        if (odo_.loopLink_) odo_.loopLink_->addKeyframe(poseIndex, time, pose, kfWindow_, config_);
        haveKeyframe_ = true;
        kfPoseIndex_ = poseIndex;
        kfTime_ = time;
        kfPose_ = pose;
    }

    void keyframeIfDue(const Sweep& sweep, const SE3& pose, double time) {
        kfWindow_.push_back({sweep.points, pose});
        // The window holds at most six sweeps. The current one is pushed before the check, so a
        // keyframe's window ends with its own sweep.
        if (kfWindow_.size() == 7) kfWindow_.pop_front();
        const bool due = !haveKeyframe_ || norm(pose.t - kfPose_.t) >= config_.kfTransThresh ||
                         norm(logSO3(kfPose_.R.transpose().mul(pose.R))) >= config_.kfRotThresh ||
                         time - kfTime_ >= config_.kfTimeThresh;
        // Relies on the pose having been appended already, so that the last index is this sweep's.
        // With sweeps 0.1 s apart and a time limit of 1.5 s, a still sensor gives keyframes at
        // poses 0, 15 and 30.
        if (due) addKeyframe(int64_t(odo_.poses.size()) - 1, time, pose);
    }

    // Sweep i registered and added to the map; false when no point is in range.
    bool processSweep(int64_t i) {
        std::vector<SE3>& poses = odo_.poses;
        const LidarScan& scan = scans_[size_t(i)];
        sweep_.rangeFilter(scan, config_.minRange, config_.maxRange);
        if (sweep_.points.empty()) return false;
        const double time = scan.headerTime;
        const double dt = time - prevTime_;
        // lastMotion is first set by the second pose, so the third sweep with a pose is the first
        // that can be deskewed.
        if (config_.deskew && poses.size() >= 2) deskewSweep(sweep_.points, sweep_.times, odo_.lastMotion);

        bool gyroPredicted = false;
        Vec3 gyroIntegral{0, 0, 0};
        const SE3 guess = predictPose(time, dt, gyroPredicted, gyroIntegral);
        odo_.filterMirror(sweep_, guess, keep_);
        const std::vector<Vec3> source = voxelDownsample(sweep_.points, config_.sourceVoxelSize);
        const Registration r = registerSweep(source, guess);
        SE3 pose = r.pose;
        aidInertially(r, pose, time, dt);
        lockGravity(pose, time);

        // Must come before the push, while poses.back() is still the previous pose. The motion is
        // expressed in that pose's sensor frame, as predictPose and deskewSweep expect.
        if (!poses.empty()) odo_.lastMotion = poses.back().inverse().compose(pose);
        poses.push_back(pose);
        odo_.poseTimes.push_back(time);
        result_.trajectory.push_back({time, pose});
        // Skipped sweeps have no pose, so pose and sweep indices can drift apart: with sweep 1
        // skipped, poses 0 and 1 map to sweeps 0 and 2.
        sweepOfPose_.push_back(i);
        if (loop_) keepOfPose_.push_back(keep_);
        // The bias is learned only from a well-matched, accepted registration. A rejected pose
        // takes its turn from the gyroscope itself and would tell nothing about its error.
        if (gyroPredicted && r.accepted && config_.useGyroBias && r.matchedFrac >= config_.gyroBiasMinInlier &&
            dt > 0.001 && poses.size() >= 2) {
            // The current pose is already stored, so the previous one is second from the end. Its
            // turn covers the same interval as gyroIntegral.
            const Vec3 w = logSO3(poses[poses.size() - 2].R.transpose().mul(pose.R));
            bias_ = updateGyroBias(bias_, gyroIntegral, w, dt, config_.gyroBiasGain, config_.gyroBiasMax);
        }
        if (loop_) keyframeIfDue(sweep_, pose, time);

        world_.resize(source.size());
        for (size_t j = 0; j < source.size(); ++j) world_[j] = pose.apply(source[j]);
        // Rejected sweeps enter the map too, placed at their fallback pose.
        odo_.map.insert(world_);
        // Tested on the sweep index after the early return, so if sweep 50 is skipped the next
        // purge waits for sweep 100.
        if (i % 50 == 0) odo_.map.removeFar(pose.t, config_.mapMaxRange);
        if (accumulateCloud_ && !loop_) odo_.appendToCloud(result_.cloud, sweep_, pose, time, colorizer_);
        // Advanced only for sweeps with a pose, which lets the next dt and IMU window span the
        // skipped ones.
        prevTime_ = time;
        return true;
    }

    // The poses corrected by the loops found among the keyframes.
    void closeLoops() {
        std::vector<SE3>& poses = odo_.poses;
        const std::vector<double>& poseTimes = odo_.poseTimes;
        // Makes the last pose a keyframe unless it already is one, so the link sees the end of the
        // trajectory.
        if (!poses.empty() && (!haveKeyframe_ || kfPoseIndex_ != int64_t(poses.size()) - 1))
            addKeyframe(int64_t(poses.size()) - 1, poseTimes.back(), poses.back());
        if (!odo_.loopLink_) return;
        auto [corrected, stats] = odo_.loopLink_->closeLoops(poses, poseTimes, config_);
        // A link that answers with another count leaves the trajectory alone.
        if (corrected.size() == poses.size()) poses = std::move(corrected);
        odo_.loopStats = std::move(stats);
        // Rebuilt rather than patched, since the entries hold copies of the poses from before
        // correction.
        result_.trajectory.clear();
        for (size_t k = 0; k < poses.size(); ++k) result_.trajectory.push_back({poseTimes[k], poses[k]});
    }

    // The cloud made again from the sweeps at their corrected poses.
    void rebuildCloud() {
        const std::vector<SE3>& poses = odo_.poses;
        for (size_t k = 0; k < poses.size(); ++k) {
            // The same limits on the same scan select the same points as during the run, so the
            // stored flags line up by index.
            sweep_.rangeFilter(scans_[size_t(sweepOfPose_[k])], config_.minRange, config_.maxRange);
            const std::vector<bool>& flags = keepOfPose_[k];
            // Flags that are empty or of another length are ignored, and the whole filtered sweep
            // is kept.
            if (!flags.empty() && flags.size() == sweep_.points.size())
                sweep_.retain([&](size_t j) { return bool(flags[j]); });
            odo_.appendToCloud(result_.cloud, sweep_, poses[k], odo_.poseTimes[k], colorizer_);
        }
    }

    LidarOdometry& odo_;
    const Config& config_;
    // Referenced, not copied: the caller's scans must outlive the Run, as rebuildCloud reads them
    // again after the last sweep.
    const std::vector<LidarScan>& scans_;
    const bool accumulateCloud_;
    SweepColorizer* colorizer_;
    const bool useImu_;
    const ImuWindow window_;
    const bool loop_;
    Result result_;

    double prevTime_;
    Vec3 bias_{0, 0, 0}, velocity_{0, 0, 0};
    double corrSum_ = 0, residualSum_ = 0;
    int64_t registrations_ = 0;

    std::vector<int64_t> sweepOfPose_;
    // Filled only with loop closure on; indexed by pose, like sweepOfPose_.
    std::vector<std::vector<bool>> keepOfPose_;
    std::deque<KeyframeSweep> kfWindow_;
    bool haveKeyframe_ = false;
    int64_t kfPoseIndex_ = -1;
    double kfTime_ = 0;
    SE3 kfPose_;

    // Scratch buffers reused from sweep to sweep; rebuildCloud overwrites sweep_ as well.
    Sweep sweep_;
    std::vector<bool> keep_;
    std::vector<Vec3> world_;
};

LidarOdometry::Result LidarOdometry::process(const std::vector<LidarScan>& scans,
                                             const std::vector<ImuSample>& imu, bool accumulateCloud,
                                             std::optional<double> finalVoxel, SweepColorizer* colorizer,
                                             const ProgressFn& onProgress) {
    return Run(*this, scans, imu, accumulateCloud, colorizer).run(finalVoxel, onProgress);
}

void publishOdometryStatistics(const LidarOdometry& odometry) {
    OdoStats s;
    s.rejected = odometry.rejectedFrames;
    s.inertial = odometry.inertialFrames;
    s.bias = odometry.finalGyroBias;
    s.minRatio = odometry.minDegenRatio;
    OdoStatStore::set(s);
    // A run without loop statistics leaves the loop store as it was.
    if (odometry.loopStats) LoopStatStore::set(*odometry.loopStats);
}

}  // namespace talvex
