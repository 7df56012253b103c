#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex {

// Turns the messages of a scanner's LiDAR bag into sweeps and IMU samples.
namespace RosMessageDecoder {

// Device-clock offset of the last bag read, in seconds (0 when the clocks
// agree). The same value in days is published for doduz_clock_offset_days
// through setLastClockOffsetDays. Both reset at each readLidarBag.
inline std::atomic<double> lastClockOffset{0.0};
// Livox points dropped by the noise-tag filter since the last reset.
inline std::atomic<int64_t> livoxTagDropped{0};
double lastClockOffsetDays();
// IMU samples dropped by the last readLidarBag because no handheld scanner's
// IMU reports them: beyond 16 g or 35 rad/s on an axis (after the unit
// change), or not a number. A glitching or knocked sensor gives such bursts;
// integrated, they throw the LiDAR-inertial odometry kilometres off.
inline std::atomic<int64_t> imuDropped{0};
// Whether readLidarBag drops them; tests turn it off to feed the odometries
// the raw readings.
inline std::atomic<bool> dropImpossibleImu{true};
// True when every axis lies within what the scanner's IMU can report.
bool imuReadingPossible(const ImuSample& sample);

struct PointField {
    std::string name;
    int64_t offset = 0;
    uint8_t datatype = 0;
    int64_t count = 0;
};

struct LidarBag {
    std::vector<LidarScan> scans;  // sorted by headerTime, stable
    std::vector<ImuSample> imu;    // sorted by time, stable
    // True when the bag reader skipped data it could not read (a chunk of an
    // unhandled compression, a record cut by the end of the file or chunk);
    // the details are in the reader's losses() and were logged. A file cut
    // short still gives the sweeps and samples of every chunk before the cut.
    bool dataLost = false;
};

// Reads the whole bag once and decodes the LiDAR and IMU topics, correcting a
// device clock that is off by more than a minute and dropping impossible IMU
// readings (one log line with their count). LZ4 errors are rethrown.
LidarBag readLidarBag(RosbagReader& reader);
// The same, each sweep handed to `sink` as soon as it is decoded (in file
// order, its clock corrected) instead of gathered: the result's scans stay
// empty and the sweeps are not sorted.
LidarBag readLidarBag(RosbagReader& reader, const std::function<void(LidarScan&&)>& sink);

// The device clock's offset told by a bag's first LiDAR message: its record
// time minus the end of its sweep when they differ by more than a minute,
// else 0. Added to header stamps, it puts them on the recording clock.
double deviceClockOffset(double recordTime, const LidarScan& firstScan);
// One sensor_msgs/Imu, as stored (no unit change, no clock correction);
// nothing when the message is too short.
std::optional<ImuSample> decodeImu(std::span<const uint8_t> bytes);

// One sensor_msgs/PointCloud2, without clock correction. A message too short
// for what it announces gives the points that lie inside it.
LidarScan decodePointCloud2(std::span<const uint8_t> bytes);

// One Livox CustomMsg, without clock correction; filtered points are counted
// in livoxTagDropped. A message too short for its points gives no point.
LidarScan decodeLivoxCustomMsg(std::span<const uint8_t> bytes);

// The standard message header's stamp (seconds since 1970) and its end
// offset; nothing when the header does not fit.
struct MessageHeader {
    double time = 0;
    size_t end = 0;
};
std::optional<MessageHeader> readMessageHeader(std::span<const uint8_t> bytes);

}  // namespace RosMessageDecoder

// The device-clock offset in days found by the last LiDAR bag reading. Written
// only by the bag decoding, read without a lock (one job at a time).
double lastClockOffsetDays();
void setLastClockOffsetDays(double days);

}  // namespace talvex
