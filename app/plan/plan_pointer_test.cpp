// The plan canvas under the pointer, driven by mouse events on the real
// screen: pixels back to plan metres, the drawing tool's snapping (axes,
// wall ends and walls, alignment with its guides, Control and Alt), and the
// hit tests on symbols, stairs, openings and selection handles.
#include "app/plan/plan_edit_fixture.h"

#include "testing/qt/widget_test.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

using namespace quarlis::app::testing;
using quarlis::testing::waitFor;
using Guides = std::vector<std::array<QPointF, 2>>;

constexpr double deg = std::numbers::pi / 180;

#define EXPECT_POINT(got, want, tol)                  \
  do {                                                \
    EXPECT_NEAR((got).x(), (want).x(), tol) << "x";   \
    EXPECT_NEAR((got).y(), (want).y(), tol) << "y";   \
  } while (0)

void expectGuides(const Guides& got, const Guides& want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_POINT(got[i][0], want[i][0], 1e-9);
    EXPECT_POINT(got[i][1], want[i][1], 1e-9);
  }
}

TEST(PlanPointer, PixelsBackToPlanMetres)
{
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,8,0,0.2],[8,0,8,5,0.2]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  struct Case {
    QSize screen;
    PlanRect view;
  };
  for (const Case& c : {Case{{1200, 800}, {0, 0, 8, 5}}, Case{{700, 900}, {-3, -1, 2, 12}},
                        Case{{1600, 600}, {10, 20, 10.5, 20.2}}}) {
    SCOPED_TRACE(c.screen.width());
    s->resize(c.screen);
    ASSERT_TRUE(waitFor([&] { return st.input.canvasSize == QSizeF(s->view()->size()); }));
    st.setBounds(c.view);
    for (const QPointF p : {QPointF(c.view.left, c.view.top), QPointF(c.view.right, c.view.bottom),
                            QPointF((c.view.left + c.view.right) / 2 + 0.123456789, c.view.bottom - 0.3)}) {
      // A hover of the measuring tool with its first point set shows the pointer as it is.
      st.input.tool = PlanTool::measure;
      st.input.start = QPointF(c.view.left, c.view.top);
      hoverAt(s->view(), pixelOn(*s, p));
      ASSERT_TRUE(st.input.hover);
      EXPECT_POINT(*st.input.hover, p, 1e-9);
      // A press of the whole-plan move takes the same point.
      st.input.tool = PlanTool::move;
      st.input.moveWhole = true;
      pressAt(s->view(), pixelOn(*s, p));
      ASSERT_TRUE(s->pointer().drag.translateLast);
      EXPECT_POINT(*s->pointer().drag.translateLast, p, 1e-9);
      releaseAt(s->view(), pixelOn(*s, p));
      EXPECT_FALSE(s->pointer().dragging());
    }
    EXPECT_NEAR(s->pointer().pxPerM(), pixelsPerMetre(st.input.canvasSize, c.view), 1e-9);
  }

  // Before the canvas is laid out.
  PlanOpenArgs a;
  a.planJson = levelDoc("");
  auto bare = PlanState::open(a);
  ASSERT_TRUE(bare);
  PlanPointer pointer(*bare);
  const QPointF origin = pointer.toMeters({350.5, 120});
  EXPECT_EQ(origin.x(), 0);
  EXPECT_EQ(origin.y(), 0);
  EXPECT_EQ(pointer.pxPerM(), 100);
}

// The drawing tool's hover over two walls meeting at (4, 0).
struct SnapCase {
  const char* name;
  std::optional<QPointF> start;
  QPointF pointer;
  Qt::KeyboardModifiers mods;
  QPointF want;
  std::optional<int> angle;
  Guides guides;
};

TEST(PlanPointer, DrawingToolSnaps)
{
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,4,0,0.2],[4,0,4,3,0.2]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.setBounds({-1, -1, 5, 4});
  const double tol = std::clamp(8 / pixelsPerMetre(st.input.canvasSize, st.bounds()), 0.02, 0.4);
  ASSERT_GT(tol, 0.04);
  const double k24 = std::tan(2.4 * deg), k26 = std::tan(2.6 * deg);
  const QPointF a0(1, 1.5);
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  const SnapCase cases[] = {
      // First point: a wall end or midpoint within 0.1 m wins over the wall 0.02 m away.
      {"midpoint over wall", {}, {2.09, 0.02}, none, {2, 0}, {}, {}},
      {"onto the wall", {}, {1.3, 0.06}, none, {1.3, 0}, {}, {}},
      {"aligned with an end", {}, {1.3, 2.97}, none, {1.3, 3}, {}, {{QPointF(4, 3), QPointF(1.3, 3)}}},
      {"alt: raw", {}, {3.97, 0.02}, Qt::AltModifier, {3.97, 0.02}, {}, {}},
      {"wall end", {}, {3.97, 0.02}, none, {4, 0}, {}, {}},
      // Next points from (1, 1.5).
      {"2.4 degrees: level", a0, a0 + QPointF(2, 2 * k24), none, a0 + QPointF(2, 0), 0, {}},
      {"2.6 degrees: as is", a0, a0 + QPointF(2, 2 * k26), none, a0 + QPointF(2, 2 * k26), {}, {}},
      {"2.4 degrees: plumb", a0, a0 + QPointF(-1.2 * k24, 1.2), none, a0 + QPointF(0, 1.2), 90, {}},
      {"45 band", a0, a0 + QPointF(1.5, 1.55), none, a0 + QPointF(1.525, 1.525), 45, {}},
      {"45 band, down left", a0, a0 + QPointF(-0.9, -0.93), none, a0 + QPointF(-0.915, -0.915), 45, {}},
      {"outside the band", a0, a0 + QPointF(-0.7, 0.8), none, a0 + QPointF(-0.7, 0.8), {}, {}},
      {"ctrl: equal extents level", a0, a0 + QPointF(2, 2), Qt::ControlModifier, a0 + QPointF(2, 0), 0, {}},
      {"ctrl: plumb", a0, {1.5, 3.2}, Qt::ControlModifier, {1, 3.2}, 90, {}},
      {"meta is command", a0, {1.5, 3.2}, Qt::MetaModifier, {1, 3.2}, 90, {}},
      {"alt: raw, no angle", a0, {3.97, 1.52}, Qt::AltModifier, {3.97, 1.52}, {}, {}},
      // Level, onto the wall at x = 4, then aligned in x only, with the first end as candidate.
      {"level onto a wall", a0, {3.97, 1.52}, none, {4, 1.5}, 0, {{QPointF(4, 0), QPointF(4, 1.5)}}},
  };
  st.input.tool = PlanTool::draw;
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    st.input.start = c.start;
    st.input.guides = {{QPointF(9, 9), QPointF(9, 9)}};
    hoverAt(s->view(), pixelOn(*s, c.pointer), c.mods);
    ASSERT_TRUE(st.input.hover);
    EXPECT_POINT(*st.input.hover, c.want, 1e-9);
    if (c.start) {
      EXPECT_EQ(s->pointer().snapAngle, c.angle);
      EXPECT_EQ(s->frame().snapAngle, c.angle);
    }
    expectGuides(st.input.guides, c.guides);
  }
  // The diagonal is not aligned, though (4, 3) lies within the tolerance of its end.
  st.input.start = a0;
  hoverAt(s->view(), pixelOn(*s, QPointF(2.5, 3.05)));
  EXPECT_POINT(*st.input.hover, QPointF(2.525, 3.025), 1e-9);
  EXPECT_TRUE(st.input.guides.empty());
  EXPECT_LT(3.025 - 3, tol);
  // Other tools drop the guides.
  st.input.tool = PlanTool::text;
  st.input.guides = {{QPointF(1, 1), QPointF(2, 2)}};
  hoverAt(s->view(), pixelOn(*s, QPointF(2, 2)));
  EXPECT_TRUE(st.input.guides.empty());
  // The measuring tool's Control snap.
  st.input.tool = PlanTool::measure;
  st.input.start = a0;
  hoverAt(s->view(), pixelOn(*s, QPointF(3, 2)), Qt::ControlModifier);
  EXPECT_POINT(*st.input.hover, QPointF(3, 1.5), 1e-9);
}

TEST(PlanPointer, AlignmentToleranceFollowsTheZoom)
{
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,0,1,0.1]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::draw;
  struct Case {
    PlanRect view;
    double want;  // the tolerance; 0: 8 pixels
  };
  for (const Case& c : {Case{{0, 0, 0.01, 0.01}, 0.02}, Case{{0, 0, 10, 6}, 0}, Case{{0, 0, 400, 300}, 0.4}}) {
    SCOPED_TRACE(c.view.right);
    st.setBounds(c.view);
    const double eight = 8 / pixelsPerMetre(st.input.canvasSize, c.view);
    const double tol = c.want > 0 ? c.want : eight;
    if (c.want == 0.02)
      ASSERT_LT(eight, 0.02);
    else if (c.want == 0.4)
      ASSERT_GT(eight, 0.4);
    else
      ASSERT_TRUE(eight > 0.02 && eight < 0.4);
    // Four metres off the wall: only its line aligns, with the first end as candidate.
    hoverAt(s->view(), pixelOn(*s, QPointF(0.9 * tol, 5)));
    EXPECT_POINT(*st.input.hover, QPointF(0, 5), 1e-9);
    expectGuides(st.input.guides, {{QPointF(0, 0), QPointF(0, 5)}});
    hoverAt(s->view(), pixelOn(*s, QPointF(1.1 * tol, 5)));
    EXPECT_POINT(*st.input.hover, QPointF(1.1 * tol, 5), 1e-9);
    EXPECT_TRUE(st.input.guides.empty());
  }
}

QPointF placed(QPointF pos, double a, double u, double v)
{
  return pos + QPointF(std::cos(a) * u - std::sin(a) * v, std::sin(a) * u + std::cos(a) * v);
}

TEST(PlanPointer, HitTests)
{
  auto s = openEditScreen(levelDoc(
      R"("walls":[[0,0,8,0,0.2]],"openings":[{"a":[1,0],"b":[2,0],"win":false,"w":1,"h":2.1,"sill":0},)"
      R"({"a":[1.5,0.1],"b":[2.5,0.1],"win":true,"w":1,"h":1,"sill":1}],)"
      R"("symbols":[{"t":"table","x":2,"y":2,"a":0,"w":1.4,"h":0.8},{"t":"wc","x":2.3,"y":2,"a":0.5,"w":0.4,"h":0.65}])"));
  ASSERT_TRUE(s);
  PlanPointer& ptr = s->pointer();
  // The later symbol is drawn over the earlier one and hit first.
  EXPECT_EQ(ptr.hitSymbol({2.3, 2}), 1);
  EXPECT_EQ(ptr.hitSymbol({1.5, 2}), 0);
  EXPECT_EQ(ptr.hitSymbol({2 - 0.7 - 0.05, 2.45}), 0);
  EXPECT_EQ(ptr.hitSymbol({2 - 0.7 - 0.07, 2}), std::nullopt);
  EXPECT_EQ(ptr.hitSymbol(placed({2.3, 2}, 0.5, 0, -0.325 - 0.05)), 1);
  // Openings in list order, within 0.25 m.
  EXPECT_EQ(ptr.hitOpening({1.8, 0.05}), 0);
  EXPECT_EQ(ptr.hitOpening({2.4, 0.3}), 1);
  EXPECT_EQ(ptr.hitOpening({2.4, 0.36}), std::nullopt);

  struct Case {
    const char* kind;
    double u, v;
    bool hit;
  };
  // w 1, l 2.5: straight to v = 2.5, quarter turn to u = 0.5 + 1.2 and v = 1.5 + 1,
  // spiral within 0.75 + 0.06 of (0, 0.75), each with a 0.06 m margin.
  const Case cases[] = {{"droit", 0.55, 1, true},   {"droit", 0.57, 1, false},  {"droit", 0, 2.55, true},
                        {"droit", 0, 2.57, false},  {"droit", 0, -0.05, true},  {"droit", 0, -0.07, false},
                        {"droit", 1.2, 1, false},   {"quart", 1.75, 1, true},   {"quart", 1.77, 1, false},
                        {"quart", -0.55, 2.55, true}, {"quart", 0, 2.57, false}, {"helico", 0, 1.55, true},
                        {"helico", 0, 1.57, false}, {"helico", 0.8, 0.75, true}, {"helico", 0.5, 0.2, true},
                        {"helico", 0.6, 0.1, false}};
  const QPointF pos(5, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.u) + " " + std::to_string(c.v));
    const double w = c.kind == std::string("helico") ? 1.5 : 1;
    s->state().items().stairs = {PlanStairs{c.kind, pos, 0.4, w, 2.5, 12, true}};
    EXPECT_EQ(ptr.hitStairs(placed(pos, 0.4, c.u, c.v)).has_value(), c.hit);
  }
  s->state().items().stairs = {PlanStairs{"droit", pos, 0, 1, 2, 12, true}, PlanStairs{"droit", pos, 0, 1, 2, 12, true}};
  EXPECT_EQ(ptr.hitStairs(pos + QPointF(0, 1)), 1);
}

TEST(PlanPointer, HandlesInOrderAndOpeningsFirst)
{
  auto s = openEditScreen(
      levelDoc(R"("walls":[[0,0,8,0,0.2],[8,0,8,5,0.2]],"openings":[{"a":[1,0],"b":[2,0],"win":false,"w":1,"h":2.1,"sill":0}],)"
               R"("symbols":[{"t":"wc","x":5,"y":2,"a":0,"w":0.1,"h":0.1},{"t":"table","x":3,"y":3,"a":0.3,"w":2,"h":1},)"
               R"({"t":"evier","x":1.5,"y":0.6,"a":0,"w":1,"h":1}])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.input.tool = PlanTool::move;
  const double px = s->pointer().pxPerM();
  ASSERT_LT(0.05 * px, 14);
  ASSERT_GT(0.5 * px, 14);
  struct Case {
    int symbol;
    const char* pressed;
    const char* want;
  };
  // On the tiny symbol every handle lies within 14 px: the first one in order is taken.
  for (const Case& c : {Case{0, "e0", "c0"}, Case{0, "rot", "rot"}, Case{1, "e0", "e0"},
                        Case{1, "e3", "e3"}, Case{1, "rot", "rot"}}) {
    SCOPED_TRACE(std::string(c.pressed) + " of " + std::to_string(c.symbol));
    st.input.selSymbol = c.symbol;
    const auto handles = s->pointer().currentHandles();
    ASSERT_TRUE(handles);
    const int undo = st.undoDepth();
    pressAt(s->view(), pixelOn(*s, handles->at(c.pressed)));
    ASSERT_TRUE(s->pointer().drag.handleKey);
    EXPECT_EQ(*s->pointer().drag.handleKey, c.want);
    EXPECT_EQ(st.undoDepth(), undo);
    releaseAt(s->view(), pixelOn(*s, handles->at(c.pressed)));
  }
  // The sink's corner lies 0.1 m over the door: the door slides.
  st.input.selSymbol = 2;
  const QPointF corner = s->pointer().currentHandles()->at("c0");
  EXPECT_POINT(corner, QPointF(1, 0.1), 1e-12);
  const int undo = st.undoDepth();
  pressAt(s->view(), pixelOn(*s, corner));
  EXPECT_EQ(s->pointer().drag.opening, 0);
  EXPECT_FALSE(s->pointer().drag.handleKey);
  EXPECT_EQ(st.undoDepth(), undo + 1);
  releaseAt(s->view(), pixelOn(*s, corner));
  // A selection index outside its list has no handles.
  st.input.selSymbol = 7;
  EXPECT_FALSE(s->pointer().currentHandles());
}

TEST(PlanPointer, HoverFeedbackAndCursors)
{
  auto s = openEditScreen(levelDoc(R"("walls":[[1,0,5,0,0.2],[2,2,2,2,0.1]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  // A door's first click set 1 m along its wall: the preview runs to the pointer's projection.
  st.input.tool = PlanTool::door;
  st.input.pendingOpening = PendingOpening{0, 1.0, {}, {}};
  hoverAt(s->view(), pixelOn(*s, {3.5, 0.7}));
  EXPECT_POINT(st.input.pendingOpening->anchor, QPointF(2, 0), 1e-9);
  EXPECT_POINT(st.input.pendingOpening->preview, QPointF(3.5, 0), 1e-9);
  hoverAt(s->view(), pixelOn(*s, {9, 1}));
  EXPECT_POINT(st.input.pendingOpening->preview, QPointF(5, 0), 1e-9);
  // On a wall of no length the preview stays at its end.
  st.input.pendingOpening = PendingOpening{1, 0, {}, {}};
  hoverAt(s->view(), pixelOn(*s, {3, 3}));
  EXPECT_POINT(st.input.pendingOpening->preview, QPointF(2, 2), 1e-9);
  st.input.pendingOpening.reset();
  ASSERT_TRUE(s->pointer().hoverPx);
  // Leaving the canvas drops the pointer's pixel; the move tool does not follow it.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(s->view(), &leave);
  EXPECT_FALSE(s->pointer().hoverPx);
  st.input.tool = PlanTool::move;
  hoverAt(s->view(), pixelOn(*s, {3, 3}));
  EXPECT_FALSE(s->pointer().hoverPx);

  struct Case {
    PlanTool tool;
    bool placing;
    Qt::CursorShape want;
  };
  for (const Case c : {Case{PlanTool::none, false, Qt::ArrowCursor}, Case{PlanTool::move, false, Qt::OpenHandCursor},
                       Case{PlanTool::editWall, false, Qt::OpenHandCursor}, Case{PlanTool::draw, false, Qt::BlankCursor},
                       Case{PlanTool::measure, false, Qt::BlankCursor}, Case{PlanTool::none, true, Qt::CrossCursor}}) {
    SCOPED_TRACE(int(c.tool));
    st.input.tool = c.tool;
    st.input.placingSymbol.reset();
    if (c.placing)
      st.input.placingSymbol = PlanSymbol{"wc", {}, 0, 0.4, 0.65};
    s->refresh();
    EXPECT_EQ(s->view()->cursor().shape(), c.want);
  }
}

TEST(PlanPointer, AlongWallAndNearestWall)
{
  EXPECT_DOUBLE_EQ(PlanPointer::alongWall({0, 0, 4, 0}, {1.5, 3}), 1.5);
  EXPECT_DOUBLE_EQ(PlanPointer::alongWall({0, 0, 4, 0}, {-1, 0}), 0);
  EXPECT_DOUBLE_EQ(PlanPointer::alongWall({0, 0, 4, 0}, {9, 0}), 4);
  EXPECT_DOUBLE_EQ(PlanPointer::alongWall({2, 2, 2, 2}, {3, 3}), 0);
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,4,0],[0,0.5,4,0.5],[0,-0.5,4,-0.5]])"));
  ASSERT_TRUE(s);
  // Equal distances keep the earlier wall.
  EXPECT_EQ(s->pointer().nearestWall({2, 0.25}, 0.3), 0);
  EXPECT_EQ(s->pointer().nearestWall({2, -0.25}, 0.3), 0);
  EXPECT_EQ(s->pointer().nearestWall({2, 0.375}, 0.3), 1);
  EXPECT_EQ(s->pointer().nearestWall({2, 0.875}, 0.3), std::nullopt);
}

}  // namespace
}  // namespace quarlis::app
