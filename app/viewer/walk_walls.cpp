/*
 * Collision works on a flat list of floats: wallSegments packs six numbers per wall, and
 * wallsAllow reads them back with the same stride, so the two must change together. walkKeyFor
 * stands apart and maps a key code to a step. Nothing here keeps state.
 */
#include "app/viewer/walk_walls.h"

#include <algorithm>
#include <cmath>

namespace quarlis::app {

std::vector<float> wallSegments(const std::vector<float>& panels)
{
  std::vector<float> out;
  const size_t count = panels.size() / 13;
  for (size_t i = 0; i < count; ++i) {
    const float* p = &panels[13 * i];
    // The kind truncated towards zero; a non-finite one is no wall.
    if (!std::isfinite(p[0]) || std::trunc(p[0]) != 1.0f)
      continue;
    // The first two corners give the foot, p[3] its height and p[9], the third corner's z, the
    // top, so a panel must list its bottom edge first.
    out.insert(out.end(), {p[1], p[2], p[4], p[5], p[3], p[9]});
  }
  return out;
}

bool wallsAllow(const std::vector<float>& segments, double x, double y, double z)
{
  const size_t count = segments.size() / 6;
  for (size_t i = 0; i < count; ++i) {
    const float* s = &segments[6 * i];
    if (z < s[4] - 0.3 || z > s[5] + 0.3)
      continue;
    const double dx = double(s[2]) - s[0], dy = double(s[3]) - s[1];
    const double length2 = dx * dx + dy * dy;
    // A post of no length takes m = 0, which avoids dividing by zero.
    double m = length2 > 1e-9 ? ((x - s[0]) * dx + (y - s[1]) * dy) / length2 : 0.0;
    // Past an end, the end itself is nearest: x = 4.2 on a wall from 0 to 4 gives 1.05, cut to 1,
    // so the distance is 0.2.
    m = std::clamp(m, 0.0, 1.0);
    const double ex = x - (s[0] + m * dx), ey = y - (s[1] + m * dy);
    if (ex * ex + ey * ey < kWalkerRadius * kWalkerRadius)
      return false;
  }
  return true;
}

std::optional<WalkKey> walkKeyFor(int key)
{
  auto move = [](double f, double r, double u) { return WalkKey{{f, r, u}, false}; };
  switch (key) {
    case Qt::Key_W:
    case Qt::Key_Z:
    case Qt::Key_Up:
      return move(kWalkStep, 0, 0);
    case Qt::Key_S:
    case Qt::Key_Down:
      return move(-kWalkStep, 0, 0);
    case Qt::Key_A:
    case Qt::Key_Q:
    case Qt::Key_Left:
      return move(0, -kWalkStep, 0);
    case Qt::Key_D:
    case Qt::Key_Right:
      return move(0, kWalkStep, 0);
    case Qt::Key_PageUp:
    case Qt::Key_E:
      return move(0, 0, kWalkStep);
    case Qt::Key_PageDown:
    case Qt::Key_C:
      return move(0, 0, -kWalkStep);
    case Qt::Key_Escape:
      return WalkKey{{0, 0, 0}, true};
    default:
      return std::nullopt;
  }
}

}  // namespace quarlis::app
