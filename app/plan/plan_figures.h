#pragma once
// The figures of doors, windows, furniture symbols and stairs as plain plan
// geometry (metres, y up), shared by the canvas and the plan exports so that
// both draw the same points in the same order.
#include "app/plan/plan_model.h"

#include <array>
#include <string_view>
#include <utility>

namespace quarlis::app {

// A leaf drawn open at right angles to its wall, with its swing arc from
// `leaf` to `e` about the hinge `h`.
struct DoorLeaf {
  QPointF e, h, leaf;
  double r = 0;
};

struct OpeningShape {
  std::vector<std::array<QPointF, 2>> dashed;
  std::vector<DoorLeaf> leaves;
  std::vector<std::array<QPointF, 2>> lines;
};

OpeningShape openingSymbol(const Opening& o);
// "F", "P", "P2" or "PG".
QString openingCode(const Opening& o);

// Placed outlines of a symbol and of stairs; a closed outline repeats its
// first point.
std::vector<PlanPolyline> planSymbolPolylines(const PlanSymbol& s);
std::vector<PlanPolyline> planStairsPolylines(const PlanStairs& s);
// [x0, y0, x1, y1] in the stairs' own frame (origin at the middle of the foot).
std::array<double, 4> planStairsBBox(const PlanStairs& s);

// "c0".."c3", "e0".."e3", "rot", in this order.
struct PlanHandles {
  std::array<std::pair<std::string_view, QPointF>, 9> items;
  // The point of a key; a null point for an unknown key.
  QPointF at(std::string_view key) const;
};
// Corners, edge middles and the rotation handle `d` metres beyond the low-y
// edge, of a box in the item's frame placed at pos turned by a.
PlanHandles planSelectionHandles(QPointF pos, const std::array<double, 4>& box, double a, double d);

}  // namespace quarlis::app
