#pragma once
#include <cstdint>
#include <vector>

namespace talvex {

struct LoopClosureStats {
    int64_t keyframes = 0;
    int64_t loopCandidates = 0;
    int64_t loopsVerified = 0;
    int64_t gnIterations = 0;
    double finalCost = 0;
    std::vector<double> loopResiduals;
    double dbgBestInlier = 0;
    double dbgBestResidual = 0;
    double dbgMeanKfPoints = 0;
    int64_t dbgPassInlier = 0;
};

}  // namespace talvex
