// The plan editor's 3D export: the levels it builds from (with the rooms the
// editor shows), the three files and their failures.
#include "app/screens/plan_export3d.h"

#include "app/screens/plan_state.h"

#include <QDir>
#include <QFile>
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
  // its walls (a 5 x 4 m room less the walls); the engine's room kept.
  EXPECT_EQ(levels[0]["rooms"].size(), 1u);
  EXPECT_DOUBLE_EQ(roomArea(levels[0]), st->data().rooms[0].area);
  ASSERT_EQ(levels[1]["rooms"].size(), 1u);
  EXPECT_GT(roomArea(levels[1]), 16);
  EXPECT_LT(roomArea(levels[1]), 20);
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
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("maquette.mtl : ")) << e.what();
  }
  EXPECT_EQ(readAll(other + "/s-plan.dae").toStdString(), daeAsWritten(m, other + "/s-plan.dae"));
  EXPECT_EQ(readAll(other + "/s-maquette.obj").toStdString(), m.toObj());
  // A folder that does not exist: nothing is written, the first file named.
  try {
    writePlanModelFiles(m, dir.path() + "/missing/s-plan.dae", "s");
    ADD_FAILURE() << "written";
  } catch (const PlanModelError& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("s-plan.dae : ")) << e.what();
  }
}

}  // namespace
}  // namespace quarlis::app
