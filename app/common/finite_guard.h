#pragma once
// Geometry that is not finite never reaches a loop that steps towards it:
// the painters and exports skip such an item and count it here, and the log
// tells each kind's count when it reaches 1, 10, 100 and so on (a painter
// meets the same item at every frame).
#include <QPointF>

#include <cmath>

namespace quarlis::app {

void skipNotFinite(const char* kind);

inline bool finitePoint(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

}  // namespace quarlis::app
