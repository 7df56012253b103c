/*
 * Turns the line work of a plan into rooms: segments are rasterised on a grid, free cells are
 * flood-filled into regions, and regions that qualify are traced, simplified and moved out to the
 * wall faces. recomputeRooms drives the whole path, while labelRoomGrid and roomBoundary expose
 * single stages built on the same helpers. The label array ties the stages together: fill writes
 * it, and the tracer reads it to tell a region from its surroundings. Cells are indexed as row *
 * columns + column throughout. No state outlives a call.
 */
#include "app/plan/plan_rooms.h"

#include "app/plan/plan_dims.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace quarlis::app {

namespace {

constexpr double kCell = RoomGrid::cell;
// Wide enough that a free ring remains around the line work after the barrier grows by one cell,
// so the outside reaches the grid's border.
constexpr double kMargin = 0.18;  // three cells
// Also keeps each cell index well within int32_t, which the stack and the cell lists rely on.
constexpr double kMaxCells = 8'000'000;

bool finite(const std::array<double, 4>& s)
{
  return std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]) && std::isfinite(s[3]);
}

// Steps 3 to 6: grid, barrier, dilation, labelling. With `roomCells`, the
// cells of every region that becomes a room, in index order, by label.
std::optional<RoomGrid> fill(const std::vector<std::array<double, 4>>& segments,
                             std::vector<std::vector<int32_t>>* roomCells)
{
  const double inf = std::numeric_limits<double>::infinity();
  double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
  for (const auto& s : segments) {
    minX = std::min({minX, s[0], s[2]});
    maxX = std::max({maxX, s[0], s[2]});
    minY = std::min({minY, s[1], s[3]});
    maxY = std::max({maxY, s[1], s[3]});
  }
  RoomGrid g;
  g.x0 = minX - kMargin;
  g.y0 = minY - kMargin;
  // Sized in doubles: a stray segment kilometres away must be refused
  // before anything is converted or allocated.
  const double columns = std::floor((maxX + kMargin - g.x0) / kCell) + 1;
  const double rows = std::floor((maxY + kMargin - g.y0) / kCell) + 1;
  // Written as negated comparisons so that a NaN size is refused too. A lone vertical wall still
  // gets six or seven columns from the two margins and passes.
  if (!(columns >= 5 && rows >= 5) || !(columns * rows <= kMaxCells))
    return std::nullopt;
  g.columns = int(columns);
  g.rows = int(rows);
  const int w = g.columns, h = g.rows;
  const size_t total = size_t(w) * size_t(h);

  // Samples at most half a cell apart mark the cells a segment crosses.
  std::vector<uint8_t> barrier(total, 0);
  for (const auto& s : segments) {
    const double dx = s[2] - s[0], dy = s[3] - s[1];
    // At least one step, so a zero-length segment marks its cell and nothing divides by zero. A 4
    // m wall gets 133 steps, 134 samples. Spacing stays under one cell, so successive samples fall
    // in the same or touching cells.
    const int64_t n = std::max<int64_t>(1, int64_t(std::floor(std::hypot(dx, dy) / 0.03)));
    for (int64_t k = 0; k <= n; ++k) {
      const double x = s[0] + dx * double(k) / double(n), y = s[1] + dy * double(k) / double(n);
      const double c = std::floor((x - g.x0) / kCell), r = std::floor((y - g.y0) / kCell);
      // Tested while still doubles, because converting a negative or huge value to size_t would be
      // undefined.
      if (c >= 0 && c < w && r >= 0 && r < h)
        barrier[size_t(r) * size_t(w) + size_t(c)] = 1;
    }
  }

  // Only barrier cells spread, by one cell.
  std::vector<uint8_t> closed = barrier;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // Reads the untouched copy; testing `closed` here would let the growth feed on itself and
      // flood the grid. Two free cells between barrier cells close up, while three leave one free.
      if (!barrier[size_t(r) * size_t(w) + size_t(c)])
        continue;
      for (int rr = std::max(0, r - 1); rr <= std::min(h - 1, r + 1); ++rr)
        for (int cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); ++cc)
          closed[size_t(rr) * size_t(w) + size_t(cc)] = 1;
    }
  // Freed before the labels are allocated, which take four times as much memory.
  barrier.clear();
  barrier.shrink_to_fit();

  g.labels.assign(total, 0);
  std::vector<int32_t> stack, cells;
  int32_t next = 0;
  // Scanning in index order numbers regions by their lowest cell, so label k sits at regions[k -
  // 1]. Label 0 covers both barrier and unvisited cells; `closed` tells them apart.
  for (size_t start = 0; start < total; ++start) {
    if (closed[start] || g.labels[start] != 0)
      continue;
    RoomGrid::Region region;
    region.label = ++next;
    // Labelled when pushed, not when popped, so a cell enters the stack only once.
    g.labels[start] = region.label;
    stack.push_back(int32_t(start));
    cells.clear();
    while (!stack.empty()) {
      const int32_t i = stack.back();
      stack.pop_back();
      const int c = i % w, r = i / w;
      ++region.cells;
      region.colSum += c;
      region.rowSum += r;
      // A region touching the outermost cells is open to the outside, which isRoom() rejects
      // whatever its size.
      if (c == 0 || c == w - 1 || r == 0 || r == h - 1)
        region.border = true;
      if (roomCells)
        cells.push_back(i);
      const auto visit = [&](int32_t j) {
        if (!closed[size_t(j)] && g.labels[size_t(j)] == 0) {
          g.labels[size_t(j)] = region.label;
          stack.push_back(j);
        }
      };
      // The column tests stop i - 1 and i + 1 from wrapping onto a neighbouring row. Only the four
      // side neighbours connect, so a region cannot leak through a diagonal.
      if (c > 0)
        visit(i - 1);
      if (c < w - 1)
        visit(i + 1);
      if (r > 0)
        visit(i - w);
      if (r < h - 1)
        visit(i + w);
    }
    if (roomCells) {
      // Added for every region, left empty for those that are not rooms, so that roomCells and
      // regions share their indices.
      roomCells->emplace_back();
      if (region.isRoom()) {
        // The flood visits cells in stack order, but the tracer's edge order depends on index
        // order; sorting gives the same outline as roomBoundary's scan.
        std::sort(cells.begin(), cells.end());
        roomCells->back() = cells;
      }
    }
    g.regions.push_back(region);
  }
  return g;
}

// Step 7 over the region's cells in index order.
PlanPolyline boundaryOfCells(const std::vector<int32_t>& cells, int32_t label, const std::vector<int32_t>& labels,
                             int columns, int rows, double x0, double y0)
{
  // One cell side facing out of the region, directed between two corner ids.
  struct Edge {
    int64_t from, to;
    bool visited;
  };
  std::vector<Edge> edges;
  std::unordered_map<int64_t, size_t> byStart;
  // A row has one more corner than cells. With 10 columns the stride is 11, so corner (3, 2) is id
  // 25, and 25 % 11 and 25 / 11 give back 3 and 2.
  const int64_t stride = int64_t(columns) + 1;
  const auto corner = [stride](int64_t c, int64_t r) { return r * stride + c; };
  const auto add = [&](int64_t from, int64_t to) {
    // Two cells of the region meeting only at a corner each start an edge there, yet the map holds
    // one entry per corner.
    const auto [it, fresh] = byStart.try_emplace(from, edges.size());
    if (fresh)
      edges.push_back({from, to, false});
    else
      edges[it->second].to = to;  // the later edge wins, the corner keeps its place
  };
  // Beyond the grid counts as another region, and those tests come first so that labels are never
  // read out of range.
  const auto other = [&](int c, int r) {
    return c < 0 || c >= columns || r < 0 || r >= rows || labels[size_t(r) * size_t(columns) + size_t(c)] != label;
  };
  for (const int32_t i : cells) {
    const int c = i % columns, r = i / columns;
    // The four sides run round the cell with the region on their left: outer loops come out
    // counterclockwise, loops around holes clockwise.
    if (other(c + 1, r))
      add(corner(c + 1, r), corner(c + 1, r + 1));
    if (other(c, r + 1))
      add(corner(c + 1, r + 1), corner(c, r + 1));
    if (other(c - 1, r))
      add(corner(c, r + 1), corner(c, r));
    if (other(c, r - 1))
      add(corner(c, r), corner(c + 1, r));
  }

  PlanPolyline best;
  // Loops around pillars or inner walls are traced too; the outer one encloses the most area, so
  // the largest is kept.
  double bestArea = 0;
  for (const Edge& first : edges) {
    if (first.visited)
      continue;
    std::vector<int64_t> walk;
    int64_t at = first.from;
    while (true) {
      const auto it = byStart.find(at);
      // The walk ends on coming back to a visited edge, normally its own start, so the first
      // corner is not repeated at the end.
      if (it == byStart.end() || edges[it->second].visited)
        break;
      Edge& e = edges[it->second];
      e.visited = true;
      walk.push_back(at);
      at = e.to;
    }
    if (walk.size() < 3)
      continue;
    PlanPolyline poly;
    poly.reserve(walk.size());
    for (int64_t id : walk)
      poly.emplace_back(x0 + kCell * double(id % stride), y0 + kCell * double(id / stride));
    double twice = 0;
    for (size_t k = 0; k < poly.size(); ++k) {
      const QPointF& p = poly[k];
      const QPointF& q = poly[(k + 1) % poly.size()];
      twice += p.x() * q.y() - q.x() * p.y();
    }
    const double a = std::abs(twice) / 2;
    if (a > bestArea) {
      bestArea = a;
      best = std::move(poly);
    }
  }
  return best;
}

}  // namespace

std::vector<std::array<double, 4>> roomSegments(const std::vector<PlanSegment>& walls,
                                                const std::vector<PlanSegment>& doors,
                                                const std::vector<PlanArc>& arcs, const std::vector<Opening>& openings)
{
  std::vector<std::array<double, 4>> out;
  const auto add = [&out](std::array<double, 4> s) {
    if (finite(s))
      out.push_back(s);
  };
  // Only the four coordinates matter here; a wall's thickness comes in later, when the outline is
  // moved to the faces.
  for (const auto* list : {&walls, &doors})
    for (const PlanSegment& s : *list)
      if (s.size() >= 4)
        add({s[0], s[1], s[2], s[3]});
  for (const PlanArc& arc : arcs) {
    const PlanPolyline p = arc.sampled();
    // Comparing k + 1 with the size, rather than k with size - 1, avoids unsigned wrap-around when
    // the sampling is empty.
    for (size_t k = 0; k + 1 < p.size(); ++k)
      add({p[k].x(), p[k].y(), p[k + 1].x(), p[k + 1].y()});
  }
  for (const Opening& o : openings)
    add({o.a.x(), o.a.y(), o.b.x(), o.b.y()});
  return out;
}

std::optional<RoomGrid> labelRoomGrid(const std::vector<std::array<double, 4>>& segments)
{
  if (segments.empty())
    return std::nullopt;
  // No cell lists are collected; a caller wanting an outline goes through roomBoundary, which
  // scans the labels again.
  return fill(segments, nullptr);
}

PlanPolyline roomBoundary(int32_t label, const std::vector<int32_t>& labels, int columns, int rows, double x0,
                          double y0)
{
  std::vector<int32_t> cells;
  for (size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label)
      cells.push_back(int32_t(i));
  return boundaryOfCells(cells, label, labels, columns, rows, x0, y0);
}

// With a stack of spans instead of recursion: an outline of thousands of
// corners never runs deep on the interface thread, and no sub-chain is copied.
PlanPolyline simplifyChain(const PlanPolyline& chain, double tolerance, double shortSpan)
{
  const size_t n = chain.size();
  if (n < 3)
    return chain;
  // Flags rather than a growing list, so the result follows the chain's order whatever order the
  // spans are handled in.
  std::vector<uint8_t> keep(n, 0);
  keep.front() = keep.back() = 1;
  std::vector<std::pair<size_t, size_t>> spans{{0, n - 1}};
  while (!spans.empty()) {
    const auto [first, last] = spans.back();
    spans.pop_back();
    if (last - first < 2)
      continue;
    const QPointF f = chain[first], e = chain[last];
    const QPointF fe = e - f;
    const double l = std::hypot(fe.x(), fe.y());
    // Below any distance, so the first inner point is always taken and later ties do not replace
    // it.
    double far = -1;
    size_t split = first + 1;
    for (size_t k = first + 1; k < last; ++k) {
      const QPointF p = chain[k];
      // The cross product over the span's length is the distance to its line; nearly coincident
      // ends give no usable line and would divide by almost zero.
      const double d = l < shortSpan ? std::hypot(p.x() - f.x(), p.y() - f.y())
                                     : std::abs((p.x() - f.x()) * fe.y() - (p.y() - f.y()) * fe.x()) / l;
      if (d > far) {
        far = d;
        split = k;
      }
    }
    if (far <= tolerance)
      continue;
    keep[split] = 1;
    // Both halves share the split point, and each is shorter than its parent, so the loop ends.
    spans.emplace_back(split, last);
    spans.emplace_back(first, split);
  }
  PlanPolyline out;
  for (size_t k = 0; k < n; ++k)
    if (keep[k])
      out.push_back(chain[k]);
  return out;
}

PlanPolyline simplifyOutline(const PlanPolyline& points)
{
  const size_t n = points.size();
  if (n <= 4)
    return points;
  // A closed outline has no ends to hold fixed, so its leftmost and rightmost points serve as them
  // and cut it into two chains.
  size_t lo = 0, hi = 0;
  for (size_t k = 1; k < n; ++k) {
    if (points[k].x() < points[lo].x())
      lo = k;
    if (points[k].x() > points[hi].x())
      hi = k;
  }
  if (lo > hi)
    std::swap(lo, hi);
  // Each chain needs a point between its ends; otherwise the outline is returned unchanged.
  if (hi - lo < 2 || n - (hi - lo) < 2)
    return points;
  const PlanPolyline first = simplifyChain(PlanPolyline(points.begin() + long(lo), points.begin() + long(hi) + 1), 0.12, 1e-6);
  // The second chain runs over the end of the list back to lo. With 10 points, lo 2 and hi 6, the
  // first chain is 2 to 6 and this one 6 to 9, then 0 to 2.
  PlanPolyline wrap(points.begin() + long(hi), points.end());
  wrap.insert(wrap.end(), points.begin(), points.begin() + long(lo) + 1);
  const PlanPolyline second = simplifyChain(wrap, 0.12, 1e-6);
  // Each chain's last point is the other's first, so it is dropped from both.
  PlanPolyline out(first.begin(), first.end() - 1);
  out.insert(out.end(), second.begin(), second.end() - 1);
  return out.size() < 3 ? points : out;
}

namespace {

// Signed: positive for a counterclockwise outline, zero for an empty one.
double shoelace(const PlanPolyline& p)
{
  double twice = 0;
  for (size_t k = 0; k < p.size(); ++k)
    twice += p[k].x() * p[(k + 1) % p.size()].y() - p[(k + 1) % p.size()].x() * p[k].y();
  return twice / 2;
}


// A line the room stops at, with the half thickness of its wall.
struct Face {
  QPointF a, b;
  double half;
};

// A line through `p` along the unit `d`.
struct Line {
  QPointF p, d;
};

bool finitePoints(QPointF a, QPointF b)
{
  return std::isfinite(a.x()) && std::isfinite(a.y()) && std::isfinite(b.x()) && std::isfinite(b.y());
}

// The lines the room stops at: a wall of five numbers is a centre line, of
// four a face; a door gap or an opening lies on its wall's line.
std::vector<Face> roomFaces(const std::vector<PlanSegment>& walls, const std::vector<PlanSegment>& doors,
                            const std::vector<Opening>& openings)
{
  std::vector<Face> faces;
  // A missing, non-finite or non-positive thickness counts as zero, so the wall's own line is
  // taken as the face.
  for (const PlanSegment& w : walls)
    if (const auto e = wallEnds(w); e && finitePoints(e->first, e->second))
      faces.push_back({e->first, e->second, w.size() >= 5 && std::isfinite(w[4]) && w[4] > 0 ? w[4] / 2 : 0.0});
  auto across = [&](QPointF a, QPointF b) {
    if (!finitePoints(a, b))
      return;
    // A gap has no thickness of its own and borrows it from the wall nearest its midpoint, if one
    // lies within 0.35 m; otherwise it gets zero.
    const QPointF mid = (a + b) / 2;
    double half = 0, best = 0.35;
    for (const PlanSegment& w : walls)
      if (const double d = distToSeg(mid, w); d < best)
        best = d, half = w.size() >= 5 && w[4] > 0 ? w[4] / 2 : 0.0;
    faces.push_back({a, b, half});
  };
  for (const PlanSegment& d : doors)
    if (const auto e = wallEnds(d))
      across(e->first, e->second);
  for (const Opening& o : openings)
    across(o.a, o.b);
  return faces;
}

// Each outline edge's line: the face it stops short of, else its own.
std::vector<Line> edgeLines(const PlanPolyline& poly, const std::vector<Face>& faces, double side)
{
  // lines[i] belongs to the edge from poly[i] to the next point, and cornersOf depends on that
  // pairing.
  const size_t n = poly.size();
  std::vector<Line> lines(n);
  for (size_t i = 0; i < n; ++i) {
    const QPointF a = poly[i], b = poly[(i + 1) % n], v = b - a;
    const double len = std::hypot(v.x(), v.y());
    lines[i] = {a, len > 0 ? v / len : QPointF(1, 0)};
    // Edges this short, such as steps left by the grid, keep their own line.
    if (len < 0.2)
      continue;
    // `out` points away from the room: on the bottom edge of a counterclockwise outline u is (1,
    // 0), side is 1 and out is (0, -1).
    const QPointF u = v / len, out(side * u.y(), -side * u.x()), mid = (a + b) / 2;
    // The nearest parallel line beyond the edge along at least a third of it
    // (or all of a door gap): the grid stops a barrier cell and a dilation
    // short of it.
    double bestLine = 0.35;
    std::optional<Line> face;
    for (const Face& f : faces) {
      const QPointF w = f.b - f.a;
      const double wl = std::hypot(w.x(), w.y());
      // The cross product over the length is the sine of the angle between them, so faces leaning
      // more than about five degrees are passed over, whichever way they run.
      if (wl < 1e-9 || std::abs(u.x() * w.y() - u.y() * w.x()) / wl > 0.0872)
        continue;
      const double off = planDot(f.a - mid, out), off2 = planDot(f.b - mid, out);
      const double line = (off + off2) / 2;
      // A face may lie up to 2 cm inside the edge; beyond it, only one nearer than the best so far
      // counts, so the first of equals wins.
      if (line < -0.02 || line >= bestLine)
        continue;
      // Positions along the edge, measured from its middle. For a 3 m edge and a face from -1 to
      // 4, the overlap is 1.5 - (-1) = 2.5 m; it turns negative when they lie apart.
      const double t0 = planDot(f.a - mid, u), t1 = planDot(f.b - mid, u);
      const double overlap = std::min(std::max(t0, t1), len / 2) - std::max(std::min(t0, t1), -len / 2);
      if (overlap < std::min(len / 3, wl * 0.9))
        continue;
      // The face itself, along its wall rather than along the grid's
      // staircase, which may lean by a cell.
      const QPointF dir = planDot(w, u) >= 0 ? w / wl : -w / wl;
      // The normal pointing back into the room. A wall on y = 0 that is 0.2 m thick, below the
      // room, gives the line y = 0.1.
      const QPointF toRoom = planDot(QPointF(-dir.y(), dir.x()), out) > 0 ? QPointF(dir.y(), -dir.x()) : QPointF(-dir.y(), dir.x());
      bestLine = line, face = Line{f.a + toRoom * f.half, dir};
    }
    if (face)
      lines[i] = *face;
  }
  return lines;
}

// The outline's corners where consecutive lines meet.
PlanPolyline cornersOf(const PlanPolyline& poly, const std::vector<Line>& lines)
{
  const size_t n = poly.size();
  PlanPolyline out(n);
  for (size_t i = 0; i < n; ++i) {
    // Corner i lies between edge i - 1 and edge i; adding n first keeps the unsigned index from
    // wrapping at 0.
    const Line &p = lines[(i + n - 1) % n], &q = lines[i];
    const double cr = p.d.x() * q.d.y() - p.d.y() * q.d.x();
    // Both directions are units, so this is the sine of their angle; lines this close to parallel
    // would meet far from the room.
    if (std::abs(cr) < 0.2) {
      // Nearly parallel: the corner on each line, halfway between.
      const QPointF v = poly[i];
      const QPointF a = p.p + p.d * planDot(v - p.p, p.d), b = q.p + q.d * planDot(v - q.p, q.d);
      out[i] = (a + b) / 2;
      continue;
    }
    // The distance along p to the crossing. With p through (0, 0.1) along x and q through (3.9, 0)
    // along y, t is 3.9 and the corner (3.9, 0.1).
    const double t = ((q.p.x() - p.p.x()) * q.d.y() - (q.p.y() - p.p.y()) * q.d.x()) / cr;
    out[i] = p.p + p.d * t;
  }
  return out;
}

// Without the points left on a straight run by the moves.
void dropStraightPoints(PlanPolyline& out)
{
  // An erased point changes its neighbours' straight runs, so the scan restarts after each one. A
  // triangle is never reduced further.
  for (bool changed = true; changed && out.size() > 3;) {
    changed = false;
    for (size_t i = 0; i < out.size() && out.size() > 3; ++i) {
      const QPointF a = out[(i + out.size() - 1) % out.size()], v = out[i], b = out[(i + 1) % out.size()];
      const double l = planDist(a, b);
      // When the two neighbours coincide there is no line to measure from, so the distance to
      // their shared point decides.
      const double off = l > 1e-9 ? std::abs(measureOffset(a, b, v)) : planDist(a, v);
      if (off < 0.01) {
        out.erase(out.begin() + std::ptrdiff_t(i));
        changed = true;
        break;
      }
    }
  }
}

}  // namespace

PlanPolyline roomOnFaces(const PlanPolyline& poly, const std::vector<PlanSegment>& walls,
                         const std::vector<PlanSegment>& doors, const std::vector<Opening>& openings)
{
  const size_t n = poly.size();
  const double area = shoelace(poly);
  // Without area there is no orientation, and so no outward side to look for faces on.
  if (n < 3 || area == 0)
    return poly;
  const double side = area > 0 ? 1 : -1;  // outward is right of a counter-clockwise edge
  PlanPolyline out = cornersOf(poly, edgeLines(poly, roomFaces(walls, doors, openings), side));
  // The product with the old area is positive only if the orientation survived. An outline of 10
  // m² may grow to 16 m² at most.
  const double moved = shoelace(out);
  // Turned inside out, or grown by more than a rim of walls: not to trust.
  if (!(moved * area > 0) || std::abs(moved) > 1.5 * std::abs(area) + 1)
    return poly;
  dropStraightPoints(out);
  return out;
}

std::optional<std::vector<PlanRoom>> recomputeRooms(const std::vector<PlanSegment>& walls,
                                                    const std::vector<PlanSegment>& doors,
                                                    const std::vector<PlanArc>& arcs,
                                                    const std::vector<Opening>& openings,
                                                    const std::vector<PlanRoom>& previous)
{
  const auto segments = roomSegments(walls, doors, arcs, openings);
  // An empty list, unlike nullopt, is a real result: with no line work left, the earlier rooms go
  // too.
  if (segments.empty())
    return std::vector<PlanRoom>{};
  std::vector<std::vector<int32_t>> roomCells;
  const auto grid = fill(segments, &roomCells);
  if (!grid)
    return std::nullopt;

  std::vector<PlanRoom> rooms;
  for (size_t k = 0; k < grid->regions.size(); ++k) {
    const RoomGrid::Region& region = grid->regions[k];
    // At 0.0036 m² a cell, 278 cells (1.0008 m²) is the smallest region that passes.
    if (!region.isRoom())
      continue;
    PlanRoom room;
    // A first value from the cell count, replaced below once the outline has at least three
    // points. The centre keeps its value from the cells.
    room.area = double(region.cells) * kCell * kCell;
    room.cx = grid->x0 + kCell * (double(region.colSum) / double(region.cells));
    room.cy = grid->y0 + kCell * (double(region.rowSum) / double(region.cells));
    room.poly = simplifyOutline(
        boundaryOfCells(roomCells[k], region.label, grid->labels, grid->columns, grid->rows, grid->x0, grid->y0));
    // The grid stops short of the walls; the room reaches their inner faces,
    // and its area is the one between them.
    room.poly = roomOnFaces(room.poly, walls, doors, openings);
    if (room.poly.size() >= 3)
      room.area = std::abs(shoelace(room.poly));
    rooms.push_back(std::move(room));
  }

  // Earlier rooms the grid no longer closes (open on one side) stay while
  // they overlap nothing found and their outline mostly follows walls.
  for (const PlanRoom& old : previous) {
    if (old.poly.size() < 3)
      continue;
    bool overlaps = false;
    // `rooms` already includes earlier rooms kept by this loop, so of two that overlap the first
    // in `previous` wins. Overlap here means that either centre lies in the other's outline.
    for (const PlanRoom& room : rooms)
      if (planPointDansPoly({old.cx, old.cy}, room.poly) || planPointDansPoly({room.cx, room.cy}, old.poly)) {
        overlaps = true;
        break;
      }
    if (overlaps)
      continue;
    // Counts outline corners within 0.3 m of a wall, each at most once thanks to the break; door
    // gaps and openings do not count.
    size_t near = 0;
    for (QPointF p : old.poly)
      for (const PlanSegment& wall : walls)
        if (distToSeg(p, wall) < 0.3) {
          ++near;
          break;
        }
    // At least half the corners, doubled to avoid integer division: 2 of 4 is enough, 1 of 3 is
    // not.
    if (2 * near >= old.poly.size())
      rooms.push_back(old);
  }
  // Stable, so rooms of equal area keep their order: detected ones by label, then the earlier
  // ones.
  std::stable_sort(rooms.begin(), rooms.end(), [](const PlanRoom& a, const PlanRoom& b) { return a.area > b.area; });
  return rooms;
}

}  // namespace quarlis::app
