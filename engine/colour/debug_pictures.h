#pragma once
// The small binary pictures the colouring writes for inspection (PGM grey,
// PPM colour), and the file-name stem they take from a camera's name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/colour/image_colorizer.h"

namespace talvex {

// A camera name (read from the scan's calib.json) as a file-name stem that
// stays in the folder it is joined to: separators and ".." become '_'.
std::string safeFileStem(const std::string& name);

// folder/stem+suffix written as a binary grey map ("P5") or pixel map ("P6")
// of w × h; false when it could not be written (never reported further).
bool writeGreyMap(const std::string& folder, const std::string& file, int64_t w, int64_t h,
                  const std::vector<uint8_t>& grey);
bool writePixelMap(const std::string& folder, const std::string& file, int64_t w, int64_t h,
                   const std::vector<uint8_t>& rgb);

// The picture as a width × height grey grid, each cell the mean of the pixels
// whose projected points land in it (one pixel per cell aliases the fine
// texture and makes the mounting's cost rough; a cell's corner would shift the
// grid by half a cell), read the way the camera reads it (portrait rule,
// 180-degree turn), weights 77, 150, 29; none when it does not decode.
std::optional<std::vector<uint8_t>> cameraGreyGrid(const ImageColorizer::Cam& cam, int64_t index, int64_t width,
                                                   int64_t height);

}  // namespace talvex
