/*
 * Turns a plan level into DXF by appending pairs of lines, a group code and its value, to a single
 * string. planDxf owns that string and a Dxf writer over it: it writes the header and the layer
 * table, opens the ENTITIES section, lets one helper per kind of content add its entities, and
 * closes the section and the file. The title block makes a second writer over the same string and
 * sends its lines through a callback, so it has to run while that section is open. Geometry stays
 * in plan metres throughout, and free text passes through dxfText before it is written.
 */
#include "app/plan/plan_dxf.h"

#include "app/core/loc.h"
#include "app/plan/plan_dims.h"
#include "app/plan/plan_exports.h"
#include "app/plan/plan_figures.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace quarlis::app {

namespace {

constexpr double degrees = 180 / std::numbers::pi;

struct Layer {
  const char* name;
  // A negative number marks the layer as switched off, with its absolute value as the colour.
  // NUAGE is written that way, so the cloud is in the file but hidden on opening.
  int colour;
};

// Each layer name used by the functions below has a row here. A new layer needs one too; the count
// written in the table follows from the array's size.
const Layer layers[] = {
    {"MURS", 7},     {"PORTES", 1}, {"FENETRES", 5}, {"NOMS", 3},     {"PIECES", 8},    {"NUAGE", -9},    {"VELUX", 4},
    {"CARREZ", 30},  {"COTES", 2},  {"MOBILIER", 6}, {"ESCALIER", 7}, {"SURFACES", 3}, {"CARTOUCHE", 7},
};

// Group code and value pairs, one line each.
class Dxf {
 public:
  // Keeps a reference only: the string must outlive the writer, and several writers may append to
  // the same string in turn.
  explicit Dxf(QString& out) : m_out(out) {}

  // A line break inside the value would put all later pairs out of step, which is why texts go
  // through dxfText first.
  void g(int code, const QString& value)
  {
    m_out += QString::number(code);
    m_out += QLatin1Char('\n');
    m_out += value;
    m_out += QLatin1Char('\n');
  }
  void g(int code, const char* value) { g(code, QString::fromLatin1(value)); }
  void num(int code, double v) { g(code, plainNumber(v)); }
  void count(int code, long long v) { g(code, QString::number(v)); }
  // The three coordinates use codes 10 apart: 10, 20, 30 for a first point and 11, 21, 31 when
  // `first` is 11. The height is always 0.
  void xy(QPointF p, int first = 10)
  {
    num(first, p.x());
    num(first + 10, p.y());
    g(first + 20, "0");
  }

  void line(const char* layer, QPointF a, QPointF b)
  {
    g(0, "LINE");
    g(8, layer);
    xy(a, 10);
    xy(b, 11);
  }
  void text(const char* layer, QPointF p, const QString& text)
  {
    g(0, "TEXT");
    g(8, layer);
    xy(p);
    g(40, "0.15");
    g(1, dxfText(text));
  }
  // Angles in radians, counter-clockwise from start to end.
  void arc(const char* layer, QPointF c, double r, double start, double end)
  {
    g(0, "ARC");
    g(8, layer);
    xy(c);
    num(40, r);
    // Both angles are written as they come, without conversion, and DXF reads them as degrees.
    // writeOpening and planDxf therefore multiply by `degrees` before calling.
    num(50, start);
    num(51, end);
  }
  // An R12 polyline: a wide open one (walls) or a closed one (room outlines).
  void polyline(const char* layer, const PlanPolyline& pts, std::optional<double> width, bool closed)
  {
    g(0, "POLYLINE");
    g(8, layer);
    // Announces that VERTEX entities follow, up to the SEQEND below. The zero point after it is a
    // placeholder; the real coordinates are in the vertices.
    g(66, "1");
    g(10, "0");
    g(20, "0");
    g(30, "0");
    if (closed)
      g(70, "1");
    // Start and end width are the same, so each piece has a constant width.
    if (width) {
      num(40, *width);
      num(41, *width);
    }
    for (QPointF p : pts) {
      g(0, "VERTEX");
      g(8, layer);
      xy(p);
    }
    g(0, "SEQEND");
    g(8, layer);
  }

 private:
  QString& m_out;
};

// Measures everything as a distance along the wall from its first end. Openings become intervals
// on that axis, and the sweep at the end writes the stretches between them.
void writeWalls(Dxf& dxf, const PlanData& d, const std::vector<Opening>& openings)
{
  for (const PlanSegment& wall : d.walls) {
    const auto ends = wallEnds(wall);
    if (!ends)
      continue;
    const QPointF p1 = ends->first, dv = ends->second - ends->first;
    const double len = planNorm(dv);
    // Written as a negation so that a NaN length is skipped along with one too short to give a
    // direction.
    if (!(len >= 1e-6))
      continue;
    const QPointF u = dv / len;
    const double t = thicknessOf(wall);
    std::vector<std::pair<double, double>> gaps;
    for (const Opening& o : openings) {
      // An opening belongs to the wall if both its ends are within 0.15 m of the wall's line, so
      // one 0.2 m beside it cuts nothing and a crossing one is left out.
      if (std::abs(planCross(u, o.a - p1)) > 0.15 || std::abs(planCross(u, o.b - p1)) > 0.15)
        continue;
      const double sa = planDot(o.a - p1, u), sb = planDot(o.b - p1, u);
      // An opening may run against the wall's direction, so its two distances are put in order
      // first.
      const double lo = std::min(sa, sb), hi = std::max(sa, sb);
      // Openings on the same line but beyond the wall's ends are dropped, and those that overhang
      // are cut to the wall.
      if (hi > 0 && lo < len)
        gaps.emplace_back(std::max(lo, 0.0), std::min(hi, len));
    }
    std::sort(gaps.begin(), gaps.end());
    // Pieces overrun the ends by half the thickness, so that corners close.
    double at = -t / 2;
    const auto piece = [&](double s0, double s1) { dxf.polyline("MURS", {p1 + u * s0, p1 + u * s1}, t, false); };
    // Relies on the sorted gaps. With a 5 m wall 0.2 thick and gaps 1 to 2 and 1.5 to 3, it writes
    // -0.1 to 1, passes over the second gap's start because `at` is already 2, and ends with 3 to
    // 5.1. Stretches of 1 cm or less are left out.
    for (const auto& [g0, g1] : gaps) {
      if (g0 > at + 0.01)
        piece(at, g0);
      // The maximum keeps a short gap inside a longer one from moving the position back and
      // drawing wall across the opening.
      at = std::max(at, g1);
    }
    if (len + t / 2 > at + 0.01)
      piece(at, len + t / 2);
  }
}

void writeOpening(Dxf& dxf, const Opening& o, bool imperial)
{
  const char* layer = o.win ? "FENETRES" : "PORTES";
  dxf.line(layer, o.a, o.b);
  const QPointF dv = o.b - o.a;
  const double len = planNorm(dv);
  // A zero-length opening has no side: its label sits on it.
  const QPointF n = len > 0 ? QPointF(-dv.y(), dv.x()) / len : QPointF();
  // The normal points to the left of the direction from a to b, so swapping the ends moves the
  // label to the other side.
  dxf.text(layer, (o.a + o.b) / 2 + n * 0.25, openingCode(o) + QLatin1Char(' ') + openingLabel(o, imperial));
  const OpeningShape shape = openingSymbol(o);
  for (const auto& l : shape.lines)
    dxf.line(layer, l[0], l[1]);
  for (const auto& l : shape.dashed) {
    const QPointF p0 = l[0], step = l[1] - l[0];
    const double total = planNorm(step);
    // DXF lines are plain here, so dashes are cut by hand: 0.12 m drawn in every 0.2 m, the last
    // one ending with the line. A 0.5 m line gives 0 to 0.12, 0.2 to 0.32 and 0.4 to 0.5. A zero
    // length never enters the loop, so nothing is divided by it.
    for (int k = 0; k * 0.2 < total; ++k) {
      const double o0 = k * 0.2, o1 = std::min(o0 + 0.12, total);
      dxf.line(layer, p0 + step * (o0 / total), p0 + step * (o1 / total));
    }
  }
  for (const DoorLeaf& leaf : shape.leaves) {
    const QPointF toLeaf = leaf.leaf - leaf.h, toEnd = leaf.e - leaf.h;
    const double a1 = std::atan2(toLeaf.y(), toLeaf.x()) * degrees, a2 = std::atan2(toEnd.y(), toEnd.x()) * degrees;
    // An ARC runs counter-clockwise from start to end, so the sign of the cross product decides
    // the order. A leaf along (1, 0) closing towards (0, 1) gives 0 to 90; towards (0, -1) it
    // gives -90 to 0. The wrong order would draw the rest of the circle instead.
    if (planCross(toLeaf, toEnd) > 0)
      dxf.arc(layer, leaf.h, leaf.r, a1, a2);
    else
      dxf.arc(layer, leaf.h, leaf.r, a2, a1);
  }
}

void writeMeasure(Dxf& dxf, const PlanMeasure& m, bool imperial)
{
  const QPointF dv = m.b - m.a;
  const double len = planNorm(dv);
  if (!(len >= 1e-6))
    return;
  const QPointF u = dv / len, n(-u.y(), u.x());
  // The dimension line is shifted by `off` to the left of the direction from a to b; a negative
  // value puts it on the right.
  const QPointF p = m.a + n * m.off, q = m.b + n * m.off;
  dxf.line("COTES", m.fromA.value_or(m.a), p);
  dxf.line("COTES", m.fromB.value_or(m.b), q);
  dxf.line("COTES", p, q);
  // Half of a tick drawn at 45 degrees to the line, about 0.2 m long in all.
  const QPointF k = (u + n) * 0.07;
  dxf.line("COTES", p - k, p + k);
  dxf.line("COTES", q - k, q + k);
  // Brought into the range above -90 up to 90 so that the text never stands on its head: a measure
  // drawn right to left turns from 180 to 0, one drawn straight down from -90 to 90.
  double angle = std::atan2(u.y(), u.x()) * degrees;
  if (angle > 90)
    angle -= 180;
  else if (angle <= -90)
    angle += 180;
  angle += 0.0;  // never "-0.00"
  const QPointF at = (p + q) / 2 + n * 0.12;
  dxf.g(0, "TEXT");
  dxf.g(8, "COTES");
  dxf.xy(at);
  dxf.g(40, "0.15");
  dxf.g(1, dxfText(cote(len, imperial)));
  dxf.g(50, fixedNumber(angle, 2));
  // Centres the text horizontally. With this set, DXF places the text by the second point, so the
  // position is written again under codes 11, 21 and 31.
  dxf.g(72, "1");
  dxf.xy(at, 11);
}

// Writes one LINE per pair of neighbouring points, so n points give n - 1 lines and an empty or
// single-point polyline gives none.
void writeLines(Dxf& dxf, const char* layer, const std::vector<PlanPolyline>& lines)
{
  for (const PlanPolyline& l : lines)
    for (size_t i = 1; i < l.size(); ++i)
      dxf.line(layer, l[i - 1], l[i]);
}

}  // namespace

QString dxfText(const QString& text)
{
  QString out;
  out.reserve(text.size());
  // Going through UCS-4 makes a character beyond U+FFFF one item instead of two surrogates, so it
  // yields a single "?".
  for (char32_t c : text.toUcs4()) {
    if (c < 0x20 || c == 0x7F)
      out += QLatin1Char(' ');
    else if (c < 0x80)
      out += QLatin1Char(char(c));
    else if (c <= 0xFFFF)
      out += QStringLiteral("\\U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
    else
      out += QLatin1Char('?');
  }
  return out;
}

void planDxfCartouche(const PlanState& state, QString& out,
                      const std::function<void(const char* layer, double x1, double y1, double x2, double y2)>& line,
                      const QDate& today)
{
  const PlanData& d = state.data();
  const PlanRect b = d.bounds();
  if (b.isZero())
    return;
  const bool imp = state.display.imperial;
  // 42 % of the plan's width, held between 4.5 and 9 m, with the height in the ratio 32 to 95. A
  // plan 6 m wide would get 2.52 and so takes 4.5.
  const double w = std::clamp((b.right - b.left) * 0.42, 4.5, 9.0), h = 32 * w / 95;
  // (x0, y0) is the lower left corner. The right edge is 1.6 m beyond the plan's, the upper edge
  // 2.4 m below `b.top`, and r is the height of one of four rows.
  const double x0 = b.right + 1.6 - w, y0 = b.top - 2.4 - h, x1 = x0 + w, r = h / 4, xm = x0 + w / 2;
  const char* L = "CARTOUCHE";
  line(L, x0, y0, x1, y0);
  line(L, x1, y0, x1, y0 + h);
  line(L, x1, y0 + h, x0, y0 + h);
  line(L, x0, y0 + h, x0, y0);
  for (int k = 1; k <= 3; ++k)
    line(L, x0, y0 + k * r, x1, y0 + k * r);
  // Splits the two lower rows only; the two upper ones span the whole width.
  line(L, xm, y0, xm, y0 + 2 * r);

  const double xl = x0 + 0.03 * w, xr = xm + 0.03 * w;
  Dxf dxf(out);
  // Needed beside Dxf::text, whose height is fixed, because these heights scale with the row. They
  // are rounded to three decimals.
  const auto title = [&](double x, double y, double height, const QString& text) {
    dxf.g(0, "TEXT");
    dxf.g(8, L);
    dxf.xy({x, y});
    dxf.g(40, fixedNumber(height, 3));
    dxf.g(1, dxfText(text));
  };
  title(xl, y0 + 3.3 * r, 0.42 * r, l10n::tr("plan_pdf_title"));
  title(xl, y0 + 2.62 * r, 0.18 * r, l10n::tr("plan_project").toUpper());
  title(xl, y0 + 2.18 * r, 0.32 * r, planExportBase(state.args().cloudName));
  title(xl, y0 + 1.3 * r, 0.28 * r, l10n::tr(imp ? "plan_units_ft" : "plan_units"));
  title(xr, y0 + 1.62 * r, 0.18 * r, l10n::tr("plan_date").toUpper());
  title(xr, y0 + 1.18 * r, 0.32 * r, today.toString(QStringLiteral("yyyy-MM-dd")));
  title(xl, y0 + 0.45 * r, 0.26 * r,
        area(d.totalArea(), imp) + QStringLiteral(" - ") + QString::number(d.rooms.size()) + QLatin1Char(' ') +
            l10n::tr("plan_rooms") + QStringLiteral(" - ") + l10n::tr("plan_height") + QLatin1Char(' ') +
            len(d.ceiling - d.floor, imp));
  title(xl, y0 + 0.1 * r, 0.16 * r, QStringLiteral("Quarlis"));
}

namespace {

// The R12 header and the layer table.
void dxfHeaderAndLayers(Dxf& dxf)
{
  dxf.g(0, "SECTION");
  dxf.g(2, "HEADER");
  dxf.g(9, "$ACADVER");
  dxf.g(1, "AC1009");
  dxf.g(0, "ENDSEC");

  dxf.g(0, "SECTION");
  dxf.g(2, "TABLES");
  dxf.g(0, "TABLE");
  dxf.g(2, "LAYER");
  dxf.count(70, std::size(layers));
  for (const Layer& l : layers) {
    dxf.g(0, "LAYER");
    dxf.g(2, l.name);
    dxf.g(70, "0");
    dxf.count(62, l.colour);
    dxf.g(6, "CONTINUOUS");
  }
  dxf.g(0, "ENDTAB");
  dxf.g(0, "ENDSEC");
}

// The Carrez line with its area, and the roof windows with their sizes.
void dxfCarrezAndRoofWindows(Dxf& dxf, const PlanData& d, bool imp)
{
  if (!d.carrezline.empty()) {
    // Segments without two ends are passed over. The label hangs on the first segment, so if that
    // one has no ends there is no label, even when later ones are drawn.
    for (const PlanSegment& seg : d.carrezline)
      if (const auto e = wallEnds(seg))
        dxf.line("CARREZ", e->first, e->second);
    if (const auto first = wallEnds(d.carrezline.front()))
      dxf.text("CARREZ", first->first + QPointF(0, 0.3),
               QStringLiteral("Carrez ") + area(d.carrez, imp));
  }
  for (const PlanVelux& v : d.velux) {
    // The corners are taken in order round the frame; the modulo closes it, and the two diagonals
    // make six lines in all.
    const auto c = v.corners();
    for (size_t i = 0; i < 4; ++i)
      dxf.line("VELUX", c[i], c[(i + 1) % 4]);
    dxf.line("VELUX", c[0], c[2]);
    dxf.line("VELUX", c[1], c[3]);
    dxf.text("VELUX", {v.cx, v.cy},
             veluxLabel(v, imp));
  }
}

// The cloud under the plan, at most about 60 000 of its points.
void dxfUnderlay(Dxf& dxf, const std::vector<float>& pts)
{
  // The points are flat x, y pairs. The division rounds down, so thinning starts only at 120 000
  // points: 119 999 are all written, 120 000 give a step of 2 and 60 000 points.
  const size_t n = pts.size() / 2, step = std::max<size_t>(n / 60000, 1);
  for (size_t i = 0; i < n; i += step) {
    dxf.g(0, "POINT");
    dxf.g(8, "NUAGE");
    dxf.xy({double(pts[2 * i]), double(pts[2 * i + 1])});
  }
}

// Each room's outline, name and area.
void dxfRooms(Dxf& dxf, const PlanData& d, const PlanItems& items, bool imp)
{
  for (const PlanRoom& room : d.rooms) {
    // Such a room has no outline to draw, and its name and area are left out with it.
    if (room.poly.size() < 3)
      continue;
    // R12 has no LWPOLYLINE: a closed POLYLINE holds the outline.
    dxf.polyline("PIECES", room.poly, std::nullopt, true);
    const QString name = planRoomName(room, items.labels);
    if (!name.isEmpty()) {
      // Name and area share the room's centre, 0.18 m above and below it; without a name the area
      // takes the centre itself.
      dxf.text("NOMS", {room.cx, room.cy + 0.18}, name);
      dxf.text("SURFACES", {room.cx, room.cy - 0.18}, area(room.area, imp));
    } else {
      dxf.text("SURFACES", {room.cx, room.cy}, area(room.area, imp));
    }
  }
}

}  // namespace

// The order of the calls is the order of the entities in the file, which the tests depend on when
// they index what they read back.
QString planDxf(const PlanState& state, const PlanDxfOptions& options)
{
  const PlanData& d = state.data();
  const PlanItems& items = state.items();
  const bool imp = state.display.imperial;
  QString out;
  Dxf dxf(out);

  dxfHeaderAndLayers(dxf);

  dxf.g(0, "SECTION");
  dxf.g(2, "ENTITIES");
  writeWalls(dxf, d, items.openings);
  for (const PlanArc& a : d.arcs)
    dxf.arc("MURS", {a.cx, a.cy}, a.r, a.a0 * degrees, a.a1 * degrees);
  for (const PlanSegment& door : d.doors)
    if (const auto e = wallEnds(door))
      dxf.line("PORTES", e->first, e->second);
  for (const Opening& o : items.openings)
    writeOpening(dxf, o, imp);
  for (const RoomLabel& l : items.labels)
    dxf.text("NOMS", l.p, l.name);
  if (options.cotes) {
    for (const PlanMeasure& m : items.measures)
      writeMeasure(dxf, m, imp);
    if (state.display.autoDims)
      for (const PlanMeasure& m : state.autoMeasures())
        writeMeasure(dxf, m, imp);
  }
  // The callback writes through this function's writer and the texts through the title block's
  // own. Both append to `out`, so neither may hold back output.
  planDxfCartouche(
      state, out, [&](const char* layer, double x1, double y1, double x2, double y2) {
        dxf.line(layer, {x1, y1}, {x2, y2});
      },
      options.today);
  for (const PlanSymbol& s : items.symbols)
    writeLines(dxf, "MOBILIER", planSymbolPolylines(s));
  for (const PlanStairs& s : items.stairs)
    writeLines(dxf, "ESCALIER", planStairsPolylines(s));
  dxfCarrezAndRoofWindows(dxf, d, imp);
  // The underlay may be null, for which the option alone is no guard.
  if (options.nuage && state.underlay())
    dxfUnderlay(dxf, *state.underlay());
  dxfRooms(dxf, d, items, imp);
  dxf.g(0, "ENDSEC");
  dxf.g(0, "EOF");
  return out;
}

// The document is built inside the callback, with default options: dimensions and cloud included
// and the current date in the title block. Its text is ASCII already, so the UTF-8 conversion
// changes no characters.
void exportDxf(PlanExports& exports)
{
  exports.exportFile(QStringLiteral("dxf"), QStringLiteral("DXF"),
                     [&] { return planDxf(exports.state()).toUtf8(); });
}

}  // namespace quarlis::app
