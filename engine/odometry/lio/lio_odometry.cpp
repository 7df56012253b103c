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

LioOdometry::Result LioOdometry::process(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                                         bool accumulateCloud, std::optional<double> finalVoxel,
                                         SweepColorizer* colorizer, const ProgressFn& onProgress) {
    LioOdometry::resetRunValues();
    Result result;
    const int64_t total = int64_t(scans.size());

    // A sample with a non-finite time or reading would poison every later
    // state (and a NaN time the sort): such samples are left out.
    std::vector<ImuSample> samples;
    samples.reserve(imu.size());
    for (const ImuSample& s : imu)
        if (std::isfinite(s.time) && finite(s.gyro) && finite(s.accel)) samples.push_back(s);
    std::stable_sort(samples.begin(), samples.end(),
                     [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
    std::vector<double> sampleTimes;
    sampleTimes.reserve(samples.size());
    for (const ImuSample& s : samples) sampleTimes.push_back(s.time);

    LioFilter filter;
    filter.noise.accel = config.lioAccelNoise;
    filter.noise.gyro = config.lioGyroNoise;
    filter.noise.grav = config.lioGravNoise;
    filter.noise.accelBiasRW = config.lioAccelBiasRW;
    for (int k = lio::kVel; k < lio::kVel + 3; ++k) filter.P[size_t(k) * lio::kDim + size_t(k)] = config.lioInitVelCov;
    NominalState& x = filter.x;
    const double sigma2 = config.lidarPointNoise * config.lidarPointNoise;
    const double kScale = config.kernelScale;

    bool initialised = false;
    double prevTime = scans.empty() ? 0 : scans.front().headerTime;
    Vec3 lastGyro{0, 0, 0};
    // Gravity alignment. When no sample lies around the first sweep (the IMU
    // starts late, or decoding dropped a burst of impossible readings there),
    // the run starts unlevelled and the world is turned upright at the first
    // sweep that has samples around it: the poses, map points and loop
    // records made until then turn with it.
    bool levelled = false;
    std::vector<std::vector<Vec3>> unlevelledPoints;  // world points inserted while unlevelled
    auto levelPending = [&](double t) { return !levelled && !samples.empty() && samples.back().time >= t - 0.1; };

    // Loop-closure records, one per processed sweep.
    const bool loop = config.enableLoopClosure;
    struct Record {
        SE3 pose;
        double time = 0;
        int64_t scan = 0;
        std::vector<bool> keep;
        Vec3 omega, vBody;
        double tEnd = 0;
    };
    std::vector<Record> records;
    // One link per run: it keeps the run's keyframes.
    std::shared_ptr<LoopClosureLink> link = loopLink_;
    if (loop && !link) link = makeLoopClosureLink();
    std::deque<KeyframeSweep> window;
    int64_t keyframes = 0, kfPoseIndex = -1;
    SE3 kfPose;
    double kfTime = 0;
    auto addKeyframe = [&](int64_t poseIndex, const SE3& pose, double time) {
        link->addKeyframe(poseIndex, time, pose, window, config);
        ++keyframes;
        kfPoseIndex = poseIndex;
        kfPose = pose;
        kfTime = time;
    };

    // The cloud grows by whole sweeps: room for every input point up front
    // spares the copies of repeated growth.
    auto reserveCloud = [&] {
        size_t points = 0;
        for (const LidarScan& s : scans) points += s.x.size();
        PointCloud& c = result.cloud;
        c.x.reserve(points);
        c.y.reserve(points);
        c.z.reserve(points);
        c.intensity.reserve(points);
        if (colorizer) {
            c.red.reserve(points);
            c.green.reserve(points);
            c.blue.reserve(points);
        }
    };
    if (accumulateCloud && !loop) reserveCloud();

    Sweep sweep;
    std::vector<bool> keep;
    std::vector<Vec3> world;
    for (int64_t i = 0; i < total; ++i) {
        const LidarScan& scan = scans[size_t(i)];
        rangeFilter(scan, sweep);
        if (sweep.points.empty()) {
            if (onProgress) onProgress(i + 1, total);
            continue;
        }
        // The deskew brings every point to the body frame at the sweep's latest
        // point, so the filter is propagated to that instant and the pose is
        // stamped with it; the header time marks the sweep's start.
        double tEnd = -std::numeric_limits<double>::infinity();
        for (double tp : sweep.times)
            if (tp > tEnd) tEnd = tp;
        const double t = sweepEndTime(scan.headerTime, tEnd);

        if (!initialised) {
            // Gravity alignment from the accelerometer around the first sweep.
            if (const auto force = meanForceAround(samples, sampleTimes, scan.headerTime)) {
                levelled = true;
                const double g = norm(*force);
                // A zero or non-finite mean has no direction: the defaults stay.
                if (g > 0 && std::isfinite(g)) {
                    x.R = rotFromTo(*force / g, {0, 0, 1});
                    x.g = {0, 0, -g};
                }
            }
        } else {
            // Each sample's reading covers the interval that ends at it; a gap
            // of 0.1 s or more, or a repeated stamp, skips one step.
            double last = prevTime, covered = 0;
            size_t k = firstAtOrAfter(sampleTimes, prevTime);
            for (; k < samples.size() && samples[k].time <= t; ++k) {
                const double dt = samples[k].time - last;
                if (dt > 0 && dt < 0.1) {
                    filter.predict(samples[k].gyro, samples[k].accel, dt);
                    lastGyro = samples[k].gyro;
                    covered += dt;
                }
                last = samples[k].time;
            }
            // The rest of the way to t, with the reading of the sample that
            // closes it, so that no stretch between sweeps goes unintegrated.
            if (k < samples.size() && t > last && samples[k].time - last < 0.1) {
                filter.predict(samples[k].gyro, samples[k].accel, t - last);
                lastGyro = samples[k].gyro;
                covered += t - last;
            }
            const double uncovered = (t - prevTime) - covered;
            if (uncovered > kUncoveredMin) loosen(filter, uncovered);

            if (levelPending(scan.headerTime)) {
                if (const auto force = meanForceAround(samples, sampleTimes, scan.headerTime)) {
                    levelled = true;
                    const double g = norm(*force);
                    if (g > 0 && std::isfinite(g)) {
                        const Mat3 Q = rotFromTo(x.R.apply(*force / g), {0, 0, 1});
                        turnWorld(filter, Q);
                        x.g = {0, 0, -g};
                        auto turn = [&](SE3& T) { T = SE3{Q.mul(T.R), Q.apply(T.t)}; };
                        for (TrajPose& p : result.trajectory) turn(p.pose);
                        for (Record& r : records) turn(r.pose);
                        for (KeyframeSweep& w : window) turn(w.pose);
                        map = VoxelHashMap(config.mapVoxelSize, 20);
                        for (std::vector<Vec3>& points : unlevelledPoints) {
                            for (Vec3& q : points) q = Q.apply(q);
                            map.insert(points);
                        }
                        // Every point accumulated so far came from an unlevelled pose.
                        PointCloud& c = result.cloud;
                        for (size_t j = 0; j < c.x.size(); ++j) {
                            const Vec3 w = Q.apply({c.x[j], c.y[j], c.z[j]});
                            c.x[j] = float(w.x), c.y[j] = float(w.y), c.z[j] = float(w.z);
                        }
                    }
                }
            }
        }

        const Vec3 omega = lastGyro - x.bg;
        const Vec3 vBody = x.R.transpose().apply(x.v);
        if (config.lioDeskew) deskewInPlace(sweep.points, sweep.times, omega, vBody, tEnd);

        filterMirror(sweep, SE3{x.R, x.p}, keep);
        const std::vector<Vec3> source = voxelDownsample(sweep.points, config.sourceVoxelSize);
        if (map.voxelCount() > 0) {
            iteratedUpdate(filter, source, sigma2, kScale);
            matchFracSum += double(LioOdometry::lastMatched) / double(std::max<size_t>(source.size(), 1));
            ++matchFracN;
        }
        if (LioOdometry::trace()) {
            printLine("TRACE " + formatInt(i) + " t=" + formatFixed(scan.headerTime, 2) + " corr=" +
                      formatInt(LioOdometry::lastMatched) + "/" + formatInt(int64_t(source.size())) +
                      " |v|=" + formatFixed(norm(x.v), 2) + " p=(" + formatFixed(x.p.x, 1) + "," +
                      formatFixed(x.p.y, 1) + "," + formatFixed(x.p.z, 1) + ")");
        }

        const SE3 T{x.R, x.p};
        world.resize(source.size());
        for (size_t j = 0; j < source.size(); ++j) world[j] = T.apply(source[j]);
        map.insert(world);
        if (i % 50 == 0) map.removeFar(x.p, config.mapMaxRange);
        const bool pending = levelPending(scan.headerTime);
        if (pending)
            unlevelledPoints.push_back(world);
        else
            unlevelledPoints.clear();
        result.trajectory.push_back({t, T});

        if (loop) {
            records.push_back({T, t, i, keep, omega, vBody, tEnd});
            window.push_back({sweep.points, T});
            if (window.size() == 7) window.pop_front();
            // Keyframes wait for the levelling that would turn them.
            const bool due = !pending && (keyframes == 0 || norm(T.t - kfPose.t) >= config.kfTransThresh ||
                                          norm(logSO3(kfPose.R.transpose().mul(T.R))) >= config.kfRotThresh ||
                                          t - kfTime >= config.kfTimeThresh);
            if (due) addKeyframe(int64_t(records.size()) - 1, T, t);
        } else if (accumulateCloud) {
            // The colouriser takes the sweep's header time.
            appendPoints(result.cloud, sweep.points, sweep.intensity, T, scan.headerTime, colorizer);
        }

        if (onProgress) onProgress(i + 1, total);
        initialised = true;
        prevTime = t;
    }

    finalBg = x.bg;
    finalBa = x.ba;
    finalG = x.g;
    if (matchFracN > 0) avgMatchedFrac = matchFracSum / double(matchFracN);

    if (loop && !records.empty()) {
        const int64_t last = int64_t(records.size()) - 1;
        if (keyframes == 0 || kfPoseIndex != last) addKeyframe(last, records.back().pose, records.back().time);
        std::vector<SE3> poses;
        std::vector<double> times;
        for (const Record& r : records) {
            poses.push_back(r.pose);
            times.push_back(r.time);
        }
        auto [corrected, stats] = link->closeLoops(poses, times, config);
        if (envIs("DODUZ_LOOP_DEBUG", "1")) {
            elog("LIO loop: " + formatInt(keyframes) + " keyframes, " + formatInt(stats.loopCandidates) +
                 " candidats, " + formatInt(stats.loopsVerified) + " vérifiés, meilleur inlier " +
                 formatFixed(stats.dbgBestInlier, 2));
        }
        // A link that answers with another count leaves the trajectory alone.
        if (corrected.size() == records.size())
            for (size_t k = 0; k < records.size(); ++k) records[k].pose = corrected[k];
        result.trajectory.clear();
        for (const Record& r : records) result.trajectory.push_back({r.time, r.pose});
        if (accumulateCloud) {
            reserveCloud();
            for (const Record& r : records) {
                const LidarScan& scan = scans[size_t(r.scan)];
                rangeFilter(scan, sweep);
                if (sweep.points.empty()) continue;
                if (config.lioDeskew) deskewInPlace(sweep.points, sweep.times, r.omega, r.vBody, r.tEnd);
                if (!r.keep.empty() && r.keep.size() == sweep.points.size()) sweep.keepFlagged(r.keep);
                if (sweep.points.empty()) continue;
                appendPoints(result.cloud, sweep.points, sweep.intensity, r.pose, scan.headerTime, colorizer);
            }
        }
    }

    if (finalVoxel && *finalVoxel > 0 && accumulateCloud)
        result.cloud = LidarOdometry::downsampleCloud(result.cloud, *finalVoxel);
    return result;
}

}  // namespace talvex
