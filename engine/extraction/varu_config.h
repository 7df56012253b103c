#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// The shipped VARU configuration for a runner: config-doduz beside it, else
// Resources/varu-config two folders above its folder; a candidate counts when
// it holds config.json. Tried with the runner's path as given, then with its
// links resolved (hosts reach the runner through linked folders).
std::optional<std::string> findConfigSource(const std::string& tool);

// Point ranges sampled over at most about 200 sweeps and 50 points a sweep;
// both 99 m when nothing was sampled.
struct RangeStats {
    double median = 99;
    double p85 = 99;
};
RangeStats rangeStats(const std::vector<LidarScan>& scans);
// The sweeps rangeStats reads of `n`, in increasing order.
std::vector<size_t> rangeStatsSweeps(size_t n);

// DODUZ_VARU_PROFILE "fin" forces the fine indoor profile, any other value
// forbids it; unset: fine when the 85th-percentile range is below 9 m.
bool fineProfileWanted(const RangeStats& ranges);

using Patch = std::pair<std::string, std::string>;

// Replaces, in order, every occurrence of each pair's first text by its second
// in dir/file, written back atomically. Throws std::runtime_error with the
// reason when the file cannot be read or written.
void patchFile(const std::string& dir, const std::string& file, const std::vector<Patch>& pairs);

// A fresh real copy of `source` at `destination`: links in the source's path
// and inside it are followed, so nothing written into the copy reaches the
// shipped folder. Throws std::runtime_error on failure.
void copyConfigFolder(const std::string& source, const std::string& destination);

// The values of DODUZ_VARU_DEGEN_FRAC, DODUZ_VARU_LOOP_WAIT and
// DODUZ_VARU_BACKEND before the engine first wrote any of them: captured once
// per process, at the first call, so a value the engine wrote for one run is
// never taken for the user's choice in the next.
struct UserRunnerSettings {
    std::optional<std::string> degenFrac;
    std::optional<std::string> loopWait;
    std::optional<std::string> backend;
};
const UserRunnerSettings& userRunnerSettings();

// Test access: forgets the captured values so that a test can start as a new
// process would.
void resetUserRunnerSettingsForTesting();

// DODUZ_VARU_DEGEN_FRAC for the main run: the user's value stays; else "0"
// without STATION presses (logged), removed with presses.
void settleDegenFrac();

// The profile's copy (fine, sparse or standard) and, for the pose-graph back
// end, the pose-graph copy; writes DODUZ_VARU_BACKEND and, for the pose-graph
// back end, DODUZ_VARU_LOOP_WAIT. Logs the profile and every fall-back.
// Returns the configuration folder the runner is to read.
struct ProfileInputs {
    std::string source;  // shipped folder
    std::string work;    // work folder receiving the copies
    RangeStats ranges;
    bool fine = false;
    double sparseTotal = 0;  // seconds of sparse sweeps
    bool stationsMode = false;
};
std::string prepareConfiguration(const ProfileInputs& in);

// The heading comparison's copy config-cap of `inUse` with its finer grid;
// returns its path. Throws std::runtime_error on failure.
std::string makeHeadingCopy(const std::string& inUse, const std::string& work);

}  // namespace talvex::VaruBridge
