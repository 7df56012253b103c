/*
 * Finds how far a 360 camera's mount is turned about its vertical axis by matching photographs
 * with depth renders of the scanned cloud. For each chosen panorama, measureCap projects the cloud
 * into the picture grid, keeps the nearest depth per pixel, reduces photograph and render to edge
 * counts per column and correlates the two circularly; the winning column shift becomes a heading.
 * voteHeadings then merges the headings into one angle with its spread. levelPrior gives an
 * upright starting mount from the trajectory alone. Poses are looked up by time, so the trajectory
 * must be sorted by time.
 */
#include "engine/colour/external360/heading.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"

namespace talvex::External360 {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Folds an angle difference into [-180, 180]: 350 becomes -10. After fmod the value lies within
// one turn of zero, so one correction is enough; both 180 and -180 stay as they are.
double wrap180(double x) {
    x = std::fmod(x, 360.0);
    if (x > 180) x -= 360;
    if (x < -180) x += 360;
    return x;
}

}  // namespace

// Returns a reference into the caller's trajectory, so that storage must outlive the result. Times
// before the first pose or after the last give the end poses.
const SE3& nearestPose(std::span<const TrajPose> trajectory, double t) {
    if (trajectory.size() < 2) return trajectory.front().pose;
    size_t lo = size_t(std::lower_bound(trajectory.begin(), trajectory.end(), t,
                                        [](const TrajPose& p, double v) { return p.time < v; }) -
                       trajectory.begin());
    if (lo >= trajectory.size()) lo = trajectory.size() - 1;
    // With poses at 0 and 1 and t = 0.49, the gaps are 0.51 and 0.49, so the earlier pose is
    // taken. Past the end the left side is negative and the last pose stays.
    if (lo >= 1 && trajectory[lo].time - t > t - trajectory[lo - 1].time) --lo;
    return trajectory[lo].pose;
}

// Turns the direction to q into camera axes, then longitude into a column and latitude into a row.
// The distance is written before the rejections, so it is set even when no pixel is returned.
std::optional<int64_t> panoramaPixelFrom(const Vec3& centre, const Mat3& worldFromCamera, const Vec3& q, int64_t W,
                                         int64_t H, double* dist) {
    const Vec3 d = q - centre;
    const double len = norm(d);
    if (dist) *dist = len;
    const Vec3 p = worldFromCamera.transpose().apply(d);
    double u = (std::atan2(p.x, p.z) / (2 * kPi) + 0.5) * double(W);
    // A direction exactly behind the camera can reach u = W; the picture closes on itself, so it
    // wraps to column 0.
    if (u >= double(W)) u -= double(W);
    if (u < 0) u += double(W);
    const double v = (0.5 - std::asin(std::clamp(p.y / len, -1.0, 1.0)) / kPi) * double(H);
    if (!(u >= 0) || !(v >= 0)) return std::nullopt;  // NaN for a point at the centre
    const int64_t x = int64_t(u), y = int64_t(v);
    // Rows do not wrap: a point straight down gives v = H and is rejected here.
    if (x < 0 || x >= W || y < 0 || y >= H) return std::nullopt;
    return y * W + x;
}

std::optional<int64_t> panoramaPixel(const SE3& pose, const Mat3& rcl, const Vec3& tl, const Vec3& q, int64_t W,
                                     int64_t H, double* dist) {
    return panoramaPixelFrom(pose.R.apply(tl) + pose.t, pose.R.mul(rcl), q, W, H, dist);
}

// Samples one pixel per step x step block without averaging. The step must not be zero.
GreyImage greyDownscaled(const ImageColorizer::Decoded& picture, int64_t step) {
    GreyImage out;
    out.w = picture.w / step;
    out.h = picture.h / step;
    out.g.assign(size_t(out.w * out.h), 0);
    const size_t bytes = picture.rgb.size();
    for (int64_t y = 0; y < out.h; ++y)
        for (int64_t x = 0; x < out.w; ++x) {
            const size_t at = (size_t(y * step) * size_t(picture.w) + size_t(x * step)) * 3;
            // A buffer shorter than w * h * 3 leaves the uncovered pixels at 0 instead of being
            // read past its end.
            if (at + 2 >= bytes) continue;
            const double grey = 0.299 * picture.rgb[at] + 0.587 * picture.rgb[at + 1] + 0.114 * picture.rgb[at + 2];
            out.g[size_t(y * out.w + x)] = uint8_t(std::clamp(grey, 0.0, 255.0));
        }
    return out;
}

Mat3 levelPrior(std::span<const Panorama> frames, std::span<const TrajPose> trajectory) {
    Vec3 sum;
    for (const Panorama& f : frames) {
        const Mat3& R = nearestPose(trajectory, f.time).R;
        // The transpose takes world up into the body frame, so the sum averages the up direction
        // as the leaning scanner sees it.
        sum += R.transpose().apply({0, 0, 1});
    }
    const double n = norm(sum);
    // No frames, or up directions that cancel out, leave nothing to normalise; the body's own z
    // axis stands in.
    const Vec3 u = n > 1e-9 ? sum / n : Vec3{0, 0, 1};
    Vec3 x = Vec3{1, 0, 0} - u * dot(u, {1, 0, 0});
    // If up runs along the body x axis, its levelled part vanishes, so the y axis is levelled
    // instead to avoid dividing by zero.
    if (norm(x) < 1e-6) x = Vec3{0, 1, 0} - u * dot(u, {0, 1, 0});
    x = x / norm(x);
    return Mat3(cross(u, x), u, x);
}

std::vector<uint8_t> blur3(const std::vector<uint8_t>& img, int64_t w, int64_t h) {
    if (w < 3 || h < 3) return img;
    // Sums read from img while results go to a copy, so pixels already averaged do not feed into
    // their neighbours.
    std::vector<uint8_t> out = img;
    for (int64_t y = 1; y <= h - 2; ++y)
        for (int64_t x = 1; x <= w - 2; ++x) {
            int sum = 0;
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) sum += img[size_t((y + dy) * w + x + dx)];
            out[size_t(y * w + x)] = uint8_t(sum / 9);
        }
    return out;
}

std::vector<double> edgeProfile(const std::vector<uint8_t>& img, int64_t w, int64_t h) {
    std::vector<double> profile(size_t(std::max<int64_t>(w, 0)), 0.0);
    if (w < 3 || h < 6) return profile;
    auto at = [&](int64_t x, int64_t y) { return int(img[size_t(y * w + x)]); };
    // The last row used is h / 2 - 2, so h = 6 is the smallest height that leaves a row to count.
    for (int64_t y = 1; y <= h / 2 - 2; ++y)
        for (int64_t x = 1; x <= w - 2; ++x)
            if (std::abs(at(x + 1, y) - at(x - 1, y)) + std::abs(at(x, y + 1) - at(x, y - 1)) > 60) profile[size_t(x)] += 1;
    double mean = 0;
    for (double v : profile) mean += v;
    mean /= double(w);
    // Removing the mean makes the correlation compare where the edges lie rather than how many
    // there are; it also turns an even profile into zeros, which circularShift rejects.
    for (double& v : profile) v -= mean;
    return profile;
}

// Tries every whole shift, which costs n * n products, then refines the best with its two
// neighbours. The returned shift can fall slightly below 0 when the best is 0.
std::optional<CircularShift> circularShift(std::span<const double> a, std::span<const double> b) {
    const size_t n = a.size();
    if (n < 9 || b.size() != n) return std::nullopt;
    double saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        saa += a[i] * a[i];
        sbb += b[i] * b[i];
    }
    if (saa * sbb == 0) return std::nullopt;
    std::vector<double> C(n, 0.0);
    for (size_t m = 0; m < n; ++m) {
        double c = 0;
        // Adding n before subtracting m keeps the unsigned index from wrapping below zero.
        for (size_t i = 0; i < n; ++i) c += a[i] * b[(i + n - m) % n];
        C[m] = c;
    }
    size_t best = 0;
    for (size_t m = 1; m < n; ++m)
        if (C[m] > C[best]) best = m;
    const double l = C[(best + n - 1) % n], c = C[best], r = C[(best + 1) % n];
    const double den = l - 2 * c + r;
    // The vertex of the parabola through the three values: l = 6, c = 10, r = 8 gives den = -6 and
    // delta = 0.17, towards the larger neighbour. The peak itself is not interpolated.
    const double delta = den != 0 ? std::clamp(0.5 * (l - r) / den, -1.0, 1.0) : 0.0;
    return CircularShift{double(best) + delta, c / std::sqrt(saa * sbb)};
}

std::optional<CapMeasure> measureCap(const Mat3& rcl0, const Vec3& tl0, std::span<const Panorama> frames,
                                     const PointCloud& cloud, std::span<const TrajPose> trajectory, int64_t panoramas) {
    const int64_t n = cloud.count();
    if (n <= 10000 || frames.size() < 3 || trajectory.empty()) return std::nullopt;
    // Thins very large clouds: 4,000,000 points give step 2 and keep 2,000,000.
    const int64_t step = n >= 1500000 ? n / 1500000 : 1;
    std::vector<Vec3> points;
    points.reserve(size_t(n / step + 1));
    for (int64_t i = 0; i < n; i += step) points.push_back({cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]});

    const int64_t count = int64_t(frames.size());
    const int64_t m = std::min(count, panoramas);
    std::vector<int64_t> chosen;
    if (m >= 2) {
        // Spreads the picks evenly and includes both ends: 11 frames and m = 4 give 0, 3, 6 and
        // 10. One pick would divide by zero, hence the other branch.
        for (int64_t k = 0; k < m; ++k) chosen.push_back(k * (count - 1) / (m - 1));
    } else {
        chosen.push_back(0);
    }
    const auto debugDir = getEnv("DODUZ_360_DEBUG_DIR");

    CapMeasure result;
    double directSum = 0, mirrorSum = 0;
    std::vector<std::pair<double, double>> headings;  // (degrees, peak)
    for (const int64_t fi : chosen) {
        const Panorama& frame = frames[size_t(fi)];
        if (!frame.jpeg) continue;
        const auto decoded = ImageColorizer::decode(*frame.jpeg);
        if (!decoded) continue;
        if (decoded->w < 128 || decoded->h < 64) continue;
        const GreyImage grey = greyDownscaled(*decoded, 2);
        const int64_t W = grey.w, H = grey.h;

        const SE3& pose = nearestPose(trajectory, frame.time);
        const Vec3 centre = pose.R.apply(tl0) + pose.t;
        const Mat3 worldFromCamera = pose.R.mul(rcl0);
        const float inf = std::numeric_limits<float>::infinity();
        std::vector<float> depth(size_t(W * H), inf);
        int64_t filled = 0;
        for (const Vec3& q : points) {
            const Vec3 d = q - centre;
            const double d2 = dot(d, d);
            // Only points between 1 and 40 units from the camera are rendered; d2 is squared.
            if (d2 < 1 || d2 > 1600) continue;
            double dist = 0;
            const auto px = panoramaPixelFrom(centre, worldFromCamera, q, W, H, &dist);
            if (!px) continue;
            float& slot = depth[size_t(*px)];
            // Keeps the nearest point per pixel, so walls behind a pillar do not show through.
            // filled counts pixels, not points.
            if (slot > float(dist)) {
                if (slot == inf) ++filled;
                slot = float(dist);
            }
        }
        // Renders this sparse are skipped and not counted as tested. A 128 x 64 photograph halves
        // to 2048 pixels and can therefore never pass.
        if (filled < 5000) continue;
        ++result.tested;

        std::vector<float> finite;
        finite.reserve(size_t(filled));
        for (float v : depth)
            if (v != inf) finite.push_back(v);
        std::sort(finite.begin(), finite.end());
        const double nearD = finite.front();
        // The 95th percentile serves as the far end so that a few distant points do not flatten
        // the contrast. With near 2 and far 10, a depth of 4 becomes 191; anything beyond far
        // becomes 0, like an empty pixel.
        const double farD = finite[size_t(double(finite.size() - 1) * 0.95)];
        const double range = std::max(farD - nearD, 1e-6);
        std::vector<uint8_t> depthImage(size_t(W * H), 0);
        for (size_t i = 0; i < depth.size(); ++i)
            if (depth[i] != inf)
                depthImage[i] = uint8_t(std::clamp((1 - (double(depth[i]) - nearD) / range) * 255, 0.0, 255.0));
        const std::vector<uint8_t> smooth = blur3(depthImage, W, H);

        if (debugDir && result.tested <= 3) {
            std::string pgm = "P5\n" + formatInt(W) + " " + formatInt(2 * H) + "\n255\n";
            pgm.append(grey.g.begin(), grey.g.end());
            pgm.append(smooth.begin(), smooth.end());
            writeFileAtomically(*debugDir + "/cap_debug_" + formatInt(result.tested) + "_p" + formatInt(panoramas) +
                                    ".pgm",
                                pgm);
        }

        const std::vector<double> P = edgeProfile(grey.g, W, H), Q = edgeProfile(smooth, W, H);
        const auto direct = circularShift(P, Q);
        if (!direct) continue;
        // Correlating with the render read right to left shows whether a mirrored picture would
        // match better than the direct one.
        const std::vector<double> reversed(Q.rbegin(), Q.rend());
        if (const auto mirror = circularShift(P, reversed)) {
            directSum += direct->peak;
            mirrorSum += mirror->peak;
        }
        // Maps the shift to [-180, 180): 192 of 256 columns is 270 degrees and comes out as -90.
        double heading = std::fmod(direct->shift / double(W) * 360.0 + 180.0, 360.0);
        if (heading < 0) heading += 360;
        headings.push_back({heading - 180.0, direct->peak});
    }

    return voteHeadings(headings, result.tested, directSum, mirrorSum);
}

CapMeasure voteHeadings(std::span<const std::pair<double, double>> headings, int64_t tested, double directSum,
                        double mirrorSum) {
    CapMeasure result;
    result.tested = tested;
    // Peaks are averaged over the tested panoramas, including those that gave no heading; the
    // floor of 1 avoids dividing by zero.
    const double denom = double(std::max<int64_t>(tested, 1));

    std::vector<std::pair<double, double>> kept;
    for (const auto& h : headings)
        if (h.second >= 0.35) kept.push_back(h);
    result.sharp = int64_t(kept.size());
    if (kept.empty()) {
        result.sharp = 0;
        return result;
    }
    int winner = -180;
    double bestScore = -1;
    for (int k = -180; k <= 179; ++k) {
        double score = 0;
        for (const auto& [h, peak] : kept)
            if (std::abs(wrap180(h - k)) <= 20) score += peak;
        // The strict comparison keeps the lowest k among equal scores. A lone heading of 30 gives
        // winner 10, so winner only places the window and the angle is computed afresh below.
        if (score > bestScore) {
            bestScore = score;
            winner = k;
        }
    }
    double S = 0, sinSum = 0, cosSum = 0;
    std::vector<std::pair<double, double>> agreeing;
    for (const auto& [h, peak] : kept)
        if (std::abs(wrap180(h - winner)) <= 20) {
            agreeing.push_back({h, peak});
            S += peak;
            sinSum += peak * std::sin(h * kPi / 180);
            cosSum += peak * std::cos(h * kPi / 180);
        }
    result.agree = int64_t(agreeing.size());
    // Averaging unit vectors handles the turn: 178 and -179 with equal peaks give 179.5, where a
    // plain mean would give -0.5.
    result.capDeg = std::atan2(sinSum, cosSum) * 180 / kPi;
    double spread = 0;
    for (const auto& [h, peak] : agreeing) spread += peak * std::pow(wrap180(h - result.capDeg), 2);
    result.dispersionDeg = S > 0 ? std::sqrt(spread / S) : 0.0;
    result.peakDirect = directSum / denom;
    result.peakMirror = mirrorSum / denom;
    return result;
}


}  // namespace talvex::External360
