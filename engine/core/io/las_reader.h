#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_errors.h"

namespace talvex::CloudReader {

// Reads an LAS file of any version (uncompressed). Colour is read for point
// formats 2, 3, 7 and 8; intensity and colour are taken as 16-bit when any
// value reaches 256, else as 8-bit. Coordinates come back relative to the
// minimum corner, which becomes the geographic offset; the EPSG code comes from
// the GeoTIFF key directory. Errors are ReadError::malformed.
PointCloud readLAS(const std::string& path);

// The same on bytes already in memory.
PointCloud readLAS(std::span<const uint8_t> bytes);

}  // namespace talvex::CloudReader
