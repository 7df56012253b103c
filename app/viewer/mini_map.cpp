/*
 * Thins a cloud to x, y pairs and paints them as a top view with a cone and a dot for the camera.
 * Both the pairs and the camera's target go through mapped, so they share one scale and origin.
 * Directions are worked out in painter coordinates, where y grows downwards.
 */
#include "app/viewer/mini_map.h"

#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace quarlis::app {

std::vector<float> miniMapPoints(const CloudData& cloud)
{
  const int64_t n = std::min<int64_t>(cloud.count, int64_t(cloud.positions.size() / 3));
  // Whole division: 74,999 points give a step of 2 and 37,500 kept points. The minimum of 1 keeps
  // the loop advancing on small clouds.
  const int64_t k = std::max<int64_t>(n / 25000, 1);
  std::vector<float> out;
  out.reserve(size_t(2 * (n / k + 1)));
  for (int64_t i = 0; i < n; i += k) {
    out.push_back(cloud.positions[size_t(3 * i)]);
    out.push_back(cloud.positions[size_t(3 * i + 1)]);
  }
  return out;
}

QPointF MiniMapPainter::mapped(double x, double y, QSizeF size) const
{
  // The minimum extent avoids dividing by zero for a cloud that is flat in x or y.
  const double w = std::max(std::abs(upper[0] - lower[0]), 0.001);
  const double h = std::max(std::abs(upper[1] - lower[1]), 0.001);
  // Leaves 8 pixels on each side; the smaller scale fits both directions without distortion.
  const double s = std::min((size.width() - 16) / w, (size.height() - 16) / h);
  const double ox = (size.width() - w * s) / 2, oy = (size.height() - h * s) / 2;
  return {ox + (x - lower[0]) * s, size.height() - oy - (y - lower[1]) * s};
}

void MiniMapPainter::paint(QPainter& painter, const QRectF& box) const
{
  painter.save();
  painter.translate(box.topLeft());
  const QSizeF size = box.size();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(background));
  painter.drawRoundedRect(QRectF(QPointF(0, 0), size), 10, 10);

  if (pts && !pts->empty()) {
    std::vector<QPointF> at(pts->size() / 2);
    for (size_t i = 0; i < at.size(); ++i)
      at[i] = mapped((*pts)[2 * i], (*pts)[2 * i + 1], size);
    QPen pen(QColor::fromRgba(points));
    pen.setWidthF(1.2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawPoints(at.data(), int(at.size()));
  }

  const QPointF c = mapped(target[0], target[1], size);
  // Yaw 0 gives (0, 1), which is down on the map and so towards -y in the world.
  const double dx = -std::sin(yaw), dy = std::cos(yaw);
  auto turned = [&](double a) {
    return QPointF(c.x() + 34 * (dx * std::cos(a) - dy * std::sin(a)), c.y() + 34 * (dx * std::sin(a) + dy * std::cos(a)));
  };
  const QPointF triangle[3] = {c, turned(-0.45), turned(0.45)};
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(cone));
  painter.drawPolygon(triangle, 3);
  painter.setBrush(QColor::fromRgba(dot));
  painter.drawEllipse(c, 4.5, 4.5);
  QPen ring(Qt::white);
  ring.setWidthF(1.2);
  painter.setPen(ring);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(c, 4.5, 4.5);
  painter.restore();
}

}  // namespace quarlis::app
