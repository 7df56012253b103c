/*
 * Turns the floor plan held in a PlanState into one SVG document and hands it to the export code
 * as UTF-8. An SvgWriter maps plan metres to drawing units and gathers the elements as text, one
 * per line. Each svg… helper adds one layer to that shared writer. SVG paints in document order,
 * so the call order in planSvg decides what covers what. Text that comes from the plan or the
 * translations passes through svgText before it enters the markup.
 */
#include "app/plan/plan_svg.h"

#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_figures.h"

#include <cmath>
#include <numbers>

namespace quarlis::app {

namespace {

// One decimal is fine enough for drawing coordinates: at 60 units per metre, 0.1 unit is under 2
// mm of plan.
QString f1(double v) { return fixedNumber(v, 1); }

// Degrees brought into -90 ... 90, so that a text never reads upside down
// (and never "-0.0").
double upright(double deg)
{
  // Half a turn keeps the text on the same line but flips it: 135 becomes -45. Exactly 90 and -90
  // pass unchanged. One correction is enough because callers pass atan2 results, which stay within
  // -180 ... 180.
  if (deg > 90)
    return deg - 180;
  if (deg < -90)
    return deg + 180;
  // Adding 0.0 turns a negative zero into a positive one and changes no other value.
  return deg + 0.0;
}

// Maps plan points to drawing units and collects the SVG text. The scale is 60 units per metre
// with a margin of 1 m on each side, which the sheet size in planSvg must match. Widths and radii
// don't go through X and Y, so callers multiply those by 60 themselves.
class SvgWriter {
 public:
  explicit SvgWriter(const PlanRect& b) : m_b(b) {}

  // The left edge of the bounds lands at 60: a point 2 m to its right gives (2 + 1) * 60 = 180.
  double X(double x) const { return (x - m_b.left + 1) * 60; }
  // Plan y grows upwards and SVG y downwards, so the axis is flipped: bottom, the largest y, lands
  // at 60 near the top of the sheet. Angles change sign for the same reason.
  double Y(double y) const { return (m_b.bottom - y + 1) * 60; }
  QString pt(QPointF p) const { return f1(X(p.x())) + QLatin1Char(',') + f1(Y(p.y())); }
  QString pts(const PlanPolyline& l) const
  {
    QStringList out;
    out.reserve(qsizetype(l.size()));
    for (QPointF p : l)
      out << pt(p);
    return out.join(QLatin1Char(' '));
  }
  // x1..y2 attributes of a line between two plan points.
  QString ends(QPointF a, QPointF b) const
  {
    // The arg overload with several strings replaces all markers in one pass, so a "%1" inside an
    // inserted text is not replaced again. The elements below that carry names rely on this too.
    return QStringLiteral("x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\"")
        .arg(f1(X(a.x())), f1(Y(a.y())), f1(X(b.x())), f1(Y(b.y())));
  }
  void line(const QString& element)
  {
    m_out += element;
    m_out += QLatin1Char('\n');
  }
  QString text() const { return m_out; }

 private:
  // A copy, so the writer doesn't depend on the caller's rectangle.
  PlanRect m_b;
  QString m_out;
};

// The room loop takes its index modulo 6, so that number must follow the length of this list.
const char* const palette[] = {"#E8F1FA", "#FDF2E0", "#E9F7EC", "#F6EAF5", "#FFF6D9", "#E6F4F6"};

}  // namespace

// Makes a text fit for the content of an XML element. Quotes pass through unchanged, so the result
// is meant for between tags, not for attribute values.
QString svgText(const QString& text)
{
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    // XML 1.0 doesn't allow these characters even when escaped, and one of them would make the
    // whole document unreadable to a parser. Tab, line feed and carriage return are allowed and
    // stay.
    if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || u == 0xFFFE || u == 0xFFFF)
      continue;
    if (u == '&')
      out += QStringLiteral("&amp;");
    else if (u == '<')
      out += QStringLiteral("&lt;");
    else if (u == '>')
      out += QStringLiteral("&gt;");
    else
      out += c;
  }
  return out;
}

namespace {

// Rooms: the fill widened by a stroke of its own colour, then the name of
// the first label inside and the area; the free labels after.
void svgRooms(SvgWriter& w, const PlanData& d, const PlanItems& items, bool imp)
{
  for (size_t i = 0; i < d.rooms.size(); ++i) {
    const PlanRoom& room = d.rooms[i];
    // Fewer than three points enclose no area. The room is skipped, but its index still counts, so
    // the colours of the later rooms don't shift.
    if (room.poly.size() < 3)
      continue;
    const QString colour = QString::fromLatin1(palette[i % 6]);
    w.line(QStringLiteral(R"~(<polygon points="%1" fill="%2" stroke="%2" stroke-width="18.0" stroke-linejoin="round"/>)~")
               .arg(w.pts(room.poly), colour));
    const QString name = planRoomName(room, items.labels);
    const QString x = f1(w.X(room.cx)), areaText = svgText(area(room.area, imp));
    const double y = w.Y(room.cy);
    // With a name, two lines straddle the room's centre, 9 units above and below it. Without one,
    // the area alone sits on the centre in slightly larger type.
    if (!name.isEmpty()) {
      w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="15" font-weight="bold" fill="#1F4E79" text-anchor="middle">%3</text>)~")
                 .arg(x, f1(y - 9), svgText(name)));
      w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="13" font-weight="600" fill="#1F4E79" text-anchor="middle">%3</text>)~")
                 .arg(x, f1(y + 9), areaText));
    } else {
      w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="14" font-weight="bold" fill="#1F4E79" text-anchor="middle">%3</text>)~")
                 .arg(x, f1(y), areaText));
    }
  }

  // paint-order="stroke" draws the white outline beneath the letters, which keeps the text legible
  // over lines and fills.
  for (const RoomLabel& l : items.labels)
    w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="13" font-weight="bold" fill="#14365C" text-anchor="middle" paint-order="stroke" stroke="white" stroke-width="3">%3</text>)~")
               .arg(f1(w.X(l.p.x())), f1(w.Y(l.p.y())), svgText(l.name)));
}

// Door gaps dashed, then the walls.
void svgWalls(SvgWriter& w, const PlanData& d)
{
  for (const PlanSegment& door : d.doors)
    if (const auto e = wallEnds(door))
      w.line(QStringLiteral(R"~(<line %1 stroke="#999" stroke-width="2" stroke-dasharray="5,4"/>)~")
                 .arg(w.ends(e->first, e->second)));

  // Walls: a dark outline of 1.3 units on each side around a light core.
  for (const PlanSegment& wall : d.walls) {
    const auto e = wallEnds(wall);
    if (!e)
      continue;
    // The stroke width is the real thickness to scale: 0.2 m gives 12 units.
    const double s = thicknessOf(wall) * 60;
    w.line(QStringLiteral(R"~(<line %1 stroke="#16191E" stroke-width="%2" stroke-linecap="butt"/>)~")
               .arg(w.ends(e->first, e->second), f1(s)));
    // The core is laid over the dark line, so 2.6 less width leaves 1.3 on each side: 12 gives a
    // core of 9.4. A wall of 0.05 m is 3 units wide and would leave 0.4, so it stays solid dark.
    if (s - 2.6 > 0.8)
      w.line(QStringLiteral(R"~(<line %1 stroke="#9AA0A6" stroke-width="%2" stroke-linecap="butt"/>)~")
                 .arg(w.ends(e->first, e->second), f1(s - 2.6)));
  }
}

void svgArcs(SvgWriter& w, const PlanData& d, bool imp)
{
  for (const PlanArc& arc : d.arcs) {
    w.line(QStringLiteral(R"~(<polyline points="%1" fill="none" stroke="#16191E" stroke-width="7.2" stroke-linecap="butt"/>)~")
               .arg(w.pts(arc.sampled(0.06))));
    // The radius label sits at the middle angle of the arc, 0.35 m nearer the centre than the
    // curve. For r = 2 and angles 0 to pi/2 that is 1.65 m out at 45 degrees, about (1.17, 1.17)
    // from the centre.
    const double mid = (arc.a0 + arc.a1) / 2, r = arc.r - 0.35;
    const QPointF p(arc.cx + r * std::cos(mid), arc.cy + r * std::sin(mid));
    w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="11" fill="#C0392B" text-anchor="middle" paint-order="stroke" stroke="white" stroke-width="3">R %3</text>)~")
               .arg(f1(w.X(p.x())), f1(w.Y(p.y())), svgText(cote(arc.r, imp))));
  }
}

// The Carrez line and its area at the foot of the drawing.
void svgCarrez(SvgWriter& w, const PlanData& d, bool imp, double fullHeight)
{
  // The area text depends on the line: without any segments neither is written.
  if (!d.carrezline.empty()) {
    for (const PlanSegment& seg : d.carrezline)
      if (const auto e = wallEnds(seg))
        w.line(QStringLiteral(R"~(<line %1 stroke="#E67E22" stroke-width="1.8" stroke-dasharray="5 4"/>)~")
                   .arg(w.ends(e->first, e->second)));
    w.line(QStringLiteral(R"~(<text x="12" y="%1" font-size="12" fill="#E67E22">Carrez (h ≥ 1,80 m) : %2</text>)~")
               .arg(f1(fullHeight - 26), svgText(area(d.carrez, imp))));
  }
}

void svgRoofWindows(SvgWriter& w, const PlanData& d, bool imp)
{
  for (const PlanVelux& v : d.velux) {
    const auto c = v.corners();
    w.line(QStringLiteral(R"~(<polygon points="%1" fill="none" stroke="#2D6CB5" stroke-width="1.6" stroke-dasharray="6 3"/>)~")
               .arg(w.pts({c[0], c[1], c[2], c[3]})));
    // Joins opposite corners, which draws the two diagonals of the outline.
    for (auto [i, j] : {std::pair{0, 2}, std::pair{1, 3}})
      w.line(QStringLiteral(R"~(<line %1 stroke="#2D6CB5" stroke-width="1" stroke-dasharray="4 3"/>)~")
                 .arg(w.ends(c[size_t(i)], c[size_t(j)])));
    w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="10" fill="#2D6CB5" text-anchor="middle" paint-order="stroke" stroke="white" stroke-width="3">%3</text>)~")
               .arg(f1(w.X(v.cx)), f1(w.Y(v.cy)), svgText(veluxLabel(v, imp))));
  }
}

// Symbols and stairs arrive as polylines in plan coordinates, so only the mapping and the stroke
// are decided here.
void svgSymbols(SvgWriter& w, const PlanItems& items)
{
  for (const PlanSymbol& s : items.symbols)
    for (const PlanPolyline& l : planSymbolPolylines(s))
      w.line(QStringLiteral(R"~(<polyline points="%1" fill="none" stroke="#16191E" stroke-width="1.2" stroke-linejoin="round"/>)~")
                 .arg(w.pts(l)));
  for (const PlanStairs& s : items.stairs)
    for (const PlanPolyline& l : planStairsPolylines(s))
      w.line(QStringLiteral(R"~(<polyline points="%1" fill="none" stroke="#16191E" stroke-width="1.1" stroke-linejoin="round"/>)~")
                 .arg(w.pts(l)));
}

// Must run after svgWalls, because the dark squares cover the butt ends and light cores where
// walls meet.
void svgJoints(SvgWriter& w, const PlanData& d)
{
  // Wall joints: ends closer than 0.1 m get a square after the thinner wall.
  for (size_t i = 0; i < d.walls.size(); ++i) {
    const auto ei = wallEnds(d.walls[i]);
    if (!ei)
      continue;
    // Starting at i + 1 compares each pair of walls once and never a wall with itself.
    for (size_t j = i + 1; j < d.walls.size(); ++j) {
      const auto ej = wallEnds(d.walls[j]);
      if (!ej)
        continue;
      // The thinner wall sets the size so that the square doesn't stick out beyond it. Walls of
      // 0.2 m and 0.1 m give a square of 6 units, centred on the end of wall i.
      const double s = std::min(thicknessOf(d.walls[i]), thicknessOf(d.walls[j])) * 60;
      for (QPointF p : {ei->first, ei->second})
        for (QPointF q : {ej->first, ej->second})
          if (std::hypot(p.x() - q.x(), p.y() - q.y()) < 0.1)
            w.line(QStringLiteral(R"~(<rect x="%1" y="%2" width="%3" height="%3" fill="#16191E"/>)~")
                       .arg(f1(w.X(p.x()) - s / 2), f1(w.Y(p.y()) - s / 2), f1(s)));
    }
  }
}

// Each opening: the wall cut white, its symbol, its code and size.
void svgOpenings(SvgWriter& w, const PlanData& d, const PlanItems& items, bool imp)
{
  for (const Opening& o : items.openings) {
    const QPointF dv = o.b - o.a;
    const double len = std::hypot(dv.x(), dv.y());
    // A zero-length opening has no direction: its label stays level.
    const QPointF u = len > 0 ? dv / len : QPointF(1, 0);
    // The unit normal, a quarter turn to the left of the direction from a to b in plan
    // coordinates. The label is moved along it, so swapping a and b puts the label on the other
    // side.
    const QPointF n(-u.y(), u.x());
    const QPointF mid = (o.a + o.b) / 2;
    // The 2 extra units let the white line reach one unit past each face, so no dark edge of the
    // wall remains. This is why openings are drawn after walls and joints.
    w.line(QStringLiteral(R"~(<line %1 stroke="white" stroke-width="%2"/>)~")
               .arg(w.ends(o.a, o.b), f1(wallTAt(mid, d.walls) * 60 + 2)));
    const OpeningShape shape = openingSymbol(o);
    for (const auto& l : shape.lines)
      w.line(QStringLiteral(R"~(<line %1 stroke="#16191E" stroke-width="1.4"/>)~").arg(w.ends(l[0], l[1])));
    for (const auto& l : shape.dashed)
      w.line(QStringLiteral(R"~(<line %1 stroke="#16191E" stroke-width="1.1" stroke-dasharray="5 4"/>)~")
                 .arg(w.ends(l[0], l[1])));
    for (const DoorLeaf& leaf : shape.leaves) {
      w.line(QStringLiteral(R"~(<line %1 stroke="#16191E" stroke-width="1.6"/>)~").arg(w.ends(leaf.h, leaf.leaf)));
      // The sweep on the written drawing coordinates, so that it matches them.
      const auto drawn = [&](QPointF p) {
        return QPointF(f1(w.X(p.x())).toDouble(), f1(w.Y(p.y())).toDouble());
      };
      const QPointF h = drawn(leaf.h), l = drawn(leaf.leaf), e = drawn(leaf.e);
      const QPointF eh = e - h, lh = l - h;
      // The sign of the cross product tells which way the arc turns from the leaf tip l to e. With
      // h at (0,0), l at (60,0) and e at (0,60) it is 0 * 0 - 60 * 60 = -3600, so the flag is 1,
      // the direction of growing angles in SVG.
      const int sweep = eh.x() * lh.y() - eh.y() * lh.x() < 0 ? 1 : 0;
      w.line(QStringLiteral(R"~(<path d="M %1 %2 A %3 %3 0 0 %4 %5 %6" fill="none" stroke="#16191E" stroke-width="1.2"/>)~")
                 .arg(f1(w.X(leaf.leaf.x())), f1(w.Y(leaf.leaf.y())), f1(leaf.r * 60), QString::number(sweep),
                      f1(w.X(leaf.e.x())), f1(w.Y(leaf.e.y()))));
    }
    const QPointF at = mid + n * 0.28;
    const QString x = f1(w.X(at.x())), y = f1(w.Y(at.y()));
    // The minus sign follows from the flipped y axis. An opening running straight left gives -180,
    // which upright turns into 0. The rotation is about the text's own anchor, so the label turns
    // in place.
    const double a = upright(-std::atan2(u.y(), u.x()) * 180 / std::numbers::pi);
    w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="10" fill="#7A4A0F" text-anchor="middle" paint-order="stroke" stroke="white" stroke-width="3" transform="rotate(%3 %1 %2)">%4 %5</text>)~")
               .arg(x, y, f1(a), svgText(openingCode(o)), svgText(openingLabel(o, imp))));
  }
}

void svgWallLengths(SvgWriter& w, const PlanData& d, bool imp)
{
  // Wall lengths from 1 m, beside the wall on its left.
  for (const PlanSegment& wall : d.walls) {
    const auto e = wallEnds(wall);
    if (!e)
      continue;
    const QPointF dv = e->second - e->first;
    const double len = std::hypot(dv.x(), dv.y());
    // Written as a negated test so that a NaN length is skipped too. It also keeps the division by
    // len below away from zero.
    if (!(len >= 1.0))
      continue;
    // Half the thickness reaches the face of the wall and 0.16 m more clears it: a wall of 0.2 m
    // has its text 0.26 m from the centre line.
    const QPointF at = (e->first + e->second) / 2 + QPointF(-dv.y(), dv.x()) / len * (thicknessOf(wall) / 2 + 0.16);
    const QString x = f1(w.X(at.x())), y = f1(w.Y(at.y()));
    const double a = upright(-std::atan2(dv.y(), dv.x()) * 180 / std::numbers::pi);
    w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="11" fill="#C0392B" text-anchor="middle" transform="rotate(%3 %1 %2)">%4</text>)~")
               .arg(x, y, f1(a), svgText(cote(len, imp))));
  }
}

void svgFooter(SvgWriter& w, const PlanState& state, bool imp, double fullHeight)
{
  // Footer: name, rooms, area and units, then the scale bar.
  const PlanData& d = state.data();
  // F is the height of the scale bar, and the other footer parts are placed relative to it. The
  // bar stands for 1 m, or 60 units, and in imperial for 3 ft: 3 * 0.3048 * 60 = 54.864.
  const double F = fullHeight - 28, bar = imp ? 54.864 : 60;
  // The count is the size of the room list, so it includes rooms that svgRooms skips for having
  // too few points.
  w.line(QStringLiteral(R"~(<text x="20" y="%1" font-size="14" fill="#333">%2 — %3 %4, %5 — %6</text>)~")
             .arg(fixedNumber(F - 18, 0), svgText(state.args().cloudName), QString::number(d.rooms.size()),
                  svgText(l10n::tr(QStringLiteral("plan_rooms"))), svgText(area(d.totalArea(), imp)),
                  svgText(l10n::tr(imp ? QStringLiteral("plan_units_ft") : QStringLiteral("plan_units")))));
  const QString f = plainNumber(F), e = plainNumber(bar + 20), fa = plainNumber(F - 5), fb = plainNumber(F + 5);
  w.line(QStringLiteral(R"~(<line x1="20" y1="%1" x2="%2" y2="%1" stroke="#333" stroke-width="3"/>)~").arg(f, e));
  w.line(QStringLiteral(R"~(<line x1="20" y1="%1" x2="20" y2="%2" stroke="#333" stroke-width="2"/>)~").arg(fa, fb));
  w.line(QStringLiteral(R"~(<line x1="%1" y1="%2" x2="%1" y2="%3" stroke="#333" stroke-width="2"/>)~").arg(e, fa, fb));
  w.line(QStringLiteral(R"~(<text x="%1" y="%2" font-size="12" fill="#333" text-anchor="middle">%3</text>)~")
             .arg(plainNumber(bar / 2 + 20), plainNumber(F + 18), imp ? QStringLiteral("3 ft") : QStringLiteral("1 m")));
}

}  // namespace

QString planSvg(const PlanState& state)
{
  const PlanData& d = state.data();
  const PlanItems& items = state.items();
  const bool imp = state.display.imperial;
  const PlanRect b = d.bounds();
  SvgWriter w(b);
  // The 2 adds the margin of 1 m on both sides: a plan 5 m wide gives 420 units.
  const int width = int((b.right - b.left + 2) * 60);
  // The extra 70 units make room for the footer. A plan 4 m high gives 6 * 60 + 70 = 430. The
  // helpers get this unrounded value, while the svg element gets whole numbers with the fraction
  // cut off.
  const double fullHeight = (b.bottom - b.top + 2) * 60 + 70;
  const int height = int(fullHeight);

  w.line(QStringLiteral(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="%1" height="%2" viewBox="0 0 %1 %2">)~")
             .arg(width)
             .arg(height));
  w.line(QStringLiteral(R"~(<rect width="100%" height="100%" fill="white"/>)~"));
  w.line(QStringLiteral(R"~(<g font-family="Helvetica, Arial, sans-serif">)~"));

  // From here on the order is the stacking order: room fills lie beneath the walls, joints cover
  // wall ends, and openings then cut through both.
  svgRooms(w, d, items, imp);
  svgWalls(w, d);
  svgArcs(w, d, imp);
  svgCarrez(w, d, imp, fullHeight);
  svgRoofWindows(w, d, imp);
  svgSymbols(w, items);
  svgJoints(w, d);
  svgOpenings(w, d, items, imp);
  svgWallLengths(w, d, imp);
  svgFooter(w, state, imp, fullHeight);
  w.line(QStringLiteral("</g>"));
  w.line(QStringLiteral("</svg>"));
  return w.text();
}

void exportSvg(PlanExports& exports)
{
  // The callback holds exports by reference and builds the SVG when it is called, so exports must
  // still exist at that moment.
  exports.exportFile(QStringLiteral("svg"), QStringLiteral("SVG"),
                     [&] { return planSvg(exports.state()).toUtf8(); });
}

}  // namespace quarlis::app
