#pragma once
#include <vector>

#include "engine/extraction/tum.h"

namespace talvex::VaruBridge {

// Removes a slow height drift: places the walk passes again (within 1.5 m,
// more than 60 s apart) should agree in height. Solves for a smooth height
// correction over a one-second node grid, held at the start, and applies it
// only when it halves the median mismatch and moves some node by more than
// 0.3 m. Only z changes; otherwise the input comes back unchanged.
std::vector<TumPose> verticalRestitch(const std::vector<TumPose>& traj);

// The poses of its node grid: one per second of the walk, at most 1200, the
// pose nearest each node time (the later one on equal distances). Empty when
// the walk is too short (fewer than 101 poses, 120 s or less).
std::vector<size_t> verticalNodes(const std::vector<TumPose>& traj);

// The decision on a solved correction: the median mismatch must fall below
// half and some node must move by more than 0.3 m.
bool verticalCorrectionAccepted(double medianBefore, double medianAfter, double largestCorrection);

// Whether the bridge runs it: DODUZ_VERTICAL_RESTITCH "0" never, "1" always,
// otherwise unless the bridge uses its fine indoor profile.
bool verticalRestitchWanted(bool fineIndoorProfile);

}  // namespace talvex::VaruBridge
