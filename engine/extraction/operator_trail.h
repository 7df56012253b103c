#pragma once
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"

namespace talvex {

// Deletes the points of the operator's body and clothes: those within
// `radius` metres of where the scanner was. With one time per point, a point
// is compared with the scanner's position at its own instant; otherwise with
// every trajectory position, horizontally, inside a band from 1.35 m below to
// 0.45 m above it. The cloud is rebuilt (normals dropped) only when a point
// goes, and then one summary line is written on standard output.
void removeOperatorTrail(PointCloud& cloud, const std::vector<TrajPose>& trajectory, double radius);

}  // namespace talvex
