// The press-drag-release edits of the plan canvas. Each drag takes at most
// one undo step; those that may end as a mere click take it only once the
// pointer has really moved.
#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_pointer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

namespace {

// Turns a press, the moves after it and the release into edits of the plan. dragStart() picks a
// target from the tool and what lies under the pointer and records it in `drag`; dragMove()
// chooses its branch by which of those fields are set, and dragEnd() clears them and recomputes
// the rooms where walls have changed. Wall and handle drags compute each step from a copy taken at
// the press, so errors do not build up, whereas moving or turning the whole plan adds up small
// steps from the last pointer position.
double angleOf(QPointF v) { return std::atan2(v.y(), v.x()); }
// Turns v counter-clockwise by `a` radians, with y up: (1, 0) by pi/2 gives (0, 1). Called with an
// item's negated angle, it brings a plan offset into that item's own axes.
QPointF turned(QPointF v, double a)
{
  const double c = std::cos(a), s = std::sin(a);
  return {c * v.x() - s * v.y(), s * v.x() + c * v.y()};
}

// Indexes are kept from one pointer event to the next, so they are checked against the list as it
// stands now. The sign test comes before the cast, which would turn -1 into a huge size_t.
template <typename T>
bool inside(const std::optional<int>& i, const std::vector<T>& list)
{
  return i && *i >= 0 && size_t(*i) < list.size();
}

// A wall's ends, length and direction; none for a wall of no length, which
// drags leave alone.
struct Span {
  QPointF a, b, dir;
  double len;
};
std::optional<Span> spanOf(const PlanSegment& wall)
{
  const auto ends = wallEnds(wall);
  if (!ends)
    return std::nullopt;
  const auto [a, b] = *ends;
  const double len = planDist(a, b);
  // The direction is divided by the length, so the tiny lengths must be refused first.
  if (len < 1e-6)
    return std::nullopt;
  return Span{a, b, (b - a) / len, len};
}

// A fifth number is the thickness, not a coordinate, and stays as it is.
void moveSegment(PlanSegment& s, QPointF d)
{
  if (s.size() < 4)
    return;
  s[0] += d.x(), s[1] += d.y(), s[2] += d.x(), s[3] += d.y();
}

}  // namespace

// True from the press on, even while a wall or handle has not yet moved far enough to count as an
// edit.
bool PlanPointer::dragging() const
{
  return drag.opening || drag.label || drag.symbol || drag.stairs || drag.wallIndex || drag.handleKey ||
         drag.translating || drag.rotating;
}

// With the move tool the first hit wins: whole plan, opening, label, handle, symbol, stairs.
// Handles are tried before symbols and stairs, so one lying over an item's body can still be
// grabbed. A press on nothing clears the selection.
void PlanPointer::dragStart(QPointF px)
{
  PlanInput& in = m_st.input;
  PlanItems& items = m_st.items();
  const auto& walls = m_st.data().walls;
  if (in.tool == PlanTool::alignWall) {
    m_st.pushUndo();
    drag.rotLast = angleAt(px);
    drag.rotTotal = 0;
    drag.rotating = true;
  } else if (in.tool == PlanTool::editWall) {
    const QPointF p = toMeters(px);
    std::optional<int> index, end;
    double best = 0.22;
    // Wall ends are tried first: an end within 0.22 m wins even if the pointer is nearer to
    // another wall's body. `best` shrinks with every hit, so the nearest end is kept.
    for (size_t i = 0; i < walls.size(); ++i)
      if (const auto ends = wallEnds(walls[i]))
        for (int k = 0; k < 2; ++k)
          if (const double d = planDist(k == 0 ? ends->first : ends->second, p); d < best) {
            best = d;
            index = int(i);
            end = k;
          }
    if (!index) {
      best = INFINITY;
      for (size_t i = 0; i < walls.size(); ++i) {
        const double d = distToSeg(p, walls[i]);
        // The reach is half the thickness plus 5 cm, but at least 0.15 m and below 0.3 m. A 0.12 m
        // wall is caught within 0.15 m, a 0.4 m wall within 0.25 m.
        if (d < 0.3 && d < std::max(0.15, thicknessOf(walls[i]) / 2 + 0.05) && d < best) {
          best = d;
          index = int(i);
        }
      }
    }
    if (!index)
      return;
    drag.wallIndex = index;
    // Left empty when the body was hit; dragMove() then shifts the whole wall instead of one end.
    drag.wallEnd = end;
    drag.wallFrom = walls[size_t(*index)];
    drag.wallGrab = p;
    drag.wallMoved = false;
  } else if (in.tool == PlanTool::move) {
    const QPointF p = toMeters(px);
    if (in.moveWhole) {
      m_st.pushUndo();
      drag.translateLast = p;
      drag.translating = true;
    } else if (const auto o = hitOpening(p)) {
      m_st.pushUndo();
      drag.opening = o;
      const Opening& op = items.openings[size_t(*o)];
      // The host wall is looked up from the opening's middle, not from the pointer, and copied so
      // that the opening can slide along it even when the pointer strays from every wall.
      if (const auto w = nearestWall((op.a + op.b) / 2, 0.35))
        drag.openingWall = walls[size_t(*w)];
    } else if (const auto label = std::find_if(items.labels.begin(), items.labels.end(),
                                               [&](const RoomLabel& l) { return planDist(l.p, p) < 0.4; });
               label != items.labels.end()) {
      m_st.pushUndo();
      drag.label = int(label - items.labels.begin());
    } else if (const auto handle = [&]() -> std::optional<std::string> {
                 const auto handles = currentHandles();
                 if (!handles)
                   return std::nullopt;
                 // 14 px turned into metres, so the reach looks the same at any zoom.
                 const double reach = 14 / pxPerM();
                 for (const auto& [key, at] : handles->items)
                   if (planDist(at, p) < reach)
                     return std::string(key);
                 return std::nullopt;
               }()) {
      drag.handleKey = handle;
      drag.handleFrom = p;
      drag.handleSymbol.reset();
      drag.handleStairs.reset();
      // Exactly one copy is kept, and applyHandleDrag() uses it to tell symbol from stairs. The
      // else branch relies on currentHandles() giving handles only while one of the two is
      // selected.
      if (inside(in.selSymbol, items.symbols))
        drag.handleSymbol = items.symbols[size_t(*in.selSymbol)];
      else
        drag.handleStairs = items.stairs[size_t(*in.selStairs)];
      drag.handleMoved = false;
    } else if (const auto s = hitSymbol(p)) {
      m_st.pushUndo();
      drag.symbol = s;
      in.selSymbol = s;
      in.selStairs.reset();
    } else if (const auto s = hitStairs(p)) {
      m_st.pushUndo();
      drag.stairs = s;
      in.selStairs = s;
      in.selSymbol.reset();
    } else {
      in.selSymbol.reset();
      in.selStairs.reset();
    }
  } else {
    return;
  }
  emit m_st.changed();
}

void PlanPointer::dragMove(QPointF px)
{
  PlanItems& items = m_st.items();
  auto& walls = m_st.data().walls;
  if (drag.handleKey) {
    const QPointF p = toMeters(px);
    if (!drag.handleMoved) {
      // Under 1 cm from the press point it is still a click. Once passed, the threshold no longer
      // applies, so the handle can return to its start.
      if (planDist(p, drag.handleFrom) < 0.01)
        return;
      m_st.pushUndo();
      drag.handleMoved = true;
    }
    applyHandleDrag(p);
  } else if (drag.translating && drag.translateLast) {
    const QPointF p = toMeters(px);
    translatePlanBy(p - *drag.translateLast);
    drag.translateLast = p;
  } else if (drag.rotating && drag.rotLast) {
    const double a = angleAt(px);
    double c = a - *drag.rotLast;
    // Angles jump by a full turn at ±pi: going from 179° to -179° gives -358°, which is corrected
    // to +2°.
    if (c > std::numbers::pi)
      c -= 2 * std::numbers::pi;
    else if (c < -std::numbers::pi)
      c += 2 * std::numbers::pi;
    drag.rotLast = a;
    drag.rotTotal += c;
    m_st.rotateCloudBy(c);
    // Returns past documentChanged() below; the rooms follow at the release, in dragEnd().
    return;
  } else if (drag.wallIndex && drag.wallFrom) {
    if (!inside(drag.wallIndex, walls))
      return;
    const PlanSegment& from = *drag.wallFrom;
    const auto span = spanOf(from);
    if (!span)
      return;
    const auto [a, b, dir, len] = *span;
    const QPointF p = toMeters(px);
    QPointF na = a, nb = b;
    if (drag.wallEnd) {
      // Along the wall's line as pressed, never past 0.1 m from the fixed end.
      const bool first = *drag.wallEnd == 0;
      const QPointF fixed = first ? b : a;
      // `dir` runs from a to b, so seen from the fixed end b the first end has a negative t. On a
      // wall from x = 0 to 4, pulling the first end to x = 4.5 gives t = 0.5, held at -0.1, and
      // the end stops at 3.9. The wall can therefore never flip or vanish.
      const double t = first ? std::min(planDot(p - fixed, dir), -0.1) : std::max(planDot(p - fixed, dir), 0.1);
      (first ? na : nb) = fixed + dir * t;
    } else {
      if (!drag.wallGrab)
        return;
      // Across the wall only.
      const QPointF n(-dir.y(), dir.x());
      const double d = planDot(p - *drag.wallGrab, n);
      // Up to 2 cm is still a click. After the first real move small distances count too, so the
      // wall can be put back where it was.
      if (!drag.wallMoved && std::abs(d) <= 0.02)
        return;
      na = a + n * d, nb = b + n * d;
    }
    if (!drag.wallMoved) {
      m_st.pushUndo();
      drag.wallMoved = true;
    }
    PlanSegment wall{na.x(), na.y(), nb.x(), nb.y()};
    // A wall without a stored thickness stays without one and keeps following the default.
    if (from.size() >= 5)
      wall.push_back(from[4]);
    walls[size_t(*drag.wallIndex)] = std::move(wall);
  } else if (drag.label) {
    if (!inside(drag.label, items.labels))
      return;
    RoomLabel& l = items.labels[size_t(*drag.label)];
    l = RoomLabel{toMeters(px), l.name};
  } else if (drag.symbol) {
    if (!inside(drag.symbol, items.symbols))
      return;
    items.symbols[size_t(*drag.symbol)].pos = toMeters(px);
  } else if (drag.opening && !drag.stairs) {
    if (!inside(drag.opening, items.openings))
      return;
    const QPointF p = toMeters(px);
    // A wall within 0.3 m of the pointer becomes the new host; otherwise the last one stays.
    if (const auto w = nearestWall(p, 0.3))
      drag.openingWall = walls[size_t(*w)];
    const auto span = drag.openingWall ? spanOf(*drag.openingWall) : std::nullopt;
    if (!span)
      return;
    const auto [a, b, dir, len] = *span;
    Opening& o = items.openings[size_t(*drag.opening)];
    // Capped at half the wall so that the bounds of the clamp below never cross. A 1.2 m opening
    // on a 4 m wall keeps its middle between 0.6 and 3.4; on a 1 m wall it is held at 0.5.
    const double half = std::min(o.w / 2, len / 2);
    const double t = std::clamp(std::clamp(planDot(p - a, dir), 0.0, len), half, len - half);
    o = o.movedTo(a + dir * (t - half), a + dir * (t + half));
  } else if (drag.stairs) {
    if (!inside(drag.stairs, items.stairs))
      return;
    items.stairs[size_t(*drag.stairs)].pos = toMeters(px);
  } else {
    return;
  }
  m_st.documentChanged();
}

void PlanPointer::dragEnd()
{
  const PlanDrag ended = drag;
  // Cleared before the calls below, so whatever they trigger already sees no drag in progress.
  drag = PlanDrag{};
  if (ended.rotating) {
    // 0.0017 rad is about 0.1°, the smallest turn the message can show with its one decimal.
    if (std::abs(ended.rotTotal) > 0.0017)
      m_st.toast(l10n::tr(QStringLiteral("plan_align_done")) + QLatin1Char(' ') +
                 QString::number(std::abs(ended.rotTotal) * 180 / std::numbers::pi, 'f', 1) + QStringLiteral("°"));
    m_st.recomputeRooms();
  } else if (ended.wallIndex && ended.wallMoved) {
    m_st.recomputeRooms();
  }
  emit m_st.changed();
}

// Each step reads the copy taken at the press and writes to the live item, so repeated moves do
// not compound.
void PlanPointer::applyHandleDrag(QPointF p)
{
  const PlanInput& in = m_st.input;
  PlanItems& items = m_st.items();
  if (!drag.handleKey)
    return;
  const std::string& key = *drag.handleKey;
  const QPointF p0 = drag.handleFrom;
  const bool corner = key.size() == 2 && key[0] == 'c';
  if (inside(in.selSymbol, items.symbols) && drag.handleSymbol) {
    const PlanSymbol& s = *drag.handleSymbol;
    PlanSymbol& live = items.symbols[size_t(*in.selSymbol)];
    const QPointF uv = turned(p - s.pos, -s.a);
    if (key == "rot") {
      // Only the change of angle since the press is added, so the item does not jump when grabbed
      // off the handle's exact centre.
      live.a = s.a + angleOf(p - s.pos) - angleOf(p0 - s.pos);
    } else if (corner) {
      // Grabbed 1 m from the centre and pulled to 1.5 m, the factor is 1.5 and a 0.8 x 0.6 symbol
      // becomes 1.2 x 0.9. The 0.05 floor prevents a division by zero.
      const double f = std::clamp(planDist(p, s.pos) / std::max(planDist(p0, s.pos), 0.05), 0.2, 8.0);
      live.w = std::clamp(s.w * f, 0.1, 30.0);
      live.h = std::clamp(s.h * f, 0.1, 30.0);
    } else if (key == "e1" || key == "e3") {
      // The symbol grows on both sides of its position: a pointer 0.7 m off the axis gives a width
      // of 1.4.
      live.w = std::clamp(2 * std::abs(uv.x()), 0.1, 30.0);
    } else if (key == "e0" || key == "e2") {
      live.h = std::clamp(2 * std::abs(uv.y()), 0.1, 30.0);
    }
  } else if (inside(in.selStairs, items.stairs) && drag.handleStairs) {
    const PlanStairs& s = *drag.handleStairs;
    PlanStairs& live = items.stairs[size_t(*in.selStairs)];
    const auto [x0, y0, x1, y1] = planStairsBBox(s);
    // Stairs are not positioned by the centre of their box, so it is computed in their own axes
    // and then turned into the plan.
    const QPointF c = s.pos + turned(QPointF((x0 + x1) / 2, (y0 + y1) / 2), s.a);
    const QPointF uv = turned(p - s.pos, -s.a);
    if (key == "rot") {
      // About the box's centre.
      const double theta = angleOf(p - c) - angleOf(p0 - c);
      live.a = s.a + theta;
      // The position circles the box's centre with the turn; changing the angle alone would swing
      // the stairs around `pos`.
      live.pos = c + turned(s.pos - c, theta);
    } else if (corner) {
      const double f = std::clamp(planDist(p, c) / std::max(planDist(p0, c), 0.05), 0.2, 8.0);
      live.w = std::clamp(s.w * f, 0.4, 20.0);
      live.l = std::clamp(s.l * f, 0.5, 30.0);
      live.pos = c + (s.pos - c) * f;
    } else if (key == "e1" || key == "e3") {
      live.w = std::clamp(2 * std::abs(uv.x()), 0.4, 20.0);
    } else if (key == "e2") {
      // For "helico" this edge sets w, with a minimum of 0.6, and l stays untouched.
      if (s.k == "helico")
        live.w = std::clamp(uv.y(), 0.6, 20.0);
      else
        live.l = std::clamp(uv.y(), 0.5, 30.0);
    } else if (key == "e0" && s.k != "helico") {
      // The foot follows the pointer, the head stays.
      const double l = std::clamp(s.l - uv.y(), 0.5, 30.0);
      // With l = 4 and the pointer 1 m up, l becomes 3 and the position moves up 1, so the head
      // stays at 4. The shift uses the clamped length, so this holds at the limits too.
      live.l = l;
      live.pos = s.pos + turned(QPointF(0, s.l - l), s.a);
    }
  }
}

void PlanPointer::translatePlanBy(QPointF d)
{
  PlanData& data = m_st.data();
  PlanItems& items = m_st.items();
  // These three lists share the wall's layout of two end points first, so one helper shifts them.
  for (auto* list : {&data.walls, &data.doors, &data.carrezline})
    for (PlanSegment& s : *list)
      moveSegment(s, d);
  for (PlanArc& a : data.arcs)
    a.cx += d.x(), a.cy += d.y();
  for (PlanVelux& v : data.velux)
    v.cx += d.x(), v.cy += d.y();
  // Room names and areas stand on the centres: they move with the outlines.
  for (PlanRoom& r : data.rooms) {
    for (QPointF& q : r.poly)
      q += d;
    r.cx += d.x(), r.cy += d.y();
  }
  for (Opening& o : items.openings)
    o = o.movedTo(o.a + d, o.b + d);
  for (RoomLabel& l : items.labels)
    l = RoomLabel{l.p + d, l.name};
}

}  // namespace quarlis::app
