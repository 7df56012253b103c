#pragma once
// The level builder's first steps on one storey, for measuring the wall passes
// before the builder itself exists: wall cells, segments, the plan angle, then
// regularisation, thickness, duplicates, corners, the short-wall cut, the
// filters and overshoot trimming, and the gap bridges. Arcs, openings, roof
// windows and rooms are not run.
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"

namespace quarlis::testing {

struct WallSteps {
    // Where the steps stopped: "points", "cells", "segments" or "walls" when
    // that step gave nothing, "done" otherwise.
    std::string stage;
    float angle = 0;  // plan frame: the cloud turned by minus this
    std::vector<talvex::Plan2D::Vec2> cells;  // in the plan frame
    std::vector<bool> full;
    std::vector<talvex::Plan2D::Seg> segments;  // in the plan frame
    std::vector<talvex::Plan2D::Seg> walls, doors;
    std::vector<std::vector<talvex::Plan2D::Vec2>> bridges;
};

WallSteps runWallSteps(const talvex::PointCloud& cloud, float floorZ, float ceilZ);

// Steps 5 to 7 alone, from segments and cells already in the plan frame.
void cleanWalls(WallSteps& steps);

// The steps as JSON: stage, cell count, angle, segments, walls (with their
// thickness), doors and bridges, in the plan's element forms.
std::string wallStepsJson(const WallSteps& steps);

}  // namespace quarlis::testing
