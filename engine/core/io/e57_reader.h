#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_errors.h"

namespace talvex {

// One prototype field as the light reader understands it: a Float (single or
// double precision) or a bit-packed Integer.
struct E57Field {
    std::string name;
    bool isFloat = false;   // 4-byte floats
    bool isDouble = false;  // 8-byte doubles
    int64_t intMin = 0;
    int bitWidth = 0;       // bits per integer value
};

namespace CloudReader {

// Reads the first scan of an E57 file: Cartesian coordinates, intensity and
// colour from Float and bit-packed Integer fields, without scan pose, scaling
// or images; checksums are not verified. Errors are ReadError::malformed.
PointCloud readE57(const std::string& path);

// The same on bytes already in memory.
PointCloud readE57(std::span<const uint8_t> bytes);

}  // namespace CloudReader

}  // namespace talvex
