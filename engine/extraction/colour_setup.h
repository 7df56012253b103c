#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"

namespace talvex {

// The image bag of a scan: the first entry of the folder, by name, whose name
// in lower case begins with "image" and ends with ".bag"; the LiDAR bag itself
// when there is none or the folder cannot be listed.
std::string findImageBag(const std::string& scanDir, const std::string& lidarBag);

// The colouriser of an extraction asked in colour, or none (grey cloud) with
// the reason logged: a Hawk scan (notice "hawk_no_color") unless
// DODUZ_HAWK_COLOR is "1", no calibration, or no JPEG frame extracted from the
// image bag.
std::unique_ptr<ImageColorizer> prepareColour(const std::string& lidarBag, const std::string& scanDir,
                                              const std::vector<CameraCalibration>& calibrations);

}  // namespace talvex
