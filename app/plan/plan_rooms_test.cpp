// Room recomputation: the cases of the line work that decide a room, random
// wall sets against scipy's dilation and labelling of the same raster, and
// outlines checked with shapely.
#include "app/plan/plan_rooms.h"

#include "testing/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace quarlis::app {
namespace {

std::vector<PlanSegment> box(double x0, double y0, double x1, double y1)
{
  return {{x0, y0, x1, y0}, {x1, y0, x1, y1}, {x1, y1, x0, y1}, {x0, y1, x0, y0}};
}

std::vector<PlanRoom> rooms(const std::vector<PlanSegment>& walls, const std::vector<Opening>& openings = {},
                            const std::vector<PlanRoom>& previous = {}, const std::vector<PlanSegment>& doors = {},
                            const std::vector<PlanArc>& arcs = {})
{
  const auto r = recomputeRooms(walls, doors, arcs, openings, previous);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<PlanRoom>{});
}

double signedArea(const PlanPolyline& p)
{
  double twice = 0;
  for (size_t k = 0; k < p.size(); ++k)
    twice += p[k].x() * p[(k + 1) % p.size()].y() - p[(k + 1) % p.size()].x() * p[k].y();
  return twice / 2;
}

Opening across(QPointF a, QPointF b) { return Opening{a, b, false, 1, 2, 0, false, false, "simple"}; }

TEST(PlanRooms, ClosedSquare)
{
  const auto r = rooms(box(0, 0, 4, 4));
  ASSERT_EQ(r.size(), 1u);
  // Smaller than the 16 m² inside the centre lines by one to two cells on each side.
  EXPECT_GT(r[0].area, (4 - 2 * 0.12 - 0.06) * (4 - 2 * 0.12 - 0.06));
  EXPECT_LT(r[0].area, (4 - 2 * 0.06) * (4 - 2 * 0.06));
  EXPECT_NEAR(r[0].cx, 2 - 0.03, 0.061);
  EXPECT_NEAR(r[0].cy, 2 - 0.03, 0.061);
  ASSERT_EQ(r[0].poly.size(), 4u);
  // Counterclockwise; a corner may move one cell along its side.
  EXPECT_GT(signedArea(r[0].poly), 0);
  EXPECT_NEAR(signedArea(r[0].poly), r[0].area, 0.2);
}

TEST(PlanRooms, WhatClosesARoom)
{
  struct Case {
    const char* name;
    std::vector<PlanSegment> walls;
    std::vector<Opening> openings;
    std::vector<PlanSegment> doors;
    std::vector<PlanArc> arcs;
    size_t rooms;
  };
  auto gap = box(0, 0, 4, 4);
  gap[0] = {0, 0, 1.5, 0};
  gap.push_back({2.5, 0, 4, 0});
  auto arcClosed = box(0, 0, 4, 4);
  arcClosed.erase(arcClosed.begin() + 1);  // the east side becomes a curve
  auto split = box(0, 0, 8, 4);
  split.push_back({4, 0, 4, 1.5});
  auto notch = box(0, 0, 4, 4);
  notch[0] = {0, 0, 1.9, 0};
  notch.push_back({1.95, 0, 4, 0});
  const std::vector<Case> cases{
      {"under 1 m²", box(0, 0, 0.9, 0.9), {}, {}, {}, 0},
      {"1 m gap", gap, {}, {}, {}, 0},
      {"1 m gap closed by an opening", gap, {across({1.5, 0}, {2.5, 0})}, {}, {}, 1},
      {"1 m gap closed by a door gap", gap, {}, {{1.5, 0, 2.5, 0}}, {}, 1},
      {"two rooms split by an opening", split, {across({4, 1.5}, {4, 4})}, {}, {}, 2},
      {"5 cm gap closed by the barrier's growth", notch, {}, {}, {}, 1},
      {"curved wall", arcClosed, {}, {}, {{4, 2, 2, -std::numbers::pi / 2, std::numbers::pi / 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rooms(c.walls, c.openings, {}, c.doors, c.arcs);
    EXPECT_EQ(r.size(), c.rooms);
    for (size_t k = 1; k < r.size(); ++k)
      EXPECT_GE(r[k - 1].area, r[k].area);
  }

  // Nothing at all: no rooms, whatever there was.
  const auto none = recomputeRooms({}, {}, {}, {}, rooms(box(0, 0, 4, 4)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Largest first.
  auto twoSizes = box(0, 0, 8, 4);
  twoSizes.push_back({3, 0, 3, 4});
  const auto sized = rooms(twoSizes);
  ASSERT_EQ(sized.size(), 2u);
  EXPECT_GT(sized[0].area, sized[1].area);
  EXPECT_GT(sized[0].cx, 3);
}

TEST(PlanRooms, TheRegionOnTheBorderIsNeverARoom)
{
  const auto grid = labelRoomGrid(roomSegments(box(0, 0, 4, 4), {}, {}, {}));
  ASSERT_TRUE(grid);
  ASSERT_FALSE(grid->regions.empty());
  // The outside, however large, touches the grid's outermost cells.
  EXPECT_TRUE(grid->regions[0].border);
  EXPECT_GE(grid->regions[0].cells, 278);
  EXPECT_FALSE(grid->regions[0].isRoom());
  EXPECT_EQ(std::count_if(grid->regions.begin(), grid->regions.end(), [](const auto& r) { return r.isRoom(); }), 1);
}

TEST(PlanRooms, EarlierRoomsKeptWhileWalledAndApart)
{
  // Walled on three sides, open to the north: the grid finds nothing.
  const std::vector<PlanSegment> open{{0, 0, 4, 0}, {0, 0, 0, 4}, {4, 0, 4, 4}};
  const PlanRoom walled{15, 2, 2, {{0.1, 0.1}, {3.9, 0.1}, {3.9, 3.9}, {0.1, 3.9}}};
  const PlanRoom halfWalled{6, 2, 2, {{0.1, 0.1}, {3.9, 0.1}, {3, 3}, {1, 3}}};
  const PlanRoom loose{4, 2, 2, {{0.1, 0.1}, {3, 1}, {3, 3}, {1, 3}}};
  const PlanRoom degenerate{4, 2, 2, {{0.1, 0.1}, {3.9, 0.1}}};
  const auto kept = rooms(open, {}, {walled, halfWalled, loose, degenerate});
  // The second one overlaps the first kept; the loose and degenerate ones never count.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].area, 15);
  const auto alone = rooms(open, {}, {halfWalled});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].area, 6);
  EXPECT_TRUE(rooms(open, {}, {loose}).empty());

  // An earlier room whose centre falls in a detected room is dropped; one
  // beside it, along walls, stays.
  auto closed = box(0, 0, 4, 4);
  closed.push_back({4, 0, 8, 0});
  closed.push_back({8, 0, 8, 4});
  const PlanRoom inside{10, 1, 1, {{-5, -5}, {-4, -5}, {-4, -4}}};
  const PlanRoom beside{20, 6, 2, {{4.1, 0.1}, {7.9, 0.1}, {7.9, 3.9}, {4.1, 3.9}}};
  const auto r = rooms(closed, {}, {inside, beside});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].area, 20);
  EXPECT_LT(r[1].cx, 4);
}

TEST(PlanRooms, RefusedGridsLeaveTheRoomsAndBadNumbersAreIgnored)
{
  // A stray segment hundreds of metres away: more than 8,000,000 cells.
  auto stray = box(0, 0, 4, 4);
  stray.push_back({300, 300, 300.5, 300});
  EXPECT_FALSE(recomputeRooms(stray, {}, {}, {}, {}));
  auto far = box(0, 0, 4, 4);
  far.push_back({1e12, 1e12, -1e12, 1e12});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(recomputeRooms(far, {}, {}, {}, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A lone wall: a grid (the margin makes it wide enough), no room.
  const auto lone = recomputeRooms({{0, 0, 0, 4}}, {}, {}, {}, {});
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->empty());

  // Not finite: that segment is left out, the rest still makes the room.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto odd = box(0, 0, 4, 4);
  odd.push_back({nan, 0, 1, 1});
  odd.push_back({0, inf, 1, 1});
  const auto plain = rooms(box(0, 0, 4, 4));
  const auto r = rooms(odd, {across({nan, nan}, {1, 1})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].area, plain[0].area);
}

TEST(PlanRooms, SimplifyKeepsShortAndWrapsAroundTheExtremes)
{
  const PlanPolyline four{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_EQ(simplifyOutline(four), four);
  // Collinear corners of a traced square collapse onto its four corners.
  PlanPolyline traced;
  for (int i = 0; i < 10; ++i)
    traced.emplace_back(i * 0.3, 0);
  for (int i = 0; i < 10; ++i)
    traced.emplace_back(3, i * 0.3);
  for (int i = 0; i < 10; ++i)
    traced.emplace_back(3 - i * 0.3, 3);
  for (int i = 0; i < 10; ++i)
    traced.emplace_back(0, 3 - i * 0.3);
  const PlanPolyline s = simplifyOutline(traced);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], QPointF(0, 0));
  EXPECT_EQ(s[1], QPointF(3, 0));
  EXPECT_EQ(s[2], QPointF(3, 3));
  EXPECT_EQ(s[3], QPointF(0, 3));
}

// The simplification as written: recursive, on copies.
PlanPolyline referenceDp(const PlanPolyline& c)
{
  if (c.size() < 3)
    return c;
  const QPointF f = c.front(), e = c.back();
  const double l = std::hypot(e.x() - f.x(), e.y() - f.y());
  double far = -1;
  size_t split = 1;
  for (size_t k = 1; k + 1 < c.size(); ++k) {
    const double d = l < 1e-6 ? std::hypot(c[k].x() - f.x(), c[k].y() - f.y())
                              : std::abs((c[k].x() - f.x()) * (e.y() - f.y()) - (c[k].y() - f.y()) * (e.x() - f.x())) / l;
    if (d > far) {
      far = d;
      split = k;
    }
  }
  if (far <= 0.12)
    return {f, e};
  PlanPolyline a = referenceDp(PlanPolyline(c.begin(), c.begin() + long(split) + 1));
  const PlanPolyline b = referenceDp(PlanPolyline(c.begin() + long(split), c.end()));
  a.insert(a.end(), b.begin() + 1, b.end());
  return a;
}

TEST(PlanRooms, SimplifyMatchesTheRecursiveDefinition)
{
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> step(-3, 3);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    // A closed wobbly loop around the origin, on 6 cm corners.
    PlanPolyline loop;
    const int n = 40 + trial * 20;
    for (int k = 0; k < n; ++k) {
      const double t = 2 * std::numbers::pi * k / n, r = 3 + 0.06 * step(rng);
      loop.emplace_back(std::round(r * std::cos(t) / 0.06) * 0.06, std::round(r * std::sin(t) / 0.06) * 0.06);
    }
    size_t lo = 0, hi = 0;
    for (size_t k = 1; k < loop.size(); ++k) {
      if (loop[k].x() < loop[lo].x())
        lo = k;
      if (loop[k].x() > loop[hi].x())
        hi = k;
    }
    if (lo > hi)
      std::swap(lo, hi);
    const PlanPolyline first = referenceDp(PlanPolyline(loop.begin() + long(lo), loop.begin() + long(hi) + 1));
    PlanPolyline wrap(loop.begin() + long(hi), loop.end());
    wrap.insert(wrap.end(), loop.begin(), loop.begin() + long(lo) + 1);
    const PlanPolyline second = referenceDp(wrap);
    PlanPolyline want(first.begin(), first.end() - 1);
    want.insert(want.end(), second.begin(), second.end() - 1);
    EXPECT_EQ(simplifyOutline(loop), want);
    EXPECT_GE(want.size(), 3u);
  }
}

// Random rooms: an outer box and inner walls along the axes and diagonals,
// with now and then an opening and a curved wall.
struct Level {
  std::vector<PlanSegment> walls;
  std::vector<PlanArc> arcs;
  std::vector<Opening> openings;
};

Level randomLevel(unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Level l;
  const double w = 5 + 6 * unit(rng), h = 4 + 5 * unit(rng);
  l.walls = box(0, 0, w, h);
  for (int k = 0; k < 7; ++k) {
    const double x = w * unit(rng), y = h * unit(rng), len = 1 + 5 * unit(rng);
    switch (rng() % 4) {
    case 0: l.walls.push_back({x, y, std::min(w, x + len), y}); break;
    case 1: l.walls.push_back({x, y, x, std::min(h, y + len)}); break;
    case 2: l.walls.push_back({x, 0, x, h * unit(rng)}); break;
    default: l.walls.push_back({x, y, x + len * 0.7, y + len * 0.7, 0.2}); break;
    }
  }
  // A divider, closed higher up by a wall or by an opening.
  l.walls.push_back({0.3 * w, 0, 0.3 * w, 0.5 * h});
  if (seed % 2)
    l.openings.push_back(across({0.3 * w, 0.5 * h}, {0.3 * w, h}));
  else
    l.walls.push_back({0.3 * w, 0.5 * h, 0.3 * w, h});
  if (seed % 3 == 0)
    l.arcs.push_back({w / 2, h / 2, 1.2, 0, 4});
  return l;
}

TEST(PlanRooms, RandomWallsAgreeWithScipy)
{
  quarlis::testing::TempDir dir;
  for (unsigned seed : {3u, 8u, 11u, 20u, 27u}) {
    SCOPED_TRACE(seed);
    const Level level = randomLevel(seed);
    const auto segments = roomSegments(level.walls, {}, level.arcs, level.openings);
    const auto grid = labelRoomGrid(segments);
    ASSERT_TRUE(grid);

    PlanJson segs = PlanJson::array();
    for (const auto& s : segments)
      segs.push_back({s[0], s[1], s[2], s[3]});
    quarlis::testing::writeFile(dir.file("segments.json"), segs.dump());
    // scipy on its own raster of the same segments: every region's label,
    // cell count, border flag and centre.
    const auto run = quarlis::testing::runPython(R"(
import json, math, sys
import numpy as np
from scipy import ndimage
segs = json.load(open(sys.argv[1]))
xs = [v for s in segs for v in (s[0], s[2])]
ys = [v for s in segs for v in (s[1], s[3])]
x0, y0 = min(xs) - 0.18, min(ys) - 0.18
cols = math.floor((max(xs) + 0.18 - x0) / 0.06) + 1
rows = math.floor((max(ys) + 0.18 - y0) / 0.06) + 1
barrier = np.zeros((rows, cols), bool)
for x1, y1, x2, y2 in segs:
    n = max(1, math.floor(math.hypot(x2 - x1, y2 - y1) / 0.03))
    k = np.arange(n + 1, dtype=float)
    c = np.floor((x1 + (x2 - x1) * k / n - x0) / 0.06).astype(int)
    r = np.floor((y1 + (y2 - y1) * k / n - y0) / 0.06).astype(int)
    ok = (c >= 0) & (c < cols) & (r >= 0) & (r < rows)
    barrier[r[ok], c[ok]] = True
closed = ndimage.binary_dilation(barrier, structure=np.ones((3, 3), bool))
labels, count = ndimage.label(~closed)
out = []
for lab in range(1, count + 1):
    r, c = np.nonzero(labels == lab)
    border = bool(r.min() == 0 or c.min() == 0 or r.max() == rows - 1 or c.max() == cols - 1)
    out.append([len(r), border, x0 + 0.06 * c.mean(), y0 + 0.06 * r.mean()])
print(json.dumps({"cols": cols, "rows": rows, "regions": out}))
)",
                                                 {dir.file("segments.json")}, "python3-scipy python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto peer = parsePlanJson(run.out);
    ASSERT_TRUE(peer) << run.out;
    EXPECT_EQ((*peer)["cols"].get<int>(), grid->columns);
    EXPECT_EQ((*peer)["rows"].get<int>(), grid->rows);
    const auto& regions = (*peer)["regions"];
    ASSERT_EQ(regions.size(), grid->regions.size());
    int roomsSeen = 0;
    for (size_t k = 0; k < regions.size(); ++k) {
      const RoomGrid::Region& mine = grid->regions[k];
      EXPECT_EQ(regions[k][0].get<int64_t>(), mine.cells) << "region " << k + 1;
      EXPECT_EQ(regions[k][1].get<bool>(), mine.border) << "region " << k + 1;
      EXPECT_NEAR(regions[k][2].get<double>(), grid->x0 + 0.06 * double(mine.colSum) / double(mine.cells), 1e-9);
      EXPECT_NEAR(regions[k][3].get<double>(), grid->y0 + 0.06 * double(mine.rowSum) / double(mine.cells), 1e-9);
      roomsSeen += mine.isRoom();
    }
    // The rooms themselves carry the same areas and centres.
    const auto r = recomputeRooms(level.walls, {}, level.arcs, level.openings, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(int(r->size()), roomsSeen);
    EXPECT_GE(roomsSeen, 2);

    // Outlines: traced and simplified, valid and counterclockwise for shapely,
    // every point of the simplified one within 0.12 m of the traced one (the
    // other way round a wall stub along a kept side may be cut off).
    PlanJson outlines = PlanJson::array();
    for (const RoomGrid::Region& region : grid->regions) {
      if (!region.isRoom())
        continue;
      const PlanPolyline traced =
          roomBoundary(region.label, grid->labels, grid->columns, grid->rows, grid->x0, grid->y0);
      PlanJson t = PlanJson::array(), s = PlanJson::array();
      for (QPointF p : traced)
        t.push_back({p.x(), p.y()});
      for (QPointF p : simplifyOutline(traced))
        s.push_back({p.x(), p.y()});
      outlines.push_back({{"traced", t}, {"simple", s}, {"cells", region.cells}});
    }
    quarlis::testing::writeFile(dir.file("outlines.json"), outlines.dump());
    const auto shapes = quarlis::testing::runPython(R"(
import json, sys
from shapely.geometry import LinearRing, Polygon
for room in json.load(open(sys.argv[1])):
    for name in ('traced', 'simple'):
        ring = LinearRing(room[name])
        if not Polygon(ring).is_valid: sys.exit(name + ' outline not valid')
        if not ring.is_ccw: sys.exit(name + ' outline not counterclockwise')
    traced, simple = Polygon(room['traced']), Polygon(room['simple'])
    if traced.area < room['cells'] * 0.0036 - 1e-9: sys.exit('traced outline smaller than its cells')
    ring = simple.exterior
    far = max(traced.exterior.distance(ring.interpolate(i * 0.01)) for i in range(int(ring.length / 0.01) + 1))
    if far > 0.12 + 1e-9: sys.exit('simplified outline %.4f m away' % far)
print('ok')
)",
                                                    {dir.file("outlines.json")}, "python3-shapely");
    EXPECT_EQ(shapes.exitCode, 0) << shapes.err << shapes.out;
    EXPECT_EQ(shapes.out, "ok\n");
  }
}

}  // namespace
}  // namespace quarlis::app
