#pragma once
// Station walks for the station pipeline's tests: the tripod stations of a
// scansim scan, the VARU runner's rows made from them, and trajectories
// spoiled per station the way a drifting SLAM spoils them.
#include <string>
#include <vector>

#include "engine/extraction/tum.h"
#include "testing/scansim/scansim.h"

namespace quarlis::testing {

// The station tests' shared walk: a loop of one room walked three times in
// 160 s, six tripod stations with their presses, a 7 cm lever arm, 4 s stills
// and light sweeps.
scansim::ScanSimOptions roomLoopStations();

// truth/stations.txt of a scansim folder; empty when it cannot be read.
std::vector<scansim::StationTruth> readStationTruth(const std::string& path);

// The runner's station rows for these stations (0 start, 1 end of the stop, 2-3
// the tripod axis, 4 lever arm in cm, 5 yaw 360°, 6 residual 0.5 cm, 7 closure
// 1 cm, 8 share 0.9, 9 flag 1), times moved by `clockShift` (seconds).
std::vector<std::vector<double>> stationRows(const std::vector<scansim::StationTruth>& stations,
                                             double clockShift = 0);

// The scansim truth as the bridge's poses (LiDAR pose, recording clock).
std::vector<talvex::VaruBridge::TumPose> truthPoses(const std::string& scanFolder);

// One station's placement error: a turn about its tripod axis and a shift
// (z: a height step).
struct StationError {
    double yawDeg = 0;
    talvex::Vec3 offset;
};

// The trajectory with station k's poses turned about its axis by yawDeg and
// shifted by offset; between two stations the error goes linearly from one to
// the next, after the last station it stays. Poses before the first station
// keep its error.
std::vector<talvex::VaruBridge::TumPose> perturbTrajectory(const std::vector<talvex::VaruBridge::TumPose>& traj,
                                                           const std::vector<scansim::StationTruth>& stations,
                                                           const std::vector<StationError>& errors);

}  // namespace quarlis::testing
