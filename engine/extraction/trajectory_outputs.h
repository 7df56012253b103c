#pragma once
#include <string>
#include <utility>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// The stored trajectory in the frame of the exported cloud: the SLAM frame,
// east-north-up after georeferencing, or the recentred projected CRS.
std::pair<std::string, std::vector<TrajPose>> trajectoireExport();

}  // namespace talvex
