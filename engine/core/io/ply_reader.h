#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_errors.h"

namespace talvex::CloudReader {

// One property of the vertex element.
struct PLYProp {
    std::string name;
    int size = 4;  // bytes in a binary record
    bool isFloat = false;
    bool isDouble = false;
    bool isSigned = false;  // integer types only
};

// A property from its header type name ("float", "uchar", "int16", ...);
// unknown type names read as 32-bit floats.
PLYProp plyProp(std::string_view type, std::string_view name);

// Byte range [first, second) of the first occurrence of `text`, or none.
std::optional<std::pair<size_t, size_t>> rangeOf(std::span<const uint8_t> bytes,
                                                 std::string_view text);

// Zeroth-order spherical-harmonic constant 1/(2*sqrt(pi)).
inline constexpr double kSHC0 = 0.28209479177387814;

// Appends one vertex's colour (from red/green/blue, else from the splat f_dc
// terms, else none) and, when given, its intensity, each clamped to 0..255.
void appendColor(PointCloud& cloud, bool hasRGB, bool hasSplat, double r, double g, double b,
                 double d0, double d1, double d2, std::optional<double> intensity,
                 double shC0 = kSHC0);

// Reads an ASCII or binary little-endian PLY file: positions, colour (or splat
// colour) and intensity; everything else is dropped. Throws ReadError for a
// file it cannot interpret and FileSystemError when the file cannot be loaded.
PointCloud readPLY(const std::string& path);

// The same from bytes already in memory.
PointCloud parsePLY(std::span<const uint8_t> bytes);

}  // namespace talvex::CloudReader
