#pragma once
#include <cstdint>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// One decoded LiDAR sweep; the six arrays share one length.
struct LidarScan {
    std::vector<float> x, y, z;    // sensor frame, metres
    std::vector<float> intensity;  // as delivered (0..255 for Livox)
    std::vector<uint16_t> ring;    // laser line, 0 when absent
    // Seconds: above 1e6 an absolute time (since 1970), else relative to headerTime.
    std::vector<double> pointTime;
    double headerTime = 0;  // seconds since 1970, after the clock correction
    int64_t count() const { return int64_t(x.size()); }
};

// One inertial measurement.
struct ImuSample {
    double time = 0;  // seconds since 1970, after the clock correction
    Vec3 gyro;        // rad/s
    Vec3 accel;       // m/s^2
};

}  // namespace talvex
