#pragma once
// The degeneracy guard: a sweep whose points mostly lie within a short range
// of the sensor (a wall or the operator's body in front of it) would drag the
// odometry, so it is skipped or passed without its near points, and the runs
// of such sweeps are reported as time windows.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/varu/records.h"
#include "tools/varu/feed.h"

namespace gorran {

struct DegenSettings {
    double fraction = 0.4;  // F: share of near points above which a sweep is degenerate; <= 0: off
    double nearRange = 0.6;  // R, metres
    bool filter = false;     // else skip
};

enum class DegenDecision { Pass, Filtered, Skip };

// True when the last min(given, 200) samples handed on (given > 50) show less
// than 0.35 m/s² of spread in the acceleration norm.
bool imuStationary(const std::vector<ImuS>& imu, size_t given);

class DegenGuard {
public:
    // `maxGap` is asked once, at the first degenerate sweep (G, seconds);
    // `say` receives each report line (without line end).
    DegenGuard(DegenSettings settings, std::function<double()> maxGap, std::function<void(const std::string&)> say);

    // Decides for the sweep at time t whose samples up to `given` were handed on;
    // a filtered sweep has its arrays replaced in `raw`.
    DegenDecision decide(double t, varu::RawPoints& raw, const std::vector<ImuS>& imu, size_t given);

    // End of run: closes the open window, writes `path` (one "start end" line
    // per window) and the summary line. Nothing when no sweep was degenerate.
    void finish(const std::string& path);

    uint64_t degenerate() const { return degenerate_; }
    uint64_t skipped() const { return skipped_; }
    const std::vector<std::pair<double, double>>& windows() const { return windows_; }

private:
    DegenSettings s_;
    std::function<double()> maxGapSource_;
    std::function<void(const std::string&)> say_;
    double maxGap_ = 1.0;
    uint64_t degenerate_ = 0;
    uint64_t skipped_ = 0;
    double firstTime_ = 0, lastTime_ = 0, windowStart_ = 0;
    std::vector<std::pair<double, double>> windows_;
    double lastKept_ = -1;
};

// The registration's own degeneracy: the finalised frames whose sweep left a
// translation weakly constrained (a plain corridor's axis), which the
// odometry then carried on the IMU and the few surfaces facing it. Their runs
// are told on standard error at the end; the near-range guard's windows and
// file are another matter and stay its own.
class AxisReport {
public:
    explicit AxisReport(std::function<void(const std::string&)> say) : say_(std::move(say)) {}
    void update(const varu::EstimationFrame& frame);
    // The summary line, when any frame was degenerate.
    void finish() const;

    uint64_t degenerate() const { return degenerate_; }
    // Runs of degenerate frames, those under 2 s apart joined (start, end).
    std::vector<std::pair<double, double>> windows() const;

private:
    std::function<void(const std::string&)> say_;
    uint64_t frames_ = 0, degenerate_ = 0;
    std::vector<std::pair<double, double>> windows_;
    Eigen::Vector3d axisSum_ = Eigen::Vector3d::Zero();  // signs made to agree
};

}  // namespace gorran
