#pragma once
// The path tour: every few seconds along the walk one photo of the forward
// camera as a square pinhole view with a depth raster of the points scanned
// around that moment, and a French page that measures on the photos. The
// page reads everything through script elements, so it works from file://.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/exports/colmap_export.h"

namespace talvex::TourExport {

// The tour page (index.html), written unchanged.
std::string_view viewerHTML();

// The index range [lo, hi) of an ascending list whose values lie in [a, b].
std::pair<size_t, size_t> plage(const std::vector<float>& sorted, float a, float b);

// The candidate frames (indices into `times`, ascending): the first, each one
// at least everySeconds after the last taken, and the last one when it comes
// more than a second after the last taken.
std::vector<size_t> stationTimes(const std::vector<double>& times, double everySeconds);

// The station's depth raster (D x D centimetres along the optical axis, 0
// where no point): the nearest point of each cell, dropped when more than
// 8 cm behind the nearest of its 3 x 3 neighbourhood.
std::vector<uint16_t> depthRaster(const std::vector<float>& depthMetres, int64_t D);

// Writes outDir (recreated): index.html, visite.json, visite.js and per
// station sNNN.jpg, sNNN.d and sNNN.d.js. Nothing is written (0 stations)
// without trajectory, frames of the chosen camera ("front", else the first
// calibration), calibrations, or a cloud of more than 1000 consistent points
// with their times. `images` counts the stations; `unwritten` names visite.js
// and index.html when they could not be written.
ColmapExport::Written write(const Trajectory& trajectory, const std::vector<ImageColorizer::Frame>& frames,
                            const std::vector<CameraCalibration>& calibs, const PointCloud& cloud,
                            const std::string& outDir, double everySeconds, int64_t size, double fovDeg);

}  // namespace talvex::TourExport
