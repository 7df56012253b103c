/*
 * Judges sweeps one at a time as they arrive and reports the poor ones in French.
 * DegenGuard::decide first lets a sweep through if the scanner stands still, then counts near
 * points and passes, thins or skips it, remembering when a sweep was last kept and which time
 * window is open. AxisReport does similar bookkeeping for frames the registration marked as weakly
 * constrained. Both expect times in ascending order, and their finish() methods come last, since
 * they turn the gathered windows and counts into the closing report.
 */
#include "tools/varu/degeneracy.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "tools/varu/text.h"

namespace gorran {

// Works on the norm of the acceleration, so the scanner's orientation has no effect and gravity
// only shifts the mean. With too few samples the answer is false, which leaves the near-point test
// active.
bool imuStationary(const std::vector<ImuS>& imu, size_t given) {
    given = std::min(given, imu.size());
    if (given <= 50) return false;
    // Between 51 and 200 samples, the latest ones handed on: given = 300 reads indices 100 to 299.
    const size_t k = std::min<size_t>(given, 200);
    double sum = 0, sumSq = 0;
    for (size_t i = given - k; i < given; ++i) {
        const double a = std::sqrt(imu[i].acc[0] * imu[i].acc[0] + imu[i].acc[1] * imu[i].acc[1] +
                                   imu[i].acc[2] * imu[i].acc[2]);
        sum += a;
        sumSq += a * a;
    }
    const double m = sum / double(k);
    // Rounding can bring the difference slightly below zero for a constant signal; its root would
    // be NaN and the comparison false, so a still scanner would pass for a moving one.
    const double variance = std::max(0.0, sumSq / double(k) - m * m);
    return std::sqrt(variance) < 0.35;
}

DegenGuard::DegenGuard(DegenSettings settings, std::function<double()> maxGap,
                       std::function<void(const std::string&)> say)
    : s_(settings), maxGapSource_(std::move(maxGap)), say_(std::move(say)) {}

DegenDecision DegenGuard::decide(double t, varu::RawPoints& raw, const std::vector<ImuS>& imu, size_t given) {
    const size_t n = raw.size();
    // A sweep passed here counts as kept and restarts the gap, even an empty one. The negated
    // comparison also turns the guard off for a NaN fraction, and n == 0 is out before the
    // division below.
    if (!(s_.fraction > 0) || n == 0 || imuStationary(imu, given)) {
        lastKept_ = t;
        return DegenDecision::Pass;
    }
    const double r2 = s_.nearRange * s_.nearRange;
    size_t near = 0;
    for (const auto& p : raw.points)
        if (p.x() * p.x() + p.y() * p.y() + p.z() * p.z() < r2) ++near;
    if (!(double(near) / double(n) > s_.fraction)) {
        lastKept_ = t;
        return DegenDecision::Pass;
    }

    const std::string message =
        cfmt("dégénérescence : trame à %.0f %% de points < %.1f m (t=%.1f) — %s", double(near) * 100.0 / double(n),
             s_.nearRange, t, s_.filter ? "points proches retirés" : "sautée");
    // The first degenerate sweep opens the first window and fixes the allowed gap for the rest of
    // the run, 1 s if no source was given.
    if (degenerate_ == 0) {
        maxGap_ = maxGapSource_ ? maxGapSource_() : 1.0;
        windowStart_ = t;
        firstTime_ = t;
        say_(message);
    } else if (t - lastTime_ > 2.0) {
        // More than 2 s without a degenerate sweep ends the window at the last one seen. Later
        // sweeps of a window are not announced.
        windows_.emplace_back(windowStart_, lastTime_);
        windowStart_ = t;
        say_(message);
    }
    // Updated only after the tests above, which need the previous time and count.
    lastTime_ = t;
    ++degenerate_;

    // Skipping is tolerated until maxGap_ seconds have passed since a sweep was kept; then a
    // thinned sweep is passed on so that the odometry is not left without data. A negative
    // lastKept_ means none was kept yet.
    const bool skipAllowed = !s_.filter && (lastKept_ < 0 || t - lastKept_ < maxGap_);
    // Fewer than 800 far points is too little to pass on in either mode. lastKept_ is left alone,
    // so the gap keeps growing.
    if (skipAllowed || n - near < 800) {
        ++skipped_;
        return DegenDecision::Skip;
    }
    // One allocation per array at the kept size, swapped into the same record.
    varu::Points4d points;
    std::vector<double> times, intensities;
    points.reserve(n - near);
    times.reserve(n - near);
    intensities.reserve(n - near);
    for (size_t i = 0; i < n; ++i) {
        const auto& p = raw.points[i];
        if (p.x() * p.x() + p.y() * p.y() + p.z() * p.z() < r2) continue;
        points.push_back(p);
        // Missing times or intensities become 0, so the three arrays come out equally long.
        times.push_back(i < raw.times.size() ? raw.times[i] : 0.0);
        intensities.push_back(i < raw.intensities.size() ? raw.intensities[i] : 0.0);
    }
    raw.points.swap(points);
    raw.times.swap(times);
    raw.intensities.swap(intensities);
    lastKept_ = t;
    return DegenDecision::Filtered;
}

// To be called once: the open window is appended here, and a second call would append it again.
void DegenGuard::finish(const std::string& path) {
    if (degenerate_ == 0) return;
    windows_.emplace_back(windowStart_, lastTime_);
    std::string text;
    for (const auto& [a, b] : windows_) text += talvex::formatFixed(a, 6) + " " + talvex::formatFixed(b, 6) + "\n";
    talvex::writeFileAtomically(path, text);  // a side file that cannot be written is not reported
    say_(cfmt("dégénérescence : %zu trame(s) touchée(s) (%zu sautée(s)) en %zu fenêtre(s), de t=%.1f à t=%.1f",
              size_t(degenerate_), size_t(skipped_), windows_.size(), firstTime_, lastTime_));
}

void AxisReport::update(const varu::EstimationFrame& frame) {
    ++frames_;
    if (frame.degenerate_axes <= 0) return;
    ++degenerate_;
    const Eigen::Vector3d& a = frame.degenerate_axis;
    // An axis may be reported with either sign, and opposite ones would cancel out. With a sum of
    // (2, 0, 0), an axis of (-1, 0, 0) is flipped and the sum becomes (3, 0, 0). The first axis
    // meets a zero sum and is taken as it is.
    axisSum_ += a.dot(axisSum_) < 0 ? Eigen::Vector3d(-a) : a;
    // Measured from the end of the last window, so a long run keeps extending it; exactly 2 s
    // still joins.
    if (!windows_.empty() && frame.stamp - windows_.back().second <= 2.0)
        windows_.back().second = frame.stamp;
    else
        windows_.emplace_back(frame.stamp, frame.stamp);
}

std::vector<std::pair<double, double>> AxisReport::windows() const { return windows_; }

void AxisReport::finish() const {
    // Past this point at least one window exists, so front() and back() below are valid.
    if (degenerate_ == 0) return;
    const Eigen::Vector3d axis = axisSum_.normalized();
    say_(cfmt("dégénérescence : recalage peu contraint le long de l'axe (%.2f, %.2f, %.2f) sur %llu trame(s) de %llu "
              "(%.0f %%) en %zu fenêtre(s), de t=%.1f à t=%.1f — axe porté par la centrale inertielle et les seules "
              "surfaces qui lui font face",
              axis.x(), axis.y(), axis.z(), (unsigned long long)degenerate_, (unsigned long long)frames_,
              100.0 * double(degenerate_) / double(std::max<uint64_t>(frames_, 1)), windows_.size(),
              windows_.front().first, windows_.back().second));
}

}  // namespace gorran
