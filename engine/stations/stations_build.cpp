/*
 * Turns a scanner recording into one point cloud per tripod turn, with the clouds stacked at
 * chained heights. `windows` picks the time spans in which the heading really turned, `transits`
 * estimates the height change between consecutive reference times, and `build` combines both. The
 * results meet by index: `build` reads `transits[i - 1]` as the walk leading into `windows[i]`, so
 * both lists must follow the same station order. Height and level are carried from one station to
 * the next, hence stations are processed in sequence and only the scans within a station run in
 * parallel. Poses and IMU samples must be sorted by time, because they are searched by bisection.
 */
#include "engine/stations/stations_build.h"

#include "engine/stations/station_colour.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/core/common/parallel.h"
#include "engine/core/geometry/dense.h"

namespace talvex::StBuild {

namespace {

// First pose index whose time is >= t; the last index when none, 0 with fewer than two poses.
size_t firstAtOrAfter(const std::vector<StPose>& poses, double t) {
    if (poses.size() < 2) return 0;
    // A miss gives the last index, not the size, so the result can always index a non-empty list.
    // Callers that need a pose truly at or after `t` must therefore check its time again.
    const auto it =
        std::lower_bound(poses.begin(), poses.end(), t, [](const StPose& p, double v) { return p.t < v; });
    return it == poses.end() ? poses.size() - 1 : size_t(it - poses.begin());
}

// Yaw in radians between -π and π, from the horizontal direction of the rotated x axis. It agrees
// with `matrixHeading` for a unit quaternion.
double quaternionHeading(const Quaternion& q) {
    return std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
}

double matrixHeading(const RotationMatrix& R) { return std::atan2(R.m10, R.m00); }

bool allFinite(const std::vector<double>& row) {
    return std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
}

const char* const kUncertainNote = "IMU sensible ou indisponible : raccord non certifié";
const char* const kInertialNote = "variation inertielle estimée entre arrêts";

}  // namespace

// A row is accepted when the poses confirm the turn and either a press falls near it or its own
// quality values pass. Accepted windows never overlap; among overlapping candidates the earliest
// start wins.
std::vector<StWindow> windows(const std::vector<std::vector<double>>& rows, const std::vector<double>& presses,
                              const std::vector<StPose>& poses) {
    std::vector<StWindow> accepted;
    if (poses.empty()) return accepted;
    const double tFirst = poses.front().t, tLast = poses.back().t;

    std::vector<const std::vector<double>*> candidates;
    for (const auto& row : rows) {
        // Nine values are the minimum because `row[7]` is read below; index 9 is optional and
        // tested separately. Rejecting NaN here also keeps the sort's comparison valid.
        if (row.size() <= 8 || !allFinite(row)) continue;
        const double start = row[0], end = row[1];
        if (end > start + 12 && start >= tFirst - 1 && end <= tLast + 1) candidates.push_back(&row);
    }
    // Sorts pointers into `rows`, so nothing is copied. Rows with equal starts keep their input
    // order, which decides which one survives the overlap test.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto* a, const auto* b) { return (*a)[0] < (*b)[0]; });

    // Indices of presses already claimed by an accepted window, so that one press cannot vouch for
    // two turns.
    std::unordered_set<size_t> consumed;
    for (const auto* rowPtr : candidates) {
        const std::vector<double>& row = *rowPtr;
        const double start = row[0], end = row[1];
        std::vector<size_t> matched;
        for (size_t i = 0; i < presses.size(); ++i)
            if (!consumed.count(i) && presses[i] >= start - 2 && presses[i] <= end + 10) matched.push_back(i);
        // A negative `row[7]` fails the test as well as one that is too large. An untrusted row
        // can still be accepted through a press, but carries the flag on to its cloud.
        bool trusted = row[7] >= 0 && row[7] <= 3.5 && row[6] <= 5 && row[5] >= 270;
        if (row.size() > 9) trusted = trusted && row[9] != 2;

        // The heading really turned a full circle (unwrapped, so ±π does not break the sum).
        double sum = 0, hi = 0, lo = 0, previous = 0;
        size_t count = 0;
        for (size_t i = firstAtOrAfter(poses, start); i < poses.size() && poses[i].t <= end; ++i) {
            // When no pose lies after `start`, the search hands back the last pose, which is
            // earlier and must be skipped.
            if (poses[i].t < start) continue;
            const double psi = quaternionHeading(poses[i].q);
            // Sine and cosine fold the step into -π to π: going from 3.1 to -3.1 counts as +0.08,
            // not -6.2. This holds as long as consecutive poses turn by less than half a circle.
            if (count > 0) sum += std::atan2(std::sin(psi - previous), std::cos(psi - previous));
            previous = psi;
            hi = std::max(hi, sum);
            lo = std::min(lo, sum);
            ++count;
        }
        // `hi - lo` is the extent of the unwrapped heading, whichever way the scanner turned; 4.71
        // rad is about 270°. Twenty poses are required so that a few scattered headings cannot
        // pass for a turn.
        if (count < 20 || hi - lo < 4.71 || (matched.empty() && !trusted)) continue;

        // Trims 0.4 s at each end and stays within the poses. A row from 100 to 113 s inside the
        // recording becomes 100.4 to 112.6 s.
        const double t0 = std::max(start + 0.4, tFirst), t1 = std::min(end - 0.4, tLast);
        if (!(t0 + 10 < t1)) continue;
        const bool overlaps = std::any_of(accepted.begin(), accepted.end(), [&](const StWindow& w) {
            return std::max(t0, w.t0) < std::min(t1, w.t1);
        });
        if (overlaps) continue;
        accepted.push_back({t0, t1, row[7], trusted, end, matched.empty()});
        // Presses are claimed only here, so a rejected candidate leaves them available to a later
        // row.
        consumed.insert(matched.begin(), matched.end());
    }
    std::stable_sort(accepted.begin(), accepted.end(), [](const StWindow& a, const StWindow& b) { return a.t0 < b.t0; });
    return accepted;
}

// Speed per pose, averaged over about half a second on each side; with poses every 0.1 s that is
// some eleven values. The last pose has no successor, so its raw speed stays 0 and lowers the
// averages near the end.
std::vector<double> smoothSpeed(const std::vector<StPose>& poses) {
    const size_t n = poses.size();
    std::vector<double> v(n, 0.0);
    // The lower bound on the time step avoids a division by zero when two poses share a timestamp.
    for (size_t i = 0; i + 1 < n; ++i)
        v[i] = norm(poses[i + 1].p - poses[i].p) / std::max(poses[i + 1].t - poses[i].t, 1e-9);
    std::vector<double> out(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const size_t lo = firstAtOrAfter(poses, poses[i].t - 0.5);
        const size_t hi = firstAtOrAfter(poses, poses[i].t + 0.5);
        if (hi < lo) continue;
        double sum = 0;
        for (size_t k = lo; k <= hi; ++k) sum += v[k];
        out[i] = sum / double(hi - lo + 1);
    }
    return out;
}

// Height gained between `a` and `b` by integrating vertical acceleration twice, or nothing when
// the data cannot support it. The scanner must be at rest during the 6 s before `a`, which supply
// the gyro bias and gravity, and again at `b`.
std::optional<double> inertialRise(const std::vector<ImuSample>& imu, double a, double b) {
    if (!(b > a + 1 && b - a < 60)) return std::nullopt;
    auto timeLess = [](const ImuSample& s, double t) { return s.time < t; };
    const auto restBegin = std::lower_bound(imu.begin(), imu.end(), a - 6, timeLess);
    const auto motionBegin = std::lower_bound(imu.begin(), imu.end(), a, timeLess);
    const auto motionEnd = std::upper_bound(imu.begin(), imu.end(), b,
                                            [](double t, const ImuSample& s) { return t < s.time; });
    // Demands at least 101 samples in both the rest and the motion spans, which also keeps the
    // averages and the duration below from dividing by zero.
    if (motionBegin - restBegin < 101 || motionEnd - motionBegin < 101) return std::nullopt;

    Vec3 bias, g;
    for (auto it = restBegin; it != motionBegin; ++it) {
        bias += it->gyro;
        g += it->accel;
    }
    const double nRest = double(motionBegin - restBegin);
    bias = bias / nRest;
    g = g / nRest;
    const double gNorm = norm(g);
    // Rejects a rest span whose mean acceleration is not close to gravity in m/s², such as one
    // recorded in units of g.
    if (!(gNorm > 8 && gNorm < 11)) return std::nullopt;
    // At rest the accelerometer reads the reaction to gravity, so its mean points up in the sensor
    // frame.
    const Vec3 up = g / gNorm;

    const size_t m = size_t(motionEnd - motionBegin);
    std::vector<double> acc(m), time(m);
    Mat3 R = Mat3::identity();
    for (size_t j = 0; j < m; ++j) {
        const ImuSample& s = motionBegin[std::ptrdiff_t(j)];
        const double dt = j == 0 ? 0.005 : s.time - motionBegin[std::ptrdiff_t(j - 1)].time;
        // The first sample has no predecessor and is given a 5 ms step. A repeated timestamp or a
        // gap of 40 ms or more abandons the estimate, since the orientation would drift unnoticed
        // across it.
        if (!(dt > 0 && dt < 0.04)) return std::nullopt;
        // Body rates multiply on the right, so `R` maps the current sensor axes to those at `a`,
        // the frame in which `up` is expressed.
        R = R.mul(expSO3((s.gyro - bias) * dt));
        acc[j] = dot(up, R.apply(s.accel)) - gNorm;
        time[j] = s.time;
    }
    // Uses the same right-end sums as the loop below; with another rule the corrected velocity
    // would not end at zero.
    double gain = 0;
    for (size_t k = 0; k + 1 < m; ++k) gain += (time[k + 1] - time[k]) * acc[k + 1];
    const double duration = time[m - 1] - time[0];
    // Removing the mean acceleration brings the velocity back to zero at b:
    // the scanner is at rest at both ends.
    double v = 0, z = 0;
    // A constant error of 0.01 m/s² over 10 s would otherwise add 0.5 m of height; subtracting the
    // mean cancels it.
    for (size_t k = 0; k + 1 < m; ++k) {
        const double h = time[k + 1] - time[k];
        v += (acc[k + 1] - gain / duration) * h;
        z += h * v;
    }
    if (!std::isfinite(z) || !(std::abs(z) < 6)) return std::nullopt;
    return z;
}

// Chooses between the inertial and lidar rises. All three estimates are needed: if one is absent,
// the lidar rise is used and marked uncertain.
void settleRise(StTransit& t, const std::vector<double>& estimates) {
    t.inertialRise.reset();
    t.sensitivity.reset();
    if (estimates.size() == 3) {
        const double median = stMedian(estimates);
        const double spread = *std::max_element(estimates.begin(), estimates.end()) -
                              *std::min_element(estimates.begin(), estimates.end());
        t.inertialRise = median;
        t.sensitivity = spread;
        // Estimates that differ by 0.3 m or more depend too much on the exact bounds, so the lidar
        // rise is used, though the median and spread stay recorded.
        if (spread >= 0.3) {
            t.uncertain = true;
            t.usedRise = t.lidarRise;
            t.note = kUncertainNote;
        } else {
            t.usedRise = median;
            // The median is used even when flagged. Estimates 2.9, 3.0 and 3.1 give a rise of 3.0,
            // uncertain because it exceeds 1 m; a median of 0.9 against a lidar rise of 0.5 is
            // flagged for the 0.4 m gap.
            t.uncertain = std::abs(median) > 1 || std::abs(median - t.lidarRise) > 0.35;
            t.note = kInertialNote;
        }
    } else {
        t.usedRise = t.lidarRise;
        t.uncertain = true;
        t.note = kUncertainNote;
    }
}

// Gives one transit per consecutive pair of references, so fewer than two give none. Station
// numbers start at 1.
std::vector<StTransit> transits(const std::vector<double>& references, const std::vector<StPose>& poses,
                                const std::vector<ImuSample>& imu) {
    std::vector<StTransit> out;
    if (references.size() < 2 || poses.empty()) return out;
    const size_t n = poses.size();
    const std::vector<double> speed = smoothSpeed(poses);
    for (size_t k = 0; k + 1 < references.size(); ++k) {
        const size_t i0 = firstAtOrAfter(poses, references[k]);
        // Departure is the first pose moving at 0.15 m/s or more, or the one reaching the next
        // reference when no motion comes before it.
        size_t d = n - 1;
        for (size_t j = i0; j + 1 < n; ++j) {
            if (speed[j] >= 0.15 || poses[j].t >= references[k + 1]) {
                d = j;
                break;
            }
        }
        const size_t i1 = firstAtOrAfter(poses, references[k + 1] - 12);
        size_t arrival = d;
        if (i1 <= d) {
            arrival = i1;
        } else {
            // Searches backwards from 12 s before the next reference for the last motion, so
            // pauses along the walk do not end it early. If none is found, arrival stays at
            // departure.
            for (size_t i = i1; i > d; --i) {
                if (speed[i] >= 0.15) {
                    arrival = i;
                    break;
                }
            }
        }
        StTransit t;
        t.from = int64_t(k) + 1;
        t.to = int64_t(k) + 2;
        // The 1 s margins push both bounds out of the motion, as `inertialRise` assumes rest at
        // each end.
        t.start = poses[d].t - 1;
        t.end = poses[arrival].t + 1;
        t.lidarRise = stInterpolate(t.end, poses).p.z - stInterpolate(t.start, poses).p.z;
        std::vector<double> estimates;
        // Repeats the estimate with the interval shifted by 0.2 s either way, which lets
        // `settleRise` judge how sensitive it is to the bounds.
        for (double s : {-0.2, 0.0, 0.2})
            if (auto e = inertialRise(imu, t.start + s, t.end + s)) estimates.push_back(*e);
        settleRise(t, estimates);
        out.push_back(std::move(t));
    }
    return out;
}

// Least squares for a centre and a lever arm turning with the heading: x = cx + c·lx - s·ly and y
// = cy + s·lx + c·ly. Each pose adds its two equations to a 4×4 normal system stored row by row.
std::optional<PivotFit> fitPivot(const std::vector<StPose>& poses) {
    Matrix A(16, 0.0);
    std::vector<double> rhs(4, 0.0);
    for (const StPose& p : poses) {
        const double psi = matrixHeading(p.q.rotationMatrix());
        const double c = std::cos(psi), s = std::sin(psi);
        const double rx[4] = {1, 0, c, -s}, ry[4] = {0, 1, s, c};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) A[size_t(i * 4 + j)] += rx[i] * rx[j] + ry[i] * ry[j];
            rhs[size_t(i)] += rx[i] * p.p.x + ry[i] * p.p.y;
        }
    }
    // If the heading hardly varies, centre and arm cannot be told apart and the system becomes
    // singular; a failed or non-finite solution gives no fit.
    const auto u = solveSPDn(A, rhs, 4);
    if (!u || !std::all_of(u->begin(), u->end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
    return PivotFit{(*u)[0], (*u)[1], (*u)[2], (*u)[3]};
}

namespace {

// The poses within a turn's window.
std::vector<StPose> turnPoses(const std::vector<StPose>& poses, const StWindow& w) {
    std::vector<StPose> own;
    // The time is checked again because the search may return a last pose that precedes the
    // window.
    for (size_t k = firstAtOrAfter(poses, w.t0); k < poses.size() && poses[k].t <= w.t1; ++k)
        if (poses[k].t >= w.t0) own.push_back(poses[k]);
    return own;
}

// Where a station's points are placed: the turn's pivot (x, y), the lever
// arm (lx, ly) turning with the heading, and the chained height.
struct StationFrame {
    double cx = 0, cy = 0, lx = 0, ly = 0, height = 0;
};

// The pivot fitted to the poses when its arm is short, else their median.
void placePivot(const std::vector<StPose>& own, double mx, double my, StationFrame& f) {
    // Sets the fallback first, which also clears the previous station's lever arm. `height` is
    // left alone, since `build` has already chained it.
    f.cx = mx;
    f.cy = my;
    f.lx = 0;
    f.ly = 0;
    if (const auto fit = fitPivot(own); fit && std::hypot(fit->lx, fit->ly) < 0.15) {
        f.cx = fit->cx;
        f.cy = fit->cy;
        f.lx = fit->lx;
        f.ly = fit->ly;
    }
}

// One scan's points within the window and the ranges, placed in the station's frame.
void placeScan(const LidarScan& s, const std::vector<StPose>& poses, const StWindow& w, const StationFrame& f,
               double min2, double max2, std::vector<StSample>& out) {
    // Coordinates come from the heading, lever arm and pivot, not from the pose's own position, so
    // position jitter during the turn does not reach the points.
    const size_t count = s.x.size();
    const bool timed = s.pointTime.size() == count;
    const bool lit = s.intensity.size() == count;
    for (size_t j = 0; j < count && j < s.y.size() && j < s.z.size(); ++j) {
        double tau = s.headerTime;
        // Large values are absolute times, others offsets from the header: 0.05 with a header at
        // 1000 gives 1000.05. Times are ignored altogether if their count differs from that of
        // `x`.
        if (timed) tau = s.pointTime[j] > 1e6 ? s.pointTime[j] : s.headerTime + s.pointTime[j];
        if (!(tau >= w.t0 && tau <= w.t1)) continue;
        const double x = s.x[j], y = s.y[j], z = s.z[j];
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
        const double r2 = x * x + y * y + z * z;
        if (r2 < min2 || r2 > max2) continue;
        // The pose is taken at the point's own time, because the scanner keeps turning while a
        // scan is recorded.
        const StPose pose = stInterpolate(tau, poses);
        const RotationMatrix R = pose.q.rotationMatrix();
        const double psi = matrixHeading(R);
        const double c = std::cos(psi), sn = std::sin(psi);
        StSample sample;
        sample.p = {R.m00 * x + R.m01 * y + R.m02 * z + c * f.lx - sn * f.ly + f.cx,
                    R.m10 * x + R.m11 * y + R.m12 * z + sn * f.lx + c * f.ly + f.cy,
                    R.m20 * x + R.m21 * y + R.m22 * z + f.height};
        const double in = lit ? double(s.intensity[j]) : 0.0;
        // Clamped before the cast, as converting an out-of-range floating value to `uint8_t` is
        // undefined.
        sample.intensity = std::isfinite(in) ? uint8_t(std::clamp(in, 0.0, 255.0)) : 0;
        out.push_back(sample);
    }
}

// The turn's scans, each placed on its own thread; joined in scan order and voxelized.
std::vector<StSample> turnSamples(const std::vector<LidarScan>& scans, const std::vector<StPose>& poses,
                                  const StWindow& w, const StationFrame& f, double min2, double max2, double voxel) {
    // The 0.2 s margin keeps scans whose header lies just outside while some points fall inside;
    // `placeScan` applies the exact limits per point.
    std::vector<const LidarScan*> inside;
    for (const LidarScan& s : scans)
        if (s.headerTime >= w.t0 - 0.2 && s.headerTime <= w.t1 + 0.2) inside.push_back(&s);
    // One slot per scan lets the threads write without locking and makes the joined order
    // independent of their scheduling.
    std::vector<std::vector<StSample>> perScan(inside.size());
    parallelFor(int64_t(inside.size()), [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) placeScan(*inside[size_t(k)], poses, w, f, min2, max2, perScan[size_t(k)]);
    });
    std::vector<const std::vector<StSample>*> parts;
    for (const auto& v : perScan) parts.push_back(&v);
    return stVoxelize(parts, voxel);
}

StCloud stationCloud(size_t i, const StWindow& w, const Vec3& center, std::vector<StSample> samples, int64_t level,
                     const std::vector<StTransit>& transits) {
    StCloud cloud;
    cloud.id = int64_t(i) + 1;
    cloud.t0 = w.t0;
    cloud.t1 = w.t1;
    cloud.center = center;
    cloud.samples = std::move(samples);
    cloud.closure = w.closure;
    cloud.trusted = w.trusted;
    if (w.trusted)
        cloud.note = w.automatic ? "tour détecté sans appui ; géométrie vérifiée" : "tour vérifié ; station rigide";
    else
        cloud.note = "tour non validé : station conservée, exclue du nettoyage mutuel";
    // The transit into station `i` has index `i - 1`; the first station has none.
    if (i >= 1 && i - 1 < transits.size() && transits[i - 1].uncertain) cloud.note += " · transit à vérifier";
    cloud.level = level;
    cloud.pivot = center;
    return cloud;
}

}  // namespace

// Any station with too few poses or points throws and ends the whole build, so no partial list is
// returned. `colorizer` and `progress` are optional.
std::vector<StCloud> build(const std::vector<LidarScan>& scans, const std::vector<StPose>& poses,
                           const std::vector<StWindow>& windows, const std::vector<StTransit>& transits,
                           const StOptions& options, StColorizer* colorizer,
                           const std::function<void(double)>& progress) {
    std::vector<StCloud> clouds;
    StationFrame frame;
    int64_t level = 0;
    const double voxel = stVoxelSize(options.voxel);
    // Squared once, so the range test on each point needs no square root.
    const double min2 = options.minRange * options.minRange, max2 = options.maxRange * options.maxRange;
    for (size_t i = 0; i < windows.size(); ++i) {
        const StWindow& w = windows[i];
        const std::string station = "station " + std::to_string(i + 1);
        const std::vector<StPose> own = turnPoses(poses, w);
        if (own.size() < 20) throw StError::invalid(station + " : pas assez de poses");

        std::vector<double> xs, ys, zs;
        for (const StPose& p : own) {
            xs.push_back(p.p.x);
            ys.push_back(p.p.y);
            zs.push_back(p.p.z);
        }
        const double mx = stMedian(xs), my = stMedian(ys), mz = stMedian(zs);
        if (i == 0) {
            frame.height = mz;
        } else {
            // The height is chained through the transits, not read from the turn's own poses.
            const double rise = i - 1 < transits.size() ? transits[i - 1].usedRise : 0.0;
            // A first height of 0.2 followed by rises of 3.0 and -0.1 gives 3.2, then 3.1, with
            // levels 0, 1 and 1. A rise beyond 1 m moves the level by exactly one, however large;
            // a transit absent from the list counts as 0.
            frame.height += rise;
            if (std::abs(rise) > 1) level += rise > 0 ? 1 : -1;
        }
        placePivot(own, mx, my, frame);

        std::vector<StSample> samples = turnSamples(scans, poses, w, frame, min2, max2, voxel);
        // The count is taken after voxelizing, so dense repeated hits on a small area do not help
        // a station pass.
        if (samples.size() <= 500) throw StError::invalid(station + " : nuage trop pauvre après contrôle des portées");
        const Vec3 center{frame.cx, frame.cy, frame.height};
        // Must run before the samples are moved into the cloud. The lever arm is passed separately
        // because `center` is the pivot alone.
        if (colorizer) colorizer->apply(samples, int64_t(i) + 1, center, {frame.lx, frame.ly, 0}, poses);
        clouds.push_back(stationCloud(i, w, center, std::move(samples), level, transits));
        // This stage covers 0.1 to 0.4 of the progress: four stations report 0.175, 0.25, 0.325
        // and 0.4.
        if (progress) progress(0.1 + 0.3 * double(i + 1) / double(windows.size()));
    }
    return clouds;
}

}  // namespace talvex::StBuild
