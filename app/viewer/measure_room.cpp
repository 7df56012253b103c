#include "app/viewer/measure_room.h"

#include "app/viewer/viewer_screen.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

std::shared_ptr<const CloudData> measureRoom(int rays, double ceiling, double height)
{
  using quarlis::scansim::Vec3;
  quarlis::scansim::Scene scene;
  // The boxes are 0.2 thick and lie outside the room, so the inner faces are at x 0 and 6, y 0 and
  // 4, and z 0.
  scene.add(Vec3(-0.2, -0.2, -0.2), Vec3(6.2, 4.2, 0));
  // A ceiling of 0 or less leaves the room open at the top.
  if (ceiling > 0)
    scene.add(Vec3(-0.2, -0.2, ceiling), Vec3(6.2, 4.2, ceiling + 0.2));
  scene.add(Vec3(-0.2, -0.2, 0), Vec3(0, 4.2, height));
  scene.add(Vec3(6, -0.2, 0), Vec3(6.2, 4.2, height));
  scene.add(Vec3(0, -0.2, 0), Vec3(6, 0, height));
  scene.add(Vec3(0, 4, 0), Vec3(6, 4.2, height));
  scene.build();
  const Vec3 origin(3, 2, 1.4);
  auto d = std::make_shared<CloudData>();
  const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
  for (int i = 0; i < rays; ++i) {
    // Even steps in z with a golden-angle turn spread the rays evenly over the sphere; the half
    // step avoids the poles. Four rays give z = 0.75, 0.25, -0.25 and -0.75.
    const double z = 1 - 2 * (i + 0.5) / rays, r = std::sqrt(1 - z * z), a = golden * i;
    const Vec3 dir(r * std::cos(a), r * std::sin(a), z);
    const auto hit = scene.intersect(origin, dir, 0.05, 40);
    // A ray that hits nothing adds no point, so count may be below rays.
    if (!hit)
      continue;
    d->positions.insert(d->positions.end(), {float(origin.x + dir.x * hit->t), float(origin.y + dir.y * hit->t),
                                             float(origin.z + dir.z * hit->t)});
    // Red is 220 where the normal is vertical and 120 where it is horizontal, which sets floor and
    // walls apart.
    d->colors.insert(d->colors.end(), {uint8_t(120 + 100 * std::abs(hit->normal.z)), 140, 160});
  }
  d->count = int64_t(d->positions.size() / 3);
  for (int k = 0; k < 3; ++k) {
    d->min[k] = 1e30, d->max[k] = -1e30;
    for (int64_t i = 0; i < d->count; ++i)
      d->min[k] = std::min<double>(d->min[k], d->positions[size_t(3 * i + k)]),
      d->max[k] = std::max<double>(d->max[k], d->positions[size_t(3 * i + k)]);
  }
  return d;
}

std::unique_ptr<ViewerScreen> openRoomScreen(std::shared_ptr<const CloudData> data, QSize size)
{
  ViewerEngine engine;
  // The lambdas share ownership of the data, so it lives as long as any copy of them.
  engine.cloudCount = [data](int64_t) { return data->count; };
  engine.fillCloud = [data](int64_t, int64_t) { return CloudData(*data); };
  engine.cpuCap = [] { return int64_t(50'000'000); };
  engine.closeCloud = [](int64_t) {};
  auto screen = std::make_unique<ViewerScreen>(data, QStringLiteral("room.ply"), 7, QStringLiteral("/tmp/room.ply"),
                                               engine);
  screen->resize(size);
  screen->show();
  quarlis::testing::waitFor([&] { return screen->view() && screen->view()->framed(); });
  return screen;
}

}  // namespace quarlis::app
