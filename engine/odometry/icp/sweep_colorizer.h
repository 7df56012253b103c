#pragma once
#include <cstdint>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// The colour stage an odometry hands each sweep to while it builds its cloud.
// The colour subsystem implements it (ImageColorizer); the odometry knows only
// this, so it stands below colour.
class SweepColorizer {
public:
    virtual ~SweepColorizer() = default;
    // Appends exactly one entry per point (sensor frame), in point order, to
    // each output: the point's colour at `time` and whether it got one.
    virtual void colorize(const std::vector<Vec3>& localPoints, double time, std::vector<uint8_t>& outR,
                          std::vector<uint8_t>& outG, std::vector<uint8_t>& outB,
                          std::vector<bool>& outColored) = 0;
};

}  // namespace talvex
