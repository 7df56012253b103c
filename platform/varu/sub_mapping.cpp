#include "platform/varu/sub_mapping.h"

#include "platform/varu/global_config.h"
#include "platform/varu/logging.h"
#include "platform/varu/scripted.h"

namespace varu {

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
        m->T_world_origin = m->odom_frames[m->frames.size() / 2]->T_world_imu;
        m->T_origin_endpoint_L = m->T_world_origin.inverse() * m->odom_frames.front()->T_world_imu;
        m->T_origin_endpoint_R = m->T_world_origin.inverse() * m->odom_frames.back()->T_world_imu;
        if (auto kept = script->odom_frames_kept.find(m->id + 1); kept != script->odom_frames_kept.end())
            m->odom_frames.resize(std::min(m->odom_frames.size(), size_t(std::max(0, kept->second))));
        logger()->debug("sous-carte {} : {} trames", m->id, m->frames.size());
        done.push_back(m);
        open.clear();
    }
};

SubMapping::SubMapping(const SubMappingParams& params) : params_(params), impl_(std::make_unique<Impl>()) {
    impl_->script = scripted::current();
    if (!impl_->script) scripted::noEngine();
}

SubMapping::~SubMapping() = default;

void SubMapping::insert_imu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) {}

void SubMapping::insert_frame(const EstimationFrame::ConstPtr& odom_frame) {
    impl_->open.push_back(odom_frame);
    if (impl_->open.size() >= size_t(impl_->script->submap_frames)) impl_->close();
}

std::vector<SubMap::Ptr> SubMapping::get_submaps() {
    std::vector<SubMap::Ptr> out;
    out.swap(impl_->done);
    return out;
}

std::vector<SubMap::Ptr> SubMapping::submit_end_of_sequence() {
    impl_->script->check("end_of_sequence", 1);
    impl_->close();
    return get_submaps();
}

}  // namespace varu
