// The plan editor's export menu, the destinations of the exports, the notice
// and the open-exports button, driven offscreen through the real toolbar with
// the seams answered and recorded; the number forms of the export files; the
// offscreen export driver and its command line.
#include "app/plan/plan_exports.h"

#include "app/core/loc.h"
#include "app/plan/plan_screen.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/plan_export_driver.h"
#include "testing/qt/widget_test.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::PlanSeamLog;
using quarlis::testing::recordPlanSeams;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Looks texts up by the same keys as the code under test, so the expectations hold in whichever
// language is active.
QString T(const char* k) { return l10n::tr(QString::fromLatin1(k)); }

// One level with a single 6 by 4 room (area 24), an opening from x = 2 to x = 3 on the wall along
// y = 0, and a label at (3, 2.5), inside the room's polygon.
const char* house = R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0,
  "walls":[[0,0,6,0,0.2],[6,0,6,4,0.2],[6,4,0,4,0.2],[0,4,0,0,0.2]],
  "rooms":[{"area":24,"cx":3,"cy":2,"poly":[[0,0],[6,0],[6,4],[0,4]]}],
  "openings":[{"a":[2,0],"b":[3,0],"win":false,"w":1,"h":2.1,"sill":0,"hinge":false,"swing":false}],
  "labels":[{"p":[3,2.5],"name":"Séjour"}]}],"active":0})";

// A grey cloud of n points at height 1 on a 6 by 4 grid. Point 7 lies at (1, 3, 1); positions
// repeat after 12 points, so larger clouds hold duplicates.
std::shared_ptr<CloudData> pointsCloud(int n)
{
  auto c = std::make_shared<CloudData>();
  for (int i = 0; i < n; ++i) {
    c->positions.insert(c->positions.end(), {float(i % 6), float(i % 4), 1.0f});
    c->colors.insert(c->colors.end(), {90, 90, 90});
  }
  // The menu decides on the ortho entry by count, not by the size of positions.
  c->count = n;
  return c;
}

// A screen together with the log of its answered seams. When the screen could not be opened both
// pointers are null and exports() must not be called, so tests assert on screen first.
struct Opened {
  std::unique_ptr<PlanScreen> screen;
  std::shared_ptr<PlanSeamLog> seams;
  PlanExports& exports() { return screen->exports(); }
};

// A screen on `json`, its plan file at `planPath` ("" for none).
Opened openScreen(const QString& planPath, std::shared_ptr<CloudData> cloud = {}, const QString& answerDir = {})
{
  PlanOpenArgs a;
  a.planJson = house;
  // Two points in the name show that only the last extension goes: every default file name starts
  // with "maison.scan".
  a.cloudName = QStringLiteral("maison.scan.ply");
  // Without a cloud argument the screen gets an empty one rather than a null pointer.
  a.cloud = cloud ? cloud : std::make_shared<CloudData>();
  if (!planPath.isEmpty()) {
    // The plan file and its folder must exist before the screen is opened on them.
    QDir().mkpath(QFileInfo(planPath).absolutePath());
    quarlis::testing::writeFile(planPath.toStdString(), house);
    a.planPath = planPath;
  }
  Opened o;
  o.screen.reset(PlanScreen::open(std::move(a)));
  if (!o.screen)
    return o;
  // Fixes the units to metric before the refresh, so that the drawing does not depend on a stored
  // preference.
  o.screen->state().display.imperial = false;
  o.screen->resize(1200, 800);
  o.screen->show();
  o.screen->refresh();
  // Replaces the seams that the PlanExports constructor filled with the platform's, so no real
  // dialog or file manager opens. An empty answerDir makes the save dialog answer as cancelled.
  o.seams = recordPlanSeams(o.screen->exports(), answerDir);
  return o;
}

QToolButton* tool(QWidget* w, const char* name) { return w->findChild<QToolButton*>(QString::fromLatin1(name)); }

QStringList entryLabels(PlanExports& x)
{
  // The menu need not have been opened: makeMenuButton() already fills it once.
  QStringList out;
  for (QAction* a : x.menu()->actions())
    out << a->text();
  return out;
}

TEST(PlanExportMenu, EntriesInOrderWithOrthoOnlyForAPointCloud)
{
  const QStringList all = {"PDF", "DWG (AutoCAD)", "DXF", "SVG", "Ortho (PNG)", "3D"};
  auto withPoints = openScreen({}, pointsCloud(10));
  ASSERT_TRUE(withPoints.screen);
  EXPECT_EQ(entryLabels(withPoints.exports()), all);
  QStringList values;
  for (QAction* a : withPoints.exports().menu()->actions())
    values << a->data().toString();
  // The stored values are what select() receives, so they are checked apart from the visible
  // labels.
  EXPECT_EQ(values, QStringList({"pdf", "dwg", "dxf", "svg", "ortho", "3d"}));

  auto without = openScreen({});
  QStringList noOrtho = all;
  noOrtho.removeAll("Ortho (PNG)");
  EXPECT_EQ(entryLabels(without.exports()), noOrtho);
  // With ortho left out, 3D moves up from index 5 to index 4.
  EXPECT_EQ(without.exports().menu()->actions().value(4)->text(), "3D");
  // A value that is no entry does nothing.
  without.exports().select(QStringLiteral("png"));
  EXPECT_TRUE(without.seams->dialogs.empty());
  EXPECT_EQ(without.exports().running(), 0);

  auto* button = tool(without.screen.get(), "planExportMenu");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), T("plan_export_menu"));
  EXPECT_EQ(button->toolTip(), T("plan_export_menu"));
  // Toolbar order: open-exports, reset, undo, redo, export menu.
  const auto x = [&](const char* name) { return without.screen->findChild<QWidget*>(name)->mapTo(without.screen.get(), QPoint()).x(); };
  // The positions were mapped to the screen's coordinates, so buttons with different parents can
  // be compared.
  EXPECT_LT(x("planOpenExports"), x("planReset"));
  EXPECT_LT(x("planReset"), x("planUndo"));
  EXPECT_LT(x("planRedo"), x("planExportMenu"));
}

TEST(PlanExportMenu, AClickOnTheSvgEntryWritesIntoThePlansFolder)
{
  QTemporaryDir project;
  // A plan kept in "Point clouds" exports to the "Plans" folder beside it, not to one inside it.
  auto o = openScreen(project.filePath("Point clouds/plan.json"));
  ASSERT_TRUE(o.screen);
  auto* openExports = tool(o.screen.get(), "planOpenExports");
  // No export exists yet, so the button is still hidden.
  EXPECT_FALSE(openExports->isVisible());

  // The menu opens under its button; a click on its entry starts the export.
  bool shown = false;
  // Queued before the click because an InstantPopup button runs its menu in a nested event loop:
  // mouseClick() returns only after the menu has closed, so the menu has to be driven from a
  // timer.
  QTimer::singleShot(50, [&] {
    QMenu* menu = o.exports().menu();
    shown = menu->isVisible();
    saveScreenshot(menu, "plan_export_menu");
    QAction* svg = nullptr;
    for (QAction* a : menu->actions())
      if (a->data().toString() == "svg")
        svg = a;
    // If the entry is missing the menu is closed instead, so that the click below returns and the
    // test fails rather than hangs.
    if (svg)
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(svg).center());
    else
      menu->close();
  });
  QTest::mouseClick(tool(o.screen.get(), "planExportMenu"), Qt::LeftButton);
  // Waits on the log and not on the file, since the path is recorded only after the write has
  // succeeded.
  ASSERT_TRUE(waitFor([&] { return !o.seams->exported.isEmpty(); }));
  EXPECT_TRUE(shown);
  const QString want = project.filePath("Plans/maison.scan-plan.svg");
  EXPECT_EQ(o.seams->exported, QStringList{want});
  EXPECT_TRUE(QFileInfo(want).size() > 0);
  EXPECT_TRUE(o.seams->dialogs.empty());

  // The notice: the file's name, 6 s, an action opening the folder.
  ASSERT_EQ(o.seams->snacks.size(), 1u);
  const PlanSnack& s = o.seams->snacks[0];
  EXPECT_EQ(s.text, T("plan_export_done") + " maison.scan-plan.svg");
  EXPECT_EQ(s.ms, 6000);
  EXPECT_EQ(s.actionLabel, T("plan_open"));
  // Runs the action as a press on the snack bar's button would; the recorded opener takes the
  // folder, not the file.
  s.action();
  ASSERT_EQ(o.seams->opened.size(), 1u);
  EXPECT_EQ(o.seams->opened[0], QUrl::fromLocalFile(project.filePath("Plans")));

  // The toolbar is rebuilt: the open-exports button shows and opens the folder.
  ASSERT_TRUE(waitFor([&] { return openExports->isVisible(); }));
  EXPECT_EQ(openExports->toolTip(), T("plan_open_exports"));
  saveScreenshot(o.screen.get(), "plan_exports_button");
  QTest::mouseClick(openExports, Qt::LeftButton);
  // The first opened entry came from the snack bar's action, so the button's own is the second.
  ASSERT_EQ(o.seams->opened.size(), 2u);
  EXPECT_EQ(o.seams->opened[1], QUrl::fromLocalFile(project.filePath("Plans")));
}

TEST(PlanExportDestinations, PlansFolderOfTheProjectOverwrittenWithoutAQuestion)
{
  QTemporaryDir root;
  struct Case {
    const char* plan;
    const char* folder;
  };
  // A plan in "Point clouds" or in "Plans" shares the project's "Plans" folder, here p/Plans for
  // both; a plan in another folder gets a "Plans" folder inside that one.
  for (const Case c : {Case{"p/Point clouds/plan.json", "p/Plans"}, Case{"p/Plans/plan.json", "p/Plans"},
                       Case{"q/travail/plan.json", "q/travail/Plans"}}) {
    SCOPED_TRACE(c.plan);
    auto o = openScreen(root.filePath(c.plan));
    ASSERT_TRUE(o.screen);
    const QString folder = root.filePath(c.folder);
    EXPECT_EQ(o.exports().exportDir(), folder);
    for (const char* kind : {"svg", "dxf"}) {
      const QString file = folder + "/maison.scan-plan." + kind;
      // An earlier file of the same name, whose content must be gone after the export.
      quarlis::testing::writeFile(file.toStdString(), "older");
      o.exports().select(kind);
      // Read without waiting, so these two kinds have to finish inside select(). For an empty list
      // value(-1) gives an empty string, and the check fails without a crash.
      EXPECT_EQ(o.seams->exported.value(o.seams->exported.size() - 1), file);
      EXPECT_NE(quarlis::testing::readFile(file.toStdString()), "older");
    }
    EXPECT_TRUE(o.seams->dialogs.empty());
    EXPECT_TRUE(o.exports().hasExports());
  }
}

TEST(PlanExportDestinations, WithoutAPlanFileTheSaveDialogIsAsked)
{
  QTemporaryDir out;
  // With no plan file there is no default folder, and the empty answer folder stands for a
  // cancelled dialog.
  auto o = openScreen({}, {}, {});
  ASSERT_TRUE(o.screen);
  EXPECT_FALSE(o.exports().exportDir());
  EXPECT_FALSE(o.exports().autoExportPath("svg"));
  EXPECT_FALSE(o.exports().hasExports());
  // Cancelled: nothing written, nothing shown.
  o.exports().select("svg");
  o.exports().select("dxf");
  // Both cancelled exports still asked; the count is asserted first because the lines below index
  // into the list.
  ASSERT_EQ(o.seams->dialogs.size(), 2u);
  EXPECT_EQ(o.seams->dialogs[0].title, "SVG");
  EXPECT_EQ(o.seams->dialogs[0].suggested, "maison.scan-plan.svg");
  EXPECT_EQ(o.seams->dialogs[0].ext, "svg");
  EXPECT_EQ(o.seams->dialogs[1].title, "DXF");
  EXPECT_EQ(o.seams->dialogs[1].suggested, "maison.scan-plan.dxf");
  EXPECT_EQ(o.seams->dialogs[1].ext, "dxf");
  EXPECT_TRUE(o.seams->snacks.empty());
  EXPECT_TRUE(o.seams->exported.isEmpty());

  // Answered: written where the dialog said, with the notice.
  o.seams->answerDir = out.path();
  o.exports().select("dxf");
  EXPECT_EQ(o.seams->exported, QStringList{out.filePath("maison.scan-plan.dxf")});
  EXPECT_TRUE(QFile::exists(out.filePath("maison.scan-plan.dxf")));

  // A file that cannot be written: the failure, no notice.
  o.seams->answerDir = out.filePath("missing/folder");
  // Only autoExportPath() creates folders. A dialog's path is used as it is, so opening the file
  // fails here and exportFile() returns before the notice.
  o.exports().select("svg");
  EXPECT_EQ(o.seams->exported.size(), 1);
  // The first snack bar is the notice of the DXF export above, the second is this failure.
  ASSERT_EQ(o.seams->snacks.size(), 2u);
  EXPECT_EQ(o.seams->snacks[1].text, T("export_write_failed") + " : maison.scan-plan.svg");
}

TEST(PlanExportNotice, FileNameAfterEitherSeparatorAndNothingOnceClosed)
{
  auto o = openScreen({});
  ASSERT_TRUE(o.screen);
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
  };
  // Backslash paths are cut on every platform, and a bare file name yields "." as its folder.
  for (const Case c : {Case{"C:\\Users\\moi\\Plans\\a-plan.dxf", "a-plan.dxf", "C:\\Users\\moi\\Plans"},
                       Case{"/tmp/x/b-plan.svg", "b-plan.svg", "/tmp/x"}, Case{"c.svg", "c.svg", "."}}) {
    SCOPED_TRACE(c.path);
    // Cleared for each case, so that index 0 belongs to the current path.
    o.seams->snacks.clear();
    o.seams->opened.clear();
    o.exports().notifyExported(c.path);
    ASSERT_EQ(o.seams->snacks.size(), 1u);
    EXPECT_EQ(o.seams->snacks[0].text, T("plan_export_done") + " " + c.name);
    o.seams->snacks[0].action();
    ASSERT_EQ(o.seams->opened.size(), 1u);
    EXPECT_EQ(o.seams->opened[0], QUrl::fromLocalFile(c.folder));
  }
  o.seams->snacks.clear();
  // The widget still exists after leave(), so it is the state's isOpen() that silences the notice
  // here, not a null context.
  o.screen->state().leave();
  o.exports().notifyExported("/tmp/x/b-plan.svg");
  EXPECT_TRUE(o.seams->snacks.empty());
}

TEST(PlanExportNumbers, PlainAndFixedForms)
{
  struct Plain {
    double v;
    const char* text;
  };
  // The cases sit on both sides of the limits: 1e-6 is still written out and 1e-7 is not, 1e20 is
  // still written out and 1e21 is not. The float 0.1f widened to double shows the digits it really
  // holds.
  for (const Plain c : {Plain{0.12, "0.12"}, Plain{3, "3.0"}, Plain{472, "472.0"}, Plain{74.864, "74.864"},
                        Plain{-2.5, "-2.5"}, Plain{0, "0.0"}, Plain{1e-6, "0.000001"}, Plain{1e-7, "1e-7"},
                        Plain{1.5e-7, "1.5e-7"}, Plain{1e20, "100000000000000000000.0"}, Plain{1e21, "1e+21"},
                        Plain{double(0.1f), "0.10000000149011612"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plainNumber(c.v), c.text);
  }
  // 0.25, 9.75, 2.5, 999.5 and 0.125 are exact in binary and therefore true halves; 999.5 also
  // carries into a fourth digit.
  struct Fixed {
    double v;
    int decimals;
    const char* text;
  };
  // Exact halves go away from zero; 0.35 and 1.005 are below their halves.
  for (const Fixed c : {Fixed{0.25, 1, "0.3"}, Fixed{-0.25, 1, "-0.3"}, Fixed{0.35, 1, "0.3"}, Fixed{9.75, 1, "9.8"},
                        Fixed{2.5, 0, "3"}, Fixed{999.5, 0, "1000"}, Fixed{0.125, 2, "0.13"}, Fixed{1.005, 2, "1.00"},
                        Fixed{472, 1, "472.0"}, Fixed{0.0001, 3, "0.000"}, Fixed{12.3456, 3, "12.346"}}) {
    SCOPED_TRACE(std::to_string(c.v) + " " + std::to_string(c.decimals));
    EXPECT_EQ(fixedNumber(c.v, c.decimals), c.text);
  }
  EXPECT_EQ(planExportBase("scan_01.ply"), "scan_01");
  EXPECT_EQ(planExportBase("a.b.ply"), "a.b");
  // A name without a point has no extension to lose.
  EXPECT_EQ(planExportBase("nuage"), "nuage");
}

TEST(PlanExportDriver, RunsAnEntryIntoAFolderWithoutADialog)
{
  QTemporaryDir dir;
  const QString plan = dir.filePath("source/maison.json");
  QDir().mkpath(dir.filePath("source"));
  quarlis::testing::writeFile(plan.toStdString(), house);
  using quarlis::testing::PlanExportRequest;

  // No cloud name is set, and the file expected below takes its base from the plan file, "maison".
  PlanExportRequest r;
  r.planPath = plan;
  r.kind = "svg";
  r.outDir = dir.filePath("out");
  auto done = quarlis::testing::runPlanExport(r);
  EXPECT_EQ(done.error, "");
  EXPECT_TRUE(done.finished);
  EXPECT_EQ(done.files(), QStringList{dir.filePath("out/Plans/maison-plan.svg")});
  EXPECT_TRUE(done.seams->dialogs.empty());
  // The caller's plan stays untouched.
  EXPECT_EQ(quarlis::testing::readFile(plan.toStdString()), house);

  // The request is reused, so each run keeps the fields set before it. Through the dialog the file
  // lands in the out folder itself, without a "Plans" folder.
  r.destination = PlanExportRequest::Destination::dialog;
  r.kind = "dxf";
  // A name outside ASCII has to survive into the file name.
  r.cloudName = "étage.ply";
  done = quarlis::testing::runPlanExport(r);
  EXPECT_EQ(done.files(), QStringList{dir.filePath("out/étage-plan.dxf")});
  ASSERT_EQ(done.seams->dialogs.size(), 1u);

  // The request has no cloud yet, so the menu offers no ortho entry and the driver reports that;
  // with 50 points the same request succeeds.
  r.kind = "ortho";
  done = quarlis::testing::runPlanExport(r);
  EXPECT_EQ(done.error, "no menu entry ortho");
  r.cloud = pointsCloud(50);
  done = quarlis::testing::runPlanExport(r);
  EXPECT_EQ(done.error, "");
  // The plan has a single level, so level 3 cannot be read.
  r.level = 3;
  EXPECT_EQ(quarlis::testing::runPlanExport(r).error, "no readable level 3");

  // The command line prints the files written.
  const auto run = quarlis::testing::runPeer({quarlis::testing::planExportProgram(), "--plan", plan.toStdString(), "--kind",
                                              "svg", "--out", dir.filePath("cli").toStdString(), "--imperial"},
                                             "(built by this tree)");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Standard output holds the written path and nothing else, which lets a script read it.
  EXPECT_EQ(run.out, dir.filePath("cli/Plans/maison-plan.svg").toStdString() + "\n");
  // A dimension in feet inside the SVG shows that the --imperial option reached the drawing.
  EXPECT_NE(quarlis::testing::readFile(dir.filePath("cli/Plans/maison-plan.svg").toStdString()).find(">3 ft</text>"),
            std::string::npos);
  // Another language, through the save dialog, the user's preferences untouched.
  const auto german = quarlis::testing::runPeer({quarlis::testing::planExportProgram(), "--plan", plan.toStdString(),
                                                 "--kind", "svg", "--out", dir.filePath("de").toStdString(), "--lang",
                                                 "de", "--dialog"},
                                                "(built by this tree)");
  EXPECT_EQ(german.exitCode, 0) << german.err;
  // Snack bars and dialogs are reported on the error stream, apart from the list of files.
  EXPECT_NE(german.err.find("snack: Export abgeschlossen: maison-plan.svg"), std::string::npos) << german.err;
  EXPECT_NE(german.err.find("dialog: SVG maison-plan.svg (svg)"), std::string::npos) << german.err;
  // The legend is in German and in metres: the --imperial option of the run before has not carried
  // over.
  EXPECT_NE(quarlis::testing::readFile(dir.filePath("de/maison-plan.svg").toStdString()).find("Maße in Metern"),
            std::string::npos);
  // The preferences file may not exist at all, in which case nothing was saved; if it does, it
  // must not hold the language given by --lang.
  QFile prefs(quarlis::testing::sandboxFolder() + "/config/Doduz/Quarlis.conf");
  if (prefs.open(QIODevice::ReadOnly))
    EXPECT_FALSE(prefs.readAll().contains("lang="));
}

}  // namespace
}  // namespace quarlis::app
