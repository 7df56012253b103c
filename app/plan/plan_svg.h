#pragma once
// The active level of the plan editor as a stand-alone SVG drawing: 60 units
// per metre, a margin of 1 m, y down; rooms, walls, openings, symbols and a
// footer with a scale bar. Dimension lines are not drawn.
#include "app/plan/plan_state.h"

#include <QString>

namespace quarlis::app {

// The whole document, one element per line.
QString planSvg(const PlanState& state);

// Text for an SVG text element: the XML escapes of &, < and >, and no
// character that XML 1.0 forbids.
QString svgText(const QString& text);

}  // namespace quarlis::app
