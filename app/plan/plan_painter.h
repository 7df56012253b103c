#pragma once
// The plan canvas: the active level (rooms, walls, openings, stairs, symbols,
// names, dimensions) over its backgrounds (ortho raster or cloud points,
// stations) with every editing overlay, painted by one QPainter routine into
// a widget or a QImage. The painter keeps nothing between frames but the
// cloud points already drawn for the same mapping.
#include "app/plan/plan_dims.h"
#include "app/plan/plan_figures.h"
#include "app/plan/plan_model.h"

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QPainter;
class QPen;

namespace quarlis::app {

using PlanMap = std::function<QPointF(QPointF)>;

// What one frame shows; the lists belong to the editor state and must
// outlive the paint call.
struct PlanFrame {
  const PlanData* data = nullptr;
  PlanRect bounds;
  const std::vector<float>* underlay = nullptr;  // x, y pairs, plan metres
  std::vector<QPointF> stations;                  // plan metres
  const QImage* ortho = nullptr;
  std::optional<PlanRect> orthoRect;
  std::vector<Opening> openings;
  std::vector<QString> openingLabels;
  std::optional<std::array<QPointF, 2>> openingSpan;
  std::vector<PlanMeasure> measures;  // the user's, then the automatic ones
  std::optional<std::array<QPointF, 2>> pendingMeasure;
  std::vector<PlanSymbol> symbols;
  std::vector<PlanStairs> stairs;
  std::optional<PlanSymbol> ghostSymbol, selectedSymbol;
  std::optional<PlanStairs> ghostStairs, selectedStairs;
  std::vector<RoomLabel> labels;
  std::vector<std::array<QPointF, 2>> guides;
  std::optional<int> snapAngle;
  std::optional<QPointF> drawStart;
  std::optional<PlanPolyline> erasePolygon;
  std::optional<QPointF> cursor, cursorPx;
  PlanTool tool = PlanTool::none;
  bool imperial = false;
  bool showCarrez = false;
};

// The palette of room fills, by room index modulo 6.
QColor planRoomColour(int index);

class PlanPainter {
 public:
  void paint(QPainter& canvas, QSize size, const PlanFrame& frame);
  QImage render(QSize size, const PlanFrame& frame);

 private:
  void paintUnderlay(QPainter& canvas, QSize size, const PlanMapping& m, const std::vector<float>& points);

  QImage m_points;
  struct Key {
    const float* data = nullptr;
    size_t count = 0;
    uint64_t sum = 0;
    double s = 0, dx = 0, dy = 0, minX = 0, maxY = 0;
    QSize size;
    bool operator==(const Key&) const = default;
  } m_key;
};

// Dashes of 6 px with gaps of 4 px from p towards q; nothing under 0.001 px.
void planDashedLine(QPainter& canvas, QPointF p, QPointF q);
// Text centred on a point, without a box.
void planText(QPainter& canvas, const QString& text, QPointF centre, const QFont& font, const QColor& colour);
QFont planFont(int pixelSize, int weight = 400);

// The item drawings, shared by the canvas and the dialogs' previews. `pen`
// sets colour and style; widths are set here.
void paintOpeningSymbol(QPainter& canvas, const Opening& o, const PlanMap& map, const QPen& pen, double scale);
void paintPlanSymbol(QPainter& canvas, const PlanSymbol& s, const PlanMap& map, double scale, bool ghost = false);
void paintPlanStairs(QPainter& canvas, const PlanStairs& s, const PlanMap& map, double scale, bool ghost = false);

// The dialogs' previews, each filling a canvas of the given size.
void paintSymbolPreview(QPainter& canvas, QSize size, const PlanSymbol& s);
void paintStairsPreview(QPainter& canvas, QSize size, const PlanStairs& s);
void paintOpeningContext(QPainter& canvas, QSize size, const Opening& o, const std::vector<PlanSegment>& walls,
                         const std::vector<PlanRoom>& rooms, bool interiorFlip, const QString& insideLabel);

// The pointer glyph of a tool (Material icon name).
QString planToolGlyph(PlanTool tool);

}  // namespace quarlis::app
