#pragma once
// Range rasters around a station's head, its tour depth file (RVDP) and the
// reprojection of one photo onto an equirectangular grid.
//
// Equirectangular grid Wg x Hg: pixel (column c, row r) looks at azimuth
// phi = 2 pi (c + 0.5) / Wg - pi and elevation e = pi (0.5 - (r + 0.5) / Hg),
// direction (cos phi cos e, -sin phi cos e, sin e) in world axes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::FixedStationImport {

// Millimetres, row-major from row 0; 0 means no point.
struct RangeRaster {
    int64_t w = 0, h = 0;
    std::vector<uint16_t> mm;
    uint16_t at(int64_t row, int64_t col) const { return mm[size_t(row * w + col)]; }
};

// The nearest point of each cell seen from tw (0.3 to 60 m).
RangeRaster rangeRaster(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t Wg, int64_t Hg);

inline constexpr int64_t kRvdpWidth = 1024, kRvdpHeight = 512;
// "RVDP", width and height (16-bit little-endian), then the 1024 x 512
// raster; false when the raster has another size or the file cannot be
// written (an existing file is then left as it was).
bool writeRVDP(const RangeRaster& raster, const std::string& file);

// Three passes: an empty cell of rows 1 .. h-2 takes the smallest non-zero
// value among its four neighbours (columns wrap) as they were at the pass's
// start.
void fillHoles(RangeRaster& grid);

// min(W, 2048) x half that, filled and hole-filled; W is the panorama width.
RangeRaster workingDepthGrid(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t W);

// 192 x 96 cells of (dx, dy) in pixels of a 1536 x 768 grid.
inline constexpr int64_t kFlowW = 192, kFlowH = 96;
struct FlowField {
    std::vector<float> d;  // dx, dy per cell, row-major
};

// (pixel index a * Wg + i, angle from the optical axis, range in metres,
// red, green, blue) for each grid pixel that the photo sees. Called from
// several threads at once, each time for a pixel of the calling row only.
using PixelConsumer = std::function<void(int64_t, double, double, double, double, double)>;

// Sweeps the Wg x Hg grid: each direction's range from the working grid
// (6 m where empty) gives a world point that is carried into the camera
// (q = C (RwT (rho d)) + t) and sampled in the photo. `lens` has the decoded
// photo's size; rows run in parallel.
void balayer(int64_t Wg, int64_t Hg, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
             const Mat3& C, const Vec3& t, const Mat3& RwT, const RangeRaster& depth, double THETA,
             const FlowField* flow, const PixelConsumer& consumer);

}  // namespace talvex::FixedStationImport
