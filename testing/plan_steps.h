#pragma once
// The level builder's first steps on one storey, for measuring the wall passes
// before the builder itself exists: wall cells, segments, the plan angle, then
// regularisation, thickness, duplicates, corners, the short-wall cut, the
// filters, arcs, overshoot trimming, openings (with the door gaps they cover
// or turn into doors), roof windows on the top storey, and the gap bridges.
// Rooms are not run.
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
    std::vector<talvex::Plan2D::Arc> arcs;
    std::vector<talvex::Plan2D::OpeningDet> openings;
    std::vector<talvex::Plan2D::RoofWindow> velux;
};

// topLevel: the storey under the roof, where roof windows are looked for.
WallSteps runWallSteps(const talvex::PointCloud& cloud, float floorZ, float ceilZ, bool topLevel = false);

// Steps 5 to 7 alone (arcs included), from segments and cells already in the
// plan frame.
void cleanWalls(WallSteps& steps);

// The steps as JSON: stage, cell count, angle, segments, walls (with their
// thickness), doors, bridges, arcs, openings and roof windows, in the plan's
// element forms.
std::string wallStepsJson(const WallSteps& steps);

}  // namespace quarlis::testing
