#pragma once
// The 360 camera's mount rotation without a target: a levelled prior from the
// trajectory and the heading measured by comparing each panorama's edges with
// a depth render of the cloud.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::External360 {

// A stitched panorama on the scan's clock.
using Panorama = ImageColorizer::Picture;

// The trajectory pose nearest in time (the later one on a tie). Not empty.
const SE3& nearestPose(std::span<const TrajPose> trajectory, double t);

// The pixel index of world point q in a W x H panorama taken from `pose` by a
// camera mounted at (rcl, tl) (camera +y the top row, +z the middle column),
// or none outside the picture; `dist` receives |q - centre|.
std::optional<int64_t> panoramaPixel(const SE3& pose, const Mat3& rcl, const Vec3& tl, const Vec3& q, int64_t W,
                                     int64_t H, double* dist = nullptr);
// The same with the camera centre and R_pose * rcl computed once per frame.
std::optional<int64_t> panoramaPixelFrom(const Vec3& centre, const Mat3& worldFromCamera, const Vec3& q, int64_t W,
                                         int64_t H, double* dist = nullptr);

// Grey (0.299 R + 0.587 G + 0.114 B, truncated) of pixel (step x, step y) of a
// decoded picture, floor(w / step) x floor(h / step).
struct GreyImage {
    std::vector<uint8_t> g;
    int64_t w = 0, h = 0;
};
GreyImage greyDownscaled(const ImageColorizer::Decoded& picture, int64_t step);

// A camera upright on the scanner: its y axis the mean world-up seen from the
// body at the frame times, its z axis the body's x axis levelled.
Mat3 levelPrior(std::span<const Panorama> frames, std::span<const TrajPose> trajectory);

struct CapMeasure {
    double capDeg = 0;         // photographs lie this far further along the azimuth than the renders
    double dispersionDeg = 0;  // weighted RMS of the agreeing headings about capDeg
    int64_t agree = 0;
    int64_t sharp = 0;
    int64_t tested = 0;
    double peakDirect = 0;
    double peakMirror = 0;
};

// None with 10 000 cloud points or fewer, fewer than 3 frames or no
// trajectory. Writes debug PGMs to DODUZ_360_DEBUG_DIR when set.
std::optional<CapMeasure> measureCap(const Mat3& rcl0, const Vec3& tl0, std::span<const Panorama> frames,
                                     const PointCloud& cloud, std::span<const TrajPose> trajectory, int64_t panoramas);

// The heading most panoramas agree on from (heading in degrees, peak) pairs:
// peaks of 0.35 or more vote for every whole degree within 20 degrees.
CapMeasure voteHeadings(std::span<const std::pair<double, double>> headings, int64_t tested, double directSum,
                        double mirrorSum);

// 3 x 3 integer mean of the interior, the border kept.
std::vector<uint8_t> blur3(const std::vector<uint8_t>& img, int64_t w, int64_t h);
// Per column, the strong edges of the upper half, less their mean.
std::vector<double> edgeProfile(const std::vector<uint8_t>& img, int64_t w, int64_t h);

struct CircularShift {
    double shift = 0;  // a[i] matches b[i - shift], sub-sample
    double peak = 0;   // normalised correlation there
};
std::optional<CircularShift> circularShift(std::span<const double> a, std::span<const double> b);

}  // namespace talvex::External360
