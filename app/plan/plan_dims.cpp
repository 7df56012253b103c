/*
 * Turns plan lengths, areas and openings into text, measures distances to walls, fits a plan to a
 * canvas and draws dimension lines. generateAutoDims derives a level's measures from its walls and
 * rooms: the chains between wall ends on each side, then the overall sizes, then those inside the
 * rooms. dimension draws one line through a PlanMapping and labels it with len and drawBadge.
 * autoDimsSignature condenses the walls and rooms into one number that can be compared later.
 * Geometry stays in metres, the imperial flag affects texts alone, and no state is kept between
 * calls.
 */
#include "app/plan/plan_dims.h"

#include "app/viewer/edit_geometry.h"
#include "engine/core/common/numfmt.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace quarlis::app {

namespace {

// Halves away from zero, without a negative zero ("-0").
double nearest(double v) { return std::round(v) + 0.0; }

}  // namespace

QString planFixed(double v, int decimals) { return QString::fromStdString(talvex::formatFixed(v, decimals)); }

// Turns a text direction by half a turn when it would read upside down: 3pi/4 becomes -pi/4.
// Exactly pi/2 and -pi/2 stay as they are. Only one half turn is applied, so the angle should lie
// within 3pi/2 of zero.
double planUpright(double radians)
{
  if (radians > std::numbers::pi / 2)
    return radians - std::numbers::pi;
  if (radians < -std::numbers::pi / 2)
    return radians + std::numbers::pi;
  return radians;
}

QString cote(double metres, bool imperial)
{
  if (!imperial)
    return planFixed(metres, 2);
  const double inches = metres / 0.0254;
  // Below 48 inches the text is in inches alone: 1.2 m is 47.24 and prints 47".
  if (inches < 48)
    return planFixed(nearest(inches), 0) + QChar(u'"');
  // In doubles throughout: a typed or stored size of any magnitude prints.
  const double feet = std::trunc(inches / 12);
  // The rest is rounded after the feet are split off, so it can reach 12 and must carry: 1.82 m is
  // 71.65 inches, 5 feet and 11.65, which prints 6' and not 5'12". 1.8 m prints 5'11".
  const double rest = nearest(inches - 12 * feet);
  if (rest == 12)
    return planFixed(feet + 1, 0) + QChar(u'\'');
  if (rest == 0)
    return planFixed(feet, 0) + QChar(u'\'');
  return planFixed(feet, 0) + QChar(u'\'') + planFixed(rest, 0) + QChar(u'"');
}

QString len(double metres, bool imperial) { return imperial ? cote(metres, true) : planFixed(metres, 2) + " m"; }

QString area(double squareMetres, bool imperial)
{
  if (imperial)
    return planFixed(squareMetres * 10.7639, 0) + QStringLiteral(" ft²");
  return planFixed(squareMetres, 1) + QStringLiteral(" m²");
}

QString openingLabel(const Opening& o, bool imperial)
{
  QString text = cote(o.w, imperial) + QChar(0x00D7) + cote(o.h, imperial);
  if (o.win)
    text += QStringLiteral(" ") + QChar(0x2191) + cote(o.sill, imperial);
  return text;
}

// A wall whose ends cannot be read is infinitely far away, so it loses any search for the nearest
// one.
double distToSeg(QPointF p, const PlanSegment& wall)
{
  const auto ends = wallEnds(wall);
  if (!ends)
    return std::numeric_limits<double>::infinity();
  const auto [a, b] = *ends;
  const QPointF d = b - a;
  const double dd = d.x() * d.x() + d.y() * d.y();
  QPointF q = a;
  // dd is the squared length. A wall shorter than about 0.03 mm is treated as the point a, which
  // avoids dividing by almost nothing. Otherwise t is clamped to the wall: from (9, 1) to a wall
  // from (0, 0) to (8, 0), t = 1.125 becomes 1 and the distance is 1.41.
  if (dd >= 1e-9) {
    const double t = std::clamp(((p.x() - a.x()) * d.x() + (p.y() - a.y()) * d.y()) / dd, 0.0, 1.0);
    q = a + t * d;
  }
  return std::hypot(p.x() - q.x(), p.y() - q.y());
}

// The thickness of the nearest wall closer than 0.35 m, else 0.12. Of two equally near walls the
// first in the list counts.
double wallTAt(QPointF p, const std::vector<PlanSegment>& walls)
{
  double best = 0.35, result = 0.12;
  for (const PlanSegment& wall : walls) {
    const double d = distToSeg(p, wall);
    if (d < best) {
      best = d;
      result = thicknessOf(wall);
    }
  }
  return result;
}

bool planPointDansPoly(QPointF p, const PlanPolyline& poly)
{
  return poly.size() >= 3 && inPoly(poly, p.x(), p.y());
}

// Signed distance of p from the line through a and b, along the same normal that dimension uses
// for its offset. From (0, 0) to (4, 0), the point (1, 0.5) gives 0.5 and (1, -0.5) gives -0.5.
double measureOffset(QPointF a, QPointF b, QPointF p)
{
  const QPointF d = b - a;
  const double l = std::hypot(d.x(), d.y());
  if (l < 1e-9)
    return 0;
  return (-d.y() / l) * (p.x() - a.x()) + (d.x() / l) * (p.y() - a.y());
}

PlanMapping PlanMapping::fit(QSizeF canvas, const PlanRect& view)
{
  const double w = view.right - view.left, h = view.bottom - view.top;
  PlanMapping m;
  m.minX = view.left;
  m.maxY = view.bottom;
  // The smaller scale lets both spans fit, each widened by 1.6 m; dx and dy then centre what is
  // left over. An 8 by 5 m view on 960 by 800 pixels gives s = 100, dx = 0 and dy = 70.
  m.s = std::min(canvas.width() / (w + 1.6), canvas.height() / (h + 1.6));
  m.dx = (canvas.width() - (w + 1.6) * m.s) / 2;
  m.dy = (canvas.height() - (h + 1.6) * m.s) / 2;
  return m;
}

void drawBadge(QPainter& canvas, const QString& text, QPointF centre, const QFont& font, const QColor& colour)
{
  const QFontMetricsF fm(font);
  const double w = fm.horizontalAdvance(text), h = fm.height();
  canvas.save();
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(QColor(255, 255, 255, int(std::lround(0.92 * 255))));
  canvas.drawRoundedRect(QRectF(centre.x() - (w + 8) / 2, centre.y() - (h + 4) / 2, w + 8, h + 4), 4, 4);
  canvas.setFont(font);
  canvas.setPen(colour);
  canvas.drawText(QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h), Qt::AlignCenter, text);
  canvas.restore();
}

void dimension(QPainter& canvas, const PlanMapping& map, QPointF a, QPointF b, const QColor& colour, double off,
               bool imperial)
{
  const QPointF d = b - a;
  const double l = std::hypot(d.x(), d.y());
  // Written as a negation so that a length that is not a number returns here too.
  if (!(l >= 1e-6))
    return;
  const QPointF u = d / l, n(-u.y(), u.x());
  const QPointF a1 = a + off * n, b1 = b + off * n;
  const QPointF pa = map.map(a), pb = map.map(b), pa1 = map.map(a1), pb1 = map.map(b1);
  // Extension lines pass 8 cm beyond the dimension line, on the side of the offset.
  const double e = off >= 0 ? 0.08 : -0.08;

  canvas.save();
  QColor faint = colour;
  faint.setAlphaF(colour.alphaF() * 0.55);
  canvas.setPen(QPen(faint, 1.0, Qt::SolidLine, Qt::FlatCap));
  canvas.drawLine(pa, map.map(a1 + e * n));
  canvas.drawLine(pb, map.map(b1 + e * n));

  canvas.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::FlatCap));
  canvas.drawLine(pa1, pb1);
  // Ticks at 45 degrees to the line, as the plan's diagonal appears on screen.
  const QPointF diag = map.map(a + u + n) - pa;
  const double phi = std::atan2(diag.y(), diag.x());
  const QPointF tick(5 * std::cos(phi), 5 * std::sin(phi));
  canvas.drawLine(pa1 - tick, pa1 + tick);
  canvas.drawLine(pb1 - tick, pb1 + tick);

  // Never upside down; an exactly vertical line reads bottom to top from
  // either end (a strict test would turn it by direction).
  double theta = std::atan2(pb1.y() - pa1.y(), pb1.x() - pa1.x());
  if (theta >= std::numbers::pi / 2)
    theta -= std::numbers::pi;
  if (theta < -std::numbers::pi / 2)
    theta += std::numbers::pi;
  canvas.translate((pa1 + pb1) / 2);
  // The painter's x axis now runs along the line, so the badge at y = -11 sits 11 pixels above it
  // as read.
  canvas.rotate(theta * 180 / std::numbers::pi);
  QFont font;
  font.setPixelSize(12);
  font.setWeight(QFont::Bold);
  drawBadge(canvas, len(l, imperial), QPointF(0, -11), font, colour);
  canvas.restore();
}

namespace {

// The successive distances between distinct wall ends along one side of the
// level, 0.55 m outside its bounding rectangle.
void chain(const PlanData& data, const PlanRect& r, bool horizontal, bool nearMin, std::vector<PlanMeasure>& out)
{
  std::vector<QPointF> candidates;
  for (const PlanSegment& wall : data.walls) {
    const auto ends = wallEnds(wall);
    if (!ends)
      continue;
    for (QPointF p : {ends->first, ends->second}) {
      const double dist = horizontal ? (nearMin ? std::abs(p.y() - r.top) : std::abs(r.bottom - p.y()))
                                     : (nearMin ? std::abs(p.x() - r.left) : std::abs(r.right - p.x()));
      if (dist < 1.2)
        candidates.push_back(p);
    }
  }
  if (candidates.size() < 2)
    return;
  const auto key = [horizontal](QPointF p) { return horizontal ? p.x() : p.y(); };
  std::stable_sort(candidates.begin(), candidates.end(), [&](QPointF p, QPointF q) { return key(p) < key(q); });
  // Each end is compared with the last one kept, not with its neighbour: of 0, 0.2, 0.4 and 3,
  // only 0.2 is dropped. This keeps segments of 0.3 m or less out of the chain.
  std::vector<QPointF> kept{candidates.front()};
  for (size_t i = 1; i < candidates.size(); ++i)
    if (key(candidates[i]) - key(kept.back()) > 0.3)
      kept.push_back(candidates[i]);
  if (kept.size() < 2)
    return;
  const double line = horizontal ? (nearMin ? r.top - 0.55 : r.bottom + 0.55)
                                  : (nearMin ? r.left - 0.55 : r.right + 0.55);
  const auto onLine = [&](QPointF p) { return horizontal ? QPointF(p.x(), line) : QPointF(line, p.y()); };
  for (size_t i = 0; i + 1 < kept.size(); ++i)
    out.push_back({onLine(kept[i]), onLine(kept[i + 1]), 0, kept[i], kept[i + 1]});
}

}  // namespace

std::vector<PlanMeasure> generateAutoDims(const PlanData& data)
{
  std::vector<PlanMeasure> out;
  const PlanRect r = data.bounds();
  if (r.isZero() || data.walls.empty())
    return out;
  chain(data, r, true, true, out);
  chain(data, r, true, false, out);
  chain(data, r, false, true, out);
  chain(data, r, false, false, out);

  // Overall dimensions, between the walls' outer faces.
  const double inf = std::numeric_limits<double>::infinity();
  // With no readable wall these stay infinite, the spans become minus infinity, and the test below
  // adds no overall dimension.
  double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
  for (const PlanSegment& wall : data.walls) {
    const auto ends = wallEnds(wall);
    if (!ends)
      continue;
    // Half the thickness is added in both directions, past the wall's ends too: a 0.12 wall from x
    // = 0 to 8 spans -0.06 to 8.06.
    const double h = thicknessOf(wall) / 2;
    const auto [p, q] = *ends;
    minX = std::min(minX, std::min(p.x(), q.x()) - h);
    maxX = std::max(maxX, std::max(p.x(), q.x()) + h);
    minY = std::min(minY, std::min(p.y(), q.y()) - h);
    maxY = std::max(maxY, std::max(p.y(), q.y()) + h);
  }
  if (maxX - minX > 0.5 && maxY - minY > 0.5) {
    out.push_back({{minX, r.top - 1.3}, {maxX, r.top - 1.3}, 0, QPointF(minX, minY), QPointF(maxX, minY)});
    out.push_back({{minX, r.bottom + 1.3}, {maxX, r.bottom + 1.3}, 0, QPointF(minX, maxY), QPointF(maxX, maxY)});
    out.push_back({{r.left - 1.3, minY}, {r.left - 1.3, maxY}, 0, QPointF(minX, minY), QPointF(minX, maxY)});
    out.push_back({{r.right + 1.3, minY}, {r.right + 1.3, maxY}, 0, QPointF(maxX, minY), QPointF(maxX, maxY)});
  }

  // Inside each room, 18 cm from its low-y and low-x sides.
  for (const PlanRoom& room : data.rooms) {
    if (room.poly.size() < 3 || room.area < 1.5)
      continue;
    // The room's bounding box, so an L-shaped room gets its full extent in each direction.
    double lx = inf, ly = inf, hx = -inf, hy = -inf;
    for (QPointF p : room.poly) {
      lx = std::min(lx, p.x());
      hx = std::max(hx, p.x());
      ly = std::min(ly, p.y());
      hy = std::max(hy, p.y());
    }
    if (hx - lx > 0.5)
      out.push_back({{lx, ly + 0.18}, {hx, ly + 0.18}, 0, std::nullopt, std::nullopt});
    if (hy - ly > 0.5)
      out.push_back({{lx + 0.18, ly}, {lx + 0.18, hy}, 0, std::nullopt, std::nullopt});
  }
  return out;
}

uint64_t autoDimsSignature(const PlanData& data)
{
  // FNV-1a over the numbers' bits, with each list's length so that a number
  // moving from one wall to the next changes it too.
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  // Adding 0.0 turns -0 into 0, so two equal coordinates cannot differ by their sign bit.
  const auto mixDouble = [&mix](double v) { mix(std::bit_cast<uint64_t>(v + 0.0)); };
  mix(data.walls.size());
  for (const PlanSegment& wall : data.walls) {
    mix(wall.size());
    for (double v : wall)
      mixDouble(v);
  }
  mix(data.rooms.size());
  for (const PlanRoom& room : data.rooms) {
    mixDouble(room.cx);
    mixDouble(room.cy);
    mixDouble(room.area);
  }
  // The result is never 0, which leaves that value free to mean that there is no signature.
  return h == 0 ? 1 : h;
}

}  // namespace quarlis::app
