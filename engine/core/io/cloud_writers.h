#pragma once
#include <functional>
#include <string>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/core/io/cloud_errors.h"

namespace talvex {

// Per-vertex attributes of a PLY file besides position and normals.
struct PLYAttributes {
    enum class Kind { rgb, intensity, none };
    Kind kind = Kind::none;
    RGB8 color;  // rgb only: written for every point of a cloud without colour

    static PLYAttributes rgb(RGB8 c) { return {Kind::rgb, c}; }
    static PLYAttributes intensity() { return {Kind::intensity, {}}; }
    static PLYAttributes none() { return {Kind::none, {}}; }
    bool operator==(const PLYAttributes& o) const {
        return kind == o.kind && (kind != Kind::rgb || color == o.color);
    }
};

// Columns of an XYZ text line after x, y, z.
struct XYZColumns {
    enum class Kind { xyzRGB, xyz, xyzIntensity };
    Kind kind = Kind::xyz;
    RGB8 color;  // xyzRGB only: written on every line of a cloud without colour

    static XYZColumns xyzRGB(RGB8 c) { return {Kind::xyzRGB, c}; }
    static XYZColumns xyz() { return {Kind::xyz, {}}; }
    static XYZColumns xyzIntensity() { return {Kind::xyzIntensity, {}}; }
    static XYZColumns doduzCompatible() { return xyzRGB(RGB8::doduzDefault()); }
    bool operator==(const XYZColumns& o) const {
        return kind == o.kind && (kind != Kind::xyzRGB || color == o.color);
    }
};

// Fraction done, 0 to 1, called on the writer's thread.
using WriteProgress = std::function<void(double)>;

// Cloud file writers. Each writes a temporary file beside the target and
// renames it into place only when every byte was written, so a failure leaves
// any previous file untouched. They throw ExportError::cannotCreateFile when
// the file cannot be created and FileSystemError when writing it fails.
namespace PointCloudExporter {

// Binary little-endian PLY: x, y, z floats, then the attributes, then nx, ny,
// nz when the cloud holds exactly three normal values a point. With an
// offset, x, y, z are doubles: each coordinate plus its offset.
void writePLY(const PointCloud& cloud, const std::string& path, const PLYAttributes& attributes,
              const WriteProgress& progress = {}, const Vec3& offset = {});

// Text, one point a line, coordinates plus their offset with six decimals.
void writeXYZ(const PointCloud& cloud, const std::string& path, const XYZColumns& columns,
              const WriteProgress& progress = {}, const Vec3& offset = {});

// Gaussian-splat PLY: one isotropic, unrotated splat per point.
void writeGaussianSplat(const PointCloud& cloud, const std::string& path, float splatScale,
                        float opacity, const WriteProgress& progress = {});

}  // namespace PointCloudExporter

}  // namespace talvex
