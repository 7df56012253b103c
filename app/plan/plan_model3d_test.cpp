// The 3D plan model without a display: slabs, wall boxes with their holes,
// rooms, the footprint, the ear clipper (against shapely) and the simplifier;
// every box and slab checked closed with outward faces by its signed volume.
#include "app/plan/plan_model3d.h"

#include "app/plan/plan_export3d.h"
#include "testing/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

namespace quarlis::app {
namespace {

struct V3 {
  double x, y, z;
};

// Takes a vertex index, not an offset into positions: vertex 2 starts at positions[6]. The index
// is not checked, so the lists must only name existing vertices.
V3 vertex(const PlanModel3D& m, int i) { return {m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]}; }

// Six times the signed volume of the triangles [from, to) of a list, seen
// from the origin: positive for a closed surface facing outwards.
double volume(const PlanModel3D& m, const std::vector<int>& list, size_t from = 0, size_t to = SIZE_MAX)
{
  // Each term is a · (b × c), six times the signed volume of the tetrahedron from the origin to
  // the triangle. The division at the end makes the returned value the plain volume in cubic
  // metres, which the callers compare directly.
  double sum = 0;
  // The default end is cut to the list's size, and a last triple that is not complete is left out.
  for (size_t i = from; i + 2 < std::min(to, list.size()); i += 3) {
    const V3 a = vertex(m, list[i]), b = vertex(m, list[i + 1]), c = vertex(m, list[i + 2]);
    sum += a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
  }
  return sum / 6;
}

// Every directed edge of the triangles [from, to) meets its reverse once, by
// position: the surface is closed and consistently turned.
bool closedSurface(const PlanModel3D& m, const std::vector<int>& list, size_t from, size_t to)
{
  using Key = std::array<long long, 6>;
  // Edges are compared by their end points rounded to a micrometre, not by vertex index, so a
  // surface whose faces carry their own copies of a corner can still count as closed.
  auto key = [&](int a, int b) {
    const V3 p = vertex(m, a), q = vertex(m, b);
    auto r = [](double v) { return std::llround(v * 1e6); };
    return Key{r(p.x), r(p.y), r(p.z), r(q.x), r(q.y), r(q.z)};
  };
  std::map<Key, int> edges;
  // Unlike in volume, the end is not cut to the list's size: the caller passes a range inside the
  // list whose length is a multiple of three.
  for (size_t i = from; i < to; i += 3)
    for (int e = 0; e < 3; ++e)
      ++edges[key(list[i + e], list[i + (e + 1) % 3])];
  // A directed edge seen twice means two triangles turned against each other or a doubled one; an
  // edge without its reverse means a hole. An empty range passes.
  for (const auto& [k, n] : edges) {
    const Key rev{k[3], k[4], k[5], k[0], k[1], k[2]};
    const auto it = edges.find(rev);
    if (n != 1 || it == edges.end() || it->second != 1)
      return false;
  }
  return true;
}

// z of a triangle's normal (unnormalised).
double normalZ(const PlanModel3D& m, const std::vector<int>& list, size_t i)
{
  // The argument i is the offset of the triangle's first index in the list, not the triangle's
  // number. For a horizontal triangle the result is twice its area, positive when it is
  // counterclockwise seen from above.
  const V3 a = vertex(m, list[i]), b = vertex(m, list[i + 1]), c = vertex(m, list[i + 2]);
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// One wall box: its extent along a direction and its heights.
struct BoxSpan {
  double s0, s1, z0, z1;
};

// Splits the wall list into runs of 36 indices, which is one box: six faces of two triangles with
// three indices each. So fromLevels has to append the boxes one after the other, without mixing
// their faces. The direction u must be a unit vector for the spans to come out in metres; the
// thickness across it is not recorded.
std::vector<BoxSpan> wallBoxes(const PlanModel3D& m, QPointF u = {1, 0})
{
  std::vector<BoxSpan> out;
  // An EXPECT, because the fatal ASSERT macros only work in functions returning void. The loop
  // below then simply leaves out a remainder.
  EXPECT_EQ(m.murs.size() % 36, 0u);
  for (size_t b = 0; b + 36 <= m.murs.size(); b += 36) {
    EXPECT_TRUE(closedSurface(m, m.murs, b, b + 36)) << "box " << b / 36;
    // Starts inside out, so the first vertex replaces all four bounds.
    BoxSpan s{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (size_t i = b; i < b + 36; ++i) {
      const V3 v = vertex(m, m.murs[i]);
      const double along = v.x * u.x() + v.y * u.y();
      s = {std::min(s.s0, along), std::max(s.s1, along), std::min(s.z0, v.z), std::max(s.z1, v.z)};
    }
    out.push_back(s);
  }
  // Sorted along the wall and then upwards, so the expected tables need not follow the order in
  // which the boxes were built. The comparison is exact: z0 decides only between boxes whose s0 is
  // the same double, as with the pieces below and above one window.
  std::sort(out.begin(), out.end(), [](const BoxSpan& a, const BoxSpan& b) {
    return std::tie(a.s0, a.z0) < std::tie(b.s0, b.z0);
  });
  return out;
}

// Builds the JSON of one level. Keys in extra are copied last, so they add to the three basic ones
// or replace them.
PlanJson level(double floor, double ceiling, PlanJson walls, PlanJson extra = PlanJson::object())
{
  PlanJson l{{"floor", floor}, {"ceiling", ceiling}, {"walls", std::move(walls)}};
  for (auto it = extra.begin(); it != extra.end(); ++it)
    l[it.key()] = it.value();
  return l;
}

// Four walls of four numbers each, without a thickness; the volume checks expect 12 cm for those.
// They run counterclockwise when x0 < x1 and y0 < y1, and wall 0 is the lower side, which the
// footprint test replaces to make a gap.
PlanJson square(double x0, double y0, double x1, double y1)
{
  return PlanJson::array({{x0, y0, x1, y0}, {x1, y0, x1, y1}, {x1, y1, x0, y1}, {x0, y1, x0, y0}});
}

// The sill is measured from the level's floor and h from the sill: sill 1.0 and h 1.2 in a level
// with its floor at 1.0 put the top of the hole at 3.2.
PlanJson opening(QPointF a, QPointF b, bool win, double h, double sill)
{
  return PlanJson{{"a", {a.x(), a.y()}}, {"b", {b.x(), b.y()}}, {"win", win}, {"h", h}, {"sill", sill}};
}

// Shoelace formula, positive for a counterclockwise ring. The modulo joins the last point to the
// first, so the ring must not be closed by a repeated point to be complete.
double polygonArea(const PlanPolyline& p)
{
  double twice = 0;
  for (size_t k = 0; k < p.size(); ++k)
    twice += p[k].x() * p[(k + 1) % p.size()].y() - p[(k + 1) % p.size()].x() * p[k].y();
  return twice / 2;
}

TEST(PlanModel3D, SlabBottom)
{
  struct Case {
    const char* name;
    std::optional<double> previous;
    double floor, bottom;
  };
  // Both limits of the 5 to 80 cm range belong to it. They are tested with the ceiling below at 0,
  // where the subtraction is exact; from 2.5 to 2.55 rounding would decide the case. Outside the
  // range the bottom is the floor less 25 cm: 2.53 gives 2.28, and a floor at 2.4 under a ceiling
  // at 2.5 gives 2.15.
  const Case cases[] = {
      {"first level", std::nullopt, 0.0, -0.25},
      {"0.3 m above the ceiling below", 2.5, 2.8, 2.5},
      {"gap of exactly 5 cm", 0.0, 0.05, 0.0},
      {"gap of exactly 80 cm", 0.0, 0.8, 0.0},
      {"gap of 1.0 m", 2.5, 3.5, 3.25},
      {"gap under 5 cm", 2.5, 2.53, 2.28},
      {"floor under the ceiling below", 2.5, 2.4, 2.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(PlanModel3D::slabBottom(c.previous, c.floor), c.bottom, 1e-12);
  }

  // Through the levels: the slab runs from its bottom to 2 mm under the floor.
  struct Levels {
    const char* name;
    double upperFloor, lowerSlabBottom, upperSlabBottom;
  };
  // The lower slab ends at -0.25 in both stacks, since the first level has no ceiling below it.
  // The upper one starts at the lower ceiling, 2.5, for the 0.3 m gap, and at 3.5 - 0.25 = 3.25
  // for the 1.0 m gap.
  const Levels stacks[] = {{"0.3 m gap", 2.8, -0.25, 2.5}, {"1.0 m gap", 3.5, -0.25, 3.25}};
  for (const Levels& s : stacks) {
    SCOPED_TRACE(s.name);
    const auto m = PlanModel3D::fromLevels({level(0, 2.5, square(0, 0, 4, 4)), level(s.upperFloor, 5.3, square(0, 0, 4, 4))});
    // Heights rounded to a micrometre collapse into one entry each, and the set sorts them, so two
    // slabs give exactly four values from the bottom up.
    std::set<double> zs;
    for (int i : m.dalles)
      zs.insert(std::round(vertex(m, i).z * 1e6) / 1e6);
    // Fatal on purpose: the four reads below would run past the end of a smaller set.
    ASSERT_EQ(zs.size(), 4u);
    auto it = zs.begin();
    EXPECT_NEAR(*it++, s.lowerSlabBottom, 1e-9);
    EXPECT_NEAR(*it++, -0.002, 1e-9);
    EXPECT_NEAR(*it++, s.upperSlabBottom, 1e-9);
    EXPECT_NEAR(*it++, s.upperFloor - 0.002, 1e-9);
  }
}

TEST(PlanModel3D, SlabsAreClosedUnderTheFootprint)
{
  // An L-shaped storey: the slab is a prism over the footprint, faces outwards.
  const PlanJson walls = PlanJson::array(
      {{0, 0, 6, 0}, {6, 0, 6, 3}, {6, 3, 3, 3}, {3, 3, 3, 6}, {3, 6, 0, 6}, {0, 6, 0, 0}});
  const auto m = PlanModel3D::fromLevels({level(0, 2.5, walls)});
  // The same walls are given to footprint directly. The level has no angle, so the ring it returns
  // lies in the model's own coordinates and its area can be compared with the slab's.
  std::vector<PlanSegment> segs;
  for (const auto& w : walls)
    segs.push_back(w.get<std::vector<double>>());
  const auto rings = PlanModel3D::footprint(segs);
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_TRUE(closedSurface(m, m.dalles, 0, m.dalles.size()));
  // The prism is 0.248 m high, from -0.25 to -0.002. The sign counts too: faces turned inwards
  // would give the same figure negative.
  EXPECT_NEAR(volume(m, m.dalles), polygonArea(rings[0]) * (0.25 - 0.002), 1e-6);
  // Walls stand on it: every box closed and outwards, the volume of six walls
  // of 12 cm (their overlaps at the corners counted twice).
  double length = 0;
  // The six sides add up to 6 + 3 + 3 + 3 + 3 + 6 = 24 m, so the walls come to 24 * 0.12 * 2.5 =
  // 7.2 cubic metres.
  for (const auto& s : segs)
    length += std::hypot(s[2] - s[0], s[3] - s[1]);
  // Called for the checks it makes on each box; the spans it returns are not needed here.
  wallBoxes(m);
  EXPECT_NEAR(volume(m, m.murs), length * 0.12 * 2.5, 1e-6);
}

TEST(PlanModel3D, OpeningsCutTheirWall)
{
  // One wall from (0, 0) to (4, 0) in a level from 1.0 to 3.5.
  const double F = 1.0, C = 3.5, T = 0.12;
  // The boxes are listed in the order in which wallBoxes sorts them, with absolute heights, not
  // heights above the floor.
  struct Case {
    const char* name;
    PlanJson openings;
    std::vector<BoxSpan> boxes;
  };
  // A window leaves four boxes: the wall before it, the piece under the sill, the piece above and
  // the wall after it. A door with sill 0 has no piece below. An opening 2 cm off the wall's line
  // still cuts it, one 30 cm off does not. A hole past the wall's end stops at 4, and one reaching
  // above the ceiling stops at 3.48 so that a 2 cm strip remains. Openings that touch at 1.5 leave
  // no sliver between them.
  const Case cases[] = {
      {"window, sill 1.0, height 1.2",
       PlanJson::array({opening({1, 0}, {2, 0}, true, 1.2, 1.0)}),
       {{0, 1, F, C}, {1, 2, F, F + 1.0}, {1, 2, F + 2.2, C}, {2, 4, F, C}}},
      {"door 2.1 high, drawn backwards",
       PlanJson::array({opening({2, 0.02}, {1, 0.02}, false, 2.1, 0.0)}),
       {{0, 1, F, C}, {1, 2, F + 2.1, C}, {2, 4, F, C}}},
      {"opening 0.3 m beside the wall", PlanJson::array({opening({1, 0.3}, {2, 0.3}, false, 2.1, 0.0)}), {{0, 4, F, C}}},
      {"opening ending 5 cm past the wall's end",
       PlanJson::array({opening({3.2, 0}, {4.05, 0}, false, 2.1, 0.0)}),
       {{0, 3.2, F, C}, {3.2, 4, F + 2.1, C}}},
      {"window up to the ceiling keeps 2 cm",
       PlanJson::array({opening({1, 0}, {2, 0}, true, 5.0, 0.5)}),
       {{0, 1, F, C}, {1, 2, F, F + 0.5}, {1, 2, C - 0.02, C}, {2, 4, F, C}}},
      {"two openings side by side",
       PlanJson::array({opening({0.5, 0}, {1.5, 0}, false, 2.0, 0.0), opening({1.5, 0}, {2.5, 0}, true, 1.0, 1.0)}),
       {{0, 0.5, F, C}, {0.5, 1.5, F + 2.0, C}, {1.5, 2.5, F, F + 1.0}, {1.5, 2.5, F + 2.0, C}, {2.5, 4, F, C}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fifth number of a wall is its thickness.
    const auto m = PlanModel3D::fromLevels(
        {level(F, C, PlanJson::array({{0, 0, 4, 0, T}}), PlanJson{{"openings", c.openings}})});
    EXPECT_TRUE(m.dalles.empty());  // one wall spans no area
    const auto boxes = wallBoxes(m);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(boxes.size(), c.boxes.size());
    // For the first window the boxes cover 2.5 + 1.0 + 0.3 + 5.0 = 8.8 square metres, times 0.12
    // gives 1.056 cubic metres; the whole wall is 1.2 and the hole takes 0.144.
    double expected = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_NEAR(boxes[i].s0, c.boxes[i].s0, 1e-9) << i;
      EXPECT_NEAR(boxes[i].s1, c.boxes[i].s1, 1e-9) << i;
      EXPECT_NEAR(boxes[i].z0, c.boxes[i].z0, 1e-9) << i;
      EXPECT_NEAR(boxes[i].z1, c.boxes[i].z1, 1e-9) << i;
      expected += (c.boxes[i].s1 - c.boxes[i].s0) * T * (c.boxes[i].z1 - c.boxes[i].z0);
    }
    // Closed and facing outwards: the wall's volume less the holes.
    EXPECT_NEAR(volume(m, m.murs), expected, 1e-9);
  }
}

TEST(PlanModel3D, LevelAngleTurnsThePlan)
{
  // A quarter turn: the wall along x in the plan runs along y in the model;
  // heights stay. Its 18 cm thickness spans x.
  const PlanJson l = level(0, 2.5, PlanJson::array({{0, 0, 3, 0, 0.18}}),
                           PlanJson{{"angle", std::numbers::pi / 2},
                                    {"openings", PlanJson::array({opening({1, 0}, {2, 0}, true, 1, 1)})}});
  const auto m = PlanModel3D::fromLevels({l});
  // Measured along y, because the quarter turn has moved the wall's length there. A window away
  // from the ends still leaves four boxes.
  const auto boxes = wallBoxes(m, {0, 1});
  ASSERT_EQ(boxes.size(), 4u);
  // Only the two outer ends are compared. The sine and cosine of a rounded pi / 2 leave tiny
  // remainders, hence the tolerance.
  EXPECT_NEAR(boxes.front().s0, 0, 1e-9);
  EXPECT_NEAR(boxes.back().s1, 3, 1e-9);
  double minX = INFINITY, maxX = -INFINITY;
  // The thickness is not part of a BoxSpan, so it is read from the vertices: half of 18 cm on each
  // side of the wall's line.
  for (int i : m.murs) {
    minX = std::min(minX, vertex(m, i).x);
    maxX = std::max(maxX, vertex(m, i).x);
  }
  EXPECT_NEAR(minX, -0.09, 1e-9);
  EXPECT_NEAR(maxX, 0.09, 1e-9);
  // 7.5 square metres of wall less 1 for the window, times 0.18, is 1.17 cubic metres; turning the
  // plan must not change it.
  EXPECT_NEAR(volume(m, m.murs), 0.18 * (3 * 2.5 - 1 * 1), 1e-9);
}

TEST(PlanModel3D, CurvedWallsAreChainsOfBoxes)
{
  struct Case {
    const char* name;
    double r, a0, a1;
    size_t boxes;
  };
  // The half circle is 2 * pi = 6.28 m long, so 25 pieces are about 25 cm each. The small arc is
  // only 0.3 m long and still gets the minimum of four. With the angles reversed the arc is 2 m
  // long, yet four boxes are expected as well: the count does not follow the length there.
  const Case cases[] = {
      {"half circle of 2 m: 25 chords", 2, 0, std::numbers::pi, 25},
      {"small arc: at least 4", 0.3, 0, 1, 4},
      {"reversed angles: 4", 2, 1, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An arc is centre x, centre y, radius, start angle and end angle, in radians. The wall list
    // is present but empty.
    const auto m = PlanModel3D::fromLevels(
        {level(0, 2.5, PlanJson::array(), PlanJson{{"arcs", PlanJson::array({{1, 1, c.r, c.a0, c.a1}})}})});
    EXPECT_EQ(m.murs.size(), c.boxes * 36);
    // Every box 12 cm thick, floor to ceiling, along a chord of the circle.
    const double chord = 2 * c.r * std::sin(std::abs(c.a1 - c.a0) / double(c.boxes) / 2);
    // The half circle's chord is 4 * sin(pi / 50) = 0.2512 m, so each box holds about 0.0754 cubic
    // metres. The volume fits only if a box is exactly as long as its chord, with no extension at
    // the joints.
    for (size_t b = 0; b < m.murs.size(); b += 36) {
      EXPECT_TRUE(closedSurface(m, m.murs, b, b + 36));
      EXPECT_NEAR(volume(m, m.murs, b, b + 36), chord * 0.12 * 2.5, 1e-9);
    }
  }
}

TEST(PlanModel3D, RoomsGetFloorsAndCeilings)
{
  // The outline is a flat list of x, y pairs. The second room below has only two points and must
  // be skipped without an error, which is why the counts stay those of one room.
  const PlanJson room{{"area", 12}, {"cx", 2}, {"cy", 1.5}, {"poly", {0, 0, 4, 0, 4, 3, 0, 3}}};
  const PlanJson rooms{{"rooms", PlanJson::array({room, PlanJson{{"poly", {0, 0, 1, 1}}}})}};
  // A four-point room: two floor triangles up at the floor, two ceiling
  // triangles down at the ceiling, each pair covering the room.
  const auto m = PlanModel3D::fromLevels({level(0.5, 3.0, square(0, 0, 4, 3), rooms)});
  // Both sizes are fatal, because the loop reads six indices from each list.
  ASSERT_EQ(m.sols.size(), 6u);
  ASSERT_EQ(m.plafonds.size(), 6u);
  double floorArea = 0, ceilingArea = 0;
  for (size_t i = 0; i < 6; i += 3) {
    EXPECT_GT(normalZ(m, m.sols, i), 0);
    EXPECT_LT(normalZ(m, m.plafonds, i), 0);
    // normalZ is twice the area, hence the halves; the ceiling's is negative because it faces
    // down, so it is subtracted to get a positive sum.
    floorArea += normalZ(m, m.sols, i) / 2;
    ceilingArea -= normalZ(m, m.plafonds, i) / 2;
    for (int k = 0; k < 3; ++k) {
      // Compared exactly: the floor and ceiling heights must reach the vertices unchanged by any
      // arithmetic.
      EXPECT_EQ(vertex(m, m.sols[i + k]).z, 0.5);
      EXPECT_EQ(vertex(m, m.plafonds[i + k]).z, 3.0);
    }
  }
  EXPECT_NEAR(floorArea, 12, 1e-9);
  EXPECT_NEAR(ceilingArea, 12, 1e-9);

  // A mansard level (ceiling more than 20 cm above floor + hspmean) has no
  // ceiling faces on top, and has them under another level.
  PlanJson mansard = level(0, 3.0, square(0, 0, 4, 3), rooms);
  // The ceiling at 3.0 is 0.3 above floor + hspmean, more than the 0.2 allowed, so this level
  // counts as a mansard.
  mansard["hspmean"] = 2.7;
  struct Case {
    const char* name;
    std::vector<PlanJson> levels;
    size_t ceilings;
  };
  PlanJson flatTop = mansard;
  // Here the difference is 0.15, under the limit, so the ceiling faces stay even on the top level.
  flatTop["hspmean"] = 2.85;
  // In the second case the level on top has no rooms, so the six ceiling indices can only come
  // from the mansard under it. The floors are expected in all four cases: only the ceilings depend
  // on the roof.
  const Case cases[] = {
      {"mansard on top", {mansard}, 0},
      {"mansard below another level", {mansard, level(3.3, 5.8, square(0, 0, 4, 3))}, 6},
      {"top level 15 cm short of its ceiling", {flatTop}, 6},
      {"no hspmean", {level(0, 3.0, square(0, 0, 4, 3), rooms)}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = PlanModel3D::fromLevels(c.levels);
    EXPECT_EQ(model.sols.size(), 6u);
    EXPECT_EQ(model.plafonds.size(), c.ceilings);
  }
}

TEST(PlanModel3D, LevelsThatCannotBeBuilt)
{
  // Comes first in each pair of levels, so the broken one is the second and the error must name it
  // as such, counting from 1.
  const PlanJson good = level(0, 2.5, square(0, 0, 4, 4));
  struct Case {
    const char* name;
    PlanJson level;
    const char* says;
  };
  // Each copy breaks one thing in a level that is otherwise good, so the key named in the message
  // shows which check refused it.
  PlanJson noFloor = good;
  noFloor.erase("floor");
  PlanJson textCeiling = good;
  textCeiling["ceiling"] = "2.5";
  PlanJson shortWall = good;
  shortWall["walls"].push_back({1, 2, 3});
  PlanJson noSill = good;
  noSill["openings"] = PlanJson::array({opening({0, 0}, {1, 0}, true, 1, 1)});
  noSill["openings"][0].erase("sill");
  PlanJson noWin = good;
  noWin["openings"] = PlanJson::array({opening({0, 0}, {1, 0}, true, 1, 1)});
  // The number 1 must be refused: win has to be a JSON boolean, with no conversion.
  noWin["openings"][0]["win"] = 1;
  PlanJson shortArc = good;
  shortArc["arcs"] = PlanJson::array({{0, 0, 1, 0}});
  PlanJson wallsNotAList = good;
  wallsNotAList["walls"] = 3;
  // The last field is the key that must appear in the error's text.
  const Case cases[] = {
      {"no floor", noFloor, "floor"},          {"ceiling as text", textCeiling, "ceiling"},
      {"wall of three numbers", shortWall, "walls"}, {"opening without sill", noSill, "sill"},
      {"win not a boolean", noWin, "win"},     {"arc of four numbers", shortArc, "arcs"},
      {"walls not a list", wallsNotAList, "walls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The good level is put first to check the numbering. Only PlanModelError is caught, so an
      // exception of another type also fails the test.
      PlanModel3D::fromLevels({good, c.level});
      // Reached only when nothing was thrown; without it a broken level that is accepted would
      // pass unnoticed.
      ADD_FAILURE() << "built";
    } catch (const PlanModelError& e) {
      EXPECT_NE(std::string(e.what()).find("niveau 2"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Degenerate pieces are skipped without error.
  PlanJson degenerate = good;
  // A wall 4 cm long, an arc with a radius of a tenth of a millimetre, a room with two points and
  // a room with no outline at all. None of them may leave a box or a floor, and the short wall
  // spans no area for a slab.
  degenerate["walls"] = PlanJson::array({{0, 0, 0.04, 0}});
  degenerate["arcs"] = PlanJson::array({{0, 0, 0.0001, 0, 1}});
  degenerate["rooms"] = PlanJson::array({PlanJson{{"poly", {0, 0, 1, 1}}}, PlanJson{{"area", 1}}});
  const auto m = PlanModel3D::fromLevels({degenerate});
  EXPECT_TRUE(m.murs.empty());
  EXPECT_TRUE(m.sols.empty());
  EXPECT_TRUE(m.dalles.empty());
  EXPECT_EQ(PlanModel3D::fromLevels({}).vertexCount(), 0);
}

// Each triangle counterclockwise, their areas summing to the polygon's; the
// polygon and its triangles written for shapely, one case a block.
void writeCase(std::ostringstream& text, const std::vector<PlanTriangle>& tris, const PlanPolyline& poly)
{
  // A block is the word case, one line with the polygon's x y pairs, then one line per triangle.
  // The stream's precision is set by the caller; it needs 17 digits for the doubles to be read
  // back unchanged.
  text << "case\n";
  for (QPointF p : poly)
    text << p.x() << ' ' << p.y() << ' ';
  text << '\n';
  double area = 0;
  for (const PlanTriangle& t : tris) {
    // Twice the signed area. It must be strictly positive, so a flat triangle fails as well as a
    // clockwise one.
    const double twice = (t[1].x() - t[0].x()) * (t[2].y() - t[0].y()) - (t[1].y() - t[0].y()) * (t[2].x() - t[0].x());
    EXPECT_GT(twice, 0);
    area += twice / 2;
    for (QPointF p : t)
      text << p.x() << ' ' << p.y() << ' ';
    text << '\n';
  }
  // The absolute value allows for a clockwise polygon. Equal sums alone would also fit an overlap
  // that makes up for a gap elsewhere, which is why the triangles go to shapely too.
  EXPECT_NEAR(area, std::abs(polygonArea(poly)), 1e-9);
}

// Per case: the area of the polygon not covered exactly by the triangles'
// union, and the area where triangles overlap.
std::string shapelyCoverage(const std::string& cases)
{
  quarlis::testing::TempDir dir;
  quarlis::testing::writeFile(dir.file("tris.txt"), cases);
  // The first row of a block is the polygon, the others its triangles. The symmetric difference
  // counts both uncovered parts and parts outside; the triangles' summed area less that of their
  // union is the overlap. Each block prints one line with nine decimals.
  const auto run = quarlis::testing::runPython(R"(
import sys
from shapely.geometry import Polygon
from shapely.ops import unary_union
blocks = open(sys.argv[1]).read().split("case\n")[1:]
for b in blocks:
    rows = [list(map(float, l.split())) for l in b.splitlines() if l.strip()]
    poly = Polygon(list(zip(rows[0][0::2], rows[0][1::2])))
    tris = [Polygon(list(zip(r[0::2], r[1::2]))) for r in rows[1:]]
    union = unary_union(tris)
    print("%.9f %.9f" % (poly.symmetric_difference(union).area, sum(t.area for t in tris) - union.area))
)",
                                                {dir.file("tris.txt")}, "python3-shapely");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

TEST(PlanModel3D, EarClip)
{
  // An L, a comb with deep teeth, a polygon with collinear points and a
  // star: counterclockwise or clockwise, the same triangles.
  PlanPolyline comb{{0, 0}, {9, 0}};
  // Adds the teeth from right to left, keeping the ring counterclockwise. Each is 1 m wide with
  // its top at y = 4, and the gaps go down to y = 1: k = 4 adds (9, 4), (8, 4), (8, 1) and (7, 1).
  // The last tooth ends at (0, 4) without a gap after it, for 20 points in all.
  for (int k = 4; k >= 0; --k) {
    comb.emplace_back(2 * k + 1, 4);
    comb.emplace_back(2 * k, 4);
    if (k > 0) {
      comb.emplace_back(2 * k, 1);
      comb.emplace_back(2 * k - 1, 1);
    }
  }
  PlanPolyline star;
  // Fourteen points alternating between radius 3 and radius 1; the inner ones are reflex corners,
  // which cannot be ears at the start.
  for (int k = 0; k < 14; ++k) {
    const double a = k * std::numbers::pi / 7, r = k % 2 ? 1.0 : 3.0;
    star.emplace_back(r * std::cos(a), r * std::sin(a));
  }
  struct Case {
    const char* name;
    PlanPolyline poly;
  };
  const Case cases[] = {
      {"L", {{0, 0}, {6, 0}, {6, 3}, {3, 3}, {3, 6}, {0, 6}}},
      {"comb", comb},
      {"collinear points", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 2}, {1.5, 2}, {0, 2}}},
      {"star", star},
  };
  std::ostringstream text;
  // Enough digits for a double to survive the way through the text file.
  text.precision(17);
  std::string exact;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tris = PlanModel3D::earClip(c.poly);
    // A polygon of n points gives n - 2 triangles. This holds for the collinear case too, 7 points
    // and 5 triangles, so the clipper may neither drop the points on a straight side nor make flat
    // triangles of them.
    EXPECT_EQ(tris.size(), c.poly.size() - 2);
    writeCase(text, tris, c.poly);
    // The line shapelyCoverage prints for a perfect case: nothing uncovered and nothing
    // overlapping.
    exact += "0.000000000 0.000000000\n";
    // Clockwise, the same triangles.
    EXPECT_EQ(PlanModel3D::earClip(PlanPolyline(c.poly.rbegin(), c.poly.rend())), tris);
  }
  // All the cases go to Python in one run after the loop, and the output is compared as text, one
  // line per case in the same order.
  EXPECT_EQ(shapelyCoverage(text.str()), exact) << "triangles outside the polygon or overlapping";
  // Fewer than three points give no triangle and no error.
  EXPECT_TRUE(PlanModel3D::earClip({{0, 0}, {1, 0}}).empty());
  EXPECT_EQ(PlanModel3D::earClip({{0, 0}, {1, 0}, {0, 1}}).size(), 1u);
}

TEST(PlanModel3D, Simplify)
{
  // A 4 x 2 rectangle with a point every 10 cm: its four corners, starting
  // from the first point. Bumps of 5 cm go, bumps of 10 cm stay.
  auto rectangle = [](double bump) {
    // Runs counterclockwise from (0, 0) with 120 points, each side leaving its end corner to the
    // next one. The bump pushes the single point at (2, 0) outwards.
    PlanPolyline ring;
    for (int i = 0; i < 40; ++i)
      ring.emplace_back(i * 0.1, i == 20 ? -bump : 0.0);
    for (int i = 0; i < 20; ++i)
      ring.emplace_back(4, i * 0.1);
    for (int i = 40; i > 0; --i)
      ring.emplace_back(i * 0.1, 2);
    for (int i = 20; i > 0; --i)
      ring.emplace_back(0, i * 0.1);
    return ring;
  };
  // QPointF compares approximately, so coordinates built as i * 0.1 can equal the decimals written
  // here.
  EXPECT_EQ(PlanModel3D::simplify(rectangle(0)), (PlanPolyline{{0, 0}, {4, 0}, {4, 2}, {0, 2}}));
  // 5 cm lies under the 6 cm tolerance, so the bump disappears.
  EXPECT_EQ(PlanModel3D::simplify(rectangle(0.05)).size(), 4u);
  // At 10 cm the tip stays, and so do its neighbours: (1.9, 0) is about 9.5 cm away from the line
  // between (0, 0) and the tip, more than the tolerance.
  EXPECT_EQ(PlanModel3D::simplify(rectangle(0.1)),
            (PlanPolyline{{0, 0}, {1.9000000000000001, 0}, {2, -0.1}, {2.1, 0}, {4, 0}, {4, 2}, {0, 2}}));
  // The third point is less than 1 cm from the line between its neighbours, but a ring of four
  // points comes back as it is.
  const PlanPolyline four{{0, 0}, {1, 0}, {1, 0.01}, {0, 1}};
  EXPECT_EQ(PlanModel3D::simplify(four), four);
  const PlanPolyline flat{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
  EXPECT_EQ(PlanModel3D::simplify(flat), flat);  // fewer than three left: unchanged
}

TEST(PlanModel3D, Footprint)
{
  auto segs = [](const PlanJson& walls) {
    std::vector<PlanSegment> out;
    for (const auto& w : walls)
      out.push_back(w.get<std::vector<double>>());
    return out;
  };
  // The lower side becomes two walls, 0 to 1.6 and 2.4 to 4, with 0.8 m open between them.
  PlanJson gap = square(0, 0, 4, 4);
  gap[0] = {0, 0, 1.6, 0};
  gap.push_back({2.4, 0, 4, 0});
  struct Case {
    const char* name;
    std::vector<PlanSegment> walls;
    size_t rings;
  };
  // Walls in one line enclose nothing and give no ring. A wall of three numbers is passed over
  // here, whereas fromLevels throws for it.
  const Case cases[] = {
      {"closed 4 x 4 m square", segs(square(0, 0, 4, 4)), 1},
      {"0.8 m gap in one side", segs(gap), 1},
      {"collinear walls", segs(PlanJson::array({{0, 0, 2, 0}, {2, 0, 5, 0}})), 0},
      {"2 x 2 m room", segs(square(0, 0, 2, 2)), 1},
      {"no wall of four numbers", {{0, 0, 1}}, 0},
      {"no walls", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanModel3D::footprint(c.walls).size(), c.rings);
  }

  // The square's ring runs along the outer side of its painted walls: 12 cm
  // walls are painted two 5 cm cells each way from the cell of their line,
  // so 10 to 15 cm out from it; the simplification may cut a corner's
  // rounding by its 6 cm. It holds the walls' centre lines.
  auto contains = [](const PlanPolyline& ring, QPointF p) {
    // Even-odd test: counts the edges crossed by a ray from p towards larger x. The index j trails
    // i by one and starts at the last point, which closes the ring. The division cannot be by
    // zero, since it is reached only when the edge's ends lie on different sides of p's height.
    bool in = false;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
      if ((ring[i].y() > p.y()) != (ring[j].y() > p.y()) &&
          p.x() < ring[j].x() + (ring[i].x() - ring[j].x()) * (p.y() - ring[j].y()) / (ring[i].y() - ring[j].y()))
        in = !in;
    return in;
  };
  // The gapped square must satisfy the same limits as the closed one: bridging the opening may not
  // pull the ring inwards.
  for (const auto& walls : {segs(square(0, 0, 4, 4)), segs(gap)}) {
    const auto rings = PlanModel3D::footprint(walls);
    ASSERT_EQ(rings.size(), 1u);
    const PlanPolyline& ring = rings[0];
    // Room for two points at each corner, where the rounding has been cut.
    EXPECT_LE(ring.size(), 8u);
    for (QPointF p : ring) {
      const double side = std::min({std::abs(p.x() + 0.1), std::abs(p.x() - 4.1), std::abs(p.y() + 0.1),
                                    std::abs(p.y() - 4.1)});
      EXPECT_LE(side, 0.16) << p.x() << " " << p.y();
      EXPECT_TRUE(p.x() >= -0.15 - 1e-9 && p.x() <= 4.15 + 1e-9 && p.y() >= -0.15 - 1e-9 && p.y() <= 4.15 + 1e-9);
    }
    for (QPointF corner : {QPointF(0, 0), QPointF(4, 0), QPointF(4, 4), QPointF(0, 4)})
      EXPECT_TRUE(contains(ring, corner));
    // The area must lie between 16.41 and 18.49 square metres; the 0.4 allows for the cut corners.
    EXPECT_GT(polygonArea(ring), 4.1 * 4.1 - 0.4);
    EXPECT_LT(polygonArea(ring), 4.3 * 4.3);
  }

  // A large storey: the cells grow so the grid stays under 3 million.
  const auto big = PlanModel3D::footprint(segs(square(0, 0, 200, 120)));
  // At 5 cm the walls' extent alone would take 4000 x 2400 = 9.6 million cells. The area tolerance
  // is the perimeter, 640 m, times one metre, as coarser cells put the ring less precisely.
  ASSERT_EQ(big.size(), 1u);
  EXPECT_NEAR(polygonArea(big[0]), 200 * 120, 200 * 2 + 120 * 2);
}

TEST(PlanModel3D, ObjAndColladaTexts)
{
  // A hand-made model: coordinates with an exact tie at three decimals, one
  // wall triangle and one slab triangle; no rooms.
  PlanModel3D m;
  // 0.0625 is exact in binary, so it is a true tie and must be written as 0.063, away from zero;
  // rounding half to even would give 0.062. The last value, 1e-4, has to come out as 0.000.
  m.positions = {0.0625, -0.0625, 0, 1, 0, 2.5, -1.23456, 2, 1e-4};
  m.murs = {0, 1, 2};
  // The same three vertices in the opposite order. The OBJ counts them from 1 and so writes 3 2 1,
  // while COLLADA counts from 0 and writes 2 1 0.
  m.dalles = {2, 1, 0};
  const std::string obj =
      "# Quarlis \xe2\x80\x94 maquette 3D (metres, Z vers le haut)\n"
      "mtllib maquette.mtl\n"
      "v 0.063 -0.063 0.000\n"
      "v 1.000 0.000 2.500\n"
      "v -1.235 2.000 0.000\n"
      "g murs\nusemtl mur\nf 1 2 3\n"
      "g dalles\nusemtl dalle\nf 3 2 1\n";
  EXPECT_EQ(m.toObj(), obj);
  // The part before the coordinates does not depend on the model, only on the date, which is
  // written twice. The four materials are declared even when their lists are empty.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
      "  <asset>\n"
      "    <contributor><authoring_tool>Quarlis</authoring_tool></contributor>\n"
      "    <created>2026-01-02T03:04:05Z</created>\n"
      "    <modified>2026-01-02T03:04:05Z</modified>\n"
      "    <unit name=\"meter\" meter=\"1\"/>\n"
      "    <up_axis>Z_UP</up_axis>\n"
      "  </asset>\n"
      "  <library_effects>\n"
      "    <effect id=\"fx-mur\"><profile_COMMON><technique sid=\"t\"><lambert>\n"
      "      <diffuse><color>0.92 0.91 0.88 1</color></diffuse>\n"
      "    </lambert></technique></profile_COMMON></effect>\n"
      "    <effect id=\"fx-sol\"><profile_COMMON><technique sid=\"t\"><lambert>\n"
      "      <diffuse><color>0.62 0.60 0.56 1</color></diffuse>\n"
      "    </lambert></technique></profile_COMMON></effect>\n"
      "    <effect id=\"fx-plafond\"><profile_COMMON><technique sid=\"t\"><lambert>\n"
      "      <diffuse><color>0.97 0.97 0.95 1</color></diffuse>\n"
      "    </lambert></technique></profile_COMMON></effect>\n"
      "    <effect id=\"fx-dalle\"><profile_COMMON><technique sid=\"t\"><lambert>\n"
      "      <diffuse><color>0.74 0.73 0.71 1</color></diffuse>\n"
      "    </lambert></technique></profile_COMMON></effect>\n"
      "  </library_effects>\n"
      "  <library_materials>\n"
      "    <material id=\"mat-mur\"><instance_effect url=\"#fx-mur\"/></material>\n"
      "    <material id=\"mat-sol\"><instance_effect url=\"#fx-sol\"/></material>\n"
      "    <material id=\"mat-plafond\"><instance_effect url=\"#fx-plafond\"/></material>\n"
      "    <material id=\"mat-dalle\"><instance_effect url=\"#fx-dalle\"/></material>\n"
      "  </library_materials>\n"
      "  <library_geometries>\n"
      "    <geometry id=\"maquette\"><mesh>\n"
      "      <source id=\"pos\">\n";
  // The part after the triangle sets is also the same for each model, and binds all four materials
  // whether used or not.
  const std::string tail =
      "    </mesh></geometry>\n"
      "  </library_geometries>\n"
      "  <library_visual_scenes>\n"
      "    <visual_scene id=\"scene\">\n"
      "      <node id=\"model\"><instance_geometry url=\"#maquette\">\n"
      "        <bind_material><technique_common>\n"
      "          <instance_material symbol=\"MUR\" target=\"#mat-mur\"/>\n"
      "          <instance_material symbol=\"SOL\" target=\"#mat-sol\"/>\n"
      "          <instance_material symbol=\"PLAFOND\" target=\"#mat-plafond\"/>\n"
      "          <instance_material symbol=\"DALLE\" target=\"#mat-dalle\"/>\n"
      "        </technique_common></bind_material>\n"
      "      </instance_geometry></node>\n"
      "    </visual_scene>\n"
      "  </library_visual_scenes>\n"
      "  <scene><instance_visual_scene url=\"#scene\"/></scene>\n"
      "</COLLADA>\n";
  // The first count is the number of floats and the second the number of vertices, a third of it:
  // 9 and 3 for the model above.
  auto source = [](const std::string& count, const std::string& floats, const std::string& vertices) {
    return "        <float_array id=\"pos-array\" count=\"" + count + "\">" + floats + "</float_array>\n" +
           "        <technique_common><accessor source=\"#pos-array\" count=\"" + vertices + "\" stride=\"3\">\n" +
           "          <param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" "
           "type=\"float\"/>\n" +
           "        </accessor></technique_common>\n" + "      </source>\n" +
           "      <vertices id=\"verts\"><input semantic=\"POSITION\" source=\"#pos\"/></vertices>\n";
  };
  // The count is in triangles, not in indices.
  auto triangles = [](const char* symbol, const char* count, const char* p) {
    return std::string("      <triangles material=\"") + symbol + "\" count=\"" + count + "\">\n" +
           "        <input semantic=\"VERTEX\" source=\"#verts\" offset=\"0\"/>\n" + "        <p>" + p + "</p>\n" +
           "      </triangles>\n";
  };
  // Without rooms: empty lines for the floors and ceilings.
  const char* date = "2026-01-02T03:04:05Z";
  // The sets follow in the order walls, floors, ceilings, slabs. An empty list leaves just a
  // newline, so the two missing ones show as two line breaks between the walls and the slabs.
  EXPECT_EQ(m.toDae(date), head +
                           source("9", "0.063 -0.063 0.000 1.000 0.000 2.500 -1.235 2.000 0.000", "3") +
                           triangles("MUR", "1", "0 1 2") + "\n\n" + triangles("DALLE", "1", "2 1 0") + tail);

  // The empty model: two OBJ lines, no floats, four empty lines.
  const PlanModel3D empty;
  EXPECT_EQ(empty.toObj(), "# Quarlis \xe2\x80\x94 maquette 3D (metres, Z vers le haut)\nmtllib maquette.mtl\n");
  EXPECT_EQ(empty.toDae(date), head + source("0", "", "0") + "\n\n\n\n" + tail);
  // Dated now by default.
  const std::string now = empty.toDae();
  // The back reference requires the second date to be the same as the first, so the clock may not
  // be read separately for each.
  EXPECT_TRUE(std::regex_search(now, std::regex(R"(\n    <created>(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)</created>\n    <modified>\1</modified>\n)")));

  // The same four colours as in the COLLADA effects; a change to one has to be made in both.
  EXPECT_EQ(PlanModel3D::materialLibrary(),
            "newmtl mur\nKd 0.92 0.91 0.88\nnewmtl sol\nKd 0.62 0.60 0.56\n"
            "newmtl plafond\nKd 0.97 0.97 0.95\nnewmtl dalle\nKd 0.74 0.73 0.71\n");

  // A real plan without rooms: no "g sols" nor "g plafonds".
  const auto noRooms = PlanModel3D::fromLevels({level(0, 2.5, square(0, 0, 4, 4))});
  // An empty list leaves out its group in the OBJ altogether, unlike the empty lines in the
  // COLLADA text.
  const std::string text = noRooms.toObj();
  EXPECT_NE(text.find("g murs\nusemtl mur\n"), std::string::npos);
  EXPECT_NE(text.find("g dalles\nusemtl dalle\n"), std::string::npos);
  EXPECT_EQ(text.find("g sols"), std::string::npos);
  EXPECT_EQ(text.find("g plafonds"), std::string::npos);
}

// Two storeys turned by 0.3 rad: outer walls with a window, an inner wall
// with a door, a curved wall, two rooms below, a mansard room on top.
std::vector<PlanJson> twoStoreys()
{
  PlanJson walls = square(0, 0, 8, 6);
  // The inner wall, 10 cm thick, stands on x = 4, the line shared by the two rooms of the ground
  // level.
  walls.push_back({4, 0, 4, 6, 0.1});
  // The window is in the lower outer wall, the door 0.9 m wide in the inner one. The arc is a half
  // circle around the middle of the right side, bulging outwards. The second room is L-shaped, so
  // its floor needs real ear clipping.
  const PlanJson ground{
      {"floor", 0.0},
      {"ceiling", 2.5},
      {"angle", 0.3},
      {"walls", walls},
      {"openings", PlanJson::array({opening({1, 0}, {2.2, 0}, true, 1.2, 1.0), opening({4, 2}, {4, 2.9}, false, 2.1, 0)})},
      {"arcs", PlanJson::array({{8, 3, 1.5, -std::numbers::pi / 2, std::numbers::pi / 2}})},
      {"rooms", PlanJson::array({PlanJson{{"poly", {0, 0, 4, 0, 4, 6, 0, 6}}},
                                 PlanJson{{"poly", {4, 0, 8, 0, 8, 6, 6, 6, 6, 4, 4, 4}}}})},
  };
  // The floor is 0.3 m above the ceiling below, so the slab fills that gap. The ceiling at 5.3 is
  // 0.5 above floor + hspmean, which makes this top level a mansard without ceiling faces.
  const PlanJson top{{"floor", 2.8},
                     {"ceiling", 5.3},
                     {"angle", 0.3},
                     {"hspmean", 2.0},
                     {"walls", square(0, 0, 8, 6)},
                     {"rooms", PlanJson::array({PlanJson{{"poly", {0, 0, 8, 0, 8, 6, 0, 6}}}})}};
  return {ground, top};
}

struct Counts {
  int vertices = 0;
  std::map<std::string, int> faces;  // by material
};

// The OBJ read by the test's own reader: every face index in range, every
// material in the library.
Counts readObj(const std::string& obj, const std::string& mtl)
{
  // The names declared in the library; 7 is the length of the keyword with its space.
  std::set<std::string> library;
  std::istringstream m(mtl);
  for (std::string line; std::getline(m, line);)
    if (line.rfind("newmtl ", 0) == 0)
      library.insert(line.substr(7));
  Counts c;
  std::string material;
  std::istringstream in(obj);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "v") {
      double x, y, z;
      EXPECT_TRUE(bool(words >> x >> y >> z)) << line;
      ++c.vertices;
    } else if (tag == "usemtl") {
      words >> material;
      EXPECT_TRUE(library.count(material)) << line;
    } else if (tag == "f") {
      int n = 0;
      // Checked against the vertices read so far, so a face that comes before its vertices fails
      // even if the index is valid at the end of the file. Indices start at 1.
      for (long long i; words >> i; ++n)
        EXPECT_TRUE(i >= 1 && i <= c.vertices) << line;
      EXPECT_EQ(n, 3) << line;
      // Faces go to the material named last; a material without faces gets no entry in the map.
      ++c.faces[material];
    } else {
      // Blank lines leave the tag empty and pass. Any other kind of line, normals or texture
      // coordinates for instance, fails here.
      EXPECT_TRUE(tag.empty() || tag == "#" || tag == "mtllib" || tag == "g") << line;
    }
  }
  return c;
}

// Reads the totals out of the text that assimp prints. A label that is missing stays out of the
// map, and if one appears several times the first value is kept.
std::map<std::string, int> assimpInfo(const std::string& file)
{
  const auto run = quarlis::testing::runPeer({"assimp", "info", file}, "assimp-utils");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::map<std::string, int> out;
  const std::regex line(R"((Meshes|Faces|Vertices|Materials):\s+(\d+))");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), line), end; it != end; ++it)
    out.emplace((*it)[1].str(), std::stoi((*it)[2].str()));
  return out;
}

TEST(PlanModel3DFiles, PeersReadWhatIsWritten)
{
  quarlis::testing::TempDir dir;
  const QString plans = QString::fromStdString(dir.path());
  struct Case {
    const char* name;
    PlanModel3D model;
  };
  // The first model fills all four lists, the second none, and the third leaves floors and
  // ceilings empty.
  const Case cases[] = {
      {"two storeys", PlanModel3D::fromLevels(twoStoreys())},
      {"empty", PlanModel3D{}},
      {"no rooms", PlanModel3D::fromLevels({level(0, 2.5, square(0, 0, 4, 4))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanModel3D& m = c.model;
    const QString base = QString::fromUtf8(c.name).replace(' ', '_');
    // The COLLADA file goes to the path given; the OBJ and its library are expected beside it, the
    // OBJ named after the base. The library has the same name for each case, because that name is
    // fixed in the OBJ's text.
    writePlanModelFiles(m, plans + "/" + base + "-plan.dae", base);
    const std::string dae = dir.file(base.toStdString() + "-plan.dae");
    const std::string obj = dir.file(base.toStdString() + "-maquette.obj");
    const std::string written = quarlis::testing::readFile(dae);
    // The files are dated by the clock, so the date is read back from the document and given to
    // toDae; the rest can then be compared byte for byte.
    std::smatch date;
    ASSERT_TRUE(std::regex_search(written, date, std::regex("<created>([^<]+)</created>")));
    EXPECT_EQ(written, m.toDae(date[1].str()));
    EXPECT_EQ(quarlis::testing::readFile(obj), m.toObj());
    EXPECT_EQ(quarlis::testing::readFile(dir.file("maquette.mtl")), PlanModel3D::materialLibrary());

    // The COLLADA 1.4.1 schema and its references.
    const auto valid = quarlis::testing::runPeer({"opencolladavalidator", dae}, "opencollada-tools");
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

    // pycollada: the document against the COLLADA 1.4.1 schema (XSD, lxml),
    // then each triangle set bound to its material, with its count.
    const auto py = quarlis::testing::runPython(R"(
import sys, collada
from collada.schema import ColladaValidator
from lxml import etree
v = ColladaValidator()
print("schema", v.validate(etree.parse(sys.argv[1])))
for e in v.COLLADA_SCHEMA_1_4_1_INSTANCE.error_log: print(e.line, e.message)
d = collada.Collada(sys.argv[1])
print("materials", len(d.materials))
print("vertices", len(d.geometries[0].sourceById["pos"]) if d.geometries[0].sourceById["pos"].data.size else 0)
for bound in d.scene.objects("geometry"):
    for p in bound.primitives():
        print("set", p.material.id, p.material.effect.id, " ".join("%.2f" % v for v in p.material.effect.diffuse[:3]), len(p))
)",
                                                {dae}, "python3-collada");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::ostringstream expected;
    expected << "schema True\nmaterials 4\nvertices " << m.vertexCount() << "\n";
    // Each label holds the material's name, a space and its colour as the Python script prints it.
    // The order is the one in which the sets are written, as the output is compared as a whole.
    const std::pair<const char*, const std::vector<int>*> sets[] = {{"mur 0.92 0.91 0.88", &m.murs},
                                                                     {"sol 0.62 0.60 0.56", &m.sols},
                                                                     {"plafond 0.97 0.97 0.95", &m.plafonds},
                                                                     {"dalle 0.74 0.73 0.71", &m.dalles}};
    std::map<std::string, int> objFaces;
    int triangles = 0;
    for (const auto& [what, list] : sets) {
      // The part of the label before the first space.
      const std::string name(what, std::strchr(what, ' '));
      // A set without triangles is not written, so neither pycollada nor the OBJ reader may report
      // it.
      if (!list->empty()) {
        expected << "set mat-" << name << " fx-" << name << std::strchr(what, ' ') << " " << list->size() / 3 << "\n";
        objFaces[name] = int(list->size() / 3);
      }
      triangles += int(list->size() / 3);
    }
    EXPECT_EQ(py.out, expected.str());

    // The test's own OBJ reader.
    const Counts read = readObj(quarlis::testing::readFile(obj), PlanModel3D::materialLibrary());
    EXPECT_EQ(read.vertices, m.vertexCount());
    EXPECT_EQ(read.faces, objFaces);

    // assimp on both files: the same faces and materials.
    if (m.vertexCount() == 0)
      continue;
    // The model without vertices has been passed over above; the readers before this point have
    // checked it.
    for (const std::string& file : {dae, obj}) {
      SCOPED_TRACE(file);
      const auto info = assimpInfo(file);
      // A missing label becomes -1, which no count can equal, so the check fails with a message
      // instead of at() throwing.
      EXPECT_EQ(info.count("Faces") ? info.at("Faces") : -1, triangles);
      // One mesh is expected per material that has faces, and only those materials are counted,
      // though the COLLADA file declares four.
      EXPECT_EQ(info.count("Meshes") ? info.at("Meshes") : -1, int(objFaces.size()));
      EXPECT_EQ(info.count("Materials") ? info.at("Materials") : -1, int(objFaces.size()));
    }
  }
}

}  // namespace
}  // namespace quarlis::app
