#pragma once
// The plan canvas as far as the pointer goes: canvas pixels to plan metres,
// the modifier keys, the snapping that makes drawn walls meet, the hit tests
// on openings, symbols, stairs and selection handles, the hover feedback and
// the press-drag-release edits (walls, openings, labels, symbols and stairs,
// their handles, the whole plan over the cloud, the cloud under the plan).
// No widgets: the screen hands it canvas pixels and modifiers.
#include "app/plan/plan_figures.h"
#include "app/plan/plan_state.h"

#include <QPointF>

#include <optional>
#include <string>

namespace quarlis::app {

// What a drag in progress holds; at most one kind runs at a time.
struct PlanDrag {
  std::optional<int> opening;
  std::optional<PlanSegment> openingWall;
  std::optional<int> label, symbol, stairs;
  // Wall edit: the end dragged (none: the whole wall), the wall as pressed.
  std::optional<int> wallIndex, wallEnd;
  std::optional<PlanSegment> wallFrom;
  std::optional<QPointF> wallGrab;
  bool wallMoved = false;
  // Handle drag on the selected symbol or stairs, from copies taken at the press.
  std::optional<std::string> handleKey;
  QPointF handleFrom;
  std::optional<PlanSymbol> handleSymbol;
  std::optional<PlanStairs> handleStairs;
  bool handleMoved = false;
  bool translating = false;
  std::optional<QPointF> translateLast;
  bool rotating = false;
  std::optional<double> rotLast;
  double rotTotal = 0;
};

class PlanPointer {
 public:
  explicit PlanPointer(PlanState& state) : m_st(state) {}

  // Mapping. Pixels per metre that fit the view rectangle with 0.8 m of
  // margin all round; 100 before the canvas has a size.
  static double scale(QSizeF size, const PlanRect& view);
  double pxPerM() const;
  // The painter's mapping inverted; (0, 0) before the canvas has a size.
  QPointF toMeters(QPointF px) const;
  // The pointer's angle about the pivot the cloud turns about.
  double angleAt(QPointF px) const;

  // Control or Command; Alt or Option. Taken from the latest pointer event.
  void setModifiers(Qt::KeyboardModifiers mods) { m_mods = mods; }
  bool ctrl() const { return m_mods & (Qt::ControlModifier | Qt::MetaModifier); }
  bool alt() const { return m_mods & Qt::AltModifier; }

  // Snapping, in plan metres.
  QPointF snapAxis(QPointF anchor, QPointF p, bool force);
  QPointF snapPoint(QPointF p) const;
  QPointF alignSnap(QPointF p, bool allowX = true, bool allowY = true, std::optional<QPointF> from = {});
  QPointF drawStart(QPointF p);
  QPointF drawTarget(QPointF p);
  // Distance from the wall's first end to p's projection, within the wall;
  // 0 on a wall of no length.
  static double alongWall(const PlanSegment& wall, QPointF p);
  // The wall nearest to p closer than maxDist (ties: the earlier).
  std::optional<int> nearestWall(QPointF p, double maxDist) const;

  // Hit tests.
  std::optional<int> hitOpening(QPointF p) const;
  std::optional<int> hitSymbol(QPointF p) const;
  std::optional<int> hitStairs(QPointF p) const;
  std::optional<PlanHandles> currentHandles() const;

  // Pointer events, in canvas pixels. hover() answers whether the canvas
  // needs a repaint.
  bool hover(QPointF px, Qt::KeyboardModifiers mods);
  void exit();
  void dragStart(QPointF px);
  void dragMove(QPointF px);
  void dragEnd();
  // A drag runs (the view does not pan meanwhile).
  bool dragging() const;

  void applyHandleDrag(QPointF p);
  // Moves the level's line work, openings, labels, rooms and Carrez line;
  // measures, symbols, stairs and the cloud stay.
  void translatePlanBy(QPointF d);

  std::optional<QPointF> hoverPx;
  std::optional<int> snapAngle;
  PlanDrag drag;

 private:
  PlanState& m_st;
  Qt::KeyboardModifiers m_mods;
};

}  // namespace quarlis::app
