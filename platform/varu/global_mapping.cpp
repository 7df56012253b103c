#include "platform/varu/global_mapping.h"

#include <vector>

#include "platform/varu/global_config.h"
#include "platform/varu/logging.h"
#include "platform/varu/scripted.h"

namespace varu {

namespace {

// Scripted global mapping: each optimisation sets every sub-map's origin to
// its scripted correction applied to the origin the sub-mapping gave it.
class ScriptedGlobal {
public:
    ScriptedGlobal() : script_(scripted::current()) {
        if (!script_) scripted::noEngine();
    }
    void insert(const SubMap::Ptr& m) {
        submaps_.push_back(m);
        origins_.push_back(m->T_world_origin);
    }
    void optimize(const char* name) {
        script_->check("optimize", ++calls_);
        const auto& c = script_->corrections;
        for (size_t k = 0; k < submaps_.size() && !c.empty(); ++k)
            submaps_[k]->T_world_origin = c[std::min(k, c.size() - 1)] * origins_[k];
        logger()->debug("{} : optimisation {} sur {} sous-cartes", name, calls_, submaps_.size());
    }

private:
    std::shared_ptr<const scripted::Script> script_;
    std::vector<SubMap::Ptr> submaps_;
    std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> origins_;
    int calls_ = 0;
};

}  // namespace

GlobalMappingParams::GlobalMappingParams() {
    const Config c = GlobalConfig::instance()->module("config_global_mapping");
    const std::string s = "global_mapping";
    enable_imu = c.param(s, "enable_imu", true);
    enable_optimization = c.param(s, "enable_optimization", true);
    randomsampling_rate = c.param(s, "randomsampling_rate", 1.0);
    submap_voxel_resolution = c.param(s, "submap_voxel_resolution", 0.5);
    submap_voxelmap_levels = c.param(s, "submap_voxelmap_levels", 2);
    submap_voxelmap_scaling_factor = c.param(s, "submap_voxelmap_scaling_factor", 2.0);
    max_implicit_loop_distance = c.param(s, "max_implicit_loop_distance", 100.0);
    min_implicit_loop_overlap = c.param(s, "min_implicit_loop_overlap", 0.2);
    use_isam2_dogleg = c.param(s, "use_isam2_dogleg", false);
    isam2_relinearize_skip = c.param(s, "isam2_relinearize_skip", 1);
    isam2_relinearize_thresh = c.param(s, "isam2_relinearize_thresh", 0.1);
    num_threads = c.param(s, "num_threads", 2);
}

struct GlobalMapping::Impl : ScriptedGlobal {};

GlobalMapping::GlobalMapping(const GlobalMappingParams& params) : params_(params), impl_(std::make_unique<Impl>()) {}
GlobalMapping::~GlobalMapping() = default;
void GlobalMapping::insert_imu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) {}
void GlobalMapping::insert_submap(const SubMap::Ptr& submap) { impl_->insert(submap); }
void GlobalMapping::optimize() { impl_->optimize("global mapping"); }

GlobalMappingPoseGraphParams::GlobalMappingPoseGraphParams() {
    const Config c = GlobalConfig::instance()->module("config_global_mapping");
    const std::string s = "global_mapping";
    enable_optimization = c.param(s, "enable_optimization", true);
    registration_type = c.param(s, "registration_type", "GICP");
    min_travel_dist = c.param(s, "min_travel_dist", 50.0);
    max_neighbor_dist = c.param(s, "max_neighbor_dist", 5.0);
    min_inliear_fraction = c.param(s, "min_inliear_fraction", 0.5);
    subsample_target = c.param(s, "subsample_target", 10000);
    subsample_rate = c.param(s, "subsample_rate", 0.1);
    gicp_max_correspondence_dist = c.param(s, "gicp_max_correspondence_dist", 2.0);
    vgicp_voxel_resolution = c.param(s, "vgicp_voxel_resolution", 2.0);
    loop_candidate_buffer_size = c.param(s, "loop_candidate_buffer_size", 100);
    loop_candidate_eval_per_thread = c.param(s, "loop_candidate_eval_per_thread", 2);
    odom_factor_stddev = c.param(s, "odom_factor_stddev", 1e-3);
    loop_factor_stddev = c.param(s, "loop_factor_stddev", 0.1);
    loop_factor_robust_width = c.param(s, "loop_factor_robust_width", 1.0);
    num_threads = c.param(s, "num_threads", 2);
}

struct GlobalMappingPoseGraph::Impl : ScriptedGlobal {};

GlobalMappingPoseGraph::GlobalMappingPoseGraph(const GlobalMappingPoseGraphParams& params)
    : params_(params), impl_(std::make_unique<Impl>()) {}
GlobalMappingPoseGraph::~GlobalMappingPoseGraph() = default;
void GlobalMappingPoseGraph::insert_imu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) {}
void GlobalMappingPoseGraph::insert_submap(const SubMap::Ptr& submap) { impl_->insert(submap); }
void GlobalMappingPoseGraph::optimize() { impl_->optimize("pose graph"); }

}  // namespace varu
