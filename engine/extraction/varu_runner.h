#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/extraction/tum.h"
#include "engine/interface/stores.h"

namespace talvex::VaruBridge {

// Runs the runner `tool` with exactly `args` (scans.bin, imu.bin, the
// configuration folder, the output trajectory) and the engine's environment,
// standard output discarded; each non-empty line of its standard error, lines
// carried whole across reads, goes to `parse`. Returns the exit status; throws
// std::runtime_error when the program cannot be started. The child's
// processor seconds are added to `cpuSeconds` when given.
int lancerFeeder(const std::string& tool, const std::vector<std::string>& args,
                 const std::function<void(const std::string&)>& parse, double* cpuSeconds = nullptr);

// The main run's standard-error lines: "scan n" gives the progress
// 0.1 + 0.7 n / N, station, degeneracy and error lines are logged, and the
// last error line's "t=" time is kept (seconds from the scan start, -1 when
// none). Called from the reading thread.
class MainRunHandler {
public:
    MainRunHandler(size_t keptScans, std::function<void(double)> onProgress);
    void operator()(const std::string& line);
    double errorTime() const { return errorTime_.load(); }

private:
    size_t n_;
    std::function<void(double)> onProgress_;
    std::atomic<double> errorTime_{-1};
};

// The guard-off comparison run's lines: only station lines, logged.
void guardOffLine(const std::string& line);

// The trajectories a run left: `odometry` from the output itself and
// `optimized` from its .opt.tum (read only when asked and present).
struct RunTrajectories {
    std::optional<std::vector<TumPose>> odometry;
    std::optional<std::vector<TumPose>> optimized;
    // The optimised trajectory when it was read, even empty, else the odometry.
    const std::optional<std::vector<TumPose>>& inUse() const { return optimized ? optimized : odometry; }
};
RunTrajectories readRunTrajectories(const std::string& out, bool withOptimized);

// One station row as the store keeps it; none for a row of fewer than 7
// fields or whose fields 1, 2 and 6 are not numbers.
std::optional<StationInfo> stationFromRow(const std::string& line);

// Fills StationStore from out.stations.txt: rows whose real yaw (along
// `traj`) is below 270 degrees are dropped with a log line, the rest become
// the raw rows and the station list; one summary line. A missing file leaves
// the store as it is.
void readStations(const std::string& out, const std::vector<TumPose>& traj);

// The validated stations of a run and their mean residual (cm): (0, +inf)
// when no row counts; none when out.stations.txt cannot be read.
struct StationScore {
    int valides = 0;
    double residu = 0;
};
std::optional<StationScore> score(const std::string& out);

// The degeneracy windows of out.degen.txt (start, end in seconds).
std::vector<std::pair<double, double>> readDegenWindows(const std::string& out);

// Makes the comparison run `chosen` (a file name in `work`) the main one
// `main`: every entry starting with `main` goes, then every entry starting
// with `chosen` takes `main` in its place. Failures are ignored.
void adoptRunFiles(const std::string& work, const std::string& main, const std::string& chosen);

}  // namespace talvex::VaruBridge
