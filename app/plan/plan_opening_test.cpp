// Doors and windows placed with two taps on a wall and sized in the
// dimensions dialog: exact spans in metric, re-centred widths, defaults
// pushed inside short walls, editing an opening, the kinds' defaults, commas
// and inches, the interior side, and the preview's leaf on the side of its
// "inside" label.
#include "app/plan/plan_edit_fixture.h"
#include "app/plan/plan_opening_dialog.h"

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using namespace quarlis::app::testing;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Expected texts go through the same lookup as the interface, so the comparisons hold in whichever
// language is loaded.
QString T(const char* key) { return l10n::tr(QString::fromLatin1(key)); }

// Polls the screen's descendants until a visible dimensions dialog turns up. The visibility check
// matters because a dialog closed earlier may still be a child. Gives null when none appears in
// time, so callers assert before using it.
PlanDimsDialog* shownDims(QWidget* screen)
{
  PlanDimsDialog* d = nullptr;
  waitFor([&] {
    for (auto* c : screen->findChildren<PlanDimsDialog*>())
      if (c->isVisible())
        d = c;
    return d != nullptr;
  });
  return d;
}

// Presses OK and waits for the dialog to hide. Use it only when the fields are acceptable: a
// refused width leaves the dialog open and the wait runs out.
void ok(PlanDimsDialog* d)
{
  QTest::mouseClick(d->okButton(), Qt::LeftButton);
  waitFor([&] { return !d->isVisible(); });
}

void near(QPointF got, QPointF want, double tol = 1e-6)
{
  EXPECT_NEAR(got.x(), want.x(), tol);
  EXPECT_NEAR(got.y(), want.y(), tol);
}

// Two walls: one 4 m long on y = 0, and one of only 0.7 m on y = 2, shorter than the 0.90 m a new
// door proposes.
const std::string fourMetres = levelDoc(R"("walls":[[0,0,4,0,0.12],[0,2,0.7,2,0.12]])");

TEST(PlanOpenings, TwoTapsOnAWall)
{
  struct Case {
    const char* name;
    bool window;
    QPointF t1, t2;
    const char* typedWidth;  // none: the proposed width
    QPointF a, b;
    bool imperial = false;
  };
  // The expected ends follow from the middle of the taps. Typed 0.8: 1.6 ± 0.4 gives 1.2 to 2.0.
  // Default window of 1.2 about 0.35: -0.25 to 0.95, moved along to 0 to 1.2. Default door on the
  // 0.7 m wall: cut to the whole wall. "0,85" about 2.0: 1.575 to 2.425.
  const std::vector<Case> cases = {
      {"span kept exactly", false, {1.0, 0.1}, {2.2, -0.1}, nullptr, {1.0, 0}, {2.2, 0}},
      {"width changed: centred between the taps", false, {1.0, 0.1}, {2.2, 0.1}, "0.8", {1.2, 0}, {2.0, 0}},
      {"default window pushed inside the wall", true, {0.3, 0}, {0.4, 0}, nullptr, {0, 0}, {1.2, 0}},
      {"default door on a short wall", false, {0.3, 2}, {0.35, 2}, nullptr, {0, 2}, {0.7, 2}},
      {"decimal comma", false, {2.0, 0}, {2.0, 0}, "0,85", {1.575, 0}, {2.425, 0}},
      // 47 in is 1.1938 m, 6 mm short of the span: centred between the taps.
      {"inches re-centred", false, {1.0, 0.1}, {2.2, -0.1}, nullptr, {1.0031, 0}, {2.1969, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh screen for each case, so the single opening and the single undo step checked below
    // can only come from this case's taps.
    auto s = openEditScreen(fourMetres);
    ASSERT_TRUE(s);
    PlanState& st = s->state();
    // Set before the taps because the dialog receives the unit when it is constructed.
    st.display.imperial = c.imperial;
    s->pressTool(c.window ? PlanTool::window : PlanTool::door);
    tapOn(*s, c.t1);
    // The first tap only leaves a pending opening; the second one consumes it and brings up the
    // dialog.
    ASSERT_TRUE(st.input.pendingOpening);
    tapOn(*s, c.t2);
    EXPECT_FALSE(st.input.pendingOpening);
    PlanDimsDialog* d = shownDims(s.get());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->windowTitle(), c.window ? T("plan_window") : T("plan_door"));
    if (c.typedWidth)
      d->widthField()->setText(QString::fromLatin1(c.typedWidth));
    ok(d);
    ASSERT_EQ(st.items().openings.size(), 1u);
    const Opening& o = st.items().openings[0];
    // The 2 mm tolerance still tells the inches case apart: 47 in instead of 1.2 m moves each end
    // by 3.1 mm.
    near(o.a, c.a, 0.002);
    near(o.b, c.b, 0.002);
    // The stored width has to equal the distance between the stored ends, also after the width was
    // shortened to fit the wall.
    EXPECT_NEAR(o.w, std::hypot(o.b.x() - o.a.x(), o.b.y() - o.a.y()), 1e-9);
    EXPECT_EQ(o.win, c.window);
    EXPECT_EQ(o.kind, c.window ? "fixe" : "simple");
    EXPECT_EQ(st.undoDepth(), 1);
  }
}

// One screen carries through all the steps, each relying on what the one before left: a tap away
// from walls, an edit, a cancel, a refused width, then the other tools. The undo depth stays at 1
// after the only accepted edit.
TEST(PlanOpenings, NoWallEditAndCancel)
{
  auto s = openEditScreen(
      levelDoc(R"("walls":[[0,0,4,0,0.12]],"openings":[{"a":[1,0],"b":[2,0],"win":false,"w":1,"h":2.1,"sill":0}])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  s->pressTool(PlanTool::door);
  // 1.5 m away from the only wall, so the tap starts nothing and a notice explains why.
  tapOn(*s, {2, 1.5});
  EXPECT_FALSE(st.input.pendingOpening);
  SnackBar* toast = SnackBar::current(s.get());
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->text(), T("plan_opening_no_wall"));

  // A door tap on the door edits it, centred on its middle.
  tapOn(*s, {1.5, 0.1});
  PlanDimsDialog* d = shownDims(s.get());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->widthField()->text(), QStringLiteral("1.00"));
  EXPECT_EQ(d->heightField()->text(), QStringLiteral("2.10"));
  d->widthField()->setText(QStringLiteral("0.6"));
  ok(d);
  ASSERT_EQ(st.items().openings.size(), 1u);
  // The door ran from 1 to 2, so 0.6 m about its middle at 1.5 gives 1.2 to 1.8. The count above
  // shows it was changed in place, not added.
  near(st.items().openings[0].a, {1.2, 0});
  near(st.items().openings[0].b, {1.8, 0});
  EXPECT_EQ(st.undoDepth(), 1);
  // Cancelled: nothing.
  tapOn(*s, {1.5, 0.1});
  d = shownDims(s.get());
  ASSERT_TRUE(d);
  QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(st.undoDepth(), 1);
  // A width that does not read keeps the dialog open.
  tapOn(*s, {1.5, 0.1});
  d = shownDims(s.get());
  d->widthField()->setText(QStringLiteral("abc"));
  // Clicked directly and not through ok(), which would wait for a dialog that is meant to stay
  // open.
  QTest::mouseClick(d->okButton(), Qt::LeftButton);
  EXPECT_TRUE(d->isVisible());
  QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
  // The wall-edit tool's tap on the door edits it too.
  s->pressTool(PlanTool::editWall);
  // This tap lies 2 cm off the wall's axis, on both the wall and the door. The door has to win,
  // and the wall is checked to be unchanged below.
  tapOn(*s, {1.5, 0.02});
  d = shownDims(s.get());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->widthField()->text(), QStringLiteral("0.60"));
  QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(st.data().walls[0], (PlanSegment{0, 0, 4, 0, 0.12}));
  // A window tap on the door starts a window on the wall.
  s->pressTool(PlanTool::window);
  // The window tool does not edit a door under the tap: it begins a new opening, which is pending
  // and so adds no undo step yet.
  tapOn(*s, {1.5, 0.1});
  EXPECT_TRUE(st.input.pendingOpening);
  EXPECT_EQ(st.undoDepth(), 1);
}

TEST(PlanOpenings, KindsDefaultsAndInches)
{
  for (const bool imperial : {false, true}) {
    SCOPED_TRACE(imperial ? "inches" : "metres");
    auto s = openEditScreen(fourMetres);
    ASSERT_TRUE(s);
    s->state().display.imperial = imperial;
    s->pressTool(PlanTool::door);
    // Two taps on the same point give no span, so the dialog proposes its default sizes.
    tapOn(*s, {2, 0});
    tapOn(*s, {2, 0});
    PlanDimsDialog* d = shownDims(s.get());
    ASSERT_TRUE(d);
    // A new door in inches starts from 36 in, not from the metric default converted. Choosing a
    // kind converts the metric figure instead, so returning to "simple" below gives 0.90 / 0.0254
    // = 35.4, shown as 35; the garage's 2.40 gives 94.
    EXPECT_EQ(d->widthField()->text(), imperial ? "36" : "0.90");
    EXPECT_EQ(d->heightField()->text(), imperial ? "80" : "2.04");
    EXPECT_TRUE(d->hingeRow()->isVisible());
    QTest::mouseClick(d->choice("garage"), Qt::LeftButton);
    EXPECT_EQ(d->widthField()->text(), imperial ? "94" : "2.40");
    EXPECT_EQ(d->heightField()->text(), imperial ? "79" : "2.00");
    EXPECT_FALSE(d->hingeRow()->isVisible());
    EXPECT_EQ(d->swingHeading()->text(), T("plan_garage_side"));
    saveScreenshot(d, imperial ? "plan_dims_garage_inches" : "plan_dims_garage");
    QTest::mouseClick(d->choice("simple"), Qt::LeftButton);
    EXPECT_EQ(d->widthField()->text(), imperial ? "35" : "0.90");
    if (imperial) {
      d->widthField()->setText(QStringLiteral("33"));
      ok(d);
      ASSERT_EQ(s->state().items().openings.size(), 1u);
      EXPECT_NEAR(s->state().items().openings[0].w, 33 * 0.0254, 1e-9);
      // The height comes from the field's 80 in, which is 2.032 m, and not from the metric default
      // of 2.04 m.
      EXPECT_NEAR(s->state().items().openings[0].h, 80 * 0.0254, 1e-9);
    } else {
      QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
    }
  }
  // A window: sill shown, no swing for a fixed or sliding one.
  auto s = openEditScreen(fourMetres);
  s->pressTool(PlanTool::window);
  tapOn(*s, {2, 0});
  tapOn(*s, {2, 0});
  PlanDimsDialog* d = shownDims(s.get());
  // The sill field is null unless the dialog makes one, hence the check before it is used.
  ASSERT_TRUE(d && d->sillField());
  EXPECT_EQ(d->sillField()->text(), QStringLiteral("1.00"));
  EXPECT_EQ(d->heightField()->text(), QStringLiteral("1.15"));
  EXPECT_FALSE(d->swingRow()->isVisible());
  QTest::mouseClick(d->choice("double"), Qt::LeftButton);
  EXPECT_TRUE(d->swingRow()->isVisible());
  EXPECT_EQ(d->widthField()->text(), QStringLiteral("1.20"));
  saveScreenshot(d, "plan_dims_window");
  // Unlike the width, a sill that does not read does not hold the dialog open: the result keeps
  // 1.0.
  d->sillField()->setText(QStringLiteral("x"));
  ok(d);
  ASSERT_EQ(s->state().items().openings.size(), 1u);
  EXPECT_EQ(s->state().items().openings[0].sill, 1.0);
  EXPECT_EQ(s->state().items().openings[0].kind, "double");
}

// A rectangular room with its area, its centre and its corners counterclockwise. Expects x0 < x1
// and y0 < y1, or the area turns negative or the order reverses.
PlanRoom box(double x0, double y0, double x1, double y1)
{
  return PlanRoom{(x1 - x0) * (y1 - y0), (x0 + x1) / 2, (y0 + y1) / 2, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

TEST(PlanOpenings, InteriorSide)
{
  PlanData d;
  // These walls put the level's centre at y = 3, which decides the cases without rooms. From (3,6)
  // to (1,6) the left side faces down towards it, so no flip; the reverse direction flips.
  d.walls = {{0, 0, 10, 0, 0.1}, {0, 6, 10, 6, 0.1}};
  struct Case {
    const char* name;
    std::vector<PlanRoom> rooms;
    QPointF a, b;
    bool flip;
  };
  // Between two rooms, going from (1,3) to (3,3), the left side holds the 4 x 3 room of 12 m² and
  // the right side the 10 x 3 one of 30 m². The smaller is on the left, so no flip.
  const std::vector<Case> cases = {
      {"between two rooms: the smaller", {box(0, 0, 10, 3), box(0, 3, 4, 6)}, {1, 3}, {3, 3}, false},
      {"between two rooms, reversed", {box(0, 0, 10, 3), box(0, 3, 4, 6)}, {3, 3}, {1, 3}, true},
      {"outer wall, room on the right", {box(0, 0, 10, 3)}, {3, 0}, {1, 0}, true},
      {"outer wall, room on the left", {box(0, 0, 10, 3)}, {1, 0}, {3, 0}, false},
      {"no room: towards the centre", {}, {3, 6}, {1, 6}, false},
      {"no room, reversed", {}, {1, 6}, {3, 6}, true},
      {"no length", {}, {1, 6}, {1, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.rooms = c.rooms;
    EXPECT_EQ(planInteriorFlip(d, c.a, c.b), c.flip);
  }
}

// Counts the preview's dark leaf pixels and its blue label's pixels on each
// side of the horizontal wall through the middle.
TEST(PlanOpenings, PreviewLeafOnTheLabelsSide)
{
  PlanData d;
  d.walls = {{0, 0, 4, 0, 0.12}};
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "interior to the right" : "interior to the left");
    d.rooms = {flip ? box(0, -3, 4, 0) : box(0, 0, 4, 3)};
    // Confirms that the room laid out above really lies on the side passed to the dialog;
    // otherwise the picture would be judged against the wrong setup.
    ASSERT_EQ(planInteriorFlip(d, {1.5, 0}, {2.4, 0}), flip);
    // The dialog keeps a reference to the plan data, so `d` has to outlive it.
    PlanDimsDialog dialog(nullptr, d, {1.5, 0}, {2.4, 0}, flip, false, nullptr, 0.9, false);
    dialog.show();
    const QImage img = dialog.previewWidget()->grab().toImage();
    // The rows are split at 110, half of this height, so another size would make the counts
    // meaningless.
    ASSERT_EQ(img.size(), QSize(320, 220));
    int leafUp = 0, leafDown = 0, labelUp = 0, labelDown = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        // Leaves out the rows around the wall, which is about 8 px thick at this scale, so only
        // what stands clear of it is counted.
        if (std::abs(y - 110) < 8)
          continue;
        const QColor c = img.pixelColor(x, y);
        const bool dark = c.red() < 60 && c.green() < 60 && c.blue() < 60;
        // The label's colour has red 31 and blue 121, so it passes here; the leaf's ink has blue
        // 30 and passes only the dark test. No pixel can count as both.
        const bool blue = c.blue() > 100 && c.red() < 60 && c.blue() - c.red() > 60;
        if (dark)
          ++(y < 110 ? leafUp : leafDown);
        if (blue)
          ++(y < 110 ? labelUp : labelDown);
      }
    saveScreenshot(&dialog, flip ? "plan_dims_door_right" : "plan_dims_door_left");
    EXPECT_GT(labelUp + labelDown, 10);
    EXPECT_GT(leafUp + leafDown, 10);
    // Compares the two sides with each other, so what is checked is agreement between leaf and
    // label, whichever side the interior is on.
    EXPECT_EQ(labelUp > labelDown, leafUp > leafDown) << leafUp << " " << leafDown << " " << labelUp << " " << labelDown;
  }
}

}  // namespace
}  // namespace quarlis::app

namespace quarlis::app {
namespace {

// Opens a plan that has a file to save to, with an empty cloud, and waits until the state knows
// the view's size. Returns null when opening fails, which callers assert on.
std::unique_ptr<PlanScreen> openWithFile(const std::string& json, const QString& path)
{
  PlanOpenArgs a;
  a.planJson = json;
  a.cloudName = QStringLiteral("maison.ply");
  a.cloud = std::make_shared<CloudData>();
  a.planPath = path;
  std::unique_ptr<PlanScreen> s(PlanScreen::open(std::move(a)));
  if (!s)
    return s;
  s->state().display.imperial = false;
  // A short double-click interval, so that the 60 ms wait after the drawing outlasts it.
  s->taps().setDoubleClickInterval(20);
  s->resize(1200, 800);
  s->show();
  s->refresh();
  waitFor([&] { return s->state().input.canvasSize == QSizeF(s->view()->size()); });
  return s;
}

struct Counts {
  size_t walls, openings, labels;
  bool operator==(const Counts&) const = default;
};

Counts counts(PlanState& st)
{
  return {st.data().walls.size(), st.items().openings.size(), st.items().labels.size()};
}

// A room drawn, given a door and named; undone and redone through it all;
// saved on leaving, read by Python's json, and opened again.
TEST(PlanOpenings, WholePlanThroughUndoSaveAndReopen)
{
  Loc::instance().setLang("fr");
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("maison-plan2d.json"));
  auto s = openWithFile(levelDoc(""), path);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  // The view a cloud would give the empty level.
  st.setBounds(PlanRect{-0.5, -0.5, 4.5, 3.5});
  s->pressTool(PlanTool::draw);
  // Tapped counterclockwise, so the first wall runs from (0,0) to (4,0) with the room on its left;
  // the door's swing check depends on that.
  for (QPointF p : {QPointF(0, 0), QPointF(4, 0), QPointF(4, 3), QPointF(0, 3)})
    tapOn(*s, p);
  // Slightly off the first corner, yet it closes the outline. The double tap then ends the drawing
  // and adds no fifth wall.
  tapOn(*s, {0.02, 0.01});
  doubleTapOn(*s, {0.02, 0.01});
  QTest::qWait(60);
  EXPECT_FALSE(st.input.start);
  ASSERT_EQ(st.data().walls.size(), 4u);
  ASSERT_EQ(st.data().rooms.size(), 1u);

  s->pressTool(PlanTool::door);
  tapOn(*s, {1.5, 0.05});
  tapOn(*s, {2.4, 0.05});
  PlanDimsDialog* d = shownDims(s.get());
  ASSERT_TRUE(d);
  ok(d);
  ASSERT_EQ(st.items().openings.size(), 1u);
  // The room is inside, to the left of the wall's direction: the leaf opens into it.
  EXPECT_FALSE(st.items().openings[0].swing);

  s->pressTool(PlanTool::nameRoom);
  s->refresh();
  QTest::mouseClick(s->namesPanel()->chip(QStringLiteral("Séjour")), Qt::LeftButton);
  tapOn(*s, {2, 1.5});
  ASSERT_EQ(st.items().labels.size(), 1u);
  EXPECT_EQ(st.items().labels[0].name, QStringLiteral("Séjour 1"));
  s->pressTool(PlanTool::none);
  s->refresh();
  QTest::qWait(2100);  // the notices gone
  quarlis::testing::saveScreenshot(s.get(), "plan_finished");

  const Counts full{4, 1, 1};
  // Four walls, one door and one label make six steps.
  ASSERT_EQ(st.undoDepth(), 6);
  for (int i = 0; i < 6; ++i)
    st.undoLast();
  EXPECT_EQ(counts(st), (Counts{0, 0, 0}));
  for (int i = 0; i < 6; ++i)
    st.redoLast();
  EXPECT_EQ(counts(st), full);
  EXPECT_EQ(st.data().rooms.size(), 1u);

  st.leave();
  EXPECT_FALSE(st.isOpen());
  // Read back by another JSON parser, so the file is proved to be valid JSON and not merely
  // something this program accepts.
  const auto py = quarlis::testing::runPython(R"(
import json, sys
level = json.load(open(sys.argv[1]))["levels"][0]
print(len(level["walls"]), len(level["openings"]), len(level["labels"]), level["labels"][0]["name"])
)",
                                              {path.toStdString()}, "python3");
  ASSERT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(py.out, "4 1 1 S\u00e9jour 1\n");

  s.reset();
  auto again = openWithFile(quarlis::testing::readFile(path.toStdString()), path);
  ASSERT_TRUE(again);
  EXPECT_EQ(counts(again->state()), full);
  // The rooms may arrive after the screen opens. The wait's result is ignored, so the check after
  // it is what fails if they never come.
  waitFor([&] { return again->state().data().rooms.size() == 1; });
  EXPECT_EQ(again->state().data().rooms.size(), 1u);
}

}  // namespace
}  // namespace quarlis::app
