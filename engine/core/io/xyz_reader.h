#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_errors.h"

namespace talvex::CloudReader {

// Reads an XYZ text file (extensions xyz, txt, asc, pts): one point per line
// of at least three numbers; the count of numbers on a line decides whether it
// carries intensity and colour. Never fails on content; throws FileSystemError
// when the file cannot be loaded.
PointCloud readXYZ(const std::string& path);

// The same from bytes already in memory.
PointCloud parseXYZ(std::span<const uint8_t> bytes);

}  // namespace talvex::CloudReader
