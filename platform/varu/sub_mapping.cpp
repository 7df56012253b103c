/*
 * Gathers finished odometry frames into sub-maps, each with its middle frame as origin and its end
 * poses relative to that origin. The constructor settles one of two paths: with a script, a fixed
 * count of frames closes a sub-map; without one, the keyframe choice does, and the keyframe clouds
 * are merged. Both paths append to one list of completed sub-maps, which the caller empties as it
 * goes. A partly filled last sub-map comes out only through submit_end_of_sequence, so that call
 * belongs after the last frame.
 */
#include "platform/varu/sub_mapping.h"

#include <cmath>
#include <random>
#include <unordered_set>

#include "platform/varu/global_config.h"
#include "platform/varu/knn.h"
#include "platform/varu/sampling.h"
#include "platform/varu/logging.h"
#include "platform/varu/scripted.h"

namespace varu {

// Copies the values of the configuration current at construction; a later switch of GlobalConfig
// does not reach an existing record.
SubMappingParams::SubMappingParams() {
    const Config c = GlobalConfig::instance()->module("config_sub_mapping");
    const std::string s = "sub_mapping";
    enable_optimization = c.param(s, "enable_optimization", true);
    max_num_keyframes = c.param(s, "max_num_keyframes", 15);
    keyframe_update_strategy = c.param(s, "keyframe_update_strategy", "OVERLAP");
    keyframe_update_min_overlap = c.param(s, "keyframe_update_min_overlap", 0.1);
    keyframe_update_interval_rot = c.param(s, "keyframe_update_interval_rot", 3.14);
    keyframe_update_interval_trans = c.param(s, "keyframe_update_interval_trans", 1.0);
    max_keyframe_overlap = c.param(s, "max_keyframe_overlap", 0.8);
    create_between_factors = c.param(s, "create_between_factors", false);
    between_registration_type = c.param(s, "between_registration_type", "GICP");
    registration_error_factor_type = c.param(s, "registration_error_factor_type", "VGICP");
    keyframe_randomsampling_rate = c.param(s, "keyframe_randomsampling_rate", 0.1);
    keyframe_voxel_resolution = c.param(s, "keyframe_voxel_resolution", 0.25);
    keyframe_voxelmap_levels = c.param(s, "keyframe_voxelmap_levels", 2);
    keyframe_voxelmap_scaling_factor = c.param(s, "keyframe_voxelmap_scaling_factor", 2.0);
    submap_downsample_resolution = c.param(s, "submap_downsample_resolution", 0.1);
    submap_target_num_points = c.param(s, "submap_target_num_points", 50000);
    submap_voxel_resolution = c.param(s, "submap_voxel_resolution", 0.5);
    submap_voxelmap_levels = c.param(s, "submap_voxelmap_levels", 2);
    num_threads = c.param(s, "num_threads", 2);
}

struct SubMapping::Impl {
    std::shared_ptr<const scripted::Script> script;
    std::vector<EstimationFrame::ConstPtr> open;  // frames of the sub-map being built
    std::vector<SubMap::Ptr> done;               // completed, not yet handed out
    int nextId = 0;

    // Scripted: the sub-map keeps pose-only copies of its frames (the runner
    // holds every sub-map until the end) and takes its middle frame as origin.
    void close() {
        if (open.empty()) return;
        auto m = std::make_shared<SubMap>();
        m->id = nextId++;
        for (const auto& f : open) {
            m->frames.push_back(f->clone_pose());
            m->odom_frames.push_back(f->clone_pose());
        }
        // Index size / 2 is 1 for three frames, 1 for two and 0 for one, so it is always in range
        // here.
        m->T_world_origin = m->odom_frames[m->frames.size() / 2]->T_world_imu;
        m->T_origin_endpoint_L = m->T_world_origin.inverse() * m->odom_frames.front()->T_world_imu;
        m->T_origin_endpoint_R = m->T_world_origin.inverse() * m->odom_frames.back()->T_world_imu;
        // The script counts sub-maps from 1, so id 1 is looked up as 2. The kept count is clamped
        // between 0 and the present size, so the list can only shrink. The cut comes last because
        // the origin and both end poses need the full list.
        if (auto kept = script->odom_frames_kept.find(m->id + 1); kept != script->odom_frames_kept.end())
            m->odom_frames.resize(std::min(m->odom_frames.size(), size_t(std::max(0, kept->second))));
        logger()->debug("sous-carte {} : {} trames", m->id, m->frames.size());
        done.push_back(m);
        open.clear();
    }
};

namespace {

// Share of `cloud` (moved by T) that falls in voxels `occupied` holds.
double overlap(const std::unordered_set<uint64_t>& occupied, const PointCloud& cloud, const Eigen::Isometry3d& T,
               double inv) {
    // An empty cloud shares nothing, and returning here avoids 0 / 0.
    if (cloud.size() == 0) return 0;
    size_t in = 0;
    for (const auto& p : cloud.points)
        if (occupied.count(gtsam_points::voxel_key(T * Eigen::Vector3d(p.head<3>()), inv))) ++in;
    return double(in) / double(cloud.size());
}

}  // namespace

// Real sub-mapping: keyframes picked by overlap or displacement, a sub-map
// closed when it holds max_num_keyframes of them, its keyframes merged in the
// frame of its middle odometry frame.
struct SubMapping::Real {
    SubMappingParams params;
    // The open sub-map's odometry frames, their poses only: a sub-map of many
    // frames would otherwise hold every frame's cloud and covariances until it closes.
    std::vector<EstimationFrame::ConstPtr> frames;
    std::vector<EstimationFrame::ConstPtr> keyframes;  // with their clouds
    // World-frame voxels of the latest keyframe; they must be keyed with the same inverse
    // resolution that overlap is given.
    std::unordered_set<uint64_t> lastKeyVoxels;
    // Default-seeded, so the sampling starts from the same state in each run.
    std::mt19937 mt;
    int nextId = 0;

    void insert(const EstimationFrame::ConstPtr& f, std::vector<SubMap::Ptr>& done) {
        bool key = keyframes.empty();
        if (!key) {
            // A reference into keyframes: close empties that vector, so `last` must not be read
            // after it.
            const auto& last = keyframes.back();
            const Eigen::Isometry3d d = last->T_world_imu.inverse() * f->T_world_imu;
            const double trans = d.translation().norm();
            // The angle lies in 0 to pi, so the default limit of 3.14 is passed only by almost
            // exactly half a turn.
            const double rot = Eigen::AngleAxisd(d.linear()).angle();
            if (params.keyframe_update_strategy == "DISPLACEMENT") {
                key = trans > params.keyframe_update_interval_trans || rot > params.keyframe_update_interval_rot;
            } else {
                const double inv = 1.0 / params.keyframe_voxel_resolution;
                // A frame without a cloud counts as full overlap. With the default limits, 0.5
                // makes a keyframe, 0.9 does not, and 0.05 also closes the open sub-map first if
                // it holds two keyframes.
                const double ov = f->frame ? overlap(lastKeyVoxels, *f->frame, f->T_world_lidar, inv) : 1.0;
                key = ov < params.max_keyframe_overlap || rot > params.keyframe_update_interval_rot;
                // Hardly any scene in common with the latest keyframe (a jump, a
                // new room seen at once): the open sub-map ends before this frame.
                if (ov < params.keyframe_update_min_overlap && keyframes.size() > 1) close(done);
            }
        }
        // Comes after the possible close above, so a jump frame lands in the new sub-map, and
        // before the close below, so the keyframe that fills a sub-map is among its frames.
        frames.push_back(f->clone_pose());
        if (key && f->frame) {
            keyframes.push_back(f);
            lastKeyVoxels.clear();
            const double inv = 1.0 / params.keyframe_voxel_resolution;
            for (const auto& p : f->frame->points)
                lastKeyVoxels.insert(gtsam_points::voxel_key(f->T_world_lidar * Eigen::Vector3d(p.head<3>()), inv));
        }
        // The keyframe carried over counts too: with a limit of 15 the first sub-map takes 15 new
        // keyframes, and a later one closed by this count takes 14.
        if (int(keyframes.size()) >= std::max(1, params.max_num_keyframes)) close(done);
    }

    void close(std::vector<SubMap::Ptr>& done) {
        // After a close a carried-over keyframe may remain without frames; alone it makes no
        // sub-map.
        if (frames.empty()) return;
        auto m = std::make_shared<SubMap>();
        m->id = nextId++;
        for (const auto& f : frames) {
            m->frames.push_back(f->clone_pose());
            m->odom_frames.push_back(f->clone_pose());
        }
        m->T_world_origin = m->odom_frames[m->frames.size() / 2]->T_world_imu;
        const Eigen::Isometry3d inv = m->T_world_origin.inverse();
        m->T_origin_endpoint_L = inv * m->odom_frames.front()->T_world_imu;
        m->T_origin_endpoint_R = inv * m->odom_frames.back()->T_world_imu;
        std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> poses;
        std::vector<PointCloud::ConstPtr> clouds;
        for (const auto& k : keyframes) {
            poses.push_back(inv * k->T_world_lidar);
            clouds.push_back(gtsam_points::random_sampling(k->frame, params.keyframe_randomsampling_rate, mt));
        }
        if (!clouds.empty()) {
            auto merged =
                gtsam_points::merge_frames(poses, clouds, params.submap_downsample_resolution, params.submap_target_num_points);
            auto neighbors = knn_neighbors(merged->points, 10, params.num_threads);
            merged->covs = estimate_covariances(merged->points, neighbors, 10, params.num_threads);
            m->frame = merged;
        }
        logger()->debug("sous-carte {} : {} trames, {} images clés, {} points", m->id, m->frames.size(),
                        keyframes.size(), m->frame ? m->frame->size() : 0);
        done.push_back(m);
        // The last keyframe opens the next sub-map, so that neighbours overlap.
        auto last = keyframes.empty() ? nullptr : keyframes.back();
        // lastKeyVoxels stays as it is, since it describes the keyframe carried over.
        frames.clear();
        keyframes.clear();
        if (last) keyframes.push_back(last);
    }
};

// Exactly one of the script and real_ is set afterwards; the methods below test real_ and then use
// the script without a null check.
SubMapping::SubMapping(const SubMappingParams& params) : params_(params), impl_(std::make_unique<Impl>()) {
    impl_->script = scripted::current();
    if (!impl_->script) {
        real_ = std::make_unique<Real>();
        real_->params = params_;
    }
}

// Defined here because unique_ptr needs the complete Impl and Real to delete them.
SubMapping::~SubMapping() = default;

// Samples are dropped: the sub-maps rest on the odometry poses alone.
void SubMapping::insert_imu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) {}

void SubMapping::insert_frame(const EstimationFrame::ConstPtr& odom_frame) {
    if (real_) return real_->insert(odom_frame, impl_->done);
    impl_->open.push_back(odom_frame);
    // With submap_frames 3 and five frames, the third closes a sub-map and the other two wait for
    // the end of the sequence.
    if (impl_->open.size() >= size_t(impl_->script->submap_frames)) impl_->close();
}

std::vector<SubMap::Ptr> SubMapping::get_submaps() {
    std::vector<SubMap::Ptr> out;
    out.swap(impl_->done);
    return out;
}

std::vector<SubMap::Ptr> SubMapping::submit_end_of_sequence() {
    if (real_) {
        real_->close(impl_->done);
        return get_submaps();
    }
    // Checked before the close, so a scripted failure leaves the open frames as they were.
    impl_->script->check("end_of_sequence", 1);
    impl_->close();
    return get_submaps();
}

}  // namespace varu
