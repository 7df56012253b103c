/*
 * Draws the floor plan with QPainter, and also the small previews of symbols, stairs and openings.
 * PlanPainter::paint fits the plan's bounds to the canvas once, bundles the mapping and the frame
 * in a PlanLayer, and runs the layer functions from bottom to top, so their order decides what
 * covers what. Plan coordinates are metres with y up and the canvas is pixels with y down, which
 * is why angles are negated before they reach Qt. Sizes multiplied by the scale grow with the
 * zoom, while plain numbers stay fixed in pixels. Only the underlay's dots are kept between
 * frames, as an image with a key describing what it was drawn from.
 */
#include "app/plan/plan_painter.h"

#include "app/common/finite_guard.h"
#include "app/widgets/icons.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quarlis::app {

namespace {

const QColor ink(0x16, 0x19, 0x1E);

// Flat caps by default, where QPen itself would use square ones: a wall or a dash then ends
// exactly at its end point instead of half a width beyond.
QPen pen(const QColor& c, double width, Qt::PenCapStyle cap = Qt::FlatCap, Qt::PenJoinStyle join = Qt::MiterJoin)
{
  QPen p(c, width, Qt::SolidLine, cap, join);
  return p;
}

// Leaves the brush empty, so outlines drawn next stay hollow, and leaves no pen, so the caller
// must set one before stroking.
void disc(QPainter& canvas, QPointF c, double r, const QColor& fill)
{
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(fill);
  canvas.drawEllipse(c, r, r);
  canvas.setBrush(Qt::NoBrush);
}

// The white disc hides the lines beneath the handle; the outline then relies on disc() having
// emptied the brush.
void ring(QPainter& canvas, QPointF c, double r, const QColor& colour)
{
  disc(canvas, c, r, Qt::white);
  canvas.setPen(pen(colour, 2));
  canvas.drawEllipse(c, r, r);
}

// The path stays open; callers that need a closed outline close it themselves. No points give an
// empty path.
QPainterPath polyPath(const PlanPolyline& poly, const PlanMap& map)
{
  QPainterPath path;
  for (size_t i = 0; i < poly.size(); ++i) {
    const QPointF p = map(poly[i]);
    if (i == 0)
      path.moveTo(p);
    else
      path.lineTo(p);
  }
  return path;
}

// Needs exact equality of the first and last points, so a figure that merely comes near its start
// counts as open.
bool closed(const PlanPolyline& p)
{
  return p.size() > 2 && p.front() == p.back();
}

// The item's own frame: local metres to canvas pixels after translate/rotate.
QPointF canvasPoint(QPointF p, double scale)
{
  return {p.x() * scale, -p.y() * scale};
}

const QSvgRenderer& rotateGlyph()
{
  static QSvgRenderer renderer(QStringLiteral(":/assets/plan_rotate.svg"));
  return renderer;
}

}  // namespace

QFont planFont(int pixelSize, int weight)
{
  QFont f;
  f.setPixelSize(pixelSize);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Wraps in both directions, since % keeps the sign of a negative index: 7 gives colour 1 and -1
// gives colour 5.
QColor planRoomColour(int index)
{
  static const QRgb palette[6] = {0xE8F1FA, 0xFDF2E0, 0xE9F7EC, 0xF6EAF5, 0xFFF6D9, 0xE6F4F6};
  return QColor(palette[((index % 6) + 6) % 6]);
}

QString planToolGlyph(PlanTool tool)
{
  switch (tool) {
    case PlanTool::draw: return QStringLiteral("edit");
    case PlanTool::door: return QStringLiteral("meeting_room");
    case PlanTool::window: return QStringLiteral("border_all");
    case PlanTool::nameRoom: return QStringLiteral("text_fields");
    case PlanTool::erase: return QStringLiteral("brush");
    case PlanTool::measure: return QStringLiteral("straighten");
    case PlanTool::eraseCloud: return QStringLiteral("auto_fix_high");
    case PlanTool::section: return QStringLiteral("vertical_split");
    case PlanTool::alignWall: return QStringLiteral("crop_rotate");
    default: return QStringLiteral("add");
  }
}

// Dashes of 6 px every 10 px, the last one cut at the end: a line of 23 px gets 0 to 6, 10 to 16
// and 20 to 23. A line that is not finite is reported and left out, and one of almost no length is
// dropped before the division by its length.
void planDashedLine(QPainter& canvas, QPointF p, QPointF q)
{
  const QPointF d = q - p;
  const double l = std::hypot(d.x(), d.y());
  if (!std::isfinite(l))
    return skipNotFinite("trait pointillé");
  if (l < 0.001)
    return;
  const QPointF u = d / l;
  // Dashes counted, not stepped to: a step of 10 would stop moving on a line
  // long enough; none shown runs past a million pixels.
  for (int k = 0; k * 10.0 < l && k < 100000; ++k) {
    const double t = k * 10.0;
    canvas.drawLine(p + u * t, p + u * std::min(t + 6, l));
  }
}

void planText(QPainter& canvas, const QString& text, QPointF centre, const QFont& font, const QColor& colour)
{
  const QFontMetricsF fm(font);
  const double w = fm.horizontalAdvance(text), h = fm.height();
  canvas.setFont(font);
  canvas.setPen(colour);
  canvas.drawText(QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h), Qt::AlignCenter, text);
}

// Strokes the plain lines, the dashed ones and then the door leaves that openingSymbol() gives in
// plan metres. The base pen supplies colour and style; its width is overwritten for each part.
void paintOpeningSymbol(QPainter& canvas, const Opening& o, const PlanMap& map, const QPen& basePen, double scale)
{
  const OpeningShape s = openingSymbol(o);
  QPen p = basePen;
  canvas.setBrush(Qt::NoBrush);
  p.setWidthF(1.6);
  canvas.setPen(p);
  for (const auto& l : s.lines)
    canvas.drawLine(map(l[0]), map(l[1]));
  p.setWidthF(1.3);
  canvas.setPen(p);
  for (const auto& l : s.dashed) {
    const QPointF p0 = map(l[0]), p1 = map(l[1]), d = p1 - p0;
    const double len = std::hypot(d.x(), d.y());
    if (!std::isfinite(len)) {
      skipNotFinite("trait pointillé");
      continue;
    }
    // Dashes of 5 px every 9 px. With a length of zero the loop does not run, so the divisions by
    // len are never reached.
    for (int k = 0; k * 9.0 < len && k < 100000; ++k) {
      const double t = k * 9.0;
      canvas.drawLine(p0 + d * (t / len), p0 + d * (std::min(t + 5, len) / len));
    }
  }
  for (const DoorLeaf& leaf : s.leaves) {
    const QPointF h = map(leaf.h), e = map(leaf.e), t = map(leaf.leaf);
    p.setWidthF(1.6);
    canvas.setPen(p);
    canvas.drawLine(h, t);
    p.setWidthF(1.2);
    canvas.setPen(p);
    const double r = leaf.r * scale;
    if (r <= 0)
      continue;
    const double cross = (e.x() - h.x()) * (t.y() - h.y()) - (e.y() - h.y()) * (t.x() - h.x());
    // Qt's angles run counterclockwise as seen, with y down on screen.
    const double a0 = std::atan2(-(t.y() - h.y()), t.x() - h.x());
    double a1 = std::atan2(-(e.y() - h.y()), e.x() - h.x());
    // Each angle lies within half a turn of zero, so their difference can be nearly a full turn:
    // from 170° to -170° it is -340°, which the loops bring to +20°.
    double sweep = a1 - a0;
    while (sweep > std::numbers::pi)
      sweep -= 2 * std::numbers::pi;
    while (sweep < -std::numbers::pi)
      sweep += 2 * std::numbers::pi;
    // The small arc, clockwise on screen when the cross product is negative.
    if (cross < 0 && sweep > 0)
      sweep -= 2 * std::numbers::pi;
    if (cross >= 0 && sweep < 0)
      sweep += 2 * std::numbers::pi;
    // Folds back a sweep that the sign corrections made longer than half a turn. Example: e to the
    // right of h and t above it on screen give a negative cross product, angles 90° and 0°, and a
    // sweep of -90°, which passes all the corrections unchanged.
    if (std::abs(sweep) > std::numbers::pi)
      sweep = sweep > 0 ? sweep - 2 * std::numbers::pi : sweep + 2 * std::numbers::pi;
    // arcTo() joins the current point to the arc's start with a line. Beginning at t, where the
    // arc starts when leaf.r is the distance from h to t, gives that join no length.
    QPainterPath path(t);
    path.arcTo(QRectF(h.x() - r, h.y() - r, 2 * r, 2 * r), a0 * 180 / std::numbers::pi, sweep * 180 / std::numbers::pi);
    canvas.drawPath(path);
  }
}

// The figure is built unrotated at the origin and the canvas is moved and turned instead. Rounded
// rectangles can then be taken from plain bounding boxes, which would be wrong for a figure
// already rotated.
void paintPlanSymbol(QPainter& canvas, const PlanSymbol& sym, const PlanMap& map, double scale, bool ghost)
{
  PlanSymbol at0 = sym;
  at0.pos = {};
  at0.a = 0;
  const std::vector<PlanPolyline> figure = planSymbolPolylines(at0);
  QColor line = ink, fill = Qt::white;
  if (ghost) {
    line.setAlpha(0x90);
    fill.setAlpha(0x80);
  }
  // Corner radius in metres for polyline i, or 0 to draw it as it is. It depends on the order in
  // which planSymbolPolylines() returns the pieces, so a change there has to be matched here and
  // in the list of filled pieces.
  const auto rounded = [&](size_t i) -> double {
    if (sym.t == "baignoire")
      return i == 0 ? 0.08 : i == 1 ? 0.14 : 0;
    if (sym.t == "canape")
      return i == 0 ? 0.1 : 0;
    if (sym.t == "lit90" || sym.t == "lit140" || sym.t == "lit160")
      return i == 1 ? 0.06 : 0;
    return 0;
  };
  const auto identity = [&](QPointF p) { return canvasPoint(p, scale); };
  std::vector<QPainterPath> paths;
  for (size_t i = 0; i < figure.size(); ++i) {
    const double r = rounded(i);
    if (r > 0) {
      double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
      for (QPointF p : figure[i]) {
        x0 = std::min(x0, p.x()), x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y()), y1 = std::max(y1, p.y());
      }
      QPainterPath path;
      path.addRoundedRect(QRectF(canvasPoint({x0, y1}, scale), canvasPoint({x1, y0}, scale)).normalized(), r * scale, r * scale);
      paths.push_back(path);
    } else {
      paths.push_back(polyPath(figure[i], identity));
    }
  }
  // Filled: the body (the cistern and bowl of a wc, the drain of a shower too).
  std::vector<size_t> filled;
  if (sym.t == "wc")
    filled = {0, 1};
  else if (!figure.empty())
    filled = {0};
  if (sym.t == "douche" && figure.size() > 3)
    filled.push_back(3);

  canvas.save();
  canvas.translate(map(sym.pos));
  // QPainter turns clockwise for positive degrees, hence the sign as well as the conversion from
  // radians.
  canvas.rotate(-sym.a * 180 / std::numbers::pi);
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(fill);
  // All fills come before all outlines, so no fill covers half of a neighbour's stroke. Open
  // polylines are skipped because Qt would close them implicitly when filling; the rounded ones
  // are closed paths whatever their source points.
  for (size_t i : filled)
    if (i < figure.size() && (closed(figure[i]) || rounded(i) > 0))
      canvas.drawPath(paths[i]);
  canvas.setBrush(Qt::NoBrush);
  canvas.setPen(pen(line, 1.2, Qt::FlatCap, Qt::RoundJoin));
  for (const QPainterPath& p : paths)
    canvas.drawPath(p);
  canvas.restore();
}

// Relies on the order of planStairsPolylines(): the outline first, then the treads, and last the
// walking line with two barbs. Those barbs are not drawn; the arrowhead is made here in pixels so
// that it keeps its size at every zoom.
void paintPlanStairs(QPainter& canvas, const PlanStairs& st, const PlanMap& map, double scale, bool ghost)
{
  PlanStairs at0 = st;
  at0.pos = {};
  at0.a = 0;
  std::vector<PlanPolyline> figure = planStairsPolylines(at0);
  const bool spiral = st.k == "helico", quarter = st.k == "quart";
  // On screen the spiral turns the other way from the exports' figure.
  if (spiral)
    for (PlanPolyline& l : figure)
      for (QPointF& p : l)
        p.setX(-p.x());
  // Fewer than four pieces cannot hold an outline and the three closing ones, and the indexing
  // below would run out of range.
  if (figure.size() < 4)
    return;
  const int n = std::clamp(st.n, 2, 60);
  const double alpha = ghost ? 0.55 : 1.0, c = st.w / 2;
  QColor inkA = ink, walkC(0x2E, 0x5A, 0xAC);
  inkA.setAlphaF(alpha);
  walkC.setAlphaF(alpha);
  QColor fillC = Qt::white;
  fillC.setAlphaF(ghost ? 0.5 : 1.0);
  const auto L = [&](QPointF p) { return canvasPoint(p, scale); };
  // Outline, treads, then the walking line and its two arrow barbs.
  const PlanPolyline& outline = figure.front();
  const PlanPolyline& walk = figure[figure.size() - 3];

  canvas.save();
  canvas.translate(map(st.pos));
  canvas.rotate(-st.a * 180 / std::numbers::pi);
  QPainterPath out = polyPath(outline, L);
  out.closeSubpath();
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(fillC);
  canvas.drawPath(out);
  canvas.setBrush(Qt::NoBrush);
  canvas.setPen(pen(inkA, 1.8, Qt::FlatCap, Qt::RoundJoin));
  canvas.drawPath(out);
  canvas.setPen(pen(inkA, 1.1));
  // Stops before the last three pieces. With 15 polylines the treads are 1 to 11, the walking line
  // is 12 and the barbs are 13 and 14.
  for (size_t i = 1; i + 3 < figure.size(); ++i)
    canvas.drawPath(polyPath(figure[i], L));
  if (spiral)
    canvas.drawEllipse(L({0, c}), 0.06 * scale, 0.06 * scale);
  canvas.setPen(pen(walkC, 1.4));
  canvas.drawPath(polyPath(walk, L));

  // Marker at the foot of the climb, arrowhead at its top (phi local, y up).
  QPointF from = walk.front(), to = walk.back();
  double phiUp = std::numbers::pi / 2, phiDown = -std::numbers::pi / 2;
  if (quarter)
    phiUp = 0;
  if (spiral) {
    phiUp = 0.25 - std::numbers::pi / 2;
    phiDown = 0;
  }
  // Going down swaps the two ends of the same walking line, and phi has to be swapped with them so
  // that the arrow still points along the travel.
  QPointF marker = st.up ? from : to, head = st.up ? to : from;
  const double phi = st.up ? phiUp : phiDown;
  canvas.drawEllipse(L(marker), 3.0, 3.0);
  // Each barb points 2.6 rad, about 149°, away from the travel direction. For phi = 90° the first
  // one ends about 3 px left of the tip and 5 px below it on screen.
  for (double d : {2.6, -2.6}) {
    const QPointF h = L(head);
    canvas.drawLine(h, h + 6 * QPointF(std::cos(phi + d), -std::sin(phi + d)));
  }

  // Step numbers, upright on the screen.
  const QFont font = planFont(9, 600);
  // Turns the canvas back by the stairs' angle about the number's own position. The pixel shift is
  // applied before that, so it still follows the stairs' rotation.
  const auto number = [&](const QString& text, QPointF at, QPointF shiftPx = {}) {
    canvas.save();
    canvas.translate(L(at) + shiftPx);
    canvas.rotate(st.a * 180 / std::numbers::pi);
    planText(canvas, text, {}, font, inkA);
    canvas.restore();
  };
  const QString last = QString::number(n);
  if (spiral) {
    const QPointF start = walk.front();
    number(QStringLiteral("1"), start, QPointF(0, -10));  // towards the centre
    number(last, walk.back());
  } else if (quarter) {
    // For w = 0.9 and l = 2.4 the first flight is 1.5 long and f is 1.08, so "1" stands at (0.765,
    // 0.18) and the last number at (1.368, 2.401), then 8 px further along.
    const double l1 = std::max(st.l - st.w, 0.3), f = 1.2 * st.w;
    number(QStringLiteral("1"), {0.85 * st.w, 0.12 * l1});
    number(last, {c + 0.85 * f, l1 + st.w + 0.001}, QPointF(0, -8));
  } else {
    // Half a tread in from each end: with l = 2.8 and 14 steps the numbers stand at 0.1 and 2.7.
    number(QStringLiteral("1"), {0.32 * st.w, st.l / (2 * n)});
    number(last, {0.32 * st.w, st.l - st.l / (2 * n)});
  }
  canvas.restore();
}

// Fits the unrotated width and height plus 0.18 m of margin. The plan's origin lands in the middle
// of the preview, so the symbol is centred only when its position is the origin.
void paintSymbolPreview(QPainter& canvas, QSize size, const PlanSymbol& s)
{
  const double W = size.width(), H = size.height();
  const double k = std::min(W / (s.w + 0.18), H / (s.h + 0.18));
  paintPlanSymbol(canvas, s, [&](QPointF p) { return QPointF(W / 2 + p.x() * k, H / 2 - p.y() * k); }, k);
}

void paintStairsPreview(QPainter& canvas, QSize size, const PlanStairs& s)
{
  double width = s.w, depth = s.l, cx = 0;
  if (s.k == "quart") {
    width = 2.2 * s.w;
    depth = std::max(s.l - s.w, 0.3) + s.w;
    // The figure reaches from -0.5 w to 1.7 w across, hence a width of 2.2 w about a centre at 0.6
    // w. In depth it starts at 0, which is why the mapping subtracts half the depth.
    cx = 0.6 * s.w;
  } else if (s.k == "helico") {
    depth = s.w;
  }
  const double W = size.width(), H = size.height();
  const double k = std::min(W / (width + 0.3), H / (depth + 0.3));
  paintPlanStairs(canvas, s, [&](QPointF p) { return QPointF(W / 2 + (p.x() - cx) * k, H / 2 - (p.y() - depth / 2) * k); },
                  k);
}

void paintOpeningContext(QPainter& canvas, QSize size, const Opening& o, const std::vector<PlanSegment>& walls,
                         const std::vector<PlanRoom>& rooms, bool interiorFlip, const QString& insideLabel)
{
  const double W = size.width(), H = size.height();
  const QPointF M = (o.a + o.b) / 2, d = o.b - o.a;
  const double len = std::hypot(d.x(), d.y());
  // A is half the plan distance shown along the shorter side. A 0.9 m door gives 1.525, raised to
  // 1.6, so a preview 220 px high is drawn at 68.75 px per metre.
  const double A = std::max(1.25 * len + 0.4, 1.6), s = std::min(W, H) / (2 * A);
  const PlanMap map = [&](QPointF p) { return QPointF(W / 2 + (p.x() - M.x()) * s, H / 2 - (p.y() - M.y()) * s); };
  canvas.save();
  canvas.setClipRect(QRectF(0, 0, W, H));
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(QColor(0xE8F1FA));
  for (const PlanRoom& r : rooms)
    if (r.poly.size() >= 3) {
      QPainterPath path = polyPath(r.poly, map);
      path.closeSubpath();
      canvas.drawPath(path);
    }
  canvas.setBrush(Qt::NoBrush);
  for (const PlanSegment& w : walls) {
    if (w.size() < 4)
      continue;
    const double t = w.size() >= 5 ? w[4] : 0.12;
    // At least 2 px, so a thin wall stays visible. Square caps extend each end by half the
    // thickness, which fills the corners without the joint squares of the full plan.
    canvas.setPen(pen(QColor(0x9AA0A6), std::max(t * s, 2.0), Qt::SquareCap));
    canvas.drawLine(map({w[0], w[1]}), map({w[2], w[3]}));
  }
  // Cuts a white gap 0.3 m wide through the wall before the symbol goes in; drawn later it would
  // erase the symbol.
  canvas.setPen(pen(Qt::white, 0.3 * s));
  canvas.drawLine(map(o.a), map(o.b));
  paintOpeningSymbol(canvas, o, map, QPen(ink), s);
  if (len > 0) {
    const QPointF u = d / len;
    QPointF v(-u.y(), u.x());
    if (interiorFlip)
      v = -v;
    // The label stands left of a -> b, or right when flipped. For a 0.9 m door the distance is the
    // smaller of 1.2 and 1.16 m, about 80 px from the middle; the first limit keeps the label
    // within the view for wide openings.
    planText(canvas, insideLabel, map(M + v * std::min(0.75 * A, 0.9 * len + 0.35)), planFont(11, 700),
             QColor(0x1F4E79));
  }
  canvas.restore();
}

// Draws x, y pairs as translucent squares straight into the pixels. Dots are clipped first, then
// sorted into bands of 32 rows by counting, and the bands are painted one after another. The image
// must have 32-bit premultiplied pixels, since rows are read as uint32_t.
void planDots(QImage& image, const PlanMapping& m, const std::vector<float>& pts, QRgb colour, bool clear)
{
  // A pixel is the dot's when its centre lies within the 2.2 px square, which
  // holds 2 or 3 pixels a side wherever the point falls.
  constexpr double half = 1.1;
  constexpr int kBand = 32;
  const int W = image.width(), H = image.height();
  if (W <= 0 || H <= 0)
    return;
  struct Dot {
    int x0, x1, y0, y1;
  };
  std::vector<Dot> dots;
  dots.reserve(pts.size() / 2);
  const int bands = (H + kBand - 1) / kBand;
  // One slot more than there are bands: counts go into the slot after their band, so that the
  // running sum turns each entry into its band's first index and the next entry into its end.
  std::vector<uint32_t> start(size_t(bands) + 1, 0);
  // std::ceil of a finite value within the canvas' reach, without the call.
  const auto up = [](double v) {
    // The cast drops the fraction towards zero, so only positive fractions need the extra one: 2.3
    // gives 3 and -2.3 gives -2.
    const int i = int(v);
    return i + (double(i) < v);
  };
  for (size_t i = 0; i + 1 < pts.size(); i += 2) {
    const QPointF c = m.map(QPointF(pts[i], pts[i + 1]));
    // Written as a negated condition so that a NaN coordinate is rejected too. It also bounds the
    // values before they are cast to int.
    if (!(c.x() > -4 && c.x() < W + 4 && c.y() > -4 && c.y() < H + 4))
      continue;
    // Half-open ranges clipped to the image. A centre at x = 10.0 covers pixels 9 and 10, and one
    // at 10.5 covers 9, 10 and 11.
    const Dot d{std::max(up(c.x() - half - 0.5), 0), std::min(up(c.x() + half - 0.5), W),
                std::max(up(c.y() - half - 0.5), 0), std::min(up(c.y() + half - 0.5), H)};
    if (d.x0 >= d.x1 || d.y0 >= d.y1)
      continue;
    dots.push_back(d);
    // A dot across a border is counted in each band it touches: rows 31 to 33 belong to bands 0
    // and 1. The filling loop further down has to use the same range, or the offsets no longer
    // match.
    for (int b = d.y0 / kBand; b <= (d.y1 - 1) / kBand; ++b)
      ++start[size_t(b) + 1];
  }
  // The dots by bands of rows, each band in the points' order, so that a
  // band's pixels stay in cache and every pixel sees its dots in turn.
  for (int b = 0; b < bands; ++b)
    start[size_t(b) + 1] += start[size_t(b)];
  std::vector<Dot> banded(start.back());
  // A copy that advances as dots are placed; `start` must keep its values for the painting loop.
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (const Dot& d : dots)
    for (int b = d.y0 / kBand; b <= (d.y1 - 1) / kBand; ++b)
      banded[fill[size_t(b)]++] = d;
  // Source over with a uniform colour, in the raster engine's own integer
  // arithmetic: dst = src + dst * (255 - alpha) / 255, channel by channel.
  const uint32_t src = qPremultiply(colour), inv = 255 - qAlpha(colour);
  // Handles two channels per multiplication, with room between them for the 16-bit products. One
  // channel as an example: 255 at inv = 178 gives 45390, plus 177 and 128 makes 45695, and the
  // high byte is 178. Premultiplied input keeps each sum within 255, so nothing carries into the
  // next channel.
  const auto over = [&](uint32_t d) {
    uint32_t t = (d & 0xff00ff) * inv;
    t = ((t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    uint32_t u = ((d >> 8) & 0xff00ff) * inv;
    u = (u + ((u >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
    return src + (u | t);
  };
  uchar* bits = image.bits();
  const qsizetype stride = image.bytesPerLine();
  for (int b = 0; b < bands; ++b) {
    const int top = b * kBand, bottom = std::min(top + kBand, H);
    // Clearing band by band, right before painting, brings those rows into the cache just when
    // they are needed. All zeros is full transparency in the premultiplied format.
    if (clear)
      std::memset(bits + top * stride, 0, size_t(bottom - top) * size_t(stride));
    for (uint32_t j = start[size_t(b)]; j < start[size_t(b) + 1]; ++j) {
      const Dot& d = banded[j];
      // Limited to the band's own rows, so a dot stored in two bands is not blended twice on the
      // same pixel.
      for (int y = std::max(d.y0, top); y < std::min(d.y1, bottom); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(bits + y * stride);
        for (int x = d.x0; x < d.x1; ++x)
          row[x] = over(row[x]);
      }
    }
  }
}

// Takes one of three ways: during a hold, the kept picture is moved and scaled to the new view; if
// anything in the key changed, the dots are drawn again; otherwise the picture is used as it is.
void PlanPainter::paintUnderlay(QPainter& canvas, QSize size, const PlanMapping& m, const std::vector<float>& pts)
{
  // The points change only with the mapping or the underlay: keep them drawn,
  // a picture of their own that pans and zooms of the view move as it is.
  uint64_t sum = 1469598103934665603ull;
  // The address and count can stay the same while the contents change, so a sample of the values
  // goes into the key as well. A step of 7 is odd and therefore takes x and y values in turn.
  for (size_t i = 0; i < pts.size(); i += 7) {
    uint32_t bits;
    std::memcpy(&bits, &pts[i], 4);
    sum = (sum ^ bits) * 1099511628211ull;
  }
  const Key key{pts.data(), pts.size(), sum, m.s, m.dx, m.dy, m.minX, m.maxY, size};
  const bool samePoints = key.data == m_key.data && key.count == m_key.count && key.sum == m_key.sum;
  // The view alone may differ here. New points need a new drawing even during a hold, and the old
  // scale has to be positive because it divides below.
  if (m_hold && samePoints && !m_points.isNull() && !(key == m_key) && m_key.s > 0) {
    // Old canvas pixels to new: X' = k X + (new offset - k old offset).
    const double k = m.s / m_key.s;
    canvas.save();
    // With the scale going from 50 to 100, both offsets at 10 and the same origin, k is 2 and the
    // shift is 10 - 20 = -10: old pixel 10 lands on 2 * 10 - 10 = 10 again.
    canvas.translate(m.dx - k * m_key.dx + (m_key.minX - m.minX) * m.s,
                     m.dy - k * m_key.dy + (m.maxY - m_key.maxY) * m.s);
    canvas.scale(k, k);
    // Antialiased, a scaled picture goes through the rasteriser's slow path
    // for its edges; the picture covers the canvas, so its edges do not show.
    canvas.setRenderHint(QPainter::Antialiasing, false);
    canvas.drawImage(QPointF(0, 0), m_points);
    canvas.restore();
    // The key is left as it was, so each held frame is computed from the picture's original view
    // and rounding does not build up from frame to frame.
    return;
  }
  if (!(key == m_key) || m_points.size() != size) {
    if (m_points.size() != size)
      m_points = QImage(size, QImage::Format_ARGB32_Premultiplied);
    // Clearing is required: a new QImage starts with undefined pixels and a reused one still holds
    // the previous dots.
    planDots(m_points, m, pts, qRgba(0x1F, 0x4E, 0x79, 77), true);
    m_key = key;
  }
  canvas.drawImage(QPointF(0, 0), m_points);
}

// Goes through the same paint() as the screen, cached underlay included, so a different size
// replaces the kept picture. The painter is ended before the image is handed out.
QImage PlanPainter::render(QSize size, const PlanFrame& frame)
{
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  paint(p, size, frame);
  p.end();
  return img;
}

namespace {

// What every layer of a frame paints with.
struct PlanLayer {
  // These references belong to the running paint() call, and the map refers to its mapping too, so
  // a layer must not be kept after the frame.
  QPainter& canvas;
  const PlanFrame& f;
  const PlanData& data;
  const PlanMapping& m;
  double s;
  PlanMap map;
  // The qualifier is needed because the member hides the free function of the same name.
  QString cote(double v) const { return app::cote(v, f.imperial); }
};

const QColor planBlue(0x1F4E79);
const QColor veluxC(0x2D6CB5);

// Reads the image and its rectangle without checking them; paint() calls it only when both are
// there.
void paintOrtho(const PlanLayer& l)
{
  const PlanFrame& f = l.f;
  l.canvas.save();
  l.canvas.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF r(l.map({f.orthoRect->left, f.orthoRect->bottom}), l.map({f.orthoRect->right, f.orthoRect->top}));
  l.canvas.drawImage(r, *f.ortho);
  l.canvas.restore();
}

void paintRooms(const PlanLayer& l, bool orthoShown)
{
  QPainter& canvas = l.canvas;
  for (size_t i = 0; i < l.data.rooms.size(); ++i) {
    const PlanRoom& room = l.data.rooms[i];
    if (room.poly.size() < 3)
      continue;
    // Over the orthophoto the fill is left out so that the picture stays visible, while names and
    // areas are still written.
    if (!orthoShown) {
      QPainterPath path = polyPath(room.poly, l.map);
      path.closeSubpath();
      const QColor c = planRoomColour(int(i));
      canvas.setPen(Qt::NoPen);
      canvas.setBrush(c);
      canvas.drawPath(path);
      canvas.setBrush(Qt::NoBrush);
      // A stroke in the fill's own colour widens the room by 0.15 m all round, closing the strip
      // between its outline and the walls, which are painted over it later.
      canvas.setPen(pen(c, 0.3 * l.s, Qt::FlatCap, Qt::RoundJoin));
      canvas.drawPath(path);
    }
    QString name;
    // The first label lying inside the room names it; further labels there do not change this
    // text.
    for (const RoomLabel& label : l.f.labels)
      if (planPointDansPoly(label.p, room.poly)) {
        name = label.name;
        break;
      }
    if (!name.isEmpty()) {
      // The offsets are in metres and the fonts in pixels: the two lines are 22 px apart at 50 px
      // per metre and draw closer as the view zooms out.
      planText(canvas, name, l.map({room.cx, room.cy - 0.22}), planFont(15, 700), planBlue);
      planText(canvas, area(room.area, l.f.imperial), l.map({room.cx, room.cy + 0.22}), planFont(13, 600), planBlue);
    } else {
      planText(canvas, area(room.area, l.f.imperial), l.map({room.cx, room.cy}), planFont(14, 700), planBlue);
    }
  }
}

void paintStationsAndDoors(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  for (size_t k = 0; k < l.f.stations.size(); ++k) {
    const QPointF c = l.map(l.f.stations[k]);
    disc(canvas, c, 9, QColor(0x1F, 0x8A, 0x70, 204));
    canvas.setPen(pen(Qt::white, 2));
    canvas.drawEllipse(c, 9, 9);
    planText(canvas, QString::number(k + 1), c, planFont(10, 700), Qt::white);
  }
  canvas.setPen(pen(QColor(0x999999), 2));
  for (const PlanSegment& d : l.data.doors)
    if (d.size() >= 4)
      planDashedLine(canvas, l.map({d[0], d[1]}), l.map({d[2], d[3]}));
}

void paintWallsAndArcs(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  for (const PlanSegment& w : l.data.walls) {
    const auto ends = wallEnds(w);
    if (!ends)
      continue;
    const double width = l.s * thicknessOf(w);
    const QPointF a = l.map(ends->first), b = l.map(ends->second);
    canvas.setPen(pen(ink, width));
    canvas.drawLine(a, b);
    // Leaves an ink border of 1.3 px on each side of a grey core. A 0.12 m wall at 50 px per metre
    // is 6 px wide with 3.4 px of grey; at 20 it is 2.4 px and stays solid ink.
    if (width - 2.6 > 0.8) {
      canvas.setPen(pen(QColor(0x9AA0A6), width - 2.6));
      canvas.drawLine(a, b);
    }
  }
  for (const PlanArc& arc : l.data.arcs) {
    canvas.setPen(pen(ink, 0.12 * l.s));
    canvas.drawPath(polyPath(arc.sampled(0.06), l.map));
    const double mid = (arc.a0 + arc.a1) / 2;
    // On the arc's middle angle, 0.35 m inside the curve: for a radius of 2 the badge sits 1.65 m
    // from the centre.
    const QPointF at(arc.cx + (arc.r - 0.35) * std::cos(mid), arc.cy + (arc.r - 0.35) * std::sin(mid));
    drawBadge(canvas, QStringLiteral("R ") + l.cote(arc.r), l.map(at), planFont(11), QColor(0xC0392B));
  }
}

void paintCarrezAndVelux(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  if (l.f.showCarrez) {
    canvas.setPen(pen(QColor(0xE67E22), 1.8));
    for (const PlanSegment& c : l.data.carrezline)
      if (c.size() >= 4)
        planDashedLine(canvas, l.map({c[0], c[1]}), l.map({c[2], c[3]}));
  }
  for (const PlanVelux& v : l.data.velux) {
    const auto c = v.corners();
    canvas.setPen(pen(veluxC, 1.6));
    // The corners are used as going round the frame: neighbours make the four edges, and 0-2 and
    // 1-3 the diagonals.
    for (int k = 0; k < 4; ++k)
      planDashedLine(canvas, l.map(c[k]), l.map(c[(k + 1) % 4]));
    canvas.setPen(pen(veluxC, 1));
    planDashedLine(canvas, l.map(c[0]), l.map(c[2]));
    planDashedLine(canvas, l.map(c[1]), l.map(c[3]));
    drawBadge(canvas, veluxLabel(v, l.f.imperial), l.map({v.cx, v.cy}), planFont(11), veluxC);
  }
}

// Squares where wall ends meet, closing the notches.
void paintJoints(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  const std::vector<PlanSegment>& walls = l.data.walls;
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(ink);
  for (size_t i = 0; i < walls.size(); ++i) {
    const auto ei = wallEnds(walls[i]);
    if (!ei)
      continue;
    // Starting after i visits each pair of walls once. The work grows with the square of the
    // number of walls.
    for (size_t j = i + 1; j < walls.size(); ++j) {
      const auto ej = wallEnds(walls[j]);
      if (!ej)
        continue;
      // Takes the thinner of the two walls, so the square does not stick out beyond its sides.
      const double side = std::min(thicknessOf(walls[i]), thicknessOf(walls[j])) * l.s;
      for (QPointF p : {ei->first, ei->second})
        for (QPointF q : {ej->first, ej->second})
          if (std::hypot(p.x() - q.x(), p.y() - q.y()) < 0.1) {
            const QPointF c = l.map(p);
            canvas.drawRect(QRectF(c.x() - side / 2, c.y() - side / 2, side, side));
          }
    }
  }
  canvas.setBrush(Qt::NoBrush);
}

void paintOpenings(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  const PlanFrame& f = l.f;
  for (size_t k = 0; k < f.openings.size(); ++k) {
    const Opening& o = f.openings[k];
    const QPointF mid = (o.a + o.b) / 2;
    // The 2 extra pixels cover the wall's ink border with 1 px to spare on each side. This has to
    // come after the walls and joints, and before the symbol drawn in the gap.
    canvas.setPen(pen(Qt::white, l.s * wallTAt(mid, l.data.walls) + 2));
    canvas.drawLine(l.map(o.a), l.map(o.b));
    paintOpeningSymbol(canvas, o, l.map, QPen(ink), l.s);
    const QPointF d = o.b - o.a;
    const double span = std::hypot(d.x(), d.y());
    if (span <= 0)
      continue;
    const QPointF u = d / span, n(-u.y(), u.x());
    canvas.save();
    // The badge is placed 0.28 m to the left of a -> b and turned along the wall. An opening
    // without length has no such direction and was skipped above, after its symbol.
    canvas.translate(l.map(mid + 0.28 * n));
    canvas.rotate(-planUpright(std::atan2(u.y(), u.x())) * 180 / std::numbers::pi);
    // The labels come in a list of their own that may be shorter than the openings; the missing
    // ones become empty text and the code is still shown.
    const QString label = k < f.openingLabels.size() ? f.openingLabels[k] : QString();
    drawBadge(canvas, openingCode(o) + QLatin1Char(' ') + label, {}, planFont(10, 600), QColor(0x7A4A0F));
    canvas.restore();
  }
  if (f.openingSpan) {
    const auto& [a, b] = *f.openingSpan;
    const QColor orange(0xE67E22);
    canvas.setPen(pen(orange, 7));
    canvas.drawLine(l.map(a), l.map(b));
    disc(canvas, l.map(a), 4, orange);
    const double dist = std::hypot(b.x() - a.x(), b.y() - a.y());
    if (dist > 0.02)
      drawBadge(canvas, QString::number(dist, 'f', 2), (l.map(a) + l.map(b)) / 2 - QPointF(0, 16), planFont(11, 700),
                QColor(0xB35A00));
  }
}

void paintWallHandlesAndFixtures(const PlanLayer& l)
{
  if (l.f.tool == PlanTool::editWall)
    for (const PlanSegment& w : l.data.walls)
      if (const auto e = wallEnds(w)) {
        ring(l.canvas, l.map(e->first), 5, planBlue);
        ring(l.canvas, l.map(e->second), 5, planBlue);
      }
  for (const PlanSymbol& sym : l.f.symbols)
    paintPlanSymbol(l.canvas, sym, l.map, l.s);
  for (const PlanStairs& st : l.f.stairs)
    paintPlanStairs(l.canvas, st, l.map, l.s);
}

// The frame and handles of the selected symbol or stairs.
void paintSelection(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  const PlanFrame& f = l.f;
  QPointF pos;
  double a = 0;
  std::array<double, 4> box;
  // A selected symbol comes first, and without one the stairs are read unchecked, so the caller
  // must make sure that one of the two is set.
  if (f.selectedSymbol) {
    pos = f.selectedSymbol->pos, a = f.selectedSymbol->a;
    box = {-f.selectedSymbol->w / 2, -f.selectedSymbol->h / 2, f.selectedSymbol->w / 2, f.selectedSymbol->h / 2};
  } else {
    pos = f.selectedStairs->pos, a = f.selectedStairs->a;
    box = planStairsBBox(*f.selectedStairs);
  }
  // Dividing by the scale turns 30 px into metres, so this distance looks the same at every zoom.
  const PlanHandles h = planSelectionHandles(pos, box, a, 30 / l.s);
  const QColor green(0x43A047);
  canvas.setPen(pen(green, 1.4));
  for (int k = 0; k < 4; ++k)
    planDashedLine(canvas, l.map(h.items[k].second), l.map(h.items[(k + 1) % 4].second));
  canvas.setPen(pen(green, 1.4));
  canvas.drawLine(l.map(h.at("e0")), l.map(h.at("rot")));
  // The rings come after the frame and the stem because their white centres have to cover those
  // lines.
  for (int k = 0; k < 8; ++k)
    ring(canvas, l.map(h.items[k].second), 6, green);
  const QPointF rot = l.map(h.at("rot"));
  ring(canvas, rot, 10, green);
  // render() is not a const member, hence the cast on the shared renderer. If the glyph did not
  // load, the plain ring remains as the handle.
  if (rotateGlyph().isValid())
    const_cast<QSvgRenderer&>(rotateGlyph()).render(&canvas, QRectF(rot.x() - 7, rot.y() - 7, 14, 14));
  drawBadge(canvas, len(box[2] - box[0], f.imperial), l.map(h.at("e2")) - QPointF(0, 18), planFont(11, 600), green);
  drawBadge(canvas, len(box[3] - box[1], f.imperial), l.map(h.at("e1")) + QPointF(26, 0), planFont(11, 600), green);
}

// The symbol or stairs about to be placed, under the pointer.
void paintGhosts(const PlanLayer& l)
{
  if (l.f.ghostSymbol) {
    // Works on a copy moved to the pointer, so the frame's own item keeps its position. The cursor
    // is read unchecked: paint() calls this only when there is one.
    PlanSymbol g = *l.f.ghostSymbol;
    g.pos = *l.f.cursor;
    paintPlanSymbol(l.canvas, g, l.map, l.s, true);
  }
  if (l.f.ghostStairs) {
    PlanStairs g = *l.f.ghostStairs;
    g.pos = *l.f.cursor;
    paintPlanStairs(l.canvas, g, l.map, l.s, true);
  }
}

// Wall lengths along their left faces, reading left to right.
void paintWallLengths(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  for (const PlanSegment& w : l.data.walls) {
    const auto e = wallEnds(w);
    if (!e)
      continue;
    const QPointF d = e->second - e->first;
    const double L = std::hypot(d.x(), d.y());
    // Walls under a metre get no length. This also keeps the zero-length ones away from the
    // division below.
    if (L < 1.0)
      continue;
    const QPointF n(-d.y() / L, d.x() / L), mid = (e->first + e->second) / 2;
    canvas.save();
    // Half the thickness plus 0.16 m from the axis, so a 0.12 m wall has its text 0.22 m to the
    // left of its direction.
    canvas.translate(l.map(mid + (thicknessOf(w) / 2 + 0.16) * n));
    canvas.rotate(-planUpright(std::atan2(d.y(), d.x())) * 180 / std::numbers::pi);
    planText(canvas, l.cote(L), {}, planFont(11), QColor(0xC0392B));
    canvas.restore();
  }
}

void paintLabelsAndMeasures(const PlanLayer& l)
{
  const PlanFrame& f = l.f;
  for (const RoomLabel& label : f.labels)
    drawBadge(l.canvas, label.name, l.map(label.p), planFont(13, 700), QColor(0x14365C));
  for (const PlanMeasure& me : f.measures)
    dimension(l.canvas, l.m, me.a, me.b, QColor(0x0E8A4F), me.off, f.imperial);
  // Until the measure is placed, its offset is worked out from the pointer in every frame, so the
  // dimension line follows it.
  if (f.pendingMeasure && f.cursor) {
    const auto& [a, b] = *f.pendingMeasure;
    dimension(l.canvas, l.m, a, b, QColor(0x1769AA), measureOffset(a, b, *f.cursor), f.imperial);
  }
}

// The snapped direction through the drawing's start, with its angle.
void paintSnapGuide(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  const PlanFrame& f = l.f;
  const QPointF a = l.map(*f.drawStart), b = l.map(*f.cursor), d = b - a;
  const double span = std::hypot(d.x(), d.y());
  if (span > 0) {
    const QPointF u = d / span;
    canvas.setPen(pen(veluxC, 1.2));
    // Runs 4000 px both ways from the start so that it crosses the canvas, which costs 800 dashes.
    planDashedLine(canvas, a - 4000 * u, a + 4000 * u);
  }
  const QString text = QString::number(*f.snapAngle) + QStringLiteral("°");
  const QFont font = planFont(12, 700);
  const QFontMetricsF fm(font);
  const QPointF tl = b + QPointF(14, -26);
  const QRectF tr(tl, QSizeF(fm.horizontalAdvance(text), fm.height()));
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(veluxC);
  canvas.drawRoundedRect(tr.adjusted(-4, -2, 4, 2), 4, 4);
  canvas.setBrush(Qt::NoBrush);
  canvas.setFont(font);
  canvas.setPen(Qt::white);
  canvas.drawText(tr, Qt::AlignCenter, text);
}

void paintGuides(const PlanLayer& l)
{
  const PlanFrame& f = l.f;
  // Within 5 cm of the start the direction is still erratic, so no guide is shown. These checks
  // also cover the three optionals that paintSnapGuide() reads without testing.
  if (f.snapAngle && f.drawStart && f.cursor &&
      std::hypot(f.cursor->x() - f.drawStart->x(), f.cursor->y() - f.drawStart->y()) > 0.05)
    paintSnapGuide(l);
  const QColor guideC(0x27AE60);
  for (const auto& g : f.guides) {
    l.canvas.setPen(pen(guideC, 1.5));
    planDashedLine(l.canvas, l.map(g[0]), l.map(g[1]));
    disc(l.canvas, l.map(g[0]), 3.5, guideC);
  }
}

void paintEraseOutline(const PlanLayer& l)
{
  QPainter& canvas = l.canvas;
  const PlanFrame& f = l.f;
  const QColor red(0xE05A4E);
  std::vector<QPointF> pts;
  for (QPointF p : *f.erasePolygon)
    pts.push_back(l.map(p));
  if (pts.size() >= 3) {
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(QColor(0xE0, 0x5A, 0x4E, 34));
    canvas.drawPolygon(pts.data(), int(pts.size()));
    canvas.setBrush(Qt::NoBrush);
  }
  canvas.setPen(pen(red, 1.6));
  for (size_t i = 1; i < pts.size(); ++i)
    canvas.drawLine(pts[i - 1], pts[i]);
  // While the outline is being drawn, a solid line leads to the pointer and a dashed one shows how
  // the shape would close. Otherwise only the dashed closing side is drawn, from three points on.
  // The list must not be empty here, which paint() checks.
  if (f.tool == PlanTool::eraseCloud && f.cursor) {
    const QPointF c = l.map(*f.cursor);
    canvas.drawLine(pts.back(), c);
    if (pts.size() >= 2)
      planDashedLine(canvas, c, pts.front());
  } else if (pts.size() >= 3) {
    planDashedLine(canvas, pts.back(), pts.front());
  }
  for (QPointF p : pts)
    disc(canvas, p, 3.5, red);
}

void paintLineBeingDrawn(const PlanLayer& l)
{
  const PlanFrame& f = l.f;
  const QColor drawC(0x1769AA);
  // With a pointer, a line to it and its length are shown; without one, only a dot marks the
  // start. A future wall is drawn 0.12 m thick at the plan's scale, a measure with a constant 2
  // px.
  if (f.drawStart && f.cursor) {
    const QPointF a = l.map(*f.drawStart), b = l.map(*f.cursor);
    if (f.tool == PlanTool::measure)
      l.canvas.setPen(pen(QColor(0x0E8A4F), 2));
    else
      l.canvas.setPen(pen(drawC, 0.12 * l.s));
    planDashedLine(l.canvas, a, b);
    const double dist = std::hypot(f.cursor->x() - f.drawStart->x(), f.cursor->y() - f.drawStart->y());
    drawBadge(l.canvas, len(dist, f.imperial), (a + b) / 2 - QPointF(0, 14), planFont(12, 700), drawC);
  } else if (f.drawStart) {
    disc(l.canvas, l.map(*f.drawStart), 4, drawC);
  }
}

// The pointer's cross with the tool's glyph.
void paintPointer(QPainter& canvas, QPointF c, PlanTool tool)
{
  const QColor orange(0xFF6D00);
  // The wider white pass goes first and leaves a rim of 1.1 px around the orange, so the cross
  // shows on dark walls as well. The arms run from 4 to 11 px and leave the middle open for the
  // dot.
  for (const auto& [w, col] : {std::pair{4.0, QColor(Qt::white)}, std::pair{1.8, orange}}) {
    canvas.setPen(pen(col, w, Qt::RoundCap));
    for (QPointF u : {QPointF(1, 0), QPointF(-1, 0), QPointF(0, 1), QPointF(0, -1)})
      canvas.drawLine(c + 4 * u, c + 11 * u);
  }
  disc(canvas, c, 2.6, Qt::white);
  disc(canvas, c, 1.6, orange);
  const QFont glyphFont = iconFont(20);
  const QFontMetricsF fm(glyphFont);
  const QString g = planToolGlyph(tool);
  const QRectF gr(c + QPointF(8, -28), QSizeF(20, 20));
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(QColor(255, 255, 255, int(std::lround(0.85 * 255))));
  canvas.drawRoundedRect(gr.adjusted(-3, -2, 3, 2), 5, 5);
  canvas.setBrush(Qt::NoBrush);
  canvas.setFont(glyphFont);
  canvas.setPen(orange);
  canvas.drawText(gr, Qt::AlignCenter, g);
}

// One metre, or three feet.
void paintScaleBar(QPainter& canvas, double s, double H, bool imperial)
{
  // 0.9144 m is three feet: at 50 px per metre the bar is 45.7 px long, against 50 px for one
  // metre.
  const double L = (imperial ? 0.9144 : 1.0) * s, y0 = H - 24;
  const QColor grey(0x333333);
  canvas.setPen(pen(grey, 3));
  canvas.drawLine(QPointF(20, y0), QPointF(20 + L, y0));
  canvas.setPen(pen(grey, 2));
  canvas.drawLine(QPointF(20, y0 - 5), QPointF(20, y0 + 5));
  canvas.drawLine(QPointF(20 + L, y0 - 5), QPointF(20 + L, y0 + 5));
  planText(canvas, imperial ? QStringLiteral("3 ft") : QStringLiteral("1 m"), {20 + L / 2, y0 + 12}, planFont(12),
           grey);
}

}  // namespace

// The order of the calls is part of the result: joints cover the wall ends, openings cut through
// both, and lengths, labels and the line being drawn stay on top.
void PlanPainter::paint(QPainter& canvas, QSize size, const PlanFrame& f)
{
  const double W = size.width(), H = size.height();
  canvas.save();
  canvas.setRenderHint(QPainter::Antialiasing);
  canvas.setRenderHint(QPainter::TextAntialiasing);
  canvas.fillRect(QRectF(0, 0, W, H), Qt::white);
  // Without bounds there is nothing to fit and no scale to draw with, so the canvas stays white.
  // The early return has to restore the painter itself.
  if (f.bounds.isZero() || !f.data) {
    canvas.restore();
    return;
  }
  const PlanMapping m = PlanMapping::fit(QSizeF(W, H), f.bounds);
  const PlanLayer l{canvas, f, *f.data, m, m.s, [&m](QPointF p) { return m.map(p); }};

  const bool orthoShown = f.ortho && !f.ortho->isNull() && f.orthoRect;
  if (orthoShown)
    paintOrtho(l);
  paintRooms(l, orthoShown);
  // Over the room fills, which would hide the dots, and under the walls.
  if (f.underlay && !f.underlay->empty())
    paintUnderlay(canvas, size, m, *f.underlay);
  paintStationsAndDoors(l);
  paintWallsAndArcs(l);
  paintCarrezAndVelux(l);
  paintJoints(l);
  paintOpenings(l);
  paintWallHandlesAndFixtures(l);
  if (f.selectedSymbol || f.selectedStairs)
    paintSelection(l);
  if (f.cursor)
    paintGhosts(l);
  paintWallLengths(l);
  paintLabelsAndMeasures(l);
  paintGuides(l);
  if (f.erasePolygon && !f.erasePolygon->empty())
    paintEraseOutline(l);
  paintLineBeingDrawn(l);
  // This position is already in canvas pixels, unlike f.cursor, which is a plan point and goes
  // through the map.
  if (f.cursorPx && f.tool != PlanTool::none && f.tool != PlanTool::move)
    paintPointer(canvas, *f.cursorPx, f.tool);
  paintScaleBar(canvas, m.s, H, f.imperial);
  canvas.restore();
}

}  // namespace quarlis::app
