#pragma once
// The numbers every view of a plan prints (lengths, dimensions, areas,
// opening sizes, in metres or feet and inches, always with a decimal point),
// the wall-distance rules and plan vectors the tools share, one drawn
// dimension and the automatic dimension chains. The exports call the same
// functions, so that a printed number equals the one on the screen.
#include "app/plan/plan_model.h"

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QString>

#include <cmath>
#include <cstdint>

class QPainter;

namespace quarlis::app {

// A number with `decimals` digits after its point, rounded as the engine
// formats its own.
QString planFixed(double v, int decimals);

// Plan vectors, in metres.
inline double planDist(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }
inline double planNorm(QPointF v) { return std::hypot(v.x(), v.y()); }
inline double planDot(QPointF a, QPointF b) { return a.x() * b.x() + a.y() * b.y(); }
inline double planCross(QPointF a, QPointF b) { return a.x() * b.y() - a.y() * b.x(); }
// Text never reads upside down: an angle in radians folded into [-pi/2, pi/2].
double planUpright(double radians);

// Dimension number without unit: "3.45", or 20" / 4' / 6'7" in imperial.
QString cote(double metres, bool imperial);
// "3.45 m", or cote() in imperial.
QString len(double metres, bool imperial);
// "12.3 m²", or "133 ft²".
QString area(double squareMetres, bool imperial);
// "1.20×1.35" for a door, "1.20×1.35 ↑0.90" for a window.
QString openingLabel(const Opening& o, bool imperial);

// Distance from p to the wall's segment (its first four numbers); infinite
// for a list of fewer than four numbers.
double distToSeg(QPointF p, const PlanSegment& wall);
// Thickness of the nearest wall closer than 0.35 m, else 0.12.
double wallTAt(QPointF p, const std::vector<PlanSegment>& walls);
// Even-odd test; false for fewer than 3 points.
bool planPointDansPoly(QPointF p, const PlanPolyline& poly);
// Signed distance of p from the line a-b, positive on its left.
double measureOffset(QPointF a, QPointF b, QPointF p);

// Plan metres (y up) to canvas pixels (y down): the view rectangle with a
// margin of 0.8 m on every side, fitted and centred.
struct PlanMapping {
  double minX = 0, maxY = 0, s = 1, dx = 0, dy = 0;

  static PlanMapping fit(QSizeF canvas, const PlanRect& view);
  QPointF map(QPointF p) const { return {(p.x() - minX + 0.8) * s + dx, (maxY - p.y() + 0.8) * s + dy}; }
  QPointF unmap(QPointF px) const { return {(px.x() - dx) / s - 0.8 + minX, maxY + 0.8 - (px.y() - dy) / s}; }
};

// A text on a white rounded box (92 % opaque), centred on a canvas point.
void drawBadge(QPainter& canvas, const QString& text, QPointF centre, const QFont& font, const QColor& colour);
// One dimension from a to b, its line `off` metres to the left of a -> b,
// with extension lines, ticks and the length text.
void dimension(QPainter& canvas, const PlanMapping& map, QPointF a, QPointF b, const QColor& colour, double off,
               bool imperial);

// The automatic dimensions of a level: the four chains of wall ends, the four
// overall dimensions, then two per room of 1.5 m² or more.
std::vector<PlanMeasure> generateAutoDims(const PlanData& data);
// Changes with any wall number, the wall order, or a room's centre or area;
// never 0, so that 0 forces a rebuild.
uint64_t autoDimsSignature(const PlanData& data);

}  // namespace quarlis::app
