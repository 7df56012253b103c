#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/colour/image_colorizer.h"

namespace talvex {

// What the extraction needs of one scanner-camera calibration.
struct CameraCalibrationInfo {
    std::string name;
    std::string deviceModel;  // "DIZ7", "JMK5" or empty
};

// The scanner cameras of a scan folder, from calibration/calib.json, else
// calib.json: "front", "left", "right", then the other cameras by name, each
// with the device model (device.model, else the serial's first four
// characters, in capitals). Cameras without a usable lens matrix or extrinsic
// are left out; empty when the file is missing or unreadable.
std::vector<CameraCalibrationInfo> loadCameraCalibrations(const std::string& scanDir);

// The image bag of a scan: the first entry of the folder, by name, whose name
// in lower case begins with "image" and ends with ".bag"; the LiDAR bag itself
// when there is none or the folder cannot be listed.
std::string findImageBag(const std::string& scanDir, const std::string& lidarBag);

// The colouriser of an extraction asked in colour, or none (grey cloud) with
// the reason logged: a Hawk scan (notice "hawk_no_color") unless
// DODUZ_HAWK_COLOR is "1", no calibration, or no JPEG frame extracted from the
// image bag.
std::unique_ptr<ImageColorizer> prepareColour(const std::string& lidarBag, const std::string& scanDir,
                                              const std::vector<CameraCalibrationInfo>& calibrations);

}  // namespace talvex
