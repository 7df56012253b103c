#pragma once
// The editor's own room detection, run after each edit of the line work:
// walls, door gaps, curved walls and openings are drawn on a grid of 6 cm
// cells, the barrier grown by one cell, and every enclosed free region of
// 1 m² or more becomes a room with its area, centre and simplified outline.
#include "app/plan/plan_model.h"

#include <cstdint>

namespace quarlis::app {

// The grid of one run: 0 for barrier cells, regions labelled from 1.
struct RoomGrid {
  static constexpr double cell = 0.06;
  double x0 = 0, y0 = 0;
  int columns = 0, rows = 0;
  std::vector<int32_t> labels;
  struct Region {
    int32_t label = 0;
    int64_t cells = 0, colSum = 0, rowSum = 0;
    bool border = false;
    bool isRoom() const { return !border && cells * cell * cell >= 1.0; }
  };
  std::vector<Region> regions;  // by label, from 1
};

// The segments of the line work, in the order rooms are drawn from: walls,
// door gaps, curved walls' chords, openings. Segments with a coordinate that
// is not finite are left out.
std::vector<std::array<double, 4>> roomSegments(const std::vector<PlanSegment>& walls,
                                                const std::vector<PlanSegment>& doors,
                                                const std::vector<PlanArc>& arcs, const std::vector<Opening>& openings);
// Rasterises, dilates and labels; none when the grid has fewer than 5 cells
// along an axis or more than 8,000,000 cells (checked before allocating).
std::optional<RoomGrid> labelRoomGrid(const std::vector<std::array<double, 4>>& segments);

// The outer outline of a labelled region, on cell corners, counterclockwise;
// empty when no cell carries the label.
PlanPolyline roomBoundary(int32_t label, const std::vector<int32_t>& labels, int columns, int rows, double x0,
                          double y0);
// Douglas-Peucker on an open chain: its ends and every point farther than
// `tolerance` from the line of its span (from the span's first end when the
// two ends lie under `shortSpan` apart), the first on ties.
PlanPolyline simplifyChain(const PlanPolyline& chain, double tolerance, double shortSpan);
// Douglas-Peucker on a closed outline, tolerance 0.12 m.
PlanPolyline simplifyOutline(const PlanPolyline& points);

// The level's new rooms, largest first, with the earlier rooms that the grid
// no longer closes kept when they are still mostly walled and overlap no
// detected room; none when the grid is refused and the rooms stay as they are.
std::optional<std::vector<PlanRoom>> recomputeRooms(const std::vector<PlanSegment>& walls,
                                                    const std::vector<PlanSegment>& doors,
                                                    const std::vector<PlanArc>& arcs,
                                                    const std::vector<Opening>& openings,
                                                    const std::vector<PlanRoom>& previous);

}  // namespace quarlis::app
