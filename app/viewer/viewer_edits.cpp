// The viewer screen's editing tools: the slab of the slice tool with its
// handles, extraction and saved layers, the eraser's brush and commit, and
// the polygon crop. The edit road itself (reload, undo, ownership of the
// engine clouds) is in viewer_screen.cpp.
#include "app/common/temp_folder.h"
#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/viewer/edit_panels.h"
#include "app/viewer/gcp_panel.h"
#include "app/viewer/layers_panel.h"
#include "app/viewer/level_fit.h"
#include "app/viewer/path_replay.h"
#include "app/viewer/photo_projection.h"
#include "app/viewer/picking.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace quarlis::app {

namespace {

// Degrees per radian: the slice and footprint angles are stored in degrees, while atan2 in
// sliceGrabMove gives radians.
constexpr double kDeg = 180 / std::numbers::pi;

Vec3 cloudMin(const CloudData& d) { return {d.min[0], d.min[1], d.min[2]}; }
Vec3 cloudMax(const CloudData& d) { return {d.max[0], d.max[1], d.max[2]}; }

double dist(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// A clamp that never sees its bounds crossed (a flat cloud gives hi < lo).
double clampSafe(double v, double lo, double hi) { return std::max(lo, std::min(v, std::max(lo, hi))); }

}  // namespace

// --- view ------------------------------------------------------------------------------------

ViewProj ViewerScreen::vp() const
{
  // Without a camera the identity matrix is returned, so callers that store or compare the matrix,
  // such as eraseAt, need no special case.
  const PickScene scene = pickScene();
  if (!scene.camera)
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return scene.viewProjection();
}

QSizeF ViewerScreen::viewportSize() const { return pickScene().size; }

// --- slab ------------------------------------------------------------------------------------

double ViewerScreen::vMin() const
{
  // Axis 2 is the vertical, bounded by the cloud's own box. The other axes use the range along the
  // current normal when recomputeDirRange found one, else the box's x or y bound. vMax mirrors
  // this and the two must stay alike.
  if (m_sliceAxis == 2)
    return m_cloudData->min[2];
  return m_dirMin ? *m_dirMin : m_cloudData->min[std::clamp(m_sliceAxis, 0, 1)];
}

double ViewerScreen::vMax() const
{
  if (m_sliceAxis == 2)
    return m_cloudData->max[2];
  return m_dirMax ? *m_dirMax : m_cloudData->max[std::clamp(m_sliceAxis, 0, 1)];
}

void ViewerScreen::recomputeDirRange()
{
  // Cleared first, so that neither axis 2 nor an empty dirRange result leaves the range of an
  // earlier direction behind; vMin and vMax then fall back to the box.
  m_dirMin.reset();
  m_dirMax.reset();
  if (m_sliceAxis == 2)
    return;
  if (const auto r = dirRange(*m_cloudData, sliceNormalNow())) {
    m_dirMin = r->first;
    m_dirMax = r->second;
  }
}

void ViewerScreen::resetToFullSlab()
{
  m_sliceCenter = (vMin() + vMax()) / 2;
  // Half the thickness, in metres. The floor of 0.01 gives a perfectly flat cloud a slab 2 cm
  // thick instead of an empty one.
  m_sliceHalf = std::max((vMax() - vMin()) / 2, 0.01);
  m_thicknessText = thicknessText(m_sliceHalf);
}

PointMask ViewerScreen::computeSliceMask() const
{
  return std::make_shared<const std::vector<uint8_t>>(
      sliceMask(*m_cloudData, sliceNormalNow(), m_sliceCenter, m_sliceHalf));
}

void ViewerScreen::updateSlice(const std::function<void()>& change)
{
  // The frame shared by the slab setters: the change runs first, then the thickness text and the
  // mask are derived from the new centre and half. A setter only has to leave axis, angle, range,
  // centre and half consistent. Dragging a handle bypasses this and does the same steps in
  // sliceGrabMove.
  m_controller.touchInteract();
  change();
  m_thicknessText = thicknessText(m_sliceHalf);
  // The cast only fits the type of m_mask. The bytes were created const and must not be written
  // through this pointer; eraseAt changes a copy.
  m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
  rebuild();
}

void ViewerScreen::setSliceMode(bool pro)
{
  updateSlice([&] {
    m_slicePro = pro;
    // Axis 0 is not kept on leaving pro mode: the slab falls back to axis 2 at angle 0. The range
    // has to follow before resetToFullSlab reads it through vMin and vMax.
    if (!pro && m_sliceAxis == 0) {
      m_sliceAxis = 2;
      m_sliceAngle = 0;
      recomputeDirRange();
    }
    resetToFullSlab();
  });
}

void ViewerScreen::setSliceAxis(int axis)
{
  updateSlice([&] {
    m_sliceAxis = std::clamp(axis, 0, 2);
    // Axis 1 stands at 90 degrees, in the middle of the 45 to 135 range that setSliceOrientation
    // maps to it; axes 0 and 2 start at 0.
    m_sliceAngle = m_sliceAxis == 1 ? 90 : 0;
    m_footprintAngle = 0;
    recomputeDirRange();
    resetToFullSlab();
  });
}

void ViewerScreen::setSliceOrientation(double degrees)
{
  updateSlice([&] {
    // The slab's relative place is read before the angle changes, so that turning keeps it. A
    // centre of 2.5 in a range of 0 to 10 gives 0.25; if the new range is -2 to 6, the centre
    // becomes -2 + 0.25 * 8 = 0. The 1e-6 avoids a division by zero on a flat range.
    const double f = std::clamp((m_sliceCenter - vMin()) / std::max(vMax() - vMin(), 1e-6), 0.0, 1.0);
    m_sliceAngle = degrees;
    // In pro mode 90 gives axis 1 and 135 already gives axis 0; outside pro mode the axis is 1 at
    // every angle. The axis also picks the box bound that vMin and vMax fall back to.
    m_sliceAxis = !m_slicePro || (degrees >= 45 && degrees < 135) ? 1 : 0;
    recomputeDirRange();
    const double range = std::max(vMax() - vMin(), 1e-6);
    m_sliceCenter = vMin() + f * range;
    // At least 5 mm and at most half the range. When the range is under 1 cm the two bounds cross
    // and clampSafe lets the 5 mm win.
    m_sliceHalf = clampSafe(m_sliceHalf, 0.005, range / 2);
  });
}

void ViewerScreen::setSlicePosition(double centre)
{
  updateSlice([&] { m_sliceCenter = centre; });
}

void ViewerScreen::setSliceHalf(double half)
{
  updateSlice([&] { m_sliceHalf = half; });
}

void ViewerScreen::submitThickness(const QString& text)
{
  const std::optional<double> mm = parseThicknessMm(text);
  if (mm) {
    // The typed value is the full thickness in millimetres, the stored one is half of it in
    // metres, hence the division by 2000: 100 mm becomes 0.05. The minimum range of 0.02 keeps the
    // upper bound at 0.01 or more, above the lower one, as std::clamp requires.
    const double range = std::max(vMax() - vMin(), 0.02);
    updateSlice([&] { m_sliceHalf = std::clamp(*mm / 2000, 0.005, std::max(range / 2, 0.01)); });
  }
  // Whatever was typed, the field shows the thickness in force.
  m_thicknessText = thicknessText(m_sliceHalf);
  // Needed when the text did not parse: updateSlice, which rebuilds by itself, was then skipped
  // and the field would keep the rejected text.
  rebuild();
}

void ViewerScreen::setShowPlanes(bool on)
{
  m_showPlanes = on;
  rebuild();
  m_controller.redraw();
}

void ViewerScreen::sliceShowAll()
{
  // Only the mask goes. Centre and half stay, so the next updateSlice cuts from the same slab
  // again.
  m_mask.reset();
  rebuild();
}

const Extent& ViewerScreen::empriseCoupe()
{
  // Computed at the first request and then kept, so it must be reset whenever m_cloudData is
  // replaced. The returned reference lives only until that reset.
  if (!m_extent)
    m_extent = robustExtent(*m_cloudData);
  return *m_extent;
}

std::optional<QPointF> ViewerScreen::lowHandle() const
{
  return projectScreen(
      axisPoint(cloudMin(*m_cloudData), cloudMax(*m_cloudData), sliceNormalNow(), m_sliceCenter - m_sliceHalf));
}

std::optional<QPointF> ViewerScreen::highHandle() const
{
  return projectScreen(
      axisPoint(cloudMin(*m_cloudData), cloudMax(*m_cloudData), sliceNormalNow(), m_sliceCenter + m_sliceHalf));
}

bool ViewerScreen::sliceGrabStart(QPointF pos)
{
  // Two hit tests in order: a plane corner within 22 pixels starts a rotation, else the nearer
  // thickness handle within 26 pixels is taken. m_grab stores the state at the press, and each
  // move is worked out from that state, so rounding does not add up over a drag.
  if (m_tool != Tool::slice || !m_showPlanes || !m_cloudData)
    return false;
  const Extent& e = empriseCoupe();
  const Vec3d n = sliceNormalNow();
  const Vec3 lo = cloudMin(*m_cloudData), hi = cloudMax(*m_cloudData);
  // The rotation corners first, the lower plane before the upper one.
  for (const double value : {m_sliceCenter - m_sliceHalf, m_sliceCenter + m_sliceHalf}) {
    const auto corners =
        slicePlaneCorners(e.min, e.max, n[0], n[1], n[2], value, m_footprintAngle * std::numbers::pi / 180);
    for (const Vec3& corner : corners) {
      const auto s = projectScreen(corner);
      if (!s || dist(*s, pos) > 22)
        continue;
      const Vec3 pivot = axisPoint(lo, hi, n, m_sliceCenter);
      // The pointer is placed at the pivot's height, here and in sliceGrabMove, so that the start
      // angle and the later ones are measured in the same plane.
      const auto w = screenToWorld(pos, pivot[2]);
      if (!w)
        return false;
      // On axis 2 the drag turns the footprint angle, on the other axes the slice angle. The start
      // value is in degrees, the pointer's start angle in radians.
      m_grab = SliceGrab{QStringLiteral("rot"), pivot, m_sliceAxis == 2 ? m_footprintAngle : m_sliceAngle,
                         std::atan2(w->y() - pivot[1], w->x() - pivot[0]), 0, pos};
      rebuild();
      return true;
    }
  }
  const auto low = lowHandle(), high = highHandle();
  // A handle that does not project counts as infinitely far, so it can never be the one grabbed.
  const double dLow = low ? dist(*low, pos) : INFINITY, dHigh = high ? dist(*high, pos) : INFINITY;
  if (dLow > 26 && dHigh > 26)
    return false;
  // A tie goes to the lower handle. The grabbed face becomes the start value; the opposite face is
  // stored beside it and stays put during the drag.
  if (dLow > dHigh)
    m_grab = SliceGrab{QStringLiteral("high"), {}, m_sliceCenter + m_sliceHalf, 0, m_sliceCenter - m_sliceHalf, pos};
  else
    m_grab = SliceGrab{QStringLiteral("low"), {}, m_sliceCenter - m_sliceHalf, 0, m_sliceCenter + m_sliceHalf, pos};
  rebuild();
  return true;
}

void ViewerScreen::sliceGrabMove(QPointF pos)
{
  if (!m_grab)
    return;
  const SliceGrab g = *m_grab;
  if (g.kind == QLatin1String("rot")) {
    const auto w = screenToWorld(pos, g.pivot[2]);
    if (!w)
      return;
    // Measured from the press, not from the last move. A pointer crossing from 170 to -170 degrees
    // gives -340; with a start value of 10 that is -330, the same direction as 30, so the jump of
    // atan2 disappears in the wrapping.
    const double delta = (std::atan2(w->y() - g.pivot[1], w->x() - g.pivot[0]) - g.startAngle) * kDeg;
    if (m_sliceAxis == 2) {
      // Only the drawn footprint turns here: normal, range and mask do not depend on this angle
      // and are left alone.
      m_footprintAngle = wrapInto(g.startValue + delta, 360);
      m_controller.touchInteract();
    } else {
      // A plane turned by half a turn is the same plane, hence 180 and not 360.
      const double a = wrapInto(g.startValue + delta, 180);
      m_sliceAngle = a;
      m_sliceAxis = !m_slicePro || (a >= 45 && a < 135) ? 1 : 0;
      // The range must follow the new axis and angle before vMin and vMax bound the centre and
      // half below.
      recomputeDirRange();
      const Vec3d n = sliceNormalNow();
      // The pivot stays inside the slab.
      m_sliceCenter = clampSafe(g.pivot[0] * n[0] + g.pivot[1] * n[1], vMin(), vMax());
      m_sliceHalf = clampSafe(m_sliceHalf, 0.005, std::max(vMax() - vMin(), 1e-6) / 2);
      m_thicknessText = thicknessText(m_sliceHalf);
      m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
      m_controller.touchInteract();
    }
  } else {
    const Vec3d n = sliceNormalNow();
    const Vec3 lo = cloudMin(*m_cloudData), hi = cloudMax(*m_cloudData);
    // The grabbed face and a point half a metre further along the normal are projected; their
    // distance on screen converts pointer pixels to metres.
    const auto s0 = projectScreen(axisPoint(lo, hi, n, g.startValue));
    const auto s1 = projectScreen(axisPoint(lo, hi, n, g.startValue + 0.5));
    if (!s0 || !s1)
      return;
    const QPointF d = (*s1 - *s0) / 0.5;  // pixels per metre along the normal
    const double d2 = d.x() * d.x() + d.y() * d.y();
    // Seen almost end on, the normal has no usable length on screen and the division by d2 below
    // would blow up. The negated comparison also turns away NaN.
    if (!(d2 >= 1e-9))
      return;
    const QPointF moved = pos - g.startPointer;
    // The pointer's movement is projected on the normal's screen direction. With d = (0, -100) and
    // a move of (0, -20), the dot product is 2000 and d2 is 10000, so the face moves 0.2 m;
    // sideways movement counts for nothing.
    const double v = clampSafe(g.startValue + (moved.x() * d.x() + moved.y() * d.y()) / d2, vMin(), vMax());
    // A face dragged past the fixed one swaps sides with it instead of giving a negative
    // thickness: with the other face at 2.0 and v at 2.6, the slab is 2.0 to 2.6, centre 2.3, half
    // 0.3.
    const double a = std::min(v, g.otherValue), b = std::max(v, g.otherValue);
    m_sliceCenter = (a + b) / 2;
    m_sliceHalf = std::max((b - a) / 2, 0.005);
    m_thicknessText = thicknessText(m_sliceHalf);
    m_mask = std::const_pointer_cast<std::vector<uint8_t>>(computeSliceMask());
  }
  rebuild();
  m_controller.redraw();
}

void ViewerScreen::sliceGrabEnd()
{
  m_grab.reset();
  rebuild();
  m_controller.redraw();
}

int64_t ViewerScreen::engineSlice()
{
  // The engine cuts its own cloud from the slab's numbers, not from m_mask. The result is a new
  // handle that the caller has to pass on (reload, ownLayer); anything below 1 means failure,
  // including an engine function that is not set.
  const Vec3d n = sliceNormalNow();
  if (m_sliceAxis == 2)
    return m_engine.slice ? m_engine.slice(m_handle, m_sliceCenter, m_sliceHalf) : 0;
  return m_engine.slicePlane ? m_engine.slicePlane(m_handle, n[0], n[1], n[2], m_sliceCenter, m_sliceHalf) : 0;
}

void ViewerScreen::extractSlice()
{
  if (m_busy)
    return;
  // Set before the deferred call so that the busy state can be shown and a second request is
  // refused. The zero timer lets this call return first, and with `this` as context the lambda
  // does not run on a destroyed screen.
  m_busy = true;
  rebuild();
  QTimer::singleShot(0, this, [this] {
    if (m_left)
      return;
    const int64_t slab = engineSlice();
    if (slab < 1) {
      m_busy = false;
      rebuild();
      SnackBar::show(this, l10n::tr(QStringLiteral("slice_extract_failed")));
      return;
    }
    QString base = m_name;
    const qsizetype dot = base.lastIndexOf('.');
    // Only the last extension is cut: "nuage.v2.ply" is saved under "nuage.v2-coupe".
    if (dot >= 0)
      base = base.left(dot);
    QString failed;
    // A failed write does not stop the extraction; it only changes the closing message.
    const std::optional<QString> saved = writeCloudFile(slab, base + QStringLiteral("-coupe"), &failed);
    if (!reload(slab))
      return;
    m_tool = Tool::none;
    m_mask.reset();
    m_grab.reset();
    rebuild();
    const QString count = fmt(m_cloudData->count);
    const QString extracted = l10n::trf(QStringLiteral("slice_extracted"), count);
    SnackBar::show(this, saved             ? l10n::trf(QStringLiteral("slice_extracted_saved"), count, lastPathPart(*saved))
                         : failed.isEmpty() ? extracted
                                            : extracted + QStringLiteral(" — ") + notWrittenText(lastPathPart(failed)));
  });
}

void ViewerScreen::saveSliceLayer(const QString& name)
{
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty() || m_busy)
    return;
  m_busy = true;
  rebuild();
  QTimer::singleShot(0, this, [this, trimmed] {
    if (m_left)
      return;
    const int64_t slab = engineSlice();
    if (slab < 1) {
      m_busy = false;
      rebuild();
      return;
    }
    auto data = std::make_shared<const CloudData>(m_engine.fillCloud ? m_engine.fillCloud(slab, 1'500'000)
                                                                      : CloudData{});
    QString failed;
    const std::optional<QString> path = writeCloudFile(slab, trimmed, &failed);
    ViewerLayer layer;
    layer.name = trimmed;
    layer.handle = slab;
    layer.points = std::move(data);
    layer.color = layerColor(m_layers.size());
    // A layer whose file could not be written keeps an empty path and lasts for this session:
    // loadLayersState restores only entries whose file exists.
    layer.path = path.value_or(QString());
    // Starts hidden, since its points are also part of the main cloud it was cut from.
    layer.visible = false;
    m_layers.push_back(std::move(layer));
    ownLayer(slab, true);
    m_busy = false;
    rebuild();
    saveLayersState();
    // Kept as a layer in every case; a file that could not be written is said.
    const QString layerOnly = l10n::tr(QStringLiteral("slice_saved_layer"));
    SnackBar::show(this, path               ? l10n::trf(QStringLiteral("slice_saved_file"), lastPathPart(*path))
                         : failed.isEmpty() ? layerOnly
                                            : layerOnly + QStringLiteral(" — ") + notWrittenText(lastPathPart(failed)));
  });
}

void ViewerScreen::saveLayersState()
{
  std::vector<LayerEntry> entries;
  for (const ViewerLayer& l : m_layers)
    entries.push_back({l.name, l.path, l.color, l.visible});
  // One write that replaces the file; a folder that cannot be written is no error.
  QSaveFile out(layersStatePathNow());
  // Without commit() QSaveFile discards what was written, so a failed open or write leaves the
  // previous state file as it was.
  if (out.open(QIODevice::WriteOnly) && out.write(layersJson(m_mainVisible, entries)) >= 0)
    out.commit();
}

// --- eraser ----------------------------------------------------------------------------------

void ViewerScreen::setBrushRadius(double r)
{
  m_brushRadius = std::clamp(r, 8.0, 140.0);
  rebuild();
}

void ViewerScreen::toggleBandLimit(bool on)
{
  m_eraseBand = on;
  // Floor and ceiling are searched only when none are held yet; switching the limit off and on
  // again reuses them.
  if (on && !m_bandLo)
    computeFloorCeil();
  rebuild();
}

void ViewerScreen::computeFloorCeil()
{
  const auto [floor, ceiling] = floorCeiling(*m_cloudData, m_sliceAxis, vMin(), vMax());
  m_bandLo = floor;
  m_bandHi = ceiling;
}

void ViewerScreen::setBandMargins(double fromFloor, double fromCeiling)
{
  m_bandMarginLo = fromFloor;
  m_bandMarginHi = fromCeiling;
  rebuild();
}

std::pair<double, double> ViewerScreen::bandBounds() const
{
  // Both margins narrow the band: a floor at 0.0 and a ceiling at 2.5 with margins 0.1 and 0.2
  // give 0.1 to 2.3. Without a detected floor or ceiling the slab's range stands in.
  return {(m_bandLo ? *m_bandLo : vMin()) + m_bandMarginLo, (m_bandHi ? *m_bandHi : vMax()) - m_bandMarginHi};
}

void ViewerScreen::buildEraseCache(const ViewProj& viewProj)
{
  if (!m_eraseCache)
    m_eraseCache.emplace();
  // The app:: is required: inside the class the member of the same name hides the free function.
  app::buildEraseCache(*m_eraseCache, *m_cloudData, viewProj, viewportSize());
}

void ViewerScreen::eraseAt(QPointF pos)
{
  const size_t count = size_t(std::max<int64_t>(m_cloudData->count, 0));
  const ViewProj now = vp();
  // The cache holds for one projection and one viewport size, so a camera move or a resize
  // rebuilds it before the next dab.
  if (!m_eraseCache || !sameVp(m_eraseCache->vp, now) || m_eraseCache->size != viewportSize())
    buildEraseCache(now);
  std::optional<EraseBand> band;
  if (m_eraseBand) {
    const auto [lo, hi] = bandBounds();
    band = EraseBand{m_sliceAxis, lo, hi};
  }
  // A new mask each dab: the view and its projector see the change.
  auto next = m_mask && m_mask->size() == count ? std::make_shared<std::vector<uint8_t>>(*m_mask)
                                                : std::make_shared<std::vector<uint8_t>>(count, 1);
  eraseDab(*m_eraseCache, *m_cloudData, *next, pos, m_brushRadius, band);
  m_mask = std::move(next);
  // Read before the stroke is added: the first dab gets a full rebuild, the following ones the
  // cheaper refresh further down.
  const bool first = m_eraseStrokes.empty();
  // The three lists grow together and share their index; commitErase relies on this to find the
  // view and viewport size of each stroke.
  m_eraseStrokes.push_back({pos.x(), pos.y(), m_brushRadius});
  m_strokeViews.push_back(m_eraseCache->vp);
  m_strokeSizes.push_back(m_eraseCache->size);
  if (!m_eraseVp)
    m_eraseVp = m_eraseCache->vp;
  m_lastBrush = pos;
  m_controller.touchInteract();
  if (first || !m_view || !m_erasePanel) {
    rebuild();
  } else {
    // Every pointer move: the view and the panel only.
    m_view->configure(viewConfig());
    m_erasePanel->refresh();
  }
  m_controller.redraw();
}

void ViewerScreen::restoreAll()
{
  // Strokes reach the engine only through commitErase, so dropping them and showing every point
  // again takes back all that was painted since the last commit.
  m_eraseStrokes.clear();
  m_strokeViews.clear();
  m_strokeSizes.clear();
  m_eraseVp.reset();
  setMask(std::vector<uint8_t>(size_t(std::max<int64_t>(m_cloudData->count, 0)), 1));
  m_eraseCache.reset();
  rebuild();
}

void ViewerScreen::commitErase(std::function<void()> then)
{
  if (m_eraseStrokes.empty()) {
    // Posted rather than called, so that `then` runs after this function has returned, as it does
    // when there are strokes to commit.
    if (then)
      QTimer::singleShot(0, this, std::move(then));
    return;
  }
  // Each run of strokes painted under one view is one engine call, on the
  // result of the previous run: the engine erases what the display hid.
  std::vector<StrokeRun> runs = groupStrokes(m_eraseStrokes, m_strokeViews);
  // The viewport size of a run is that of its first stroke. With strokes 0 to 2 under one view and
  // 3 to 4 under another, the second run starts at index 3 and takes that entry.
  std::vector<QSizeF> sizes;
  for (const StrokeRun& run : runs)
    sizes.push_back(run.first < m_strokeSizes.size() ? m_strokeSizes[run.first] : viewportSize());
  // Copied now, because the engine calls run later, when the panel's values may have changed.
  const bool band = m_eraseBand;
  const std::pair<double, double> bounds = bandBounds();
  const double lo = bounds.first, hi = bounds.second;
  const int axis = m_sliceAxis;
  m_busy = true;
  rebuild();
  QTimer::singleShot(0, this, [this, runs, sizes, band, lo, hi, axis, then] {
    if (m_left)
      return;
    int64_t current = m_handle;
    for (size_t k = 0; k < runs.size(); ++k) {
      // Each disk is in the pixels of the view and size it was painted under, so these travel with
      // the run. Axis -1 tells the engine that there is no band.
      const std::vector<double> view(runs[k].vp.begin(), runs[k].vp.end());
      const int64_t next = m_engine.eraseDisks ? m_engine.eraseDisks(current, view, runs[k].disks,
                                                                      sizes[k].width(), sizes[k].height(),
                                                                      band ? axis : -1, lo, hi)
                                               : 0;
      // Intermediate clouds are nobody's.
      if (current != m_handle)
        closeHandle(current);
      // A failed run ends the chain with the previous intermediate cloud already closed. m_handle
      // itself is not closed here, so the cloud from before the commit remains.
      current = next;
      if (current < 1)
        break;
    }
    m_eraseStrokes.clear();
    m_strokeViews.clear();
    m_strokeSizes.clear();
    if (current > 0) {
      if (reload(current, false))
        m_dirty = true;
      rebuild();
    } else {
      m_busy = false;
      rebuild();
    }
    // Runs after a failed erase as well, so it must not assume that the cloud changed.
    if (then)
      then();
  });
}

void ViewerScreen::validateErase()
{
  if (m_eraseStrokes.empty()) {
    SnackBar::show(this, l10n::tr(QStringLiteral("erase_nothing")));
    return;
  }
  if (!m_busy)
    commitErase();
}

// --- crop ------------------------------------------------------------------------------------------

void ViewerScreen::applyCrop()
{
  // Fewer than three corners enclose no area.
  if (m_cropPolygon.size() <= 2 || m_busy)
    return;
  std::vector<double> polygon;
  for (const QPointF& p : m_cropPolygon)
    polygon.insert(polygon.end(), {p.x(), p.y()});
  // The polygon is in screen pixels and only has meaning under this projection and size; both are
  // captured before the deferred call, in case the camera moves meanwhile.
  const ViewProj now = vp();
  const std::vector<double> view(now.begin(), now.end());
  const QSizeF size = viewportSize();
  m_busy = true;
  rebuild();
  QTimer::singleShot(0, this, [this, polygon, view, size] {
    if (m_left)
      return;
    int64_t result = 0;
    // Caught here because an exception must not escape into Qt's event loop; the busy flag would
    // also stay set.
    try {
      result = m_engine.cropPolygon ? m_engine.cropPolygon(m_handle, view, polygon, size.width(), size.height()) : 0;
    } catch (const std::exception& e) {
      m_cropPolygon.clear();
      m_busy = false;
      rebuild();
      SnackBar::show(this, l10n::trf(QStringLiteral("crop_error"), QString::fromUtf8(e.what())));
      return;
    }
    m_cropPolygon.clear();
    if (result > 0) {
      if (reload(result)) {
        m_dirty = true;
        rebuild();
        SnackBar::show(this, l10n::trf(QStringLiteral("cropped_n"), fmt(m_engineCount)));
      }
      return;
    }
    m_busy = false;
    rebuild();
  });
}

bool ViewerScreen::saveEdited(const QString& name)
{
  const QString trimmed = name.trimmed();
  // An unchanged cloud is never written again as a copy.
  if (trimmed.isEmpty() || m_busy || !m_dirty)
    return false;
  QString failed;
  const std::optional<QString> path = writeCloudFile(m_handle, trimmed, &failed);
  // m_dirty stays set after a failure, so saving can be tried again. With neither a path nor a
  // failed name there is nothing to report and no message appears.
  if (!path) {
    if (!failed.isEmpty())
      SnackBar::show(this, notWrittenText(lastPathPart(failed)));
    return false;
  }
  m_dirty = false;
  rebuild();
  SnackBar::show(this, l10n::trf(QStringLiteral("export_saved"), lastPathPart(*path)));
  return true;
}

// --- levelling -------------------------------------------------------------------------------------

void ViewerScreen::addLevelPoint(const Vec3d& p)
{
  m_levelPoints.push_back(p);
  recomputeLevel();
  rebuild();
}

void ViewerScreen::recomputeLevel()
{
  // Only what is drawn: the house view's or the tool's mask.
  const PickScene scene = pickScene();
  const LevelFit fit = fitLevel(*m_cloudData, scene.mask, m_levelPoints);
  // Either may be empty when the fit gives no plane; applyLevel refuses to run until both are
  // present.
  m_levelNormal = fit.normal;
  m_levelTilt = fit.tilt;
}

void ViewerScreen::clearLevel()
{
  m_levelPoints.clear();
  m_levelNormal.reset();
  m_levelTilt.reset();
  rebuild();
}

void ViewerScreen::applyLevel()
{
  if (!m_levelNormal || !m_levelTilt || m_busy)
    return;
  // A wall is never sent to the engine.
  if (*m_levelTilt > steepTilt) {
    SnackBar::show(this, l10n::tr(QStringLiteral("level_warn_steep")));
    return;
  }
  // Copied by value: clearLevel may empty m_levelNormal before the deferred call runs.
  const Vec3d n = *m_levelNormal;
  m_busy = true;
  rebuild();
  QTimer::singleShot(0, this, [this, n] {
    if (m_left)
      return;
    const int64_t levelled = m_engine.relevel ? m_engine.relevel(m_handle, n[0], n[1], n[2]) : 0;
    if (levelled < 1) {
      m_busy = false;
      rebuild();
      return;
    }
    if (!reload(levelled, false, true))
      return;
    m_dirty = true;
    m_tool = Tool::none;
    // The picked points were taken on the cloud before it was turned and no longer fit it.
    clearLevel();
    SnackBar::show(this, l10n::tr(QStringLiteral("level_done")));
  });
}

void ViewerScreen::autoLevelFromGravity()
{
  if (!m_projectBag || m_busy)
    return;
  const QString bag = *m_projectBag;
  m_busy = true;
  rebuild();
  QTimer::singleShot(0, this, [this, bag] {
    if (m_left)
      return;
    // Two kinds of absence: no trajectory file gives an empty string, which is still passed to the
    // engine, while a walk that could not be moved gives no value at all and the engine is not
    // called.
    std::optional<QString> trajectory = trajectoryFileFor(m_path).value_or(QString());
    // After a ground-control fit the file's walk lies where the cloud was:
    // the engine reads the walk moved with the cloud.
    std::unique_ptr<TempFolder> moved;
    if (m_trajectoryMove && !trajectory->isEmpty()) {
      moved = std::make_unique<TempFolder>(QStringLiteral("quarlis_level_"));
      trajectory = moved->ok() ? writeMovedTrajectory(*trajectory, *m_trajectoryMove, moved->path()) : std::nullopt;
    }
    const int64_t levelled =
        m_engine.relevelFromBag && trajectory ? m_engine.relevelFromBag(m_handle, bag, *trajectory) : 0;
    // Released only now, since the engine call above reads the moved trajectory from this folder.
    moved.reset();
    if (levelled < 1) {
      m_busy = false;
      rebuild();
      SnackBar::show(this, l10n::tr(QStringLiteral("level_auto_fail")));
      return;
    }
    if (!reload(levelled, false, true))
      return;
    m_dirty = true;
    m_tool = Tool::none;
    clearLevel();
    SnackBar::show(this, l10n::tr(QStringLiteral("level_done")));
  });
}

// --- layers ------------------------------------------------------------------------------------------

void ViewerScreen::setMainVisible(bool on)
{
  m_mainVisible = on;
  rebuild();
  saveLayersState();
}

void ViewerScreen::setLayerVisible(size_t index, bool on)
{
  if (index >= m_layers.size())
    return;
  m_layers[index].visible = on;
  rebuild();
  saveLayersState();
}

void ViewerScreen::removeLayer(size_t index)
{
  if (index >= m_layers.size())
    return;
  // The handle is read before the entry goes, and its ownership is withdrawn before it is closed,
  // so that no closed handle stays on record as owned.
  const int64_t h = m_layers[index].handle;
  m_layers.erase(m_layers.begin() + qsizetype(index));
  ownLayer(h, false);
  closeHandle(h);
  rebuild();
  saveLayersState();
}

void ViewerScreen::loadLayersState()
{
  QTimer::singleShot(0, this, [this] {
    if (m_left)
      return;
    QFile file(layersStatePathNow());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
      return;
    // A file that is not a JSON object brings nothing, silently.
    const std::optional<LayersFileContent> content = parseLayersFile(file.readAll());
    if (!content)
      return;
    // Gathered apart, so m_layers does not change until every file has been tried. An entry whose
    // file is missing or does not open is skipped without stopping the others.
    std::vector<ViewerLayer> loaded;
    for (const LayersFileEntry& e : content->layers) {
      if (!QFileInfo::exists(e.file) || !m_engine.openCloudFile)
        continue;
      const int64_t h = m_engine.openCloudFile(e.file);
      if (h < 1)
        continue;
      ViewerLayer layer;
      layer.name = e.name;
      layer.handle = h;
      layer.points =
          std::make_shared<const CloudData>(m_engine.fillCloud ? m_engine.fillCloud(h, 1'500'000) : CloudData{});
      layer.color = e.color;
      layer.path = e.file;
      layer.visible = e.visible;
      loaded.push_back(std::move(layer));
    }
    // Checked again after the loading. These handles are not yet registered through ownLayer, so
    // they have to be closed here.
    if (m_left) {
      for (const ViewerLayer& l : loaded)
        closeHandle(l.handle);
      return;
    }
    m_mainVisible = content->mainVisible;
    for (ViewerLayer& l : loaded) {
      ownLayer(l.handle, true);
      m_layers.push_back(std::move(l));
    }
    rebuild();
    m_controller.redraw();
  });
}

// --- panels ------------------------------------------------------------------------------------------

QWidget* ViewerScreen::toolPanelWidget(Tool tool)
{
  // Panels are made on first request, parented to the layout's host or to the screen itself, then
  // kept and refreshed on each call. A tool without a panel gives null.
  QWidget* host = m_layout ? static_cast<QWidget*>(m_layout->toolPanelHost()) : this;
  switch (tool) {
    case Tool::slice:
      if (!m_slicePanel)
        m_slicePanel = new SlicePanel(*this, host);
      m_slicePanel->refresh();
      return m_slicePanel;
    case Tool::erase:
      if (!m_erasePanel)
        m_erasePanel = new ErasePanel(*this, host);
      m_erasePanel->refresh();
      return m_erasePanel;
    case Tool::crop:
      if (!m_cropPanel)
        m_cropPanel = new CropPanel(*this, host);
      m_cropPanel->refresh();
      return m_cropPanel;
    case Tool::level:
      if (!m_levelPanel)
        m_levelPanel = new LevelPanel(*this, host);
      m_levelPanel->refresh();
      return m_levelPanel;
    case Tool::recaler:
      if (!m_recalerPanel)
        m_recalerPanel = new RecalerPanel(*this, host);
      m_recalerPanel->refresh();
      return m_recalerPanel;
    case Tool::gcp:
      return gcpPanel();
    default:
      return nullptr;
  }
}

}  // namespace quarlis::app
