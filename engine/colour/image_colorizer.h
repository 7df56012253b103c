#pragma once
#include <cstdint>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// The prepared colouriser of one extraction. Until scanner cameras are set up
// it has no usable camera: every point comes out 0, 0, 0 and not coloured.
class ImageColorizer {
public:
    struct Stats {
        int64_t total = 0;
        int64_t colored = 0;
        int64_t framesUsed = 0;
        int64_t candidates = 0;
        int64_t rejOcclusion = 0;
        int64_t rejSky = 0;
        int64_t rejDark = 0;
        int64_t rejOutlier = 0;
    };

    virtual ~ImageColorizer() = default;

    // Appends exactly one entry per point, in point order, to each output.
    virtual void colorize(const std::vector<Vec3>& localPoints, double time, std::vector<uint8_t>& outR,
                          std::vector<uint8_t>& outG, std::vector<uint8_t>& outB,
                          std::vector<bool>& outColored);

    const Stats& stats() const { return stats_; }

protected:
    Stats stats_;
};

}  // namespace talvex
