/*
 * Queues lidar scans and IMU samples, then turns one scan per step into an updated state and a
 * larger voxel map. sync_packages pairs the oldest scan with the samples up to its last point, and
 * processImu carries the state to that time and undistorts the scan. handleLIO thins the scan,
 * corrects the propagated state against the map and inserts the points at the corrected pose.
 * `_state` runs through all of this, with copies handed to the voxel map manager, so the stages
 * must keep their order.
 */
#include "tools/livo/lio_mapper.h"

#include <Eigen/Geometry>
#include <chrono>
#include <cstdio>

#include "engine/core/common/numfmt.h"

namespace trelk {

namespace {

// Adds the seconds since the last call (or construction) to a stage.
class StageClock {
public:
    // Restarts the interval as it reads it, so consecutive laps split the elapsed time without
    // gaps or overlap.
    void lap(double& stage) {
        const auto now = std::chrono::steady_clock::now();
        stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

LIOMapper::LIOMapper(const LioParams& p)
    : params(p),
      feats_undistort(std::make_shared<CloudXYZINormal>()),
      feats_down_body(std::make_shared<CloudXYZINormal>()),
      feats_down_world(std::make_shared<CloudXYZINormal>()),
      p_imu(std::make_shared<ImuProcess>()),
      voxelmap_manager(std::make_shared<VoxelMapManager>(voxelMapConfig(p), VoxelMap{})) {
    imu_en = p.imu_en;
    filter_size_surf_min = p.filter_size_surf;
    gravity_align_en = p.gravity_align_en;
    imu_time_offset = p.imu_time_offset;
    lidar_time_offset = p.lidar_time_offset;
    initializeComponents();
}

LIOMapper::~LIOMapper() { voxelmap_manager->map.clear(); }

void LIOMapper::initializeComponents() {
    const float leaf = float(filter_size_surf_min);
    downSizeFilterSurf.setLeafSize(leaf, leaf, leaf);
    // A vector of any other length is ignored and extT keeps its value; likewise extR below, read
    // row by row, so element 5 lands in row 1, column 2.
    if (params.extrinsic_T.size() == 3) extT = Vec3(params.extrinsic_T[0], params.extrinsic_T[1], params.extrinsic_T[2]);
    if (params.extrinsic_R.size() == 9)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) extR(r, c) = params.extrinsic_R[std::size_t(3 * r + c)];
    voxelmap_manager->ext_translation = extT;
    voxelmap_manager->ext_rotation = extR;

    ImuProcess& imu = *p_imu;
    imu.set_extrinsic(extT, extR);
    imu.set_gyr_cov_scale(Vec3::Constant(params.gyr_cov));
    imu.set_acc_cov_scale(Vec3::Constant(params.acc_cov));
    imu.set_inv_expo_cov(params.inv_expo_cov);
    imu.set_gyr_bias_cov(Vec3::Constant(params.b_gyr_cov));
    imu.set_acc_bias_cov(Vec3::Constant(params.b_acc_cov));
    imu.set_imu_init_frame_num(params.imu_int_frame);
    if (!params.imu_en) imu.disable_imu();
    if (!params.gravity_est_en) imu.disable_gravity_est();
    if (!params.ba_bg_est_en) imu.disable_bias_est();
    if (!params.exposure_estimate_en) imu.disable_exposure_est();
    // sync_packages forms groups in mode 1 alone.
    slam_mode = params.imu_en ? 1 : 0;
}

// Shifts the time inside the caller's own sample, so pushing the same object twice would apply the
// offset twice. Samples are discarded while last_timestamp_lidar is negative.
void LIOMapper::push_imu(const sensor_msgs::Imu::Ptr& sample) {
    if (!imu_en || last_timestamp_lidar < 0) return;
    const double t = sample->time - imu_time_offset;
    sample->time = t;
    // Dropping late samples keeps imu_buffer sorted, which the cut at the scan end in
    // sync_packages relies on. Equal times pass.
    if (last_timestamp_imu > 0 && t < last_timestamp_imu) {
        ++imu_out_of_order;
        if (g_verbose > 0) {
            const std::string line = "imu loop back, offset: " + talvex::formatFixed(last_timestamp_imu - t, 6) + " \n\n";
            std::fputs(line.c_str(), stderr);
        }
        return;
    }
    last_timestamp_imu = t;
    imu_buffer.push_back(sample);
}

void LIOMapper::push_lidar(double time, const CloudXYZINormal::Ptr& cloud) {
    const double t = time + lidar_time_offset;
    if (t < last_timestamp_lidar) {
        if (g_verbose > 0) std::fputs("lidar loop back, clear buffer\n", stderr);
        lid_raw_data_buffer.clear();
        lid_header_time_buffer.clear();
    }
    lid_raw_data_buffer.push_back(cloud);
    lid_header_time_buffer.push_back(t);
    last_timestamp_lidar = t;
}

// Point curvature holds milliseconds since the scan start, and the last point must be the latest
// one: a header time of 100.0 with a last curvature of 100 gives 100.1. Returns -1 when nothing is
// queued.
double LIOMapper::front_frame_end_time() const {
    if (lid_raw_data_buffer.empty()) return -1;
    const CloudXYZINormal& c = *lid_raw_data_buffer.front();
    return lid_header_time_buffer.front() + (c.empty() ? 0.0 : double(c.points.back().curvature) / 1000.0);
}

bool LIOMapper::sync_packages() {
    if (lid_raw_data_buffer.empty() || (imu_en && imu_buffer.empty())) return false;
    if (slam_mode != 1) {
        if (g_verbose > 0) std::fputs("!! WRONG SLAM TYPE !!\n", stderr);
        return false;
    }
    LidarMeasureGroup& m = LidarMeasures;
    // Propagation has no start time yet, so it begins at the first scan's header time.
    if (m.last_lio_update_time < 0) m.last_lio_update_time = lid_header_time_buffer.front();
    if (!lidar_pushed) {
        const CloudXYZINormal::Ptr& scan = lid_raw_data_buffer.front();
        // One scan is discarded per call, so false here does not mean that the queue is empty.
        if (scan->size() <= 1) {
            lid_raw_data_buffer.pop_front();
            lid_header_time_buffer.pop_front();
            ++dropped_scans;
            return false;
        }
        m.lidar = scan;
        m.lidar_frame_beg_time = lid_header_time_buffer.front();
        m.lidar_frame_end_time = m.lidar_frame_beg_time + double(scan->points.back().curvature) / 1000.0;
        m.pcl_proc_cur = scan;
        lidar_pushed = true;
    }
    // The scan stays queued until the IMU reaches its end; lidar_pushed lets the next call resume
    // at this test.
    if (imu_en && last_timestamp_imu < m.lidar_frame_end_time) return false;
    MeasureGroup group;
    group.lio_time = m.lidar_frame_end_time;
    // A sample exactly at the end belongs to this scan. With an end of 100.1, samples at 100.095
    // and 100.1 are taken and 100.105 waits for the next group.
    while (!imu_buffer.empty() && imu_buffer.front()->time <= m.lidar_frame_end_time) {
        group.imu.push_back(imu_buffer.front());
        imu_buffer.pop_front();
    }
    lid_raw_data_buffer.pop_front();
    lid_header_time_buffer.pop_front();
    m.lio_vio_flg = 2;
    m.measures.clear();
    m.measures.push_back(std::move(group));
    lidar_pushed = false;
    return true;
}

// Returns whether a group was consumed; `produced` tells whether it also went through the map
// update. They differ when Process2 yields no points, as during IMU initialisation.
bool LIOMapper::step(bool& produced) {
    produced = false;
    if (!sync_packages()) return false;
    if (!first_group_seen) {
        first_group_seen = true;
        if (g_verbose > 0) std::fputs("FIRST LIDAR FRAME!\n", stderr);
    }
    const int32_t before = frame_num;
    StageClock clock;
    processImu();
    clock.lap(stage_seconds.propagation);
    handleLIO();
    produced = frame_num != before;
    return true;
}

void LIOMapper::processImu() {
    p_imu->Process2(LidarMeasures, _state, feats_undistort);
    if (gravity_align_en) gravityAlignment();
    // Copied after the alignment, so the prior given to StateEstimation is in the same world frame
    // as the map.
    state_propagat = _state;
    voxelmap_manager->state = _state;
    voxelmap_manager->scan_undistorted = feats_undistort;
}

// Runs once, after IMU initialisation, and turns the world frame so that gravity points along -z:
// (0, -9.81, 0) becomes (0, 0, -9.81). Rotation, position, velocity and gravity must turn together
// to stay consistent, and before any points enter the map.
void LIOMapper::gravityAlignment() {
    if (p_imu->imu_need_init || gravity_align_finished) return;
    Vec3 g = _state.gravity;
    if (g.norm() > 0) g.normalize();
    const Mat3 R = Eigen::Quaterniond::FromTwoVectors(g, Vec3(0, 0, -1)).toRotationMatrix();
    _state.rotation = R * _state.rotation;
    _state.position = R * _state.position;
    _state.velocity = R * _state.velocity;
    _state.gravity = R * _state.gravity;
    gravity_align_finished = true;
    if (g_verbose > 0) std::fputs("Gravity Alignment Finished\n", stderr);
}

// Goes from lidar to IMU frame by the extrinsic, then to world by R and t. Point order is kept,
// which handleLIO needs to match indices. `out` must not be `in`, since it is cleared first.
void LIOMapper::transformLidar(const Mat3& R, const Vec3& t, const CloudXYZINormal& in,
                               CloudXYZINormal& out) const {
    out.clear();
    out.is_dense = true;
    out.points.reserve(in.size());
    for (const auto& p : in.points) {
        const Vec3 w = R * (extR * Vec3(p.x, p.y, p.z) + extT) + t;
        pcl::PointXYZINormal& q = out.points.emplace_back();
        q.x = float(w.x());
        q.y = float(w.y());
        q.z = float(w.z());
        q.intensity = p.intensity;
    }
    out.width = uint32_t(out.points.size());
}

void LIOMapper::handleLIO() {
    if (feats_undistort->empty()) {
        ++frames_without_points;
        return;
    }
    VoxelMapManager& vm = *voxelmap_manager;
    StageClock clock;
    downSizeFilterSurf.setInputCloud(feats_undistort);
    downSizeFilterSurf.filter(*feats_down_body);
    feats_down_size = int32_t(feats_down_body->size());
    vm.scan_down_body = feats_down_body;
    vm.down_size = feats_down_size;
    transformLidar(_state.rotation, _state.position, *feats_down_body, *feats_down_world);
    vm.scan_down_world = feats_down_world;
    clock.lap(stage_seconds.downsampling);
    // The first scan with points seeds the map at its propagated pose, before estimation runs on
    // that same scan.
    if (!lidar_map_inited) {
        lidar_map_inited = true;
        vm.BuildVoxelMap();
    }
    clock.lap(stage_seconds.map);
    vm.StateEstimation(state_propagat);
    _state = vm.state;
    effct_feat_num = vm.effective_count;
    clock.lap(stage_seconds.update);

    // Transformed again because feats_down_world still holds the positions from before the
    // correction.
    CloudXYZINormal world;
    transformLidar(_state.rotation, _state.position, *feats_down_body, world);
    const Mat3 RE = _state.rotation * extR;
    const Mat3 Prr = _state.covariance.block<3, 3>(0, 0);
    const Mat3 Ppp = _state.covariance.block<3, 3>(3, 3);
    const std::size_t n = std::min(vm.point_list.size(), world.size());
    for (std::size_t j = 0; j < n; ++j) {
        pointWithVar& pv = vm.point_list[j];
        const auto& w = world.points[j];
        pv.world_point = Vec3(w.x, w.y, w.z);
        const Mat3& C = vm.cross_list[j];
        // Sums the point's own covariance turned into the world, the rotation uncertainty acting
        // through C, and the position uncertainty. Correlation between rotation and position is
        // left out.
        pv.world_cov = RE * vm.body_cov_list[j] * RE.transpose() + (-C) * Prr * (-C).transpose() + Ppp;
    }
    vm.UpdateVoxelMap(vm.point_list);
    if (vm.config.map_sliding_en) vm.mapSliding();
    clock.lap(stage_seconds.map);
    // Reached only after a map update; step compares this counter to set `produced`.
    ++frame_num;
}

}  // namespace trelk
