#pragma once
// The frame-by-frame driver of the back-end: buffers IMU samples and scans,
// groups each scan with the samples up to its end, and runs propagation,
// undistortion, downsampling, the state update and the map update.
#include <cstdint>
#include <deque>
#include <memory>

#include "tools/livo/imu_process.h"
#include "tools/livo/settings.h"
#include "tools/livo/voxel_grid.h"
#include "tools/livo/voxel_map.h"

namespace trelk {

// Processing time of each stage, summed over the run (seconds).
struct StageSeconds {
    double propagation = 0;   // IMU propagation and undistortion
    double downsampling = 0;  // voxel grid and the transform to the world
    double update = 0;        // the iterated state update
    double map = 0;           // map building, updating and sliding
};

class LIOMapper {
public:
    explicit LIOMapper(const LioParams& params);
    ~LIOMapper();
    LIOMapper(const LIOMapper&) = delete;
    LIOMapper& operator=(const LIOMapper&) = delete;

    void initializeComponents();
    void push_imu(const sensor_msgs::Imu::Ptr& sample);
    void push_lidar(double time, const CloudXYZINormal::Ptr& cloud);
    // -1 when no scan is buffered.
    double front_frame_end_time() const;
    // Forms and processes at most one group; true when one was formed.
    // `produced`: the group ended in a complete update (a new pose).
    bool step(bool& produced);

    bool sync_packages();
    void processImu();
    void gravityAlignment();
    void handleLIO();
    void transformLidar(const Mat3& R, const Vec3& t, const CloudXYZINormal& in,
                        CloudXYZINormal& out) const;

    std::size_t bufferedScans() const { return lid_raw_data_buffer.size(); }
    std::size_t rootVoxels() const { return voxelmap_manager->map.size(); }

    LioParams params;
    int32_t slam_mode = 0;
    Vec3 extT = Vec3::Zero();
    Mat3 extR = Mat3::Identity();
    int32_t feats_down_size = 0;
    double last_timestamp_lidar = -1;
    double last_timestamp_imu = -1;
    double filter_size_surf_min = 0.5;
    bool lidar_map_inited = false;
    bool gravity_align_en = false;
    bool gravity_align_finished = false;
    bool lidar_pushed = false;
    bool imu_en = true;
    bool first_group_seen = false;
    double imu_time_offset = 0;
    double lidar_time_offset = 0;
    std::deque<CloudXYZINormal::Ptr> lid_raw_data_buffer;
    std::deque<double> lid_header_time_buffer;
    std::deque<sensor_msgs::Imu::Ptr> imu_buffer;
    CloudXYZINormal::Ptr feats_undistort;
    CloudXYZINormal::Ptr feats_down_body;
    CloudXYZINormal::Ptr feats_down_world;
    pcl::VoxelGrid<pcl::PointXYZINormal> downSizeFilterSurf;
    LidarMeasureGroup LidarMeasures;
    StatesGroup _state;
    StatesGroup state_propagat;
    std::shared_ptr<ImuProcess> p_imu;
    std::shared_ptr<VoxelMapManager> voxelmap_manager;
    int32_t frame_num = 0;
    int64_t dropped_scans = 0;
    int64_t imu_out_of_order = 0;
    int64_t frames_without_points = 0;
    int32_t effct_feat_num = 0;
    StageSeconds stage_seconds;
};

}  // namespace trelk
