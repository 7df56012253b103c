#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// Writes the two input files of the command-line back-ends into `dir`:
//   scans.bin: per sweep f64 header time, u32 n, then n records of
//              f32 x, y, z, intensity and f64 time relative to the sweep;
//   imu.bin:   per sample f64 time, gyro x y z, accel x y z (all f64).
// Little-endian, no header, no padding; files of those names are replaced.
// Throws std::system_error when a file cannot be written (imu.bin is then
// not written when scans.bin failed), std::length_error for a sweep of 2^32
// points or more and std::invalid_argument for a sweep whose arrays differ in
// length; neither file is touched in those two cases.
void dumpRaw(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu, const std::string& dir);

// Writes points [i0, i1) of `scan` as scans.bin records at `q` (24 bytes
// each) and returns the end.
uint8_t* putPointRecords(uint8_t* q, const LidarScan& scan, size_t i0, size_t i1);

// imu.bin alone (scans.bin already in place), with the same errors.
void dumpImu(const std::vector<ImuSample>& imu, const std::string& dir);

// The 32-bit point count of sweep number `sweep`; throws std::length_error
// for 2^32 points or more, which the record cannot hold.
uint32_t feedPointCount(uint64_t points, size_t sweep);

}  // namespace talvex::VaruBridge
