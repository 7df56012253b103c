// Wall detection from the plan editor through the real engine, on a storey of
// the simulator's building turned by 0.4 rad and opened by handle: the walls
// found lie on the building's walls, the user's items follow the new plan
// frame, an erase outline over a wall takes it out, and an unknown handle
// leaves the level as it was; the detected storey shown on the screen with
// its rooms found again.
#include "app/plan/plan_screen.h"
#include "app/plan/plan_state.h"

#include "app/core/loc.h"
#include "engine/core/io/cloud_writers.h"
#include "testing/peers.h"
#include "testing/plan_scansim.h"
#include "testing/qt/widget_test.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

double segDist(double px, double py, double x0, double y0, double x1, double y1)
{
  const double dx = x1 - x0, dy = y1 - y0, l2 = dx * dx + dy * dy;
  const double t = l2 > 0 ? std::clamp(((px - x0) * dx + (py - y0) * dy) / l2, 0.0, 1.0) : 0.0;
  return std::hypot(px - (x0 + t * dx), py - (y0 + t * dy));
}

QPointF turn(QPointF p, double a)
{
  return {p.x() * std::cos(a) - p.y() * std::sin(a), p.x() * std::sin(a) + p.y() * std::cos(a)};
}

TEST(PlanDetect, RealEngineOnASimulatedStorey)
{
  const double built = 0.4;
  const quarlis::testing::PlanStorey& storey = quarlis::testing::planStorey(false, 0);
  quarlis::testing::TempDir dir;
  const std::string ply = dir.file("storey.ply");
  talvex::PointCloudExporter::writePLY(quarlis::testing::turnedCloud(storey.cloud, built), ply,
                                       talvex::PLYAttributes{});
  const int64_t handle = Talvex::instance().openCloudFile(QString::fromStdString(ply));
  ASSERT_GT(handle, 0);

  QStringList toasts, snacks, requests;
  PlanStateHooks hooks;
  hooks.toast = [&](const QString& t) { toasts << t; };
  hooks.snack = [&](const QString& t) { snacks << t; };
  hooks.confirm = [](const QString&, std::function<void(bool)> answer) { answer(true); };
  hooks.plan2dLevel = [&](int64_t h, const QString& request) {
    requests << request;
    return Talvex::instance().plan2dLevel(h, request);
  };
  const double f = storey.truth.floorZ, c = storey.truth.ceilZ;
  PlanJson doc = {{"levels",
                   {{{"floor", f}, {"ceiling", c}},
                    {{"floor", c + 0.3}, {"ceiling", c + 2.8}},
                    {{"floor", c + 3.1}, {"ceiling", c + 5.6}}}},
                  {"active", 0}};
  PlanOpenArgs args;
  args.planJson = doc.dump();
  args.handle = handle;
  auto st = PlanState::open(args, hooks);
  ASSERT_TRUE(st);
  st->items().labels.push_back({{1, 0}, QStringLiteral("Salon")});
  st->items().symbols.push_back({"lit", {0, 2}, 0.0, 1.4, 1.9});
  const auto detect = [&] {
    const int before = int(toasts.size() + snacks.size());
    st->detectWalls();
    return QTest::qWaitFor([&] { return int(toasts.size() + snacks.size()) > before; }, 180000);
  };

  ASSERT_TRUE(detect());
  ASSERT_TRUE(snacks.isEmpty()) << snacks.join('\n').toStdString();
  const auto request = parsePlanJson(requests.last().toStdString());
  ASSERT_TRUE(request);
  std::vector<std::string> keys;
  for (const auto& [k, v] : request->items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"floor", "ceil", "top", "erase"}));
  EXPECT_EQ((*request)["top"], false);
  const PlanData data = st->data();
  ASSERT_GE(data.walls.size(), 4u);
  EXPECT_EQ(toasts.last(), l10n::tr("plan_walls_detected") + " : " + QString::number(data.walls.size()));
  // The plan frame follows the building's turn (a quarter turn either way is the same plan).
  const double quarter = std::numbers::pi / 2;
  EXPECT_LT(std::abs(std::remainder(data.angle - built, quarter)), 0.03) << data.angle;
  // The user's items turned with the frame: the label at (1, 0) by minus the new angle.
  ASSERT_EQ(st->items().labels.size(), 1u);
  EXPECT_NEAR(st->items().labels[0].p.x(), std::cos(data.angle), 1e-9);
  EXPECT_NEAR(st->items().labels[0].p.y(), -std::sin(data.angle), 1e-9);
  EXPECT_NEAR(st->items().symbols[0].a, -data.angle, 1e-9);
  // Walls found inside the building lie on its walls once back in its own
  // frame (the scene's surroundings make walls of their own outside).
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto* t : storey.walls) {
    x0 = std::min({x0, t->x0, t->x1});
    x1 = std::max({x1, t->x0, t->x1});
    y0 = std::min({y0, t->y0, t->y1});
    y1 = std::max({y1, t->y0, t->y1});
  }
  double onTruth = 0, inside = 0;
  for (const PlanSegment& w : data.walls) {
    const QPointF mid = turn(turn(QPointF((w[0] + w[2]) / 2, (w[1] + w[3]) / 2), data.angle), -built);
    if (mid.x() < x0 - 0.5 || mid.x() > x1 + 0.5 || mid.y() < y0 - 0.5 || mid.y() > y1 + 0.5)
      continue;
    double best = INFINITY;
    for (const auto* t : storey.walls)
      best = std::min(best, segDist(mid.x(), mid.y(), t->x0, t->y0, t->x1, t->y1));
    const double length = std::hypot(w[2] - w[0], w[3] - w[1]);
    inside += length;
    onTruth += best < 0.3 ? length : 0;
  }
  EXPECT_GT(inside, 20);
  EXPECT_GE(onTruth, 0.9 * inside) << onTruth << " m of " << inside;

  // An erase outline over the longest wall (plan frame, saved in the cloud's): detected again, it is gone.
  const PlanSegment longest = *std::max_element(data.walls.begin(), data.walls.end(), [](const auto& a, const auto& b) {
    return std::hypot(a[2] - a[0], a[3] - a[1]) < std::hypot(b[2] - b[0], b[3] - b[1]);
  });
  const QPointF a(longest[0], longest[1]), b(longest[2], longest[3]);
  const double len = std::hypot(b.x() - a.x(), b.y() - a.y());
  const QPointF u = (b - a) / len, n(-u.y(), u.x());
  const QPointF a0 = a - u * 0.3, b0 = b + u * 0.3;
  st->commitCloudErase({a0 - n * 0.25, b0 - n * 0.25, b0 + n * 0.25, a0 + n * 0.25});
  const QPointF midWorld = st->planToWorld((a + b) / 2);
  const QPointF dirWorld = turn(u, data.angle);
  ASSERT_TRUE(detect());
  ASSERT_EQ(snacks.size(), 0);
  const auto again = parsePlanJson(requests.last().toStdString());
  ASSERT_EQ((*again)["erase"].size(), 1u);
  EXPECT_EQ((*again)["erase"][0].size(), 8u);
  for (const PlanSegment& w : st->data().walls) {
    const QPointF p = turn(QPointF(w[0], w[1]), st->data().angle), q = turn(QPointF(w[2], w[3]), st->data().angle);
    const QPointF d = q - p;
    const double cosAngle = std::abs(d.x() * dirWorld.x() + d.y() * dirWorld.y()) / std::hypot(d.x(), d.y());
    EXPECT_FALSE(cosAngle > std::cos(0.1) && segDist(midWorld.x(), midWorld.y(), p.x(), p.y(), q.x(), q.y()) < 0.15)
        << "a wall is still there: " << p.x() << "," << p.y() << " " << q.x() << "," << q.y();
  }

  // "top" only on the last of three levels; an empty level is a failure, and nothing changes.
  ASSERT_TRUE(st->switchLevel(2));
  const PlanJson top = st->levelToJson();
  ASSERT_TRUE(detect());
  EXPECT_EQ((*parsePlanJson(requests.last().toStdString()))["top"], true);
  EXPECT_EQ(snacks.last(), l10n::tr("plan_failed"));
  EXPECT_EQ(st->levelToJson(), top);
  ASSERT_TRUE(st->switchLevel(1));
  ASSERT_TRUE(detect());
  EXPECT_EQ((*parsePlanJson(requests.last().toStdString()))["top"], false);

  // The detected storey on the screen, over its cloud's points.
  {
    const talvex::PointCloud turned = quarlis::testing::turnedCloud(storey.cloud, built);
    auto cloud = std::make_shared<CloudData>();
    cloud->count = int64_t(turned.x.size());
    cloud->positions.resize(3 * turned.x.size());
    cloud->colors.assign(3 * turned.x.size(), 128);
    for (size_t i = 0; i < turned.x.size(); ++i) {
      cloud->positions[3 * i] = turned.x[i];
      cloud->positions[3 * i + 1] = turned.y[i];
      cloud->positions[3 * i + 2] = turned.z[i];
    }
    PlanOpenArgs shown = args;
    shown.planJson = planDocumentText(st->levelJsons(), 0);
    shown.cloud = cloud;
    shown.cloudName = QStringLiteral("storey.ply");
    auto state = PlanState::open(shown, hooks);
    ASSERT_TRUE(state);
    PlanScreen screen(std::move(state));
    screen.state().display.imperial = false;
    screen.resize(1280, 860);
    screen.show();
    screen.refresh();
    // The file keeps no rooms: they come back from the walls just after the
    // first frame, and the status line counts them.
    ASSERT_TRUE(quarlis::testing::waitFor([&] { return !screen.state().data().rooms.empty(); }));
    screen.refresh();
    EXPECT_TRUE(screen.findChild<QLabel*>("planStatus")
                    ->text()
                    .startsWith(QString::number(screen.state().data().rooms.size()) + QLatin1Char(' ')));
    const PlanFrame frame = screen.frame();
    ASSERT_TRUE(frame.underlay);
    EXPECT_GT(frame.underlay->size(), 1000u);
    EXPECT_GE(frame.data->walls.size(), 4u);
    EXPECT_TRUE(screen.findChild<QWidget*>("planTool_plan_erase_cloud")->isVisible());
    quarlis::testing::saveScreenshot(&screen, "plan_screen_scansim_metric");
    screen.state().display.imperial = true;
    screen.refresh();
    quarlis::testing::saveScreenshot(&screen, "plan_screen_scansim_imperial");
  }

  // A handle that names no cloud: "plan_failed", the level untouched.
  args.handle = handle + 1000;
  auto unknown = PlanState::open(args, hooks);
  const PlanJson untouched = unknown->levelToJson();
  snacks.clear();
  unknown->detectWalls();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !snacks.isEmpty(); }, 10000));
  EXPECT_EQ(snacks, QStringList{l10n::tr("plan_failed")});
  EXPECT_EQ(unknown->levelToJson(), untouched);
  Talvex::instance().closeCloud(handle);
}

}  // namespace
}  // namespace quarlis::app
