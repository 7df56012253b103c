#pragma once
// The pieces of the reprojection metric (ImageColorizer::reprojectionMetric):
// keyframe windows, the brightness fit, the time-offset scan.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvex::metric {

// A camera's frames cut into min(n, 6) windows, each with the frames scored
// to pick its keyframe (at 1/6, 3/6 and 5/6 of the window, when inside).
struct Window {
    int64_t s = 0, e = 0;  // frame indices [s, e)
    std::vector<int64_t> candidates;
};
std::vector<Window> windows(int64_t frames);

// photo ≈ a·cloud + b over the smoothed cells, refitted without the cells
// farther than 60 levels; accepted at a correlation of 0.35 or more.
struct Fit {
    bool accepted = false;
    double a = 0, b = 0, r = 0;
};
Fit fitBrightness(const std::vector<double>& cloud, const std::vector<double>& photo);

// The sharpness and error measures of an accepted keyframe over its
// smoothed cells (photo `p`, cloud `c`, −1 where a cell is not smoothed),
// the cloud mapped through photo ≈ a·cloud + b.
struct Measures {
    double flatSum = 0, detailSum = 0;  // squared residuals
    int64_t flatCells = 0, detailCells = 0, gradientCells = 0;
    double gc2 = 0, gp2 = 0;            // gradient energies, cloud and photo
    double ratio = 0, correlation = 0;  // of the gradients
};
Measures measure(const std::vector<float>& p, const std::vector<float>& c, int64_t gw, int64_t gh, double a, double b);

// r(0), then offsets ±0.02·k s (k = 1 … 6, negative first), the first best kept.
struct OffsetScan {
    double r0 = -1, bestDt = 0, bestR = -1;
};
OffsetScan scanOffsets(const std::function<double(double)>& corrAt);

// The element at index count div 2 of the sorted offsets (0 for none).
double medianOffset(std::vector<double> offsets);

}  // namespace talvex::metric
