#include "platform/varu/global_mapping.h"

#include <Eigen/Eigenvalues>

#include <unordered_set>
#include <vector>

#include <map>
#include <random>

#include "platform/varu/global_config.h"
#include "platform/varu/knn.h"
#include "platform/varu/pose_graph.h"
#include "platform/varu/sampling.h"
#include "platform/varu/logging.h"
#include "platform/varu/scripted.h"

namespace varu {

namespace {

// How far a verified registration may move a sub-map from where the odometry
// put it: a fixed part and a share of the path travelled between the two.
constexpr double kLoopShift = 0.1, kLoopDrift = 0.02;                  // metres, per metre
constexpr double kLoopTurn = 0.035, kLoopTurnDrift = 0.002;            // radians, per metre
// Nor tilt it against the other: both stand on the gravity the odometry
// observes throughout, to a fraction of a degree. A registration that tilts
// one (on a corridor's short overlap, the floor's far points thin) slid.
constexpr double kLoopTilt = 0.01;  // radians about a horizontal axis
// Along a corridor's overlap a registration holds its axis on the guess and
// the few surfaces facing it; when it also holds a turn or the other
// translations by less than one full correspondence's worth, the pose it
// gives there is the guess's and what the rest of it dragged.
constexpr double kLoopMinInformation = 1.0;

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

// The real back ends. Sub-map origins are the graph's nodes, chained by
// odometry factors (the relative pose the odometry gave consecutive origins).
// Extra factors come from registering sub-maps: the pose-graph back end looks
// for loop candidates far along the path but near in space and keeps those
// whose registration holds enough inliers; the dense back end registers every
// pair of sub-maps whose voxels overlap enough. Candidates are all evaluated
// inside optimize(), in a fixed order, so the result never depends on timing
// or on the worker count.
class RealGlobal {
public:
    struct Settings {
        bool enable_optimization = true;
        bool dense = false;
        double min_travel_dist = 50, max_neighbor_dist = 5, min_inlier_fraction = 0.5;
        double max_overlap_dist = 100, min_overlap = 0.2, overlap_voxel = 0.5;
        size_t subsample_target = 10000;
        double subsample_rate = 0.1;
        RegistrationSettings registration;
        size_t candidate_buffer = 100;
        int eval_per_thread = 2;
        double odom_stddev = 1e-3, loop_stddev = 0.1, loop_robust = 1.0;
        bool dogleg = false;  // the solver's trust region: dog leg, else Levenberg-Marquardt
        int num_threads = 2;
    };
    explicit RealGlobal(const Settings& s) : s_(s) {}

    void insert(const SubMap::Ptr& m) {
        if (!submaps_.empty()) {
            const auto& prev = submaps_.back();
            travelled_.push_back(travelled_.back() +
                                 (m->T_world_origin.translation() - prev->T_world_origin.translation()).norm());
            PoseGraphFactor f;
            f.i = int(submaps_.size()) - 1;
            f.j = int(submaps_.size());
            f.T_i_j = prev->T_world_origin.inverse() * m->T_world_origin;
            f.stddev = s_.odom_stddev;
            factors_.push_back(f);
        } else {
            travelled_.push_back(0);
        }
        submaps_.push_back(m);
        findCandidates(int(submaps_.size()) - 1);
        // A full buffer is evaluated at once: the origins do not change before
        // optimize(), so the factors are the same as when evaluated there.
        if (pending_.size() >= s_.candidate_buffer) evaluate();
    }

    void optimize(const char* name) {
        evaluate();
        if (!s_.enable_optimization) return;
        std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> poses;
        for (const auto& m : submaps_) poses.push_back(m->T_world_origin);
        // The odometry chain first, then the registrations in the order they were found.
        std::vector<PoseGraphFactor> factors = factors_;
        factors.insert(factors.end(), loopFactors_.begin(), loopFactors_.end());
        optimize_pose_graph(poses, factors, s_.num_threads, s_.dogleg);
        for (size_t i = 0; i < submaps_.size(); ++i) submaps_[i]->T_world_origin = poses[i];
        logger()->info("{} : {} sous-cartes, {} facteurs dont {} de recalage", name, submaps_.size(),
                       factors_.size() + loopFactors_.size(), loopFactors_.size());
    }

private:
    struct Candidate {
        int i, j;
    };

    void findCandidates(int j) {
        const auto& mj = submaps_[size_t(j)];
        if (!mj->frame) return;
        for (int i = 0; i < j; ++i) {
            const auto& mi = submaps_[size_t(i)];
            if (!mi->frame) continue;
            const double dist = (mi->T_world_origin.translation() - mj->T_world_origin.translation()).norm();
            if (s_.dense) {
                if (dist > s_.max_overlap_dist) continue;
                if (overlap(*mi, *mj) < s_.min_overlap) continue;
            } else {
                if (travelled_[size_t(j)] - travelled_[size_t(i)] < s_.min_travel_dist) continue;
                if (dist > s_.max_neighbor_dist) continue;
            }
            pending_.push_back({i, j});
        }
    }

    double overlap(const SubMap& a, const SubMap& b) const {
        const double inv = 1.0 / s_.overlap_voxel;
        std::unordered_set<uint64_t> occupied;
        for (const auto& p : a.frame->points) occupied.insert(gtsam_points::voxel_key(p.head<3>(), inv));
        const Eigen::Isometry3d T = a.T_world_origin.inverse() * b.T_world_origin;
        size_t in = 0;
        for (const auto& p : b.frame->points)
            if (occupied.count(gtsam_points::voxel_key(T * Eigen::Vector3d(p.head<3>()), inv))) ++in;
        return b.frame->size() ? double(in) / double(b.frame->size()) : 0.0;
    }

    void evaluate() {
        if (pending_.empty()) return;
        std::vector<Candidate> batch;
        batch.swap(pending_);
        std::vector<RegistrationResult, Eigen::aligned_allocator<RegistrationResult>> results(batch.size());
        // Each worker takes loop_candidate_eval_per_thread candidates at a time;
        // each candidate's sampling has its own generator, seeded by its pair.
        const size_t per = size_t(std::max(1, s_.eval_per_thread));
        const size_t groups = (batch.size() + per - 1) / per;
        parallel_tasks(groups, s_.num_threads, [&](size_t g) {
            for (size_t c = g * per; c < std::min(batch.size(), (g + 1) * per); ++c) {
                const auto& mi = *submaps_[size_t(batch[c].i)];
                const auto& mj = *submaps_[size_t(batch[c].j)];
                std::mt19937 mt(uint32_t(batch[c].i * 7919 + batch[c].j));
                const double rate = std::min(
                    s_.subsample_rate, double(s_.subsample_target) / double(std::max<size_t>(1, mj.frame->size())));
                auto source = gtsam_points::random_sampling(mj.frame, s_.dense ? s_.subsample_rate : std::max(rate, s_.subsample_rate), mt);
                const Eigen::Isometry3d guess = mi.T_world_origin.inverse() * mj.T_world_origin;
                results[c] = register_clouds(*mi.frame, *source, guess, s_.registration);
            }
        }, 1);
        for (size_t c = 0; c < batch.size(); ++c) {
            const auto& r = results[c];
            logger()->debug("candidat {}-{} : inliers {:.2f}", batch[c].i, batch[c].j, r.inlier_fraction);
            if (r.inlier_fraction < s_.min_inlier_fraction) continue;
            // The odometry drifts little: a registration that moves far from it
            // slid along the scene or onto another surface.
            const Eigen::Isometry3d guess =
                submaps_[size_t(batch[c].i)]->T_world_origin.inverse() * submaps_[size_t(batch[c].j)]->T_world_origin;
            const Eigen::Isometry3d moved = guess.inverse() * r.T_target_source;
            const double along = std::abs(travelled_[size_t(batch[c].j)] - travelled_[size_t(batch[c].i)]);
            if (r.weak_axes > 0) {
                Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> turns, shifts;
                turns.computeDirect(r.information.topLeftCorner<3, 3>());
                shifts.computeDirect(r.information.bottomRightCorner<3, 3>());
                if (turns.eigenvalues()[0] < kLoopMinInformation ||
                    shifts.eigenvalues()[r.weak_axes] < kLoopMinInformation) {
                    logger()->debug("candidat {}-{} écarté : recalage mal conditionné", batch[c].i, batch[c].j);
                    continue;
                }
            }
            // The turn in the world frame: its horizontal part tilts.
            const Eigen::Matrix3d& Ri = submaps_[size_t(batch[c].i)]->T_world_origin.linear();
            const Eigen::AngleAxisd turn(Ri * moved.linear() * Ri.transpose());
            const Eigen::Vector3d turnVector = turn.angle() * turn.axis();
            if (moved.translation().norm() > kLoopShift + kLoopDrift * along ||
                turn.angle() > kLoopTurn + kLoopTurnDrift * along || turnVector.head<2>().norm() > kLoopTilt) {
                logger()->debug("candidat {}-{} écarté : trop loin de l'odométrie", batch[c].i, batch[c].j);
                continue;
            }
            PoseGraphFactor f;
            f.i = batch[c].i;
            f.j = batch[c].j;
            f.T_i_j = r.T_target_source;
            f.stddev = s_.loop_stddev;
            f.robust_width = s_.loop_robust;
            loopFactors_.push_back(f);
        }
    }

    Settings s_;
    std::vector<SubMap::Ptr> submaps_;
    std::vector<double> travelled_;
    std::vector<PoseGraphFactor> factors_, loopFactors_;  // odometry, registrations
    std::vector<Candidate> pending_;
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

struct GlobalMapping::Impl {
    std::unique_ptr<ScriptedGlobal> scripted;
    std::unique_ptr<RealGlobal> real;
};

GlobalMapping::GlobalMapping(const GlobalMappingParams& params) : params_(params), impl_(std::make_unique<Impl>()) {
    if (scripted::current()) {
        impl_->scripted = std::make_unique<ScriptedGlobal>();
        return;
    }
    RealGlobal::Settings s;
    s.dense = true;
    s.enable_optimization = params.enable_optimization;
    s.max_overlap_dist = params.max_implicit_loop_distance;
    s.min_overlap = params.min_implicit_loop_overlap;
    s.overlap_voxel = params.submap_voxel_resolution;
    s.subsample_rate = params.randomsampling_rate;
    s.min_inlier_fraction = params.min_implicit_loop_overlap;
    s.registration.coarse_resolution = params.submap_voxel_resolution;
    s.registration.coarse_levels = params.submap_voxelmap_levels;
    s.registration.coarse_scaling = params.submap_voxelmap_scaling_factor;
    s.registration.max_correspondence_dist = params.submap_voxel_resolution;
    // Consecutive sub-maps are registered too; the odometry chain is a weak prior beside them.
    s.odom_stddev = 0.05;
    s.loop_stddev = 0.02;
    s.loop_robust = 1.0;
    s.dogleg = params.use_isam2_dogleg;
    s.num_threads = params.num_threads;
    impl_->real = std::make_unique<RealGlobal>(s);
}
GlobalMapping::~GlobalMapping() = default;
void GlobalMapping::insert_imu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) {}
void GlobalMapping::insert_submap(const SubMap::Ptr& submap) {
    if (impl_->scripted) return impl_->scripted->insert(submap);
    impl_->real->insert(submap);
}
void GlobalMapping::optimize() {
    if (impl_->scripted) return impl_->scripted->optimize("global mapping");
    impl_->real->optimize("global mapping");
}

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

struct GlobalMappingPoseGraph::Impl {
    std::unique_ptr<ScriptedGlobal> scripted;
    std::unique_ptr<RealGlobal> real;
};

GlobalMappingPoseGraph::GlobalMappingPoseGraph(const GlobalMappingPoseGraphParams& params)
    : params_(params), impl_(std::make_unique<Impl>()) {
    if (scripted::current()) {
        impl_->scripted = std::make_unique<ScriptedGlobal>();
        return;
    }
    RealGlobal::Settings s;
    s.enable_optimization = params.enable_optimization;
    s.min_travel_dist = params.min_travel_dist;
    s.max_neighbor_dist = params.max_neighbor_dist;
    s.min_inlier_fraction = params.min_inliear_fraction;
    s.subsample_target = size_t(std::max(1, params.subsample_target));
    s.subsample_rate = params.subsample_rate;
    s.registration.coarse_resolution = params.vgicp_voxel_resolution;
    s.registration.max_correspondence_dist = params.gicp_max_correspondence_dist;
    s.candidate_buffer = size_t(std::max(1, params.loop_candidate_buffer_size));
    s.eval_per_thread = params.loop_candidate_eval_per_thread;
    s.odom_stddev = params.odom_factor_stddev;
    s.loop_stddev = params.loop_factor_stddev;
    s.loop_robust = params.loop_factor_robust_width;
    s.num_threads = params.num_threads;
    impl_->real = std::make_unique<RealGlobal>(s);
}
GlobalMappingPoseGraph::~GlobalMappingPoseGraph() = default;
void GlobalMappingPoseGraph::insert_imu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) {}
void GlobalMappingPoseGraph::insert_submap(const SubMap::Ptr& submap) {
    if (impl_->scripted) return impl_->scripted->insert(submap);
    impl_->real->insert(submap);
}
void GlobalMappingPoseGraph::optimize() {
    if (impl_->scripted) return impl_->scripted->optimize("pose graph");
    impl_->real->optimize("pose graph");
}

}  // namespace varu
