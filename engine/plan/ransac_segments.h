#pragma once
#include <cstdint>
#include <vector>

#include "engine/plan/plan_elements.h"

namespace talvex::Plan2D {

struct RansacParams {
    float distanceThreshold = 0.07f;
    float gapThreshold = 0.35f;
    float minSegmentLength = 0.5f;
    int minInliers = 12;
    int maxLines = 0;  // below 1: chosen from the point count
    float minOccupancy = 0.3f;
    float minFullFrac = 0;
    float cell = 0.05f;
};

// The search's 64-bit generator (Knuth's MMIX constants), restarted per call.
struct SegmentRng {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t draw(uint64_t m) {
        state = state * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
        return state % (m ? m : 1);
    }
};

// Straight wall pieces among wall cells by sequential RANSAC, in the order
// found. `full` counts as all true when its length differs from `points`.
std::vector<Seg> ransacSegments(const std::vector<Vec2>& points, const std::vector<bool>& full,
                                const RansacParams& params = {});

// Length-weighted main wall direction modulo 90 degrees, in [-pi/4, pi/4].
float dominantAngle(const std::vector<Seg>& segments);

}  // namespace talvex::Plan2D
