// Door, window, symbol and stairs figures: the cases their drawing depends
// on, and every placed figure inside its turned box (checked with Eigen).
#include "app/plan/plan_figures.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quarlis::app {
namespace {

constexpr double pi = std::numbers::pi;

void expectNear(QPointF got, QPointF want, const char* what)
{
  EXPECT_NEAR(got.x(), want.x(), 1e-9) << what;
  EXPECT_NEAR(got.y(), want.y(), 1e-9) << what;
}

Opening opening(bool win, const char* kind, bool hinge = false, bool swing = false, QPointF b = {1, 0})
{
  return Opening{{0, 0}, b, win, 1, 2, 0, hinge, swing, kind};
}

TEST(PlanOpenings, DoorsOfEveryKind)
{
  struct Leaf {
    QPointF e, h, leaf;
    double r;
  };
  struct Case {
    const char* name;
    Opening o;
    std::vector<Leaf> leaves;
    const char* code;
  };
  const std::vector<Case> cases{
      {"simple", opening(false, "simple"), {{{1, 0}, {0, 0}, {0, 1}, 1}}, "P"},
      {"swing", opening(false, "simple", false, true), {{{1, 0}, {0, 0}, {0, -1}, 1}}, "P"},
      {"hinge", opening(false, "simple", true), {{{0, 0}, {1, 0}, {1, 1}, 1}}, "P"},
      {"double", opening(false, "double"), {{{0.5, 0}, {0, 0}, {0, 0.5}, 0.5}, {{0.5, 0}, {1, 0}, {1, 0.5}, 0.5}}, "P2"},
      {"unknown", opening(false, "porte-fenetre"), {{{1, 0}, {0, 0}, {0, 1}, 1}}, "P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpeningShape s = openingSymbol(c.o);
    EXPECT_TRUE(s.lines.empty());
    EXPECT_TRUE(s.dashed.empty());
    ASSERT_EQ(s.leaves.size(), c.leaves.size());
    for (size_t k = 0; k < c.leaves.size(); ++k) {
      expectNear(s.leaves[k].e, c.leaves[k].e, "e");
      expectNear(s.leaves[k].h, c.leaves[k].h, "h");
      expectNear(s.leaves[k].leaf, c.leaves[k].leaf, "leaf");
      EXPECT_NEAR(s.leaves[k].r, c.leaves[k].r, 1e-12);
    }
    EXPECT_EQ(openingCode(c.o), c.code);
  }

  // A garage door 5 m wide gets a 3 m deep box; 2 m wide, 1.7 m.
  for (const auto& [width, depth] : {std::pair{5.0, 3.0}, std::pair{2.0, 1.7}}) {
    SCOPED_TRACE(width);
    const Opening g = opening(false, "garage", false, false, {width, 0});
    const OpeningShape s = openingSymbol(g);
    ASSERT_EQ(s.lines.size(), 1u);
    ASSERT_EQ(s.dashed.size(), 5u);
    EXPECT_TRUE(s.leaves.empty());
    expectNear(s.dashed[0][1], {0, depth}, "P");
    expectNear(s.dashed[1][1], {width, depth}, "Q");
    expectNear(s.dashed[3][1], {width / 2, depth}, "M");
    expectNear(s.dashed[4][0], {width, 0}, "b");
    EXPECT_EQ(openingCode(g), "PG");
  }

  // Shorter than 1e-6 m: nothing, whatever the kind; the code stays.
  const Opening tiny = opening(false, "garage", false, false, {5e-7, 0});
  const OpeningShape none = openingSymbol(tiny);
  EXPECT_TRUE(none.lines.empty() && none.dashed.empty() && none.leaves.empty());
  EXPECT_EQ(openingCode(tiny), "PG");
}

TEST(PlanOpenings, WindowsOfEveryKind)
{
  struct Case {
    const char* name;
    const char* kind;
    size_t lines, leaves;
  };
  for (const Case& c : {Case{"fixe", "fixe", 3, 0}, Case{"unknown", "oeil-de-boeuf", 3, 0}, Case{"garage", "garage", 3, 0},
                        Case{"simple", "simple", 2, 1}, Case{"double", "double", 2, 2},
                        Case{"coulissant", "coulissant", 4, 0}}) {
    SCOPED_TRACE(c.name);
    const Opening w = opening(true, c.kind, false, false, {2, 0});
    const OpeningShape s = openingSymbol(w);
    EXPECT_EQ(s.lines.size(), c.lines);
    EXPECT_EQ(s.leaves.size(), c.leaves);
    EXPECT_TRUE(s.dashed.empty());
    EXPECT_EQ(openingCode(w), "F");
    if (c.leaves == 2) {
      EXPECT_NEAR(s.leaves[0].r, 1, 1e-12);
      expectNear(s.leaves[1].e, {1, 0}, "middle");
    }
  }
  // Sliding: frame at -/+5 cm, sashes over 55 % of the width from each jamb.
  const OpeningShape slide = openingSymbol(opening(true, "coulissant", false, false, {2, 0}));
  expectNear(slide.lines[0][0], {0, -0.05}, "frame");
  expectNear(slide.lines[1][1], {2, 0.05}, "frame");
  expectNear(slide.lines[2][1], {1.1, -0.015}, "sash a");
  expectNear(slide.lines[3][1], {0.9, 0.015}, "sash b");
  // Fixed: three lines at -5, 0 and +5 cm, in that order.
  const OpeningShape fixed = openingSymbol(opening(true, "fixe", false, true, {0, 2}));
  expectNear(fixed.lines[0][0], {0.05, 0}, "t = -0.05 east of a wall drawn northwards");
  expectNear(fixed.lines[1][1], {0, 2}, "middle");
}

struct Box {
  std::array<double, 4> local;
  QPointF pos;
  double a;
};

// Every point of every polyline lies in the box turned by a and moved to
// pos, grown by 0.18 m for arrowheads.
void expectInside(const std::vector<PlanPolyline>& lines, const Box& box)
{
  const Eigen::Isometry2d place = Eigen::Translation2d(box.pos.x(), box.pos.y()) * Eigen::Rotation2Dd(box.a);
  const Eigen::Isometry2d back = place.inverse();
  const auto [x0, y0, x1, y1] = box.local;
  // The box's own corners land where planSelectionHandles puts them.
  const PlanHandles handles = planSelectionHandles(box.pos, box.local, box.a, 0.3);
  const Eigen::Vector2d c2 = place * Eigen::Vector2d(x1, y1);
  EXPECT_NEAR(handles.at("c2").x(), c2.x(), 1e-9);
  EXPECT_NEAR(handles.at("c2").y(), c2.y(), 1e-9);
  size_t points = 0;
  for (const PlanPolyline& line : lines)
    for (QPointF p : line) {
      const Eigen::Vector2d q = back * Eigen::Vector2d(p.x(), p.y());
      ++points;
      EXPECT_GE(q.x(), x0 - 0.18 - 1e-9);
      EXPECT_LE(q.x(), x1 + 0.18 + 1e-9);
      EXPECT_GE(q.y(), y0 - 0.18 - 1e-9);
      EXPECT_LE(q.y(), y1 + 0.18 + 1e-9);
    }
  EXPECT_GT(points, 0u);
}

TEST(PlanFigures, PlacedFiguresStayInTheirTurnedBox)
{
  struct Sym {
    const char* t;
    double w, h;
  };
  const std::vector<Sym> library{{"wc", 0.4, 0.65},      {"lavabo", 0.6, 0.45},  {"douche", 0.9, 0.9},
                                 {"baignoire", 1.7, 0.75}, {"evier", 0.8, 0.6},    {"plaques", 0.6, 0.52},
                                 {"frigo", 0.6, 0.65},   {"lit90", 0.9, 1.9},    {"lit140", 1.4, 1.9},
                                 {"lit160", 1.6, 2.0},   {"canape", 2.0, 0.9},   {"placard", 1.2, 0.6},
                                 {"radiateur", 0.8, 0.1}, {"table", 1.4, 0.8},    {"inconnu", 1, 1}};
  for (double a : {pi / 6, -pi / 6, pi / 2}) {
    for (const Sym& s : library) {
      SCOPED_TRACE(std::string(s.t) + " at " + std::to_string(a));
      const PlanSymbol sym{s.t, {3, -2}, a, s.w, s.h};
      expectInside(planSymbolPolylines(sym), {{-s.w / 2, -s.h / 2, s.w / 2, s.h / 2}, sym.pos, a});
    }
    for (const char* k : {"droit", "quart", "helico", "colimacon"})
      for (bool up : {true, false})
        for (double l : {0.5, 3.2})
          for (int n : {1, 3, 14, 75}) {
            SCOPED_TRACE(std::string(k) + " up " + std::to_string(up) + " n " + std::to_string(n) + " l " +
                         std::to_string(l) + " at " + std::to_string(a));
            const PlanStairs st{k, {-1, 4}, a, 0.9, l, n, up};
            expectInside(planStairsPolylines(st), {planStairsBBox(st), st.pos, a});
          }
  }
}

TEST(PlanFigures, SymbolOutlines)
{
  struct Case {
    const char* t;
    double w, h;
    std::vector<size_t> sizes;  // points per polyline
  };
  const std::vector<Case> cases{
      {"wc", 0.4, 0.65, {5, 25}},
      {"lavabo", 0.6, 0.45, {5, 25, 13}},
      {"douche", 0.9, 0.9, {5, 2, 2, 13}},
      {"baignoire", 1.7, 0.75, {5, 5, 13}},
      {"evier", 0.8, 0.6, {5, 5, 5, 13}},
      {"plaques", 0.6, 0.52, {5, 17, 17, 17, 17}},
      {"frigo", 0.6, 0.65, {5, 2, 2}},
      {"lit140", 1.4, 1.9, {5, 5, 2, 2}},
      {"canape", 2.0, 0.9, {5, 2, 2, 2}},
      {"placard", 1.2, 0.6, {5, 2, 2, 2}},
      // Fins at -0.32, -0.24, ..., 0.32 (x < 0.36).
      {"radiateur", 0.8, 0.1, {5, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"radiateur", 0.12, 0.1, {5}},
      {"table", 1.4, 0.8, {5}},
      {"chaise", 0.5, 0.5, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.t) + " " + std::to_string(c.w));
    const auto lines = planSymbolPolylines({c.t, {0, 0}, 0, c.w, c.h});
    std::vector<size_t> sizes;
    for (const auto& l : lines)
      sizes.push_back(l.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // The wc has no body: its first outline is the cistern against +y.
  const auto wc = planSymbolPolylines({"wc", {1, 1}, 0, 0.4, 0.65});
  expectNear(wc[0][0], {0.8, 1 + 0.325 - 0.18}, "cistern");
  // Placed: a table turned a quarter turn about its centre.
  const auto table = planSymbolPolylines({"table", {2, 1}, pi / 2, 1.4, 0.8});
  expectNear(table[0][0], {2.4, 0.3}, "corner");
  // A 1e20 m radiator draws at once, its fins bounded.
  const auto huge = planSymbolPolylines({"radiateur", {0, 0}, 0, 1e20, 0.1});
  EXPECT_EQ(huge.size(), 10001u);
}

TEST(PlanFigures, StairsOutlines)
{
  // Straight flight of 2 steps: one tread at mid-length.
  const auto two = planStairsPolylines({"droit", {0, 0}, 0, 1, 3, 2, true});
  ASSERT_EQ(two.size(), 1u + 1u + 1u + 2u);
  expectNear(two[1][0], {-0.5, 1.5}, "tread");
  expectNear(two[3][0], {0, 2.88}, "arrow at the top");
  // n 1 is drawn with 2 steps, n 75 with 60 (59 treads).
  EXPECT_EQ(planStairsPolylines({"droit", {0, 0}, 0, 1, 3, 1, true}).size(), two.size());
  EXPECT_EQ(planStairsPolylines({"droit", {0, 0}, 0, 1, 3, 75, true}).size(), 1u + 59u + 1u + 2u);
  // Unknown kinds are straight flights, boxed as such.
  const PlanStairs odd{"colimacon", {0, 0}, 0, 1, 3, 12, false};
  const PlanStairs straight{"droit", {0, 0}, 0, 1, 3, 12, false};
  EXPECT_EQ(planStairsPolylines(odd), planStairsPolylines(straight));
  EXPECT_EQ(planStairsBBox(odd), planStairsBBox(straight));
  // Down: the arrow at the foot, pointing out of the stairs.
  const auto down = planStairsPolylines(straight);
  expectNear(down[down.size() - 2][0], {0, 0.05}, "arrow at the foot");
  EXPECT_GT(down.back()[1].y(), 0.05);  // the barbs trail back into the stairs

  // A short quarter turn: first flight 0.3 m; with 2 or 3 steps one
  // first-flight tread (the landing edge), two winders, no second-flight tread.
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    const PlanStairs q{"quart", {0, 0}, 0, 1, 1.2, n, true};
    const auto lines = planStairsPolylines(q);
    ASSERT_EQ(lines.size(), 1u + 1u + 2u + 0u + 1u + 2u);
    expectNear(lines[0][1], {-0.5, 1.3}, "landing top");
    expectNear(lines[1][0], {-0.5, 0.3}, "landing edge");
    // The winders stop on the landing's top edge (120 deg) and left edge (150 deg).
    expectNear(lines[2][1], {0.5 + std::cos(2 * pi / 3) / std::sin(2 * pi / 3), 1.3}, "winder 120");
    expectNear(lines[3][1], {-0.5, 0.3 + std::sin(5 * pi / 6) / -std::cos(5 * pi / 6)}, "winder 150");
    EXPECT_EQ(lines[4].size(), 15u);
    const std::array<double, 4> box{-0.5, 0, 0.5 + 1.2, 1.3};
    EXPECT_EQ(planStairsBBox(q), box);
  }
  // A longer quarter turn: N1 = round((14 - 3) * 2 / (2 + 1.08)) = 7, N2 = 4.
  const auto quart = planStairsPolylines({"quart", {0, 0}, 0, 0.9, 2.9, 14, false});
  EXPECT_EQ(quart.size(), 1u + 7u + 2u + 3u + 1u + 2u);

  // Spiral: 41-point outline, n + 1 treads over 270 degrees, a 31-point walking arc.
  const auto spiral = planStairsPolylines({"helico", {0, 0}, 0, 1.6, 9, 12, true});
  ASSERT_EQ(spiral.size(), 1u + 13u + 1u + 2u);
  EXPECT_EQ(spiral[0].size(), 41u);
  expectNear(spiral[1][1], {0, 0}, "first tread at the foot");
  expectNear(spiral[13][1], {-0.8, 0.8}, "last tread to the left");
  EXPECT_EQ(spiral[14].size(), 31u);
  expectNear(spiral[14][0], {0, 0.8 - 0.66 * 0.8}, "walk from the foot");
  const std::array<double, 4> spiralBox{-0.8, 0, 0.8, 1.6};
  EXPECT_EQ(planStairsBBox({"helico", {0, 0}, 0, 1.6, 9, 12, true}), spiralBox);
}

TEST(PlanFigures, SelectionHandles)
{
  const PlanHandles h = planSelectionHandles({2, 1}, {-1, -0.5, 1, 0.5}, 0, 0.3);
  expectNear(h.at("c0"), {1, 0.5}, "c0");
  expectNear(h.at("c2"), {3, 1.5}, "c2");
  expectNear(h.at("e1"), {3, 1}, "e1");
  expectNear(h.at("e2"), {2, 1.5}, "e2");
  expectNear(h.at("rot"), {2, 0.2}, "rot");
  std::vector<std::string_view> keys;
  for (const auto& [k, p] : h.items)
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"c0", "c1", "c2", "c3", "e0", "e1", "e2", "e3", "rot"}));
  // Turned a quarter: the rotation handle moves to the +x side of the item.
  expectNear(planSelectionHandles({2, 1}, {-1, -0.5, 1, 0.5}, pi / 2, 0.3).at("rot"), {2.8, 1}, "rot turned");
}

}  // namespace
}  // namespace quarlis::app
