// The plan editor screen driven by mouse and key events: the top bar, the
// rail and its cards, the keys of the canvas and of the whole screen, and
// screenshots of its states.
#include "app/plan/plan_screen.h"

#include "app/core/loc.h"
#include "app/plan/plan_edit_fixture.h"
#include "app/plan/plan_view.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

constexpr double pi = std::numbers::pi;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Expected texts go through the same translation lookup as the screen, so the comparisons hold in
// whichever language is active.
QString T(const char* k)
{
  return l10n::tr(QString::fromLatin1(k));
}

// With the mean height 2.2 under the ceiling of 2.5 and a surface of 12.34, this level feeds the
// height summary test. It has no walls, so the detection prompt appears as soon as an engine
// handle is given.
const char* oneLevel =
    R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0,"hspmean":2.2,"carrez":12.34}],"active":0})";
// Neither level has walls, so a screen opened on this document with an engine handle starts with
// the detection prompt.
const char* twoLevels =
    R"({"version":2,"levels":[{"floor":0,"ceiling":2.5},{"floor":2.8,"ceiling":5.3}],"active":0})";
// A detected level: four walls, a divider, a door and a window, two rooms.
const char* house = R"({"version":2,"levels":[{"floor":0,"ceiling":2.6,"angle":0,"hspmean":2.6,"carrez":27.1,
  "walls":[[0,0,8,0,0.2],[8,0,8,5,0.2],[8,5,0,5,0.2],[0,5,0,0,0.2],[4.5,0,4.5,5,0.1]],
  "doors":[],"arcs":[],"velux":[],"carrezline":[],"rooms":[],
  "openings":[{"a":[1,0],"b":[2.2,0],"win":true,"w":1.2,"h":1.35,"sill":0.9},
              {"a":[4.5,2],"b":[4.5,2.9],"win":false,"w":0.9,"h":2.1,"sill":0}],
  "labels":[{"p":[2,2.5],"name":"Séjour"}],
  "symbols":[{"t":"lit140","x":6.2,"y":3.4,"a":0,"w":1.4,"h":2.0},{"t":"canape","x":2,"y":4,"a":0,"w":2,"h":0.9}],
  "stairs":[{"k":"quart","x":1,"y":1.2,"a":0,"w":0.9,"l":2.2,"n":14,"up":true}]}],"active":0})";

// Points on the four outer walls.
std::shared_ptr<CloudData> roomCloud(int n) { return testing::wallCloud(n); }

// Records what the screen hands over for the building model: how often it was asked, and the
// levels as they stood at the last request.
struct Model : PlanServices {
  std::vector<PlanJson> levels;
  int opened = 0;
  void openBuildingModel(PlanState& st) override
  {
    ++opened;
    // The levels are taken through levelJsons(), which includes the unsaved edits of the active
    // level.
    levels = st.levelJsons();
  }
};

// Opens a screen ready for events, or returns null when the document holds no readable level, so
// callers assert the result first. A handle of 0 means no engine, and `engine` replaces the real
// detection when set.
std::unique_ptr<PlanScreen> openScreen(const char* json, int64_t handle = 0, std::shared_ptr<CloudData> cloud = {},
                                       std::shared_ptr<PlanServices> services = {},
                                       decltype(PlanStateHooks::plan2dLevel) engine = {})
{
  PlanOpenArgs a;
  a.planJson = json;
  a.cloudName = QStringLiteral("maison.ply");
  a.handle = handle;
  // A test that gives no points gets an empty cloud, not a null pointer.
  a.cloud = cloud ? cloud : std::make_shared<CloudData>();
  std::unique_ptr<PlanScreen> s(PlanScreen::open(std::move(a), std::move(services), nullptr, std::move(engine)));
  if (!s)
    return s;
  // Known options whatever the locale's defaults.
  s->state().display.imperial = false;
  // The display fields are set directly because setImperial() and toggleCarrez() would also write
  // the stored preferences.
  s->state().display.carrez = false;
  s->resize(1200, 800);
  // The screen has to be shown, since Qt reports the children of a hidden window as not visible
  // and the isVisible() checks would fail.
  s->show();
  s->refresh();
  return s;
}

template <typename W>
W* child(QWidget* w, const char* name)
{
  // The search covers all descendants and gives null when no widget has both this name and this
  // type.
  return w->findChild<W*>(QString::fromLatin1(name));
}

// Sends one key press and tells whether a handler took it, which is how the tests separate
// consumed keys from those passed on.
bool sendKey(QWidget* target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
  QKeyEvent e(QEvent::KeyPress, key, mods);
  // Qt creates key events as accepted. Ignoring this one first means that a true result can come
  // only from a handler that accepted it.
  e.ignore();
  QApplication::sendEvent(target, &e);
  return e.isAccepted();
}

// Opens one document without engine or points and one with both, since the level row, the
// detection controls and the section tool depend on these inputs.
TEST(PlanScreen, TopBarLevelsDetectionAndSections)
{
  auto one = openScreen(oneLevel);
  ASSERT_TRUE(one);
  // With a single level there is nothing to choose, so the level row stays hidden.
  EXPECT_FALSE(child<QWidget>(one.get(), "planLevels")->isVisible());
  EXPECT_EQ(child<QLabel>(one.get(), "planTitle")->text(), T("plan2d") + " — maison.ply");
  // No engine handle: no detection action, no prompt; no points: no section.
  EXPECT_FALSE(child<QWidget>(one.get(), "planDetect")->isVisible());
  EXPECT_FALSE(child<QWidget>(one.get(), "planPrompt")->isVisible());
  EXPECT_FALSE(child<QWidget>(one.get(), "planTool_plan_section")->isVisible());
  saveScreenshot(one.get(), "plan_screen_no_handle");

  // A non-zero handle brings the detection controls, the points bring the section tool, and the
  // wall-less level brings the prompt.
  auto two = openScreen(twoLevels, 5, roomCloud(2000));
  ASSERT_TRUE(two);
  auto* levels = child<QWidget>(two.get(), "planLevels");
  EXPECT_TRUE(levels->isVisible());
  EXPECT_EQ(child<QToolButton>(two.get(), "planLevel0")->text(), T("plan_level") + " 0");
  EXPECT_EQ(child<QToolButton>(two.get(), "planLevel1")->text(), T("plan_level") + " 1");
  EXPECT_TRUE(child<QWidget>(two.get(), "planDetect")->isVisible());
  EXPECT_TRUE(child<QWidget>(two.get(), "planTool_plan_section")->isVisible());
  EXPECT_TRUE(child<QWidget>(two.get(), "planPrompt")->isVisible());
  saveScreenshot(two.get(), "plan_screen_empty_level");
  QTest::mouseClick(child<QToolButton>(two.get(), "planLevel1"), Qt::LeftButton);
  // Waiting allows the switch to take place after the click has returned.
  waitFor([&] { return two->state().active() == 1; });
  EXPECT_EQ(two->state().active(), 1);
  two->refresh();
  EXPECT_TRUE(child<QToolButton>(two.get(), "planLevel1")->isChecked());
  QTest::mouseClick(child<QToolButton>(two.get(), "planPromptClose"), Qt::LeftButton);
  two->refresh();
  EXPECT_FALSE(child<QWidget>(two.get(), "planPrompt")->isVisible());
}

// Follows detection from the prompt's button to the new walls. The level has no walls, so
// detectWalls() starts without asking for confirmation.
TEST(PlanScreen, DetectionFromThePromptBehindTheIndicator)
{
  bool veilShown = false;
  // The engine lambda needs the screen, which does not exist yet when the lambda is built. It
  // captures this pointer by reference, and the pointer is set before the click that leads to the
  // engine call.
  QWidget* screen = nullptr;
  auto engine = [&](int64_t handle, const QString& request) -> std::optional<QString> {
    EXPECT_EQ(handle, 5);
    EXPECT_TRUE(request.contains("\"floor\""));
    // The indicator has to be sampled inside the engine call, because runDetection() hides it as
    // soon as the answer is back.
    if (auto* veil = screen->findChild<QWidget*>("planProgress"))
      veilShown = veil->isVisible();
    return QStringLiteral(R"({"floor":0,"ceiling":2.5,"angle":0,"walls":[[0,0,4,0,0.2],[4,0,4,3,0.2]],)"
                          R"("arcs":[],"doors":[],"velux":[],"rooms":[],"carrez":0,"carrezline":[],"hspmean":2.5})");
  };
  auto s = openScreen(oneLevel, 5, roomCloud(500), {}, engine);
  ASSERT_TRUE(s);
  screen = s.get();
  ASSERT_TRUE(child<QWidget>(s.get(), "planPrompt")->isVisible());
  QTest::mouseClick(child<QPushButton>(s.get(), "planPromptDetect"), Qt::LeftButton);
  // Detection runs from a callback after the indicator is up, not within the click, so the test
  // waits for the two walls of the reply.
  ASSERT_TRUE(waitFor([&] { return s->state().data().walls.size() == 2; }));
  EXPECT_TRUE(veilShown);
  s->refresh();
  EXPECT_FALSE(child<QWidget>(s.get(), "planProgress")->isVisible());
  EXPECT_FALSE(child<QWidget>(s.get(), "planPrompt")->isVisible());
}

// Checks the parts of the height label: the ceiling height, the mean height of a level with low
// parts, and the surface once its option is on.
TEST(PlanScreen, HeightSummaryWithMansardAndCarrez)
{
  auto s = openScreen(oneLevel);
  ASSERT_TRUE(s);
  auto* heights = child<QLabel>(s.get(), "planHeights");
  // The height is ceiling minus floor, 2.5 - 0 = 2.50, and the mean 2.2 differs from it, so both
  // are shown.
  EXPECT_EQ(heights->text(), "HSP 2.50 · " + T("plan_hsp_mean") + " 2.20");
  QTest::mouseClick(child<QToolButton>(s.get(), "planCarrez"), Qt::LeftButton);
  s->refresh();
  EXPECT_TRUE(s->state().display.carrez);
  // The stored 12.34 is shown with one decimal, hence 12.3.
  EXPECT_TRUE(heights->text().endsWith(" · Carrez 12.3 m²")) << heights->text().toStdString();
  // Toggling writes the preference too, so this second toggle leaves the stored option off for
  // whatever runs next.
  s->state().toggleCarrez();
}

// The field shows the unit in use while the state keeps metres, so typed inches are compared after
// conversion.
TEST(PlanScreen, ImperialThicknessField)
{
  auto s = openScreen(oneLevel);
  ASSERT_TRUE(s);
  s->pressTool(PlanTool::draw);
  QTest::mouseClick(child<QToolButton>(s.get(), "planFeet"), Qt::LeftButton);
  s->refresh();
  auto* field = child<QLineEdit>(s.get(), "planThickness");
  EXPECT_TRUE(child<QWidget>(s.get(), "planChainCard")->isVisible());
  EXPECT_EQ(field->text(), "5");
  EXPECT_EQ(child<QLabel>(s.get(), "planThicknessUnit")->text(), "in");
  struct Case {
    const char* typed;
    double want;
  };
  // The cases run in order and share one state: 6 in gives 6 x 0.0254 = 0.1524 m, 0 and 200 are
  // refused and leave that value, and 4,5 with a decimal comma gives 0.1143 m.
  for (const Case c : {Case{"6", 0.1524}, Case{"0", 0.1524}, Case{"200", 0.1524}, Case{"4,5", 0.1143}}) {
    SCOPED_TRACE(c.typed);
    // The whole text at once, as a paste gives it.
    QApplication::clipboard()->setText(QString::fromLatin1(c.typed));
    // Selecting everything first makes the paste replace the old text instead of adding to it.
    field->selectAll();
    field->paste();
    EXPECT_NEAR(s->state().input.wallThickness, c.want, 1e-9);
  }
  QTest::mouseClick(child<QToolButton>(s.get(), "planMetric"), Qt::LeftButton);
  s->refresh();
  // The 0.1143 m left by the last accepted entry is shown with two decimals.
  EXPECT_EQ(field->text(), "0.11");
  // The chain box abandons the segment in progress.
  s->state().input.start = QPointF(1, 1);
  child<QCheckBox>(s.get(), "planChain")->click();
  EXPECT_FALSE(s->state().input.chain);
  EXPECT_FALSE(s->state().input.start);
  // Choosing feet stored the preference; this puts metres back.
  s->state().setImperial(false);
}

// Takes the rail through each tool with its hint, then checks that the building model receives the
// live level.
TEST(PlanScreen, ToolRailHintsAndBuildingModel)
{
  auto model = std::make_shared<Model>();
  auto s = openScreen(house, 0, roomCloud(4000), model);
  ASSERT_TRUE(s);
  auto* draw = child<QToolButton>(s.get(), "planTool_plan_walls");
  QTest::mouseClick(draw, Qt::LeftButton);
  s->refresh();
  EXPECT_EQ(s->state().input.tool, PlanTool::draw);
  EXPECT_TRUE(child<QWidget>(s.get(), "planHintCard")->isVisible());
  EXPECT_EQ(child<QLabel>(s.get(), "planHint")->text(), T("plan_draw_hint"));
  // A symbol waiting to be placed is set by hand, to show that the second press drops it together
  // with the tool.
  s->state().input.placingSymbol = PlanSymbol{"wc", {}, 0, 0.4, 0.6};
  QTest::mouseClick(draw, Qt::LeftButton);
  s->refresh();
  EXPECT_EQ(s->state().input.tool, PlanTool::none);
  EXPECT_FALSE(s->state().input.placingSymbol);
  EXPECT_FALSE(child<QWidget>(s.get(), "planHintCard")->isVisible());
  // Library and stairs open their dialogs.
  EXPECT_TRUE(child<QPushButton>(s.get(), "planLibrary")->isEnabled());
  EXPECT_TRUE(child<QPushButton>(s.get(), "planStairs")->isEnabled());

  // Each tool with its hint and pointer.
  for (PlanTool t : {PlanTool::draw, PlanTool::door, PlanTool::move, PlanTool::editWall, PlanTool::measure,
                     PlanTool::eraseCloud, PlanTool::section, PlanTool::text}) {
    s->pressTool(t);
    s->refresh();
    const QPoint at(700, 380);
    QTest::mouseMove(s->view(), at);
    // This event goes straight to the view with no button held, so the canvas gets a hover
    // position even if the simulated move above yields none.
    QMouseEvent move(QEvent::MouseMove, QPointF(at), s->view()->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(s->view(), &move);
    s->refresh();
    // The text tool is compared with an empty string rather than with hint(), so a hint appearing
    // there by mistake would be noticed.
    EXPECT_EQ(child<QLabel>(s.get(), "planHint")->text(), t == PlanTool::text ? QString() : s->hint());
    saveScreenshot(s.get(), QStringLiteral("plan_screen_tool_%1").arg(QString::fromLatin1(planToolKey(t))));
    // A second press switches the tool off again, so the next one starts from no tool.
    s->pressTool(t);
  }
  // The selection is an index into the level's symbols, here the first of the two in `house`.
  s->state().input.selSymbol = 0;
  s->refresh();
  saveScreenshot(s.get(), "plan_screen_selection");
  s->state().input.selSymbol.reset();
  s->state().input.placingStairs = PlanStairs{"helico", {}, 0.3, 1.4, 1.4, 12, true};
  // The hover point tells the canvas where to draw the stairs that wait to be placed.
  s->state().input.hover = QPointF(6, 1.2);
  s->refresh();
  saveScreenshot(s.get(), "plan_screen_placing");
  s->state().input.placingStairs.reset();
  saveScreenshot(s.get(), "plan_screen_house_metric");
  s->state().display.imperial = true;
  s->refresh();
  saveScreenshot(s.get(), "plan_screen_house_imperial");
  s->state().display.imperial = false;

  // The building model gets the level as edited just before.
  s->state().pushUndo();
  s->state().data().walls.push_back({1, 1, 3, 1, 0.15});
  s->state().documentChanged();
  QTest::mouseClick(child<QPushButton>(s.get(), "planModel"), Qt::LeftButton);
  ASSERT_EQ(model->opened, 1);
  ASSERT_EQ(model->levels.size(), 1u);
  const auto& walls = model->levels[0]["walls"];
  // The five walls of `house` plus the one just added; a copy of the level as loaded would have
  // only five.
  ASSERT_EQ(walls.size(), 6u);
  EXPECT_EQ(walls[5][2].get<double>(), 3);
}

// Separates the keys handled by the canvas from Escape, which the whole screen handles while an
// input is in progress.
TEST(PlanScreen, KeysOnTheCanvasAndScreenWide)
{
  auto s = openScreen(house);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  PlanView* view = s->view();
  // Ctrl+Z undoes; Ctrl+Shift+Z with nothing to redo is still consumed.
  st.pushUndo();
  // pushUndo() came first, so the snapshot still holds the five walls that this line removes.
  st.data().walls.clear();
  st.documentChanged();
  EXPECT_TRUE(sendKey(view, Qt::Key_Z, Qt::ControlModifier));
  EXPECT_EQ(st.data().walls.size(), 5u);
  EXPECT_TRUE(sendKey(view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier));
  // Redo brings back the edit that was undone, which is the empty wall list.
  EXPECT_EQ(st.data().walls.size(), 0u);
  EXPECT_TRUE(sendKey(view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier));
  EXPECT_EQ(st.redoDepth(), 0);

  // R turns what waits to be placed; otherwise it passes on.
  EXPECT_FALSE(sendKey(view, Qt::Key_R));
  st.input.placingSymbol = PlanSymbol{"wc", {}, 0, 0.4, 0.6};
  EXPECT_TRUE(sendKey(view, Qt::Key_R));
  // One press takes an eighth of a turn off the angle, so it goes from 0 to -pi/4.
  EXPECT_NEAR(st.input.placingSymbol->a, -pi / 4, 1e-12);

  // Escape: the waiting symbol goes, the tool stays.
  s->pressTool(PlanTool::measure);
  st.input.placingSymbol = PlanSymbol{"wc", {}, 0, 0.4, 0.6};
  EXPECT_TRUE(sendKey(view, Qt::Key_Escape));
  EXPECT_FALSE(st.input.placingSymbol);
  EXPECT_EQ(st.input.tool, PlanTool::measure);
  // Escape: an erase outline goes.
  st.input.eraseStroke = PlanPolyline{{1, 1}, {2, 1}};
  EXPECT_TRUE(sendKey(view, Qt::Key_Escape));
  EXPECT_FALSE(st.input.eraseStroke);
  // Escape: the line being drawn ends, taken from anywhere on the screen.
  st.input.start = QPointF(1, 1);
  auto* field = child<QLineEdit>(s.get(), "planThickness");
  EXPECT_TRUE(sendKey(field, Qt::Key_Escape));
  EXPECT_FALSE(st.input.start);
  // With nothing in progress Escape is not the screen's.
  EXPECT_FALSE(sendKey(field, Qt::Key_Escape));
}

}  // namespace
}  // namespace quarlis::app

namespace quarlis::app {
namespace {

// Checks the two coordinate systems of the view: widget pixels, in which events arrive, and canvas
// pixels, which it reports.
TEST(PlanView, ZoomAboutThePointerPanAndCanvasPointers)
{
  PlanView view;
  view.resize(800, 600);
  view.show();
  std::optional<QPointF> seen;
  QObject::connect(&view, &PlanView::pointerMoved, [&](std::optional<QPointF> p) { seen = p; });
  const QPointF at(300, 200);
  const QPointF before = view.toCanvas(at);
  // An angle delta of 240 is two wheel notches of 120, each zooming by 1.15, so the scale becomes
  // 1.3225.
  QWheelEvent wheel(at, view.mapToGlobal(at), {}, QPoint(0, 240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  QApplication::sendEvent(&view, &wheel);
  EXPECT_NEAR(view.viewTransform().m11(), 1.15 * 1.15, 1e-9);
  // Zooming about the pointer means that the canvas point under it is the same before and after.
  EXPECT_NEAR(view.toCanvas(at).x(), before.x(), 1e-9);
  EXPECT_NEAR(view.toCanvas(at).y(), before.y(), 1e-9);
  // The canvas sees canvas pixels, not widget ones.
  QTest::mouseMove(&view, QPoint(500, 400));
  ASSERT_TRUE(seen);
  EXPECT_NEAR(seen->x(), view.toCanvas(QPointF(500, 400)).x(), 1e-9);
  // At scale 1.3225 the 200 widget pixels between x 300 and x 500 span about 151 canvas pixels, so
  // raw widget coordinates would be caught here.
  EXPECT_NE(seen->x(), 500);

  // Dragging pans, except while an item drag holds the view still.
  for (const bool pan : {true, false}) {
    SCOPED_TRACE(pan);
    view.setPanEnabled(pan);
    // The transform is read anew in each pass, since the first pass leaves the view panned.
    const QTransform t0 = view.viewTransform();
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(400, 300));
    QMouseEvent move(QEvent::MouseMove, QPointF(430, 320), view.mapToGlobal(QPointF(430, 320)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(430, 320));
    // The drag goes from (400, 300) to (430, 320), so an enabled pan shifts the view by 30 and 20
    // widget pixels whatever the zoom.
    EXPECT_NEAR(view.viewTransform().dx() - t0.dx(), pan ? 30 : 0, 1e-9);
    EXPECT_NEAR(view.viewTransform().dy() - t0.dy(), pan ? 20 : 0, 1e-9);
  }
}

}  // namespace
}  // namespace quarlis::app
