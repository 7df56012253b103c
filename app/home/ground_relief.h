#pragma once
// The ground seen from above as a shaded relief: lowest points of a coarse
// grid (optionally cleaned by a progressive morphological filter),
// interpolated, stripped of its large-scale trend, shaded from four lights,
// normalised for local contrast and stretched to grey. Cloud x and y in
// metres, rows running toward smaller y.
#include "app/common/cloud_rasters.h"

#include <QFuture>

#include <cstdint>
#include <optional>
#include <vector>

namespace quarlis::app {

struct ReliefRequest {
  std::vector<float> pos;  // x, y, z per point
  int64_t count = 0;
  int maxPx = 4000;
  std::optional<double> gsd;    // absent or not positive: automatic
  std::optional<double> trend;  // metres; 3 when absent
  bool classify = false;
};

// Empty when w or h is 0. Pixels are grey RGBA with alpha 255 where the
// ground is known, all zero elsewhere; "filled" and "range" are set.
using ReliefRecord = RasterRecord;

ReliefRecord groundReliefRaster(const ReliefRequest& request);

// Runs the raster on a copy of the positions on the thread pool.
QFuture<ReliefRecord> groundReliefIsolate(const float* positions, int64_t count);

// Grids are single precision (a 4001 x 3001 output grid is 48 MB a copy);
// sums run in double.
namespace relief {
// Separable mean over (2r + 1)^2, edges repeated.
std::vector<float> boxBlur(const std::vector<float>& values, int nx, int ny, int r);
// Separable min (erode) or max over (2r + 1)^2 clipped at the border; NaN
// cells are ignored and a window of NaN only stays NaN.
std::vector<float> morphSep(const std::vector<float>& values, int nx, int ny, int r, bool erode);
}  // namespace relief

}  // namespace quarlis::app
