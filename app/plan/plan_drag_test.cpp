// Press-drag-release edits on the real plan screen: the undo step each drag
// takes and when, wall ends and whole walls, openings sliding from wall to
// wall, the handles of symbols and stairs, the whole plan moved over the
// cloud and the cloud turned under it, each undone.
#include "app/plan/plan_edit_fixture.h"

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "testing/qt/widget_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace quarlis::app {
namespace {

using namespace quarlis::app::testing;
using quarlis::testing::waitFor;

// Both arguments are expanded twice, once per coordinate, so pass expressions without side
// effects. The do/while wrapper makes the pair a single statement, and a tolerance of 0 demands
// exact equality.
#define EXPECT_POINT(got, want, tol)                  \
  do {                                                \
    EXPECT_NEAR((got).x(), (want).x(), tol) << "x";   \
    EXPECT_NEAR((got).y(), (want).y(), tol) << "y";   \
  } while (0)

// Drag coordinates in several tests depend on these numbers. Wall 4 is the divider at x = 4.5 that
// splits the 8 by 5 m outline into two rooms. The door lies on wall 0 between x = 1 and 2, the bed
// covers 5.5 to 6.9 by 2.4 to 4.4 around its centre, and the stairs rise from y = 0.3 to 1.8. The
// point (3, 1.5) is clear of them all and serves as empty space.
const std::string house = levelDoc(
    R"("walls":[[0,0,8,0,0.2],[8,0,8,5,0.2],[8,5,0,5,0.2],[0,5,0,0,0.2],[4.5,0,4.5,5,0.1]],)"
    R"("openings":[{"a":[1,0],"b":[2,0],"win":false,"w":1,"h":2.1,"sill":0}],)"
    R"("labels":[{"p":[2,2.5],"name":"Séjour"}],)"
    R"("symbols":[{"t":"lit140","x":6.2,"y":3.4,"a":0,"w":1.4,"h":2.0}],)"
    R"("stairs":[{"k":"droit","x":6.2,"y":0.3,"a":0,"w":0.9,"l":1.5,"n":8,"up":true}])");

// Turns a vector counter-clockwise by `a` radians about the origin: (1, 0) turned by a quarter
// circle gives (0, 1). To turn a point about another one, callers subtract the centre first and
// add it back afterwards.
QPointF turned(QPointF v, double a)
{
  return {std::cos(a) * v.x() - std::sin(a) * v.y(), std::sin(a) * v.x() + std::cos(a) * v.y()};
}

// Table-driven: each row is one press, two held moves and a release on a fresh screen, with the
// undo depth read after each event up to the second move. A later event must not add a second
// step, so one undo has to bring back the level as it was before the press.
TEST(PlanDrag, EachDragTakesItsUndoStep)
{
  struct Case {
    const char* name;
    PlanTool tool;
    bool whole;
    QPointF press, move1, move2;
    // Running totals, not increments. 1, 1, 1 means the step is taken at the press, 0, 1, 1 at the
    // first move, and 0, 0, 1 at the second.
    int afterPress, afterMove1, afterMove2;
    // Runs after the tool is set and before the press, for rows that need something selected
    // first. An empty function is skipped.
    std::function<void(PlanState&)> setup;
  };
  // The size of the first move matters. The handle row moves 5 mm and the whole wall 1 cm across
  // itself (its 10 cm along the wall do not count), and neither has a step by then; the wall end
  // moves 10 cm and has one. The translation row moves 1 mm only, yet its step is there from the
  // press.
  const Case cases[] = {
      {"turning the cloud", PlanTool::alignWall, false, {6, 4}, {6, 4.2}, {5, 4}, 1, 1, 1, {}},
      {"translation", PlanTool::move, true, {3, 3}, {3.001, 3}, {4, 3}, 1, 1, 1, {}},
      {"opening", PlanTool::move, false, {1.5, 0.05}, {1.6, 0.05}, {3, 0.1}, 1, 1, 1, {}},
      {"label", PlanTool::move, false, {2.1, 2.5}, {2.2, 2.5}, {3, 3}, 1, 1, 1, {}},
      {"handle", PlanTool::move, false, {6.9, 4.4}, {6.905, 4.4}, {7.2, 4.6}, 0, 0, 1,
       [](PlanState& st) { st.input.selSymbol = 0; }},
      {"symbol, also unmoved", PlanTool::move, false, {6.2, 3.4}, {6.2, 3.4}, {6.5, 3.4}, 1, 1, 1, {}},
      {"stairs", PlanTool::move, false, {6.2, 1}, {6.3, 1}, {6.5, 1.2}, 1, 1, 1, {}},
      {"wall end", PlanTool::editWall, false, {4.5, 4.9}, {4.5, 4.8}, {4.5, 4}, 0, 1, 1, {}},
      {"whole wall", PlanTool::editWall, false, {4.55, 2.5}, {4.56, 2.6}, {4.9, 2.5}, 0, 0, 1, {}},
      {"empty space", PlanTool::move, false, {3, 1.5}, {3.2, 1.5}, {3.5, 1.5}, 0, 0, 0, {}},
      {"drawing tool", PlanTool::draw, false, {3, 1.5}, {3.2, 1.5}, {3.5, 1.5}, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = openEditScreen(house, wallCloud(3000));
    ASSERT_TRUE(s);
    PlanState& st = s->state();
    st.input.tool = c.tool;
    st.input.moveWhole = c.whole;
    if (c.setup)
      c.setup(st);
    // Taken after the setup and before the press, so that any difference found later comes from
    // the drag alone.
    const PlanJson before = st.levelToJson();
    // Pixels are taken before anything moves: the view may pan.
    const QPointF press = pixelOn(*s, c.press), m1 = pixelOn(*s, c.move1), m2 = pixelOn(*s, c.move2);
    pressAt(s->view(), press);
    EXPECT_EQ(st.undoDepth(), c.afterPress);
    // Read between press and release because the release ends the drag. It is compared with the
    // view transform below: an active drag must leave the view untouched, and a press that grabbed
    // nothing must have panned it.
    const bool dragging = s->pointer().dragging();
    moveHeld(s->view(), m1);
    EXPECT_EQ(st.undoDepth(), c.afterMove1);
    moveHeld(s->view(), m2);
    EXPECT_EQ(st.undoDepth(), c.afterMove2);
    releaseAt(s->view(), m2);
    EXPECT_FALSE(s->pointer().dragging());
    // The view holds still under a drag and pans otherwise.
    EXPECT_EQ(s->view()->viewTransform().isIdentity(), dragging);
    // No step was taken, so there is nothing to undo; the level must simply be unchanged.
    if (c.afterMove2 == 0) {
      EXPECT_EQ(st.levelToJson(), before);
      continue;
    }
    // Proves the drag changed the level, without which the undo check below would pass for a drag
    // that does nothing. It holds for the cloud's turn too, so that turn has to show in the
    // level's JSON.
    EXPECT_NE(st.levelToJson(), before);
    st.undoLast();
    EXPECT_EQ(st.levelToJson(), before);
  }
}

// Presses and releases at the same pixel. The press alone selects, and it also takes an undo step
// on a symbol or stairs even though nothing moves.
TEST(PlanDrag, ClicksSelectAndDeselect)
{
  auto s = openEditScreen(house);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::move;
  const QPointF bed = pixelOn(*s, {6.2, 3.4}), stairs = pixelOn(*s, {6.2, 1}), empty = pixelOn(*s, {3, 1.5});
  pressAt(s->view(), bed);
  releaseAt(s->view(), bed);
  // The step is there although the position checked below has not changed.
  EXPECT_EQ(st.undoDepth(), 1);
  EXPECT_EQ(st.input.selSymbol, 0);
  EXPECT_POINT(st.items().symbols[0].pos, QPointF(6.2, 3.4), 1e-9);
  pressAt(s->view(), stairs);
  releaseAt(s->view(), stairs);
  // Selecting the stairs has to drop the symbol's selection: one press leaves one item selected.
  EXPECT_EQ(st.input.selStairs, 0);
  EXPECT_FALSE(st.input.selSymbol);
  quarlis::testing::saveScreenshot(s.get(), "plan_edit_stairs_selected");
  pressAt(s->view(), empty);
  releaseAt(s->view(), empty);
  EXPECT_FALSE(st.input.selStairs);
  EXPECT_FALSE(st.input.selSymbol);
  // One step for the bed and one for the stairs; the click on empty space cleared the selection
  // without adding a third.
  EXPECT_EQ(st.undoDepth(), 2);
}

// The drags run on one screen and build on each other: the divider moved to x = 5.15 by the first
// is what the third and fourth grab. Changing one drag means reworking the coordinates after it.
TEST(PlanDrag, WallEndsStopShortAndNeverReverse)
{
  auto s = openEditScreen(house);
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::editWall;
  auto& walls = st.data().walls;
  // A wall moves across itself only, and the rooms are found again.
  ASSERT_TRUE(waitFor([&] { return st.data().rooms.size() == 2; }));
  // Emptied by hand so that the two rooms counted below can only come from a new search after the
  // drag. The wait above keeps the first search from landing late and being mistaken for it.
  st.data().rooms.clear();
  // The pointer travels 0.65 m across the divider and 2 m along it. Only the 0.65 counts, which
  // takes x from 4.5 to 5.15 and leaves the ends at y = 0 and 5.
  dragOn(*s, {4.55, 1}, {5.2, 3});
  EXPECT_NEAR(walls[4][0], 5.15, 1e-9);
  EXPECT_NEAR(walls[4][2], 5.15, 1e-9);
  EXPECT_NEAR(walls[4][1], 0, 1e-9);
  EXPECT_NEAR(walls[4][3], 5, 1e-9);
  EXPECT_EQ(st.data().rooms.size(), 2u);
  // (8, 0) ends the first wall and starts the second: the first wall's end is taken.
  dragOn(*s, {7.9, 0.05}, {-3, 0.7});
  // The pointer goes to x = -3, beyond the wall's start at 0, and the end stops at 0.1 instead.
  // The next wall keeps its start at (8, 0), so a shared corner is not carried along.
  EXPECT_EQ(walls[0], (PlanSegment{0, 0, 0.1, 0, 0.2}));
  EXPECT_EQ(walls[1], (PlanSegment{8, 0, 8, 5, 0.2}));
  // The divider's foot pulled past its head stops 0.1 m short of it.
  dragOn(*s, {5.15, 0.1}, {5.15, 9});
  EXPECT_NEAR(walls[4][1], 4.9, 1e-9);
  EXPECT_NEAR(walls[4][0], 5.15, 1e-9);
  // Off its line, the end follows the pointer's projection, without snapping.
  dragOn(*s, {5.15, 4.85}, {6.15, 2.03});
  EXPECT_NEAR(walls[4][0], 5.15, 1e-9);
  // The press at y = 4.85 is 0.05 m from the foot at 4.9 and 0.15 m from the head at 5, so the
  // foot is taken. It lands on the pointer's 2.03 itself, without keeping the 0.05 m offset of the
  // grab.
  EXPECT_NEAR(walls[4][1], 2.03, 1e-9);
  // The fifth value, the thickness, survives the drags.
  EXPECT_EQ(walls[4].size(), 5u);
  EXPECT_EQ(st.undoDepth(), 4);
}

// One held gesture carries the door along its wall, against the wall's end and over to another
// wall, with the position checked after each move.
TEST(PlanDrag, OpeningsSlideAlongAndOntoWalls)
{
  auto s = openEditScreen(levelDoc(
      R"("walls":[[0,0,8,0,0.2],[8,0,8,5,0.2],[10,0,10,0.6,0.1]],)"
      R"("openings":[{"a":[1,0],"b":[1.9,0],"win":false,"w":0.9,"h":2.1,"sill":0}])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::move;
  // A reference into the live items, so each check reads the door as the latest move left it.
  const Opening& door = st.items().openings[0];
  pressAt(s->view(), pixelOn(*s, {1.45, 0.05}));
  moveHeld(s->view(), pixelOn(*s, {3.6, 0.2}));
  // The door is grabbed at its middle, so it stays centred on the pointer: 3.6 minus and plus half
  // of 0.9 gives 3.15 and 4.05. The pointer's distance from the wall does not matter.
  EXPECT_POINT(door.a, QPointF(3.15, 0), 1e-9);
  EXPECT_POINT(door.b, QPointF(4.05, 0), 1e-9);
  // Held within the wall at its end.
  moveHeld(s->view(), pixelOn(*s, {7.9, -0.25}));
  // Centred on 7.9 the door would reach 8.35, so it is pushed back until its end meets the wall's
  // end at 8.
  EXPECT_POINT(door.b, QPointF(8, 0), 1e-9);
  // Onto the short wall: it spans it, first end first, and keeps its width.
  moveHeld(s->view(), pixelOn(*s, {10.05, 0.3}));
  releaseAt(s->view(), pixelOn(*s, {10.05, 0.3}));
  EXPECT_POINT(door.a, QPointF(10, 0), 1e-9);
  EXPECT_POINT(door.b, QPointF(10, 0.6), 1e-9);
  // The wall is only 0.6 m long, so the drawn ends are 0.6 m apart while the stored width stays
  // 0.9. The two may differ, and the width must not be recomputed from the ends.
  EXPECT_EQ(door.w, 0.9);
  EXPECT_EQ(door.h, 2.1);
  EXPECT_EQ(st.undoDepth(), 1);
  // Far from every wall it stays on the last one.
  dragOn(*s, {10, 0.3}, {12, 3});
  EXPECT_POINT(door.a, QPointF(10, 0), 1e-9);
}

// All cases share one screen. The loop puts both items back, selects one, drags one handle and
// then checks the resulting size, angle and position against the copies taken here.
TEST(PlanDrag, HandlesScaleStretchTurnAndKeepTheStairsHead)
{
  auto s = openEditScreen(levelDoc(
      R"("walls":[[0,0,8,0,0.2],[8,0,8,5,0.2]],"symbols":[{"t":"table","x":2,"y":2.5,"a":0.3,"w":1,"h":0.6}],)"
      R"("stairs":[{"k":"droit","x":5,"y":1,"a":0.2,"w":1,"l":3,"n":15,"up":true}])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::move;
  // Copies, not references: they hold the state at the press, from which targets and expected
  // values are computed and to which each case is reset.
  const PlanSymbol sym = st.items().symbols[0];
  const PlanStairs stairs = st.items().stairs[0];
  // Maps the symbol's own axes to plan metres, with the origin at its centre. The corner c2 of
  // this 1 by 0.6 table is at (0.5, 0.3).
  const auto onSymbol = [&](double u, double v) { return sym.pos + turned({u, v}, sym.a); };
  // The stairs' origin is the middle of their foot, not their centre. The head is at v = 3 and the
  // box centre at v = 1.5.
  const auto onStairs = [&](double u, double v) { return stairs.pos + turned({u, v}, stairs.a); };
  // Depends on the current selection, so the item has to be selected before this is called.
  const auto handle = [&](const char* key) { return s->pointer().currentHandles()->at(key); };

  struct Case {
    const char* name;
    bool onStairs;
    const char* key;
    std::function<QPointF(QPointF)> to;  // from the handle
    std::function<void()> check;
  };
  // In the clamped case the pointer is 0.01 m from the centre, which would give a height of 0.02
  // m; the result stops at 0.1. The targets of the side handles also stray sideways, and that part
  // has to be ignored.
  const Case cases[] = {
      {"corner: uniform scale", false, "c2", [&](QPointF) { return onSymbol(1.0, 0.6); },
       [&] {
         // The target (1.0, 0.6) is twice the corner's (0.5, 0.3), so both sizes double about a
         // centre that stays exactly in place.
         EXPECT_NEAR(st.items().symbols[0].w, 2, 1e-9);
         EXPECT_NEAR(st.items().symbols[0].h, 1.2, 1e-9);
         EXPECT_POINT(st.items().symbols[0].pos, sym.pos, 0);
       }},
      {"side: width only", false, "e1", [&](QPointF) { return onSymbol(0.8, 0.1); },
       [&] {
         // The pointer is 0.8 m from the centre along the width, and the opposite side mirrors it:
         // 1.6 m.
         EXPECT_NEAR(st.items().symbols[0].w, 1.6, 1e-9);
         EXPECT_EQ(st.items().symbols[0].h, 0.6);
       }},
      {"side: clamped", false, "e2", [&](QPointF) { return onSymbol(0.1, 0.01); },
       [&] { EXPECT_NEAR(st.items().symbols[0].h, 0.1, 1e-12); }},
      {"rotation", false, "rot", [&](QPointF h) { return sym.pos + turned(h - sym.pos, 0.7); },
       [&] {
         // The table starts at 0.3 rad and the handle is carried 0.7 rad around its centre.
         EXPECT_NEAR(st.items().symbols[0].a, 1.0, 1e-9);
         EXPECT_EQ(st.items().symbols[0].w, 1);
       }},
      {"stairs foot: the head stays", true, "e0", [&](QPointF) { return onStairs(0.1, 0.5); },
       [&] {
         const PlanStairs& t = st.items().stairs[0];
         // The foot moves to v = 0.5, which leaves 3 - 0.5 = 2.5 m. As the position is the foot,
         // it has to move for the head to stay.
         EXPECT_NEAR(t.l, 2.5, 1e-9);
         EXPECT_POINT(t.pos + turned({0, t.l}, t.a), onStairs(0, 3), 1e-9);
       }},
      {"stairs corner: about the box centre", true, "c2",
       [&](QPointF h) {
         const QPointF c = onStairs(0, 1.5);
         return c + (h - c) * 1.5;
       },
       [&] {
         const PlanStairs& t = st.items().stairs[0];
         const QPointF c = onStairs(0, 1.5);
         EXPECT_NEAR(t.w, 1.5, 1e-9);
         EXPECT_NEAR(t.l, 4.5, 1e-9);
         // Scaling about the box centre pushes the foot away from it by the same factor of 1.5, so
         // position and size change together.
         EXPECT_POINT(t.pos, c + (stairs.pos - c) * 1.5, 1e-9);
       }},
      {"stairs turn about the box centre", true, "rot",
       [&](QPointF h) {
         const QPointF c = onStairs(0, 1.5);
         return c + turned(h - c, -0.4);
       },
       [&] {
         const PlanStairs& t = st.items().stairs[0];
         const QPointF c = onStairs(0, 1.5);
         EXPECT_NEAR(t.a, stairs.a - 0.4, 1e-9);
         // Turning about the box centre moves the stored foot position as well. The centre is
         // rebuilt from the new position and angle to show that it stayed.
         EXPECT_POINT(t.pos + turned({0, 1.5}, t.a), c, 1e-9);
       }},
      {"stairs head", true, "e2", [&](QPointF) { return onStairs(0.2, 4); },
       [&] { EXPECT_NEAR(st.items().stairs[0].l, 4, 1e-9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st.items().symbols[0] = sym;
    st.items().stairs[0] = stairs;
    // Both selections are cleared so that exactly one item, the one chosen below, offers handles.
    st.input.selSymbol.reset();
    st.input.selStairs.reset();
    (c.onStairs ? st.input.selStairs : st.input.selSymbol) = 0;
    const QPointF from = handle(c.key), to = c.to(from);
    // Steps pile up over the cases, so the depth is compared with this value and not with 1.
    const int undo = st.undoDepth();
    pressAt(s->view(), pixelOn(*s, from));
    // Makes sure the press took the handle under test; a drag of the item's body would make the
    // checks after it meaningless.
    ASSERT_EQ(s->pointer().drag.handleKey, std::optional<std::string>(c.key));
    // Every step derives from the press: the path does not matter.
    moveHeld(s->view(), pixelOn(*s, {9, 9}));
    moveHeld(s->view(), pixelOn(*s, to));
    releaseAt(s->view(), pixelOn(*s, to));
    EXPECT_EQ(st.undoDepth(), undo + 1);
    c.check();
  }
}

// Fills the kinds of line work and items, including short segments, to pin down which of them
// follow a translation of (0.5, -0.3), which stay, and that one undo restores them.
TEST(PlanDrag, TranslationMovesTheLineWorkAndUndoPutsItBack)
{
  auto s = openEditScreen(levelDoc(
      R"("walls":[[0,0,8,0,0.2],[8,0,8,5]],"doors":[[1,5,2,5]],"arcs":[[3,3,1,0,1.5]],)"
      R"("velux":[[4,4,1,0,0.8,1.2,0.9,0.6]],"carrezline":[[1,1,2,1],[0.5]],)"
      R"("rooms":[{"area":40,"cx":4,"cy":2.5,"poly":[0,0,8,0,8,5,0,5]}],)"
      R"("openings":[{"a":[1,0],"b":[2,0],"win":true,"w":1,"h":1,"sill":1}],"labels":[{"p":[2,2.5],"name":"A"}],)"
      R"("measures":[{"a":[0,0],"b":[8,0],"off":0.5}],"symbols":[{"t":"wc","x":6,"y":3,"a":0,"w":0.4,"h":0.65}],)"
      R"("stairs":[{"k":"droit","x":6,"y":1,"a":0,"w":0.9,"l":1.5,"n":8,"up":true}])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  const PlanSnapshot before = st.snapshot();
  const PlanItems items = st.items();
  const PlanRect view = st.bounds();
  st.input.tool = PlanTool::move;
  st.input.moveWhole = true;
  dragOn(*s, {3, 3}, {3.5, 2.7}, 5);
  const QPointF d(0.5, -0.3);
  const PlanData& data = st.data();
  EXPECT_NEAR(data.walls[0][0], 0.5, 1e-9);
  EXPECT_NEAR(data.walls[0][3], -0.3, 1e-9);
  // The fifth value of a wall is its thickness, not a coordinate, and must not be shifted. The
  // wall given with four values stays at four.
  EXPECT_EQ(data.walls[0][4], 0.2);
  EXPECT_EQ(data.walls[1].size(), 4u);
  EXPECT_NEAR(data.doors[0][2], 2.5, 1e-9);
  EXPECT_NEAR(data.arcs[0].cx, 3.5, 1e-9);
  EXPECT_EQ(data.arcs[0].r, 1);
  EXPECT_NEAR(data.velux[0].cy, 3.7, 1e-9);
  EXPECT_NEAR(data.carrezline[0][1], 0.7, 1e-9);
  // A segment with a single value holds no point and passes through unchanged.
  EXPECT_EQ(data.carrezline[1], PlanSegment{0.5});
  EXPECT_NEAR(data.rooms[0].cx, 4.5, 1e-9);
  EXPECT_NEAR(data.rooms[0].cy, 2.2, 1e-9);
  EXPECT_POINT(data.rooms[0].poly[2], QPointF(8.5, 4.7), 1e-9);
  EXPECT_POINT(st.items().openings[0].b, QPointF(2.5, -0.3), 1e-9);
  EXPECT_POINT(st.items().labels[0].p, QPointF(2.5, 2.2), 1e-9);
  // Measures, symbols, stairs and the fit of the drawing stay.
  EXPECT_POINT(st.items().measures[0].b, items.measures[0].b, 0);
  EXPECT_POINT(st.items().symbols[0].pos, items.symbols[0].pos, 0);
  EXPECT_POINT(st.items().stairs[0].pos, items.stairs[0].pos, 0);
  EXPECT_EQ(st.bounds().left, view.left);
  EXPECT_EQ(st.undoDepth(), 1);

  st.undoLast();
  const PlanSnapshot after = st.snapshot();
  // Compared exactly: moving everything back by the opposite shift could leave rounding errors
  // that these checks would catch.
  EXPECT_EQ(after.walls, before.walls);
  EXPECT_EQ(after.doors, before.doors);
  EXPECT_EQ(after.carrezline, before.carrezline);
  ASSERT_EQ(after.rooms.size(), 1u);
  EXPECT_EQ(after.rooms[0].cx, before.rooms[0].cx);
  EXPECT_EQ(after.rooms[0].poly, before.rooms[0].poly);
  EXPECT_POINT(st.items().openings[0].a, QPointF(1, 0), 0);
  EXPECT_POINT(st.items().labels[0].p, QPointF(2, 2.5), 0);
  EXPECT_EQ(st.data().arcs[0].cx, 3);
  EXPECT_EQ(st.data().velux[0].cx, 4);
}

// Grabs the cloud 2 m from its pivot and carries the pointer around it, so that the pointer's
// angle about the pivot is the expected rotation.
TEST(PlanDrag, TurningTheCloudAboutItsPivot)
{
  auto s = openEditScreen(house, wallCloud(4000));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  ASSERT_TRUE(waitFor([&] { return !st.data().rooms.empty(); }));
  // Moved first, the plan's centre leaves the pivot: the turn follows the pointer about the pivot.
  st.input.tool = PlanTool::move;
  st.input.moveWhole = true;
  dragOn(*s, {3, 3}, {4.2, 3.4});
  const QPointF pivot = st.underlayPivot();
  ASSERT_TRUE(st.underlay());
  // A copy, because the turns change the underlay. It is taken after the move, which is therefore
  // the state that undoing only the turns must return to.
  const std::vector<float> unturned = *st.underlay();
  st.input.tool = PlanTool::alignWall;

  struct Case {
    double angle;
    bool toast;
  };
  // 0.001 rad is about 0.06 degrees and shows no message; 5 degrees does.
  for (const Case c : {Case{0.001, false}, Case{5 * std::numbers::pi / 180, true}}) {
    SCOPED_TRACE(c.angle);
    // The second turn adds to the first, so only the difference is compared.
    const double turnedBefore = st.underlayRotation();
    // Removes a message left from before, so that one found after the drag belongs to this drag.
    // Deleting a null pointer does nothing.
    delete SnackBar::current(s.get());
    st.data().rooms.clear();
    const QPointF from = pivot + QPointF(2, 0);
    dragOn(*s, from, pivot + turned(QPointF(2, 0), c.angle), 3);
    EXPECT_NEAR(st.underlayRotation() - turnedBefore, c.angle, 1e-9);
    SnackBar* bar = SnackBar::current(s.get());
    EXPECT_EQ(bar != nullptr, c.toast);
    if (bar && c.toast) {
      EXPECT_EQ(bar->text(), l10n::tr("plan_align_done") + " 5.0°");
    }
    // Rooms are found again, also after a turn too small to tell.
    EXPECT_FALSE(st.data().rooms.empty());
  }
  // Undone, the points come back where they were.
  st.undoLast();
  // One undo for each of the two turns; the earlier move of the whole plan stays.
  st.undoLast();
  ASSERT_TRUE(st.underlay());
  ASSERT_EQ(st.underlay()->size(), unturned.size());
  // The largest difference of any coordinate. The points are floats, so a small tolerance is left
  // instead of asking for equality.
  double worst = 0;
  for (size_t i = 0; i < unturned.size(); ++i)
    worst = std::max(worst, std::abs(double((*st.underlay())[i]) - unturned[i]));
  EXPECT_LT(worst, 1e-6);
}

}  // namespace
}  // namespace quarlis::app
