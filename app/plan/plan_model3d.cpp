/*
 * Builds a 3D model from a list of level maps and writes it out as OBJ text with its materials, or
 * as COLLADA. The levels are taken in list order, the last as the top one; for each, a slab, wall
 * boxes cut by openings, boxes along curved walls, and room floors and ceilings are added. All
 * faces index into one shared vertex array, and one index list per material decides what a face is
 * painted with. The slab's outline is found by painting the walls into a grid, closing gaps of
 * door size and tracing the edge that is left. Unreadable walls, arcs or openings stop the build
 * with an exception, while an unreadable room is skipped.
 */
#include "app/plan/plan_model3d.h"

#include "app/plan/plan_dims.h"
#include "app/plan/plan_rooms.h"
#include "engine/core/common/numfmt.h"

#include <QDateTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quarlis::app {

namespace {

// Arcs store no thickness, so the boxes along them take this one, the same value thicknessOf gives
// a wall without a fifth number.
constexpr double kDefaultThickness = 0.12;

// Positive for an anticlockwise ring with y up, negative for a clockwise one. The unit square
// (0,0), (1,0), (1,1), (0,1) has crosses 0, 1, 1, 0, so the sum is 2 and the area 1. earClip and
// outlineRings both rely on the sign.
double signedArea(const PlanPolyline& ring)
{
  double sum = 0;
  for (size_t i = 0; i < ring.size(); ++i)
    sum += planCross(ring[i], ring[(i + 1) % ring.size()]);
  return sum / 2;
}

// The level's turn, from plan to model coordinates.
struct World {
  // The cosine and sine are worked out once and used for every point. A turn of a quarter takes
  // (1, 0) to (0, 1); being a pure rotation, it keeps lengths and the direction of rings.
  double c = 1, s = 0;
  explicit World(double angle) : c(std::cos(angle)), s(std::sin(angle)) {}
  QPointF operator()(QPointF p) const { return {p.x() * c - p.y() * s, p.x() * s + p.y() * c}; }
  PlanPolyline operator()(const PlanPolyline& ring) const
  {
    PlanPolyline out;
    out.reserve(ring.size());
    for (QPointF p : ring)
      out.push_back((*this)(p));
    return out;
  }
};

// Reading a level map: every failure names the level (from 1) and the key.
class LevelReader {
 public:
  // Keeps a reference, so the level map must outlive the reader.
  LevelReader(const PlanJson& level, int index) : m_level(level), m_index(index) {}

  // Never returns, which is why the callers go on to use an iterator straight after their check.
  [[noreturn]] void fail(const std::string& what) const
  {
    throw PlanModelError("niveau " + std::to_string(m_index + 1) + " : " + what);
  }

  double required(const char* key) const
  {
    // addLevel reads "floor" through here before anything else, so this one test covers the other
    // readers. Without it, a level that is no object would be reported as having a floor that is
    // not a number.
    if (!m_level.is_object())
      fail("pas une table");
    const auto it = m_level.find(key);
    if (it == m_level.end() || !it->is_number())
      fail(std::string("« ") + key + " » n'est pas un nombre");
    return it->get<double>();
  }

  std::optional<double> optional(const char* key) const
  {
    const auto it = m_level.find(key);
    // A value of another kind counts as absent here, whereas list treats it as an error.
    if (it == m_level.end() || !it->is_number())
      return std::nullopt;
    return it->get<double>();
  }

  // A list key: absent or null is empty, anything but a list fails.
  const PlanJson& list(const char* key) const
  {
    // The result is a reference, so the empty list has to live on after the call.
    static const PlanJson empty = PlanJson::array();
    const auto it = m_level.find(key);
    if (it == m_level.end() || it->is_null())
      return empty;
    if (!it->is_array())
      fail(std::string("« ") + key + " » n'est pas une liste");
    return *it;
  }

  std::vector<double> numbers(const PlanJson& j, const char* key, size_t atLeast) const
  {
    std::vector<double> out;
    if (j.is_array()) {
      out.reserve(j.size());
      for (const PlanJson& v : j) {
        if (!v.is_number())
          fail(std::string("« ") + key + " » : une valeur n'est pas un nombre");
        out.push_back(v.get<double>());
      }
    }
    // A value that is no list ends up here too. Only the least count is enforced, so a wall read
    // with atLeast 4 keeps its fifth number, the thickness.
    if (!j.is_array() || out.size() < atLeast)
      fail(std::string("« ") + key + " » : élément incomplet");
    return out;
  }

 private:
  const PlanJson& m_level;
  int m_index;
};

// What is needed to cut a wall and no more. The stored width is not read: the width of the cut
// comes from the ends a and b.
struct OpeningRecord {
  QPointF a, b;
  double h = 0, sill = 0;
  bool win = false;
};

// Stricter than openingFromJson: where that one answers none and the item is dropped, this one
// throws.
OpeningRecord readOpening(const LevelReader& r, const PlanJson& j)
{
  if (!j.is_object())
    r.fail("« openings » : une ouverture n'est pas une table");
  auto point = [&](const char* key) {
    const auto it = j.find(key);
    if (it == j.end())
      r.fail(std::string("« openings » : « ") + key + " » manque");
    const auto xy = r.numbers(*it, "openings", 2);
    return QPointF(xy[0], xy[1]);
  };
  auto number = [&](const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number())
      r.fail(std::string("« openings » : « ") + key + " » n'est pas un nombre");
    return it->get<double>();
  };
  OpeningRecord o;
  o.a = point("a");
  o.b = point("b");
  const auto win = j.find("win");
  if (win == j.end() || !win->is_boolean())
    r.fail("« openings » : « win » n'est pas un booléen");
  o.win = win->get<bool>();
  o.h = number("h");
  o.sill = number("sill");
  return o;
}

// Room outlines are the editor's or the engine's: one that cannot be read
// is left out like one under three points.
PlanPolyline roomOutline(const PlanJson& room)
{
  PlanPolyline poly;
  if (!room.is_object())
    return poly;
  const auto it = room.find("poly");
  if (it == room.end() || !it->is_array())
    return poly;
  std::vector<double> flat;
  for (const PlanJson& v : *it) {
    // One bad value empties the whole outline; skipping only that value would pair every later x
    // with the wrong y.
    if (!v.is_number())
      return {};
    flat.push_back(v.get<double>());
  }
  for (size_t i = 0; i + 1 < flat.size(); i += 2)
    poly.emplace_back(flat[i], flat[i + 1]);
  return poly;
}

// The footprint's grid and its chamfer distances (3 along a side, 4 across).
struct FootGrid {
  int cols = 0, rows = 0;
  // The side of a cell in metres; footGrid may enlarge it, so distances in cells have to be worked
  // out from it and not from 0.05.
  double t = 0.05;
  QPointF origin;
  // "Far" for the chamfer: any value above the half-metre threshold (at
  // most 30 units) gives the same cells near and not near, and 16 bits
  // halve the memory the interface thread touches.
  static constexpr int16_t far = 30000;

  size_t at(int c, int r) const { return size_t(r) * size_t(cols) + size_t(c); }

  // Two passes with rows read through pointers: the grid holds up to three
  // million cells and this runs on the interface thread.
  void chamfer(std::vector<int16_t>& d) const
  {
    const size_t w = size_t(cols);
    // The first pass carries distances from the left and from row r - 1, the second from the right
    // and from row r + 1. A cell two across and one up from a wall cell gets 4 + 3 = 7, or 2.33
    // cells, where the true distance is 2.24.
    for (int r = 0; r < rows; ++r) {
      int16_t* row = d.data() + size_t(r) * w;
      // Here up means row r - 1; outlineEdges uses the same name for row r + 1.
      const int16_t* up = r > 0 ? row - w : nullptr;
      for (int c = 0; c < cols; ++c) {
        int v = row[c];
        if (c > 0)
          v = std::min(v, row[c - 1] + 3);
        if (up) {
          v = std::min(v, up[c] + 3);
          if (c > 0)
            v = std::min(v, up[c - 1] + 4);
          if (c + 1 < cols)
            v = std::min(v, up[c + 1] + 4);
        }
        // The value is never greater than the one the cell already held, so it fits in 16 bits
        // again.
        row[c] = int16_t(v);
      }
    }
    // Has to run after the first pass and in the opposite direction, for it builds on the
    // distances already found.
    for (int r = rows - 1; r >= 0; --r) {
      int16_t* row = d.data() + size_t(r) * w;
      const int16_t* down = r + 1 < rows ? row + w : nullptr;
      for (int c = cols - 1; c >= 0; --c) {
        int v = row[c];
        if (c + 1 < cols)
          v = std::min(v, row[c + 1] + 3);
        if (down) {
          v = std::min(v, down[c] + 3);
          if (c + 1 < cols)
            v = std::min(v, down[c + 1] + 4);
          if (c > 0)
            v = std::min(v, down[c - 1] + 4);
        }
        row[c] = int16_t(v);
      }
    }
  }
};

struct Material {
  const char* group;
  const char* name;
  const char* symbol;
  const char* fx;
  const char* mat;
  const char* rgb;
  // Points at the index list of the model that this material paints, so one loop over the table
  // can write every group.
  std::vector<int> PlanModel3D::*list;
};

// Both writers follow this order. The name column ties usemtl in the OBJ text to newmtl in the
// library; symbol, fx and mat do the same job inside the COLLADA text.
constexpr Material kMaterials[] = {
    {"murs", "mur", "MUR", "fx-mur", "mat-mur", "0.92 0.91 0.88", &PlanModel3D::murs},
    {"sols", "sol", "SOL", "fx-sol", "mat-sol", "0.62 0.60 0.56", &PlanModel3D::sols},
    {"plafonds", "plafond", "PLAFOND", "fx-plafond", "mat-plafond", "0.97 0.97 0.95", &PlanModel3D::plafonds},
    {"dalles", "dalle", "DALLE", "fx-dalle", "mat-dalle", "0.74 0.73 0.71", &PlanModel3D::dalles},
};

void appendInt(std::string& out, long long v)
{
  // The longest value, the least long long with its sign, takes 20 characters. to_chars ignores
  // the locale and writes no terminator, hence the append by range.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Both formats write their coordinates through here, so the same vertex is rounded alike in each.
void appendCoordinate(std::string& out, double v) { talvex::appendFixedHalfAway(out, v, 3); }

}  // namespace

double PlanModel3D::slabBottom(std::optional<double> previousCeiling, double floor)
{
  if (!previousCeiling)
    return floor - 0.25;
  // With the ceiling below at 2.5 and this floor at 2.8 the gap is 0.3, and the slab fills it down
  // to 2.5. A gap of 1.5, or a floor below that ceiling, is no slab thickness, so 25 cm under the
  // floor is used.
  const double gap = floor - *previousCeiling;
  return gap >= 0.05 && gap <= 0.8 ? *previousCeiling : floor - 0.25;
}

std::vector<PlanTriangle> PlanModel3D::earClip(const PlanPolyline& polygon)
{
  std::vector<PlanTriangle> out;
  if (polygon.size() < 3)
    return out;
  PlanPolyline pts = polygon;
  // The tests below take a left turn for a convex corner, which holds only for an anticlockwise
  // ring. It also means that the triangles come out anticlockwise whichever way the polygon was
  // given; face depends on that.
  if (signedArea(pts) < 0)
    std::reverse(pts.begin(), pts.end());
  long long budget = (long long)polygon.size() * (long long)polygon.size() + 100;
  // The small tolerance counts a point lying on an edge as inside, so an ear that another corner
  // touches is not cut.
  auto inside = [](QPointF p, QPointF a, QPointF b, QPointF c) {
    return planCross(b - a, p - a) >= -1e-9 && planCross(c - b, p - b) >= -1e-9 && planCross(a - c, p - c) >= -1e-9;
  };
  while (pts.size() > 3 && budget > 0) {
    const size_t m = pts.size();
    bool cut = false;
    for (size_t i = 0; i < m && !cut; ++i) {
      const size_t ip = (i + m - 1) % m, in = (i + 1) % m;
      const QPointF prev = pts[ip], cur = pts[i], next = pts[in];
      // Passes over corners that turn inwards and those that are straight, whose triangle would
      // have no area.
      if (planCross(cur - prev, next - prev) <= 1e-9)
        continue;
      bool ear = true;
      for (size_t j = 0; j < m && ear; ++j)
        if (j != i && j != ip && j != in && inside(pts[j], prev, cur, next))
          ear = false;
      if (!ear)
        continue;
      out.push_back({prev, cur, next});
      pts.erase(pts.begin() + std::ptrdiff_t(i));
      --budget;
      cut = true;
    }
    // No corner can be cut, as may happen when the outline crosses itself. The triangles found so
    // far are returned, which leaves part of the area uncovered but ends the loop.
    if (!cut)
      return out;
  }
  if (pts.size() == 3)
    out.push_back({pts[0], pts[1], pts[2]});
  return out;
}

PlanPolyline PlanModel3D::simplify(const PlanPolyline& ring)
{
  const size_t n = ring.size();
  if (n < 5)
    return ring;
  // A closed ring has no ends to hold on to, so it is split into two open chains at its first
  // point and at the point farthest from it. For 8 points with the farthest at 4, the chains are 0
  // to 4 and 4 to 7 followed by 0.
  size_t far = 0;
  double farthest = 0;
  for (size_t i = 1; i < n; ++i) {
    const QPointF d = ring[i] - ring[0];
    const double dist = std::hypot(d.x(), d.y());
    if (dist > farthest) {
      farthest = dist;
      far = i;
    }
  }
  const PlanPolyline first(ring.begin(), ring.begin() + std::ptrdiff_t(far) + 1);
  PlanPolyline second(ring.begin() + std::ptrdiff_t(far), ring.end());
  second.push_back(ring[0]);
  const PlanPolyline a = simplifyChain(first, 0.06, 1e-9), b = simplifyChain(second, 0.06, 1e-9);
  // Each chain ends on the point where the other begins, so the last point of each is left off to
  // avoid doubles.
  PlanPolyline out(a.begin(), a.end() - 1);
  out.insert(out.end(), b.begin(), b.end() - 1);
  // A result with under three points encloses nothing, so the ring is then returned unchanged.
  return out.size() < 3 ? ring : out;
}

namespace {

// A wall as it is painted into the footprint's grid.
struct Painted {
  QPointF a, b;
  double halfWidth;
};

struct WallBounds {
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
};

// The walls with finite ends, at least 12 cm wide, and their bounds.
std::vector<Painted> paintedWalls(const std::vector<PlanSegment>& walls, WallBounds& bounds)
{
  std::vector<Painted> painted;
  double& minX = bounds.minX;
  double& minY = bounds.minY;
  double& maxX = bounds.maxX;
  double& maxY = bounds.maxY;
  for (const PlanSegment& w : walls) {
    const auto ends = wallEnds(w);
    if (!ends)
      continue;
    const auto [a, b] = *ends;
    // A single end at infinity would spoil the bounds shared by all the walls, and with them the
    // size of the grid.
    if (!std::isfinite(a.x()) || !std::isfinite(a.y()) || !std::isfinite(b.x()) || !std::isfinite(b.y()))
      continue;
    const double half = thicknessOf(w) / 2;
    // The comparison is written so that a NaN thickness also gives 0.06.
    painted.push_back({a, b, half > 0.06 ? half : 0.06});
    minX = std::min({minX, a.x(), b.x()});
    maxX = std::max({maxX, a.x(), b.x()});
    minY = std::min({minY, a.y(), b.y()});
    maxY = std::max({maxY, a.y(), b.y()});
  }
  return painted;
}

// The grid over the walls with 1.1 m around them, its cells doubled in size
// until there are at most three million.
FootGrid footGrid(const WallBounds& b)
{
  FootGrid g;
  // The margin is wider than the half metre of closing, which leaves room for outside cells along
  // the border, where closeFromOutside starts.
  g.origin = QPointF(b.minX - 1.1, b.minY - 1.1);
  const double spanX = b.maxX - b.minX + 2.2, spanY = b.maxY - b.minY + 2.2;
  // Doubling the side divides the number of cells by four. Spans of 200 m by 100 m would give 8
  // million cells at 0.05; one doubling to 0.1 brings them to 2 million.
  while ((spanX / g.t) * (spanY / g.t) > 3'000'000)
    g.t *= 2;
  g.cols = int(std::ceil(spanX / g.t)) + 1;
  g.rows = int(std::ceil(spanY / g.t)) + 1;
  return g;
}

// Walls painted as discs along their length: distance 0, far elsewhere.
std::vector<int16_t> paintWalls(const FootGrid& g, const std::vector<Painted>& painted)
{
  const double t = g.t;
  std::vector<int16_t> dist(size_t(g.cols) * size_t(g.rows), FootGrid::far);
  // A disc of this radius already covers the whole grid from any cell in it, so the cap loses
  // nothing, and it keeps the squares below within range.
  const long long reach = 2LL * (g.cols + g.rows);
  for (const Painted& w : painted) {
    const QPointF d = w.b - w.a;
    const double len = std::hypot(d.x(), d.y());
    const long long e = std::min<long long>((long long)std::ceil(w.halfWidth / t), reach);
    // Samples lie no more than half a cell apart, so the discs leave no hole. At least two are
    // taken, which keeps the division by samples - 1 valid for a wall of no length. For 0.99 m at
    // 0.05, 39.6 is rounded up to 40 steps, hence 41 samples.
    const long long samples = std::max<long long>((long long)std::ceil(len / (t / 2)), 1) + 1;
    for (long long i = 0; i < samples; ++i) {
      const QPointF p = w.a + d * (double(i) / double(samples - 1));
      const long long c = (long long)std::floor((p.x() - g.origin.x()) / t);
      const long long r = (long long)std::floor((p.y() - g.origin.y()) / t);
      const long long r0 = std::max(r - e, 0LL), r1 = std::min(r + e, (long long)g.rows - 1);
      const long long c0 = std::max(c - e, 0LL), c1 = std::min(c + e, (long long)g.cols - 1);
      // Comparing with e * e + e is a radius of about e + 0.5 without leaving integers. For e = 2
      // the limit is 6: the cell at offset (2, 1), with 5, is painted, and (2, 2), with 8, is not.
      for (long long rr = r0; rr <= r1; ++rr)
        for (long long cc = c0; cc <= c1; ++cc)
          if ((cc - c) * (cc - c) + (rr - r) * (rr - r) <= e * e + e)
            dist[g.at(int(cc), int(rr))] = 0;
    }
  }
  return dist;
}

// Closing: half a metre out from the walls (k), then half a metre back in
// from the outside, so that door-sized gaps do not let the outside in. The
// outside is marked -1 in the same grid, then measured from.
void closeFromOutside(const FootGrid& g, std::vector<int16_t>& dist, int k)
{
  g.chamfer(dist);
  std::vector<std::pair<int, int>> stack;
  auto seed = [&](int c, int r) {
    int16_t& v = dist[g.at(c, r)];
    // k is never negative, so a cell already marked -1 fails this test and no cell is stacked
    // twice.
    if (v > k) {
      v = -1;
      stack.emplace_back(c, r);
    }
  };
  for (int c = 0; c < g.cols; ++c) {
    seed(c, 0);
    seed(c, g.rows - 1);
  }
  for (int r = 0; r < g.rows; ++r) {
    seed(0, r);
    seed(g.cols - 1, r);
  }
  // An explicit stack, because a fill by recursion could go as deep as the number of cells.
  while (!stack.empty()) {
    const auto [c, r] = stack.back();
    stack.pop_back();
    if (c > 0)
      seed(c - 1, r);
    if (c + 1 < g.cols)
      seed(c + 1, r);
    if (r > 0)
      seed(c, r - 1);
    if (r + 1 < g.rows)
      seed(c, r + 1);
  }
  // Turns the grid round: outside cells become the source, and walls, rooms and the half-metre
  // band around them wait for a distance. With k = 30, the nearest outside cell beside a long
  // straight wall is 11 cells away (33). Measured back, the wall's own edge gets 33 and counts as
  // inside, while the cell next to it gets 30 and does not.
  for (int16_t& v : dist)
    v = v < 0 ? 0 : FootGrid::far;
  g.chamfer(dist);
}

// Cell sides between inside and not, inside on their left; one outgoing edge
// per corner, the last recorded (`order`: the corners as first recorded).
// Only the outline's corners have one.
struct Outline {
  std::unordered_map<int32_t, int32_t> next;
  std::vector<int32_t> order;
};

Outline outlineEdges(const FootGrid& g, const std::vector<int16_t>& dist, int k)
{
  auto row = [&](int r) { return r >= 0 && r < g.rows ? dist.data() + g.at(0, r) : nullptr; };
  // Anything beyond the grid counts as not inside, so cells on its border get their sides recorded
  // as well.
  auto inside = [&](const int16_t* line, int c) { return line && c >= 0 && c < g.cols && line[c] > k; };
  // A row has one more corner than it has cells. With 10 columns, corner (3, 2) is number 2 * 11 +
  // 3 = 25, and outlineRings gets 3 and 2 back by remainder and division with the same 11.
  const int corners = g.cols + 1;
  auto corner = [&](int c, int r) { return int32_t(r * corners + c); };
  Outline o;
  auto record = [&](int32_t from, int32_t to) {
    const auto [it, fresh] = o.next.try_emplace(from, to);
    if (fresh)
      o.order.push_back(from);
    else
      it->second = to;
  };
  for (int r = 0; r < g.rows; ++r) {
    const int16_t *here = row(r), *up = row(r + 1), *down = row(r - 1);
    for (int c = 0; c < g.cols; ++c) {
      if (here[c] <= k)
        continue;
      // The right side is recorded upwards, the top leftwards, the left side downwards and the
      // bottom rightwards. A lone cell thus gives four sides that link up anticlockwise, and sides
      // shared by two inside cells are not recorded at all.
      if (!inside(here, c + 1))
        record(corner(c + 1, r), corner(c + 1, r + 1));
      if (!inside(up, c))
        record(corner(c + 1, r + 1), corner(c, r + 1));
      if (!inside(here, c - 1))
        record(corner(c, r + 1), corner(c, r));
      if (!inside(down, c))
        record(corner(c, r), corner(c + 1, r));
    }
  }
  return o;
}

// The outline's rings of at least four corners and a square metre, anticlockwise.
std::vector<PlanPolyline> outlineRings(const FootGrid& g, const Outline& o)
{
  const int corners = g.cols + 1;
  std::vector<PlanPolyline> rings;
  std::unordered_set<int32_t> used;
  // Goes through the recorded order rather than the hash map, whose order is unspecified, so that
  // the same walls give the same rings in the same order.
  for (const int32_t start : o.order) {
    if (used.count(start))
      continue;
    PlanPolyline ring;
    int32_t cur = start;
    while (true) {
      used.insert(cur);
      ring.emplace_back(g.origin.x() + double(cur % corners) * g.t, g.origin.y() + double(cur / corners) * g.t);
      const auto to = o.next.find(cur);
      // Usually ends on reaching the start again; it also ends at a corner that an earlier ring
      // has taken.
      if (to == o.next.end() || used.count(to->second))
        break;
      cur = to->second;
    }
    if (ring.size() < 4)
      continue;
    // With the inside on the left, the edge of a hole runs clockwise and has a negative area, so
    // holes are dropped here and the slab covers them.
    const double area = signedArea(ring);
    if (!(area > 0 && area >= 1))
      continue;
    rings.push_back(std::move(ring));
  }
  return rings;
}

}  // namespace

std::vector<PlanPolyline> PlanModel3D::footprint(const std::vector<PlanSegment>& walls)
{
  WallBounds bounds;
  const std::vector<Painted> painted = paintedWalls(walls, bounds);
  // Walls lying on one horizontal or vertical line have no extent across it and enclose nothing.
  if (painted.empty() || !(bounds.maxX - bounds.minX > 0) || !(bounds.maxY - bounds.minY > 0))
    return {};
  const FootGrid g = footGrid(bounds);
  std::vector<int16_t> dist = paintWalls(g, painted);
  // Half a metre in chamfer units, 3 to a cell: 30 with cells of 0.05, 15 with cells of 0.1.
  const int k = int(std::lround(0.5 / g.t * 3));
  closeFromOutside(g, dist, k);
  const Outline outline = outlineEdges(g, dist, k);
  // The outline holds all that is still needed, so the grid, which can take some 6 MB, is given
  // back before the rings are built.
  dist.clear();
  dist.shrink_to_fit();
  std::vector<PlanPolyline> rings;
  for (const PlanPolyline& ring : outlineRings(g, outline)) {
    PlanPolyline simple = simplify(ring);
    if (simple.size() > 2)
      rings.push_back(std::move(simple));
  }
  return rings;
}

int PlanModel3D::addVertex(QPointF p, double z)
{
  positions.push_back(p.x());
  positions.push_back(p.y());
  positions.push_back(z);
  // Indexes count from 0 and stay valid because vertices are only appended.
  return int(positions.size() / 3) - 1;
}

// A triangle that is anticlockwise from above faces up. Swapping its last two corners makes it
// face down, as the underside of a slab and a ceiling need.
void PlanModel3D::face(const PlanTriangle& t, std::vector<int>& list, double z, bool flip)
{
  const int a = addVertex(t[0], z), b = addVertex(t[1], z), c = addVertex(t[2], z);
  if (flip)
    list.insert(list.end(), {a, c, b});
  else
    list.insert(list.end(), {a, b, c});
}

void PlanModel3D::box(const std::array<QPointF, 4>& c, double z0, double z1)
{
  const int v = vertexCount();
  for (QPointF p : c)
    addVertex(p, z0);
  for (QPointF p : c)
    addVertex(p, z1);
  // Corners 0 to 3 are the lower ring and 4 to 7 the upper one. The order of each quad makes it
  // face outwards provided that c is anticlockwise; a clockwise c would turn the whole box inside
  // out.
  static constexpr int quads[6][4] = {{0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}, {4, 5, 6, 7}, {3, 2, 1, 0}};
  for (const auto& q : quads)
    murs.insert(murs.end(), {v + q[0], v + q[1], v + q[2], v + q[0], v + q[2], v + q[3]});
}

void PlanModel3D::wallBoxes(QPointF o, QPointF u, const std::vector<Cut>& cuts, double length, double thickness,
                            double floor, double ceiling, double angle)
{
  // The wall is divided wherever a cut starts or ends, so within one piece the same cuts apply
  // from end to end. A 4 m wall with a window from 1 to 2 gives the pieces 0 to 1, 1 to 2 and 2 to
  // 4.
  std::vector<double> breaks{0, length};
  for (const Cut& cut : cuts) {
    breaks.push_back(cut.u0);
    breaks.push_back(cut.u1);
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  const QPointF k = QPointF(-u.y(), u.x()) * (thickness / 2);
  const World world(angle);
  for (size_t i = 0; i + 1 < breaks.size(); ++i) {
    const double s0 = breaks[i], s1 = breaks[i + 1];
    if (s1 - s0 < 0.001)
      continue;
    // No cut begins or ends within a piece, so testing its middle is enough to know whether a cut
    // covers it.
    const double mid = (s0 + s1) / 2;
    std::vector<std::pair<double, double>> spans{{floor, ceiling}};
    for (const Cut& cut : cuts) {
      if (!(cut.u0 <= mid && mid <= cut.u1))
        continue;
      std::vector<std::pair<double, double>> kept;
      // Takes the cut's height out of each span. From 0 to 2.5, a window from 0.9 to 2.1 leaves 0
      // to 0.9 and 2.1 to 2.5; a door starting at the floor leaves only the part above it.
      for (const auto& [lo, hi] : spans) {
        if (lo >= cut.z1 || hi <= cut.z0) {
          kept.emplace_back(lo, hi);
          continue;
        }
        if (lo < cut.z0)
          kept.emplace_back(lo, cut.z0);
        if (hi > cut.z1)
          kept.emplace_back(cut.z1, hi);
      }
      spans = std::move(kept);
    }
    const QPointF p0 = o + u * s0, p1 = o + u * s1;
    // k points to the left of the wall's direction, so this order is anticlockwise, as box needs.
    // The turn to model coordinates happens here, which is why o, u and the cuts are given in plan
    // coordinates.
    const std::array<QPointF, 4> corners{world(p0 - k), world(p1 - k), world(p1 + k), world(p0 + k)};
    for (const auto& [lo, hi] : spans)
      if (hi - lo >= 0.02)
        box(corners, lo, hi);
  }
}

void PlanModel3D::addLevel(const PlanJson& level, int index, bool isTop, std::optional<double> previousCeiling)
{
  const LevelReader read(level, index);
  const double floor = read.required("floor"), ceiling = read.required("ceiling");
  const double angle = read.optional("angle").value_or(0);
  const World world(angle);

  // Walls, openings and arcs are all read before the first vertex of the level is added.
  std::vector<PlanSegment> walls;
  for (const PlanJson& w : read.list("walls"))
    walls.push_back(read.numbers(w, "walls", 4));
  std::vector<OpeningRecord> openings;
  for (const PlanJson& o : read.list("openings"))
    openings.push_back(readOpening(read, o));
  std::vector<std::vector<double>> arcs;
  for (const PlanJson& a : read.list("arcs"))
    arcs.push_back(read.numbers(a, "arcs", 5));

  // The slab: its top just under the floor, so that the room floors show.
  const double bottom = slabBottom(previousCeiling, floor), top = floor - 0.002;
  for (const PlanPolyline& outline : footprint(walls)) {
    // The outline is traced in plan coordinates and turned afterwards. It stays anticlockwise, so
    // the side faces below look outwards.
    const PlanPolyline ring = world(outline);
    for (const PlanTriangle& t : earClip(ring)) {
      face(t, dalles, top);
      face(t, dalles, bottom, true);
    }
    for (size_t i = 0; i < ring.size(); ++i) {
      const QPointF p = ring[i], q = ring[(i + 1) % ring.size()];
      const int v = addVertex(p, bottom);
      addVertex(q, bottom);
      addVertex(q, top);
      addVertex(p, top);
      dalles.insert(dalles.end(), {v, v + 1, v + 2, v, v + 2, v + 3});
    }
  }

  for (const PlanSegment& w : walls) {
    const QPointF o(w[0], w[1]), d = QPointF(w[2], w[3]) - o;
    const double length = std::hypot(d.x(), d.y());
    // Also turns away a length that is NaN, and keeps the division below from a wall of no length.
    if (!(length >= 0.05))
      continue;
    const QPointF u = d / length, n(-u.y(), u.x());
    std::vector<Cut> cuts;
    for (const OpeningRecord& op : openings) {
      // An opening belongs to a wall when its middle is within 25 cm of the wall's line and no
      // more than 10 cm past its ends. For a wall from (0, 0) to (4, 0) and an opening from (1,
      // 0.1) to (2, 0.1), the middle is 1.5 along and 0.1 across, so the wall is cut from 1 to 2.
      // Nothing limits an opening to one wall.
      const QPointF m = (op.a + op.b) / 2 - o;
      const double along = planDot(m, u);
      if (!(std::abs(planDot(m, n)) <= 0.25 && along >= -0.1 && along <= length + 0.1))
        continue;
      // The ends may run against the wall's direction, hence the min and max below, and may stick
      // out past it, hence the clamp.
      const double sa = std::clamp(planDot(op.a - o, u), 0.0, length), sb = std::clamp(planDot(op.b - o, u), 0.0, length);
      // The sill counts only for windows; a door is cut from the floor up. A sill of 0.9 and a
      // height of 1.2 over floor 0 give 0.9 to 2.1, and the top is held 2 cm under the ceiling.
      const double z0 = op.win ? floor + op.sill : floor;
      cuts.push_back({std::min(sa, sb), std::max(sa, sb), z0, std::min(z0 + op.h, ceiling - 0.02)});
    }
    wallBoxes(o, u, cuts, length, thicknessOf(w), floor, ceiling, angle);
  }

  for (const auto& a : arcs) {
    const double cx = a[0], cy = a[1], r = a[2], a0 = a[3], a1 = a[4];
    // At most 100,000 chords, as everywhere arcs are cut: a stored radius of
    // any size stays a bounded piece of work.
    const double wanted = std::round(r * (a1 - a0) / 0.25);
    // The large case is settled before the conversion to int, and NaN fails both tests and gives
    // 4. A quarter circle of radius 2 has 3.14 / 0.25 = 12.57, so 13 chords.
    const int n = wanted >= 100'000 ? 100'000 : wanted > 4 ? int(wanted) : 4;
    auto at = [&](int j) {
      const double t = a0 + j * (a1 - a0) / n;
      return QPointF(cx + r * std::cos(t), cy + r * std::sin(t));
    };
    for (int j = 0; j < n; ++j) {
      const QPointF p = at(j), d = at(j + 1) - p;
      const double chord = std::hypot(d.x(), d.y());
      // The cuts are empty, so openings make no holes in curved walls.
      if (chord >= 0.001)
        wallBoxes(p, d / chord, {}, chord, kDefaultThickness, floor, ceiling, angle);
    }
  }

  // The same rule as PlanData::isMansard, read straight from the map; without "hspmean" the
  // difference is zero.
  const bool mansard = ceiling - floor - read.optional("hspmean").value_or(ceiling - floor) > 0.2;
  for (const PlanJson& room : read.list("rooms")) {
    const PlanPolyline poly = roomOutline(room);
    if (poly.size() < 3)
      continue;
    for (const PlanTriangle& t : earClip(world(poly))) {
      face(t, sols, floor);
      // Only the last level can go without flat ceilings; a lower one keeps them even when the
      // test holds for it.
      if (!(isTop && mansard))
        face(t, plafonds, ceiling, true);
    }
  }
}

PlanModel3D PlanModel3D::fromLevels(const std::vector<PlanJson>& levels)
{
  PlanModel3D model;
  std::optional<double> previousCeiling;
  for (size_t i = 0; i < levels.size(); ++i) {
    model.addLevel(levels[i], int(i), i + 1 == levels.size(), previousCeiling);
    // Handed to the next level, whose slab may reach down to it, so the levels have to be listed
    // from the bottom up.
    if (const auto it = levels[i].find("ceiling"); it != levels[i].end() && it->is_number())
      previousCeiling = it->get<double>();
  }
  return model;
}

std::string PlanModel3D::toObj() const
{
  std::string out;
  out.reserve(positions.size() * 10 + (murs.size() + sols.size() + plafonds.size() + dalles.size()) * 8 + 128);
  out += "# Quarlis \xe2\x80\x94 maquette 3D (metres, Z vers le haut)\n";
  // The text of materialLibrary has to be saved under this name beside the OBJ file for the usemtl
  // names to be found.
  out += "mtllib maquette.mtl\n";
  for (size_t i = 0; i + 2 < positions.size(); i += 3) {
    out += "v ";
    appendCoordinate(out, positions[i]);
    out += ' ';
    appendCoordinate(out, positions[i + 1]);
    out += ' ';
    appendCoordinate(out, positions[i + 2]);
    out += '\n';
  }
  for (const Material& m : kMaterials) {
    const std::vector<int>& list = this->*m.list;
    if (list.empty())
      continue;
    out += "g ";
    out += m.group;
    out += "\nusemtl ";
    out += m.name;
    out += '\n';
    for (size_t i = 0; i + 2 < list.size(); i += 3) {
      out += "f ";
      // OBJ counts vertices from 1, the model from 0. Adding 1LL does the sum in long long, so it
      // cannot overflow an int.
      appendInt(out, list[i] + 1LL);
      out += ' ';
      appendInt(out, list[i + 1] + 1LL);
      out += ' ';
      appendInt(out, list[i + 2] + 1LL);
      out += '\n';
    }
  }
  return out;
}

const std::string& PlanModel3D::materialLibrary()
{
  // Built at the first call and then shared; it depends on the table alone, so it is the same for
  // every model.
  static const std::string text = [] {
    std::string s;
    for (const Material& m : kMaterials) {
      s += "newmtl ";
      s += m.name;
      s += "\nKd ";
      s += m.rgb;
      s += '\n';
    }
    return s;
  }();
  return text;
}

std::string PlanModel3D::toDae(std::string_view created) const
{
  // A date passed in is written as it stands, which makes the output repeatable; an empty one
  // stands for the present time in UTC.
  const std::string date = created.empty()
                               ? QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()
                               : std::string(created);
  std::string out;
  out.reserve(positions.size() * 10 + (murs.size() + sols.size() + plafonds.size() + dalles.size()) * 7 + 4096);
  auto line = [&](int indent, std::string_view text) {
    out.append(size_t(indent), ' ');
    out += text;
    out += '\n';
  };
  line(0, R"(<?xml version="1.0" encoding="utf-8"?>)");
  line(0, R"(<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">)");
  line(2, "<asset>");
  line(4, "<contributor><authoring_tool>Quarlis</authoring_tool></contributor>");
  // The schema requires both dates in an asset.
  line(4, "<created>" + date + "</created>");
  line(4, "<modified>" + date + "</modified>");
  line(4, R"(<unit name="meter" meter="1"/>)");
  line(4, "<up_axis>Z_UP</up_axis>");
  line(2, "</asset>");
  line(2, "<library_effects>");
  // The ids form a chain: triangles name a symbol, the scene binds that symbol to a material, and
  // the material points to its effect. A change in one place has to be made in all of them.
  for (const Material& m : kMaterials) {
    line(4, std::string(R"(<effect id=")") + m.fx + R"("><profile_COMMON><technique sid="t"><lambert>)");
    line(6, std::string("<diffuse><color>") + m.rgb + " 1</color></diffuse>");
    line(4, "</lambert></technique></profile_COMMON></effect>");
  }
  line(2, "</library_effects>");
  line(2, "<library_materials>");
  for (const Material& m : kMaterials)
    line(4, std::string(R"(<material id=")") + m.mat + R"("><instance_effect url="#)" + m.fx + R"("/></material>)");
  line(2, "</library_materials>");
  line(2, "<library_geometries>");
  line(4, R"(<geometry id="maquette"><mesh>)");
  line(6, R"(<source id="pos">)");
  out += std::string(8, ' ') + R"(<float_array id="pos-array" count=")";
  // The array counts single numbers, the accessor below counts vertices of three: 8 vertices give
  // 24 and 8.
  appendInt(out, (long long)positions.size());
  out += "\">";
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0)
      out += ' ';
    appendCoordinate(out, positions[i]);
  }
  out += "</float_array>\n";
  out += std::string(8, ' ') + R"(<technique_common><accessor source="#pos-array" count=")";
  appendInt(out, vertexCount());
  out += "\" stride=\"3\">\n";
  line(10, R"(<param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>)");
  line(8, "</accessor></technique_common>");
  line(6, "</source>");
  line(6, R"(<vertices id="verts"><input semantic="POSITION" source="#pos"/></vertices>)");
  for (const Material& m : kMaterials) {
    const std::vector<int>& list = this->*m.list;
    if (list.empty()) {
      out += '\n';
      continue;
    }
    out += std::string(6, ' ') + R"(<triangles material=")" + m.symbol + R"(" count=")";
    appendInt(out, (long long)(list.size() / 3));
    out += "\">\n";
    line(8, R"(<input semantic="VERTEX" source="#verts" offset="0"/>)");
    out += std::string(8, ' ') + "<p>";
    // COLLADA counts from 0, so the indexes go out unchanged, unlike in toObj.
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0)
        out += ' ';
      appendInt(out, list[i]);
    }
    out += "</p>\n";
    line(6, "</triangles>");
  }
  line(4, "</mesh></geometry>");
  line(2, "</library_geometries>");
  line(2, "<library_visual_scenes>");
  line(4, R"(<visual_scene id="scene">)");
  line(6, R"(<node id="model"><instance_geometry url="#maquette">)");
  line(8, "<bind_material><technique_common>");
  // Every material is bound, even one whose list is empty and has no triangles above.
  for (const Material& m : kMaterials)
    line(10, std::string(R"(<instance_material symbol=")") + m.symbol + R"(" target="#)" + m.mat + R"("/>)");
  line(8, "</technique_common></bind_material>");
  line(6, "</instance_geometry></node>");
  line(4, "</visual_scene>");
  line(2, "</library_visual_scenes>");
  line(2, R"(<scene><instance_visual_scene url="#scene"/></scene>)");
  line(0, "</COLLADA>");
  return out;
}

}  // namespace quarlis::app
