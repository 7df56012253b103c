/*
 * Draws the 2-D marks over the cloud view with QPainter, and the small preview of a slice.
 * OverlayPainter::paint() builds one view-projection matrix per frame and hands it to the helpers,
 * which project world points and cope with those that have no screen position. What appears
 * depends on the tool, the hovered point and the optional state that is set; the magnifier and the
 * local plan hang off the hover drawing. SlicePreviewPainter works without the camera: it flattens
 * the points into the slice's own plane and fits them to its area.
 */
#include "app/viewer/overlay_painter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace quarlis::app {
namespace {

using Vp = std::array<double, 16>;

// Empty when the point cannot be projected, so callers must test the result before using it.
std::optional<QPointF> proj(const Vp& vp, const Vec3& p, QSize size)
{
  const auto s = projectPoint(vp, p, QSizeF(size));
  if (!s)
    return std::nullopt;
  return s->screen;
}

QColor argb(QRgb c, double opacity = 1)
{
  QColor q = QColor::fromRgba(c);
  q.setAlphaF(float(q.alphaF() * opacity));
  return q;
}

void disc(QPainter& p, QPointF c, double r, const QColor& colour)
{
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(c, r, r);
}

void ring(QPainter& p, QPointF c, double r, const QColor& colour, double width)
{
  p.setPen(QPen(colour, width));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, r, r);
}

void line(QPainter& p, QPointF a, QPointF b, const QColor& colour, double width, Qt::PenCapStyle cap = Qt::SquareCap)
{
  p.setPen(QPen(colour, width, Qt::SolidLine, cap));
  p.drawLine(a, b);
}

// Dividing by at least 1 makes an empty polygon give (0, 0) instead of a division by zero.
QPointF mean(const QPolygonF& pts)
{
  QPointF m(0, 0);
  for (const QPointF& p : pts)
    m += p;
  return m / double(std::max<qsizetype>(pts.size(), 1));
}

void area(QPainter& p, const QPolygonF& poly)
{
  p.setPen(QPen(argb(0xFFFFC400), 2));
  p.setBrush(argb(0x33FFC400));
  p.drawPolygon(poly);
}

// Goes from white at t = 0 to the given colour at t = 1. Halfway to 0xFF9800 gives (255, 204,
// 128).
QColor blend(QRgb towards, double t)
{
  const QColor to = QColor::fromRgb(towards);
  auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
  return QColor(mix(255, to.red()), mix(255, to.green()), mix(255, to.blue()));
}

}  // namespace

// The box starts 6 pixels right of the anchor and is centred on its height. Returns the box that
// was drawn.
QRectF OverlayPainter::label(QPainter& canvas, QPointF anchor, const QString& text)
{
  QFont font = canvas.font();
  font.setPixelSize(12);
  font.setWeight(QFont::DemiBold);
  const QFontMetricsF metrics(font);
  const double w = metrics.horizontalAdvance(text), h = metrics.height();
  const QRectF box(anchor.x() + 6, anchor.y() - h / 2 - 2, w + 10, h + 4);
  // Font, pen and brush are put back at the end, so a label can be drawn between other strokes.
  canvas.save();
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(QColor(0, 0, 0, 178));
  canvas.drawRoundedRect(box, 5, 5);
  canvas.setFont(font);
  canvas.setPen(Qt::white);
  canvas.drawText(QRectF(anchor.x() + 11, box.top() + 2, w + 1, h), Qt::AlignLeft | Qt::AlignTop, text);
  canvas.restore();
  return box;
}

// The loupe sits 120 pixels right of and above the cursor, and changes sides near the right or top
// edge. In a view 800 wide, a cursor at (600, 100) puts it at (480, 220). Its radius of 78 reaches
// 198 pixels from the cursor, which fits within the 220 kept on the right.
QPointF OverlayPainter::loupeCentre(QPointF cursor, QSize size)
{
  return cursor + QPointF(cursor.x() >= size.width() - 220 ? -120 : 120, cursor.y() > 190 ? -120 : 120);
}

QRectF OverlayPainter::planBox(QSize size) const
{
  // Keeps 16 pixels free on the right, or starts 130 from the left. In an 800 by 600 view the
  // right-hand box starts at (504, 250).
  const double left = planAtLeft ? 130 : size.width() - 16 - 280;
  return {left, size.height() - 70.0 - 280, 280, 280};
}

// Maps a world point into the local plan, which is centred on the hovered point and turned so that
// the view direction points up. Needs hover to be set.
QPointF OverlayPainter::planPoint(const Vec3& q, QSize size) const
{
  // The two coordinates other than the vertical axis: 1 and 2 for axis 0, 0 and 2 for axis 1, 0
  // and 1 for axis 2.
  const int first = axis == 0 ? 1 : 0;
  const int second = axis == 2 ? 1 : 2;
  const Vec3 eye = camera.eye();
  const Vec3& h = *hover;
  double t = h[size_t(first)] - eye[size_t(first)], u = h[size_t(second)] - eye[size_t(second)];
  const double l = std::hypot(t, u);
  // With the eye straight above or below the point there is no horizontal direction to normalise,
  // so the second coordinate is taken as up.
  if (l <= 1e-6)
    t = 0, u = 1;
  else
    t /= l, u /= l;
  const double a = q[size_t(first)] - h[size_t(first)], b = q[size_t(second)] - h[size_t(second)];
  // At 28 pixels a metre the 280-pixel box shows 10 m. Looking along the second coordinate, a
  // point 1 m along the first and 2 m along the second lands 28 right and 56 up; y is negated
  // because it grows downwards.
  return planBox(size).center() + QPointF((u * a - t * b) * 28, -(t * a + u * b) * 28);
}

std::array<Vec3, 4> OverlayPainter::planeCorners(double offset) const
{
  return slicePlaneCorners(extentMin, extentMax, sliceNormal[0], sliceNormal[1], sliceNormal[2], offset, planeAngle);
}

// Later steps cover earlier ones: the slice planes lie lowest, then the measures, then the marks
// of the active tool.
void OverlayPainter::paint(QPainter& canvas, QSize size) const
{
  canvas.save();
  canvas.setRenderHint(QPainter::Antialiasing);
  // The height is raised to at least 1 so that a view without height does not divide by zero.
  const Vp vp = camera.viewProjection(double(size.width()) / std::max(size.height(), 1)).values;
  if (showPlanes)
    drawSlicePlanes(canvas, size, vp);
  drawMeasures(canvas, size, vp);
  // The projection is tested here because drawHover() uses the hovered point and its screen
  // position without testing them again.
  if (tool == Tool::measure && hover && proj(vp, *hover, size))
    drawHover(canvas, size, vp);
  if (tool == Tool::level)
    for (const Vec3& p : levelPoints)
      if (const auto s = proj(vp, p, size)) {
        // A dark disc one pixel larger leaves a rim that keeps the mark visible on a bright cloud.
        disc(canvas, *s, 5, QColor(0, 0, 0, 128));
        disc(canvas, *s, 4, argb(0xFF34D399));
        ring(canvas, *s, 4, Qt::white, 1.5);
      }
  if (tool == Tool::recaler)
    drawRecaler(canvas, size, vp);
  if (tool == Tool::crop)
    drawLasso(canvas, 0xFF22D3EE, 0x2222D3EE);
  if (tool == Tool::erase && eraseCentre) {
    disc(canvas, *eraseCentre, eraseRadius, argb(0x33FF5252));
    ring(canvas, *eraseCentre, eraseRadius, argb(0xFFFF5252), 1.5);
  }
  canvas.restore();
}

// Finished measures are drawn whole or not at all, whereas the one in progress loses only the
// points that cannot be projected.
void OverlayPainter::drawMeasures(QPainter& canvas, QSize size, const Vp& vp) const
{
  for (const Measure& m : measures) {
    QPolygonF pts;
    bool behind = false;
    for (const Vec3& p : m.points) {
      const auto s = proj(vp, p, size);
      if (!s) {
        behind = true;
        break;
      }
      pts << *s;
    }
    // One missing corner would give a wrong shape, so the whole measure is skipped.
    if (behind || pts.isEmpty())
      continue;
    // An area shows its stored value; a length is worked out again from its two end points.
    if (m.isArea) {
      area(canvas, pts);
      label(canvas, mean(pts), areaT(m.value));
    } else if (pts.size() >= 2) {
      line(canvas, pts.front(), pts.back(), argb(0xFFFFC400), 2);
      label(canvas, (pts.front() + pts.back()) / 2, lenWithHoriz(m.points.front(), m.points.back()));
    }
    for (const QPointF& s : pts)
      disc(canvas, s, 4, argb(0xFFFFC400));
  }
  // Keeps an empty slot for each point without a screen position, so its indices match pending.
  // projectable holds only the usable ones, for the fill.
  std::vector<std::optional<QPointF>> shown;
  QPolygonF projectable;
  for (const Vec3& p : pending) {
    shown.push_back(proj(vp, p, size));
    if (shown.back())
      projectable << *shown.back();
  }
  if (tool == Tool::measure && kind == MeasureKind::area && projectable.size() >= 3) {
    area(canvas, projectable);
    // The value comes from all pending world points, so it does not change when one of them drops
    // out of the drawing.
    label(canvas, mean(projectable), areaT(polyArea(pending)));
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    if (!shown[i])
      continue;
    disc(canvas, *shown[i], 4, argb(0xFFFFC400));
    // Joins neighbours only when both ends are shown; a gap is not bridged by a line between
    // points that do not follow each other.
    if (i > 0 && shown[i - 1])
      line(canvas, *shown[i - 1], *shown[i], argb(0xFFFFC400), 2);
  }
}

void OverlayPainter::drawHover(QPainter& canvas, QSize size, const Vp& vp) const
{
  const QPointF h = *proj(vp, *hover, size);
  const QColor cyan = argb(0xFF22D3EE);
  disc(canvas, h, 5, QColor(0, 0, 0, 128));
  disc(canvas, h, 4, cyan);
  ring(canvas, h, 8, cyan, 1.5);
  if (kind == MeasureKind::length && !pending.empty())
    if (const auto last = proj(vp, pending.back(), size)) {
      line(canvas, *last, h, cyan, 2);
      label(canvas, (*last + h) / 2, lenWithHoriz(*hover, pending.back()));
    }
  // This ends the local plan as well, which is drawn further down and so appears only along with
  // the loupe.
  if (!cursor || loupePoints.empty())
    return;
  const QPointF c = loupeCentre(*cursor, size);
  canvas.save();
  QPainterPath clip;
  clip.addEllipse(c, 78, 78);
  canvas.setClipPath(clip);
  disc(canvas, c, 78, argb(0xE60B1220));
  // disc() above has switched the pen off, so only the brush needs setting for the dots.
  canvas.setBrush(QColor(255, 255, 255, 217));
  // Screen offsets from the cursor are enlarged 2.8 times: a point 10 pixels to its right appears
  // 28 pixels right of the loupe's centre.
  for (const Vec3& p : loupePoints)
    if (const auto s = proj(vp, p, size))
      canvas.drawEllipse(c + (*s - *cursor) * 2.8, 1.6, 1.6);
  // Uses the same mapping as the dots, so the mark sits off centre when the hovered point is not
  // exactly under the cursor.
  const QPointF hm = c + (h - *cursor) * 2.8;
  disc(canvas, hm, 5, cyan);
  ring(canvas, hm, 9, cyan, 1.5);
  // Ends the round clip; the rim and the label below would otherwise be cut off.
  canvas.restore();
  ring(canvas, c, 78, argb(0xFF22D3EE, 0.7), 1.5);
  const size_t a = size_t(std::clamp(axis, 0, 2));
  // The height is counted from the lowest corner of the cloud along the vertical axis, not from
  // zero.
  label(canvas, c + QPointF(-30, 92), QStringLiteral("alt ") + len((*hover)[a] - cloudMin[a]));
  if (!planPoints.empty())
    drawPlan(canvas, size);
}

void OverlayPainter::drawPlan(QPainter& canvas, QSize size) const
{
  const QRectF box = planBox(size);
  const QPointF centre = box.center();
  const QColor cyan = argb(0xFF22D3EE);
  canvas.save();
  QPainterPath clip;
  clip.addRoundedRect(box, 12, 12);
  canvas.setClipPath(clip);
  canvas.fillRect(box, argb(0xF20B1220));
  const QColor grid(255, 255, 255, 20);
  // Eleven lines each way, one metre apart, run from edge to edge of the 10 m box.
  for (int k = -5; k <= 5; ++k) {
    line(canvas, {centre.x() + 28 * k, box.top()}, {centre.x() + 28 * k, box.bottom()}, grid, 1);
    line(canvas, {box.left(), centre.y() + 28 * k}, {box.right(), centre.y() + 28 * k}, grid, 1);
  }
  line(canvas, {centre.x(), box.bottom()}, {centre.x(), box.top()}, argb(0xFF22D3EE, 0.35), 1);
  // The grid strokes left a pen behind that would outline each dot.
  canvas.setPen(Qt::NoPen);
  const size_t a = size_t(std::clamp(axis, 0, 2));
  for (const Vec3& q : planPoints) {
    // Height against the hovered point, held to 2 m either way and scaled to -1..1. Within 0.1 m a
    // dot stays white; 1 m above gives 0.5, halfway to orange, and 1 m below halfway to blue.
    const double d = std::clamp(q[a] - (*hover)[a], -2.0, 2.0) / 2;
    QColor c = d > 0.05 ? blend(0xFFFF9800, d) : d < -0.05 ? blend(0xFF40C4FF, -d) : QColor(Qt::white);
    c.setAlphaF(0.8f);
    canvas.setBrush(c);
    canvas.drawEllipse(planPoint(q, size), 1.1, 1.1);
  }
  // The plan is turned by the view direction, so the eye falls straight below the centre. It is
  // drawn only up to about 4.8 m away horizontally, where its mark still fits in the box.
  const QPointF eye = planPoint(camera.eye(), size);
  if (box.adjusted(6, 6, -6, -6).contains(eye))
    disc(canvas, eye, 5, argb(0xFF34D399));
  if (kind == MeasureKind::length && !pending.empty()) {
    const QPointF last = planPoint(pending.back(), size);
    // The hovered point is the centre of the plan, so the running segment ends there.
    line(canvas, last, centre, argb(0xFFFBBF24), 2);
    disc(canvas, last, 4, argb(0xFFFBBF24));
  }
  disc(canvas, centre, 5, cyan);
  ring(canvas, centre, 9, cyan, 1.5);
  canvas.restore();
  canvas.setPen(QPen(argb(0xFF22D3EE, 0.6), 1.5));
  canvas.setBrush(Qt::NoBrush);
  canvas.drawRoundedRect(box, 12, 12);
  label(canvas, box.topLeft() + QPointF(46, 14),
        QStringLiteral("cam. ") + len(dist3(camera.eye(), *hover)) + QStringLiteral(" · 10 × 10 m"));
}

// The points are already in screen pixels and are not projected. Two points give an open line;
// from three on the shape is filled and closed.
void OverlayPainter::drawLasso(QPainter& canvas, QRgb colour, QRgb fill) const
{
  if (lasso.empty())
    return;
  const QPolygonF poly(QList<QPointF>(lasso.begin(), lasso.end()));
  // The fill goes first so that the strokes and corner discs stay at full strength on top of it.
  if (poly.size() >= 3) {
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(argb(fill));
    canvas.drawPolygon(poly);
  }
  for (qsizetype i = 1; i < poly.size(); ++i)
    line(canvas, poly[i - 1], poly[i], argb(colour), 2);
  if (poly.size() >= 3)
    line(canvas, poly.back(), poly.front(), argb(colour), 2);
  for (const QPointF& p : poly)
    disc(canvas, p, 4, argb(colour));
}

void OverlayPainter::drawRecaler(QPainter& canvas, QSize size, const Vp& vp) const
{
  drawLasso(canvas, 0xFFFFB020, 0x33FFB020);
  if (recalerOutline.size() >= 3) {
    canvas.setPen(QPen(argb(0x66FFB020), 1.5));
    canvas.setBrush(Qt::NoBrush);
    canvas.drawPolygon(QPolygonF(QList<QPointF>(recalerOutline.begin(), recalerOutline.end())));
  }
  // The preview needs both the points and the matrix that moves them.
  if (recalerPoints && recalerMatrix) {
    const auto& m = *recalerMatrix;
    QPolygonF moved;
    const auto& pts = *recalerPoints;
    // Points are stored flat as x, y, z; testing i + 2 leaves out an incomplete triple at the end.
    for (size_t i = 0; i + 2 < pts.size(); i += 3) {
      const double x = pts[i], y = pts[i + 1], z = pts[i + 2];
      // The matrix is column-major with the shift in elements 12 to 14. Its last row is not used,
      // so it must be a plain affine move.
      const Vec3 q{m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                   m[2] * x + m[6] * y + m[10] * z + m[14]};
      if (const auto s = proj(vp, q, size))
        moved << *s;
    }
    canvas.setPen(QPen(argb(0xFFFFB020, 0.85), 1.6, Qt::SolidLine, Qt::RoundCap));
    canvas.drawPoints(moved);
  }
  // The handles need both positions; with one missing, only the outlines and moved points above
  // are drawn.
  if (!recalerCentre || !recalerRot)
    return;
  const bool rot = recalerDrag == QStringLiteral("rot");
  const bool move = recalerDrag == QStringLiteral("move");
  const QPen pen = rot ? QPen(Qt::white, 3) : QPen(argb(0xCCFFB020), 2);
  canvas.setPen(pen);
  canvas.setBrush(Qt::NoBrush);
  if (recalerRing.size() >= 3)
    canvas.drawPolyline(QPolygonF(QList<QPointF>(recalerRing.begin(), recalerRing.end())));
  // Still uses the pen set above, so it must come before disc() and ring() replace it. The discs
  // then cover its two ends.
  canvas.drawLine(*recalerCentre, *recalerRot);
  const double rr = rot ? 13 : 11;
  disc(canvas, *recalerRot, rr, argb(0xFFFFB020));
  ring(canvas, *recalerRot, rr, Qt::white, 2);
  // The handle being dragged grows, here from 17 to 20 pixels and for the rotation from 11 to 13.
  const double pr = move ? 20 : 17;
  disc(canvas, *recalerCentre, pr, argb(0xE6FFB020));
  ring(canvas, *recalerCentre, pr, Qt::white, 2.5);
  const QColor cross(0, 0, 0, 222);
  line(canvas, *recalerCentre - QPointF(8, 0), *recalerCentre + QPointF(8, 0), cross, 2);
  line(canvas, *recalerCentre - QPointF(0, 8), *recalerCentre + QPointF(0, 8), cross, 2);
  if (movLabel)
    label(canvas, *recalerCentre + QPointF(24, -24), *movLabel);
}

// Both planes are drawn before the handles and corners, so the translucent fill of one plane
// cannot tint the grips of the other. Red marks the high side, green the low one.
void OverlayPainter::drawSlicePlanes(QPainter& canvas, QSize size, const Vp& vp) const
{
  const double high = sliceCenter + sliceHalf, low = sliceCenter - sliceHalf;
  drawPlane(canvas, size, vp, 0xFFFF5252, high);
  drawPlane(canvas, size, vp, 0xFF4ADE80, low);
  drawHandle(canvas, size, vp, 0xFFFF5252, sliceDrag == QStringLiteral("high"), high);
  drawHandle(canvas, size, vp, 0xFF4ADE80, sliceDrag == QStringLiteral("low"), low);
  drawRotCorners(canvas, size, vp, 0xFFFF5252, high);
  drawRotCorners(canvas, size, vp, 0xFF4ADE80, low);
}

void OverlayPainter::drawPlane(QPainter& canvas, QSize size, const Vp& vp, QRgb colour, double offset) const
{
  QPolygonF quad;
  for (const Vec3& c : planeCorners(offset)) {
    const auto s = proj(vp, c, size);
    // A quad with a corner missing would be misshapen, so the plane is dropped for this frame.
    if (!s)
      return;
    quad << *s;
  }
  canvas.setPen(QPen(argb(colour), 2.5));
  canvas.setBrush(argb(colour, 0.2));
  canvas.drawPolygon(quad);
  const QColor faint = argb(colour, 0.6);
  // The two lines join the midpoints of opposite sides, which relies on the corners coming in
  // order around the plane.
  line(canvas, (quad[0] + quad[1]) / 2, (quad[2] + quad[3]) / 2, faint, 1);
  line(canvas, (quad[1] + quad[2]) / 2, (quad[3] + quad[0]) / 2, faint, 1);
}

void OverlayPainter::drawHandle(QPainter& canvas, QSize size, const Vp& vp, QRgb colour, bool active,
                                double offset) const
{
  const auto at = proj(vp, axisPoint(cloudMin, cloudMax, sliceNormal, offset), size);
  if (!at)
    return;
  const double r = active ? 13 : 10;
  disc(canvas, *at, r + 2, QColor(0, 0, 0, 128));
  disc(canvas, *at, r, argb(colour));
  ring(canvas, *at, r, Qt::white, active ? 2.5 : 1.5);
  const double x = at->x(), y = at->y();
  // Four short strokes make one chevron pointing up and one pointing down.
  for (const auto& [a, b] : {std::pair{QPointF(x - 4, y - 2), QPointF(x, y - 5)}, {QPointF(x + 4, y - 2), QPointF(x, y - 5)},
                             {QPointF(x - 4, y + 2), QPointF(x, y + 5)}, {QPointF(x + 4, y + 2), QPointF(x, y + 5)}})
    line(canvas, a, b, Qt::white, 2, Qt::RoundCap);
}

void OverlayPainter::drawRotCorners(QPainter& canvas, QSize size, const Vp& vp, QRgb colour, double offset) const
{
  for (const Vec3& c : planeCorners(offset)) {
    const auto s = proj(vp, c, size);
    // Each corner grip stands alone, so the others are still drawn when one cannot be projected,
    // unlike the plane itself.
    if (!s)
      continue;
    disc(canvas, *s, 11, QColor(0, 0, 0, 128));
    disc(canvas, *s, 9, Qt::white);
    ring(canvas, *s, 9, argb(colour), 2);
    drawRotateIcon(canvas, *s, 13, colour);
  }
}

// A circular arrow: three quarters of a ring and an arrowhead at its end.
void drawRotateIcon(QPainter& canvas, QPointF centre, double px, QRgb colour)
{
  canvas.save();
  const double r = px * 0.34;
  const QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
  canvas.setPen(QPen(QColor::fromRgba(colour), px * 0.13, Qt::SolidLine, Qt::RoundCap));
  canvas.setBrush(Qt::NoBrush);
  // Qt counts in sixteenths of a degree, counter-clockwise from the right. Starting at 90 and
  // sweeping 270 finishes at the right, where the tip is placed.
  canvas.drawArc(box, 90 * 16, 270 * 16);
  // The arc ends at the top (90 degrees) going counter-clockwise from 0.
  const QPointF tip(centre.x() + r, centre.y());
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(QColor::fromRgba(colour));
  const double h = px * 0.26;
  // The head points downwards. For a size of 13 it reaches about 3.4 pixels to each side and 3
  // below the tip.
  canvas.drawPolygon(QPolygonF({tip + QPointF(-h, -h * 0.2), tip + QPointF(h, -h * 0.2), tip + QPointF(0, h * 0.9)}));
  canvas.restore();
}

namespace {

// For axis 2 the plane is x and y as they stand. Otherwise h is the distance along the horizontal
// direction (-sin, cos) and k is z: with cos 1 and sin 0, h is simply y.
void planeCoordinates(const SlicePreviewPainter& p, const float* xyz, double& h, double& k)
{
  if (p.axis == 2) {
    h = xyz[0], k = xyz[1];
  } else {
    h = -xyz[0] * p.sinAngle + xyz[1] * p.cosAngle;
    k = xyz[2];
  }
}

}  // namespace

// Returns pixel positions as a flat x, y, x, y list, or an empty one without a mask or points.
std::vector<float> SlicePreviewPainter::placed(QSize size) const
{
  std::vector<float> out;
  if (!mask || !data || data->count <= 0)
    return out;
  const int64_t n = data->count;
  // Takes every s-th point to bound the work: 100000 points give a step of 5 and 20000 samples.
  // Because the division rounds down, just under 40000 can still be taken.
  const int64_t s = std::max<int64_t>(1, n / 20000);
  double hMin = INFINITY, hMax = -INFINITY, kMin = INFINITY, kMax = -INFINITY;
  // The bounds come from all sampled points, masked or not, so the scale holds still while the
  // mask changes.
  for (int64_t i = 0; i < n; i += s) {
    double h, k;
    planeCoordinates(*this, data->positions.data() + 3 * i, h, k);
    hMin = std::min(hMin, h), hMax = std::max(hMax, h), kMin = std::min(kMin, k), kMax = std::max(kMax, k);
  }
  // A cloud flat in one direction would otherwise divide by zero below.
  const double sh = std::max(hMax - hMin, 0.001), sk = std::max(kMax - kMin, 0.001);
  // One scale for both directions keeps the proportions, with a 4-pixel margin on each side. An
  // area of 208 by 108 showing 10 by 10 m gives min(20, 10) = 10 pixels a metre.
  const double scale = std::min((size.width() - 8) / sh, (size.height() - 8) / sk);
  out.reserve(size_t(2 * (n / s + 1)));
  for (int64_t i = 0; i < n; i += s) {
    // A point beyond the end of the mask counts as not selected.
    if (i >= int64_t(mask->size()) || (*mask)[size_t(i)] == 0)
      continue;
    double h, k;
    planeCoordinates(*this, data->positions.data() + 3 * i, h, k);
    out.push_back(float(4 + (h - hMin) * scale));
    // Measured up from the bottom margin, because pixel y grows downwards.
    out.push_back(float(size.height() - 4 - (k - kMin) * scale));
  }
  return out;
}

void SlicePreviewPainter::paint(QPainter& canvas, QSize size) const
{
  // The background is filled before the test for points, so an empty slice still clears the area.
  canvas.fillRect(QRect(QPoint(0, 0), size), QColor::fromRgba(0xFF0B0E12));
  const std::vector<float> xy = placed(size);
  if (xy.empty())
    return;
  QPolygonF pts;
  pts.reserve(qsizetype(xy.size() / 2));
  for (size_t i = 0; i + 1 < xy.size(); i += 2)
    pts << QPointF(xy[i], xy[i + 1]);
  canvas.save();
  canvas.setRenderHint(QPainter::Antialiasing);
  // With a round cap, drawPoints() gives round dots as wide as the pen.
  canvas.setPen(QPen(QColor::fromRgba(0xFF22D3EE), 1.4, Qt::SolidLine, Qt::RoundCap));
  canvas.drawPoints(pts);
  canvas.restore();
}

// The mask decides which points are kept, and the axis with the two angle values decides how
// planeCoordinates() lays them out, so a change in one of these asks for a repaint.
bool SlicePreviewPainter::shouldRepaint(const SlicePreviewPainter& old) const
{
  return mask != old.mask || axis != old.axis || cosAngle != old.cosAngle || sinAngle != old.sinAngle;
}

}  // namespace quarlis::app
