#include "app/plan/plan_painter.h"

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

constexpr double pi = std::numbers::pi;
const QColor ink(0x16, 0x19, 0x1E);

QPen pen(const QColor& c, double width, Qt::PenCapStyle cap = Qt::FlatCap, Qt::PenJoinStyle join = Qt::MiterJoin)
{
  QPen p(c, width, Qt::SolidLine, cap, join);
  return p;
}

void disc(QPainter& canvas, QPointF c, double r, const QColor& fill)
{
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(fill);
  canvas.drawEllipse(c, r, r);
  canvas.setBrush(Qt::NoBrush);
}

void ring(QPainter& canvas, QPointF c, double r, const QColor& colour)
{
  disc(canvas, c, r, Qt::white);
  canvas.setPen(pen(colour, 2));
  canvas.drawEllipse(c, r, r);
}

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

void planDashedLine(QPainter& canvas, QPointF p, QPointF q)
{
  const QPointF d = q - p;
  const double l = std::hypot(d.x(), d.y());
  if (l < 0.001)
    return;
  const QPointF u = d / l;
  for (double t = 0; t < l; t += 10)
    canvas.drawLine(p + u * t, p + u * std::min(t + 6, l));
}

void planText(QPainter& canvas, const QString& text, QPointF centre, const QFont& font, const QColor& colour)
{
  const QFontMetricsF fm(font);
  const double w = fm.horizontalAdvance(text), h = fm.height();
  canvas.setFont(font);
  canvas.setPen(colour);
  canvas.drawText(QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h), Qt::AlignCenter, text);
}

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
    for (double t = 0; t < len; t += 9)
      canvas.drawLine(p0 + d * (t / len), p0 + d * (std::min(t + 5, len) / len));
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
    double sweep = a1 - a0;
    while (sweep > pi)
      sweep -= 2 * pi;
    while (sweep < -pi)
      sweep += 2 * pi;
    // The small arc, clockwise on screen when the cross product is negative.
    if (cross < 0 && sweep > 0)
      sweep -= 2 * pi;
    if (cross >= 0 && sweep < 0)
      sweep += 2 * pi;
    if (std::abs(sweep) > pi)
      sweep = sweep > 0 ? sweep - 2 * pi : sweep + 2 * pi;
    QPainterPath path(t);
    path.arcTo(QRectF(h.x() - r, h.y() - r, 2 * r, 2 * r), a0 * 180 / pi, sweep * 180 / pi);
    canvas.drawPath(path);
  }
}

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
  canvas.rotate(-sym.a * 180 / pi);
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(fill);
  for (size_t i : filled)
    if (i < figure.size() && (closed(figure[i]) || rounded(i) > 0))
      canvas.drawPath(paths[i]);
  canvas.setBrush(Qt::NoBrush);
  canvas.setPen(pen(line, 1.2, Qt::FlatCap, Qt::RoundJoin));
  for (const QPainterPath& p : paths)
    canvas.drawPath(p);
  canvas.restore();
}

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
  canvas.rotate(-st.a * 180 / pi);
  QPainterPath out = polyPath(outline, L);
  out.closeSubpath();
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(fillC);
  canvas.drawPath(out);
  canvas.setBrush(Qt::NoBrush);
  canvas.setPen(pen(inkA, 1.8, Qt::FlatCap, Qt::RoundJoin));
  canvas.drawPath(out);
  canvas.setPen(pen(inkA, 1.1));
  for (size_t i = 1; i + 3 < figure.size(); ++i)
    canvas.drawPath(polyPath(figure[i], L));
  if (spiral)
    canvas.drawEllipse(L({0, c}), 0.06 * scale, 0.06 * scale);
  canvas.setPen(pen(walkC, 1.4));
  canvas.drawPath(polyPath(walk, L));

  // Marker at the foot of the climb, arrowhead at its top (phi local, y up).
  QPointF from = walk.front(), to = walk.back();
  double phiUp = pi / 2, phiDown = -pi / 2;
  if (quarter)
    phiUp = 0;
  if (spiral) {
    phiUp = 0.25 - pi / 2;
    phiDown = 0;
  }
  QPointF marker = st.up ? from : to, head = st.up ? to : from;
  const double phi = st.up ? phiUp : phiDown;
  canvas.drawEllipse(L(marker), 3.0, 3.0);
  for (double d : {2.6, -2.6}) {
    const QPointF h = L(head);
    canvas.drawLine(h, h + 6 * QPointF(std::cos(phi + d), -std::sin(phi + d)));
  }

  // Step numbers, upright on the screen.
  const QFont font = planFont(9, 600);
  const auto number = [&](const QString& text, QPointF at, QPointF shiftPx = {}) {
    canvas.save();
    canvas.translate(L(at) + shiftPx);
    canvas.rotate(st.a * 180 / pi);
    planText(canvas, text, {}, font, inkA);
    canvas.restore();
  };
  const QString last = QString::number(n);
  if (spiral) {
    const QPointF start = walk.front();
    number(QStringLiteral("1"), start, QPointF(0, -10));  // towards the centre
    number(last, walk.back());
  } else if (quarter) {
    const double l1 = std::max(st.l - st.w, 0.3), f = 1.2 * st.w;
    number(QStringLiteral("1"), {0.85 * st.w, 0.12 * l1});
    number(last, {c + 0.85 * f, l1 + st.w + 0.001}, QPointF(0, -8));
  } else {
    number(QStringLiteral("1"), {0.32 * st.w, st.l / (2 * n)});
    number(last, {0.32 * st.w, st.l - st.l / (2 * n)});
  }
  canvas.restore();
}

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
    canvas.setPen(pen(QColor(0x9AA0A6), std::max(t * s, 2.0), Qt::SquareCap));
    canvas.drawLine(map({w[0], w[1]}), map({w[2], w[3]}));
  }
  canvas.setPen(pen(Qt::white, 0.3 * s));
  canvas.drawLine(map(o.a), map(o.b));
  paintOpeningSymbol(canvas, o, map, QPen(ink), s);
  if (len > 0) {
    const QPointF u = d / len;
    QPointF v(-u.y(), u.x());
    if (interiorFlip)
      v = -v;
    planText(canvas, insideLabel, map(M + v * std::min(0.75 * A, 0.9 * len + 0.35)), planFont(11, 700),
             QColor(0x1F4E79));
  }
  canvas.restore();
}

void PlanPainter::paintUnderlay(QPainter& canvas, QSize size, const PlanMapping& m, const std::vector<float>& pts)
{
  // The points change only with the mapping or the underlay: keep them drawn.
  uint64_t sum = 1469598103934665603ull;
  for (size_t i = 0; i < pts.size(); i += 7) {
    uint32_t bits;
    std::memcpy(&bits, &pts[i], 4);
    sum = (sum ^ bits) * 1099511628211ull;
  }
  const Key key{pts.data(), pts.size(), sum, m.s, m.dx, m.dy, m.minX, m.maxY, size};
  if (!(key == m_key) || m_points.size() != size) {
    m_points = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_points.fill(Qt::transparent);
    QPainter p(&m_points);
    p.translate(m.dx + (0.8 - m.minX) * m.s, m.dy + (m.maxY + 0.8) * m.s);
    p.scale(m.s, -m.s);
    // Square dots of 2.2 px: the raster engine fills them about three times
    // faster than round ones, and at this size they look the same.
    QPen dot(QColor(0x1F, 0x4E, 0x79, 77), 2.2 / m.s, Qt::SolidLine, Qt::SquareCap);
    p.setPen(dot);
    static_assert(sizeof(QPointF) == 2 * sizeof(double));
    std::vector<QPointF> xy(pts.size() / 2);
    for (size_t i = 0; i < xy.size(); ++i)
      xy[i] = QPointF(pts[2 * i], pts[2 * i + 1]);
    p.drawPoints(xy.data(), int(xy.size()));
    p.end();
    m_key = key;
  }
  canvas.drawImage(QPointF(0, 0), m_points);
}

QImage PlanPainter::render(QSize size, const PlanFrame& frame)
{
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  paint(p, size, frame);
  p.end();
  return img;
}

void PlanPainter::paint(QPainter& canvas, QSize size, const PlanFrame& f)
{
  const double W = size.width(), H = size.height();
  canvas.save();
  canvas.setRenderHint(QPainter::Antialiasing);
  canvas.setRenderHint(QPainter::TextAntialiasing);
  canvas.fillRect(QRectF(0, 0, W, H), Qt::white);
  if (f.bounds.isZero() || !f.data) {
    canvas.restore();
    return;
  }
  const PlanData& data = *f.data;
  const PlanMapping m = PlanMapping::fit(QSizeF(W, H), f.bounds);
  const double s = m.s;
  const PlanMap map = [&m](QPointF p) { return m.map(p); };
  const auto cote = [&](double v) { return app::cote(v, f.imperial); };

  // Backgrounds.
  const bool orthoShown = f.ortho && !f.ortho->isNull() && f.orthoRect;
  if (orthoShown) {
    canvas.save();
    canvas.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r(map({f.orthoRect->left, f.orthoRect->bottom}), map({f.orthoRect->right, f.orthoRect->top}));
    canvas.drawImage(r, *f.ortho);
    canvas.restore();
  }
  const QColor blue(0x1F4E79);
  for (size_t i = 0; i < data.rooms.size(); ++i) {
    const PlanRoom& room = data.rooms[i];
    if (room.poly.size() < 3)
      continue;
    if (!orthoShown) {
      QPainterPath path = polyPath(room.poly, map);
      path.closeSubpath();
      const QColor c = planRoomColour(int(i));
      canvas.setPen(Qt::NoPen);
      canvas.setBrush(c);
      canvas.drawPath(path);
      canvas.setBrush(Qt::NoBrush);
      canvas.setPen(pen(c, 0.3 * s, Qt::FlatCap, Qt::RoundJoin));
      canvas.drawPath(path);
    }
    QString name;
    for (const RoomLabel& l : f.labels)
      if (planPointDansPoly(l.p, room.poly)) {
        name = l.name;
        break;
      }
    if (!name.isEmpty()) {
      planText(canvas, name, map({room.cx, room.cy - 0.22}), planFont(15, 700), blue);
      planText(canvas, area(room.area, f.imperial), map({room.cx, room.cy + 0.22}), planFont(13, 600), blue);
    } else {
      planText(canvas, area(room.area, f.imperial), map({room.cx, room.cy}), planFont(14, 700), blue);
    }
  }
  if (f.underlay && !f.underlay->empty())
    paintUnderlay(canvas, size, m, *f.underlay);
  for (size_t k = 0; k < f.stations.size(); ++k) {
    const QPointF c = map(f.stations[k]);
    disc(canvas, c, 9, QColor(0x1F, 0x8A, 0x70, 204));
    canvas.setPen(pen(Qt::white, 2));
    canvas.drawEllipse(c, 9, 9);
    planText(canvas, QString::number(k + 1), c, planFont(10, 700), Qt::white);
  }
  canvas.setPen(pen(QColor(0x999999), 2));
  for (const PlanSegment& d : data.doors)
    if (d.size() >= 4)
      planDashedLine(canvas, map({d[0], d[1]}), map({d[2], d[3]}));

  // Walls.
  for (const PlanSegment& w : data.walls) {
    const auto ends = wallEnds(w);
    if (!ends)
      continue;
    const double width = s * thicknessOf(w);
    const QPointF a = map(ends->first), b = map(ends->second);
    canvas.setPen(pen(ink, width));
    canvas.drawLine(a, b);
    if (width - 2.6 > 0.8) {
      canvas.setPen(pen(QColor(0x9AA0A6), width - 2.6));
      canvas.drawLine(a, b);
    }
  }
  for (const PlanArc& arc : data.arcs) {
    canvas.setPen(pen(ink, 0.12 * s));
    canvas.drawPath(polyPath(arc.sampled(0.06), map));
    const double mid = (arc.a0 + arc.a1) / 2;
    const QPointF at(arc.cx + (arc.r - 0.35) * std::cos(mid), arc.cy + (arc.r - 0.35) * std::sin(mid));
    drawBadge(canvas, QStringLiteral("R ") + cote(arc.r), map(at), planFont(11), QColor(0xC0392B));
  }
  if (f.showCarrez) {
    canvas.setPen(pen(QColor(0xE67E22), 1.8));
    for (const PlanSegment& c : data.carrezline)
      if (c.size() >= 4)
        planDashedLine(canvas, map({c[0], c[1]}), map({c[2], c[3]}));
  }
  const QColor veluxC(0x2D6CB5);
  for (const PlanVelux& v : data.velux) {
    const auto c = v.corners();
    canvas.setPen(pen(veluxC, 1.6));
    for (int k = 0; k < 4; ++k)
      planDashedLine(canvas, map(c[k]), map(c[(k + 1) % 4]));
    canvas.setPen(pen(veluxC, 1));
    planDashedLine(canvas, map(c[0]), map(c[2]));
    planDashedLine(canvas, map(c[1]), map(c[3]));
    drawBadge(canvas, QStringLiteral("VT ") + cote(v.width) + QStringLiteral("×") + cote(v.height),
              map({v.cx, v.cy}), planFont(11), veluxC);
  }
  // Joints: squares where wall ends meet, closing the notches.
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(ink);
  for (size_t i = 0; i < data.walls.size(); ++i) {
    const auto ei = wallEnds(data.walls[i]);
    if (!ei)
      continue;
    for (size_t j = i + 1; j < data.walls.size(); ++j) {
      const auto ej = wallEnds(data.walls[j]);
      if (!ej)
        continue;
      const double side = std::min(thicknessOf(data.walls[i]), thicknessOf(data.walls[j])) * s;
      for (QPointF p : {ei->first, ei->second})
        for (QPointF q : {ej->first, ej->second})
          if (std::hypot(p.x() - q.x(), p.y() - q.y()) < 0.1) {
            const QPointF c = map(p);
            canvas.drawRect(QRectF(c.x() - side / 2, c.y() - side / 2, side, side));
          }
    }
  }
  canvas.setBrush(Qt::NoBrush);

  // Openings.
  for (size_t k = 0; k < f.openings.size(); ++k) {
    const Opening& o = f.openings[k];
    const QPointF mid = (o.a + o.b) / 2;
    canvas.setPen(pen(Qt::white, s * wallTAt(mid, data.walls) + 2));
    canvas.drawLine(map(o.a), map(o.b));
    paintOpeningSymbol(canvas, o, map, QPen(ink), s);
    const QPointF d = o.b - o.a;
    const double l = std::hypot(d.x(), d.y());
    if (l <= 0)
      continue;
    const QPointF u = d / l, n(-u.y(), u.x());
    canvas.save();
    canvas.translate(map(mid + 0.28 * n));
    canvas.rotate(-planUpright(std::atan2(u.y(), u.x())) * 180 / pi);
    const QString label = k < f.openingLabels.size() ? f.openingLabels[k] : QString();
    drawBadge(canvas, openingCode(o) + QLatin1Char(' ') + label, {}, planFont(10, 600), QColor(0x7A4A0F));
    canvas.restore();
  }
  if (f.openingSpan) {
    const auto& [a, b] = *f.openingSpan;
    const QColor orange(0xE67E22);
    canvas.setPen(pen(orange, 7));
    canvas.drawLine(map(a), map(b));
    disc(canvas, map(a), 4, orange);
    const double dist = std::hypot(b.x() - a.x(), b.y() - a.y());
    if (dist > 0.02)
      drawBadge(canvas, QString::number(dist, 'f', 2), (map(a) + map(b)) / 2 - QPointF(0, 16), planFont(11, 700),
                QColor(0xB35A00));
  }
  if (f.tool == PlanTool::editWall)
    for (const PlanSegment& w : data.walls)
      if (const auto e = wallEnds(w)) {
        ring(canvas, map(e->first), 5, blue);
        ring(canvas, map(e->second), 5, blue);
      }
  for (const PlanSymbol& sym : f.symbols)
    paintPlanSymbol(canvas, sym, map, s);
  for (const PlanStairs& st : f.stairs)
    paintPlanStairs(canvas, st, map, s);

  // Selection frame and handles.
  if (f.selectedSymbol || f.selectedStairs) {
    QPointF pos;
    double a = 0;
    std::array<double, 4> box;
    if (f.selectedSymbol) {
      pos = f.selectedSymbol->pos, a = f.selectedSymbol->a;
      box = {-f.selectedSymbol->w / 2, -f.selectedSymbol->h / 2, f.selectedSymbol->w / 2, f.selectedSymbol->h / 2};
    } else {
      pos = f.selectedStairs->pos, a = f.selectedStairs->a;
      box = planStairsBBox(*f.selectedStairs);
    }
    const PlanHandles h = planSelectionHandles(pos, box, a, 30 / s);
    const QColor green(0x43A047);
    canvas.setPen(pen(green, 1.4));
    for (int k = 0; k < 4; ++k)
      planDashedLine(canvas, map(h.items[k].second), map(h.items[(k + 1) % 4].second));
    canvas.setPen(pen(green, 1.4));
    canvas.drawLine(map(h.at("e0")), map(h.at("rot")));
    for (int k = 0; k < 8; ++k)
      ring(canvas, map(h.items[k].second), 6, green);
    const QPointF rot = map(h.at("rot"));
    ring(canvas, rot, 10, green);
    if (rotateGlyph().isValid())
      const_cast<QSvgRenderer&>(rotateGlyph()).render(&canvas, QRectF(rot.x() - 7, rot.y() - 7, 14, 14));
    drawBadge(canvas, len(box[2] - box[0], f.imperial), map(h.at("e2")) - QPointF(0, 18), planFont(11, 600), green);
    drawBadge(canvas, len(box[3] - box[1], f.imperial), map(h.at("e1")) + QPointF(26, 0), planFont(11, 600), green);
  }
  if (f.cursor) {
    if (f.ghostSymbol) {
      PlanSymbol g = *f.ghostSymbol;
      g.pos = *f.cursor;
      paintPlanSymbol(canvas, g, map, s, true);
    }
    if (f.ghostStairs) {
      PlanStairs g = *f.ghostStairs;
      g.pos = *f.cursor;
      paintPlanStairs(canvas, g, map, s, true);
    }
  }

  // Wall lengths along their left faces, reading left to right.
  for (const PlanSegment& w : data.walls) {
    const auto e = wallEnds(w);
    if (!e)
      continue;
    const QPointF d = e->second - e->first;
    const double L = std::hypot(d.x(), d.y());
    if (L < 1.0)
      continue;
    const QPointF n(-d.y() / L, d.x() / L), mid = (e->first + e->second) / 2;
    canvas.save();
    canvas.translate(map(mid + (thicknessOf(w) / 2 + 0.16) * n));
    canvas.rotate(-planUpright(std::atan2(d.y(), d.x())) * 180 / pi);
    planText(canvas, cote(L), {}, planFont(11), QColor(0xC0392B));
    canvas.restore();
  }
  for (const RoomLabel& l : f.labels)
    drawBadge(canvas, l.name, map(l.p), planFont(13, 700), QColor(0x14365C));
  for (const PlanMeasure& me : f.measures)
    dimension(canvas, m, me.a, me.b, QColor(0x0E8A4F), me.off, f.imperial);
  if (f.pendingMeasure && f.cursor) {
    const auto& [a, b] = *f.pendingMeasure;
    dimension(canvas, m, a, b, QColor(0x1769AA), measureOffset(a, b, *f.cursor), f.imperial);
  }

  // Guides.
  if (f.snapAngle && f.drawStart && f.cursor &&
      std::hypot(f.cursor->x() - f.drawStart->x(), f.cursor->y() - f.drawStart->y()) > 0.05) {
    const QPointF a = map(*f.drawStart), b = map(*f.cursor), d = b - a;
    const double l = std::hypot(d.x(), d.y());
    if (l > 0) {
      const QPointF u = d / l;
      canvas.setPen(pen(veluxC, 1.2));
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
  const QColor guideC(0x27AE60);
  for (const auto& g : f.guides) {
    canvas.setPen(pen(guideC, 1.5));
    planDashedLine(canvas, map(g[0]), map(g[1]));
    disc(canvas, map(g[0]), 3.5, guideC);
  }

  // Cloud-erase outline.
  if (f.erasePolygon && !f.erasePolygon->empty()) {
    const QColor red(0xE05A4E);
    std::vector<QPointF> pts;
    for (QPointF p : *f.erasePolygon)
      pts.push_back(map(p));
    if (pts.size() >= 3) {
      canvas.setPen(Qt::NoPen);
      canvas.setBrush(QColor(0xE0, 0x5A, 0x4E, 34));
      canvas.drawPolygon(pts.data(), int(pts.size()));
      canvas.setBrush(Qt::NoBrush);
    }
    canvas.setPen(pen(red, 1.6));
    for (size_t i = 1; i < pts.size(); ++i)
      canvas.drawLine(pts[i - 1], pts[i]);
    if (f.tool == PlanTool::eraseCloud && f.cursor) {
      const QPointF c = map(*f.cursor);
      canvas.drawLine(pts.back(), c);
      if (pts.size() >= 2)
        planDashedLine(canvas, c, pts.front());
    } else if (pts.size() >= 3) {
      planDashedLine(canvas, pts.back(), pts.front());
    }
    for (QPointF p : pts)
      disc(canvas, p, 3.5, red);
  }

  // Line being drawn.
  const QColor drawC(0x1769AA);
  if (f.drawStart && f.cursor) {
    const QPointF a = map(*f.drawStart), b = map(*f.cursor);
    if (f.tool == PlanTool::measure)
      canvas.setPen(pen(QColor(0x0E8A4F), 2));
    else
      canvas.setPen(pen(drawC, 0.12 * s));
    planDashedLine(canvas, a, b);
    const double dist = std::hypot(f.cursor->x() - f.drawStart->x(), f.cursor->y() - f.drawStart->y());
    drawBadge(canvas, len(dist, f.imperial), (a + b) / 2 - QPointF(0, 14), planFont(12, 700), drawC);
  } else if (f.drawStart) {
    disc(canvas, map(*f.drawStart), 4, drawC);
  }

  // Pointer cross with the tool's glyph.
  if (f.cursorPx && f.tool != PlanTool::none && f.tool != PlanTool::move) {
    const QPointF c = *f.cursorPx;
    const QColor orange(0xFF6D00);
    for (const auto& [w, col] : {std::pair{4.0, QColor(Qt::white)}, std::pair{1.8, orange}}) {
      canvas.setPen(pen(col, w, Qt::RoundCap));
      for (QPointF u : {QPointF(1, 0), QPointF(-1, 0), QPointF(0, 1), QPointF(0, -1)})
        canvas.drawLine(c + 4 * u, c + 11 * u);
    }
    disc(canvas, c, 2.6, Qt::white);
    disc(canvas, c, 1.6, orange);
    const QFont glyphFont = iconFont(20);
    const QFontMetricsF fm(glyphFont);
    const QString g = planToolGlyph(f.tool);
    const QRectF gr(c + QPointF(8, -28), QSizeF(20, 20));
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(QColor(255, 255, 255, int(std::lround(0.85 * 255))));
    canvas.drawRoundedRect(gr.adjusted(-3, -2, 3, 2), 5, 5);
    canvas.setBrush(Qt::NoBrush);
    canvas.setFont(glyphFont);
    canvas.setPen(orange);
    canvas.drawText(gr, Qt::AlignCenter, g);
  }

  // Scale bar: one metre, or three feet.
  const double L = (f.imperial ? 0.9144 : 1.0) * s, y0 = H - 24;
  const QColor grey(0x333333);
  canvas.setPen(pen(grey, 3));
  canvas.drawLine(QPointF(20, y0), QPointF(20 + L, y0));
  canvas.setPen(pen(grey, 2));
  canvas.drawLine(QPointF(20, y0 - 5), QPointF(20, y0 + 5));
  canvas.drawLine(QPointF(20 + L, y0 - 5), QPointF(20 + L, y0 + 5));
  planText(canvas, f.imperial ? QStringLiteral("3 ft") : QStringLiteral("1 m"), {20 + L / 2, y0 + 12}, planFont(12),
           grey);
  canvas.restore();
}

}  // namespace quarlis::app
