#include "engine/odometry/lio/lio_odometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <numbers>
#include <string>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

// One sweep inside the odometry: the points kept by the range filter, in the
// body frame (extrinsic offset applied), with their times and intensities in
// step.
struct LioOdometry::Sweep {
    std::vector<Vec3> points;
    std::vector<double> times;
    std::vector<float> intensity;

    void keepFlagged(const std::vector<bool>& keep) {
        size_t out = 0;
        for (size_t j = 0; j < keep.size(); ++j) {
            if (!keep[j]) continue;
            points[out] = points[j];
            times[out] = times[j];
            intensity[out] = intensity[j];
            ++out;
        }
        points.resize(out);
        times.resize(out);
        intensity.resize(out);
    }
};

namespace {

uint8_t intensityByte(float v) {
    if (!(v < 255.0f)) return 255;  // NaN included
    if (v < 0.0f) return 0;
    return uint8_t(v);
}

void appendPoints(PointCloud& cloud, const std::vector<Vec3>& points, const std::vector<float>& intensity,
                  const SE3& pose, double time, SweepColorizer* colorizer) {
    const size_t n = points.size();
    std::vector<uint8_t> r, g, b;
    std::vector<bool> colored;
    if (colorizer) colorizer->colorize(points, time, r, g, b, colored);
    const size_t at = cloud.x.size();
    cloud.x.resize(at + n);
    cloud.y.resize(at + n);
    cloud.z.resize(at + n);
    cloud.intensity.resize(at + n);
    for (size_t j = 0; j < n; ++j) {
        const Vec3 w = pose.apply(points[j]);
        cloud.x[at + j] = float(w.x);
        cloud.y[at + j] = float(w.y);
        cloud.z[at + j] = float(w.z);
        const uint8_t level = intensityByte(intensity[j]);
        cloud.intensity[at + j] = level;
        if (colorizer) {
            // The colouriser promises one entry per point; a short answer is grey.
            const bool c = j < colored.size() && colored[j] && j < r.size() && j < g.size() && j < b.size();
            cloud.red.push_back(c ? r[j] : level);
            cloud.green.push_back(c ? g[j] : level);
            cloud.blue.push_back(c ? b[j] : level);
        }
    }
}

void printLine(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Absolute time of a sweep's latest point: point times above 1e6 are absolute,
// smaller ones relative to the header. A value that is not within a second
// after the header gives the header time.
double sweepEndTime(double headerTime, double tEnd) {
    const double end = tEnd > 1e6 ? tEnd : headerTime + tEnd;
    return end >= headerTime && end <= headerTime + 1 ? end : headerTime;
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Index of the first sample at or after t.
size_t firstAtOrAfter(const std::vector<double>& times, double t) {
    return size_t(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

// The mean specific force of the samples within 0.1 s of t, when any.
std::optional<Vec3> meanForceAround(const std::vector<ImuSample>& samples, const std::vector<double>& times,
                                    double t) {
    Vec3 sum{0, 0, 0};
    int64_t n = 0;
    for (size_t k = firstAtOrAfter(times, t - 0.1); k < samples.size() && samples[k].time <= t + 0.1; ++k, ++n)
        sum += samples[k].accel;
    if (n == 0) return std::nullopt;
    return sum / double(n);
}

// What a hand-held scanner can do in a second, for the stretches no IMU
// reading covers: without them the filter's covariance would only shrink with
// each update, and the LiDAR could no longer move a pose it holds too surely.
constexpr double kFreeRate = 1.0;    // rad/s
constexpr double kFreeSpeed = 1.0;   // m/s
constexpr double kFreeAccel = 2.0;   // m/s^2
// Shorter uncovered stretches (a dropped sample or two) change nothing.
constexpr double kUncoveredMin = 0.02;  // seconds

void loosen(LioFilter& filter, double seconds) {
    const double add[3] = {kFreeRate * seconds, kFreeSpeed * seconds, kFreeAccel * seconds};
    const int block[3] = {lio::kRot, lio::kPos, lio::kVel};
    for (int b = 0; b < 3; ++b)
        for (int k = block[b]; k < block[b] + 3; ++k) filter.P[size_t(k) * lio::kDim + size_t(k)] += add[b] * add[b];
}

// Turns the world frame by Q: the state's attitude, position and velocity and
// their covariance blocks (the rotation error is body-side and stays).
void turnWorld(LioFilter& filter, const Mat3& Q) {
    NominalState& x = filter.x;
    x.R = Q.mul(x.R);
    x.p = Q.apply(x.p);
    x.v = Q.apply(x.v);
    auto& P = filter.P;
    const size_t n = lio::kDim;
    for (int block : {lio::kPos, lio::kVel}) {
        const size_t b = size_t(block);
        for (size_t c = 0; c < n; ++c) {  // rows of the block: Q applied to each column
            const Vec3 v = Q.apply({P[b * n + c], P[(b + 1) * n + c], P[(b + 2) * n + c]});
            P[b * n + c] = v.x, P[(b + 1) * n + c] = v.y, P[(b + 2) * n + c] = v.z;
        }
        for (size_t r = 0; r < n; ++r) {  // columns of the block: Q applied to each row
            const Vec3 v = Q.apply({P[r * n + b], P[r * n + b + 1], P[r * n + b + 2]});
            P[r * n + b] = v.x, P[r * n + b + 1] = v.y, P[r * n + b + 2] = v.z;
        }
    }
}

}  // namespace

LioOdometry::LioOdometry(const Config& c) : config(c), map(c.mapVoxelSize, 20) {}

Mat3 LioOdometry::rotFromTo(const Vec3& a, const Vec3& b) {
    const Vec3 c = cross(a, b);
    const double s = norm(c);
    const double d = dot(a, b);
    if (s >= 1e-9) return expSO3(c / s * std::acos(std::clamp(d, -1.0, 1.0)));
    if (d > 0) return Mat3::identity();
    return expSO3({std::numbers::pi, 0, 0});
}

void LioOdometry::deskewInPlace(std::vector<Vec3>& points, const std::vector<double>& times, const Vec3& omega,
                                const Vec3& vBody, double tEnd) {
    const size_t n = std::min(points.size(), times.size());
    const double rate = norm(omega);
    const Vec3 axis = rate > 0 ? omega / rate : Vec3{0, 0, 0};
    for (size_t j = 0; j < n; ++j) {
        const double d = tEnd - times[j];
        if (!(d > 0.00001)) continue;
        Vec3& q = points[j];
        // expSO3(-d omega) applied to q (Rodrigues on the vector).
        const double angle = d * rate;
        if (angle >= 1e-12) {
            // One sincos of the same angle; the rotation is by -angle.
            const double s = std::sin(angle), c = std::cos(angle);
            q = q * c - cross(axis, q) * s + axis * (dot(axis, q) * (1 - c));
        }
        q -= vBody * d;
    }
}

void LioOdometry::rangeFilter(const LidarScan& scan, Sweep& sweep) const {
    sweep.points.clear();
    sweep.times.clear();
    sweep.intensity.clear();
    const size_t n = std::min({scan.x.size(), scan.y.size(), scan.z.size()});
    const double lo2 = config.minRange * config.minRange, hi2 = config.maxRange * config.maxRange;
    for (size_t j = 0; j < n; ++j) {
        const double x = scan.x[j], y = scan.y[j], z = scan.z[j];
        const double d2 = x * x + y * y + z * z;
        // Non-finite coordinates never pass.
        if (!(lo2 <= d2 && d2 <= hi2) || !std::isfinite(d2)) continue;
        sweep.points.push_back(Vec3{x, y, z} + config.lioExtrinsicT);
        // A sweep's arrays share one length; a short one reads as the header
        // time and zero intensity rather than out of bounds.
        sweep.times.push_back(j < scan.pointTime.size() ? scan.pointTime[j] : scan.headerTime);
        sweep.intensity.push_back(j < scan.intensity.size() ? scan.intensity[j] : 0.0f);
    }
}

bool LioOdometry::mirrorRuns(const Sweep& sweep, const SE3& pose) {
    if (!config.mirrorFilter) return false;
    // The scene decision comes before the warm-up check, so the indoor state
    // follows the scene during warm-up too.
    if (config.mirrorSceneAuto) {
        const double r = LidarOdometry::ceilingRatio(sweep.points, pose);
        if (mirrorIndoor) {
            if (r < 0.03) {
                mirrorIndoor = false;
                return false;
            }
        } else {
            if (!(r > 0.06)) return false;
            mirrorIndoor = true;
        }
    }
    return map.voxelCount() >= config.mirrorWarmupVoxels;
}

void LioOdometry::filterMirror(Sweep& sweep, const SE3& pose, std::vector<bool>& keep) {
    keep.clear();
    if (!mirrorRuns(sweep, pose)) return;
    ++mirrorIndoorScans;
    keep.assign(sweep.points.size(), true);
    for (size_t j = 0; j < sweep.points.size(); ++j) {
        ++mirrorTested;
        if (map.rayCrossesMappedSurface(pose.t, pose.apply(sweep.points[j]), config.mirrorMargin,
                                        config.mirrorGapVoxels, config.mirrorMinBlockPoints)) {
            keep[j] = false;
            ++mirrorRejected;
        }
    }
    sweep.keepFlagged(keep);
}

// One run of the odometry over a scan's sweeps: the filter, the alignment
// with gravity, and the loop-closure records, shared by its steps.
class LioOdometry::Run {
public:
    Run(LioOdometry& odo, const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
        bool accumulateCloud, SweepColorizer* colorizer)
        : odo_(odo),
          config_(odo.config),
          scans_(scans),
          accumulateCloud_(accumulateCloud),
          colorizer_(colorizer),
          samples_(usableSamples(imu)),
          sigma2_(config_.lidarPointNoise * config_.lidarPointNoise),
          kScale_(config_.kernelScale),
          prevTime_(scans.empty() ? 0 : scans.front().headerTime),
          loop_(config_.enableLoopClosure),
          link_(odo.loopLink_) {
        sampleTimes_.reserve(samples_.size());
        for (const ImuSample& s : samples_) sampleTimes_.push_back(s.time);
        filter_.noise.accel = config_.lioAccelNoise;
        filter_.noise.gyro = config_.lioGyroNoise;
        filter_.noise.grav = config_.lioGravNoise;
        filter_.noise.accelBiasRW = config_.lioAccelBiasRW;
        for (int k = lio::kVel; k < lio::kVel + 3; ++k)
            filter_.P[size_t(k) * lio::kDim + size_t(k)] = config_.lioInitVelCov;
        // One link per run: it keeps the run's keyframes.
        if (loop_ && !link_) link_ = makeLoopClosureLink();
    }

    Result run(std::optional<double> finalVoxel, const ProgressFn& onProgress) {
        if (accumulateCloud_ && !loop_) reserveCloud();
        const int64_t total = int64_t(scans_.size());
        for (int64_t i = 0; i < total; ++i) {
            processSweep(i);
            if (onProgress) onProgress(i + 1, total);
        }
        const NominalState& x = filter_.x;
        odo_.finalBg = x.bg;
        odo_.finalBa = x.ba;
        odo_.finalG = x.g;
        if (odo_.matchFracN > 0) odo_.avgMatchedFrac = odo_.matchFracSum / double(odo_.matchFracN);
        if (loop_ && !records_.empty()) {
            closeLoops();
            if (accumulateCloud_) rebuildCloud();
        }
        if (finalVoxel && *finalVoxel > 0 && accumulateCloud_)
            result_.cloud = LidarOdometry::downsampleCloud(result_.cloud, *finalVoxel);
        return std::move(result_);
    }

private:
    // A processed sweep as the loop closure and the rebuilt cloud need it.
    struct Record {
        SE3 pose;
        double time = 0;
        int64_t scan = 0;
        std::vector<bool> keep;
        Vec3 omega, vBody;
        double tEnd = 0;
    };

    // A sample with a non-finite time or reading would poison every later
    // state (and a NaN time the sort): such samples are left out.
    static std::vector<ImuSample> usableSamples(const std::vector<ImuSample>& imu) {
        std::vector<ImuSample> samples;
        samples.reserve(imu.size());
        for (const ImuSample& s : imu)
            if (std::isfinite(s.time) && finite(s.gyro) && finite(s.accel)) samples.push_back(s);
        std::stable_sort(samples.begin(), samples.end(),
                         [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
        return samples;
    }

    // The cloud grows by whole sweeps: room for every input point up front
    // spares the copies of repeated growth.
    void reserveCloud() {
        size_t points = 0;
        for (const LidarScan& s : scans_) points += s.x.size();
        PointCloud& c = result_.cloud;
        c.x.reserve(points);
        c.y.reserve(points);
        c.z.reserve(points);
        c.intensity.reserve(points);
        if (colorizer_) {
            c.red.reserve(points);
            c.green.reserve(points);
            c.blue.reserve(points);
        }
    }

    // Gravity alignment. When no sample lies around the first sweep (the IMU
    // starts late, or decoding dropped a burst of impossible readings there),
    // the run starts unlevelled and the world is turned upright at the first
    // sweep that has samples around it: the poses, map points and loop
    // records made until then turn with it.
    bool levelPending(double t) const { return !levelled_ && !samples_.empty() && samples_.back().time >= t - 0.1; }

    // Gravity alignment from the accelerometer around the first sweep.
    void levelAtStart(double headerTime) {
        NominalState& x = filter_.x;
        if (const auto force = meanForceAround(samples_, sampleTimes_, headerTime)) {
            levelled_ = true;
            const double g = norm(*force);
            // A zero or non-finite mean has no direction: the defaults stay.
            if (g > 0 && std::isfinite(g)) {
                x.R = rotFromTo(*force / g, {0, 0, 1});
                x.g = {0, 0, -g};
            }
        }
    }

    // The world turned upright at the first sweep with samples around it.
    void levelLate(double headerTime) {
        NominalState& x = filter_.x;
        const auto force = meanForceAround(samples_, sampleTimes_, headerTime);
        if (!force) return;
        levelled_ = true;
        const double g = norm(*force);
        if (!(g > 0 && std::isfinite(g))) return;
        const Mat3 Q = rotFromTo(x.R.apply(*force / g), {0, 0, 1});
        turnWorld(filter_, Q);
        x.g = {0, 0, -g};
        auto turn = [&](SE3& T) { T = SE3{Q.mul(T.R), Q.apply(T.t)}; };
        for (TrajPose& p : result_.trajectory) turn(p.pose);
        for (Record& r : records_) turn(r.pose);
        for (KeyframeSweep& w : window_) turn(w.pose);
        odo_.map = VoxelHashMap(config_.mapVoxelSize, 20);
        for (std::vector<Vec3>& points : unlevelledPoints_) {
            for (Vec3& q : points) q = Q.apply(q);
            odo_.map.insert(points);
        }
        // Every point accumulated so far came from an unlevelled pose.
        PointCloud& c = result_.cloud;
        for (size_t j = 0; j < c.x.size(); ++j) {
            const Vec3 w = Q.apply({c.x[j], c.y[j], c.z[j]});
            c.x[j] = float(w.x), c.y[j] = float(w.y), c.z[j] = float(w.z);
        }
    }

    // Each sample's reading covers the interval that ends at it; a gap of
    // 0.1 s or more, or a repeated stamp, skips one step.
    void propagateTo(double t) {
        double last = prevTime_, covered = 0;
        size_t k = firstAtOrAfter(sampleTimes_, prevTime_);
        for (; k < samples_.size() && samples_[k].time <= t; ++k) {
            const double dt = samples_[k].time - last;
            if (dt > 0 && dt < 0.1) {
                filter_.predict(samples_[k].gyro, samples_[k].accel, dt);
                lastGyro_ = samples_[k].gyro;
                covered += dt;
            }
            last = samples_[k].time;
        }
        // The rest of the way to t, with the reading of the sample that
        // closes it, so that no stretch between sweeps goes unintegrated.
        if (k < samples_.size() && t > last && samples_[k].time - last < 0.1) {
            filter_.predict(samples_[k].gyro, samples_[k].accel, t - last);
            lastGyro_ = samples_[k].gyro;
            covered += t - last;
        }
        const double uncovered = (t - prevTime_) - covered;
        if (uncovered > kUncoveredMin) loosen(filter_, uncovered);
    }

    // The filter's update against the map, and the trace line.
    void update(int64_t i, const LidarScan& scan, const std::vector<Vec3>& source) {
        const NominalState& x = filter_.x;
        if (odo_.map.voxelCount() > 0) {
            odo_.iteratedUpdate(filter_, source, sigma2_, kScale_);
            odo_.matchFracSum += double(LioOdometry::lastMatched) / double(std::max<size_t>(source.size(), 1));
            ++odo_.matchFracN;
        }
        if (LioOdometry::trace()) {
            printLine("TRACE " + formatInt(i) + " t=" + formatFixed(scan.headerTime, 2) + " corr=" +
                      formatInt(LioOdometry::lastMatched) + "/" + formatInt(int64_t(source.size())) +
                      " |v|=" + formatFixed(norm(x.v), 2) + " p=(" + formatFixed(x.p.x, 1) + "," +
                      formatFixed(x.p.y, 1) + "," + formatFixed(x.p.z, 1) + ")");
        }
    }

    // The sweep's points into the map at pose T; false while the world still
    // waits to be levelled (the points are then kept to be turned with it).
    bool insertIntoMap(const SE3& T, const std::vector<Vec3>& source, double headerTime, int64_t i) {
        world_.resize(source.size());
        for (size_t j = 0; j < source.size(); ++j) world_[j] = T.apply(source[j]);
        odo_.map.insert(world_);
        if (i % 50 == 0) odo_.map.removeFar(filter_.x.p, config_.mapMaxRange);
        const bool pending = levelPending(headerTime);
        if (pending)
            unlevelledPoints_.push_back(world_);
        else
            unlevelledPoints_.clear();
        return pending;
    }

    void addKeyframe(int64_t poseIndex, const SE3& pose, double time) {
        link_->addKeyframe(poseIndex, time, pose, window_, config_);
        ++keyframes_;
        kfPoseIndex_ = poseIndex;
        kfPose_ = pose;
        kfTime_ = time;
    }

    void recordForLoops(Record record, bool pending) {
        records_.push_back(std::move(record));
        const SE3 T = records_.back().pose;
        const double t = records_.back().time;
        window_.push_back({sweep_.points, T});
        if (window_.size() == 7) window_.pop_front();
        // Keyframes wait for the levelling that would turn them.
        const bool due = !pending && (keyframes_ == 0 || norm(T.t - kfPose_.t) >= config_.kfTransThresh ||
                                      norm(logSO3(kfPose_.R.transpose().mul(T.R))) >= config_.kfRotThresh ||
                                      t - kfTime_ >= config_.kfTimeThresh);
        if (due) addKeyframe(int64_t(records_.size()) - 1, T, t);
    }

    void processSweep(int64_t i) {
        const LidarScan& scan = scans_[size_t(i)];
        odo_.rangeFilter(scan, sweep_);
        if (sweep_.points.empty()) return;
        // The deskew brings every point to the body frame at the sweep's latest
        // point, so the filter is propagated to that instant and the pose is
        // stamped with it; the header time marks the sweep's start.
        double tEnd = -std::numeric_limits<double>::infinity();
        for (double tp : sweep_.times)
            if (tp > tEnd) tEnd = tp;
        const double t = sweepEndTime(scan.headerTime, tEnd);
        if (!initialised_) {
            levelAtStart(scan.headerTime);
        } else {
            propagateTo(t);
            if (levelPending(scan.headerTime)) levelLate(scan.headerTime);
        }

        const NominalState& x = filter_.x;
        const Vec3 omega = lastGyro_ - x.bg;
        const Vec3 vBody = x.R.transpose().apply(x.v);
        if (config_.lioDeskew) deskewInPlace(sweep_.points, sweep_.times, omega, vBody, tEnd);
        odo_.filterMirror(sweep_, SE3{x.R, x.p}, keep_);
        const std::vector<Vec3> source = voxelDownsample(sweep_.points, config_.sourceVoxelSize);
        update(i, scan, source);

        const SE3 T{x.R, x.p};
        const bool pending = insertIntoMap(T, source, scan.headerTime, i);
        result_.trajectory.push_back({t, T});
        if (loop_) {
            recordForLoops({T, t, i, keep_, omega, vBody, tEnd}, pending);
        } else if (accumulateCloud_) {
            // The colouriser takes the sweep's header time.
            appendPoints(result_.cloud, sweep_.points, sweep_.intensity, T, scan.headerTime, colorizer_);
        }
        initialised_ = true;
        prevTime_ = t;
    }

    // The records' poses corrected by the loops found among the keyframes.
    void closeLoops() {
        const int64_t last = int64_t(records_.size()) - 1;
        if (keyframes_ == 0 || kfPoseIndex_ != last) addKeyframe(last, records_.back().pose, records_.back().time);
        std::vector<SE3> poses;
        std::vector<double> times;
        for (const Record& r : records_) {
            poses.push_back(r.pose);
            times.push_back(r.time);
        }
        auto [corrected, stats] = link_->closeLoops(poses, times, config_);
        if (envIs("DODUZ_LOOP_DEBUG", "1")) {
            elog("LIO loop: " + formatInt(keyframes_) + " keyframes, " + formatInt(stats.loopCandidates) +
                 " candidats, " + formatInt(stats.loopsVerified) + " vérifiés, meilleur inlier " +
                 formatFixed(stats.dbgBestInlier, 2));
        }
        // A link that answers with another count leaves the trajectory alone.
        if (corrected.size() == records_.size())
            for (size_t k = 0; k < records_.size(); ++k) records_[k].pose = corrected[k];
        result_.trajectory.clear();
        for (const Record& r : records_) result_.trajectory.push_back({r.time, r.pose});
    }

    // The cloud made again from the sweeps at their corrected poses.
    void rebuildCloud() {
        reserveCloud();
        for (const Record& r : records_) {
            const LidarScan& scan = scans_[size_t(r.scan)];
            odo_.rangeFilter(scan, sweep_);
            if (sweep_.points.empty()) continue;
            if (config_.lioDeskew) deskewInPlace(sweep_.points, sweep_.times, r.omega, r.vBody, r.tEnd);
            if (!r.keep.empty() && r.keep.size() == sweep_.points.size()) sweep_.keepFlagged(r.keep);
            if (sweep_.points.empty()) continue;
            appendPoints(result_.cloud, sweep_.points, sweep_.intensity, r.pose, scan.headerTime, colorizer_);
        }
    }

    LioOdometry& odo_;
    const Config& config_;
    const std::vector<LidarScan>& scans_;
    const bool accumulateCloud_;
    SweepColorizer* colorizer_;
    Result result_;

    const std::vector<ImuSample> samples_;
    std::vector<double> sampleTimes_;
    LioFilter filter_;
    const double sigma2_, kScale_;
    bool initialised_ = false;
    double prevTime_;
    Vec3 lastGyro_{0, 0, 0};
    bool levelled_ = false;
    std::vector<std::vector<Vec3>> unlevelledPoints_;  // world points inserted while unlevelled

    const bool loop_;
    std::vector<Record> records_;  // one per processed sweep
    std::shared_ptr<LoopClosureLink> link_;
    std::deque<KeyframeSweep> window_;
    int64_t keyframes_ = 0, kfPoseIndex_ = -1;
    SE3 kfPose_;
    double kfTime_ = 0;

    Sweep sweep_;
    std::vector<bool> keep_;
    std::vector<Vec3> world_;
};

LioOdometry::Result LioOdometry::process(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                                         bool accumulateCloud, std::optional<double> finalVoxel,
                                         SweepColorizer* colorizer, const ProgressFn& onProgress) {
    LioOdometry::resetRunValues();
    return Run(*this, scans, imu, accumulateCloud, colorizer).run(finalVoxel, onProgress);
}

}  // namespace talvex
