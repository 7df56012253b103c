#pragma once
// The choice between VARU's trajectory and the continuous-tracking trials, by
// the thickness of walls: a trajectory places a sample of the scans in the
// world and the scatter across locally planar surfaces is measured; a
// consistent trajectory gives thin walls, a drifting one doubled walls.
#include <functional>
#include <optional>
#include <vector>

#include "engine/extraction/livo_trials.h"
#include "engine/extraction/sweep_file.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::LivoBridge {

// Waits for the trials, reports each, and returns a trial's trajectory to use
// instead of VARU's (`varu` absent: VARU failed), or none to keep VARU's.
// Records the outcome in SlamChoixStore. Given `file`, `scans` holds its
// sweeps hollow (see epaisseurMurs).
std::optional<std::vector<VaruBridge::TumPose>> choisir(EssaisTrelk& essais,
                                                        const std::optional<std::vector<VaruBridge::TumPose>>& varu,
                                                        const std::vector<LidarScan>& scans, double minRange,
                                                        double maxRange, const VaruBridge::SweepFile* file = nullptr);

// The same with the wall measure given (tests weigh the rules on chosen figures).
using MesureMurs = std::function<std::optional<double>(const std::vector<VaruBridge::TumPose>&)>;
std::optional<std::vector<VaruBridge::TumPose>> choisir(EssaisTrelk& essais,
                                                        const std::optional<std::vector<VaruBridge::TumPose>>& varu,
                                                        const MesureMurs& murs);

// Median wall thickness in centimetres of the scans placed along `traj`, or
// none when too little can be measured (fewer than 11 poses, 5001 distinct
// 2 cm points or 501 planar samples). Points without a finite world position
// are skipped. Given `file`, `scans` holds its sweeps hollow and the sampled
// ones are read from it.
std::optional<double> epaisseurMurs(const std::vector<LidarScan>& scans, const std::vector<VaruBridge::TumPose>& traj,
                                    double minRange, double maxRange, const VaruBridge::SweepFile* file = nullptr);

// The sweeps of `n` that epaisseurMurs reads, in increasing order.
std::vector<size_t> wallMeasureSweeps(size_t n);

// The same measure over points already in the world frame (a cloud), thinned
// to one per 2 cm cell first.
std::optional<double> epaisseurMursPoints(const std::vector<Vec3>& points);

// Turns the trajectory about the world origin so that the gravity the IMU
// measured at its start points along -z; unchanged when DODUZ_LIVO_APLOMB is
// "0" or gravity cannot be measured.
std::vector<VaruBridge::TumPose> mettreAplomb(const std::vector<VaruBridge::TumPose>& traj,
                                              const std::vector<ImuSample>& imu);

}  // namespace talvex::LivoBridge
