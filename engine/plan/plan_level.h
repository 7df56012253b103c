#pragma once
// The plan of one storey: wall cells, segments, the plan frame, the wall
// passes, the detectors, rooms and free heights chained into a Result, and
// its JSON text. Plain functions, no state between calls.
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"
#include "engine/plan/plan_elements.h"
#include "engine/plan/wall_map.h"
#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

// None for fewer than 1001 points, 200 wall cells or fewer, no segment, no
// wall left after the clean-up, or a storey whose floor, ceiling, angle or
// heights are not finite. flatSlice: a thin cut without floor or ceiling, its
// walls from the footprint of every point, no openings, roof windows or
// height statistics.
std::optional<Result> build(const PointCloud& cloud, float floorZ, float ceilZ, bool topLevel,
                            bool flatSlice = false);

// One level as the editor reads it: twelve keys in a fixed order, numbers as
// "%.3f" (wall thickness "%.2f"). An element holding a non-finite number is
// left out.
std::string json(const Result& result);

// The storey's steps, in the order build runs them.

// Wall cells and their full flags in the cloud frame: the footprint of every
// point for a flat slice (all full), else the wall band's cells.
WallCells levelCells(const PointCloud& cloud, float floorZ, float ceilZ, bool flatSlice);
// (x, y) -> (cosT x - sinT y, sinT x + cosT y), in place.
void turnPoints(std::vector<Vec2>& points, float cosT, float sinT);
// Regularisation on the plan frame's axes, then thickness, duplicates,
// corners, the short-wall cut, the diagonal and isolated-wall filters, on
// segments in the plan frame.
Regularized cleanWalls(const std::vector<Seg>& segments, const std::vector<Vec2>& cells, const std::vector<bool>& full);
// Drops the door gaps whose ends lie by no wall left along them.
void dropUnflankedDoors(Regularized& r);
// Drops the walls that stop short of the ceiling (dropPiecesBelowTheCeiling),
// then the door gaps they flanked.
void dropLowPieces(Regularized& r, const PointCloud& cloud, float cosT, float sinT, float ceilZ);
// The walls moved onto the faces their points show (wallsOnFaces), each door
// gap and opening with the wall it opens in, then the corners snapped again.
void movePiecesOntoFaces(Regularized& r, std::vector<OpeningDet>& openings, const PointCloud& cloud, float cosT,
                         float sinT, float zLo, float zHi);
// Removes walls whose ends lie less than 0.35 m apart, order kept.
void dropShortWalls(std::vector<Seg>& walls);
// The lines that close rooms: walls, door gaps, arcs every 0.15 m, openings,
// then the gap bridges.
std::vector<std::vector<Vec2>> roomBarriers(const std::vector<Seg>& walls, const std::vector<Seg>& doors,
                                            const std::vector<Arc>& arcs, const std::vector<OpeningDet>& openings,
                                            const std::vector<std::vector<Vec2>>& bridges);
// Points from floorZ - 0.05 to floorZ + 0.12, turned into the plan frame, in
// cloud order.
std::vector<Vec2> floorBandPoints(const PointCloud& cloud, float cosT, float sinT, float floorZ);
// Rooms among the wall cells; when there are none, among the floor-band
// points if there are at least 501 of them. Their outlines are the grid's
// staircases, for roomsToFaces.
std::vector<Room> levelRooms(const std::vector<Vec2>& cells, const std::vector<std::vector<Vec2>>& barriers,
                             const PointCloud& cloud, float cosT, float sinT, float floorZ);

// Enclosed free regions of a raster of the points and polylines, thickened
// by `dilation` cells; regions touching the border are the outside. Largest
// area first. Empty for fewer than 101 points, a grid under 5 cells on an
// axis or over 7,999,999 cells. Non-finite coordinates are skipped. Without
// `simplify` the outlines are the grid's own staircases.
std::vector<Room> detectRooms(const std::vector<Vec2>& points2D, const std::vector<std::vector<Vec2>>& lines2D,
                              float cellSize, int dilation, float minAreaM2, bool simplify = true);

// The plan angle refined on the cloud's points between zLo and zHi that lie
// along the long segments (cloud frame) within 5 degrees of the axes of
// `angle`: one direction for all their faces by least squares. `angle` itself
// when too few points or segments, or when the fit moves it by more than 1.1
// degrees.
float refineAngle(const PointCloud& cloud, float zLo, float zHi, const std::vector<Seg>& segments, float angle);
// Each room's staircase outline thinned, its edges moved out onto the face of
// the wall behind them, measured on the cloud's points from zLo to zHi (those
// from zHigh up, above the furniture, where they show it), an edge across a
// doorway or window recess brought back onto the face beside it, and the
// outline simplified; the room's area that of its outline. An edge with no
// straight face along most of it stays. Rooms sorted again by area.
void roomsToFaces(std::vector<Room>& rooms, const PointCloud& cloud, float cosT, float sinT, float zLo, float zHigh,
                  float zHi);

// Each arc's centre and radius fitted on the cloud's points from zLo to zHi
// that lie along it (cells place a curved face only to half a cell), its
// ends kept where they were; an arc whose points fit no nearby circle stays.
void refineArcs(std::vector<Arc>& arcs, const PointCloud& cloud, float cosT, float sinT, float zLo, float zHi);

// Removes and returns the walls that stop short of the ceiling where it
// shows over them: with the ceiling's points (within 4 cm under ceilZ or
// above) over 10 or more of their 5 cm stations, and fewer points within
// 0.15 m of their line from 0.04 to 0.15 m under ceilZ than 0.15 times
// those from 0.2 to 0.35 m under it (40 or more). Points within a wall's
// half thickness and 5 cm of its line count.
std::vector<Seg> dropPiecesBelowTheCeiling(std::vector<Seg>& walls, const PointCloud& cloud, float cosT, float sinT,
                                           float ceilZ);

// Each wall moved across onto the faces its points show (each face the
// densest line of the points from zLo to zHi within 4 cm of where the cells
// put it, its ends' 0.15 m left out), its thickness that of the two faces
// when it has two; a face with too few points stays. Returns each wall's move.
std::vector<Vec2> wallsOnFaces(std::vector<Seg>& walls, const PointCloud& cloud, float cosT, float sinT, float zLo,
                               float zHi);

// Barriers for the room search where a wall goes on unseen by the wall map:
// from a free end of a wall 1 m long or more straight on to the nearest wall
// line it meets within 4 m (up to 0.5 m past that wall's end), kept when the
// cloud's points from zLo to zHi lie along half of the way or more.
std::vector<std::vector<Vec2>> hiddenWallRuns(const std::vector<Seg>& walls, const PointCloud& cloud, float cosT,
                                              float sinT, float zLo, float zHi);

struct HeightStats {
    float mean = 0;        // free height over the floor seen, metres
    float carrezArea = 0;  // floor with a free height of 1.795 m or more, m2
    std::vector<Line> iso;  // the 1.80 m contour under a sloped ceiling
};
// Free heights on 0.1 m cells of the plan frame (cosT, sinT as for
// turnPoints). Points with a non-finite coordinate are skipped.
HeightStats heightStats(const PointCloud& cloud, float cosT, float sinT, float floorZ, float ceilZ);

}  // namespace talvex::Plan2D
