// The viewer's "Plan 2D" on the real engine and the simulator's two-storey
// building: the plan file's name, a saved plan opened without the engine, a
// fresh detection handed over with its storeys only, a reset, a failure; and
// which cloud the storeys come from after crops, lifts and levelling.
#include "app/core/loc.h"
#include "app/plan/plan_screen.h"
#include "app/viewer/gcp_panel.h"
#include "app/viewer/viewer_screen.h"
#include "app/plan/plan_exports.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "engine/core/io/cloud_writers.h"
#include "testing/peers.h"
#include "testing/plan_scansim.h"
#include "testing/qt/widget_test.h"

#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

const quarlis::testing::BuildingScan& building()
{
  static const quarlis::testing::BuildingScan b = quarlis::testing::scanBuilding(2, false, 1, 2);
  return b;
}

// Every fourth point of the building: enough for its storeys, light on the fills.
const talvex::PointCloud& buildingCloud()
{
  static const talvex::PointCloud thinned = [] {
    const talvex::PointCloud& all = building().cloud;
    talvex::PointCloud out;
    for (size_t i = 0; i < all.z.size(); i += 4) {
      out.x.push_back(all.x[i]);
      out.y.push_back(all.y[i]);
      out.z.push_back(all.z[i]);
    }
    return out;
  }();
  return thinned;
}

// A storey's floor lies on its slab's top face or, seen from below, its underside.
bool onSlab(double z, double top) { return std::abs(z - top) < 0.065 || std::abs(z - (top - 0.2)) < 0.065; }

QString snack(QWidget* s)
{
  auto* bar = SnackBar::current(s);
  return bar ? bar->text() : QString();
}

// The floors of the storeys in a plan text.
std::vector<double> floorsOf(const std::string& text)
{
  std::vector<double> out;
  const auto doc = parsePlanJson(text);
  if (doc && doc->contains("levels"))
    for (const auto& level : (*doc)["levels"])
      out.push_back(level.value("floor", NAN));
  return out;
}

class PlanLaunch : public ::testing::Test {
 protected:
  struct Call {
    int64_t handle, reference;
    bool busyShown;
  };

  void SetUp() override
  {
    Loc::instance().setLang("fr");
    root = QString::fromStdString(dir.path());
  }
  void TearDown() override { Loc::instance().setLang("en"); }

  std::unique_ptr<ViewerScreen> open(const QString& name, const QString& pointFile = {})
  {
    const QString path = root + '/' + name;
    if (!QFileInfo::exists(path))
      talvex::PointCloudExporter::writePLY(buildingCloud(), path.toStdString(), talvex::PLYAttributes{});
    const int64_t h = Talvex::instance().openCloudFile(path);
    EXPECT_GE(h, 1) << path.toStdString();
    ViewerEngine e = ViewerEngine::talvex();
    const auto real = e.plan2d;
    e.plan2d = [this, real](int64_t handle, int64_t reference) -> std::optional<QString> {
      auto* cover = screen ? screen->findChild<QWidget*>(QStringLiteral("busyCover")) : nullptr;
      calls.push_back({handle, reference, cover && cover->isVisible() && screen->busy()});
      if (failDetection)
        return std::nullopt;
      return real(handle, reference);
    };
    auto shown = std::make_shared<const CloudData>(Talvex::instance().fillCloud(h));
    ViewerHooks hooks;
    hooks.addWrittenFile = [this](const QString& file) { written << file; };
    hooks.openFile = [pointFile](const QString&, const QStringList&) { return pointFile; };
    auto s = std::make_unique<ViewerScreen>(shown, name, h, path, std::move(e), std::move(hooks));
    screen = s.get();
    s->resize(1400, 800);
    s->show();
    EXPECT_TRUE(waitFor([&] { return s->view() && s->view()->framed(); }));
    return s;
  }

  // Presses "Plan 2D" and waits for the editor (or for the busy state to end).
  PlanScreen* launch(ViewerScreen& s)
  {
    auto* button = s.findChild<QToolButton*>(QStringLiteral("tool_plan2d"));
    EXPECT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    const QString failed = l10n::tr(QStringLiteral("plan_failed"));
    waitFor([&] { return s.planEditor() || (!s.busy() && snack(&s) == failed); }, 120000);
    return s.planEditor();
  }

  static void leave(PlanScreen* editor)
  {
    QPointer<PlanScreen> page(editor);
    QTest::mouseClick(editor->findChild<QToolButton*>(QStringLiteral("planBack")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !page; }));
  }

  void settle(ViewerScreen& s) { EXPECT_TRUE(waitFor([&] { return !s.busy(); }, 60000)); }

  quarlis::testing::TempDir dir;
  QString root;
  ViewerScreen* screen = nullptr;
  std::vector<Call> calls;
  bool failDetection = false;
  QStringList written;  // files the screen said it wrote
};

TEST_F(PlanLaunch, SavedPlanFreshDetectionResetAndFailure)
{
  const auto& b = building();
  // Stations: x and y are the third and fourth numbers of a line of five or more.
  quarlis::testing::writeFile((root + QString::fromUtf8("/Étage 1 (nord).stations.txt")).toStdString(),
                              "0 12.5 1.25 2.5 0.1\n1 13 3.5 4.75\n2 14 -1 -2 0 7\n");
  auto s = open(QString::fromUtf8("Étage 1 (nord).ply"));
  const QString planPath = root + "/_tage 1 _nord_-plan2d.json";
  EXPECT_EQ(s->planFilePath(), planPath);

  // A saved plan opens as it is, without the engine.
  const std::string saved =
      R"({"levels":[{"floor":0.25,"ceiling":2.75,"walls":[[0,0,4,0]]},{"floor":3.0,"ceiling":5.5}],"active":1})";
  quarlis::testing::writeFile(planPath.toStdString(), saved);
  PlanScreen* editor = launch(*s);
  ASSERT_TRUE(editor);
  EXPECT_TRUE(calls.empty());
  const PlanOpenArgs& a = editor->state().args();
  EXPECT_EQ(a.planJson, saved);
  EXPECT_EQ(a.stations, (std::vector<QPointF>{{1.25, 2.5}, {-1, -2}}));
  EXPECT_EQ(a.cloudName, QString::fromUtf8("Étage 1 (nord).ply"));
  EXPECT_EQ(a.cloud, s->cloudData());
  EXPECT_EQ(a.handle, s->handle());
  EXPECT_EQ(a.planPath, planPath);
  EXPECT_TRUE(editor->isVisible());
  // What the editor's exports write reaches the application's lists.
  emit editor->exports().exported(root + "/Plans/plan-1.pdf");
  emit editor->exports().exported(root + "/Plans/plan-1.dxf");
  EXPECT_EQ(written, (QStringList{root + "/Plans/plan-1.pdf", root + "/Plans/plan-1.dxf"}));
  leave(editor);
  EXPECT_TRUE(QFileInfo::exists(planPath));

  // Reset: the file goes and the engine's storeys open, without walls or rooms.
  editor = launch(*s);
  ASSERT_TRUE(editor);
  QPointer<PlanScreen> first(editor);
  QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("planReset")), Qt::LeftButton);
  auto* confirm = quarlis::testing::topLevel<ConfirmDialog>();
  ASSERT_TRUE(confirm);
  QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !first && s->planEditor(); }, 120000));
  editor = s->planEditor();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, s->handle());
  EXPECT_EQ(calls[0].reference, 0);
  EXPECT_TRUE(calls[0].busyShown);
  EXPECT_FALSE(s->busy());
  const auto fresh = parsePlanJson(editor->state().args().planJson);
  ASSERT_TRUE(fresh);
  ASSERT_EQ((*fresh)["levels"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& level = (*fresh)["levels"][i];
    EXPECT_TRUE(onSlab(level["floor"].get<double>(), b.storeys[i].truth.floorZ)) << level["floor"];
    for (const char* gone : {"walls", "arcs", "doors", "velux", "rooms", "carrez", "carrezline", "openings"})
      EXPECT_FALSE(level.contains(gone)) << gone;
    EXPECT_TRUE(level.contains("ceiling"));
  }
  // The engine's own text carried walls for the editor to drop.
  const auto raw = parsePlanJson(Talvex::instance().plan2d(s->handle())->toStdString());
  ASSERT_TRUE(raw);
  EXPECT_TRUE((*raw)["levels"][0].contains("walls"));
  saveScreenshot(editor, QStringLiteral("plan_launch_fresh"));
  leave(editor);

  // A detection that fails: the message, no editor, the viewer free again.
  QFile::remove(planPath);
  failDetection = true;
  EXPECT_FALSE(launch(*s));
  EXPECT_EQ(snack(s.get()), QString::fromUtf8(
                                "Plan 2D : détection impossible sur ce nuage (sol/plafond ou murs introuvables)."));
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(calls.size(), 2u);
  saveScreenshot(s.get(), QStringLiteral("plan_launch_failed"));
}

// The storeys of the shown cloud come from the oldest cloud no moving edit
// separates from it: the uncropped cloud after a crop, the shown cloud after
// a lift or a levelling.
TEST_F(PlanLaunch, StationsFollowAGroundControlFit)
{
  // Four marks of the cloud whose targets are turned by 30 degrees and far
  // from zero, and a station standing on the first of them.
  const talvex::PointCloud& c = buildingCloud();
  const size_t n = c.x.size();
  const double yaw = 30 * std::numbers::pi / 180;
  std::vector<Xyz> marks;
  QString csv;
  for (size_t k : {size_t(0), n / 3, 2 * n / 3, n - 1}) {
    marks.push_back({c.x[k], c.y[k], c.z[k]});
    csv += QStringLiteral("M%1;%2;%3;%4\n")
               .arg(marks.size())
               .arg(651000 + std::cos(yaw) * c.x[k] - std::sin(yaw) * c.y[k], 0, 'f', 4)
               .arg(6862000 + std::sin(yaw) * c.x[k] + std::cos(yaw) * c.y[k], 0, 'f', 4)
               .arg(35 + c.z[k], 0, 'f', 4);
  }
  const QString targets = root + "/targets.csv";
  quarlis::testing::writeFile(targets.toStdString(), csv.toStdString());
  const Xyz& at = marks.front();
  quarlis::testing::writeFile((root + "/fit.stations.txt").toStdString(),
                              "0 12.5 " + std::to_string(at[0]) + ' ' + std::to_string(at[1]) + ' ' +
                                  std::to_string(at[2]) + '\n');
  auto s = open(QStringLiteral("fit.ply"), targets);
  GcpPanel* panel = s->gcpPanel();
  ASSERT_TRUE(panel);
  panel->importPoints();
  ASSERT_EQ(panel->gcps().size(), 4u);
  for (const Xyz& m : marks)
    panel->pick(m);
  panel->compute(true);
  ASSERT_TRUE(waitFor([&] { return !s->busy() && !s->undoStack().empty(); }, 60000));
  ASSERT_LT(panel->fit()->rms, 1e-2);
  const auto origin = Talvex::instance().crsInfo();
  ASSERT_TRUE(origin);

  quarlis::testing::writeFile(s->planFilePath().toStdString(), R"({"levels":[{"floor":0,"ceiling":2.5}]})");
  PlanScreen* editor = launch(*s);
  ASSERT_TRUE(editor);
  const std::vector<QPointF>& stations = editor->state().args().stations;
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_NEAR(stations[0].x() + origin->e0, 651000 + std::cos(yaw) * at[0] - std::sin(yaw) * at[1], 0.01);
  EXPECT_NEAR(stations[0].y() + origin->n0, 6862000 + std::sin(yaw) * at[0] + std::cos(yaw) * at[1], 0.01);
  leave(editor);
}

TEST_F(PlanLaunch, StoreysFromTheCloudInTheSameFrame)
{
  const auto& b = building();
  auto s = open(QStringLiteral("maison.ply"));
  const int64_t opened = s->handle();
  s->controller().preset("top");
  QTest::qWait(20);
  // Crop away the west fifth of the scene.
  const auto crop = [&](double west) {
    const CloudData& d = *s->cloudData();
    const double x0 = d.min[0] + west * (d.max[0] - d.min[0]), z = (d.min[2] + d.max[2]) / 2;
    s->lasso().clear();
    const std::vector<std::pair<double, double>> corners = {
        {x0, d.min[1] - 1}, {d.max[0] + 1, d.min[1] - 1}, {d.max[0] + 1, d.max[1] + 1}, {x0, d.max[1] + 1}};
    for (auto [x, y] : corners) {
      const auto p = s->projectScreen({x, y, z});
      ASSERT_TRUE(p);
      s->lasso().push_back(*p);
    }
    s->applyCrop();
  };
  crop(0.2);
  settle(*s);
  ASSERT_NE(s->handle(), opened);
  const int64_t cropped = s->handle();
  ASSERT_LT(Talvex::instance().cloudCount(cropped), Talvex::instance().cloudCount(opened));
  EXPECT_EQ(s->referenceHandle(), opened);
  PlanScreen* editor = launch(*s);
  ASSERT_TRUE(editor);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, cropped);
  EXPECT_EQ(calls[0].reference, opened);
  EXPECT_EQ(editor->state().args().handle, cropped);
  EXPECT_EQ(editor->state().args().cloud, s->cloudData());
  const std::vector<double> before = floorsOf(editor->state().args().planJson);
  ASSERT_EQ(before.size(), 2u);
  leave(editor);
  QFile::remove(s->planFilePath());

  // The whole cloud lifted by 2 m by the re-registration.
  s->setTool(Tool::recaler);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::recaler; }));
  s->recalerRange({0, 1}, true);
  ASSERT_TRUE(s->recalSelected());
  EXPECT_EQ(s->recalCount(), Talvex::instance().cloudCount(cropped));
  s->setRecalMove(0, 0, 2, 0);
  s->applyRecalage();
  settle(*s);
  const int64_t lifted = s->handle();
  ASSERT_NE(lifted, cropped);
  EXPECT_NEAR(s->cloudData()->min[2], Talvex::instance().fillCloud(cropped).min[2] + 2, 1e-3);
  EXPECT_EQ(s->referenceHandle(), 0);
  editor = launch(*s);
  ASSERT_TRUE(editor);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].handle, lifted);
  EXPECT_EQ(calls[1].reference, 0);
  const std::vector<double> up = floorsOf(editor->state().args().planJson);
  ASSERT_EQ(up.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(onSlab(up[i] - 2, b.storeys[i].truth.floorZ)) << up[i];
  leave(editor);
  QFile::remove(s->planFilePath());

  // A crop after the lift keeps the lifted cloud as the reference.
  s->setTool(Tool::none);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::none; }));
  crop(0.1);
  settle(*s);
  ASSERT_NE(s->handle(), lifted);
  EXPECT_EQ(s->referenceHandle(), lifted);
  // Undone, and the lift undone too: back to the uncropped cloud.
  s->undoEdit();
  settle(*s);
  EXPECT_EQ(s->referenceHandle(), 0);
  s->undoEdit();
  settle(*s);
  EXPECT_EQ(s->handle(), cropped);
  EXPECT_EQ(s->referenceHandle(), opened);

  // Levelling on the ground floor's open floor.
  s->setTool(Tool::level);
  ASSERT_TRUE(waitFor([&] { return s->tool() == Tool::level; }));
  const CloudData& d = *s->cloudData();
  std::vector<Vec3d> floor;
  for (int64_t i = 0; i < d.count; ++i) {
    const float* p = &d.positions[size_t(3 * i)];
    if (std::abs(p[2] - b.storeys[0].truth.floorZ) < 0.01 && !quarlis::testing::onClutter(b.storeys[0], p[0], p[1]))
      floor.push_back({p[0], p[1], p[2]});
  }
  ASSERT_GT(floor.size(), 1000u);
  for (size_t k : {floor.size() / 4, floor.size() / 2, 3 * floor.size() / 4})
    s->addLevelPoint(floor[k]);
  ASSERT_TRUE(s->levelTilt());
  s->applyLevel();
  settle(*s);
  const int64_t levelled = s->handle();
  ASSERT_NE(levelled, cropped);
  EXPECT_EQ(s->referenceHandle(), 0);
  editor = launch(*s);
  ASSERT_TRUE(editor);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].handle, levelled);
  EXPECT_EQ(calls[2].reference, 0);
  const std::vector<double> level = floorsOf(editor->state().args().planJson);
  ASSERT_EQ(level.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(onSlab(level[i], b.storeys[i].truth.floorZ)) << level[i];
  leave(editor);
}

// The reference through a list of edits, on a stand-in cloud: removals keep
// it, moving edits start a new one, undo goes back along the list.
TEST(PlanReference, EditSequences)
{
  auto grid = std::make_shared<CloudData>();
  for (int i = 0; i < 400; ++i)
    grid->positions.insert(grid->positions.end(), {float(i % 20) * 0.1f, float(i / 20) * 0.1f, 0});
  grid->count = 400;
  grid->max[0] = grid->max[1] = 1.9;
  ViewerEngine e;
  e.fillCloud = [grid](int64_t, int64_t) { return *grid; };
  e.cloudCount = [](int64_t) { return int64_t(400); };
  e.closeCloud = [](int64_t) {};
  struct Case {
    const char* name;
    std::vector<bool> moves;  // one edit each, making clouds 2, 3, ...
    int undos;
    int64_t reference;
  };
  const Case cases[] = {
      {"nothing edited", {}, 0, 0},
      {"crop, erase", {false, false}, 0, 1},
      {"crop, lift", {false, true}, 0, 0},
      {"lift, crop", {true, false}, 0, 2},
      {"crop, level, erase, crop", {false, true, false, false}, 0, 3},
      {"level, lift", {true, true}, 0, 0},
      {"crop, lift, undone", {false, true}, 1, 1},
      {"lift, crop, erase, one undone", {true, false, false}, 1, 2},
      {"lift, undone", {true}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerScreen s(grid, "a.ply", 1, "/tmp/plan-reference/a.ply", e);
    for (size_t k = 0; k < c.moves.size(); ++k)
      s.reloadCloud(int64_t(k) + 2, c.moves[k]);
    for (int u = 0; u < c.undos; ++u) {
      s.undoEdit();
      ASSERT_TRUE(waitFor([&] { return !s.busy(); }));
    }
    EXPECT_EQ(s.referenceHandle(), c.reference);
  }
}

}  // namespace
}  // namespace quarlis::app
