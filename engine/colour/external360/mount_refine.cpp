/*
 * Corrects how the 360 camera is mounted by checking that a cloud point looks equally bright in
 * the panoramas that see it. A panorama is reduced to a small grey image with its mean brightness
 * and pose, and observe reads a point's grey through a candidate mount. refine searches one
 * rotation and lever arm for the recording by lowering the variance per point. polishPerFrame
 * takes a rotation and lever arm, averages the points' brightness under them, then turns each
 * panorama towards that average. Both searches use walk, which changes a variable that the cost
 * closure reads.
 */
#include "engine/colour/external360/mount_refine.h"

#include <cmath>
#include <mutex>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::External360 {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A panorama at a quarter of its resolution, with its brightness and pose.
struct FrameRecord {
    GreyImage grey;
    double m = 20;
    SE3 pose;
};

// Gives nothing when the panorama has no JPEG or does not decode; the callers treat that
// differently, refine skipping the frame and polishPerFrame giving up.
std::optional<FrameRecord> frameRecord(const Panorama& frame, std::span<const TrajPose> trajectory) {
    if (!frame.jpeg) return std::nullopt;
    const auto decoded = ImageColorizer::decode(*frame.jpeg);
    if (!decoded) return std::nullopt;
    FrameRecord r;
    r.grey = greyDownscaled(*decoded, 4);
    double sum = 0;
    size_t count = 0;
    // One value in 97 is enough for a mean brightness and spares a pass over the whole picture.
    for (size_t i = 0; i < r.grey.g.size(); i += 97) {
        sum += r.grey.g[i];
        ++count;
    }
    // The floor of 20 keeps later divisions by m from magnifying the noise of a nearly black
    // picture, and covers an empty one.
    r.m = std::max(count > 0 ? sum / double(count) : 0.0, 20.0);
    r.pose = nearestPose(trajectory, frame.time);
    return r;
}

std::vector<Vec3> subset(const PointCloud& cloud, int64_t target) {
    const int64_t n = cloud.count();
    // The division rounds down, so the result can exceed the target: 59,999 points for a target of
    // 30,000 give step 1 and all are kept, while 60,000 give step 2 and 30,000 points.
    const int64_t step = n >= target ? n / target : 1;
    std::vector<Vec3> points;
    for (int64_t i = 0; i < n; i += step) points.push_back({cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]});
    return points;
}

// The grey byte of point q seen by the frame through the mount, when usable:
// 1.5 <= |q - c|^2 <= 240, inside the picture, not saturated.
std::optional<double> observe(const FrameRecord& f, const Vec3& centre, const Mat3& worldFromCamera, const Vec3& q) {
    const Vec3 d = q - centre;
    const double d2 = dot(d, d);
    if (d2 < 1.5 || d2 > 240) return std::nullopt;
    if (norm(worldFromCamera.transpose().apply(d)) < 1e-9) return std::nullopt;
    const auto px = panoramaPixelFrom(centre, worldFromCamera, q, f.grey.w, f.grey.h);
    if (!px) return std::nullopt;
    const uint8_t g = f.grey.g[size_t(*px)];
    if (g > 234) return std::nullopt;
    return double(g);
}

// Walks one parameter down then up by `step` while the cost drops by more
// than `gain`; `allowed` bounds each candidate.
template <typename Cost, typename Allowed>
void walk(double& value, double step, double& best, double gain, const Cost& cost, const Allowed& allowed) {
    // `value` must be a variable that `cost` and `allowed` read by reference, otherwise the moves
    // would have no effect on them. After successful moves down, the first move up returns to a
    // place already found worse, so it is undone at once.
    for (const double dir : {-1.0, 1.0}) {
        for (;;) {
            const double saved = value;
            value = saved + dir * step;
            // Tested before the cost, so a candidate out of bounds is not scored and cannot become
            // the best.
            if (!allowed()) {
                value = saved;
                break;
            }
            const double c = cost();
            // The required gain stops the walk from creeping along on rounding noise; a NaN cost
            // fails this comparison too and is undone.
            if (c < best - gain) {
                best = c;
                continue;
            }
            // Undoing the failed move keeps `value` in step with `best`, which the next walk
            // starts from.
            value = saved;
            break;
        }
    }
}

}  // namespace

std::pair<Mat3, Vec3> refine(const Mat3& rcl0, const Vec3& tl0, std::span<const Panorama> frames,
                             const PointCloud& cloud, std::span<const TrajPose> trajectory, double maxTrans,
                             double maxRot) {
    // Rounded down as well: 25 frames give a stride of 2 and 13 candidates, and 19 frames give a
    // stride of 1 and all 19.
    const size_t stride = frames.size() >= 10 ? frames.size() / 10 : 1;
    std::vector<FrameRecord> records;
    for (size_t i = 0; i < frames.size(); i += stride)
        if (auto r = frameRecord(frames[i], trajectory)) records.push_back(std::move(*r));
    if (records.size() < 5) return {rcl0, tl0};
    const std::vector<Vec3> points = subset(cloud, 30000);

    Vec3 w, t = tl0;
    // Kept outside the closure to avoid allocating at each evaluation. They are shared between
    // calls, so cost must not run on several threads at once.
    std::vector<float> cnt(points.size()), sum(points.size()), sumSq(points.size());
    auto cost = [&] {
        const Mat3 R = expSO3(w).mul(rcl0);
        std::fill(cnt.begin(), cnt.end(), 0.0f);
        std::fill(sum.begin(), sum.end(), 0.0f);
        std::fill(sumSq.begin(), sumSq.end(), 0.0f);
        for (const FrameRecord& f : records) {
            // The lever arm is in the body frame, so the camera centre moves with the pose's
            // rotation as well as its translation.
            const Vec3 centre = f.pose.R.apply(t) + f.pose.t;
            const Mat3 worldFromCamera = f.pose.R.mul(R);
            for (size_t k = 0; k < points.size(); ++k) {
                const auto g = observe(f, centre, worldFromCamera, points[k]);
                if (!g) continue;
                // Dividing by the picture's own mean evens out exposure differences, which would
                // otherwise count as variance.
                const float v = float(*g / f.m);
                cnt[k] += 1;
                sum[k] += v;
                sumSq[k] += v * v;
            }
        }
        double total = 0;
        int64_t used = 0;
        for (size_t k = 0; k < points.size(); ++k) {
            // A variance from fewer than 4 views says little. With views 0.8, 1.0, 1.0 and 1.2 the
            // mean is 1.0, the mean square 1.02 and the variance 0.02.
            if (cnt[k] < 4) continue;
            const double mean = double(sum[k]) / double(cnt[k]);
            total += double(sumSq[k]) / double(cnt[k]) - mean * mean;
            ++used;
        }
        // A mount that leaves too few points in view gets a high fixed cost; otherwise it could
        // win on a handful of points that happen to agree.
        return used > 2000 ? total / double(used) : 10.0;
    };
    // Both limits apply to the total correction from the starting mount, not to a single step.
    auto allowed = [&] { return norm(t - tl0) <= maxTrans && norm(w) <= maxRot; };
    double best = cost();
    // Coarse to fine: the rotation steps go from about 2.9° down to about 0.5°, the lever arm from
    // 30 cm to 5 cm.
    const double rotSteps[] = {0.05, 0.02, 0.008}, transSteps[] = {0.3, 0.12, 0.05};
    for (int pass = 0; pass < 3; ++pass) {
        for (int a = 0; a < 3; ++a) walk(w[a], rotSteps[pass], best, 1e-6, cost, allowed);
        for (int a = 0; a < 3; ++a) walk(t[a], transSteps[pass], best, 1e-6, cost, allowed);
    }
    elog("360 externe : raffinement — rotation résiduelle " + formatFixed(norm(w) * 180 / kPi, 1) +
         "°, bras de levier (" + formatFixed(t.x, 2) + ", " + formatFixed(t.y, 2) + ", " + formatFixed(t.z, 2) +
         ") m");
    return {expSO3(w).mul(rcl0), t};
}

std::optional<std::vector<Mat3>> polishPerFrame(const Mat3& rcl, const Vec3& tl, std::span<const Panorama> frames,
                                                const PointCloud& cloud, std::span<const TrajPose> trajectory) {
    std::vector<FrameRecord> records;
    for (const Panorama& f : frames) {
        auto r = frameRecord(f, trajectory);
        // The result is matched to the panoramas by index, so skipping one would shift the
        // rotations after it.
        if (!r) return std::nullopt;
        records.push_back(std::move(*r));
    }
    const std::vector<Vec3> points = subset(cloud, 25000);
    // This reference is built once with the common mount and stays fixed during the searches, so
    // the outcome does not depend on the order in which workers finish.
    std::vector<float> refCount(points.size(), 0.0f), refSum(points.size(), 0.0f);
    for (const FrameRecord& f : records) {
        const Vec3 centre = f.pose.R.apply(tl) + f.pose.t;
        const Mat3 worldFromCamera = f.pose.R.mul(rcl);
        for (size_t k = 0; k < points.size(); ++k)
            if (const auto g = observe(f, centre, worldFromCamera, points[k])) {
                refCount[k] += 1;
                refSum[k] += float(*g / f.m);
            }
    }

    // Each frame's search reads only shared data and publishes under the lock.
    struct FrameResults {
        std::vector<Mat3> deltas;
        double totalDeg = 0;
        std::mutex lock;
        void set(size_t i, const Mat3& R, double deg) {
            // totalDeg is shared by the workers and needs the lock; deltas must already have its
            // full size, since it is written by index.
            std::lock_guard<std::mutex> g(lock);
            deltas[i] = R;
            totalDeg += deg;
        }
    } results;
    results.deltas.assign(records.size(), Mat3::identity());

    parallelChunks(int64_t(records.size()), projectorWorkerCount(), [&](int, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const FrameRecord& f = records[size_t(i)];
            const Vec3 centre = f.pose.R.apply(tl) + f.pose.t;
            Vec3 delta;
            auto cost = [&] {
                const Mat3 worldFromCamera = f.pose.R.mul(expSO3(delta).mul(rcl));
                double total = 0;
                int64_t used = 0;
                // Half the points suffice here and halve the work of each evaluation.
                for (size_t k = 0; k < points.size(); k += 2) {
                    if (refCount[k] < 5) continue;
                    const auto g = observe(f, centre, worldFromCamera, points[k]);
                    if (!g) continue;
                    const double r = *g / f.m - double(refSum[k]) / double(refCount[k]);
                    // The cap limits what a hidden or changed point can weigh: a difference of 0.8
                    // counts 0.25 instead of 0.64.
                    total += std::min(r * r, 0.25);
                    ++used;
                }
                // Capped residuals average at most 0.25, so 10.0 is worse than any real score. If
                // no candidate reaches 801 points, delta stays where it started.
                return used >= 801 ? total / double(used) : 10.0;
            };
            auto allowed = [&] { return norm(delta) <= 0.1; };
            double best = cost();
            for (const double step : {0.02, 0.007, 0.0025})
                for (int a = 0; a < 3; ++a) walk(delta[a], step, best, 1e-7, cost, allowed);
            results.set(size_t(i), expSO3(delta).mul(rcl), norm(delta) * 180 / kPi);
        }
    });
    // The divisor of at least 1 covers an empty list of panoramas, which yields an empty result
    // rather than none.
    elog("360 externe : polissage par frame — correction moyenne " +
         formatFixed(results.totalDeg / double(std::max<size_t>(records.size(), 1)), 2) + "°");
    // A member of a local is not moved implicitly, so without std::move the vector would be
    // copied.
    return std::move(results.deltas);
}

}  // namespace talvex::External360
