#pragma once
// ROS 1 serialization of the scanner's messages (little-endian, strings as a
// uint32 length and bytes, variable arrays with a uint32 count).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace quarlis::scansim {

// One point of livox_ros_driver/CustomMsg (19 bytes packed).
struct LivoxPoint {
    uint32_t offsetTime = 0;  // ns after timebase
    float x = 0, y = 0, z = 0;
    uint8_t reflectivity = 0, tag = 0, line = 0;
};

// One point of the PointCloud2 layout written for the Vanjee sensor:
// x, y, z, intensity (float32), ring (uint16), timestamp (float64, seconds).
struct CloudPoint {
    float x = 0, y = 0, z = 0, intensity = 0;
    uint16_t ring = 0;
    double timestamp = 0;
};

struct Stamp {
    uint32_t sec = 0, nsec = 0;
    static Stamp fromNs(int64_t ns) { return {uint32_t(ns / 1000000000), uint32_t(ns % 1000000000)}; }
};

std::string serializeImu(uint32_t seq, Stamp stamp, const std::string& frame,
                         const talvex::Vec3& gyro, const talvex::Vec3& accel);
std::string serializeLivox(uint32_t seq, Stamp stamp, const std::string& frame,
                           uint64_t timebaseNs, uint8_t lidarId,
                           const std::vector<LivoxPoint>& points);
std::string serializeCloud(uint32_t seq, Stamp stamp, const std::string& frame,
                           const std::vector<CloudPoint>& points);

}  // namespace quarlis::scansim
