/*
 * Turns canvas pixels into plan metres and works out what the pointer means there: a snapped
 * drawing point, a hit item or a hover preview. hover() is the main path: it stores the modifiers,
 * converts the pixel, then lets the current tool decide whether the point goes through
 * drawStart(), drawTarget() or snapAxis(), or stays raw. Results land in the shared PlanState
 * input (hover point, guides, pending opening), while snapAngle and hoverPx stay on the object.
 * The snap helpers read the stored modifiers, so these must be current before drawStart() or
 * drawTarget() runs. Hit tests and nearestWall() change nothing and return list indices, which
 * hold only until that list changes.
 */
#include "app/plan/plan_pointer.h"

#include "app/plan/plan_dims.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

namespace {

// QPointF's == is fuzzy; a snap either moved the point or it did not.
bool same(QPointF a, QPointF b) { return a.x() == b.x() && a.y() == b.y(); }

// p in the frame of an item at `pos` turned by `a`.
QPointF itemLocal(QPointF p, QPointF pos, double a)
{
  // Rotates the offset by -a, undoing the item's turn. With a at 90 degrees, an offset of (0, 1)
  // becomes (1, 0).
  const double c = std::cos(a), s = std::sin(a), dx = p.x() - pos.x(), dy = p.y() - pos.y();
  return {c * dx + s * dy, -s * dx + c * dy};
}

bool pointing(PlanTool t) { return t != PlanTool::none && t != PlanTool::move && t != PlanTool::editWall; }

}  // namespace

double PlanPointer::scale(QSizeF size, const PlanRect& view)
{
  return PlanMapping::fit(size, view).s;
}

double PlanPointer::pxPerM() const
{
  const QSizeF size = m_st.input.canvasSize;
  // The fallback must not be zero, because alignSnap() and currentHandles() divide by this result.
  if (size.width() <= 0 || size.height() <= 0)
    return 100;
  return scale(size, m_st.bounds());
}

QPointF PlanPointer::toMeters(QPointF px) const
{
  const QSizeF size = m_st.input.canvasSize;
  if (size.width() <= 0 || size.height() <= 0)
    return {0, 0};
  return PlanMapping::fit(size, m_st.bounds()).unmap(px);
}

double PlanPointer::angleAt(QPointF px) const
{
  // About the pivot the underlay turns about, so that the cloud follows the pointer.
  const QPointF d = toMeters(px) - m_st.underlayPivot();
  // The result lies between -pi and pi, so two successive angles can differ by almost 2 pi when
  // the pointer crosses the negative x axis.
  return std::atan2(d.y(), d.x());
}

// Puts p on a horizontal, vertical or diagonal through anchor and records which in snapAngle. The
// value names the line, not the heading: leftward is also 0, and all four diagonals are 45. With
// force, the longer component wins and a tie goes horizontal.
QPointF PlanPointer::snapAxis(QPointF anchor, QPointF p, bool force)
{
  snapAngle.reset();
  const double dx = std::abs(p.x() - anchor.x()), dy = std::abs(p.y() - anchor.y());
  if (force) {
    if (dx >= dy) {
      snapAngle = 0;
      return {p.x(), anchor.y()};
    }
    snapAngle = 90;
    return {anchor.x(), p.y()};
  }
  // Within 2.5 degrees of an axis counts as on it: 4 m across tolerates about 0.17 m of rise.
  const double k = std::tan(2.5 * std::numbers::pi / 180);
  if (dy <= dx * k) {
    snapAngle = 0;
    return {p.x(), anchor.y()};
  }
  if (dx <= dy * k) {
    snapAngle = 90;
    return {anchor.x(), p.y()};
  }
  // Both legs take their mean, so offsets of 2 and 1.95 become 1.975 each. Halving k makes this
  // catch narrower than the axis one, about 1.25 degrees either side.
  if (std::abs(dx - dy) <= k * (dx + dy) / 2) {
    const double m = (dx + dy) / 2;
    snapAngle = 45;
    return {anchor.x() + (p.x() >= anchor.x() ? m : -m), anchor.y() + (p.y() >= anchor.y() ? m : -m)};
  }
  return p;
}

QPointF PlanPointer::snapPoint(QPointF p) const
{
  const auto& walls = m_st.data().walls;
  std::optional<QPointF> best;
  double bestD = 0.1;
  for (const PlanSegment& w : walls) {
    const auto ends = wallEnds(w);
    if (!ends)
      continue;
    const auto [a, b] = *ends;
    for (QPointF c : {a, b, (a + b) / 2})
      if (const double d = planDist(c, p); d < bestD) {
        bestD = d;
        best = c;
      }
  }
  // An end or midpoint within 0.1 m beats the wall line even when the line is closer, so corners
  // can be reached while the pointer slides along a wall.
  if (best)
    return *best;
  bestD = 0.08;
  for (const PlanSegment& w : walls) {
    const auto ends = wallEnds(w);
    if (!ends)
      continue;
    const auto [a, b] = *ends;
    const QPointF ab = b - a;
    const double l2 = ab.x() * ab.x() + ab.y() * ab.y();
    // Guards the division below against walls shorter than about 0.03 mm.
    if (l2 < 1e-9)
      continue;
    const double t = std::clamp(((p.x() - a.x()) * ab.x() + (p.y() - a.y()) * ab.y()) / l2, 0.0, 1.0);
    const QPointF q = a + t * ab;
    if (const double d = planDist(q, p); d < bestD) {
      bestD = d;
      best = q;
    }
  }
  return best.value_or(p);
}

QPointF PlanPointer::alignSnap(QPointF p, bool allowX, bool allowY, std::optional<QPointF> from)
{
  // Eight pixels in metres, kept within limits: 0.08 m at 100 px per metre, and never above 0.4 m
  // when zoomed far out.
  const double tol = std::clamp(8 / pxPerM(), 0.02, 0.4);
  double bestX = tol, bestY = tol;
  std::optional<QPointF> candX, candY;
  for (const PlanSegment& w : m_st.data().walls) {
    const auto ends = wallEnds(w);
    if (!ends)
      continue;
    const auto [a, b] = *ends;
    for (QPointF q : {a, b}) {
      // Ends practically at p have nothing left to align, and ends at the start of the wall being
      // drawn would pull the target back onto its own start.
      if (planDist(q, p) < 0.05 || (from && planDist(q, *from) < 0.05))
        continue;
      if (allowX && std::abs(p.x() - q.x()) < bestX) {
        bestX = std::abs(p.x() - q.x());
        candX = q;
      }
      if (allowY && std::abs(p.y() - q.y()) < bestY) {
        bestY = std::abs(p.y() - q.y());
        candY = q;
      }
    }
    // A horizontal or vertical wall offers its whole line.
    const QPointF nearer = planDist(a, p) < planDist(b, p) ? a : b;
    if (std::abs(a.y() - b.y()) < 0.02 && allowY && std::abs(p.y() - a.y()) < bestY) {
      bestY = std::abs(p.y() - a.y());
      candY = QPointF(nearer.x(), a.y());
    }
    if (std::abs(a.x() - b.x()) < 0.02 && allowX && std::abs(p.x() - a.x()) < bestX) {
      bestX = std::abs(p.x() - a.x());
      candX = QPointF(a.x(), nearer.y());
    }
  }
  if (candX)
    p.setX(candX->x());
  if (candY)
    p.setY(candY->y());
  // Built only after both coordinates are settled, so each guide finishes at the final point.
  auto& guides = m_st.input.guides;
  guides.clear();
  if (candX)
    guides.push_back({*candX, p});
  if (candY)
    guides.push_back({*candY, p});
  return p;
}

QPointF PlanPointer::drawStart(QPointF p)
{
  if (alt()) {
    m_st.input.guides.clear();
    return p;
  }
  const QPointF s = snapPoint(p);
  if (same(s, p))
    return alignSnap(p);
  m_st.input.guides.clear();
  return s;
}

QPointF PlanPointer::drawTarget(QPointF p)
{
  auto& in = m_st.input;
  if (alt() || !in.start) {
    in.guides.clear();
    snapAngle.reset();
    return p;
  }
  const QPointF a0 = *in.start;
  const QPointF a = snapAxis(a0, p, ctrl());
  const QPointF s = snapPoint(a);
  // A diagonal is not aligned further.
  if (snapAngle == 45 && same(s, a)) {
    in.guides.clear();
    return s;
  }
  // A coordinate shared with the start is locked: a vertical wall may be aligned in y only, since
  // a shift in x would tilt it.
  return alignSnap(s, std::abs(s.x() - a0.x()) >= 1e-6, std::abs(s.y() - a0.y()) >= 1e-6, a0);
}

double PlanPointer::alongWall(const PlanSegment& wall, QPointF p)
{
  const auto ends = wallEnds(wall);
  if (!ends)
    return 0;
  const auto [a, b] = *ends;
  const double len = planDist(a, b);
  if (len <= 0)
    return 0;
  // Dividing by the length, not its square, gives metres. On a wall from (0, 0) to (4, 0), p at
  // (5, 1) gives 5, clamped to 4.
  const double t = ((p.x() - a.x()) * (b.x() - a.x()) + (p.y() - a.y()) * (b.y() - a.y())) / len;
  return std::clamp(t, 0.0, len);
}

std::optional<int> PlanPointer::nearestWall(QPointF p, double maxDist) const
{
  std::optional<int> best;
  double bestD = maxDist;
  const auto& walls = m_st.data().walls;
  for (size_t i = 0; i < walls.size(); ++i)
    if (const double d = distToSeg(p, walls[i]); d < bestD) {
      bestD = d;
      best = int(i);
    }
  return best;
}

std::optional<int> PlanPointer::hitOpening(QPointF p) const
{
  const auto& openings = m_st.items().openings;
  for (size_t i = 0; i < openings.size(); ++i) {
    const Opening& o = openings[i];
    // The first opening within 0.25 m wins, even if a later one is nearer.
    if (distToSeg(p, {o.a.x(), o.a.y(), o.b.x(), o.b.y()}) < 0.25)
      return int(i);
  }
  return std::nullopt;
}

std::optional<int> PlanPointer::hitSymbol(QPointF p) const
{
  const auto& symbols = m_st.items().symbols;
  // Searched from the back, so where symbols overlap the last in the list is hit.
  for (int i = int(symbols.size()) - 1; i >= 0; --i) {
    const PlanSymbol& s = symbols[size_t(i)];
    const QPointF uv = itemLocal(p, s.pos, s.a);
    if (std::abs(uv.x()) <= s.w / 2 + 0.06 && std::abs(uv.y()) <= s.h / 2 + 0.06)
      return i;
  }
  return std::nullopt;
}

std::optional<int> PlanPointer::hitStairs(QPointF p) const
{
  const auto& stairs = m_st.items().stairs;
  for (int i = int(stairs.size()) - 1; i >= 0; --i) {
    const PlanStairs& s = stairs[size_t(i)];
    const QPointF uv = itemLocal(p, s.pos, s.a);
    const double u = uv.x(), v = uv.y();
    bool hit;
    if (s.k == "helico") {
      // The circle's centre lies w / 2 along v, so pos sits on its rim rather than in the middle.
      hit = std::hypot(u, v - s.w / 2) <= s.w / 2 + 0.06;
    } else {
      const bool quarter = s.k == "quart";
      const double e = quarter ? 1.2 * s.w : 0;
      // The part before the turn counts as at least 0.3 m. With w 0.9, a length of 3 stays 3, but
      // a length of 1 is tested as 1.2.
      const double t = quarter ? std::max(s.l - s.w, 0.3) + s.w : s.l;
      hit = u >= -s.w / 2 - 0.06 && u <= s.w / 2 + e + 0.06 && v >= -0.06 && v <= t + 0.06;
    }
    if (hit)
      return i;
  }
  return std::nullopt;
}

std::optional<PlanHandles> PlanPointer::currentHandles() const
{
  const PlanInput& in = m_st.input;
  const PlanItems& items = m_st.items();
  const double d = 30 / pxPerM();
  // The index is checked against the list because a selection may outlast its item; a valid symbol
  // takes precedence over stairs.
  if (in.selSymbol && *in.selSymbol >= 0 && size_t(*in.selSymbol) < items.symbols.size()) {
    const PlanSymbol& s = items.symbols[size_t(*in.selSymbol)];
    return planSelectionHandles(s.pos, {-s.w / 2, -s.h / 2, s.w / 2, s.h / 2}, s.a, d);
  }
  if (in.selStairs && *in.selStairs >= 0 && size_t(*in.selStairs) < items.stairs.size()) {
    const PlanStairs& s = items.stairs[size_t(*in.selStairs)];
    return planSelectionHandles(s.pos, planStairsBBox(s), s.a, d);
  }
  return std::nullopt;
}

bool PlanPointer::hover(QPointF px, Qt::KeyboardModifiers mods)
{
  m_mods = mods;
  PlanInput& in = m_st.input;
  const bool placing = in.placingSymbol || in.placingStairs;
  if (!pointing(in.tool) && !placing && !in.start && !in.pendingMeasure && !in.eraseStroke)
    return false;
  const QPointF p = toMeters(px);
  if (pointing(in.tool))
    hoverPx = px;
  // Only the draw branch below refreshes the guides, so other tools must drop old ones here.
  if (in.tool != PlanTool::draw)
    in.guides.clear();
  if (in.pendingOpening && (in.tool == PlanTool::door || in.tool == PlanTool::window)) {
    const auto& walls = m_st.data().walls;
    const int w = in.pendingOpening->wall;
    if (w >= 0 && size_t(w) < walls.size())
      if (const auto ends = wallEnds(walls[size_t(w)])) {
        const auto [a, b] = *ends;
        const double len = planDist(a, b);
        // A wall of no length gives a zero direction, which leaves anchor and preview both on its
        // first end instead of dividing by zero.
        const QPointF dir = len > 0 ? (b - a) / len : QPointF();
        in.pendingOpening->anchor = a + dir * in.pendingOpening->along;
        in.pendingOpening->preview = a + dir * alongWall(walls[size_t(w)], p);
      }
  }
  // Placing an item takes precedence over the tool and uses the unsnapped point.
  if (placing) {
    in.hover = p;
    return true;
  }
  if (in.eraseStroke && in.tool == PlanTool::eraseCloud)
    in.hover = p;
  else if (in.tool == PlanTool::draw)
    in.hover = in.start ? drawTarget(p) : drawStart(p);
  else if (in.tool == PlanTool::measure && in.start)
    in.hover = ctrl() ? snapAxis(*in.start, p, true) : p;
  else if (in.start || in.pendingMeasure)
    in.hover = p;
  return true;
}

void PlanPointer::exit()
{
  // Only the pixel position is forgotten; the hover point and guides in the shared input stay.
  hoverPx.reset();
}

}  // namespace quarlis::app
