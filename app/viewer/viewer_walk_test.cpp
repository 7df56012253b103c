// Walk mode on the viewer screen, offscreen: a scansim building placed on its
// truth, with wall panels made from its truth/plan.json and with the real
// engine's panels of the same cloud: stopping at and sliding along walls, the
// keys of both layouts, scrolling, Escape, panels loaded once per cloud,
// walking without walls, the keyboard handler's lifetime; then the replay's
// trace mask on the same walk and the mini map while walking and replaying.
#include "app/viewer/viewer_screen.h"

#include "app/core/loc.h"
#include "app/ffi/talvex.h"
#include "app/viewer/walk_walls.h"
#include "app/widgets/messages.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/labelled_cloud.h"
#include "testing/scansim/scansim.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

constexpr double kPi = std::numbers::pi;

// A short walk through the scansim building, every point on the truth,
// with the truth's trajectory beside it and its walls as surface panels.
struct Building {
  QTemporaryDir dir;
  QString cloudPath;
  std::shared_ptr<const CloudData> data;
  QString panelsJson;
  std::vector<float> walls;  // x0, y0, x1, y1, floor, ceiling
};

Building& building()
{
  static Building b;
  static bool made = false;
  if (made)
    return b;
  made = true;
  quarlis::testing::TempDir scan;
  quarlis::scansim::ScanSimOptions o;
  o.durationSeconds = 12;
  o.pointsPerSweep = 4000;
  // The decoder drops tagged noise: the labels then pair with the points.
  o.noiseFraction = 0;
  const auto result = quarlis::scansim::generateScan(scan.path(), o);
  if (!result.ok)
    return b;
  std::vector<float> xyz;
  std::vector<uint8_t> labels;
  if (!quarlis::scansim::labelledCloud(scan.path(), result.bagPath, xyz, labels))
    return b;
  auto d = std::make_shared<CloudData>();
  d->count = int64_t(xyz.size() / 3);
  d->positions = CloudArray<float>(xyz.begin(), xyz.end());
  for (int k = 0; k < 3; ++k) {
    d->min[k] = INFINITY;
    d->max[k] = -INFINITY;
  }
  for (size_t i = 0; i < xyz.size(); ++i) {
    d->min[i % 3] = std::min(d->min[i % 3], double(xyz[i]));
    d->max[i % 3] = std::max(d->max[i % 3], double(xyz[i]));
  }
  b.data = d;
  b.cloudPath = b.dir.path() + "/building.ply";
  quarlis::testing::writeFile((b.dir.path() + "/building.trajectory.txt").toStdString(),
                              quarlis::testing::readFile(scan.file("truth/truth.tum")));
  // The ground storey's walls, and a floor panel that is no wall.
  const QJsonObject plan =
      QJsonDocument::fromJson(QByteArray::fromStdString(quarlis::testing::readFile(scan.file("truth/plan.json"))))
          .object();
  const QJsonObject storey = plan.value("storeys").toArray().first().toObject();
  const double floorZ = storey.value("floorZ").toDouble(), ceilZ = storey.value("ceilZ").toDouble();
  QJsonArray panels;
  for (const QJsonValue& v : storey.value("walls").toArray()) {
    const QJsonArray w = v.toArray();
    const double x0 = w[0].toDouble(), y0 = w[1].toDouble(), x1 = w[2].toDouble(), y1 = w[3].toDouble();
    panels.append(QJsonArray{1, x0, y0, floorZ, x1, y1, floorZ, x1, y1, ceilZ, x0, y0, ceilZ});
    b.walls.insert(b.walls.end(), {float(x0), float(y0), float(x1), float(y1), float(floorZ), float(ceilZ)});
  }
  panels.append(QJsonArray{0, 0, 0, floorZ, 5, 0, floorZ, 5, 5, floorZ, 0, 5, floorZ});
  b.panelsJson = QString::fromUtf8(QJsonDocument(QJsonObject{{"panels", panels}}).toJson(QJsonDocument::Compact));
  return b;
}

struct Engine {
  std::optional<QString> panels;
  int panelCalls = 0;
  ViewerEngine make()
  {
    ViewerEngine e;
    e.surfacePanels = [this](int64_t, int64_t) {
      ++panelCalls;
      return panels;
    };
    e.fillCloud = [](int64_t, int64_t) { return *building().data; };
    return e;
  }
};

std::unique_ptr<ViewerScreen> open(Engine& engine, ViewerHooks hooks = {})
{
  Building& b = building();
  auto s = std::make_unique<ViewerScreen>(b.data, "building.ply", 7, b.cloudPath, engine.make(), std::move(hooks));
  s->resize(1400, 860);
  s->show();
  waitFor([&] { return s->prefsLoaded(); });
  return s;
}

bool press(QWidget* w, int key)
{
  QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString());
  QApplication::sendEvent(w, &event);
  return event.isAccepted();
}

bool walkOn(ViewerScreen& s)
{
  QTest::mouseClick(s.findChild<QToolButton*>("tool_walk"), Qt::LeftButton);
  return waitFor([&] { return s.walking() && !s.busy(); });
}

// The distance from (x, y) to the segment `i` of the walls, and its unit normal.
double distanceTo(const std::vector<float>& walls, size_t i, double x, double y)
{
  const float* w = &walls[6 * i];
  const double dx = w[2] - w[0], dy = w[3] - w[1], l2 = dx * dx + dy * dy;
  const double m = std::clamp(((x - w[0]) * dx + (y - w[1]) * dy) / l2, 0.0, 1.0);
  return std::hypot(x - (w[0] + m * dx), y - (w[1] + m * dy));
}

// A wall with a free run of 1.2 m before its middle (no other wall within
// reach): its index, the start 1.2 m out, and the yaw that faces it.
struct Approach {
  size_t wall = 0;
  OrbitCamera::Vec3 start{};
  double yaw = 0;
  double length = 0;
  double slide = 0;  // the turn that slides along the wall's free side
};

// The clearance of 0.45 m around the start lets every key step be taken there.
// `eligible`, when given, picks the walls that may be faced.
std::optional<Approach> approachOf(const std::vector<float>& walls, double eye,
                                   const std::function<bool(size_t)>& eligible = {})
{
  std::optional<Approach> best;
  for (size_t i = 0; i < walls.size() / 6; ++i) {
    if (eligible && !eligible(i))
      continue;
    const float* w = &walls[6 * i];
    const double dx = w[2] - w[0], dy = w[3] - w[1], length = std::hypot(dx, dy);
    if (length < 3)
      continue;
    const double tx = dx / length, ty = dy / length;
    std::vector<float> others = walls;
    others.erase(others.begin() + long(6 * i), others.begin() + long(6 * i + 6));
    for (const double side : {1.0, -1.0}) {
      const double nx = -ty * side, ny = tx * side;
      const double mx = (w[0] + w[2]) / 2, my = (w[1] + w[3]) / 2;
      bool free = true;
      for (double out = 0.25; out <= 1.21 && free; out += 0.05)
        for (const double on : {0.0, 0.5, 1.0, 1.4})
          free = free && wallsAllow(others, mx + nx * out + tx * on, my + ny * out + ty * on, eye);
      const double sx = mx + 1.2 * nx, sy = my + 1.2 * ny;
      for (int k = 0; k < 8 && free; ++k)
        free = wallsAllow(walls, sx + 0.2 * std::cos(k * kPi / 4), sy + 0.2 * std::sin(k * kPi / 4), eye);
      if (free && (!best || length > best->length))
        // Facing the wall; turned by -side x 30 degrees it slides along +t.
        best = Approach{i, {sx, sy, eye}, std::atan2(nx, ny), length, -side * kPi / 6};
    }
  }
  return best;
}

TEST(ViewerWalk, WallsStopAndSlideTheWalker)
{
  Loc::instance().setLang("en");
  Building& b = building();
  ASSERT_TRUE(b.data && b.data->count > 10'000);
  ASSERT_GE(b.walls.size(), 6u * 4);
  Engine engine;
  engine.panels = b.panelsJson;
  auto screen = open(engine);
  ViewerScreen& s = *screen;
  OrbitCamera& camera = s.view()->camera;

  // Switched on: eye height over the middle of the cloud, walls from the panels.
  ASSERT_TRUE(walkOn(s));
  EXPECT_EQ(engine.panelCalls, 1);
  EXPECT_TRUE(camera.walk);
  EXPECT_NEAR(camera.target[0], (b.data->min[0] + b.data->max[0]) / 2, 1e-9);
  EXPECT_NEAR(camera.target[1], (b.data->min[1] + b.data->max[1]) / 2, 1e-9);
  EXPECT_NEAR(camera.target[2], b.data->min[2] + 1.65, 1e-9);
  EXPECT_EQ(camera.distance, 0.06);
  ASSERT_TRUE(s.wallSegs());
  EXPECT_EQ(*s.wallSegs(), b.walls);
  EXPECT_TRUE(s.panelsShown());
  EXPECT_TRUE(s.findChild<QToolButton*>("tool_walk")->isChecked());
  ASSERT_TRUE(SnackBar::current(&s));
  EXPECT_EQ(SnackBar::current(&s)->text(), l10n::tr("walk_hint"));
  ASSERT_TRUE(s.miniMapBox());
  EXPECT_EQ(*s.miniMapBox(), QRectF(1400 - 16 - 210, 860 - 16 - 210, 210, 210));
  saveScreenshot(&s, "viewer_walk");

  // Straight at a true wall with W: it stops short, and fine steps end 0.25 m from its line.
  const double eye = b.walls[4] + 1.65;
  const std::optional<Approach> a = approachOf(b.walls, eye);
  ASSERT_TRUE(a);
  camera.target = a->start;
  camera.yaw = a->yaw;
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(press(&s, Qt::Key_W));
  double d = distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]);
  EXPECT_GE(d, kWalkerRadius);
  EXPECT_LT(d, kWalkerRadius + kWalkStep);
  for (int i = 0; i < 200; ++i)
    camera.move(0.002);
  d = distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]);
  EXPECT_NEAR(d, kWalkerRadius, 0.01);
  saveScreenshot(&s, "viewer_walk_at_wall");

  // At 30 degrees with the other layout's Z: it slides along, never nearer.
  camera.target = a->start;
  camera.yaw = a->yaw + a->slide;
  for (int i = 0; i < 14; ++i) {
    press(&s, Qt::Key_Z);
    ASSERT_GE(distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]), kWalkerRadius - 1e-9);
  }
  const double along = std::hypot(camera.target[0] - a->start[0], camera.target[1] - a->start[1]);
  EXPECT_GT(along, 1.2);
  EXPECT_LT(distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]), kWalkerRadius + kWalkStep);
  camera.yaw = a->yaw;
  for (int i = 0; i < 3; ++i)
    press(&s, Qt::Key_W);
  EXPECT_LT(distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]), kWalkerRadius + kWalkStep);

  // Each key's step from a free place, both layouts, and the keys left to others.
  struct Move {
    int key;
    double forward, right, up;
  };
  const double st = kWalkStep;
  const Move moves[] = {{Qt::Key_W, st, 0, 0},       {Qt::Key_Z, st, 0, 0},     {Qt::Key_Up, st, 0, 0},
                        {Qt::Key_S, -st, 0, 0},      {Qt::Key_Down, -st, 0, 0}, {Qt::Key_A, 0, -st, 0},
                        {Qt::Key_Q, 0, -st, 0},      {Qt::Key_Left, 0, -st, 0}, {Qt::Key_D, 0, st, 0},
                        {Qt::Key_Right, 0, st, 0},   {Qt::Key_PageUp, 0, 0, st}, {Qt::Key_E, 0, 0, st},
                        {Qt::Key_PageDown, 0, 0, -st}, {Qt::Key_C, 0, 0, -st}};
  for (const Move& m : moves) {
    SCOPED_TRACE(m.key);
    camera.target = a->start;
    camera.yaw = 0.3;
    EXPECT_TRUE(press(&s, m.key));
    const double ex = -std::sin(0.3) * m.forward - std::cos(0.3) * m.right;
    const double ey = -std::cos(0.3) * m.forward + std::sin(0.3) * m.right;
    EXPECT_NEAR(camera.target[0], a->start[0] + ex, 1e-9);
    EXPECT_NEAR(camera.target[1], a->start[1] + ey, 1e-9);
    EXPECT_NEAR(camera.target[2], a->start[2] + m.up, 1e-9);
  }
  camera.target = a->start;
  EXPECT_FALSE(press(&s, Qt::Key_X));
  EXPECT_EQ(camera.target, a->start);

  // The scroll wheel walks forward (factor - 1) x 8 m, through the walls' test too.
  camera.target = a->start;
  camera.yaw = a->yaw;
  QWheelEvent wheel(QPointF(700, 400), s.mapToGlobal(QPointF(700, 400)), QPoint(), QPoint(0, 30), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(s.view(), &wheel);
  const double step = (std::exp(0.05) - 1) * 8;
  EXPECT_NEAR(distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]), 1.2 - step, 1e-6);
  for (int i = 0; i < 5; ++i)
    QApplication::sendEvent(s.view(), &wheel);
  EXPECT_GE(distanceTo(b.walls, a->wall, camera.target[0], camera.target[1]), kWalkerRadius);

  // Escape: back to the orbit view framing the cloud.
  EXPECT_TRUE(press(&s, Qt::Key_Escape));
  EXPECT_FALSE(s.walking());
  EXPECT_FALSE(camera.walk);
  EXPECT_FALSE(camera.canMove);
  EXPECT_NEAR(camera.yaw, kPi / 4, 1e-12);
  EXPECT_NEAR(camera.pitch, kPi / 6, 1e-12);
  EXPECT_NEAR(camera.target[0], (b.data->min[0] + b.data->max[0]) / 2, 1e-9);
  EXPECT_FALSE(s.miniMapBox());
  EXPECT_FALSE(press(&s, Qt::Key_W));

  // Again: the panels are not asked for twice; after an edit they are.
  ASSERT_TRUE(walkOn(s));
  EXPECT_EQ(engine.panelCalls, 1);
  EXPECT_TRUE(s.wallSegs());
  press(&s, Qt::Key_Escape);
  s.reloadCloud(8);
  EXPECT_FALSE(s.wallSegs());
  EXPECT_FALSE(s.panelsFetched());
  ASSERT_TRUE(walkOn(s));
  EXPECT_EQ(engine.panelCalls, 2);
  EXPECT_TRUE(s.wallSegs());

  // Closed while walking: no keyboard handler is left behind.
  QLineEdit field;
  field.show();
  field.setFocus();
  screen.reset();
  QTest::keyClick(&field, Qt::Key_W);
  EXPECT_EQ(field.text(), "w");
}

// The real engine's wall detection on the same cloud: its panels stop the
// walker 0.25 m from their own line and let it slide along; they lie on the
// building's true walls; asked for once until an edit.
TEST(ViewerWalk, WallsOfTheRealEngine)
{
  Loc::instance().setLang("en");
  Building& b = building();
  ASSERT_TRUE(b.data);
  const QString xyz = b.dir.filePath("building.xyz");
  {
    QByteArray text;
    text.reserve(int(b.data->count * 30));
    for (int64_t i = 0; i < b.data->count; ++i)
      for (int a = 0; a < 3; ++a)
        text += QByteArray::number(b.data->positions[3 * i + a], 'g', 9) + (a < 2 ? ' ' : '\n');
    QFile f(xyz);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(text), text.size());
  }
  Talvex talvex(Talvex::open({QString::fromStdString(quarlis::testing::talvexLibrary())}));
  const int64_t handle = talvex.openCloudFile(xyz);
  ASSERT_GT(handle, 0);
  int calls = 0;
  ViewerEngine e;
  e.surfacePanels = [&](int64_t, int64_t) {
    ++calls;
    return talvex.surfacePanels(handle);
  };
  e.fillCloud = [](int64_t, int64_t) { return *building().data; };
  auto screen = std::make_unique<ViewerScreen>(b.data, "building.ply", 7, b.cloudPath, std::move(e), ViewerHooks{});
  screen->resize(1400, 860);
  screen->show();
  ASSERT_TRUE(waitFor([&] { return screen->prefsLoaded(); }));
  ViewerScreen& s = *screen;
  OrbitCamera& camera = s.view()->camera;

  ASSERT_TRUE(walkOn(s));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(s.wallSegs());
  const std::vector<float> walls = *s.wallSegs();
  ASSERT_GE(walls.size(), 6u * 4);
  const double eye = camera.target[2];
  // The engine tiles its walls in 0.25 m panels: the tiles that block at eye
  // height, end to end, joined into whole walls to pick the approach from.
  std::vector<float> blocking, joined;
  for (size_t i = 0; i < walls.size() / 6; ++i)
    if (walls[6 * i + 4] <= eye + 0.3 && walls[6 * i + 5] >= eye - 0.3)
      blocking.insert(blocking.end(), walls.begin() + long(6 * i), walls.begin() + long(6 * i + 6));
  for (size_t i = 0; i < blocking.size() / 6; ++i) {
    const float* t = &blocking[6 * i];
    const size_t n = joined.size();
    if (n && joined[n - 4] == t[0] && joined[n - 3] == t[1]) {
      joined[n - 4] = t[2], joined[n - 3] = t[3];
      joined[n - 2] = std::min(joined[n - 2], t[4]), joined[n - 1] = std::max(joined[n - 1], t[5]);
    } else {
      joined.insert(joined.end(), t, t + 6);
    }
  }
  const auto nearest = [&](double x, double y) {
    double d = INFINITY;
    for (size_t i = 0; i < blocking.size() / 6; ++i)
      d = std::min(d, distanceTo(blocking, i, x, y));
    return d;
  };
  // Faced: a wall of the building's own, its ends and middle on a true wall's face.
  const auto onTruth = [&](size_t i) {
    const float* w = &joined[6 * i];
    for (size_t t = 0; t < b.walls.size() / 6; ++t)
      if (distanceTo(b.walls, t, w[0], w[1]) < 0.15 && distanceTo(b.walls, t, w[2], w[3]) < 0.15 &&
          distanceTo(b.walls, t, (w[0] + w[2]) / 2, (w[1] + w[3]) / 2) < 0.15)
        return true;
    return false;
  };
  const std::optional<Approach> a = approachOf(joined, eye, onTruth);
  ASSERT_TRUE(a);

  // Straight at it: stopped within a step, then 0.25 m (1 cm) from the panels' line.
  camera.target = a->start;
  camera.yaw = a->yaw;
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(press(&s, Qt::Key_W));
  double d = nearest(camera.target[0], camera.target[1]);
  EXPECT_GE(d, kWalkerRadius);
  EXPECT_LT(d, kWalkerRadius + kWalkStep);
  for (int i = 0; i < 200; ++i)
    camera.move(0.002);
  EXPECT_NEAR(nearest(camera.target[0], camera.target[1]), kWalkerRadius, 0.01);
  EXPECT_NEAR(distanceTo(joined, a->wall, camera.target[0], camera.target[1]), kWalkerRadius, 0.01);
  saveScreenshot(&s, "viewer_walk_engine_wall");

  // At 30 degrees: along the wall, never nearer than the radius.
  camera.target = a->start;
  camera.yaw = a->yaw + a->slide;
  for (int i = 0; i < 14; ++i) {
    press(&s, Qt::Key_W);
    ASSERT_GE(nearest(camera.target[0], camera.target[1]), kWalkerRadius - 1e-9);
  }
  EXPECT_GT(std::hypot(camera.target[0] - a->start[0], camera.target[1] - a->start[1]), 1.2);
  EXPECT_LT(distanceTo(joined, a->wall, camera.target[0], camera.target[1]), kWalkerRadius + kWalkStep);

  // Asked again only after an edit.
  press(&s, Qt::Key_Escape);
  ASSERT_TRUE(walkOn(s));
  EXPECT_EQ(calls, 1);
  press(&s, Qt::Key_Escape);
  s.reloadCloud(8);
  ASSERT_TRUE(walkOn(s));
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(s.wallSegs());
  EXPECT_EQ(*s.wallSegs(), walls);
  screen.reset();
  talvex.closeCloud(handle);
}

TEST(ViewerWalk, WithoutWallsWhenThereAreNone)
{
  Loc::instance().setLang("en");
  ASSERT_TRUE(building().data);
  struct Case {
    const char* name;
    std::optional<QString> panels;
    bool busy;
    int calls;
  };
  const Case cases[] = {{"no panels from the engine", std::nullopt, false, 1},
                        {"a text that is not JSON", QStringLiteral("panels?"), false, 1},
                        {"no walls among the panels", QStringLiteral(R"({"panels":[[0,0,0,0,1,0,0,1,1,0,0,1,0]]})"),
                         false, 1},
                        {"busy at the switch-on: not asked", building().panelsJson, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    engine.panels = c.panels;
    auto screen = open(engine);
    ViewerScreen& s = *screen;
    if (c.busy) {
      s.setBusy(true);
      s.toggleWalk();
      s.setBusy(false);
    } else {
      ASSERT_TRUE(walkOn(s));
    }
    ASSERT_TRUE(s.walking());
    EXPECT_EQ(engine.panelCalls, c.calls);
    // No plan message: the walk's own hint.
    ASSERT_TRUE(SnackBar::current(&s));
    EXPECT_EQ(SnackBar::current(&s)->text(), l10n::tr("walk_hint"));
    // Every move is allowed, straight through where the walls stand.
    OrbitCamera& camera = s.view()->camera;
    const OrbitCamera::Vec3 before = camera.target;
    camera.yaw = 0;
    for (int i = 0; i < 100; ++i)
      press(&s, Qt::Key_Up);
    EXPECT_NEAR(camera.target[1], before[1] - 100 * kWalkStep, 1e-6);
  }
}

// --- the replay's trace mask and mini map --------------------------------------------------

TEST(ViewerWalk, TraceMaskOfAReplay)
{
  Loc::instance().setLang("en");
  ASSERT_TRUE(building().data);
  Engine engine;
  auto screen = open(engine);
  ViewerScreen& s = *screen;
  // Walking, a replay starts: the walk ends, the real mask comes.
  ASSERT_TRUE(walkOn(s));
  s.startReplay();
  ASSERT_TRUE(waitFor([&] { return s.replayActive(); }, 20000));
  EXPECT_FALSE(s.walking());
  s.replayTicker()->stop();
  ASSERT_TRUE(waitFor([&] { return s.traceMask() != nullptr; }, 60000));
  const auto& mask = *s.traceMask();
  ASSERT_EQ(int64_t(mask.size()), building().data->count);
  const auto hidden = std::count(mask.begin(), mask.end(), uint8_t(0));
  EXPECT_GT(hidden, 100);
  EXPECT_LT(hidden, building().data->count / 2);
  EXPECT_EQ(s.view()->config().mask, s.traceMask());
  ASSERT_TRUE(s.miniMapBox());
  for (int i = 0; i < 3; ++i)
    s.replayTick(1'000'000 + i * 100'000);
  saveScreenshot(&s, "viewer_replay_mini_map");
  s.stopReplay();
  EXPECT_FALSE(s.traceMask());
  EXPECT_FALSE(s.miniMapBox());
}

TEST(ViewerWalk, LateOrFailedTraceMasksChangeNothing)
{
  Loc::instance().setLang("en");
  ASSERT_TRUE(building().data);
  std::promise<void> gate;
  std::shared_future<void> open_ = gate.get_future().share();
  std::atomic<int> calls{0}, done{0};
  std::atomic<bool> fail{false};
  ViewerHooks hooks;
  hooks.traceMask = [&](std::shared_ptr<const CloudData> d, std::vector<double> path, std::vector<uint8_t> base) {
    const std::shared_future<void> wait = open_;
    return QtConcurrent::run([&, wait, d, path, base]() -> std::vector<uint8_t> {
      ++calls;
      wait.wait();
      ++done;
      if (fail)
        throw std::runtime_error("panne simulée");
      EXPECT_FALSE(path.empty());
      EXPECT_TRUE(base.empty());
      return std::vector<uint8_t>(size_t(d->count), 0);
    });
  };
  Engine engine;
  auto screen = open(engine, hooks);
  ViewerScreen& s = *screen;
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    const char* line;
  };
  const Case cases[] = {
      {"stopped before the mask came", [&] { s.stopReplay(); },
       "[replay] masque de la trace ignoré : le nuage a été remplacé ou le rejeu est terminé\n"},
      {"the cloud edited meanwhile", [&] { s.reloadCloud(9); },
       "[replay] masque de la trace ignoré : le nuage a été remplacé ou le rejeu est terminé\n"},
      {"the worker failed", [&] { fail = true; }, "[replay] masque de la trace impossible : panne simulée\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate = std::promise<void>();
    open_ = gate.get_future().share();
    const int before = calls;
    s.startReplay();
    ASSERT_TRUE(waitFor([&] { return s.replayActive() && calls == before + 1; }, 20000));
    s.replayTicker()->stop();
    const PointMask shown = s.view()->config().mask;
    c.meanwhile();
    ::testing::internal::CaptureStderr();
    gate.set_value();
    EXPECT_TRUE(waitFor([&] { return done == before + 1; }));
    // The answer's own turn of the event loop.
    QTest::qWait(200);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_FALSE(s.traceMask());
    EXPECT_EQ(s.view()->config().mask, shown);
    if (s.replayActive())
      s.stopReplay();
  }
}

}  // namespace
}  // namespace quarlis::app
