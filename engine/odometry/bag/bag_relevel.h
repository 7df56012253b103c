#pragma once
// Relevelling from a scan's own IMU: gravity measured in the LiDAR bag around
// the first sweep, and the IMU samples as text.
#include <cstdint>
#include <functional>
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
// The IMU's frame turned into the cloud's at a time of the IMU's clock; none:
// the cloud lies in the IMU's own frame.
using FrameAt = std::function<Mat3(double time)>;
MeasuredUp measureUpFromBag(const std::string& bagPath, const FrameAt& toCloud = {});

// The gravity levelling: the cloud behind `handle` turned so that the up
// measured in the bag becomes +z; the new handle or the failure code.
int64_t relevelFromBag(int64_t handle, const char* bagPath, const FrameAt& toCloud);

// The IMU dump text: header "t,gx,gy,gz,ax,ay,az", one line per sample.
std::string imuCsv(const std::vector<ImuSample>& samples);

}  // namespace talvex
