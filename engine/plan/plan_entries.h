#pragma once
// What the plan entries of the C interface do besides building: the level
// request, the cloud it asks for, the synthetic room of the self-test and its
// verdict.
#include <array>
#include <optional>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"

namespace talvex::Plan2D {

struct LevelRequest {
    float floor = 0, ceil = 0;
    bool top = true;
    // Zones whose points are left out, in the cloud's horizontal coordinates.
    std::vector<std::vector<std::array<double, 2>>> erase;
};

// Strict JSON (no comments, nothing after the object). None when the text is
// not an object with numeric "floor" and "ceil"; an "erase" that is not a list
// of lists of numbers means no zones, a zone of fewer than 3 vertices is
// dropped and an odd trailing number ignored.
std::optional<LevelRequest> parseLevelRequest(const char* text);

// Even-odd crossing rule.
bool insideZone(const std::vector<std::array<double, 2>>& zone, double x, double y);

// x, y, z of the finite points with floor - 0.1 <= z <= ceil + 0.1 that lie
// in no zone, in cloud order. A point outside a zone's bounding box is outside
// it, whatever the crossing rule says once its products overflow.
PointCloud requestCloud(const PointCloud& cloud, const LevelRequest& request);

// One 5 x 4 m room inside 0.3 m walls, a doorway in the south wall and a
// landing before it, positions only.
PointCloud selfTestRoom();
// The six figures of a plan: walls, walls 0.22 to 0.38 m thick, rooms, the
// first room's area, the longest wall's thickness, door gaps and openings.
std::array<double, 6> selfTestFigures(const Result& plan);
// 4 to 8 walls, at least 4 of them 0.22 to 0.38 m thick, one room of more
// than 18 and less than 22.5 m2, the longest wall 0.22 to 0.38 m thick.
bool selfTestPasses(const std::array<double, 6>& figures);

}  // namespace talvex::Plan2D
