#pragma once
// A scan record's raw points turned into the time-stamped cloud the IMU
// undistortion reads, thinned to every n-th point and outside the blind range.
#include <cstdint>
#include <span>

#include "tools/livo/point_types.h"

namespace trelk {

// One point of a scans.bin record, as stored.
struct RawPoint {
    float x, y, z;     // metres, LiDAR frame
    float intensity;
    double time;       // seconds after the scan time
};
static_assert(sizeof(RawPoint) == 24, "a scans.bin point is 24 bytes");

using CloudXYZINormal = pcl::PointCloud<pcl::PointXYZINormal>;

class Preprocess {
public:
    // From the settings: `blind` in metres, `point_filter_num` (below 1 means 1).
    void set(double blindRange, int32_t pointFilterNum);

    // Fills the full cloud from the raw points and moves it into `out`.
    void process(std::span<const RawPoint> raw, const CloudXYZINormal::Ptr& out);
    void velodyne_handler(std::span<const RawPoint> raw);

    CloudXYZINormal pl_full;  // the preprocessed scan, rebuilt on every call (empty after process)
    int32_t lidar_type = 2;   // only points with their own time exist
    int32_t point_filter_num = 1;
    double blind = 0.01;
    double blind_sqr = 0.0001;
    bool given_offset_time = false;    // the current scan carries point times
    int64_t scans_without_times = 0;   // reported in the run's summary
};

}  // namespace trelk
