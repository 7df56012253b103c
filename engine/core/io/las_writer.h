#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/geometry/cloud_store.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/core/io/cloud_files.h"

namespace talvex {

namespace PointCloudExporter {

// Writes an LAS 1.2 file, point format 2 (position, intensity, 16-bit RGB).
// A reader gets each coordinate plus its offset. The GeoTIFF key directory is
// written when epsg >= 1, with unit code 9003 when crsUnit is the US survey
// foot, else 9001. Without cloud colours every point gets `color`, or black.
void writeLAS(const PointCloud& cloud, const std::string& to, double offsetX, double offsetY,
              double offsetZ, int64_t epsg, double crsUnit, std::optional<RGB8> color,
              int creationYear, int creationDoy, const WriteProgress& progress = {});

}  // namespace PointCloudExporter

// The coordinate integer of a point record: value / 0.001 rounded half away
// from zero, clamped to +-2147483647; NaN gives 2147483647.
int32_t lasCoordinate(float v);

// The projection store describes the frame of one cloud only: the CRS
// projection export and the ground-control fit name the handle whose
// coordinates they made relative to the store's origin, right after setting
// the store. doduz_save_las applies the store's origin to that handle alone,
// and only while the store still holds the value it held at that moment.
void bindProjectedCloud(int64_t handle);

// Where every export puts the cloud behind `handle`: the projection store's
// origin while it is bound to that handle, else the cloud's own offset. A
// file's coordinate is the cloud's plus this.
Vec3 exportOffset(int64_t handle, const PointCloud& cloud);

// The binding as it stands, for a diagnostic that must put it back.
struct ProjectedBinding {
    int64_t handle = 0;
    CRSOrigin origin;
};
ProjectedBinding projectedBinding();
void restoreProjectedBinding(const ProjectedBinding& b);

}  // namespace talvex
