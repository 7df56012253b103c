#pragma once
// The active level of the plan editor as an AutoCAD Release 12 DXF text in
// plan metres: wide polylines for the walls cut at the openings, curved
// walls, opening symbols and labels, room names and outlines, dimensions,
// furniture, stairs, Carrez line, roof windows, a thinned copy of the cloud
// and a title block, each kind on its own layer. R12 knows no UTF-8: texts
// carry \U+XXXX escapes.
#include "app/plan/plan_state.h"

#include <QDate>
#include <QString>

#include <functional>

namespace quarlis::app {

struct PlanDxfOptions {
  bool cotes = true;  // dimension lines
  bool nuage = true;  // cloud points
  QDate today = QDate::currentDate();
};

// The whole document.
QString planDxf(const PlanState& state, const PlanDxfOptions& options = {});

// Appends the title block under the plan; nothing for a level without geometry.
void planDxfCartouche(const PlanState& state, QString& out,
                      const std::function<void(const char* layer, double x1, double y1, double x2, double y2)>& line,
                      const QDate& today);

// A text value for DXF R12: ASCII only, \U+XXXX for the rest ("?" beyond
// U+FFFF), control characters as spaces.
QString dxfText(const QString& text);

}  // namespace quarlis::app
