#pragma once
// The developer probe of a camera window: is it fit for visual odometry?
#include <cstdint>
#include <string>

#include "engine/odometry/diagnostics/bag_probes.h"

namespace talvex {

// 1 GO, 0 NO-GO or no picture in the window, -1 missing or unreadable input.
int32_t voProbe(const std::string& lidarBagPath, double t0, double t1, const ProbeLine& line);

}  // namespace talvex
