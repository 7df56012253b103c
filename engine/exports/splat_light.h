#pragma once
#include <cstdint>
#include <string>

#include "engine/core/geometry/point_cloud.h"

namespace talvex::SplatLight {

struct Options {
    int64_t maxPoints = 0;  // point budget; 0 or less means none
    double voxel = 0;       // starting voxel size in metres (at least 1e-4 is used)
    double sizeFactor = 0;  // splat radius as a multiple of the voxel size
    double flatten = 0;     // thickness along the normal as a multiple of the radius
    double opacity = 0;     // written as is (readers apply the logistic function)
};

// One point per occupied voxel of size `voxel`: the point nearest the voxel's
// centre (the earliest on ties), in ascending index order.
PointCloud subsample(const PointCloud& cloud, double voxel);

// Writes the light Gaussian-splat PLY of the cloud (no training) and returns
// the number of splats written; 0 (and no file) when nothing survives the
// thinning. Throws ExportError or FileSystemError when the file cannot be
// written; the previous file is then left untouched.
int64_t write(const PointCloud& cloud, const std::string& path, const Options& options);

}  // namespace talvex::SplatLight
