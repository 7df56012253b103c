/*
 * Closes loops at the end of an odometry run. closeLoops thins the keyframes to graph nodes,
 * chains neighbours with odometry edges, passes the node pairs through cheap gates and sends the
 * survivors to verify, whose accepted ICP poses become loop edges. The optimised nodes then
 * correct the poses of the whole run; with no accepted loop the input poses come back.
 * KeyframeCollector gathers keyframes while the run goes on and hands them to closeLoops, so a
 * keyframe added after that call has no effect on its result.
 */
#include "engine/odometry/loop/loop_closure.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/env.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "engine/odometry/icp/voxel_hash_map.h"
#include "engine/odometry/loop/keyframe_dump.h"
#include "engine/odometry/loop/pose_graph.h"
#include "engine/odometry/loop/switches.h"

namespace talvex {

namespace {

constexpr int64_t kDefaultMaxNodes = 600;
constexpr int64_t kMaxLoopsPerKeyframe = 3;
constexpr size_t kMinVerifyPoints = 51;
constexpr double kMaxCorrectionRot = 0.5;    // rad, between the odometry guess and ICP
constexpr double kMaxCorrectionTrans = 3.0;  // m

// 0 or below: no cap.
int64_t maxNodes() {
    if (auto v = getEnv("DODUZ_PG_MAXNODES"))
        if (auto n = loopswitch::integer(*v)) return *n;
    return kDefaultMaxNodes;
}

// The graph nodes: every stride-th keyframe and the last one.
std::vector<Keyframe> capNodes(const std::vector<Keyframe>& keyframes, int64_t cap, int64_t strideSetting) {
    const int64_t n = int64_t(keyframes.size());
    int64_t stride = strideSetting;
    if (cap > 0 && n > cap) {
        // Rounds up, so that at most cap nodes are picked before the last keyframe is added: 1000
        // keyframes with cap 600 give stride 2, indices 0 to 998, and with the last one 501 nodes.
        stride = (n + cap - 1) / cap;
        if (strideSetting > 0) stride = std::max(stride, strideSetting);
    }
    if (stride <= 1) return keyframes;
    std::vector<Keyframe> kept;
    for (int64_t i = 0; i < n; i += stride) {
        kept.push_back(keyframes[size_t(i)]);
        if (i > n - 1 - stride) break;  // the next index would pass the end (or overflow)
    }
    // Compares pose indices so that the last keyframe is not added twice: 601 keyframes at stride
    // 2 already end on index 600. The list must not be empty here, which closeLoops checks before
    // calling.
    if (kept.back().poseIndex != keyframes.back().poseIndex) kept.push_back(keyframes.back());
    return kept;
}

struct Verification {
    bool accepted = false;
    double inlierFrac = 0;
    double residual = 9.99;
    SE3 pose;
    int64_t numCorr = 0;
};

Verification verify(const Keyframe& ki, const Keyframe& kj, const LidarOdometryConfig& config) {
    Verification v;
    if (ki.points.size() < kMinVerifyPoints || kj.points.size() < kMinVerifyPoints) return v;
    VoxelHashMap map(config.kfVoxel, 20);
    map.insert(ki.points);
    LidarOdometryConfig icp = config;
    icp.maxCorrDistance = config.loopCorrDistance;
    // Pose of kj in the frame of ki according to odometry; ICP starts from it and returns its own
    // estimate of the same pose.
    const SE3 guess = ki.odomPose.inverse().compose(kj.odomPose);
    const IcpResult reg = LidarOdometry::icpAgainst(map, kj.points, guess, icp);
    v.pose = reg.pose;
    v.numCorr = reg.numCorr;
    v.residual = reg.residual;
    v.inlierFrac = double(reg.numCorr) / double(kj.points.size());
    // What ICP changed relative to the guess. Too large a change is rejected even with good
    // overlap: from an identity guess, a shift of 2.9 m passes and 3.5 m does not.
    const SE3 D = guess.inverse().compose(reg.pose);
    const double rot = norm(logSO3(D.R));
    // Written so that any NaN rejects.
    v.accepted = std::isfinite(reg.pose.t.x) && std::isfinite(reg.pose.t.y) && std::isfinite(reg.pose.t.z) &&
                 v.inlierFrac >= config.loopMinInlierFrac && v.residual <= config.loopMaxResidual &&
                 rot <= kMaxCorrectionRot && norm(D.t) <= kMaxCorrectionTrans;
    return v;
}

class KeyframeCollector : public LoopClosureLink {
public:
    void addKeyframe(int64_t poseIndex, double time, const SE3& pose, const std::deque<KeyframeSweep>& window,
                     const LidarOdometryConfig& config) override {
        keyframes_.push_back(buildKeyframe(poseIndex, time, pose, window, config.kfVoxel));
    }

    std::pair<std::vector<SE3>, LoopClosureStats> closeLoops(const std::vector<SE3>& poses,
                                                             const std::vector<double>& poseTimes,
                                                             const LidarOdometryConfig& config) override {
        LoopClosureResult r = talvex::closeLoops(keyframes_, poses, poseTimes, config);
        return {std::move(r.poses), std::move(r.stats)};
    }

private:
    std::vector<Keyframe> keyframes_;
};

}  // namespace

LoopClosureResult closeLoops(const std::vector<Keyframe>& allKeyframes, const std::vector<SE3>& poses,
                             const std::vector<double>& poseTimes, const LidarOdometryConfig& config) {
    // Comes before thinning and every early return, so the dump gets the full input, even that of
    // an empty run.
    if (auto path = getEnv("DODUZ_DUMP_KF")) dumpKeyframes(*path, allKeyframes, poses, poseTimes);

    LoopClosureResult result;
    result.poses = poses;
    LoopClosureStats& stats = result.stats;
    if (allKeyframes.empty()) return result;

    const std::vector<Keyframe> kf = capNodes(allKeyframes, maxNodes(), config.pgKeyframeStride);
    const size_t m = kf.size();
    stats.keyframes = int64_t(m);
    if (m < 3) return result;

    std::vector<double> arc(m, 0.0);
    for (size_t k = 1; k < m; ++k) arc[k] = arc[k - 1] + norm(kf[k].odomPose.t - kf[k - 1].odomPose.t);

    PoseGraph graph;
    for (const Keyframe& k : kf) graph.addNode(k.odomPose);
    for (size_t k = 1; k < m; ++k)
        graph.addEdge({int64_t(k - 1), int64_t(k), kf[k - 1].odomPose.inverse().compose(kf[k].odomPose),
                       config.pgOdomInfo, config.pgOdomInfo, false});

    std::vector<int64_t> loops(m, 0);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = i + 1; j < m; ++j) {
            // The gap counts nodes after thinning: at stride 2, a gap of 20 spans 40 original
            // keyframes.
            if (int64_t(j - i) < config.minKeyframeGap) continue;
            if (arc[j] - arc[i] < config.minLoopArc) continue;
            const Vec3& ti = kf[i].odomPose.t;
            const Vec3& tj = kf[j].odomPose.t;
            if (std::fabs(ti.z - tj.z) > config.loopMaxDeltaZ) continue;
            if (norm(ti - tj) > config.loopRadius) continue;
            if (descriptorDistance(kf[i].descriptor, kf[j].descriptor) > config.descMaxDist) continue;
            // Only accepted loops fill the quota, and a pair with a full end is not counted as a
            // candidate. Scan order decides who wins: among five matching keyframes, 0 to 3 pair
            // up fully and 4 gets no loop.
            if (loops[i] >= kMaxLoopsPerKeyframe || loops[j] >= kMaxLoopsPerKeyframe) continue;

            ++stats.loopCandidates;
            const Verification v = verify(kf[i], kf[j], config);
            if (v.accepted) {
                // More correspondences give a stronger edge, within limits: 400 give half of
                // pgLoopInfo, 100 would give 0.125 but are raised to 0.3, and 800 or more give the
                // full value.
                const double weight = config.pgLoopInfo * std::clamp(double(v.numCorr) / 800.0, 0.3, 1.0);
                graph.addEdge({int64_t(i), int64_t(j), v.pose, weight, weight, true});
                ++loops[i];
                ++loops[j];
                ++stats.loopsVerified;
            }
            // Taken from rejected candidates too, so these figures show how close a run without
            // loops came to one.
            if (v.inlierFrac > stats.dbgBestInlier) stats.dbgBestInlier = v.inlierFrac;
            if (v.inlierFrac >= config.loopMinInlierFrac) {
                ++stats.dbgPassInlier;
                if (v.residual < stats.dbgBestResidual) stats.dbgBestResidual = v.residual;
            }
        }
    }

    double pointSum = 0;
    for (const Keyframe& k : kf) pointSum += double(k.points.size());
    stats.dbgMeanKfPoints = pointSum / double(m);
    if (stats.loopsVerified == 0) return result;

    const std::vector<SE3> N = graph.optimize(config.pgMaxIters, config.pgHuberDelta, stats);
    for (const PoseGraphEdge& e : graph.edges) {
        if (!e.isLoop) continue;
        const SE3 err = e.measurement.inverse().compose(N[size_t(e.a)].inverse().compose(N[size_t(e.b)]));
        stats.loopResiduals.push_back(norm(err.t));
    }
    // N matches the thinned list kf index by index, so allKeyframes cannot take its place here.
    result.poses = repropagate(kf, N, poses, poseTimes);
    return result;
}

std::shared_ptr<LoopClosureLink> makeLoopClosureLink() { return std::make_shared<KeyframeCollector>(); }

}  // namespace talvex
