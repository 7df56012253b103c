/*
 * Copies the figures left in the stores into arrays of doubles that the caller owns. No capacity
 * is passed, so each array must hold every slot its function writes, and the slot order is part of
 * the C contract. Where a store can be empty, the function returns 0 and leaves the array
 * untouched.
 */
#include <cmath>

#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "talvex.h"

using namespace talvex;

namespace {
constexpr double kDegPerRad = 57.29577951308232;
}

extern "C" {

// Needs five slots. The bias is scaled from radians to degrees: 0.01 on z comes out as about
// 0.573.
int32_t doduz_odo_info(double* out) {
    const OdoStats s = OdoStatStore::get();
    out[0] = double(s.rejected);
    out[1] = s.bias.z * kDegPerRad;
    out[2] = norm(s.bias) * kDegPerRad;
    out[3] = double(s.inertial);
    out[4] = s.minRatio;
    return 1;
}

int32_t doduz_slam_info(double* out) {
    const SlamDiag s = SlamDiagStore::get();
    out[0] = s.usedVaru ? 1.0 : 0.0;
    out[1] = s.fallback ? 1.0 : 0.0;
    out[2] = s.matchedFrac;
    return 1;
}

// Needs nine slots; counts are widened to double to share the array with the real-valued figures.
int32_t doduz_loop_info(double* out) {
    auto s = LoopStatStore::get();
    if (!s) return 0;
    out[0] = double(s->keyframes);
    out[1] = double(s->loopCandidates);
    out[2] = double(s->loopsVerified);
    out[3] = double(s->gnIterations);
    out[4] = s->finalCost;
    out[5] = s->dbgBestInlier;
    out[6] = s->dbgBestResidual;
    out[7] = s->dbgMeanKfPoints;
    out[8] = double(s->dbgPassInlier);
    return 1;
}

int32_t doduz_color_info(double* out) {
    auto s = ColorStatStore::get();
    if (!s) return 0;
    out[0] = s->pctColored();
    out[1] = double(s->colored);
    out[2] = double(s->total);
    out[3] = double(s->framesUsed);
    out[4] = double(s->candidates);
    out[5] = double(s->rejOcclusion);
    out[6] = double(s->rejSky);
    out[7] = double(s->rejDark);
    out[8] = double(s->rejOutlier);
    return 1;
}

// An empty or unlisted name gives 0.
int32_t doduz_slam_choice(void) {
    const std::string v = SlamChoixStore::get().first;
    if (v == "varu") return 1;
    if (v == "trelk") return 2;
    if (v == "historique") return 3;
    return 0;
}

double doduz_clock_offset_days(void) { return lastClockOffsetDays(); }

}  // extern "C"
