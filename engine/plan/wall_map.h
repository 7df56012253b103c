#pragma once
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"

namespace talvex::Plan2D {

// Largest fine grid (cells of 5 cm) either producer builds; beyond it the
// result is empty.
inline constexpr double kMaxWallGridCells = 24999999;

struct WallCells {
    std::vector<Vec2> pts;
    std::vector<bool> full;  // seen over most of the storey height
};

// Occupied 5 cm cells of a thin slice, in the order points first reach them.
std::vector<Vec2> flatWallCells(const PointCloud& cloud);
// Wall cells of a storey between floorZ and ceilZ, row-major.
WallCells wallMapFlags(const PointCloud& cloud, float floorZ, float ceilZ);
std::vector<Vec2> wallMap(const PointCloud& cloud, float floorZ, float ceilZ);

}  // namespace talvex::Plan2D
