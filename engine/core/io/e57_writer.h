#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/core/io/cloud_files.h"

namespace talvex {

// Metadata of an E57 file; texts left empty are not written.
struct E57Meta {
    std::string name = "Doduz scan";
    std::string description;
    std::string vendor = "3ZUviverav";
    std::string model;
    std::string serial;
    std::string software = "Quarlis";
    double acquisitionStart = 0;  // seconds since 1970-01-01 UTC; written when > 0
    double acquisitionEnd = 0;
    std::string wkt;
    // The scan's pose: the points, kept near zero, lie this far from the
    // file's origin (a georeferenced cloud's offset).
    Vec3 origin;
};

// One photograph stored beside the points.
struct E57Image {
    struct Representation {
        enum class Kind { pinhole, spherical };
        Kind kind = Kind::pinhole;
        double focalPx = 0, cx = 0, cy = 0;  // pixels, pinhole only
        static Representation pinhole(double focalPx, double cx, double cy) {
            return {Kind::pinhole, focalPx, cx, cy};
        }
        static Representation spherical() { return {Kind::spherical, 0, 0, 0}; }
    };
    std::string name;
    double time = 0;  // seconds since 1970-01-01 UTC; written when > 0
    std::vector<uint8_t> jpeg;
    int64_t width = 0, height = 0;
    SE3 c2w;  // camera to world, in the cloud's frame
    Representation representation;
    std::string description;
};

namespace PointCloudExporter {

// Writes an E57 1.0 file: one scan of single-precision coordinates (with
// intensity as a float when asked and present, with 8-bit colour when the
// cloud has colours or `color` is given) in one compressed-vector section,
// one blob section per image, then the XML; 1024-byte pages ending in a
// CRC-32C. Progress runs to 0.5 over the encoding, then 1.0 when written.
void writeE57(const PointCloud& cloud, const std::string& to, bool includeIntensity,
              std::optional<RGB8> color, const std::vector<E57Image>& images, const E57Meta& meta,
              const WriteProgress& progress = {});

void writeE57(const PointCloud& cloud, const std::string& to, bool includeIntensity,
              std::optional<RGB8> color, const WriteProgress& progress = {});

}  // namespace PointCloudExporter

// The physical offset of a logical offset in a file of 1024-byte pages
// holding 1020 bytes each.
inline uint64_t e57Physical(uint64_t logical) { return logical / 1020 * 1024 + logical % 1020; }

// The "%.9g" text of a number, independent of the C locale.
std::string e57Number(double v);

}  // namespace talvex
