#pragma once
// The detectors the level builder runs on the clean walls: openings in the
// walls, curved walls, roof windows under a sloped roof, and the outline of a
// labelled room region with its simplification. Deterministic plain functions.
#include <cstdint>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"

namespace talvex::Plan2D {

// Doors, windows and floor-to-ceiling passages of the walls (plan frame),
// from the points of the storey; cosT and sinT turn a cloud point (x, y) into
// the plan frame as (x cosT - y sinT, x sinT + y cosT). Ordered by wall line,
// then along it. Empty for a storey 1.8 m high or lower.
std::vector<OpeningDet> detectOpenings(const PointCloud& cloud, float cosT, float sinT, const std::vector<Seg>& walls,
                                       float floorZ, float ceilZ);

// Whether some opening's midpoint lies less than 0.5 m from the segment's.
bool openingCovers(const std::vector<OpeningDet>& openings, Vec2 a, Vec2 b);

// Drops the door gaps an opening covers; of the others, those 0.55 to 1.3 m
// long become door openings (height min(storeyHeight - 0.05, 2.04)) appended
// to the openings, the rest stay door gaps. Order kept.
void absorbDoorGaps(std::vector<OpeningDet>& openings, std::vector<Seg>& doors, float storeyHeight);

// Curved walls among the wall cells no straight wall explains, their ends
// stretched onto nearby wall ends. Same input, same arcs.
std::vector<Arc> detectArcs(const std::vector<Vec2>& cells, const std::vector<Seg>& walls);

// Roof windows: window-sized holes in the height map of a sloped roof above
// floorZ + 0.8. ceilZ is not used.
std::vector<RoofWindow> detectRoofWindows(const PointCloud& cloud, float cosT, float sinT, float floorZ, float ceilZ);

// Outer outline of the cells labelled regionId in a w x h label grid (row by
// row), traced along the grid lines from the corner mn with cells of cellSize;
// counter-clockwise, not closed; empty when the label does not occur.
std::vector<Vec2> boundaryPolygon(int32_t regionId, const std::vector<int32_t>& labels, int w, int h, Vec2 mn,
                                  float cellSize);
// The same outline when every cell of the region lies in the window of cells
// [i0, i1] x [j0, j1]: only the window is read.
struct CellWindow {
    int i0 = 0, j0 = 0, i1 = 0, j1 = 0;
};
std::vector<Vec2> boundaryPolygon(int32_t regionId, const std::vector<int32_t>& labels, int w, int h, Vec2 mn,
                                  float cellSize, CellWindow window);
// Douglas-Peucker on a chain; keeps its first and last vertex.
std::vector<Vec2> dp(const std::vector<Vec2>& chain, float epsilon);
// Thins a closed outline by cutting it at its leftmost and rightmost vertices
// and simplifying both chains; outlines of fewer than 5 vertices, or that would
// keep fewer than 3, come back unchanged.
std::vector<Vec2> simplifyPolygon(const std::vector<Vec2>& polygon, float epsilon);
// Largest area first, equal areas in the order given.
void sortRooms(std::vector<Room>& rooms);

}  // namespace talvex::Plan2D
