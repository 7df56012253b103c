#pragma once
// Relevelling from a scan's own IMU: gravity measured in the LiDAR bag around
// the first sweep, and the IMU samples as text.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex {

// Outcome of measuring gravity in a bag: the up direction, or the failure
// code of doduz_relevel_from_bag (-2 unreadable, -3 too few samples or no
// LiDAR message, -4 no sample around the first sweep).
struct MeasuredUp {
    int64_t failure = 0;
    Vec3 up;
};
MeasuredUp measureUpFromBag(const std::string& bagPath);

// The IMU dump text: header "t,gx,gy,gz,ax,ay,az", one line per sample.
std::string imuCsv(const std::vector<ImuSample>& samples);

}  // namespace talvex
