#pragma once
// How far an extracted cloud's colours lie from the simulator's albedo.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "testing/scansim/albedo.h"
#include "testing/trajectory_eval.h"

namespace quarlis::testing {

struct ColourFigures {
    int64_t compared = 0;  // coloured points on the scene, 10 cm or more from an albedo edge
    double gain = 1;       // fitted onto the albedo (1 when not fitted)
    double median = 0;     // levels, mean over the channels
    double mean = 0;       // levels
    double within20 = 0;   // share within 20 levels
};

// The cloud's frame onto the world: its first trajectory pose onto the truth
// at that time.
inline talvex::SE3 cloudToWorld(const std::vector<TimedPose>& truth, double firstTime, const talvex::SE3& firstPose) {
    auto t = std::lower_bound(truth.begin(), truth.end(), firstTime,
                              [](const auto& p, double time) { return p.time < time; });
    return t->pose.compose(firstPose.inverse());
}

// Every point whose colour is not its grey intensity (the odometry's colour
// for points no camera saw), only those flagged in `only` when given, against
// the albedo where it lies; with `fitGain`, one global gain first (the world
// recolouring harmonises exposures and tones).
inline ColourFigures colourFigures(const talvex::PointCloud& cloud, const talvex::SE3& toWorld,
                                   const quarlis::scansim::Scene& scene, bool fitGain,
                                   const std::vector<bool>* only = nullptr) {
    std::vector<std::array<double, 6>> pairs;
    for (size_t i = 0; i < cloud.x.size(); ++i) {
        if (only && !(*only)[i]) continue;
        const uint8_t r = cloud.red[i], g = cloud.green[i], b = cloud.blue[i];
        if (r == g && g == b && (cloud.intensity.empty() || r == cloud.intensity[i])) continue;
        const auto a = quarlis::scansim::albedoAt(scene, toWorld.apply(talvex::Vec3(cloud.x[i], cloud.y[i], cloud.z[i])),
                                                  0.06);
        if (!a || a->edgeDistance < 0.10) continue;
        pairs.push_back({double(r), double(g), double(b), double(a->rgb[0]), double(a->rgb[1]), double(a->rgb[2])});
    }
    ColourFigures f;
    f.compared = int64_t(pairs.size());
    if (pairs.empty()) return f;
    if (fitGain) {
        double num = 0, den = 0;
        for (const auto& p : pairs)
            for (size_t c = 0; c < 3; ++c) {
                num += p[c] * p[c + 3];
                den += p[c] * p[c];
            }
        f.gain = den > 0 ? num / den : 1;
    }
    std::vector<double> errors;
    for (const auto& p : pairs) {
        double e = 0;
        for (size_t c = 0; c < 3; ++c) e += std::fabs((fitGain ? std::min(255.0, p[c] * f.gain) : p[c]) - p[c + 3]);
        errors.push_back(e / 3);
    }
    for (double e : errors) f.mean += e / double(errors.size());
    f.within20 = double(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 20; })) /
                 double(errors.size());
    std::nth_element(errors.begin(), errors.begin() + ptrdiff_t(errors.size() / 2), errors.end());
    f.median = errors[errors.size() / 2];
    return f;
}

}  // namespace quarlis::testing
