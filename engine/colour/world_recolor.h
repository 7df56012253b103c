#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/world_units.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace talvex {

// Wall seconds of one recolouring by stage, summed over its frames: picking
// the candidates, projection with the depth map and its edges, waiting for the
// decoded picture (prefetched ahead on the workers), the per-frame picture
// measures, harmonisation and accumulation, then the colour choice and tone.
struct RecolourProfile {
    double candidates = 0, projection = 0, decoding = 0, accumulation = 0, finishing = 0, total = 0;
};

// Gives every point of a registered world-frame cloud a colour seen in the
// colouriser's camera frames along the trajectory: one pass (photo mode) or
// two (a first estimate, then exposure-harmonised frames checked against it),
// then the colour choice, white balance and tone. Points no frame reaches get
// their intensity grey. Points below onlyFrom get no contribution; frames
// the filter refuses are skipped. Statistics go to the colouriser's lastStats;
// the stage times to `stageTimes` when given.
void recolorWorld(ImageColorizer& colorizer, PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                  double maxRange, int64_t onlyFrom, const std::function<bool(double)>& frameFilter,
                  RecolourProfile* stageTimes = nullptr);

namespace world {

// A frame's harmonisation gain from its sampled brightness and the first
// pass's; none (k = 1, not counted) when nothing was sampled.
std::optional<double> harmonisationGain(double sumImage, double sumPrior, int64_t kept);

// The operator and pole mask of an upright 360 camera over its depth grid:
// cells whose standardised luma barely changes across frames, in the lower
// part of the picture, grouped with horizontal wrap-around; empty for none.
std::vector<uint8_t> staticMask(ImageColorizer::Cam& cam, const DepthGrid& grid);

struct ToneInfo {
    std::array<double, 3> wb{1, 1, 1};
    double lo = 0, hi = 255, gamma = 1, scurve = 0.5;
    double rawSat = 0, curveSat = 0, satTarget = 0.25, factor = 1;
    bool toneOn = false;  // levels and curve applied
    std::array<double, 256> table{};
};

// The choice of a colour per point from the sums, then white balance, tone
// and saturation; the points without colour take their intensity grey.
// Returns the number of coloured points; writes the tone and detail lines.
// afterChoice sees the chosen colours (before white balance and tone) and
// the coloured flags.
int64_t finishColours(PointCloud& cloud, const PointSums& sums, bool anyPhoto, float detailThreshold,
                      const std::string& deviceModel, ToneInfo* info = nullptr,
                      const std::function<void(const PointCloud&, const std::vector<uint8_t>&)>& afterChoice = {});

}  // namespace world
}  // namespace talvex
