// The tap tools by clicks on the real screen: walls with and without
// chaining, the erase tool's priorities, dimension lines, free texts, the
// section line, the cloud-erase outline (also after the cloud was turned and
// the plan moved), pending items, and double clicks that never count as two
// single ones.
#include "app/plan/plan_edit_fixture.h"
#include "app/plan/plan_taps.h"

#include "app/core/loc.h"
#include "app/viewer/edit_geometry.h"
#include "testing/qt/widget_test.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

using namespace quarlis::app::testing;
using quarlis::testing::waitFor;

void near(QPointF got, QPointF want, double tol = 1e-6)
{
  EXPECT_NEAR(got.x(), want.x(), tol);
  EXPECT_NEAR(got.y(), want.y(), tol);
}

TEST(PlanTaps, WallsChainSnapAndMakeRooms)
{
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,0.01,0,0.12]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  st.data().walls.clear();
  s->pressTool(PlanTool::draw);
  st.input.wallThickness = 0.2;
  // A closed 4 x 3 room: four taps after the first, the last snapping onto the start.
  for (QPointF p : {QPointF(0, 0), QPointF(4, 0), QPointF(4, 3), QPointF(0, 3), QPointF(0.04, 0.03)})
    tapOn(*s, p);
  ASSERT_EQ(st.data().walls.size(), 4u);
  EXPECT_EQ(st.data().walls[3], (PlanSegment{0, 3, 0, 0, 0.2}));
  ASSERT_EQ(st.data().rooms.size(), 1u);
  EXPECT_GT(st.data().rooms[0].area, 10);
  EXPECT_LT(st.data().rooms[0].area, 12.5);
  ASSERT_TRUE(st.input.start);
  near(*st.input.start, {0, 0});
  EXPECT_EQ(st.undoDepth(), 4);
  // A target 0.05 m away or closer adds nothing and keeps the start.
  st.input.start = QPointF(2, 1.5);
  st.input.chain = false;
  tapOn(*s, {2.03, 1.5}, Qt::AltModifier);
  EXPECT_EQ(st.data().walls.size(), 4u);
  ASSERT_TRUE(st.input.start);
  // Without chaining the wall ends the line.
  tapOn(*s, {3, 1.5}, Qt::AltModifier);
  ASSERT_EQ(st.data().walls.size(), 5u);
  EXPECT_FALSE(st.input.start);
  EXPECT_TRUE(st.input.guides.empty());
  // A double click ends the line and does not also count as two taps.
  tapOn(*s, {1, 1});
  ASSERT_TRUE(st.input.start);
  doubleTapOn(*s, {2, 2});
  QTest::qWait(60);
  EXPECT_FALSE(st.input.start);
  EXPECT_EQ(st.data().walls.size(), 5u);
  // So does a secondary click.
  tapOn(*s, {1, 1});
  secondaryTapOn(*s, {1, 2});
  EXPECT_FALSE(st.input.start);
  EXPECT_EQ(st.data().walls.size(), 5u);
}

TEST(PlanTaps, ErasePriorities)
{
  struct Case {
    const char* name;
    std::function<void(PlanState&)> add;
    QPointF tap;
    // What is left: walls, labels, arcs, velux, symbols.
    std::array<size_t, 5> left;
    bool roomsRecomputed;
  };
  const std::vector<Case> cases = {
      {"label 0.25 m against wall 0.05 m", [](PlanState& st) { st.items().labels.push_back({{2, 0.3}, "Cuisine"}); },
       {2, 0.05}, {1, 0, 0, 0, 0}, true},
      {"nothing near", [](PlanState&) {}, {2, 1.5}, {1, 0, 0, 0, 0}, false},
      {"wall", [](PlanState&) {}, {2, 0.1}, {0, 0, 0, 0, 0}, true},
      {"roof window containing the tap",
       [](PlanState& st) { st.data().velux.push_back({2, 0.5, 1, 0, 0.8, 1.2, 1.0, 0.5}); }, {2, 0.05},
       {1, 0, 0, 0, 0}, true},
      {"arc closer than the wall",
       [](PlanState& st) { st.data().arcs.push_back({2, 2, 1.9, -std::numbers::pi, 0}); }, {2, 0.12},
       {1, 0, 0, 0, 0}, true},
      {"arc's end beyond its sweep", [](PlanState& st) { st.data().arcs.push_back({2, 2, 1, 0, 1}); }, {3.1, 1.95},
       {1, 0, 0, 0, 0}, true},
      {"symbol first, rooms kept",
       [](PlanState& st) { st.items().symbols.push_back({"table", {2, 0.2}, 0, 1, 0.6}); }, {2, 0.05},
       {1, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = openEditScreen(levelDoc(R"("walls":[[0,0,4,0,0.12]])"));
    ASSERT_TRUE(s);
    PlanState& st = s->state();
    c.add(st);
    const size_t walls = st.data().walls.size(), labels = st.items().labels.size(), arcs = st.data().arcs.size(),
                 velux = st.data().velux.size(), symbols = st.items().symbols.size();
    s->pressTool(PlanTool::erase);
    QTest::qWait(30);  // the detection after the first frame
    // A marker room, away from the walls, that detection drops: it tells whether rooms were recomputed.
    st.data().rooms = {PlanRoom{99, 10, 10, {{10, 10}, {11, 10}, {11, 11}}}};
    tapOn(*s, c.tap);
    const std::array<size_t, 5> left = {st.data().walls.size(), st.items().labels.size(), st.data().arcs.size(),
                                        st.data().velux.size(), st.items().symbols.size()};
    const std::array<size_t, 5> before = {walls, labels, arcs, velux, symbols};
    std::array<size_t, 5> want = c.left;
    for (size_t k = 0; k < 5; ++k)
      if (before[k] == 0)
        want[k] = 0;
    EXPECT_EQ(left, want);
    const bool recomputed = st.data().rooms.size() != 1 || st.data().rooms[0].area != 99;
    EXPECT_EQ(recomputed, c.roomsRecomputed);
    EXPECT_EQ(st.undoDepth(), left == before ? 0 : 1);
  }
}

TEST(PlanTaps, ArcDistance)
{
  const PlanArc arc{0, 0, 2, 0, std::numbers::pi / 2};
  EXPECT_NEAR(arcDistTo(arc, {3, 0.0001}), 1, 1e-3);
  EXPECT_NEAR(arcDistTo(arc, {1, 1}), 2 - std::sqrt(2.0), 1e-9);
  EXPECT_NEAR(arcDistTo(arc, {2, -1}), 1, 1e-9);     // below the sweep: the end at (2, 0)
  EXPECT_NEAR(arcDistTo(arc, {-3, 2}), 3, 1e-9);     // left of it: the end at (0, 2)
  // atan2 gives -0.5, which lies in the sweep once turned by a whole turn.
  EXPECT_NEAR(arcDistTo(PlanArc{0, 0, 1, 3, 3 + std::numbers::pi}, {0.5 * std::cos(-0.5), 0.5 * std::sin(-0.5)}), 0.5,
              1e-9);
}

TEST(PlanTaps, MeasureTextAndSection)
{
  struct Recorder : PlanServices {
    std::vector<std::array<QPointF, 2>> sections;
    void makeSection(PlanState&, QPointF a, QPointF b) override { sections.push_back({a, b}); }
  };
  auto services = std::make_shared<Recorder>();
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,4,0,0.12],[4,0,4,3,0.12]])"), {}, QSize(1200, 800), services);
  ASSERT_TRUE(s);
  PlanState& st = s->state();

  s->pressTool(PlanTool::measure);
  tapOn(*s, {1, 1});
  tapOn(*s, {3, 1.2}, Qt::ControlModifier);  // held horizontal
  ASSERT_TRUE(st.input.pendingMeasure);
  tapOn(*s, {2, 1.5});
  ASSERT_EQ(st.items().measures.size(), 1u);
  const PlanMeasure& m = st.items().measures[0];
  near(m.a, {1, 1}, 0.01);
  near(m.b, {3, 1}, 0.01);
  EXPECT_NEAR(m.off, 0.5, 0.01);
  EXPECT_FALSE(st.input.pendingMeasure);
  EXPECT_EQ(st.undoDepth(), 0);

  s->pressTool(PlanTool::text);
  for (const char* typed : {"   ", "  Placard "}) {
    tapOn(*s, {2, 2});
    PlanTextDialog* d = nullptr;
    ASSERT_TRUE(waitFor([&] { return (d = shownTextDialog(s.get())) != nullptr; }));
    EXPECT_EQ(d->windowTitle(), l10n::tr(QStringLiteral("plan_text_tool")));
    QTest::keyClicks(d->field(), QString::fromUtf8(typed));
    QTest::keyClick(d->field(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !d->isVisible(); }));
  }
  ASSERT_EQ(st.items().labels.size(), 1u);
  EXPECT_EQ(st.items().labels[0].name, QStringLiteral("Placard"));
  EXPECT_EQ(st.undoDepth(), 1);

  s->pressTool(PlanTool::section);
  tapOn(*s, {3.96, 0.05});  // snaps onto the wall's end
  tapOn(*s, {4.2, 0.1});    // 0.3 m or less: no section
  EXPECT_TRUE(services->sections.empty());
  EXPECT_FALSE(st.input.start);
  tapOn(*s, {3.96, 0.05});
  tapOn(*s, {1, 2});
  ASSERT_EQ(services->sections.size(), 1u);
  near(services->sections[0][0], {4, 0});
  near(services->sections[0][1], {1, 2}, 0.01);
}

TEST(PlanTaps, PendingItemsDropWhateverTheTool)
{
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,4,0,0.12]])"));
  ASSERT_TRUE(s);
  PlanState& st = s->state();
  s->pressTool(PlanTool::erase);
  st.input.placingStairs = PlanStairs{"droit", {}, 0.4, 0.9, 2.8, 14, true};
  tapOn(*s, {2, 0.05});
  ASSERT_EQ(st.items().stairs.size(), 1u);
  near(st.items().stairs[0].pos, {2, 0.05}, 0.01);
  EXPECT_EQ(st.data().walls.size(), 1u);
  EXPECT_FALSE(st.input.placingStairs);
  // A double click in the move tool on the selected stairs turns them round.
  s->pressTool(PlanTool::move);
  st.input.selStairs = 0;
  doubleTapOn(*s, {2, 1});
  QTest::qWait(60);
  EXPECT_FALSE(st.items().stairs[0].up);
  st.undoLast();
  EXPECT_TRUE(st.items().stairs[0].up);
}

int insideCount(const std::vector<float>& xy, const PlanPolyline& poly)
{
  int n = 0;
  for (size_t i = 0; i + 1 < xy.size(); i += 2)
    n += inPoly(poly, xy[i], xy[i + 1]);
  return n;
}

TEST(PlanTaps, CloudEraseOutline)
{
  struct Case {
    const char* name;
    double angle, turn;  // the level's angle is the document's 0.2
    QPointF shift;
    bool secondary;
  };
  for (const Case& c : {Case{"level angle only, double click", 0.2, 0, {}, false},
                        Case{"cloud turned and plan moved, secondary click", 0.2, 0.35, {0.7, -0.4}, true}}) {
    SCOPED_TRACE(c.name);
    auto cloud = wallCloud(4000);
    auto s = openEditScreen(R"({"version":2,"levels":[{"floor":0,"ceiling":2.5,"angle":0.2,"walls":[[0,0,8,0,0.12],[8,0,8,5,0.12],[8,5,0,5,0.12],[0,5,0,0,0.12]]}],"active":0})",
                            cloud);
    ASSERT_TRUE(s);
    PlanState& st = s->state();
    if (c.turn != 0)
      st.rotateCloudBy(c.turn);
    if (c.shift != QPointF())
      s->pointer().translatePlanBy(c.shift);
    ASSERT_TRUE(st.underlay());
    const std::vector<float> before = *st.underlay();
    s->pressTool(PlanTool::eraseCloud);
    const PlanPolyline outline = {{-1, -1}, {4, -1}, {4, 2}, {-1, 2.5}};
    for (QPointF p : outline)
      tapOn(*s, p);
    ASSERT_TRUE(st.input.eraseStroke);
    EXPECT_EQ(st.undoDepth(), 0);
    if (c.secondary)
      secondaryTapOn(*s, {3, 3});
    else
      doubleTapOn(*s, {3, 3});
    QTest::qWait(60);
    EXPECT_FALSE(st.input.eraseStroke);
    ASSERT_EQ(st.items().cloudErase.size(), 1u);
    EXPECT_EQ(st.undoDepth(), 1);
    const auto& flat = st.items().cloudErase[0];
    ASSERT_EQ(flat.size(), 8u);
    // The drawn outline, as tapped (within a pixel).
    PlanPolyline drawn;
    for (size_t i = 0; i < 4; ++i) {
      const QPointF w(flat[2 * i], flat[2 * i + 1]);
      if (c.turn == 0) {
        // With the cloud unturned, minus the level's angle gives the outline back.
        const double a = -c.angle;
        const QPointF q(w.x() * std::cos(a) - w.y() * std::sin(a), w.x() * std::sin(a) + w.y() * std::cos(a));
        near(q, outline[i], 0.02);
      }
      drawn.push_back(w);
    }
    // The points removed from the underlay are those under the outline, and
    // the stored polygon holds the same cloud points.
    const int inside = insideCount(before, outline);
    EXPECT_GT(inside, 100);
    ASSERT_TRUE(st.underlay());
    EXPECT_EQ(int(before.size() - st.underlay()->size()) / 2, inside);
    EXPECT_EQ(insideCount(*st.underlay(), outline), 0);
    int cloudInside = 0;
    const auto& pos = cloud->positions;
    for (size_t i = 0; i + 2 < pos.size(); i += 3)
      cloudInside += inPoly(drawn, pos[i], pos[i + 1]);
    EXPECT_NEAR(cloudInside, inside, 2);
  }
  // Fewer than three points are dropped without an undo step.
  auto s = openEditScreen(levelDoc(R"("walls":[[0,0,8,0,0.12]])"), wallCloud(400));
  s->pressTool(PlanTool::eraseCloud);
  tapOn(*s, {1, 1});
  tapOn(*s, {2, 1});
  secondaryTapOn(*s, {2, 2});
  EXPECT_TRUE(s->state().items().cloudErase.empty());
  EXPECT_EQ(s->state().undoDepth(), 0);
}

}  // namespace
}  // namespace quarlis::app
