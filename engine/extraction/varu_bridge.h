#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/extraction/sweep_file.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

struct Result {
    PointCloud cloud;
    std::vector<TrajPose> trajectory;
};

// One VARU computation: screens the sweeps, writes the feed files into a
// private work folder, patches a copy of the shipped configuration, starts
// the continuous-tracking trials (not in stations mode), runs the runner
// `tool` (and at most one comparison run), guards, re-stitches and lets a
// better trial replace the trajectory, then builds the cloud (station
// pipeline or re-projection). A failed or implausible VARU result falls back
// to the best trial; none means the caller takes the built-in road. Never
// throws; `onProgress` (0 to 1, not monotonic) may be called from the thread
// that reads the runner's output. Given `spendable` (the very vector of
// `scans`, which the caller no longer needs once the cloud is built), the
// re-projection may release the sweeps as it goes: it then leaves the vector
// empty, whether the run succeeds or not. Given `file` instead, the sweeps
// are those on it (`scans` is not read): its file becomes the runner's
// scans.bin and every stage reads the points it needs from it.
std::optional<Result> run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
                          const std::string& tool, double minRange, double maxRange, bool denoise, bool restitch,
                          const std::function<void(double)>& onProgress,
                          std::vector<LidarScan>* spendable = nullptr, const SweepFile* file = nullptr);

// Wall-clock seconds of the phases of the last run (for benchmarks): feed
// files, the main runner run, a comparison run, the guards and repairs, the
// wait for the trials and their choice, the cloud.
struct RunTimings {
    double feedFiles = 0, runner = 0, comparison = 0, repairs = 0, trials = 0, cloud = 0;
};
RunTimings lastRunTimings();

// Clears the tripod stations of the last scan (list, raw rows, coloured flag)
// so that none is saved beside a cloud that did not find them.
void clearStations();

}  // namespace talvex::VaruBridge
