#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/loop/keyframe.h"
#include "engine/odometry/loop/loop_closure_stats.h"

namespace talvex {

// A relative-pose constraint: the expected value of inverse(T_a) o T_b.
// Residual components 0-2 are rotational, 3-5 translational, everywhere.
struct PoseGraphEdge {
    int64_t a = 0;
    int64_t b = 0;
    SE3 measurement;
    double infoRot = 0;    // weight of each rotational residual component
    double infoTrans = 0;  // weight of each translational residual component
    bool isLoop = false;   // the optimiser treats both kinds alike
};

using Residual6 = std::array<double, 6>;
using Jacobian6 = std::array<double, 36>;  // row by row: J[m][c] at 6 m + c

// How the normal equations are solved. Both give the same steps: Sparse
// factors them with a fill-reducing ordering (cost grows about linearly with
// the nodes of a pose graph), Dense factors the full matrix (cubic).
enum class PoseGraphSolver { Sparse, Dense };

// Damped Gauss-Newton over the node poses with numerically differentiated
// residuals, Huber down-weighting and a strong prior pinning node 0.
class PoseGraph {
public:
    std::vector<SE3> nodes;  // world frame
    std::vector<PoseGraphEdge> edges;

    void addNode(const SE3& pose) { nodes.push_back(pose); }
    void addEdge(const PoseGraphEdge& edge) { edges.push_back(edge); }

    // The optimised node poses (nodes is not written). Writes gnIterations and
    // finalCost of `stats` after every successful solve; with fewer than two
    // nodes, no edge or maxIters <= 0 the nodes come back and stats is untouched.
    // Every edge must name valid nodes.
    std::vector<SE3> optimize(int64_t maxIters, double huberDelta, LoopClosureStats& stats,
                              PoseGraphSolver solver = PoseGraphSolver::Sparse) const;
};

// r = (log of E's rotation, E's translation) with E = inverse(M) o inverse(Ta) o Tb.
Residual6 edgeResidual(const SE3& measurement, const SE3& a, const SE3& b);

// Forward-difference Jacobian (step 1e-6, left perturbation) of the edge
// residual with respect to node a (wrtA) or node b; `base` is the residual at
// the unperturbed poses.
Jacobian6 numJacobian(const SE3& measurement, const SE3& a, const SE3& b, bool wrtA, const Residual6& base);

// Moves every pose of the run by the correction of its keyframes:
// C_i = corrected_i o inverse(odomPose_i), the first keyframe's before it, the
// last one's after it, and in between the correction of the keyframe segment
// (chosen by pose index) interpolated by time. `corrected` holds at least one
// pose per keyframe; `poseTimes` at least one time per pose.
std::vector<SE3> repropagate(const std::vector<Keyframe>& keyframes, const std::vector<SE3>& corrected,
                             const std::vector<SE3>& poses, const std::vector<double>& poseTimes);

}  // namespace talvex
