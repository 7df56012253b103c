#pragma once
// Colour rasters of a cloud for the plan editor: the ortho (the highest point
// of a height band seen from above, in the plan frame) and the vertical
// section along a line (the point nearest the cutting plane seen face-on).
// Pure functions over plain buffers, run by one-shot workers on copies of
// the cloud's arrays.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlis::app {

// What every cloud raster hands back. Pixels row by row from the top, RGBA;
// alpha 0 is no data. Empty when w or h is 0.
struct RasterRecord {
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  double gsd = 0;            // metres per pixel, along both axes
  double minX = 0, maxY = 0;  // left edge of column 0, top edge of row 0 (not for sections)
  double len = 0;            // sections: the line's length, metres
  double filled = 0;         // ground relief: share of coarse cells holding ground
  double range = 0;          // ground relief: 98th minus 2nd percentile of the local relief, metres
  bool empty() const { return w == 0 || h == 0; }
};

struct OrthoRequest {
  std::vector<float> pos;    // x, y, z per point
  std::vector<uint8_t> col;  // r, g, b per point; shorter than the points: grey
  int64_t count = 0;
  double angle = 0;          // the level's plan angle
  double theta = 0;          // the editor's turn of the cloud, about (cx, cy)
  double cx = 0, cy = 0;
  double zLo = 0, zHi = 0;   // band, both ends included
  int maxPx = 2200;          // pixels along the longer side at most
  int threads = 0;           // 0: one per processor for a large cloud; at most 255
};

struct SectionRequest {
  std::vector<float> pos;
  std::vector<uint8_t> col;
  int64_t count = 0;
  double ax = 0, ay = 0, bx = 0, by = 0;  // the line, cloud frame
  double half = 0.1;                      // half the slice thickness
  double zLo = 0, zHi = 0;
  int maxPx = 4000;
};

// Never finer than this, metres per pixel.
inline constexpr double kRasterMinGsd = 0.004;

RasterRecord orthoRaster(const OrthoRequest& request);
RasterRecord sectionRaster(const SectionRequest& request);

// Closes transparent gaps of one or two pixels in place: two passes, each
// giving a transparent pixel with three or more data neighbours (in the
// pass's snapshot) their mean colour.
void fillHoles(uint8_t* rgba, int w, int h);

// The ortho's height band of a level: a standing person's height above the
// floor, kept under the ceiling, and the ceiling's last 10 cm for a level
// too low for that.
std::pair<double, double> orthoBand(double floor, double ceiling);

// The slice thickness typed by the user, "," read as "."; 0.2 m when the text
// is no number greater than 0.
double sectionThickness(std::string_view text);

// A world file (six lines) for an image whose top-left pixel centre is at
// (x, y) with square pixels of `gsd`.
std::string worldFileText(double gsd, double x, double y);

}  // namespace quarlis::app
