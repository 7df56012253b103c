// The plan editor's 3D export: the levels it builds from (with the rooms the
// editor shows), the three files and their failures.
#include "app/plan/plan_export3d.h"

#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_state.h"
#include "testing/plan_export_driver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

PlanOpenArgs args(std::string json, std::optional<QString> path = {})
{
  PlanOpenArgs a;
  a.planJson = std::move(json);
  a.planPath = std::move(path);
  a.cloudName = QStringLiteral("scan.ply");
  return a;
}

QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The COLLADA text of `m` dated as the file at `path`.
std::string daeAsWritten(const PlanModel3D& m, const QString& path)
{
  const QByteArray text = readAll(path);
  const qsizetype at = text.indexOf("<created>");
  if (at < 0)
    return "no date in " + path.toStdString();
  return m.toDae(text.mid(at + 9, text.indexOf('<', at + 9) - at - 9).toStdString());
}

// Level 1 as the editor stores it (rooms left out), level 2 likewise and
// not shown yet, level 3 with the engine's room.
const char* threeLevels = R"({"levels":[
  {"floor":0,"ceiling":2.5,"walls":[[0,0,4,0],[4,0,4,3],[4,3,0,3],[0,3,0,0]],"rooms":[]},
  {"floor":2.8,"ceiling":5.3,"walls":[[0,0,5,0],[5,0,5,4],[5,4,0,4],[0,4,0,0]],"rooms":[]},
  {"floor":5.6,"ceiling":8.1,"walls":[[0,0,4,0],[4,0,4,3],[4,3,0,3],[0,3,0,0]],
   "rooms":[{"area":2,"cx":1,"cy":1,"poly":[0,0,2,0,2,1,0,1]}]}],"active":0})";

double roomArea(const PlanJson& level)
{
  double sum = 0;
  for (const auto& r : level["rooms"])
    sum += r["area"].get<double>();
  return sum;
}

TEST(PlanExport3d, LevelsCarryTheRoomsTheEditorShows)
{
  auto st = PlanState::open(args(threeLevels));
  ASSERT_TRUE(st);
  QTest::qWait(20);  // the editor finds the shown level's rooms after a frame
  ASSERT_EQ(st->data().rooms.size(), 1u);
  const auto levels = planModelLevels(*st);
  ASSERT_EQ(levels.size(), 3u);
  // The shown level: its current rooms; the other stored level: found from
  // its walls (the 5 x 4 m between them: they are faces); the engine's room
  // kept.
  EXPECT_EQ(levels[0]["rooms"].size(), 1u);
  EXPECT_DOUBLE_EQ(roomArea(levels[0]), st->data().rooms[0].area);
  ASSERT_EQ(levels[1]["rooms"].size(), 1u);
  EXPECT_NEAR(roomArea(levels[1]), 20, 0.4);
  EXPECT_EQ(levels[2]["rooms"], parsePlanJson(threeLevels).value()["levels"][2]["rooms"]);
  const auto m = PlanModel3D::fromLevels(levels);
  EXPECT_EQ(m.sols.size(), 3u * 2 * 3);

  // After switching, the level left is stored without rooms and still gets them.
  ASSERT_TRUE(st->switchLevel(1));
  QTest::qWait(20);
  const auto again = planModelLevels(*st);
  EXPECT_EQ(again[0]["rooms"].size(), 1u);
  EXPECT_EQ(again[1]["rooms"].size(), 1u);
}

TEST(PlanExport3d, WritesThreeFilesWhole)
{
  QTemporaryDir dir;
  const QString plans = dir.path() + "/Plans";
  ASSERT_TRUE(QDir().mkpath(plans));
  const auto m = PlanModel3D::fromLevels({parsePlanJson(threeLevels).value()["levels"][0]});
  writePlanModelFiles(m, plans + "/a.b-plan.dae", "a.b");
  EXPECT_EQ(readAll(plans + "/a.b-plan.dae").toStdString(), daeAsWritten(m, plans + "/a.b-plan.dae"));
  EXPECT_EQ(readAll(plans + "/a.b-maquette.obj").toStdString(), m.toObj());
  EXPECT_EQ(readAll(plans + "/maquette.mtl").toStdString(), PlanModel3D::materialLibrary());
  EXPECT_EQ(QDir(plans).entryList(QDir::Files).size(), 3);  // no temporary left

  // A folder standing where the library goes: the two model files are
  // written, the error names the library.
  const QString other = dir.path() + "/other";
  ASSERT_TRUE(QDir().mkpath(other));
  ASSERT_TRUE(QDir().mkpath(other + "/maquette.mtl"));
  try {
    writePlanModelFiles(m, other + "/s-plan.dae", "s");
    ADD_FAILURE() << "written";
  } catch (const PlanModelError& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(notWrittenText("maquette.mtl") + " — ")) << e.what();
  }
  EXPECT_EQ(readAll(other + "/s-plan.dae").toStdString(), daeAsWritten(m, other + "/s-plan.dae"));
  EXPECT_EQ(readAll(other + "/s-maquette.obj").toStdString(), m.toObj());
  // A folder that does not exist: nothing is written, the first file named.
  try {
    writePlanModelFiles(m, dir.path() + "/missing/s-plan.dae", "s");
    ADD_FAILURE() << "written";
  } catch (const PlanModelError& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(notWrittenText("s-plan.dae") + " — ")) << e.what();
  }
}

// The export as the menu runs it, with the default path of the plan's
// project (its Plans folder made).
struct ExportRun {
  std::vector<QString> notified, snacks;
  PlanModel3DExportSeams seams(const PlanState& st, const QString& base)
  {
    PlanModel3DExportSeams s;
    s.base = base;
    s.autoExportPath = [&st, base]() -> std::optional<QString> {
      const auto dir = st.exportDir();
      if (!dir || !QDir().mkpath(*dir))
        return std::nullopt;
      return *dir + "/" + base + "-plan.dae";
    };
    s.notifyExported = [this](const QString& p) { notified.push_back(p); };
    s.snack = [this](const QString& t) { snacks.push_back(t); };
    return s;
  }
};

TEST(PlanExport3d, TwoCloudsPlansInOneProject)
{
  QTemporaryDir project;
  const QString clouds = project.path() + "/Point clouds";
  ASSERT_TRUE(QDir().mkpath(clouds));
  ExportRun run;
  for (const QString base : {"scan_01", "a.b"}) {
    SCOPED_TRACE(base.toStdString());
    auto st = PlanState::open(args(threeLevels, clouds + "/" + base + "-plan2d.json"));
    ASSERT_TRUE(st);
    exportPlanModel3D(*st, run.seams(*st, base));
    const QString dae = project.path() + "/Plans/" + base + "-plan.dae";
    ASSERT_FALSE(run.notified.empty());
    EXPECT_EQ(run.notified.back(), dae);  // the notice names the .dae only
    const auto model = PlanModel3D::fromLevels(planModelLevels(*st));
    EXPECT_EQ(readAll(dae).toStdString(), daeAsWritten(model, dae));
    EXPECT_EQ(readAll(project.path() + "/Plans/" + base + "-maquette.obj").toStdString(), model.toObj());
  }
  EXPECT_EQ(run.notified.size(), 2u);
  EXPECT_TRUE(run.snacks.empty());
  EXPECT_EQ(QDir(project.path() + "/Plans").entryList(QDir::Files, QDir::Name),
            QStringList({"a.b-maquette.obj", "a.b-plan.dae", "maquette.mtl", "scan_01-maquette.obj", "scan_01-plan.dae"}));
  EXPECT_EQ(readAll(project.path() + "/Plans/maquette.mtl").toStdString(), PlanModel3D::materialLibrary());
}

TEST(PlanExport3d, FailuresAreShownAndNothingIsNotified)
{
  QTemporaryDir project;
  const QString planPath = project.path() + "/Point clouds/s-plan2d.json";
  ASSERT_TRUE(QDir().mkpath(project.path() + "/Point clouds"));
  struct Case {
    const char* name;
    std::string doc;
    std::optional<QString> path;
    QString snack;
  };
  const Case cases[] = {
      {"no plan file", threeLevels, std::nullopt, l10n::tr("export_write_failed")},
      {"a level without a numeric floor", R"({"levels":[{"floor":0,"ceiling":2.5},{"floor":"0","ceiling":2.5}]})",
       planPath, QString::fromUtf8("3D : niveau 2 : « floor » n'est pas un nombre")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = PlanState::open(args(c.doc, c.path));
    ASSERT_TRUE(st);
    ExportRun run;
    exportPlanModel3D(*st, run.seams(*st, "s"));
    EXPECT_EQ(run.snacks, std::vector<QString>{c.snack});
    EXPECT_TRUE(run.notified.empty());
    EXPECT_FALSE(QFileInfo::exists(project.path() + "/Plans/s-plan.dae"));
    EXPECT_FALSE(QFileInfo::exists(project.path() + "/Plans/maquette.mtl"));
  }
}


// The menu's "3D" entry offscreen, through the export driver: a real plan
// editor screen, its Plans folder, the notice and the failures' snack bars.
TEST(PlanExport3d, FromTheMenu)
{
  QTemporaryDir out, source;
  const QString plan = source.path() + "/scan-plan2d.json";
  const QString bad = source.path() + "/bad-plan2d.json";
  {
    QFile f(plan), g(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && g.open(QIODevice::WriteOnly));
    f.write(threeLevels);
    g.write(R"({"levels":[{"floor":0,"ceiling":2.5},{"floor":"0","ceiling":2.5}]})");
  }
  quarlis::testing::PlanExportRequest r;
  r.planPath = plan;
  r.kind = "3d";
  r.outDir = out.path();
  // Two clouds' plans into one project: one library shared.
  for (const QString cloud : {"scan_01.ply", "a.b.ply"}) {
    r.cloudName = cloud;
    const auto o = quarlis::testing::runPlanExport(r);
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.finished);
    const QString base = planExportBase(cloud);
    EXPECT_EQ(o.files(), QStringList{out.path() + "/Plans/" + base + "-plan.dae"});
    ASSERT_EQ(o.seams->snacks.size(), 1u);
    EXPECT_TRUE(o.seams->snacks[0].text.endsWith(" " + base + "-plan.dae")) << o.seams->snacks[0].text.toStdString();
  }
  EXPECT_EQ(QDir(out.path() + "/Plans").entryList(QDir::Files, QDir::Name),
            QStringList({"a.b-maquette.obj", "a.b-plan.dae", "maquette.mtl", "scan_01-maquette.obj", "scan_01-plan.dae"}));
  const auto model = PlanModel3D::fromLevels(planModelLevels(*PlanState::open(args(threeLevels))));
  EXPECT_EQ(readAll(out.path() + "/Plans/scan_01-maquette.obj").toStdString(), model.toObj());

  // No plan file: no dialog, "export_write_failed"; a level without a
  // numeric floor: "3D : " and the error. Nothing written, nothing notified.
  struct Case {
    const char* name;
    QString plan;
    quarlis::testing::PlanExportRequest::Destination destination;
    QString snack;
  };
  const Case cases[] = {
      {"no plan file", plan, quarlis::testing::PlanExportRequest::Destination::dialog, l10n::tr("export_write_failed")},
      {"level without a numeric floor", bad, quarlis::testing::PlanExportRequest::Destination::plans,
       QString::fromUtf8("3D : niveau 2 : « floor » n'est pas un nombre")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir empty;
    r.planPath = c.plan;
    r.cloudName = "s.ply";
    r.outDir = empty.path();
    r.destination = c.destination;
    const auto o = quarlis::testing::runPlanExport(r);
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.seams->dialogs.empty());
    EXPECT_TRUE(o.files().isEmpty());
    ASSERT_EQ(o.seams->snacks.size(), 1u);
    EXPECT_EQ(o.seams->snacks[0].text, c.snack);
    EXPECT_FALSE(QFileInfo::exists(empty.path() + "/Plans/s-plan.dae"));
  }
}

}  // namespace
}  // namespace quarlis::app
