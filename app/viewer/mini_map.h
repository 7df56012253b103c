#pragma once
// The walk and replay mini map: a thinned top view of the cloud with the
// camera's place and looking direction, painted over every frame of the view.
#include "app/ffi/talvex.h"

#include <QPainter>
#include <QRectF>

#include <array>
#include <memory>
#include <vector>

namespace quarlis::app {

// x, y of every k-th point, k = count / 25000 (at least 1): under 50,000
// points whatever the cloud's size.
std::vector<float> miniMapPoints(const CloudData& cloud);

struct MiniMapPainter {
  static constexpr double side = 210;
  static constexpr QRgb background = 0xCC101826, points = 0xFF3E6E8E, cone = 0x5522D3EE, dot = 0xFFE05A4E;

  std::shared_ptr<const std::vector<float>> pts;
  std::array<double, 3> lower{0, 0, 0}, upper{0, 0, 0};
  std::array<double, 3> target{0, 0, 0};
  double yaw = 0;

  // Draws into `box` (its top left is the map's origin).
  void paint(QPainter& painter, const QRectF& box) const;
  // Where the world point (x, y) falls in a box of `size`.
  QPointF mapped(double x, double y, QSizeF size) const;
};

}  // namespace quarlis::app
