// The viewer screen's re-registration of a drifted part: a lasso (or a
// stretch of the scan order) selects it, handles and buttons move it over
// the rest, and the engine applies the move to exactly the points selected
// under the view frozen at the selection.
#include "app/core/loc.h"
#include "app/viewer/edit_panels.h"
#include "app/viewer/picking.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"

#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarlis::app {

// Drops the selection and its move together, so a later pivot never meets an old offset. The
// radius, the frozen view size and the range keep their old values, since the selection methods
// write those they use again.
void ViewerScreen::clearRecalage()
{
  m_recalPoly.clear();
  m_recalVp.reset();
  m_recalPreview.reset();
  m_recalPivot.reset();
  m_recalCount = 0;
  m_recalDx = m_recalDy = m_recalDz = m_recalRot = 0;
  m_recalByRange = false;
  m_recalGrab.reset();
}

// The four values replace the current move and are not added to it; calling twice with dz = 2
// still lifts by 2. The rotation is in radians.
void ViewerScreen::setRecalMove(double dx, double dy, double dz, double rot)
{
  m_recalDx = dx, m_recalDy = dy, m_recalDz = dz, m_recalRot = rot;
  rebuild();
  m_controller.redraw();
}

void ViewerScreen::recalerSelect()
{
  if (m_cropPolygon.size() < 3 || m_busy)
    return;
  const ViewProj v = vp();
  const QSizeF size = viewportSize();
  const std::vector<QPointF> polygon = m_cropPolygon;
  const CloudData& d = *m_cloudData;
  // Tests a sample of large clouds to keep the lasso quick: 1,000,000 points give a stride of 3,
  // while anything below 600,000 is tested point by point.
  const int64_t stride = std::max<int64_t>(1, d.count / 300'000);
  auto preview = std::make_shared<std::vector<float>>();
  int64_t local = 0;
  double sx = 0, sy = 0, sz = 0;
  for (int64_t i = 0; i < d.count; i += stride) {
    const double x = d.positions[size_t(3 * i)], y = d.positions[size_t(3 * i + 1)], z = d.positions[size_t(3 * i + 2)];
    const double w = v[3] * x + v[7] * y + v[11] * z + v[15];
    // Points level with the camera or behind it must go before the division by w, which would
    // otherwise mirror them into the picture.
    if (w <= 1e-5)
      continue;
    // Maps -1..1 to pixels, with y flipped because screen rows grow downwards: in a view 800 high,
    // a projected y of 0.5 lands on row 200.
    const double px = ((v[0] * x + v[4] * y + v[8] * z + v[12]) / w + 1) * 0.5 * size.width();
    const double py = (1 - (v[1] * x + v[5] * y + v[9] * z + v[13]) / w) * 0.5 * size.height();
    if (!inPoly(polygon, px, py))
      continue;
    ++local;
    sx += x, sy += y, sz += z;
    // Only the preview stops at 60,000 points; the sums go on, so the pivot is the mean of all
    // sampled hits.
    if (preview->size() < 3 * 60'000)
      preview->insert(preview->end(), {float(x), float(y), float(z)});
  }
  if (local == 0) {
    SnackBar::show(this, l10n::tr(QStringLiteral("recaler_empty")));
    return;
  }
  std::vector<double> flat;
  for (const QPointF& p : polygon)
    flat.insert(flat.end(), {p.x(), p.y()});
  const int64_t counted = m_engine.countPolygon
                              ? m_engine.countPolygon(m_handle, std::vector<double>(v.begin(), v.end()), flat,
                                                      size.width(), size.height())
                              : 0;
  const Vec3d pivot{sx / double(local), sy / double(local), sz / double(local)};
  double r2 = 0;
  for (size_t k = 0; k + 2 < preview->size(); k += 3) {
    const double ex = (*preview)[k] - pivot[0], ey = (*preview)[k + 1] - pivot[1];
    // Horizontal distance only, because the part turns about a vertical axis through the pivot.
    r2 = std::max(r2, ex * ex + ey * ey);
  }
  m_recalByRange = false;
  m_recalPoly = polygon;
  // The polygon is in pixels and selects the same points only with this matrix and view size, so
  // all three are kept together while the camera moves on.
  m_recalVp = v;
  m_recalView = size;
  m_recalPreview = std::move(preview);
  m_recalPivot = pivot;
  // Sets how far the rotation handle sits from the pivot: a farthest point at 2 gives 1.7, and a
  // tiny part still gets 0.4, which keeps the two handles apart.
  m_recalRadius = std::max(0.4, 0.85 * std::sqrt(r2));
  // Without a usable engine count, the number of sampled hits stands in, which is lower than the
  // real one when the stride is above 1.
  m_recalCount = counted >= 1 ? counted : local;
  m_recalDx = m_recalDy = m_recalDz = m_recalRot = 0;
  m_cropPolygon.clear();
  rebuild();
  m_controller.redraw();
}

void ViewerScreen::recalerRange(std::pair<double, double> range, bool engage)
{
  const CloudData& d = *m_cloudData;
  const int64_t n = d.count;
  // Rounds outwards so that partly covered ends are included: with 1001 points, 0.25 to 0.5
  // becomes indices 250 up to but excluding 501.
  const int64_t a = std::clamp<int64_t>(int64_t(std::floor(range.first * double(n))), 0, n);
  const int64_t b = std::clamp<int64_t>(int64_t(std::ceil(range.second * double(n))), 0, n);
  // Too short or reversed a stretch leaves the previous selection untouched; the message appears
  // only when the choice is engaged.
  if (b - a < 50) {
    if (engage)
      SnackBar::show(this, l10n::tr(QStringLiteral("recaler_empty")));
    return;
  }
  const int64_t step = std::max<int64_t>(1, (b - a) / 60'000);
  auto preview = std::make_shared<std::vector<float>>();
  double sx = 0, sy = 0, sz = 0;
  int64_t sampled = 0;
  for (int64_t i = a; i < b; i += step) {
    const float* p = &d.positions[size_t(3 * i)];
    preview->insert(preview->end(), {p[0], p[1], p[2]});
    sx += p[0], sy += p[1], sz += p[2];
    ++sampled;
  }
  const Vec3d pivot{sx / double(sampled), sy / double(sampled), sz / double(sampled)};
  double r2 = 0;
  for (size_t k = 0; k + 2 < preview->size(); k += 3) {
    const double ex = (*preview)[k] - pivot[0], ey = (*preview)[k + 1] - pivot[1];
    r2 = std::max(r2, ex * ex + ey * ey);
  }
  m_recalRange = range;
  m_recalByRange = true;
  m_recalPoly.clear();
  m_recalPreview = std::move(preview);
  m_recalPivot = pivot;
  m_recalRadius = std::max(0.4, 0.85 * std::sqrt(r2));
  // The fraction is applied to the engine's count rather than to the points held for display.
  m_recalCount = std::llround(double(m_engineCount) * (range.second - range.first));
  // Until engaged, only the range, its preview, pivot, radius and count change; engaging also
  // freezes the view and restarts the move from zero.
  if (engage) {
    m_recalVp = vp();
    m_recalView = viewportSize();
    m_recalDx = m_recalDy = m_recalDz = m_recalRot = 0;
    m_cropPolygon.clear();
  }
  rebuild();
  m_controller.redraw();
}

// Column-major matrix that turns about the pivot, then shifts: the translation is d + p - R·p.
// With the pivot at (2, 0), a quarter turn and no shift, it is (2, -2), which brings the turned
// pivot (0, 2) back to (2, 0).
std::array<double, 16> ViewerScreen::recalerMatrix() const
{
  const double c = std::cos(m_recalRot), s = std::sin(m_recalRot);
  const double px = m_recalPivot ? (*m_recalPivot)[0] : 0, py = m_recalPivot ? (*m_recalPivot)[1] : 0;
  const double tx = m_recalDx + px - (c * px - s * py);
  const double ty = m_recalDy + py - (s * px + c * py);
  return {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, tx, ty, m_recalDz, 1};
}

// The first figure is the horizontal length without direction: dx 3, dy 4 and dz -0.5 read "5.00 m
// · 0.0° · ↕ -0.50 m".
QString ViewerScreen::movLabel() const
{
  const bool feet = m_measure.feet;
  const double k = feet ? 3.28084 : 1;
  const QString unit = feet ? QStringLiteral(" ft") : QStringLiteral(" m");
  const QLocale c = QLocale::c();
  return c.toString(std::hypot(m_recalDx, m_recalDy) * k, 'f', 2) + unit + QStringLiteral(" · ") +
         c.toString(m_recalRot * 180 / std::numbers::pi, 'f', 1) + QStringLiteral("° · ↕ ") +
         c.toString(m_recalDz * k, 'f', 2) + unit;
}

void ViewerScreen::applyRecalage()
{
  const bool moved = m_recalDx != 0 || m_recalDy != 0 || m_recalDz != 0 || m_recalRot != 0;
  if (!recalSelected() || m_busy || !moved)
    return;
  std::vector<double> flat;
  for (const QPointF& p : m_recalPoly)
    flat.insert(flat.end(), {p.x(), p.y()});
  m_busy = true;
  rebuild();
  // The engine call waits for the event loop, with m_busy already set to turn away a second apply.
  // The matrix is built only when the call runs, whereas the polygon was copied beforehand.
  QTimer::singleShot(0, this, [this, flat] {
    if (m_left)
      return;
    const auto m = recalerMatrix();
    const std::vector<double> matrix(m.begin(), m.end());
    int64_t result = 0;
    try {
      if (m_recalByRange)
        result = m_engine.transformRange ? m_engine.transformRange(m_handle, matrix, m_recalRange.first,
                                                                   m_recalRange.second)
                                         : 0;
      else
        result = m_engine.transformPolygon
                     ? m_engine.transformPolygon(m_handle, std::vector<double>(m_recalVp->begin(), m_recalVp->end()),
                                                 flat, matrix, m_recalView.width(), m_recalView.height())
                     : 0;
    } catch (const std::exception& e) {
      // A throwing engine leaves the selection and move in place, so the user can adjust them and
      // apply again.
      m_busy = false;
      rebuild();
      SnackBar::show(this, QString::fromUtf8(e.what()));
      return;
    }
    if (result < 1) {
      // Refused: the selection and the move stay.
      m_busy = false;
      rebuild();
      return;
    }
    // Taken before clearRecalage() zeroes it, for the closing message.
    const int64_t count = m_recalCount;
    clearRecalage();
    if (!reload(result, true, true))
      return;
    m_dirty = true;
    rebuild();
    SnackBar::show(this, l10n::trf(QStringLiteral("recaler_done"), fmt(count)));
  });
}

// Follows the horizontal move but keeps the pivot's original height, the same plane on which the
// grab methods read the pointer.
Vec3d ViewerScreen::recalerPivotWorld() const
{
  const Vec3d p = m_recalPivot.value_or(Vec3d{0, 0, 0});
  return {p[0] + m_recalDx, p[1] + m_recalDy, p[2]};
}

Vec3d ViewerScreen::recalerRotWorld() const
{
  const Vec3d q = recalerPivotWorld();
  return {q[0] + m_recalRadius * std::cos(m_recalRot), q[1] + m_recalRadius * std::sin(m_recalRot), q[2]};
}

std::optional<QPointF> ViewerScreen::recalerHandleCentre() const { return projectScreen(recalerPivotWorld()); }
std::optional<QPointF> ViewerScreen::recalerHandleRot() const { return projectScreen(recalerRotWorld()); }

bool ViewerScreen::recalerGrabStart(QPointF pos)
{
  if (m_tool != Tool::recaler || !recalSelected())
    return false;
  const auto centre = recalerHandleCentre(), rot = recalerHandleRot();
  // A handle that cannot be projected counts as infinitely far, so it is never the one grabbed.
  const double d1 = centre ? std::hypot(centre->x() - pos.x(), centre->y() - pos.y()) : INFINITY;
  const double d2 = rot ? std::hypot(rot->x() - pos.x(), rot->y() - pos.y()) : INFINITY;
  if (d1 > 30 && d2 > 26)
    return false;
  const auto w = screenToWorld(pos, (*m_recalPivot)[2]);
  if (!w)
    return false;
  RecalGrab g;
  // The nearer handle wins and a tie moves: 20 pixels from the centre and 12 from the other starts
  // a rotation.
  if (d1 > d2) {
    g.kind = QStringLiteral("rot");
    g.startRot = m_recalRot;
    g.startAngle = std::atan2(w->y() - ((*m_recalPivot)[1] + m_recalDy), w->x() - ((*m_recalPivot)[0] + m_recalDx));
  } else {
    g.kind = QStringLiteral("move");
    g.startWorld = *w;
    g.startDx = m_recalDx;
    g.startDy = m_recalDy;
  }
  m_recalGrab = g;
  rebuild();
  return true;
}

void ViewerScreen::recalerGrabMove(QPointF pos)
{
  if (!m_recalGrab || !m_recalPivot)
    return;
  const auto w = screenToWorld(pos, (*m_recalPivot)[2]);
  if (!w)
    return;
  const RecalGrab& g = *m_recalGrab;
  if (g.kind == QLatin1String("move")) {
    // Computed from the grab's start rather than step by step, so no error builds up: a start
    // offset of 0.5, grabbed at x = 3 and dragged to 4.2, gives 1.7.
    m_recalDx = g.startDx + (w->x() - g.startWorld.x());
    m_recalDy = g.startDy + (w->y() - g.startWorld.y());
  } else {
    // Adds the angle swept around the shifted pivot since the grab, so pressing slightly beside
    // the handle causes no jump.
    m_recalRot = g.startRot + (std::atan2(w->y() - ((*m_recalPivot)[1] + m_recalDy),
                                          w->x() - ((*m_recalPivot)[0] + m_recalDx)) -
                               g.startAngle);
  }
  m_controller.touchInteract();
  rebuild();
  m_controller.redraw();
}

// Ends the drag only; the move reached stays until applied, replaced or cleared.
void ViewerScreen::recalerGrabEnd()
{
  m_recalGrab.reset();
  rebuild();
  m_controller.redraw();
}

}  // namespace quarlis::app
