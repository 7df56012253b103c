#pragma once
#include <cstdint>
#include <vector>

namespace talvex {

// What one loop closure did. A new record holds the defaults; closeLoops
// starts from one, the pose-graph optimiser writes gnIterations and finalCost.
struct LoopClosureStats {
    int64_t keyframes = 0;       // graph nodes after the node cap
    int64_t loopCandidates = 0;  // pairs that passed every gate and went to verification
    int64_t loopsVerified = 0;   // loop edges accepted into the graph
    int64_t gnIterations = 0;
    double finalCost = 0;
    std::vector<double> loopResiduals;  // after optimisation, metres, one per loop edge in edge order
    double dbgBestInlier = 0;           // largest inlier fraction met in verification
    double dbgBestResidual = 9.99;      // smallest residual among candidates whose inlier fraction passed
    double dbgMeanKfPoints = 0;         // mean keyframe point count
    int64_t dbgPassInlier = 0;          // candidates whose inlier fraction passed
};

}  // namespace talvex
