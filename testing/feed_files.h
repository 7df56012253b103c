#pragma once
// Crafted back-end feed records for tests, independent of the engine's writer:
// scans.bin (f64 scan time, u32 count, then per point f32 x y z intensity and
// f64 time relative to the scan) and imu.bin (seven f64: time, gyro x y z,
// accel x y z), little-endian, no header.
#include <cstdint>
#include <string>
#include <vector>


namespace quarlis::testing {

struct FeedPoint {
    float x = 0, y = 0, z = 0, intensity = 0;
    double t = 0;  // seconds after the scan time
};

struct FeedScan {
    double time = 0;
    std::vector<FeedPoint> points;
};

struct FeedImu {
    double t = 0;
    double gyro[3] = {0, 0, 0};
    double accel[3] = {0, 0, 0};
};

std::string scanRecord(const FeedScan& scan);
// A record header that announces `count` points (none follow).
std::string scanHeader(double time, uint32_t count);
std::string imuRecord(const FeedImu& sample);

// Writes dir/scans.bin and dir/imu.bin.
void writeFeedFiles(const std::string& dir, const std::vector<FeedScan>& scans, const std::vector<FeedImu>& imu);

}  // namespace quarlis::testing
